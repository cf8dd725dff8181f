// The host command interface's state as a fresh load has it (see firmware/bringup/fresh_state.h).
#pragma once

void host_reset_state();

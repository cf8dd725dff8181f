// The runtime's state as a fresh load has it (see firmware/bringup/fresh_state.h).
#pragma once

void runtime_reset_state();

// The PAL's state as a fresh load has it (see firmware/bringup/fresh_state.h).
#pragma once

void pal_reset_state();

// Background operations' state as a fresh load has it (see firmware/bringup/fresh_state.h).
#pragma once

void bkgnd_reset_state();

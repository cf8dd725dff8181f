// The NVRAM images as a fresh load has them (see firmware/bringup/fresh_state.h): what the run
// read from or wrote to its devices belongs to that run's controller.
#pragma once

void nvram_reset_state();

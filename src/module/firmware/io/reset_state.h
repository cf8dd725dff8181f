// The I/O path's state as a fresh load has it (see firmware/bringup/fresh_state.h): its queues,
// drive and unit records point into the pools the stop frees.
#pragma once

void io_reset_state();

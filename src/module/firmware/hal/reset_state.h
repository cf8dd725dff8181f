// The HAL's state as a fresh load has it (see firmware/bringup/fresh_state.h): the resource
// record, the PCI ids read from it and the memory windows belong to that run's adapters.
#pragma once

void hal_reset_state();

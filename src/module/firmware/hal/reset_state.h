// The HAL's state as a fresh load has it (see firmware/bringup/fresh_state.h): the resource
// record, the PCI ids read from it and the memory windows belong to that run's adapters.
#pragma once

void hal_reset_state();

// The I2C layer's part of it (hal_i2c.cpp): the device table, the deferred writes, its mutexes
// (deleted when the run's release has not) and the started mark.
void hal_i2c_reset_state();

// The memory error reports' counts, log threshold and error status words (hal_reset.cpp).
void hal_ecc_reset_state();

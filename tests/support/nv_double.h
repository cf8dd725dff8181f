// The NV devices of the virtual board as byte images in memory, standing in for the HAL's I2C
// transfers (the test program wraps HAL_API_I2C_Direct_Read/_Write). Writes made under the global
// interrupt lock to the local (7) or cache (3) NVRAM are deferred as the HAL defers them: only the
// mark is set, and the next write with interrupts enabled clears it and writes.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

namespace nvtest {

void reset_devices();
std::vector<u8>& device(u32 handle);  // the image (empty: absent, every transfer moves nothing)
u32 device_writes(u32 handle);        // transfers that changed the device
void fail_next_writes(u32 handle, u32 count);  // the next count writes move nothing
void fail_reads(u32 handle, bool on);

}  // namespace nvtest

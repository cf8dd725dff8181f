#include "firmware/nvram/nvram.h"

#include "firmware/hal/hal_i2c.h"
#include "firmware/runtime/rtos.h"

u8 local_nvram_contents[LOCAL_NVRAM_SIZE];
std::atomic<u32> local_nvram_device_writes{0};

u32 I2C_WriteDevice(u32 device_id, const u8*) {
  if (device_id != NV_DEVICE_LOCAL_NVRAM) return 0;
  if (OS_interrupt_status_get() == 0) {
    if (!i2c_writes_pending.local_pending) {
      i2c_writes_pending.local_pending = 1;
      ++i2c_writes_pending.total_count;
    }
    return LOCAL_NVRAM_SIZE;
  }
  {
    mrv_guard g;
    if (i2c_writes_pending.local_pending) {
      i2c_writes_pending.local_pending = 0;
      --i2c_writes_pending.total_count;
    }
  }
  ++local_nvram_device_writes;
  return LOCAL_NVRAM_SIZE;
}

void cache_nvram_update() {}

// Least behaviour of the entry points declared in hal_pending.h (weak: replaced by their owners).
#include "firmware/hal/hal_pending.h"

#include <cstring>

#define HAL_WEAK __attribute__((weak))

HAL_WEAK u32 HAL_API_I2C_Direct_Read(const nv_device_params*, u32, u32 length, u8* buffer) {
  // No I2C engine yet: the device answers nothing, and the reader sees zeroes.
  if (buffer) std::memset(buffer, 0, length);
  return 0;
}
HAL_WEAK u32 HAL_API_I2C_Direct_Write(const nv_device_params*, u32, u32, const u8*) { return 0; }
HAL_WEAK u32 init_hal() { return 1; }
HAL_WEAK s32 HAL_API_GPIO_Read_Pin(u32, u32*) { return -1; }
HAL_WEAK u32 cache_module_start(void*) { return 0; }
HAL_WEAK u32 cache_module_fbwc_solution() { return 0; }
HAL_WEAK u32 getPlatformId() { return 255; }
HAL_WEAK u8 ctrlr_all_connectors_hba() { return 0; }
HAL_WEAK u32 PAL_API_ShutdownAdapter(u32) { return 0; }
HAL_WEAK u32 host_transport_shutdown() { return 0; }

HAL_WEAK const u8* hal_orom_block() { return nullptr; }

// Least behaviour of the entry points declared in hal_pending.h (weak: replaced by their owners).
#include "firmware/hal/hal_pending.h"

#include <cstring>

#include "firmware/runtime/resource_info.h"

#define HAL_WEAK __attribute__((weak))

HAL_WEAK void* OS_GetCissBufferVirtAddr(u64, u32, u32) { return nullptr; }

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
HAL_WEAK void XRRAM_Init() {}
HAL_WEAK u32 PAL_API_ShutdownAdapter(u32) { return 0; }
HAL_WEAK u32 host_transport_shutdown() { return 0; }

HAL_WEAK void drvr_get_raid_resource_info(raid_resource_info* out) {
  if (out) *out = drvr_raid_resource_inf;
}
HAL_WEAK u32 print_raid_resource_info() { return 0; }
HAL_WEAK const u8* hal_orom_block() { return nullptr; }

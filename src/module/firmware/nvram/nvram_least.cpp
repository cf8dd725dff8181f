#include "firmware/nvram/nvram_least.h"

#include "firmware/nvram/nvram.h"

#define NVRAM_WEAK __attribute__((weak))

NVRAM_WEAK u32 I2C_ReadDevice(u32 device_id, u8* buffer) {
  if (device_id == NV_DEVICE_LOCAL_NVRAM && buffer == local_nvram_contents) return LOCAL_NVRAM_SIZE;
  return 0;
}
NVRAM_WEAK void local_nvram_pci_init() {}
NVRAM_WEAK void local_nvram_cli_init() {}
NVRAM_WEAK u8 get_MPI_misc_ctrl() { return 0; }

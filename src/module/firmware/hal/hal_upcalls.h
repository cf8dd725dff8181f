// Entry points of higher floors that the HAL and the board layer call, declared here, on the
// HAL's floor, so that neither names a floor above it; each owner's header includes this one
// instead of declaring them again. The HAL calls the physical layer's shutdown, the host
// transport's, the option-ROM block and the drive LED refresh through `above_hal`, which bring-up
// always fills (locking of the table: see runtime/ops_table.h).
#pragma once

#include "firmware/hal/cache_module.h"  // cache_module_start, cache_module_fbwc_solution
#include "firmware/hal/hal_i2c.h"       // HAL_API_I2C_Direct_Read/_Write
#include "firmware/hal/hal_ktz.h"       // init_hal, HAL_API_GPIO_Read_Pin
#include "firmware/hal/nvram_entry.h"   // getPlatformId
#include "interface/glue_entry.h"       // the driver's host-buffer translation and resource record
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// Controller and connector modes (drive/ctrlr_mode.cpp): 1 when every connector of the board is
// in HBA mode.
u8 ctrlr_all_connectors_hba();

// Drive access (pal/): shuts the physical layer of a chip down.
u32 PAL_API_ShutdownAdapter(u32 root_index);
// Host transport (host/): refuses further host commands; non-zero when host I/O is still
// outstanding.
u32 host_transport_shutdown();

// Start-up (bringup/): the option-ROM hand-off block at the start of host memory region 0, or
// none.
const u8* hal_orom_block();

struct above_hal_ops {
  u32 (*PAL_API_ShutdownAdapter)(u32 root_index);
  u32 (*host_transport_shutdown)();
  const u8* (*hal_orom_block)();
  // hal/drive_leds_entry.h.
  void (*update_drive_leds)(u32 drive_index);
};
extern above_hal_ops above_hal;

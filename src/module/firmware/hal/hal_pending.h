// Entry points of firmware pieces that other parts of the firmware build and that the HAL and
// the board layer call; each is defined by its owner.
#pragma once

#include "firmware/hal/hal_i2c.h"  // HAL_API_I2C_Direct_Read/_Write
#include "firmware/hal/hal_ktz.h"  // init_hal, HAL_API_GPIO_Read_Pin
#include "interface/glue_entry.h"
#include "kernel/types.h"

struct nv_device_params;

// The driver's host-buffer translation and resource record: interface/glue_entry.h.

// Cache module description: start (run by the board's start operation) and the flash-backed
// cache solution (0 none).
u32 cache_module_start(void* board_record);
u32 cache_module_fbwc_solution();
// Platform image tables: the platform id (255 when there is no image).
u32 getPlatformId();

// Controller and connector modes (drive/ctrlr_mode.h): 1 when every connector of the board is
// in HBA mode.
u8 ctrlr_all_connectors_hba();

// Drive access: shuts the physical layer of a chip down.
u32 PAL_API_ShutdownAdapter(u32 chip);
// Host transport: refuses further host commands; non-zero when host I/O is still outstanding.
u32 host_transport_shutdown();

// Start-up: the option-ROM hand-off block at the start of host memory region 0, or none.
const u8* hal_orom_block();

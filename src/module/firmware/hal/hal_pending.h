// Entry points of firmware pieces that other parts of the firmware build and that the HAL and
// the board layer call. hal_pending.cpp gives each the least behaviour the HAL needs as a weak
// definition, so the owning piece's definition replaces it at link time without further change.
#pragma once

#include "kernel/types.h"

// Driver glue: the firmware's view of a host command's buffers (kind 1 data element n, kind 2
// error information); none when there is no such buffer.
void* OS_GetCissBufferVirtAddr(u64 value, u32 kind, u32 n);

struct nv_device_params;
struct raid_resource_info;

// HAL I2C device layer: one transfer to the device a row describes; bytes moved (a deferred
// write answers the length), 0 on failure.
u32 HAL_API_I2C_Direct_Read(const nv_device_params* params, u32 offset, u32 length, u8* buffer);
u32 HAL_API_I2C_Direct_Write(const nv_device_params* params, u32 offset, u32 length,
                             const u8* buffer);
// Platform chip selection and start: 0 chip set up, 1 no chip (not the software-RAID adapter).
u32 init_hal();
// GPIO pin read: 0 and the value, or -1 when the pin cannot be read.
s32 HAL_API_GPIO_Read_Pin(u32 pin, u32* value);

// Cache module description: start (run by the board's start operation) and the flash-backed
// cache solution (0 none).
u32 cache_module_start(void* board_record);
u32 cache_module_fbwc_solution();
// Platform image tables: the platform id (255 when there is no image).
u32 getPlatformId();

// Controller and connector modes: 1 when every connector of the board is in HBA mode.
u8 ctrlr_all_connectors_hba();

// Transfer-buffer memory: builds the sector allocator.
void XRRAM_Init();
// Drive access: shuts the physical layer of a chip down.
u32 PAL_API_ShutdownAdapter(u32 chip);
// Host transport: refuses further host commands; non-zero when host I/O is still outstanding.
u32 host_transport_shutdown();

// Driver glue: fills the caller's record with the controller resources (built on the first
// call) and prints it through the driver's debug print.
void drvr_get_raid_resource_info(raid_resource_info* out);
u32 print_raid_resource_info();
// Start-up: the option-ROM hand-off block at the start of host memory region 0, or none.
const u8* hal_orom_block();

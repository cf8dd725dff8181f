// What the NVRAM layer needs of its neighbours: the controller and connector modes, the backup
// power layer's state and the in-memory configuration.
//
// Least behaviour until their owners land (weak: replaced at link time): the controller mode is
// RAID with every connector RAID and nothing to show or register; the backup back end reports no
// error and no bootloader; there is no configuration, so its signature is 0 and the cache error
// counters are not kept there.
#pragma once

#include "kernel/types.h"

// Sets the connector and controller modes of a new (0) or upgraded (1) local NVRAM image.
void ctrlr_mode_set_default(u32 upgraded);
void ctrlr_mode_load_from_nvram();
void ctrlr_mode_show();
void ctrlr_mode_cli_init();

bool gb_hw_error();
bool gb_pic_in_bootloader();
void gb_clear_backup_error_flag();

u32 ris_global_config_sig();
// Copies the cache NVRAM's counters and 96-byte error log into the configuration's controller area.
void ris_set_cache_errors(u16 read_errors, u16 write_errors, const u8* error_log);

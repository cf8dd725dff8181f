// What the NVRAM layer needs of its neighbours: the controller and connector modes
// (drive/ctrlr_mode.h), the backup power layer's state and the in-memory configuration.
//
// Least behaviour until their owners land (weak: replaced at link time): the backup back end
// reports no error and no bootloader; there is no configuration, so its signature is 0 and the cache error
// counters are not kept there.
#pragma once

#include "firmware/drive/ctrlr_mode.h"
#include "kernel/types.h"


bool gb_hw_error();
bool gb_pic_in_bootloader();
void gb_clear_backup_error_flag();

u32 ris_global_config_sig();
// Copies the cache NVRAM's counters and 96-byte error log into the configuration's controller area.
void ris_set_cache_errors(u16 read_errors, u16 write_errors, const u8* error_log);

// What the NVRAM layer needs of the configuration: whether one is loaded, its save counter and
// signature, and the controller area that keeps the cache NVRAM's error counters. The NVRAM layer
// owns this header so that it names no floor above; configuration (ris/) defines what it declares.
//
// Least behaviour still in place (ris/ris_nvram_least.cpp, weak): the cache error counters are not
// kept in the controller area.
#pragma once

#include "firmware/hal/green_backup.h"
#include "firmware/nvram/ctrlr_mode_entry.h"
#include "kernel/types.h"

bool ris_loaded();
u32 ris_config_save_counter();  // 0 when none is loaded
u32 ris_global_config_sig();
// Copies the cache NVRAM's counters and 96-byte error log into the configuration's controller area.
void ris_set_cache_errors(u16 read_errors, u16 write_errors, const u8* error_log);

// Least behaviour of the entry points declared in nvram_neighbours.h (weak: replaced by owners).
#include "firmware/nvram/nvram_neighbours.h"

#include "firmware/hal/green_backup.h"
#include "firmware/ris/ris.h"

#define NVRAM_WEAK __attribute__((weak))

NVRAM_WEAK bool gb_hw_error() { return false; }
NVRAM_WEAK bool gb_pic_in_bootloader() { return false; }
NVRAM_WEAK void gb_clear_backup_error_flag() {}
NVRAM_WEAK u32 ris_global_config_sig() { return 0; }
NVRAM_WEAK void ris_set_cache_errors(u16, u16, const u8*) {}

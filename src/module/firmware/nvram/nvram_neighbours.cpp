// Least behaviour of the entry points declared in nvram_neighbours.h (weak: replaced by owners).
#include "firmware/nvram/nvram_neighbours.h"

#include "firmware/hal/green_backup.h"
#include "firmware/ris/ris.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN bool gb_hw_error() { return false; }
ZORVA_STANDIN bool gb_pic_in_bootloader() { return false; }
ZORVA_STANDIN void gb_clear_backup_error_flag() {}
ZORVA_STANDIN u32 ris_global_config_sig() { return 0; }
ZORVA_STANDIN void ris_set_cache_errors(u16, u16, const u8*) {}

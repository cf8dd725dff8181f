// The in-memory configuration as the runtime reads it (least behaviour until the configuration
// layer lands: none is ever loaded).
#pragma once

#include "kernel/types.h"

struct ris_record;
extern ris_record* global_ris;

bool ris_loaded();
u32 ris_config_save_counter();  // 0 when none is loaded
u8 ris_volume_count();
u8 ris_unit_volume_state(u32 unit);
u8 ris_unit_bios_disable(u32 unit);
const u8* ris_unit_page_83_data(u32 unit);  // 16 bytes, or null
u8 ris_rebuild_priority();  // controller area; 0 when none is loaded
u8 ris_drive_cfg_flags();  // dcf of the controller area; 0 when none is loaded
u8 ris_cache_cfg_flags();  // ccf of the controller area; 0 when none is loaded
void ris_print_init();  // registers the "ris" console group

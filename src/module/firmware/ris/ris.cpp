#include "firmware/ris/ris.h"

ris_record* global_ris = nullptr;

bool ris_loaded() { return global_ris != nullptr; }
u32 ris_config_save_counter() { return 0; }
u8 ris_volume_count() { return 0; }
u8 ris_unit_volume_state(u32) { return 0; }
u8 ris_unit_bios_disable(u32) { return 0; }
const u8* ris_unit_page_83_data(u32) { return nullptr; }
u8 ris_rebuild_priority() { return 0; }
u8 ris_drive_cfg_flags() { return 0; }
u8 ris_cache_cfg_flags() { return 0; }
void ris_print_init() {}

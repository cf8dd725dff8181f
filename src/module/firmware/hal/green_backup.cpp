#include "firmware/hal/green_backup.h"

// Bring-up fills every row with the backup-power layer's wrappers (encl/backup_layer.h).
ZORVA_OPS_TABLE encl_backup_ops encl_backup = {
    .init_green_backup_layer = nullptr,
    .backup_power_start = nullptr,
    .gb_is_cache_pic = nullptr,
    .gb_set_pic_brn_bit = nullptr,
    .gb_hw_error = nullptr,
    .gb_pic_in_bootloader = nullptr,
    .gb_clear_backup_error_flag = nullptr,
    .gb_backup_error = nullptr,
    .gb_restore_error = nullptr,
    .gb_verify_pic_loaded_image = nullptr,
    .gb_validate_pic_flash_fw = nullptr,
    .gb_program_pic = nullptr,
    .gb_backup_power_source_charged = nullptr,
    .gb_set_preservation = nullptr,
    .gb_set_hw_error_flag = nullptr,
};

#include "firmware/hal/green_backup.h"

#include "firmware/runtime/print.h"

namespace encl_backup_ops_default {
// No back end: the layer starts in its minimal form.
ZORVA_DEFAULT_ROW void init_green_backup_layer() {
  UART_Print(0, "initializing Green Backup layer...\n");
  sob_passfail(0, "Green Backup layer initialization\n");
}
ZORVA_DEFAULT_ROW bool gb_is_cache_pic() { return false; }
ZORVA_DEFAULT_ROW void gb_set_pic_brn_bit() {}
ZORVA_DEFAULT_ROW bool gb_hw_error() { return false; }
ZORVA_DEFAULT_ROW bool gb_pic_in_bootloader() { return false; }
ZORVA_DEFAULT_ROW void gb_clear_backup_error_flag() {}
ZORVA_DEFAULT_ROW bool gb_backup_error() { return false; }
ZORVA_DEFAULT_ROW bool gb_restore_error() { return false; }
// No back end holds a PIC to reprogram: no image is fit for one.
ZORVA_DEFAULT_ROW bool gb_verify_pic_loaded_image() { return false; }
ZORVA_DEFAULT_ROW bool gb_validate_pic_flash_fw(u32) { return false; }
ZORVA_DEFAULT_ROW u32 gb_program_pic(u32) { return 1; }
}  // namespace encl_backup_ops_default

namespace row = encl_backup_ops_default;
ZORVA_OPS_TABLE encl_backup_ops encl_backup = {
    .init_green_backup_layer = row::init_green_backup_layer,
    .gb_is_cache_pic = row::gb_is_cache_pic,
    .gb_set_pic_brn_bit = row::gb_set_pic_brn_bit,
    .gb_hw_error = row::gb_hw_error,
    .gb_pic_in_bootloader = row::gb_pic_in_bootloader,
    .gb_clear_backup_error_flag = row::gb_clear_backup_error_flag,
    .gb_backup_error = row::gb_backup_error,
    .gb_restore_error = row::gb_restore_error,
    .gb_verify_pic_loaded_image = row::gb_verify_pic_loaded_image,
    .gb_validate_pic_flash_fw = row::gb_validate_pic_flash_fw,
    .gb_program_pic = row::gb_program_pic,
};

// Least behaviour of the sensor and backup-power entry points (see sensor.h, green_backup.h).
// Weak, so that the owning layer's definitions replace them.
#include "firmware/hal/green_backup.h"
#include "firmware/board/sensor.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/standin.h"

namespace {
bool sensor_table_exists = false;
}  // namespace

ZORVA_STANDIN s32 sensor_register_init(u8 count) {
  if (sensor_table_exists) {
    sob_error("Trying to register sensors more than once.\n");
    return -1;
  }
  if (count != 0) sensor_table_exists = true;
  return 0;
}

ZORVA_STANDIN s32 sensor_register(const board_sensor_descriptor*, u8) {
  if (!sensor_table_exists) {
    sob_error("sensor_meta has not been allocated yet\n");
    return -1;
  }
  sob_error("sensor_register: no driver for the sensor type\n");
  return -1;
}

ZORVA_STANDIN void show_sensor_board_config_info(const board_sensor_descriptor*) {}
ZORVA_STANDIN s32 sensor_lookup(u8, u8, u32, s32) { return -1; }
ZORVA_STANDIN s32 sensor_maximum(s32) { return 0; }
ZORVA_STANDIN s32 sensor_last_reading(s32) { return -1; }
ZORVA_STANDIN bool sensor_index_is_valid(s32) { return false; }
ZORVA_STANDIN const char* sensor_name(s32) { return ""; }
ZORVA_STANDIN s32 sensor_loc(s32) { return 0; }
ZORVA_STANDIN s32 sensor_loc_vrkd(s32) { return 0; }
ZORVA_STANDIN s32 sensor_class(s32) { return 0; }
ZORVA_STANDIN s32 sensor_read_fail_count(s32) { return 0; }
ZORVA_STANDIN void sensor_set_read_fail_count(s32, u32) {}
ZORVA_STANDIN s32 sensor_read(s32, s32*) { return -1; }
ZORVA_STANDIN s32 sensor_override(s32, char, s32) { return -1; }

ZORVA_STANDIN void init_green_backup_layer() {
  UART_Print(0, "initializing Green Backup layer...\n");
  sob_passfail(0, "Green Backup layer initialization\n");
}
ZORVA_STANDIN bool gb_is_cache_pic() { return false; }
ZORVA_STANDIN void gb_set_pic_brn_bit() {}
ZORVA_STANDIN bool gb_hw_error() { return false; }
ZORVA_STANDIN bool gb_pic_in_bootloader() { return false; }
ZORVA_STANDIN void gb_clear_backup_error_flag() {}

// No backplane NVRAM is known: every handle is out of range.
ZORVA_STANDIN u8 get_i2c_backplane_addr_from_handle(u32) { return 255; }

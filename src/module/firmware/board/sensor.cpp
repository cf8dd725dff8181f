#include "firmware/board/sensor.h"

#include "firmware/runtime/print.h"

namespace {
bool sensor_table_exists = false;
}  // namespace

namespace encl_sensor_ops_default {
ZORVA_DEFAULT_ROW s32 sensor_register_init(u8 count) {
  if (sensor_table_exists) {
    sob_error("Trying to register sensors more than once.\n");
    return -1;
  }
  if (count != 0) sensor_table_exists = true;
  return 0;
}
ZORVA_DEFAULT_ROW s32 sensor_register(const board_sensor_descriptor*, u8) {
  if (!sensor_table_exists) {
    sob_error("sensor_meta has not been allocated yet\n");
    return -1;
  }
  sob_error("sensor_register: no driver for the sensor type\n");
  return -1;
}
ZORVA_DEFAULT_ROW void show_sensor_board_config_info(const board_sensor_descriptor*) {}
ZORVA_DEFAULT_ROW s32 sensor_lookup(u8, u8, u32, s32) { return -1; }
ZORVA_DEFAULT_ROW s32 sensor_maximum(s32) { return 0; }
ZORVA_DEFAULT_ROW s32 sensor_last_reading(s32) { return -1; }
ZORVA_DEFAULT_ROW s32 sensor_caution_threshold(s32) { return -1; }
ZORVA_DEFAULT_ROW bool sensor_index_is_valid(s32) { return false; }
ZORVA_DEFAULT_ROW const char* sensor_name(s32) { return ""; }
ZORVA_DEFAULT_ROW s32 sensor_loc(s32) { return 0; }
ZORVA_DEFAULT_ROW s32 sensor_loc_vrkd(s32) { return 0; }
ZORVA_DEFAULT_ROW s32 sensor_class(s32) { return 0; }
ZORVA_DEFAULT_ROW s32 sensor_read_fail_count(s32) { return 0; }
ZORVA_DEFAULT_ROW void sensor_set_read_fail_count(s32, u32) {}
ZORVA_DEFAULT_ROW s32 sensor_read(s32, s32*) { return -1; }
ZORVA_DEFAULT_ROW s32 sensor_override(s32, char, s32) { return -1; }
}  // namespace encl_sensor_ops_default

namespace row = encl_sensor_ops_default;
ZORVA_OPS_TABLE encl_sensor_ops encl_sensor = {
    .sensor_register_init = row::sensor_register_init,
    .sensor_register = row::sensor_register,
    .show_sensor_board_config_info = row::show_sensor_board_config_info,
    .sensor_lookup = row::sensor_lookup,
    .sensor_maximum = row::sensor_maximum,
    .sensor_last_reading = row::sensor_last_reading,
    .sensor_caution_threshold = row::sensor_caution_threshold,
    .sensor_index_is_valid = row::sensor_index_is_valid,
    .sensor_name = row::sensor_name,
    .sensor_loc = row::sensor_loc,
    .sensor_loc_vrkd = row::sensor_loc_vrkd,
    .sensor_class = row::sensor_class,
    .sensor_read_fail_count = row::sensor_read_fail_count,
    .sensor_set_read_fail_count = row::sensor_set_read_fail_count,
    .sensor_read = row::sensor_read,
    .sensor_override = row::sensor_override,
};

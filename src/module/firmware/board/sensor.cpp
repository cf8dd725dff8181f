#include "firmware/board/sensor.h"

// Every row is the sensor library's (encl/sensors.h), which bring-up installs.
ZORVA_OPS_TABLE encl_sensor_ops encl_sensor = {
    .sensor_register_init = nullptr,
    .sensor_register = nullptr,
    .show_sensor_board_config_info = nullptr,
    .sensor_lookup = nullptr,
    .sensor_maximum = nullptr,
    .sensor_last_reading = nullptr,
    .sensor_caution_threshold = nullptr,
    .sensor_index_is_valid = nullptr,
    .sensor_name = nullptr,
    .sensor_loc = nullptr,
    .sensor_loc_vrkd = nullptr,
    .sensor_class = nullptr,
    .sensor_read_fail_count = nullptr,
    .sensor_set_read_fail_count = nullptr,
    .sensor_read = nullptr,
    .sensor_override = nullptr,
    .sensor_count = nullptr,
    .sensor_flags = nullptr,
    .sensor_unit = nullptr,
    .sensor_threshold = nullptr,
    .sensor_lookup_vrkd = nullptr,
    .sensor_error_type = nullptr,
};

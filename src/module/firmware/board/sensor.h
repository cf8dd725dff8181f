// What the board layer, the host's commands and the sensor monitoring ask of the sensor library
// (encl/sensors.h), through `encl_sensor`. Bring-up installs every row.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct board_sensor_descriptor;

inline constexpr u8 SENSOR_KIND_TEMPERATURE = 0;
inline constexpr u8 SENSOR_KIND_POWER = 1;
inline constexpr u8 SENSOR_KIND_ANY = 2;
inline constexpr u8 SENSOR_LOCATION_ANY = 6;
inline constexpr u8 SENSOR_VRKD_LOCATION_ANY = 8;

// Sensor flag bits.
inline constexpr u32 SENSOR_FLAG_MONITORED = 1u << 0;
inline constexpr u32 SENSOR_FLAG_PREFERRED = 1u << 1;
inline constexpr u32 SENSOR_FLAG_NO_DEBOUNCE = 1u << 2;
inline constexpr u32 SENSOR_FLAG_NO_THRESHOLDS = 1u << 3;
inline constexpr u32 SENSOR_FLAG_THROTTLING = 1u << 4;
inline constexpr u32 SENSOR_FLAG_VRKD = 1u << 5;

// The seven thresholds of a temperature sensor, in their stored order.
enum sensor_threshold_kind : u8 {
  SENSOR_THRESHOLD_DEAD = 0,
  SENSOR_THRESHOLD_CAUTION,
  SENSOR_THRESHOLD_FAILURE_MESSAGE,
  SENSOR_THRESHOLD_WARNING_MESSAGE,
  SENSOR_THRESHOLD_MAX_CONTINUOUS,
  SENSOR_THRESHOLD_THROTTLE,
  SENSOR_THRESHOLD_UNTHROTTLE,
  SENSOR_THRESHOLD_COUNT,
};

struct encl_sensor_ops {
  s32 (*sensor_register_init)(u8 count);
  s32 (*sensor_register)(const board_sensor_descriptor* descriptor, u8 index);
  void (*show_sensor_board_config_info)(const board_sensor_descriptor* descriptor);
  s32 (*sensor_lookup)(u8 kind, u8 location, u32 required_flags, s32 first_index);
  s32 (*sensor_maximum)(s32 index);
  s32 (*sensor_last_reading)(s32 index);
  // The reading at which the sensor reports a caution; negative when there is none.
  s32 (*sensor_caution_threshold)(s32 index);

  // What the host's firmware debug reads and overrides (index: a sensor table index).
  bool (*sensor_index_is_valid)(s32 index);
  const char* (*sensor_name)(s32 index);  // "" when the index is not valid
  s32 (*sensor_loc)(s32 index);
  s32 (*sensor_loc_vrkd)(s32 index);
  s32 (*sensor_class)(s32 index);
  s32 (*sensor_read_fail_count)(s32 index);
  void (*sensor_set_read_fail_count)(s32 index, u32 count);
  // Negative when the sensor cannot be read; else *reading holds its value.
  s32 (*sensor_read)(s32 index, s32* reading);
  // 0 when the table exists and the index is not above the sensor count, else -1.
  s32 (*sensor_override)(s32 index, char op, s32 value);

  // What the sensor monitoring and the sensor-data channel ask (an index that is not valid
  // answers 0, "" or -1).
  u32 (*sensor_count)();
  u32 (*sensor_flags)(s32 index);
  const char* (*sensor_unit)(s32 index);
  // One of the seven thresholds; 0 for a sensor without thresholds.
  u32 (*sensor_threshold)(s32 index, u8 which);
  s32 (*sensor_lookup_vrkd)(u8 kind, u8 vrkd_location, u32 required_flags, s32 first_index);
  u32 (*sensor_error_type)(s32 index);
};
extern encl_sensor_ops encl_sensor;

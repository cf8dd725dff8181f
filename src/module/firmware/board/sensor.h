// What the board layer and the host's commands ask of the sensor layer, through `encl_sensor`.
//
// Default rows: no sensor driver is known, so a sensor table is only counted (no board of this
// system declares a sensor), lookups find nothing, no index is valid, and overrides and reads
// fail.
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
};
extern encl_sensor_ops encl_sensor;

// The sensor layer's entry points used by the board layer.
//
// Least behaviour until the sensor layer lands: no sensor driver is known, so a sensor table is
// only counted (no board of this system declares a sensor) and lookups find nothing.
//
// The board layer owns this header so that it names no floor above; the sensor layer (encl/)
// defines what it declares.
#pragma once

#include "kernel/types.h"

struct board_sensor_descriptor;

inline constexpr u8 SENSOR_KIND_TEMPERATURE = 0;
inline constexpr u8 SENSOR_KIND_POWER = 1;
inline constexpr u8 SENSOR_KIND_ANY = 2;
inline constexpr u8 SENSOR_LOCATION_ANY = 6;

s32 sensor_register_init(u8 count);
s32 sensor_register(const board_sensor_descriptor* descriptor, u8 index);
void show_sensor_board_config_info(const board_sensor_descriptor* descriptor);
s32 sensor_lookup(u8 kind, u8 location, u32 required_flags, s32 first_index);
s32 sensor_maximum(s32 index);
s32 sensor_last_reading(s32 index);
// The reading at which the sensor reports a caution; negative when there is none.
s32 sensor_caution_threshold(s32 index);

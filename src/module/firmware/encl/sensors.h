// The sensor library: one table of the board's temperature and power sensors, registered at the
// board start from the board description's sensor list, read through small chip drivers, and
// answered by index, class and location (the rows of `encl_sensor`, board/sensor.h).
//
// Every accessor checks its index: an index outside the table, or an entry whose registration
// failed (it has no driver), is answered as absent.
//
// Locking: none. Entries are written only at registration (board start, before the services run)
// and by reads of their own sensor; reads come from the services thread, the host's commands and
// the console.
#pragma once

#include "firmware/board/sensor.h"
#include "firmware/hal/hal_i2c_device.h"
#include "kernel/types.h"

inline constexpr u8 SENSOR_TYPE_EMC1053_INTERNAL = 5;
inline constexpr u8 SENSOR_TYPE_EMC1053_EXTERNAL_1 = 6;
inline constexpr u8 SENSOR_TYPE_EMC1053_EXTERNAL_2 = 7;
inline constexpr u8 SENSOR_TYPE_BACKUP_CAPACITOR = 0x10;

// Board sensor descriptor bytes.
namespace sensor_desc {
inline constexpr u32 type = 0;
inline constexpr u32 register_offset = 1;
inline constexpr u32 location = 2;
inline constexpr u32 flags = 3;  // u16
inline constexpr u32 bus = 5;
inline constexpr u32 address = 6;
inline constexpr u32 thresholds = 7;  // seven u16, or a u32 calibration
}  // namespace sensor_desc

inline constexpr u32 SENSOR_NAME_SIZE = 32;
inline constexpr u32 SENSOR_READ_FAILED = 0xFFFFFFFF;

struct sensor_meta_entry;

// A chip driver's operations record.
struct sensor_api {
  const char* name;
  u32 sensor_class;  // SENSOR_KIND_TEMPERATURE or SENSOR_KIND_POWER
  bool (*present)(const nv_device_params* device, u32 register_offset);
  s32 (*start)(const nv_device_params* device, u32 register_offset, const u32* thresholds);
  s32 (*read)(const nv_device_params* device, u32 register_offset, u32* reading,
              const u32* thresholds);
  void (*print_config)(const nv_device_params* device, u32 register_offset);
  const char* unit;
  u32 timeout_ms;
  u32 addressable_size;
};

struct sensor_meta_entry {
  char name[SENSOR_NAME_SIZE];
  u32 type;
  nv_device_params device;
  u32 register_offset;
  u32 location;
  u32 vrkd_location;
  u16 flags;
  u32 maximum;
  u32 last_reading;
  u32 conversion_argument;
  const sensor_api* ops;  // null: the entry never registered
  const char* unit;
  u32 read_failures;
  u32 thresholds[SENSOR_THRESHOLD_COUNT];
};

void sensor_init();
void sensor_start();
s32 sensor_register_init(u8 count);
s32 sensor_register(const board_sensor_descriptor* descriptor, u8 index);
s32 sensor_read(s32 index, s32* reading);
s32 sensor_lookup(u8 kind, u8 location, u32 required_flags, s32 first_index);
s32 sensor_lookup_vrkd(u8 kind, u8 vrkd_location, u32 required_flags, s32 first_index);
s32 sensor_preferred_read(u8 kind, u8 location, s32* reading);
bool sensor_index_is_valid(s32 index);
u32 sensor_count();
const char* sensor_name(s32 index);
u32 sensor_flags(s32 index);
const char* sensor_unit(s32 index);
u32 sensor_threshold(s32 index, u8 which);
u32 sensor_error_type(s32 index);
void show_sensor_board_config_info(const board_sensor_descriptor* descriptor);
s32 sensor_maximum_of(s32 index);
s32 sensor_last_reading_of(s32 index);
s32 sensor_caution_threshold_of(s32 index);
s32 sensor_loc(s32 index);
s32 sensor_loc_vrkd(s32 index);
s32 sensor_class(s32 index);
s32 sensor_read_fail_count(s32 index);
void sensor_set_read_fail_count(s32 index, u32 count);
// 0 when the table exists and the index is at most the count (the count included); stores
// nothing.
s32 sensor_override(s32 index, char op, s32 value);

// The library's state as a fresh load has it.
void sensors_reset_state();

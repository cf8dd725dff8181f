// The three services of the services framework (bkgnd/services.h):
//  - the sensor-data channel ("VRKD"): up to three sensor readings published into the table the
//    management processor keeps in host memory. The table is used only inside the host region
//    registered for it (the resource record's sensor-data region); a table address outside it is
//    refused at vrkd_init;
//  - "Sensor Monitoring": reads the listed sensors in turn, classifies each reading against the
//    sensor's thresholds with debouncing, reports state changes and drives thermal throttling;
//  - "Monitoring Table": comma-separated lines of the latest readings for the console log.
//
// Context: the services run in the SERVICES thread; vrkd_init and vrkd_initiate_sampling at
// start-up.
#pragma once

#include "kernel/types.h"

// Host sensor-data table layout (little-endian).
namespace vrkd {
inline constexpr u32 TABLE_COPY_SIZE = 160;
inline constexpr u32 VERSION = 0;
inline constexpr u32 BUS = 4;  // u16, with the device u16 at 6: one u32 in the checksum
inline constexpr u32 DEVICE = 6;
inline constexpr u32 CAPABILITIES = 20;
inline constexpr u32 CHECKSUM = 60;
inline constexpr u32 ENTRIES = 64;
inline constexpr u32 ENTRY_SIZE = 32;
inline constexpr u32 ENTRY_COUNT = 3;
// Entry words.
inline constexpr u32 TYPE = 0;
inline constexpr u32 LOCATION = 4;
inline constexpr u32 CAUTION = 8;
inline constexpr u32 MAX_CONTINUOUS = 12;
inline constexpr u32 CONFIG = 16;  // u16
inline constexpr u32 STATUS = 18;  // u16
inline constexpr u32 READING = 20;
inline constexpr u32 UPDATE_COUNT = 24;
inline constexpr u32 ENTRY_CHECKSUM = 28;
inline constexpr u16 STATUS_IN_USE = 1u << 0;
inline constexpr u16 STATUS_CREATED = 1u << 1;
inline constexpr u16 STATUS_READ_FAILED = 1u << 2;
inline constexpr u16 STATUS_PRESENT = 1u << 3;
}  // namespace vrkd

struct vrkd_idx;

// ---- the sensor-data channel
void vrkd_init(u64 host_address, u32 interval_s);
void vrkd_initiate_sampling();
void vrkd_start(void* parameters);
void vrkd_restart(void* parameters);
void vrkd_stop();
void vrkd_print_status();
void vrkd_create_entry(u32 sensor_location);
vrkd_idx* vrkd_alloc_idx(u32 sensor_location);
void vrkd_free_idx(vrkd_idx* handle);
void vrkd_set_sensor_value(vrkd_idx* handle, u32 value, u32 failed);
u32 vrkd_update_interval_sec();

// ---- sensor monitoring
void sensor_monitoring_start(void* parameters);
void sensor_monitoring_status();
void sensor_monitoring_run();
void sensor_monitoring_start_host_services();
void sensor_monitoring_update_throttle();
u32 sensor_monitoring_over_temp();

// ---- the monitoring table
void monitoring_table_start(void* parameters);
void monitoring_table_run();
void monitoring_table_stop();

// For tests and the console: the listed sensors.
struct sensor_record {
  u32 sensor;
  vrkd_idx* handle;
  u32 state;  // 0 normal, 1 near the operating threshold, 2 beyond the maximum
  u32 last_reading;
  u32 throttle_state;
  u32 candidate;
  u32 candidate_count;
  u32 throttle_candidate;
  u32 throttle_candidate_count;
  u32 time;
};
inline constexpr u32 SENSOR_MONITORING_MAX = 5;
u32 sensor_monitoring_count();
const sensor_record* sensor_monitoring_record(u32 position);

void sensor_monitoring_reset_state();

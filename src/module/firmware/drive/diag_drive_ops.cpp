#include "firmware/drive/diag_drive_ops.h"

#include "firmware/drive/monitor_trip.h"
#include "firmware/runtime/physical_request.h"

mp_trip_record mp_trip_records[MP_TRIP_DRIVES];

namespace diag_drive_ops_default {
ZORVA_DEFAULT_ROW void read_hot_plugged_mp_data(u32, physical_request*, logical_request*) {}
ZORVA_DEFAULT_ROW bool mp_predictive_failure_tripped(u32 drive) {
  if (drive >= MP_TRIP_DRIVES) return false;
  const mp_trip_record& r = mp_trip_records[drive];
  return r.trip != 0 && r.masked == 0;
}
// The monitor data is not yet written back onto the drives.
ZORVA_DEFAULT_ROW u8 save_failed_drive_acl_data(u32, physical_request*) {
  return DRIVER_STATUS_FAILED;
}
}  // namespace diag_drive_ops_default

// The health log, the host-event ring, the monitor data's read at discovery and its items and
// counters are always filled by bring-up.
ZORVA_OPS_TABLE diag_drive_ops diag_drive = {
    .log_rvl_event = nullptr,
    .init_bb_event_data = nullptr,
    .log_bb_host_event = nullptr,
    .read_monitor_data_for_all_drives = nullptr,
    .read_hot_plugged_mp_data = diag_drive_ops_default::read_hot_plugged_mp_data,
    .mp_get = nullptr,
    .mp_get64 = nullptr,
    .mp_add = nullptr,
    .mp_set_counter = nullptr,
    .save_performance_data_locked = nullptr,
    .mp_predictive_failure_tripped = diag_drive_ops_default::mp_predictive_failure_tripped,
    .save_failed_drive_acl_data = diag_drive_ops_default::save_failed_drive_acl_data,
};

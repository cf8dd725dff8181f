// The monitor-and-performance data's predictive-failure trip, as the drive LEDs need it: a yes or
// no per drive, asked through diag_drive (drive/diag_drive_ops.h).
//
// Until the monitor data keeps trips, the default row reads each drive's trip word and mask bit
// in `mp_trip_records` (no trip at start).
#pragma once

#include "kernel/types.h"

struct mp_trip_record {
  u32 trip;
  u8 masked;
  u8 reserved[3];
};
inline constexpr u32 MP_TRIP_DRIVES = 32;
extern mp_trip_record mp_trip_records[MP_TRIP_DRIVES];

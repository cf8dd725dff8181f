// The monitor-and-performance data's predictive-failure trip, as the drive LEDs need it: a yes or
// no per drive.
//
// Least behaviour until the monitor data lands (monitor_trip_least.cpp, weak): each drive's trip
// word and mask bit are kept in `mp_trip_records` (no trip at start).
//
// The drive layer owns this header so that it names no floor above; diagnostics (diag/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

// A non-zero trip word whose mask bit is clear.
bool mp_predictive_failure_tripped(u32 drive);

struct mp_trip_record {
  u32 trip;
  u8 masked;
  u8 reserved[3];
};
inline constexpr u32 MP_TRIP_DRIVES = 32;
extern mp_trip_record mp_trip_records[MP_TRIP_DRIVES];

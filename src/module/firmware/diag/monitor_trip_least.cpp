// Least behaviour of the predictive-failure trip query (monitor_trip.h).
#include "firmware/drive/monitor_trip.h"
#include "firmware/runtime/standin.h"

mp_trip_record mp_trip_records[MP_TRIP_DRIVES];

ZORVA_STANDIN bool mp_predictive_failure_tripped(u32 drive) {
  if (drive >= MP_TRIP_DRIVES) return false;
  const mp_trip_record& r = mp_trip_records[drive];
  return r.trip != 0 && r.masked == 0;
}

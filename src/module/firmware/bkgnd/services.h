// The services framework: up to three periodic services run in the SERVICES thread (task 6,
// started on demand). Each service is a row of operations and a row of run state; services are
// started (at once or after a delay, with a private copy of a parameter block), restarted,
// stopped singly or by class, and disabled persistently by bits of the local NVRAM's
// service_flags. The console group "services" controls them.
//
// Index 0 is the sensor-data channel ("VRKD"), 1 "Sensor Monitoring", 2 "Monitoring Table"
// (bkgnd/sensor_monitoring.h).
//
// Locking: start, stop and restart run in the caller's thread, so S_Lock (a leaf spinlock) guards
// every row field either thread changes after services_init: the running flag, the pending start
// and its delay, the parameter copy and the first-start mark, the tick of the last run. Nobody
// prints, allocates or runs a service's operation while holding it. The SERVICES thread reads a
// row under the lock, then runs the operations outside it, so the run operations of two services
// never overlap.
#pragma once

#include "kernel/types.h"

inline constexpr u32 SERVICE_VRKD = 0;
inline constexpr u32 SERVICE_SENSOR_MONITORING = 1;
inline constexpr u32 SERVICE_MONITORING_TABLE = 2;
inline constexpr u32 SERVICE_COUNT = 3;
inline constexpr u32 SERVICE_TICKS_PER_SECOND = 100;

// Operations of one service; each may be null. start and restart take the parameter copy.
struct service_api {
  const char* name;
  u32 stop_class_mask;  // the classes in which services_stop_all stops it
  u32 period;           // ticks between runs (set by the service's start where it has one)
  u32 watchdog;         // a stopped service not run for this long is reported (0: never)
  void (*start)(void* parameters);
  void (*restart)(void* parameters);
  void (*stop)();
  void (*print_status)();
  void (*run)();
};

struct service_meta {
  service_api* api;
  u32 index;
  u32 nvram_disable_mask;
  u8 running;
  u32 last_run;
  u32 parameters_valid;  // 0 until the first start
  u32 start_delay;       // ticks
  u32 start_requested;   // tick of the request
  u8 start_pending;
  u8 first_start;  // 1 until the first start operation ran
  u8 starting;     // a start or restart operation runs (the run operation waits for it)
  void* parameters;
};

void services_init();
void service_task_start();
// delay_ms: the start is deferred by delay_ms x 100 / 1,000 ticks.
void service_start(u32 index, const void* parameters, u32 length, u32 delay_ms);
void _service_start_restart(service_meta* row);
// The bit of the stopped service, or 0.
u32 service_stop(u32 index);
void services_restart(u32 mask, u32 delay_ms);
// The set of the services stopped.
u32 services_stop_all(u32 class_mask);
u8 service_running(u32 index);
void services_task();

// What the services themselves set and tests read.
void service_set_period(u32 index, u32 ticks);
u32 service_period(u32 index);
const service_meta* service_row(u32 index);

// The framework's state as a fresh load has it.
void services_reset_state();

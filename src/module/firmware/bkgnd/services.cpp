/*
 * Drives three periodic services from a fixed table of operations (kApis) and a parallel table of
 * run state (rows). A start request takes the row's running flag, stores a private copy of the
 * parameters and then either runs the start operation in the caller's thread or leaves a pending
 * start for the SERVICES thread. That thread loops in services_task: it launches starts that fell
 * due, calls the run operation of running services whose period has passed, and sleeps on
 * services_event for a bounded time. services_init must fill the rows and set up S_Lock first,
 * since row_of refuses every index until then. The console handlers are thin wrappers over the
 * same functions, apart from enable and disable, which change the bits in NVRAM.
 */
#include "firmware/bkgnd/services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/bkgnd/sensor_monitoring.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"
#include "interface/lock_ranks.h"
#include "interface/os_services.h"

namespace {

constexpr u32 WAIT_MAX = 1000;
constexpr u32 WAIT_MIN = 100;  // x 10 ticks per unit of the event wait
// In ticks: at 100 ticks per second this is 120 seconds.
constexpr u32 SENSOR_MONITORING_WATCHDOG = 12000;
constexpr u32 MONITORING_TABLE_DEFAULT_INTERVAL = 5;
constexpr u32 MS_PER_SECOND = 1000;

constexpr u32 DISABLE_VRKD = 0x01;
constexpr u32 DISABLE_SENSOR_MONITORING = 0x02;
constexpr u32 DISABLE_MONITORING_TABLE = 0x20;

// The class mask 5 (binary 101) puts this service in stop classes 1 and 4. Its run operation is
// null, so services_task handles its delayed starts but does no periodic work for it.
service_api vrkd_api = {"VRKD",  5,       0,       0, vrkd_start, vrkd_restart, vrkd_stop,
                        vrkd_print_status, nullptr};
// Restart and stop are null, so for this service a stop amounts to clearing the running flag, and
// a start after the first one calls no operation. The mask 6 (binary 110) means stop classes 2 and
// 4.
service_api sensor_monitoring_api = {
    "Sensor Monitoring",      6,      0, SENSOR_MONITORING_WATCHDOG, sensor_monitoring_start,
    nullptr,                  nullptr, sensor_monitoring_status,     sensor_monitoring_run};
// Start and restart are the same function, so a later start takes in its new parameter block as
// the first one does. With a class mask of 0, services_stop_all passes it over whatever classes
// are asked for.
service_api monitoring_table_api = {
    "Monitoring Table",     0,      0,     0, monitoring_table_start, monitoring_table_start,
    monitoring_table_stop, nullptr, monitoring_table_run};

service_meta rows[SERVICE_COUNT];
os_spinlock S_Lock;

// Both this table and kApis are indexed by the SERVICE_ constants, so their order must follow
// those numbers; a swapped entry would tie one service's disable bit to another.
const u32 kDisableMasks[SERVICE_COUNT] = {DISABLE_VRKD, DISABLE_SENSOR_MONITORING,
                                          DISABLE_MONITORING_TABLE};
service_api* const kApis[SERVICE_COUNT] = {&vrkd_api, &sensor_monitoring_api,
                                           &monitoring_table_api};

void set_rows() {
  for (u32 i = 0; i < SERVICE_COUNT; ++i) {
    rows[i] = {};
    rows[i].api = kApis[i];
    rows[i].index = i;
    rows[i].nvram_disable_mask = kDisableMasks[i];
    rows[i].first_start = 1;
  }
}

service_meta* row_of(u32 index) {
  // The null test on api is what makes a row unusable before services_init has run, when the index
  // alone would look valid.
  if (index >= SERVICE_COUNT || !rows[index].api) return nullptr;
  return &rows[index];
}

// The flags are looked up at each call, so a changed bit counts from the next start attempt; a
// service that is already running is not stopped by it.
bool disabled_in_nvram(const service_meta* r) {
  return (lnv_service_flags() & r->nvram_disable_mask) != 0;
}

// Sets the running flag under S_Lock; answers whether it was already set.
bool take_running(service_meta* r) {
  // Test and set happen in one hold of the lock, so of two callers racing to start a service just
  // one gets false and goes on.
  OS_AcquireSpinLock(&S_Lock);
  const bool was = r->running != 0;
  r->running = 1;
  OS_ReleaseSpinLock(&S_Lock);
  return was;
}
void clear_running(service_meta* r) {
  OS_AcquireSpinLock(&S_Lock);
  r->running = 0;
  OS_ReleaseSpinLock(&S_Lock);
}
// The answer is a snapshot that may be outdated once the lock is released. Code that goes on to
// start a service therefore uses take_running instead.
bool is_running(const service_meta* r) {
  OS_AcquireSpinLock(&S_Lock);
  const bool running = r->running != 0;
  OS_ReleaseSpinLock(&S_Lock);
  return running;
}
u32 last_run_of(const service_meta* r) {
  OS_AcquireSpinLock(&S_Lock);
  const u32 last = r->last_run;
  OS_ReleaseSpinLock(&S_Lock);
  return last;
}
// Schedules the (re)start of a row whose running flag the caller took: at once (the caller runs
// it) when the delay is 0, else by the SERVICES thread once the delay passed.
void schedule_start(service_meta* r, u32 delay) {
  OS_AcquireSpinLock(&S_Lock);
  r->start_delay = delay;
  r->start_requested = OS_time_get();
  r->start_pending = delay != 0;
  OS_ReleaseSpinLock(&S_Lock);
}
// The SERVICES thread's view of one row, read under S_Lock; a pending start that fell due is
// claimed in the same hold, so it runs once.
struct row_view {
  bool running;
  bool starting;
  bool start_due;
  u32 start_wait;  // ticks until a pending start falls due (0: none pending)
  u32 last_run;
};
row_view view_of(service_meta* r, u32 now) {
  row_view v{};
  OS_AcquireSpinLock(&S_Lock);
  if (r->start_pending) {
    const u32 elapsed = now - r->start_requested;
    if (elapsed < r->start_delay) {
      // For example, with a start requested at tick 1,000, a delay of 500 and now at 1,250,
      // elapsed is 250 and 250 ticks remain.
      v.start_wait = r->start_delay - elapsed;
    } else {
      v.start_due = true;
      r->start_delay = 0;
    }
  }
  v.running = r->running != 0;
  v.starting = r->starting != 0;
  v.last_run = r->last_run;
  OS_ReleaseSpinLock(&S_Lock);
  return v;
}

void wake() { (void)OS_event_flags_set(services_event, EVENT_SERVICES, 0); }

// ---- console ----------------------------------------------------------------------------------

void list_services() {
  const u32 flags = lnv_service_flags();
  for (u32 i = 0; i < SERVICE_COUNT; ++i) {
    const service_meta* r = row_of(i);
    if (!r) continue;
    UART_Print(0, "%u) %s -- %s %s\n", i, r->api->name, is_running(r) ? "Running" : "Stopped",
               (flags & r->nvram_disable_mask) ? "(NVRAM Disable)" : "");
  }
}

// The row a sub-command names, or null after its message.
service_meta* row_argument(int argc, char** argv, const char* command) {
  if (argc < 2) {
    UART_Print(0, "   Usage: services %s <service id>\n", command);
    return nullptr;
  }
  const u64 id = cli_runtime.aton(argv[1]);
  // The range check is made on the 64-bit value before narrowing; otherwise 4,294,967,297 would be
  // cut to 1 and pick a real service.
  service_meta* r = id < SERVICE_COUNT ? row_of(static_cast<u32>(id)) : nullptr;
  if (!r) UART_Print(0, "Unsupported service index %s\n", argv[1]);
  return r;
}

int cli_services_show(int, char**) {
  list_services();
  return 0;
}

int cli_services_stop(int argc, char** argv) {
  service_meta* r = row_argument(argc, argv, "stop");
  if (!r) return -1;
  (void)service_stop(r->index);
  return 0;
}

int cli_services_restart(int argc, char** argv) {
  service_meta* r = row_argument(argc, argv, "restart");
  if (!r) return -1;
  _service_start_restart(r);
  return 0;
}

int cli_services_status(int argc, char** argv) {
  if (argc < 2) {
    list_services();
    return 0;
  }
  const u64 id = cli_runtime.aton(argv[1]);
  const service_meta* r = id < SERVICE_COUNT ? row_of(static_cast<u32>(id)) : nullptr;
  if (!r) {
    list_services();
    return 0;
  }
  UART_Print(0, "%s is %s\n", r->api->name, is_running(r) ? "Running" : "Stopped");
  UART_Print(0, "  NVRAM Bitmap: 0x%x\n", r->nvram_disable_mask);
  UART_Print(0, "  last_run_ticks: 0x%x\n", last_run_of(r));
  if (r->api->print_status) r->api->print_status();
  return 0;
}

int set_disable_bit(int argc, char** argv, const char* command, bool disable) {
  service_meta* r = row_argument(argc, argv, command);
  if (!r) return -1;
  {
    // Reading the flags and writing them back stay under one guard, so the other services' bits
    // are kept as they were. Enabling index 2 (mask 0x20) with flags 0x21 leaves 0x01.
    mrv_guard lock;
    const u32 flags = lnv_service_flags();
    lnv_set_service_flags(disable ? (flags | r->nvram_disable_mask)
                                  : (flags & ~r->nvram_disable_mask));
  }
  // A result of 0 is treated as a failed write and makes the command return -1.
  if (I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents) == 0) {
    sob_error("%s", disable ? "Persistent service update" : "persistent service update");
    return -1;
  }
  return 0;
}
int cli_services_enable(int argc, char** argv) {
  return set_disable_bit(argc, argv, "enable", false);
}
int cli_services_disable(int argc, char** argv) {
  return set_disable_bit(argc, argv, "disable", true);
}

int cli_services_start(int argc, char** argv) {
  if (argc < 2) {
    UART_Print(0, "   Usage: services start <service id> [time_s] [params]\n");
    return -1;
  }
  const u64 id = cli_runtime.aton(argv[1]);
  if (id >= SERVICE_COUNT || !row_of(static_cast<u32>(id))) {
    UART_Print(0, "Unsupported service index %s\n", argv[1]);
    return -1;
  }
  const u32 time_s = argc > 2 ? static_cast<u32>(cli_runtime.aton(argv[2])) : 0;
  char line[160];
  // The longest text, with both numbers at ten digits, is 64 characters, so the remaining size
  // computed for the second snprintf cannot go below zero.
  int used = std::snprintf(line, sizeof line, "Starting service %u with time:%us, ",
                           static_cast<u32>(id), time_s);
  if (id == SERVICE_VRKD) {
    UART_Print(0, "%s\nYou can't start the VRKD service using this CLI command.\n"
               "Use services restart.\n",
               line);
    return -1;
  }
  u32 block = 0;
  const void* parameters = nullptr;
  u32 length = 0;
  if (id == SERVICE_MONITORING_TABLE) {
    block = argc > 3 ? static_cast<u32>(cli_runtime.aton(argv[3])) : MONITORING_TABLE_DEFAULT_INTERVAL;
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " run_ticks: %u",
                          block);
    // The block lives in this stack frame. That works for a delayed start too, because
    // service_start copies it before returning.
    parameters = &block;
    length = sizeof block;
  } else {
    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "NULL");
  }
  (void)used;
  UART_Print(0, "%s\n", line);
  // The time is in seconds here and in milliseconds there: 5 becomes 5,000, which service_start
  // turns into 500 ticks.
  service_start(static_cast<u32>(id), parameters, length, time_s * MS_PER_SECOND);
  return 0;
}

}  // namespace

// ---- the framework ----------------------------------------------------------------------------

void services_init() {
  set_rows();
  os_spinlock_set_rank(&S_Lock, &ZORVA_LOCK_SERVICES);
  OS_InitializeSpinLock(&S_Lock);
  // The commands are registered last, because their handlers depend on filled rows and an
  // initialised S_Lock.
  auto reg = [](const char* command, cli_handler h, const char* help) {
    cli_runtime.cli_register("services", nullptr, command, h, help);
  };
  reg("show", cli_services_show, "Show all services");
  reg("start", cli_services_start, "Start service");
  reg("restart", cli_services_restart, "Restart service");
  reg("stop", cli_services_stop, "Stop service");
  reg("enable", cli_services_enable, "Enable service in NVRAM");
  reg("disable", cli_services_disable, "Disable service in NVRAM");
  reg("status", cli_services_status, "Show status of service");
}

void service_task_start() { task_start(TASK_SERVICES); }

void service_start(u32 index, const void* parameters, u32 length, u32 delay_ms) {
  service_meta* r = row_of(index);
  if (!r) {
    UART_Print(0, "Attempting to start unsupported service index %u\n", index);
    return;
  }
  // Checked before the running flag is taken, so a service refused here stays marked as stopped.
  if (disabled_in_nvram(r)) {
    UART_Print(0, "Skipping start of service %u %s, disabled in nvram\n", index, r->api->name);
    return;
  }
  // A service that is already running is left as it is, and the new parameters are dropped without
  // a message.
  if (take_running(r)) return;
  void* copy = nullptr;
  if (length != 0 && parameters) {
    if (OS_byte_allocate(&System_Memory, &copy, length) == 0 && copy) {
      std::memcpy(copy, parameters, length);
    } else {
      // If the allocation fails, the start still goes ahead and the operation receives a null
      // pointer, just as it does when no parameters were given.
      copy = nullptr;
    }
  }
  OS_AcquireSpinLock(&S_Lock);
  // The first service_start of a row leads to the start operation; later ones find
  // parameters_valid set and lead to restart, even when the service was stopped in between.
  r->first_start = r->parameters_valid == 0 ? 1 : 0;
  void* const previous = r->parameters;
  r->parameters_valid = 1;
  r->parameters = copy;
  OS_ReleaseSpinLock(&S_Lock);
  // The old copy is freed after the row points to the new one and outside S_Lock, under which no
  // pool calls are made.
  if (previous) (void)OS_byte_free(previous);
  // The division rounds down: 15 ms gives 1 tick, while 9 ms gives 0 and so starts at once in the
  // caller's thread.
  const u32 delay = delay_ms * SERVICE_TICKS_PER_SECOND / MS_PER_SECOND;
  schedule_start(r, delay);
  if (delay == 0) _service_start_restart(r);
  task_start(TASK_SERVICES);
}

// Runs the start or restart operation in whichever thread calls it, choosing by first_start. It
// leaves the running flag alone; service_start and services_restart take it beforehand. A row
// without parameters_valid, meaning one that service_start has not yet set up, is refused.
void _service_start_restart(service_meta* r) {
  if (!r) return;
  OS_AcquireSpinLock(&S_Lock);
  const bool valid = r->parameters_valid != 0;
  // Clearing the pending mark here is what keeps the SERVICES thread from launching the same
  // delayed start again on its next pass.
  if (valid) r->start_pending = 0;
  if (valid) r->starting = 1;
  const bool first = r->first_start != 0;
  void* const parameters = r->parameters;
  OS_ReleaseSpinLock(&S_Lock);
  if (!valid) {
    UART_Print(0, "Start parameters are unavailable\n");
    return;
  }
  // Asked again although service_start checked already, since the bit may have been set during the
  // delay and the other callers do not check it.
  if (disabled_in_nvram(r)) {
    OS_AcquireSpinLock(&S_Lock);
    // Without this, services_task would take the start as still in progress and skip the run
    // operation on every pass.
    r->starting = 0;
    OS_ReleaseSpinLock(&S_Lock);
    UART_Print(0, "Skipping %sstart of service %u %s, disabled in nvram\n", first ? "" : "re",
               r->index, r->api->name);
    return;
  }
  if (first) {
    if (r->api->start) r->api->start(parameters);
  } else if (r->api->restart) {
    r->api->restart(parameters);
  }
  OS_AcquireSpinLock(&S_Lock);
  r->first_start = 0;
  r->starting = 0;
  OS_ReleaseSpinLock(&S_Lock);
  // Wakes the SERVICES thread so that it works out its sleep anew; it may be waiting on a time
  // chosen before this service had its period.
  wake();
}

u32 service_stop(u32 index) {
  service_meta* r = row_of(index);
  if (!r) {
    UART_Print(0, "Attempting to stop unsupported service %u\n", index);
    return 0;
  }
  if (!is_running(r)) {
    UART_Print(0, "Service %d is already stopped\n", static_cast<int>(index));
    return 0;
  }
  // The flag is cleared after the stop operation returns, so a start request arriving meanwhile
  // still finds the service running and is ignored.
  if (r->api->stop) r->api->stop();
  clear_running(r);
  return 1u << index;
}

u32 services_stop_all(u32 class_mask) {
  u32 stopped = 0;
  for (u32 i = 0; i < SERVICE_COUNT; ++i) {
    service_meta* r = row_of(i);
    // One shared bit is enough: class 1 matches index 0 (mask 5), class 2 matches index 1 (mask
    // 6), and class 4 matches both. The returned set uses bit numbers equal to the indexes, the
    // same form services_restart takes as its mask.
    if (!r || !(r->api->stop_class_mask & class_mask) || !is_running(r)) continue;
    if (r->api->stop) r->api->stop();
    clear_running(r);
    stopped |= 1u << i;
  }
  return stopped;
}

void services_restart(u32 mask, u32 delay_ms) {
  const u32 delay = delay_ms * SERVICE_TICKS_PER_SECOND / MS_PER_SECOND;
  for (u32 i = 0; i < SERVICE_COUNT; ++i) {
    service_meta* r = row_of(i);
    if (!(mask & (1u << i)) || !r) continue;
    // Services already running are skipped, so this brings back stopped ones and does not
    // interrupt the others.
    if (take_running(r)) continue;
    schedule_start(r, delay);
    if (delay == 0) _service_start_restart(r);
  }
}

u8 service_running(u32 index) {
  const service_meta* r = row_of(index);
  return r && is_running(r) ? 1 : 0;
}

void services_task() {
  for (;;) {
    // One tick value serves the whole pass, so the due times of all rows are judged against the
    // same moment.
    const u32 now = OS_time_get();
    u32 wait = WAIT_MAX;
    for (u32 i = 0; i < SERVICE_COUNT; ++i) {
      service_meta* r = row_of(i);
      if (!r) continue;
      const row_view v = view_of(r, now);
      if (v.start_wait != 0) wait = std::min(wait, v.start_wait);
      if (v.start_due) _service_start_restart(r);
      if (!r->api->run) continue;
      // Unsigned subtraction keeps the distance right when the tick counter wraps. A service that
      // has not run yet has last_run 0, so its first run is normally due at once.
      const u32 since = now - v.last_run;
      const u32 period = service_period(i);
      if (v.running) {
        // The running flag is set before the start operation runs in the caller's thread: the
        // run waits until that start has set the service up (its end wakes this thread).
        if (v.starting) continue;
        if (since < period) {
          // With period 500, last_run 1,000 and now 1,200, the wait is cut to 300. The shortest
          // need among all rows decides the sleep.
          wait = std::min(wait, period - since);
        } else if (void (*run)() = r->api->run) {
          run();
          OS_AcquireSpinLock(&S_Lock);
          // The pass's start tick is stored, not the time after run(), so the length of the run
          // does not stretch the period.
          r->last_run = now;
          OS_ReleaseSpinLock(&S_Lock);
          wait = std::min(wait, period);
        }
      } else if (r->api->watchdog != 0 && since >= r->api->watchdog) {
        // This only reports; the service is not started again. As last_run stays put, the message
        // comes back on later passes until the service runs.
        UART_Print(0, "Service %s needs to be turned back on\n", r->api->name);
      }
    }
    u32 actual = 0;
    (void)OS_event_flags_get(services_event, EVENT_SERVICES, 1, &actual, std::max(wait, WAIT_MIN));
    // Checked after the wait, so an exit request takes effect between passes and does not cut one
    // short.
    if (thread_exit()) return;
  }
}

// A service's start sets its period in the caller's thread; the SERVICES thread reads it.
void service_set_period(u32 index, u32 ticks) {
  // The period sits in the operations table, outside the rows guarded by S_Lock, hence the atomic
  // access. Relaxed order is enough because no other data is published through it.
  if (index < SERVICE_COUNT) __atomic_store_n(&kApis[index]->period, ticks, __ATOMIC_RELAXED);
}
u32 service_period(u32 index) {
  return index < SERVICE_COUNT ? __atomic_load_n(&kApis[index]->period, __ATOMIC_RELAXED) : 0;
}
// Hands out the live row, not a copy: its fields can change under the reader, and the result is
// null before services_init.
const service_meta* service_row(u32 index) { return row_of(index); }

void services_reset_state() {
  // A fresh load has no rows until services_init fills them, so a start before it is refused as
  // an unsupported index; rows filled here would send such a start into a lock that was never
  // set up. The lock is set up again whatever the previous run left in it. Parameter copies went
  // with the byte pool, which the runtime's reset renews.
  for (service_meta& r : rows) r = {};
  os_spinlock_set_rank(&S_Lock, &ZORVA_LOCK_SERVICES);
  OS_InitializeSpinLock(&S_Lock);
  // The periods live in the operations tables, so clearing the rows does not touch them and they
  // need their own reset.
  for (u32 i = 0; i < SERVICE_COUNT; ++i) service_set_period(i, 0);
}

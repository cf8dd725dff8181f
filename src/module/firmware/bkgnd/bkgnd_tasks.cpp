#include "firmware/bkgnd/bkgnd_tasks.h"

#include "firmware/bkgnd/rebuild.h"

#include "firmware/runtime/console.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/event_log.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/standin.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"

u32 services_event = 0;
u32 Bkgnd_Events = 0;
std::atomic<u8> host_background_paused{0};

namespace {
constexpr u32 BKGND_POLL_TICKS = 10;
constexpr u32 SERVICES_WAIT_UNITS = 10;  // x 10 ticks: the shortest services round
constexpr u32 IDLE_WAIT_UNITS = 50;      // x 10 ticks

u32 last_hiwatt_check = 0;

// The high-water queue-depth monitor's round over every drive, at its interval.
void hiwatt_qdepth_monitor() {
  if (!monitor_hiwatt_queue_depth_usage || ctrlr_all_connectors_hba()) return;
  const u32 now = OS_time_get();
  if (last_hiwatt_check != 0 &&
      now - last_hiwatt_check < monitor_hiwatt_queue_depth_interval * OS_TICKS_PER_SECOND)
    return;
  last_hiwatt_check = now ? now : 1;
  bool changed = false;
  for (u32 row = 0; row < PALMGR.MaxDrivesOnCtlr; ++row)
    changed |= check_hiwatt_qdepth_settings(row);
  if (changed) bkgnd_host.check_rebuild_qdepth();
}
}  // namespace

void Bkgnd_Disk_Task() {
  // ---- rebuild: at start, units left rebuilding and a checkpoint; a first step when needed ----
  rebuild_restart();
  if (rebuild_needed) rebuild();
  // ---------------------------------------------------------------------------------------------
  for (;;) {
    if (thread_exit()) return;
    host_background_paused = host_background_pause.load();
    cli_runtime.check_for_cli_input();
    check_for_event_to_host();
    const u32 last = last_phy_error_check_time;
    if (last == 0 || OS_time_get() - last > PHY_BKGND_CHECK_TICKS)
      check_all_phy_DWORD_errors(nullptr, nullptr);
    if (led_update_needed.load()) update_drive_leds(DRIVE_LEDS_ALL);
    service_spare_drives_spinup();
    hiwatt_qdepth_monitor();
    save_ris_if_needed();
    if (call_inject_fault_task.load()) inject_fault_from_bkgnd_task();
    // ---- rebuild: one step per pass; a pass that rebuilt goes round again without sleeping ----
    if (rebuild_iteration_needed(0)) {
      rebuild();
      continue;
    }
    // -------------------------------------------------------------------------------------------
    OS_sleep(BKGND_POLL_TICKS);
  }
}

ZORVA_PLACEHOLDER void services_task() {
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(services_event, EVENT_SERVICES, 1, &actual, SERVICES_WAIT_UNITS);
    if (thread_exit()) return;
  }
}

ZORVA_PLACEHOLDER void Idle_Task() {
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(Bkgnd_Events, EVENT_IDLE, 1, &actual, IDLE_WAIT_UNITS);
    if (thread_exit()) return;
  }
}

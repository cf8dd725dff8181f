#include "firmware/bkgnd/bkgnd_pause.h"

#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"

std::atomic<u8> background_pause{0};
std::atomic<u8> background_paused{0};
std::atomic<u8> host_background_paused{0};
std::atomic<u8> disabled_background_paused{0};

namespace {

constexpr u32 RPI_ALL_UNITS = 64;
constexpr u32 ENABLE_SETTLE_TICKS = 100;
constexpr u64 DISABLE_HOLDS_HOT_PLUG = 1;  // BKGND_DISABLE's block: hold hot-plug events too
constexpr u8 HOTPLUG_RESCAN_DUE = HOTPLUG_SUSPENDED | HOTPLUG_EVENTS_DROPPED;

// Waits until BKGND acknowledged `acknowledged`, dispatching ready requests at each tick so that
// what BKGND waits on can finish. BKGND never waits for itself: in BKGND (a console command it
// runs) no background step is running while the caller runs. The wait also ends when the tasks
// are told to stop, since BKGND then acknowledges nothing any more.
void wait_for_acknowledgement(const std::atomic<u8>& acknowledged) {
  if (current_task_id() == TASK_BKGND) return;
  while (acknowledged.load() == 0 && background_waiting_for_cli_bmic.load() == 0 &&
         threads_should_stop.load() == 0) {
    dispatch_ready_logicals();
    OS_sleep(1);
  }
}

}  // namespace

void background_suspend() {
  background_pause = 1;
  wait_for_acknowledgement(background_paused);
  mrv_drop_scope unlocked;
  RPI_halt(RPI_ALL_UNITS);
  wait_for_surface_stop();
}

void background_resume() {
  {
    mrv_drop_scope unlocked;
    RPI_resume(RPI_ALL_UNITS);
  }
  background_pause = 0;
}

u32 is_background_paused() { return background_pause.load(); }

void background_resume_on_cfg_tbl_update() { host_background_pause = 0; }

u32 bmic_background_disable(logical_request* L) {
  const bool already = host_background_paused.load() != 0;
  host_background_pause = 1;
  if (!already) wait_for_acknowledgement(host_background_paused);
  if (L && L->block == DISABLE_HOLDS_HOT_PLUG) disable_hot_plug_events = HOTPLUG_SUSPENDED;
  RPI_halt(RPI_ALL_UNITS);
  wait_for_surface_stop();
  return 1;
}

u32 bmic_background_enable(logical_request*) {
  // Hot-plug events that came while they were held are found by scanning the back end again.
  if ((disable_hot_plug_events.load() & HOTPLUG_RESCAN_DUE) == HOTPLUG_RESCAN_DUE) {
    disable_hot_plug_events = 0;
    if (is_device_discovery_complete()) {
      UART_Print(0, "Starting back-end device discovery\n");
      if (scan_devices() == 0) {
        diag_io.read_monitor_data_for_all_drives();
        display_discovered_device_info();
        update_drive_leds(DRIVE_LEDS_ALL);
      } else {
        UART_Print(0, "Back-end device discovery failed; aborting...\n");
      }
    }
  }
  disable_hot_plug_events = 0;
  RPI_resume(RPI_ALL_UNITS);
  host_background_pause = 0;
  OS_sleep(ENABLE_SETTLE_TICKS);
  bkgnd_peers.Send_Timestamp_to_All_Enclosures();
  return 1;
}

bool background_take_pause_copies(u8 driver_disabled) {
  os_assert_mrv_held();
  background_paused = background_pause.load();
  host_background_paused = host_background_pause.load();
  disabled_background_paused = driver_disabled;
  return background_paused.load() || host_background_paused.load() ||
         disabled_background_paused.load();
}

void background_pause_reset() {
  background_pause = 0;
  background_paused = 0;
  host_background_pause = 0;
  host_background_paused = 0;
  disabled_background_paused = 0;
  background_waiting_for_cli_bmic = 0;
}

/*
 * Runs the background thread as an endless loop of passes and decides what each pass does. After
 * the start-up work, a pass serves the console and events and then, unless paused, runs scheduled
 * callbacks and the periodic checks. Those checks note the last host activity and whether the
 * monitoring step is overdue; both are then handed to check_task_by_priority_only, which picks one
 * operation. The pass answers idle, busy or stop, which decides between a sleep, an immediate next
 * pass and the thread's end. Other threads reach the scheduler through the atomic flags.
 */
#include "firmware/bkgnd/bkgnd_tasks.h"

#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/bkgnd/bkgnd_cli.h"
#include "firmware/bkgnd/bkgnd_process.h"
#include "firmware/bkgnd/expand.h"
#include "firmware/bkgnd/media_error_log.h"
#include "firmware/bkgnd/predictive_service.h"
#include "firmware/bkgnd/rebuild.h"
#include "firmware/bkgnd/rebuild_quiesce.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/drive/phy_rates.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/event_log.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/io/heartbeat.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_diag.h"
#include "firmware/pal/drive_services.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup_save.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/standin.h"
#include "firmware/runtime/xrram.h"

u32 services_event = 0;
u32 Bkgnd_Events = 0;

std::atomic<u8> host_waiting_on_expanding_stripe{0};
std::atomic<u8> drive_test_needed{0};
std::atomic<u8> mon_perf_needed{0};
std::atomic<u8> mon_perf_running{0};
std::atomic<u32> mon_perf_passes{0};
std::atomic<u8> mp_command_pending{0};

u32 consecutive_iterations_without_relinquish = 0;
u32 last_host_activity_time = 0;
u32 last_mp_time = 0;

namespace {

constexpr u32 IDLE_SLEEP_TICKS = 2;
constexpr u32 BUSY_PASSES_MAX = 999;     // a busy BKGND yields once it went past this many passes
constexpr u32 IDLE_WAIT_UNITS = 500;     // x 10 ticks

// Intervals of the periodic checks, in ticks: a check is due once more than this has passed.
constexpr u32 HBA_WCE_CHECK_TICKS = 65999;
constexpr u32 BACKUP_TIMER_TICKS = 2499;
constexpr u32 ALARM_PAGES_TICKS = 6099;
constexpr u32 SEP_LOG_TICKS = 8999;
// 30 minutes at 6000 ticks a minute.
constexpr u32 SSD_USAGE_DEFAULT_TICKS = 180000;
constexpr u32 TICKS_PER_MINUTE = 6000;

// The monitor-and-performance pass.
constexpr u32 MP_OVERDUE_TICKS = 240001;    // the busy timer marks the step overdue
constexpr u32 MP_ERROR_SAVE_TICKS = 30000;  // a save for drive errors comes this soon
// 24 hours, as 8640000 / 6000 is 1440 minutes.
constexpr u32 MP_SPARE_WINDOW_TICKS = 8640000;
constexpr u32 MP_RETRIES_MAX = 2;
constexpr u8 SPIN_STATE_SPUN_DOWN = 2;

constexpr u8 REBUILD_PRIORITY_QUIESCE = 0x40;  // above: a pause ends the rebuild's hold window
constexpr u32 DIAGS_AUTO_EVENT = 1u << 16;
constexpr u32 DIAGS_TOGGLE_WCE = 1u << 21;
constexpr u32 EVENT_CLASS_HARDWARE = 2, EVENT_SUBCLASS_MEMORY = 1, EVENT_DETAIL_ECC = 0;

enum class pass_end { idle, busy, stop };

// BKGND's own state between passes.
struct scheduler_state {
  bool mp_timer_started;
  // Means something only while mp_timer_started is set, so a start at tick 0 is a valid one.
  u32 mp_timer_start;
  u8 mp_overdue;
  u32 self_test_cursor;
  u32 last_hiwatt_check;  // 0: no report made yet
  // 0 means no check yet, here and in last_backup_check, so a time of 0 is stored as 1.
  u32 last_hba_wce_status_check_time;
  u32 last_backup_check;
  u32 toggle_wce_drive;
  u32 last_ssd_usage_check;
  u32 ssd_usage_check_time;
  u32 last_check_alarm_pages;
  u32 last_check_sep_sob;
  u32 last_spare_mp_time;
  // The slot at which the next step starts its search; it moves past a drive once that drive is
  // done or given up.
  u32 bmp_physical_drive;
  u32 bmp_retries;
  u8 mon_perf_quick_pass;
};
// The values go by position, and the tenth belongs to ssd_usage_check_time. A field added or moved
// above needs the same change here.
constexpr scheduler_state SCHEDULER_AT_LOAD = {
    false, 0, 0, 0, 0, 0, 0, 0, 0, SSD_USAGE_DEFAULT_TICKS, 0, 0, 0, 0, 0, 0};
scheduler_state S = SCHEDULER_AT_LOAD;

bool config_loaded() { return ris_loaded(); }
bool all_hba() { return CtrlrModeVars.all_connectors_hba.load(std::memory_order_relaxed) != 0; }
bool all_raid() { return CtrlrModeVars.all_connectors_raid.load(std::memory_order_relaxed) != 0; }
bool driver_disabled() { return PalIoVars.driver_disabled.load() != 0; }
bool rebuild_running() { return IoPathVars.rebuild_running.load(std::memory_order_relaxed) != 0; }
bool expand_running() { return IoPathVars.expand_running.load(std::memory_order_relaxed) != 0; }
// Set by hot plug, spares and configuration changes in their own tasks.
bool rebuild_needed_now() { return __atomic_load_n(&rebuild_needed, __ATOMIC_RELAXED) != 0; }
bool logicals_outstanding() { return logical_io_count() != 0; }
// Hot plug and the PAL's event task change presence under the global lock.
bool present(u32 d) {
  mrv_guard lock;
  return drive_params[d].drive_present != 0;
}
// Clamped to the size of drive_params, since the write-cache loop uses the numbers below it as
// indices.
u32 drives_on_controller() {
  return PALMGR.MaxDrivesOnCtlr < DRIVE_PARAMS_COUNT ? PALMGR.MaxDrivesOnCtlr : DRIVE_PARAMS_COUNT;
}
u8 ris_expand_priority() {
  const ris_record* r = ris_current();
  return r ? ris_view_of(r).get<ris_ctlr::expand_priority>() : 0;
}
// 0 without a configuration or when the record holds 0, which keeps periodic_checks from asking
// for a pass.
u16 ris_mp_interval_minutes() {
  const ris_record* r = ris_current();
  return r ? ris_view_of(r).get<ris_ctlr::mp_delay>() : 0;
}

// ---- the monitor-and-performance step ----------------------------------------------------------

bool mp_flags_allow() {
  return mp_command_pending.load() == 0 && mon_perf_refresh_countdown() == 0;
}

// One drive of the pass (at most), or its end.
void mon_perf(u32 now) {
  // The window is open until a pass has stored its time, and again more than 24 hours after that.
  // Outside it, drives that are spun down are passed over.
  const bool spare_window =
      S.last_spare_mp_time == 0 || now - S.last_spare_mp_time > MP_SPARE_WINDOW_TICKS;
  const bool started = S.bmp_physical_drive != 0;
  u32 d = S.bmp_physical_drive;
  for (; d < DRIVE_PARAMS_COUNT; ++d)
    if (present(d) && (spare_window || spin_state(drive_params[d]) != SPIN_STATE_SPUN_DOWN))
      break;
  if (d < DRIVE_PARAMS_COUNT) {
    S.bmp_physical_drive = d;
    // The first drive of a pass takes the request down. Doing so now, and not at the end, keeps a
    // request raised during the pass for another one.
    if (mon_perf_running.load() == 0) {
      mon_perf_running = 1;
      S.mon_perf_quick_pass = 1;
      mon_perf_needed = 0;
      set_mon_perf_refresh_due(0);
    }
    check_for_drive_overheated(d);
    const s32 r = bkgnd_peers.performance_task(S.mon_perf_quick_pass, MP_TASK_DRIVE, d);
    // A drive that asks for a retry stays current for two more steps at most: the third RETRY in a
    // row moves on to d + 1.
    if (r == MP_TASK_RETRY && S.bmp_retries < MP_RETRIES_MAX) {
      ++S.bmp_retries;
    } else {
      S.bmp_retries = 0;
      S.bmp_physical_drive = d + 1;
    }
    return;
  }
  // The index is still 0 when no drive was done; then the request is cleared without the pass-end
  // task.
  if (started) {
    (void)bkgnd_peers.performance_task(0, MP_TASK_PASS_END, 0);
    // last_mp_time still holds the time of an earlier step, because the caller sets it after this
    // returns.
    if (spare_window) S.last_spare_mp_time = last_mp_time;
  } else {
    mon_perf_needed = 0;
    set_mon_perf_refresh_due(0);
  }
  mon_perf_running = 0;
  S.bmp_physical_drive = 0;
  S.bmp_retries = 0;
  mon_perf_passes.fetch_add(1);
}

// ---- the periodic checks of a pass -------------------------------------------------------------

// The high-water queue-depth report over every drive, at its interval.
void hiwatt_qdepth_monitor(u32 now) {
  if (all_hba() || !monitor_hiwatt_queue_depth_usage.load()) return;
  if (S.last_hiwatt_check != 0 &&
      now - S.last_hiwatt_check < monitor_hiwatt_queue_depth_interval * OS_TICKS_PER_SECOND)
    return;
  UART_Print(0, "current hiwatt device qdepth stats\n");
  // The |= below calls the check for each row, even after one has reported a change.
  bool changed = false;
  for (u32 row = 0; row < PALMGR.MaxDrivesOnCtlr; ++row)
    changed |= check_hiwatt_qdepth_settings(row);
  UART_Print(0, "\n");
  if (changed) bkgnd_host.check_rebuild_qdepth();
  S.last_hiwatt_check = now ? now : 1;
}

// Drives outside RAID mode keep the write-cache setting the host gave them.
void hba_write_cache_check(u32 now) {
  if (all_raid()) return;
  if (S.last_hba_wce_status_check_time != 0 &&
      now - S.last_hba_wce_status_check_time <= HBA_WCE_CHECK_TICKS)
    return;
  mem_block_desc* desc = nullptr;
  // One buffer serves all the drives. If none is free the calls are still made with null, as
  // backup_and_diag_timer does.
  void* buffer = XRRAM_Alloc_No_Wait(1, &desc, 1);
  for (u32 d = 0; d < drives_on_controller(); ++d)
    if (present(d) && !is_device_raid_mode(d)) configure_drive_cache(d, buffer);
  if (buffer) XRRAM_Free(desc);
  S.last_hba_wce_status_check_time = now ? now : 1;
}

// The backup-power check and the diagnostic options' periodic work, on a 2,500-tick timer.
void backup_and_diag_timer(u32 now) {
  const bool due = S.last_backup_check == 0 || now - S.last_backup_check > BACKUP_TIMER_TICKS;
  // The battery check is called on each pass and told whether the interval is up; what follows
  // waits for the interval.
  if (!bkgnd_peers.gb_is_embedded()) bkgnd_peers.check_batteries(due ? 1 : 0);
  if (!due) return;
  S.last_backup_check = OS_time_get();
  if (S.last_backup_check == 0) S.last_backup_check = 1;
  const u32 options = diags_options();
  if (options & DIAGS_AUTO_EVENT) bkgnd_peers.auto_generate_event();
  if (options & DIAGS_TOGGLE_WCE) {
    // One drive per interval, in turn: the cursor moves first, then stops at the next present
    // drive whose cache can be changed. From slot 3, with 4 and 5 empty, it goes to 6. The step
    // count ends the search after one full turn.
    for (u32 step = 0; step < DRIVE_PARAMS_COUNT; ++step) {
      S.toggle_wce_drive = (S.toggle_wce_drive + 1) % DRIVE_PARAMS_COUNT;
      const drive_parms& p = drive_params[S.toggle_wce_drive];
      if (p.drive_present && p.write_cache_changeable) {
        configure_drive_cache(S.toggle_wce_drive, nullptr);
        break;
      }
    }
  }
  bkgnd_peers.check_for_bit_bucket_writes();
}

void ssd_usage_check(u32 now) {
  // A disabled driver leaves the stored time as it was, so an overdue check runs on the first pass
  // after the driver is back.
  if (now - S.last_ssd_usage_check < S.ssd_usage_check_time || driver_disabled()) return;
  constexpr u8 GAS_GAUGE_MASK = 5, GAS_GAUGE_WORKLOAD_PAGE = 1;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    // Bit 0 set with bit 2 clear selects the workload page: flags of 1 and 3 match, 5 does not. A
    // SATA drive that does not match is asked for its power-on hours alone.
    if ((drive_params[d].ssd_gas_gauge_flags & GAS_GAUGE_MASK) == GAS_GAUGE_WORKLOAD_PAGE) {
      bkgnd_drive.check_drive_workload_page(d);
    } else if (const pal_device_info* e = pal_entry(d); e && e->DeviceType == PAL_DEV_SATA) {
      check_sata_drive_power_on_hours(d);
    }
  }
  S.last_ssd_usage_check = now;
}

// Steps 7 to 30 of the pass: the checks that run whatever the configuration.
void periodic_checks(u32 now) {
  lockup_runtime.process_deferred_i2c_writes();
  bkgnd_peers.check_for_ovk_command();
  service_predictive_failures();
  service_spare_drives_spinup();

  // Host activity: the scan is no longer known to run alone.
  if (IoPathVars.host_activity_seen.exchange(0, std::memory_order_relaxed) != 0 ||
      PAL_API_AccelIORcvd(0) != 0) {
    scan_safe_to_run = 0;
    last_host_activity_time = now;
  }
  // Unsigned subtraction survives the wrap of the tick counter: now 5 and a last activity at
  // 0xFFFFFFFB give 10. A pass that has just seen activity gives 0.
  const u32 idle_ticks = now - last_host_activity_time;

  // Monitor-and-performance data due by its interval, or sooner after drive errors.
  const u16 interval = ris_mp_interval_minutes();
  // An interval of 60 minutes makes a pass due after 360000 ticks, or after 30000 (5 minutes) when
  // drive errors wait to be saved. An interval of 0 turns both off.
  if (config_loaded() && mon_perf_needed.load() == 0 && idle_ticks > 1 && interval != 0 &&
      (now - last_mp_time > u32{interval} * TICKS_PER_MINUTE ||
       (mp_save_needed_due_to_drive_errors && now - last_mp_time > MP_ERROR_SAVE_TICKS)))
    mon_perf_needed = 1;
  // The busy timer: a step kept waiting by the host for too long runs regardless.
  if (!mon_perf_refresh_due() && !mon_perf_needed.load() &&
      !mon_perf_running.load()) {
    // With nothing asked for or running, the timer is cleared. Otherwise it starts on the first
    // pass that sees the request and marks it overdue 240001 ticks later, just over 40 minutes.
    // The mark then stays until request and pass are both gone.
    S.mp_timer_started = false;
    S.mp_overdue = 0;
  } else if (!S.mp_timer_started) {
    S.mp_timer_started = true;
    S.mp_timer_start = now;
  } else if (now - S.mp_timer_start >= MP_OVERDUE_TICKS) {
    S.mp_overdue = 1;
  }

  hiwatt_qdepth_monitor(now);
  hba_write_cache_check(now);
  const u32 last_phy = last_phy_error_check_time;
  if (last_phy == 0 || now - last_phy > PHY_BKGND_CHECK_TICKS)
    check_all_phy_DWORD_errors(nullptr, nullptr);
  backup_and_diag_timer(now);

  lockup_runtime.cache_nvram_update();
  // exchange reads and clears in one step, so an error flagged during the save leads to another
  // save on a later pass.
  if (ecc_error_needs_logging.exchange(0) != 0)
    save_ris();
  else
    save_ris_if_needed();

  // One slot is looked at per call, so a given drive is polled once in DRIVE_PARAMS_COUNT calls.
  check_drive_self_test(S.self_test_cursor);
  S.self_test_cursor = (S.self_test_cursor + 1) % DRIVE_PARAMS_COUNT;
  blink_timer_check(now);
  if (call_inject_fault_task.load()) inject_fault_from_bkgnd_task();
  if ((pal_mgr_flags() & MGRFLAG_MGMT_CHANGED) && !driver_disabled()) {
    // Cleared before the update, so a change reported meanwhile is kept for a later pass.
    pal_mgr_flags_clear(MGRFLAG_MGMT_CHANGED);
    bkgnd_peers.update_box_cabling_status();
  }
  (void)update_logical_unit_redundant_path_flags(false, RIS_ANY_UNIT);
  ssd_usage_check(now);

  bool temperatures_checked = false;
  if (now - S.last_check_alarm_pages > ALARM_PAGES_TICKS && !driver_disabled()) {
    temperatures_checked = bkgnd_peers.enclosure_alarm_pass(now);
    S.last_check_alarm_pages = now;
  }
  if (led_update_needed.load()) update_drive_leds(DRIVE_LEDS_ALL);
  if (now - S.last_check_sep_sob > SEP_LOG_TICKS && !driver_disabled() &&
      is_device_discovery_complete()) {
    enclosure_sep_log_harvest(now);
    S.last_check_sep_sob = now;
  }
  if (!all_hba() && !logicals_outstanding()) check_media_errors();
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    if (!present(d)) continue;
    if (pal_drive_io[d].settings_reapply.load(std::memory_order_relaxed))
      configure_drive_cache(d, nullptr);
    temperatures_checked |= refresh_drive_temperature(d, now);
  }
  (void)temperatures_checked;  // the sampling's temperature request is the sampling's to clear
  // Without a configuration one_pass returns before the priority choice, so an erase gets its step
  // here instead.
  if (!config_loaded() && (is_erase_needed() || is_sanitize_in_progress())) erase(now);
  bkgnd_peers.send_timestamp_to_all_enclosures_every_24hr(now);
}

// One pass after the relinquish step.
pass_end one_pass() {
  check_for_event_to_host();
  cli_runtime.check_for_cli_input();
  bkgnd_peers.process_diag_tests();

  const bool flush = bkgnd_peers.cache_power_up_flush() != 0;
  bool paused;
  {
    mrv_guard g;
    // The pause copies are taken first: with flush on the left, || would skip that call while a
    // flush is going on.
    paused = background_take_pause_copies(driver_disabled() ? 1 : 0) || flush;
  }
  if (paused && rebuild_running() && ris_rebuild_priority() > REBUILD_PRIORITY_QUIESCE)
    rebuild_quiesce_cancel();
  // Tested before the pause, so that a paused thread can still be stopped.
  if (thread_exit()) return pass_end::stop;
  if (paused) {
    // The expansion window a host request waits on still moves while the work is paused.
    if (host_waiting_on_expanding_stripe.load() && !disabled_background_paused.load()) {
      expand();
      return pass_end::busy;
    }
    return pass_end::idle;
  }

  const u32 now = OS_time_get();
  if (drive_pass_through_mode()) return pass_end::idle;
  bknd_process_run();
  if (thread_exit()) return pass_end::stop;
  periodic_checks(now);

  // The checks above run without a configuration; the work below waits for one and for a normal
  // volume state.
  if (!config_loaded() || load_relaxed(RunFlags.abnormal_volume_state)) return pass_end::idle;
  check_surface_analysis_pass_counts(now);
  RPI_start();
  RPI_complete_unit_in_bkgnd();
  // The overdue mark and the activity time are read after periodic_checks, which may just have
  // changed them.
  return check_task_by_priority_only(now, S.mp_overdue, now - last_host_activity_time)
             ? pass_end::busy
             : pass_end::idle;
}

// What the thread does once before its first pass.
void thread_start() {
  mon_perf_needed = 1;
  // An expansion cut short by a power loss resumes (or is ended) before anything else runs.
  restart_expand();
  erase_restart();
  rebuild_restart();
  // Comes after restart_expand, so that no rebuild is started beside an expansion it has resumed.
  if (rebuild_needed_now() && !expand_running() && !load_relaxed(RunFlags.abnormal_volume_state))
    rebuild();
  surface_restart();
  ddff_scan_drives();
  if (!bkgnd_peers.board_requires_SAS_phys_to_remain_enabled()) disable_unused_internal_SAS_phys();
  bkgnd_process_init();
  erase_cli_init();
  bkgnd_cli_init();
  cli_runtime.cli_register("bkgnd", nullptr, "show", cli_show_bkgnd,
                           "Show background operation state");
  bkgnd_peers.drvr_initiate_periodic_sampling();
}

}  // namespace

// The first branch whose condition holds gets the pass and those below it wait, so their order is
// the priority. Apart from the first branch, rebuild and erase are tried only while no expansion
// runs, and expansion only while no rebuild runs. The result tells Bkgnd_Disk_Task whether to go
// on without a sleep.
u8 check_task_by_priority_only(u32 now, u8 overdue, u32 idle_ticks) {
  u8 worked = 0;
  const bool outstanding = logicals_outstanding();
  if (host_waiting_on_expanding_stripe.load()) {
    expand();
    worked = 1;
  } else if ((mon_perf_refresh_due() || mon_perf_running.load()) &&
             mp_flags_allow() && (overdue || (idle_ticks > 1 && !outstanding))) {
    // A pass under way or a due refresh ranks this high, while one that is merely needed waits for
    // a branch further down. Both want an idle host with nothing outstanding. Being overdue lifts
    // that condition, but not a pending command or a running countdown.
    mon_perf(now);
    last_mp_time = now;
    worked = 1;
  } else if (drive_test_needed.load()) {
    drive_exerciser_cycle();
    worked = 1;
  } else if (!expand_running() && rebuild_iteration_needed(idle_ticks)) {
    rebuild();
    worked = 1;
  } else if (!expand_running() && is_erase_needed()) {
    // Leaves worked at 0, so an erase step does not by itself spare the thread its two-tick sleep.
    erase(now);
  } else if (!rebuild_running() &&
             (expand_running() ? (idle_ticks != 0 || !outstanding || ris_expand_priority() != 0)
                               : expand_may_start())) {
    // A running expansion of priority 0 gives way to the host: it steps when idle_ticks is above 0
    // or no logical request is outstanding. A higher priority steps regardless.
    expand();
    worked = 1;
  } else if (mon_perf_needed.load() && mp_flags_allow() &&
             (overdue || (idle_ticks != 0 && !outstanding))) {
    // Can start a pass: mon_perf sets mon_perf_running, so the steps that follow qualify for the
    // higher branch.
    mon_perf(now);
    last_mp_time = now;
    worked = 1;
  } else {
    check_surface_analysis(now, idle_ticks);
  }
  // A volume scan counts as work while scan_safe_to_run holds, so passes follow one another
  // without a sleep. Host activity clears that flag in periodic_checks.
  if (scan_safe_to_run.load() && any_volumes_being_scanned()) worked = 1;
  return worked;
}

void Bkgnd_Disk_Task() {
  thread_start();
  bool did_work = true;  // the first pass starts at once
  for (;;) {
    if (!did_work) {
      OS_sleep(IDLE_SLEEP_TICKS);
    } else if (++consecutive_iterations_without_relinquish > BUSY_PASSES_MAX) {
      // An idle pass does not clear the counter, so it counts busy passes since the last sleep
      // made here. The sleep comes when it reaches 1000.
      consecutive_iterations_without_relinquish = 0;
      OS_sleep(IDLE_SLEEP_TICKS);
    }
    const pass_end e = one_pass();
    if (e == pass_end::stop) return;
    did_work = e == pass_end::busy;
  }
}

// Wakes on EVENT_IDLE or after 500 units of 10 ticks, 50 seconds, and looks for an ECC error
// either way, as the result of the wait is not used.
void Idle_Task() {
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(Bkgnd_Events, EVENT_IDLE, 1, &actual, IDLE_WAIT_UNITS);
    if (thread_exit()) return;
    bool log = false;
    {
      mrv_guard g;
      // log carries the answer out of the locked block, so that the event is logged without the
      // lock.
      log = bkgnd_peers.log_ecc_error_take() != 0;
    }
    if (log)
      _log_event(EVENT_CLASS_HARDWARE, EVENT_SUBCLASS_MEMORY, EVENT_DETAIL_ECC, 0, 0, 0, 0, 0);
  }
}

// 30 minutes give 180000 ticks, printed as the default. The product fits 32 bits up to 715827
// minutes. With 0 the check is due on each pass.
void set_gas_gauge_timer(u32 minutes) {
  S.ssd_usage_check_time = minutes * TICKS_PER_MINUTE;
  UART_Print(0, "SSD usage check time: %u minutes%s\n", minutes,
             S.ssd_usage_check_time == SSD_USAGE_DEFAULT_TICKS ? " (Default)" : "");
}

namespace {
// The library generator's draws put together until 32 bits are collected.
u32 draw32() {
  // The bits of one draw: 32 less the shifts that bring the generator's largest value to the sign
  // bit.
  u32 shifts = 0;
  // From 0x7FFF it takes 17 shifts to reach the top bit, so a draw gives 15 bits. Three draws make
  // 45, and the cast keeps the last 32, dropping 13 bits of the first. A draw above 0x7FFF would
  // overlap the bits of the one before it.
  for (u32 m = 0x7FFF; !(m & 0x80000000u); m <<= 1) ++shifts;
  const u32 bits = 32 - shifts;
  u64 v = 0;
  for (u32 have = 0; have < 32; have += bits) v = (v << bits) | static_cast<u32>(rand());
  return static_cast<u32>(v);
}
}  // namespace

u32 rand32() { return draw32() ^ HAL_API_Timer_ReadLPTimer(); }

u64 rand64() {
  // Two statements fix the order of the draws, which a single expression would leave open.
  const u64 high = rand32();
  const u64 low = rand32();
  return (high << 32) | low;
}

int cli_show_bkgnd(int, char**) {
  UART_Print(0, "Background info:\n");
  UART_Print(0, "  background_paused          = %u\n", is_background_paused());
  UART_Print(0, "  host_background_paused     = %u\n", host_background_paused.load());
  UART_Print(0, "  disabled_background_paused = %u\n", disabled_background_paused.load());
  UART_Print(0, "  cache.power_up_flush       = %u\n", bkgnd_peers.cache_power_up_flush());
  UART_Print(0, "  disable_hotplug_events     = 0x%X\n", disable_hot_plug_events.load());
  UART_Print(0, "  erase_needed               = %u\n", is_erase_needed() ? 1u : 0u);
  UART_Print(0, "  drive_test_needed          = %u\n", drive_test_needed.load());
  UART_Print(0, "\n  expand_needed/running   = %u, %u\n",
             IoPathVars.expand_needed.load(std::memory_order_relaxed), expand_running() ? 1u : 0u);
  const bool loaded = config_loaded();
  // These settings come from the configuration record, so the lines are left out when none is
  // loaded.
  if (loaded) {
    UART_Print(0, "  expand_priority         = %u\n", ris_expand_priority());
    if (expand_running()) expand_show_progress();
  }
  UART_Print(0, "\n  rebuild_needed/running  = %u, %u\n", rebuild_needed_now() ? 1u : 0u,
             rebuild_running() ? 1u : 0u);
  if (loaded) {
    UART_Print(0, "  rebuild mode            = %s\n", "auto");
    UART_Print(0, "  rebuild_priority        = %u\n", ris_rebuild_priority());
    if (rebuild_running()) rebuild_show_progress();
  }
  UART_Print(0, "  scan_safe_to_run = %u, volumes being scanned = %u\n", scan_safe_to_run.load(),
             count_volumes_being_scanned());
  if (loaded) {
    const ris_rec_cview r = ris_view_of(static_cast<const ris_record*>(ris_current()));
    const u32 delay = r.get<ris_ctlr::surface_delay>();
    UART_Print(0, "  scan limit (current/default/max)  = %2u / %2u / %2u\n",
               r.get<ris_ctlr::surface_setting>(), SURFACE_SCAN_LIMIT_DEFAULT,
               SURFACE_SCAN_LIMIT_MAX);
    // The delay is kept in tenths: 35 prints as 3.5.
    UART_Print(0, "  surface_delay                     = %u.%u seconds\n", delay / 10, delay % 10);
    surface_show_scanned_units();
  }
  RPI_show_status();
  return 0;
}

// Testing and setting both flags under one lock lets one caller in at a time. mp_command_pending
// then keeps the scheduler from stepping a pass, through mp_flags_allow. BKGND would wait here
// forever with its own pass open, since its later steps are what ends that pass. The lock is
// released before the sleep and before the save.
void save_performance_data_locked(u32 drive) {
  for (;;) {
    {
      mrv_guard lock;
      if (mp_command_pending.load() == 0 && mon_perf_running.load() == 0) {
        mp_command_pending = 1;
        mon_perf_running = 1;
        break;
      }
    }
    OS_sleep(1);
  }
  bkgnd_peers.save_performance_data(drive);
  mrv_guard lock;
  mp_command_pending = 0;
  mon_perf_running = 0;
}

void bkgnd_tasks_reset() {
  // This also takes back an interval set through set_gas_gauge_timer.
  S = SCHEDULER_AT_LOAD;
  consecutive_iterations_without_relinquish = 0;
  last_host_activity_time = 0;
  last_mp_time = 0;
  scan_safe_to_run = 0;
  host_waiting_on_expanding_stripe = 0;
  drive_test_needed = 0;
  ecc_error_needs_logging = 0;
  mon_perf_needed = 0;
  mon_perf_running = 0;
  mon_perf_passes = 0;
  mp_command_pending = 0;
  background_pause_reset();
  bkgnd_process_reset();
}

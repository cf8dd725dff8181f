// Background operations' built entry points into the tables of the floors below.
#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/bkgnd_pause.h"
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/bkgnd/drive_checks.h"
#include "firmware/bkgnd/drive_fw_update.h"
#include "firmware/bkgnd/erase.h"
#include "firmware/bkgnd/expand.h"
#include "firmware/bkgnd/media_error_log.h"
#include "firmware/bkgnd/rapid_parity_init.h"
#include "firmware/bkgnd/rebuild.h"
#include "firmware/bkgnd/rebuild_quiesce.h"
#include "firmware/bkgnd/services.h"
#include "firmware/bkgnd/surface.h"
#include "firmware/bkgnd/surface_notify.h"
#include "firmware/board/board.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/host/event_log.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/sg_list.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/runtime/mem_block.h"

// Stores the entry points of background operations in function tables that the runtime, the drive
// layers, the host command set and the configuration layer call through, so those floors reach
// rebuild, expansion, erase and surface scan without naming them. The bkgnd_peers rows run the
// other way and hold what background operations themselves ask of other parts. Nothing installed
// is run here; the lambdas read their state when a caller uses the row. The assignments don't
// depend on each other's order, but a row has to be filled before its first use.
void install_bkgnd() {
  bkgnd_runtime.mem_stall_rebuild_check = mem_stall_rebuild_check;

  bkgnd_pal.update_rebuild_quiescing_end = update_rebuild_quiescing_end;
  bkgnd_pal.is_disk_io_quiesced_for_rebuild = is_disk_io_quiesced_for_rebuild;
  bkgnd_pal.quiesce_for_rebuild = quiesce_for_rebuild;
  bkgnd_pal.log_media_error = log_media_error;
  bkgnd_pal.short_circuit_ure = short_circuit_ure;
  bkgnd_pal.log_bad_block = log_bad_block;
  bkgnd_pal.known_bad_block = known_bad_block;
  bkgnd_pal.mark_media_error_unfixable = mark_media_error_unfixable;
  bkgnd_pal.delete_media_errors = delete_media_errors;
  bkgnd_pal.delete_all_media_errors = delete_all_media_errors;
  bkgnd_pal.surface_notify_write_occurred = surface_notify_write_occurred;
  bkgnd_pal.background_suspend = background_suspend;
  bkgnd_pal.background_resume = background_resume;
  bkgnd_pal.is_background_paused = is_background_paused;
  bkgnd_pal.rand32 = rand32;
  bkgnd_pal.rand64 = rand64;

  bkgnd_host.bmic_background_disable = bmic_background_disable;
  bkgnd_host.bmic_background_enable = bmic_background_enable;
  // Builds the activity word afresh on each call from four independent sources, so several bits
  // can be set together, and 0 means that none of the four applied. No lock spans the reads: a
  // flag may change between two of them, and the word can mix states from slightly different
  // moments.
  bkgnd_host.background_activity = [] {
    u16 bits = 0;
    // A relaxed load gives the flag's current value but no ordering with other memory, so a set
    // bit doesn't show that data written before the flag is visible to the caller.
    if (scan_safe_to_run.load(std::memory_order_relaxed)) bits |= BKGND_ACTIVITY_SCAN_SAFE;
    if (any_volumes_being_scanned()) bits |= BKGND_ACTIVITY_SCANNING;
    if (mon_perf_needed.load(std::memory_order_relaxed)) bits |= BKGND_ACTIVITY_MON_PERF_NEEDED;
    if (mon_perf_running.load(std::memory_order_relaxed)) bits |= BKGND_ACTIVITY_MON_PERF_RUNNING;
    return bits;
  };

  // The memory-error handler's mark is taken under mrv_lock by the IDLE task.
  bkgnd_peers.log_ecc_error_take = [] {
    // Copies the mark before clearing it and reduces it to 0 or 1: a mark of 5 returns 1, and the
    // next take returns 0 unless it was set again. Marks made between two takes merge into one.
    // Without the lock held, a mark set between the copy and the clear would be lost.
    const u32 set = log_ecc_error != 0 ? 1 : 0;
    log_ecc_error = 0;
    return set;
  };
  bkgnd_peers.board_requires_SAS_phys_to_remain_enabled = board_requires_SAS_phys_to_remain_enabled;
  bkgnd_peers.auto_generate_event = auto_generate_event;
  bkgnd_peers.check_for_bit_bucket_writes = check_for_bit_bucket_writes;

  bkgnd_drive.drive_being_rebuilt = drive_being_rebuilt;
  bkgnd_drive.reading_from_rebuilt_blocks = reading_from_rebuilt_blocks;
  bkgnd_drive.rebuild_quiesce_cancel_on_blocking_io = rebuild_quiesce_cancel_on_blocking_io;
  bkgnd_drive.rebuild_set_read_error = rebuild_set_read_error;
  bkgnd_drive.drive_rebuild_aborted = drive_rebuild_aborted;
  bkgnd_drive.rebuildable_replacement = rebuildable_replacement;

  bkgnd_host.ddff_update_time = ddff_update_time;
  bkgnd_host.ddff_get_info = ddff_get_info;
  bkgnd_host.ddff_read = ddff_read;
  bkgnd_host.ddff_write = ddff_write;
  bkgnd_host.ddff_set_status = ddff_set_status;
  bkgnd_host.bmic_sense_deferred_update_status = bmic_sense_deferred_update_status;

  bkgnd_host.check_rebuild_qdepth = check_rebuild_qdepth;
  bkgnd_host.bmic_start_rebuild = bmic_start_rebuild;
  bkgnd_host.services_stop_all = services_stop_all;
  bkgnd_host.services_restart = services_restart;

  bkgnd_drive.handle_completing_non_blocking_surface_io = handle_completing_non_blocking_surface_io;
  bkgnd_host.surface_force_scan_complete = surface_force_scan_complete;
  bkgnd_host.surface_restart = surface_restart;
  bkgnd_host.bmic_set_surface_delay = bmic_set_surface_delay;
  bkgnd_host.bmic_sense_surface_status = bmic_sense_surface_status;
  bkgnd_host.bmic_blink_drive_leds = bmic_blink_drive_leds;
  bkgnd_host.bmic_sense_blinking_drive_leds = bmic_sense_blinking_drive_leds;
  bkgnd_drive.check_initial_drive_power_on_hours = check_initial_drive_power_on_hours;
  bkgnd_drive.check_drive_workload_page = check_drive_workload_page;

  bkgnd_drive.RPI_check_drive_capability = RPI_check_drive_capability;
  bkgnd_drive.RPI_add_drive = RPI_add_drive;
  bkgnd_host.RPI_init = RPI_init;
  // The same function goes into the host's table and the configuration layer's, so a change to its
  // parameters or behaviour reaches callers of both rows.
  bkgnd_ris.RPI_init = RPI_init;
  bkgnd_ris.erase_restart = erase_restart;
  bkgnd_ris.erase_abort = erase_abort;

  // Capacity expansion and transformation.
  bkgnd_drive.drive_being_expanded = drive_being_expanded;
  bkgnd_drive.expand_pending = expand_pending;
  bkgnd_drive.logical_request_to_logical_data = logical_request_to_logical_data;
  bkgnd_drive.expand_dequeue_req_for_old_cfg = expand_dequeue_req_for_old_cfg;
  bkgnd_ris.expand_abort = expand_abort;
  bkgnd_host.expand_possible = expand_possible;
  bkgnd_host.bmic_expand_sense_capability = bmic_expand_sense_capability;
  bkgnd_host.expand_update_status = expand_update_status;
  bkgnd_host.expand_queue_unit = expand_queue_unit;
  // The row is a function, while the name returned inside it is the variable that holds the code.
  // The lambda returns a copy, so the caller gets the value at the time of the call and must ask
  // again to see a later change.
  bkgnd_host.expand_disable_code = [] {
    // The guard is released only after the return value has been copied, so the read itself
    // happens under the lock.
    mrv_guard lock;
    return expand_disable_code;
  };
  bkgnd_ris.erase_pending = erase_pending;
  bkgnd_drive.drive_being_erased = drive_being_erased;
  bkgnd_drive.is_drive_sanitizing = is_drive_sanitizing;
  bkgnd_drive.check_drive_sanitizing = check_drive_sanitizing;
  bkgnd_drive.update_sanitize_support = update_sanitize_support;
  bkgnd_drive.erase_clear_sanitize_params = erase_clear_sanitize_params;
  bkgnd_host.bmic_erase_invoke = bmic_erase_invoke;
  bkgnd_host.bmic_erase_sense = bmic_erase_sense;
  // The RPI rows are split by caller: drive management has the capability check and the adding of
  // a drive, the configuration layer has removal, unit deletion and the progress query.
  bkgnd_ris.RPI_remove_drive = RPI_remove_drive;
  bkgnd_ris.RPI_delete_unit = RPI_delete_unit;
  bkgnd_ris.RPI_find_least_drive_progress = RPI_find_least_drive_progress;
}

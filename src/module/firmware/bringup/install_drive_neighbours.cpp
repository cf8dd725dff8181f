// What drive management asks of the floors above it: the entry points of the I/O engine, the
// configuration, the host command set, the write cache and diagnostics into drive management's
// tables.
#include "firmware/bringup/install_tables.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/cache/cache_least.h"
#include "firmware/diag/failed_drive_record.h"
#include "firmware/diag/monitor_disk.h"
#include "firmware/diag/monitor_params.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/health_log.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/direct_access.h"
#include "firmware/host/event_log.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/pal/host_services.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/io/drive_dispatch.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/drive_record.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"

// Fills the five tables through which drive management calls upward: the write cache, the
// configuration, the I/O engine, the host command set and diagnostics. Drive management thus
// depends on the table layouts and not on the higher floors themselves. Most rows take a function
// as it stands; one adapts its arguments with a lambda. Nothing is called during the installation,
// so the order of the assignments is free, but the tables must be filled before drive management
// uses them.
void install_drive_neighbours() {
  // install_cache fills the cache's tables for other callers and leaves cache_drive alone, so this
  // row has to be set here.
  cache_drive.cache_init = cache_init;
  ris_drive.load_config = load_config;
  ris_drive.drive_has_lumarc_metadata = drive_has_lumarc_metadata;
  ris_drive.drive_specific_restore = drive_specific_restore;
  ris_drive.is_raid_offload_configured = is_raid_offload_configured;
  ris_drive.configured = configured;
  ris_drive.spared = spared;
  ris_drive.valid_replacement_type = valid_replacement_type;
  ris_drive.valid_replacement_size = valid_replacement_size;
  ris_drive.update_global_drive_states = update_global_drive_states;
  ris_drive.update_do_not_remove_status = update_do_not_remove_status;
  ris_drive.update_logical_unit_state = update_logical_unit_state;
  ris_drive.activate_spare = activate_spare;
  ris_drive.activate_roaming_spare = activate_roaming_spare;
  ris_drive.ris_unit_roaming_spare = ris_unit_roaming_spare;
  ris_drive.update_dev_tbl_in_ris = update_dev_tbl_in_ris;
  ris_drive.ris_clear_remapped_sector_count = ris_clear_remapped_sector_count;
  ris_drive.search_for_missing_drive_replacement = search_for_missing_drive_replacement;
  ris_drive.update_hba_raid_offload = update_hba_raid_offload;
  ris_drive.save_ris = save_ris;
  ris_drive.fail_drive = fail_drive;
  // This row and the next drop the ris_ prefix that their functions carry, so a search for the
  // row's name alone does not find the implementation.
  ris_drive.record_drive_without_link = ris_record_drive_without_link;
  ris_drive.tray_unit_summary = ris_tray_unit_summary;
  ris_drive.set_accel_host_event_notification = set_accel_host_event_notification;

  io_drive.queue_drive_request = queue_drive_request;
  io_drive.queue_elevator_request = queue_elevator_request;
  io_drive.reset_recovery_request_complete = reset_recovery_request_complete;
  io_drive.get_sense_info = get_sense_info;
  io_drive.erase_kcq_sanitize_in_progress = erase_kcq_sanitize_in_progress;
  io_drive.fail_outstanding_drive_requests = fail_outstanding_drive_requests;
  io_drive.retrieve_startup_errors = retrieve_startup_errors;

  host_drive._log_event = _log_event;
  host_drive.reset_ris_host_event_ptr = reset_ris_host_event_ptr;
  host_drive.scsi_opcode_to_data_direction = scsi_opcode_to_data_direction;
  host_drive.scsi_opcode_to_CDB_length = scsi_opcode_to_CDB_length;
  host_drive.get_tape_drive_params = get_tape_drive_params;
  host_drive.tape_drive_present = tape_drive_present;
  host_drive.clear_tape_drive_params = clear_tape_drive_params;
  host_drive.pci_bandwidth_show = pci_bandwidth_show;
  host_drive.ciss_cfgtable_drives_spun_down = ciss_cfgtable_drives_spun_down;

  // Diagnostics' health log and monitor-data read are still their least behaviour
  // (diag/health_log_least.cpp, diag/diag_drive_least.cpp).
  diag_drive.log_rvl_event = log_rvl_event;
  diag_drive.init_bb_event_data = init_bb_event_data;
  diag_drive.log_bb_host_event = log_bb_host_event;
  // The same function also sits in diag_io's row of this name, so drive management and the I/O
  // engine start the same read.
  diag_drive.read_monitor_data_for_all_drives = read_monitor_data_for_all_drives;
  diag_drive.read_hot_plugged_mp_data = read_hot_plugged_mp_data;
  diag_drive.mp_predictive_failure_tripped = mp_predictive_failure_tripped;
  diag_drive.save_failed_drive_acl_data = save_failed_drive_acl_data;
  // The counter rows differ between tables: drive management gets the 64-bit read and a setter,
  // while diag_io gets the 64-bit add. Code moved from one layer to the other may therefore need a
  // new row in its table.
  diag_drive.mp_get = mp_get;
  diag_drive.mp_get64 = mp_get64;
  diag_drive.mp_add = mp_add;
  // Drive management gets a different function from the save_performance_data that install_diag_io
  // puts in bkgnd_peers. Keep the two rows distinct when changing either, since their callers need
  // not hold the same locks.
  diag_drive.save_performance_data_locked = save_performance_data_locked;
  // Narrows mp_set from four arguments to three by fixing its third at false, so drive management
  // can't choose that argument. A call with drive 3, counter 7 and value 100 becomes mp_set(3, 7,
  // false, 100). The value is passed as a u32, and any result of mp_set is dropped.
  diag_drive.mp_set_counter = [](u32 drive, u32 counter, u32 value) {
    mp_set(drive, counter, false, value);
  };
}

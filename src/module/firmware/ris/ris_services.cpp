#include "firmware/pal/ris_services.h"

#include <cstring>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/drive_dispatch.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_diag.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/physical_pool.h"
#include "hw/scsi.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

namespace {
constexpr u8 FAIL_REASON_UNSPECIFIED = 127;
constexpr u32 DIAGS_NO_DRIVE_FAILURES = 1u << 8;
constexpr u32 ERASE_ABORT_DRIVE_FAILED = 102;
constexpr u8 FAIL_REASON_CONSOLE = 57;  // the console's `test fail_drive` without a reason
// Modes of the record written into the drive's carrier.
constexpr u32 CARRIER_RECORD_FAILED = 1;
constexpr u32 CARRIER_RECORD_PREDICTIVE = 2;
constexpr u32 MAX_SEP_BOX = 15;
constexpr u8 BOX_MANAGED_BY_SES = 3;     // a box's management protocol
constexpr u32 SEP_HOTPLUG_FAILED = 3;    // the enclosure handler's hot-plug kind for a lost SEP
constexpr u8 SELF_TEST_SHORT_BACKGROUND = 0x20;
constexpr u8 STOP_UNIT_PARAMETER = 2;
constexpr u8 IC_ACCEPTED_MAX = 3;        // a command status this low: the drive took it
constexpr u32 ACCEL_EVENT_DRIVE_FAILED = 0x80000000;
constexpr u16 EVENT_DETAIL_PREDICTIVE_FAILURE = 1;
constexpr u8 DCF_PREDICTION_FAILS_DRIVE = 1u << 6;  // a predicted failure fails the drive at once
}  // namespace

namespace {
// The failing request as the operator asked to see it (`set verbose_failure 1`).
void print_failing_request(u32 drive, const physical_request& r) {
  char serial[DRIVE_SERIAL_LENGTH + 1] = {};
  if (const drive_parms* d = drive < RIS_DRIVES ? drive_record(drive) : nullptr)
    std::memcpy(serial, d->serial_number, sizeof serial - 1);
  UART_Print(0, "Drive serial number .. : %16s\n", serial);
  UART_Print(0, "Drive CDB ............ :");
  for (u8 b : r.cdb) UART_Print(0, " 0x%X", b);
  UART_Print(0, "\n");
  UART_Print(0, "Sense code ........... : 0x%X - %u\n", r.iop_sense_code, r.iop_sense_code);
  UART_Print(0, "Sense key ............ : 0x%X - %u\n", r.iop_sense_key, r.iop_sense_key);
  UART_Print(0, "Sense fru code ....... : 0x%X - %u\n", r.iop_sense_fru_code, r.iop_sense_fru_code);
  UART_Print(0, "Sense qualifier ...... : 0x%X - %u\n", r.iop_sense_qual, r.iop_sense_qual);
  UART_Print(0, "Sense product unique . : 0x%X - %u\n", r.iop_sense_product_unique,
             r.iop_sense_product_unique);
}
}  // namespace

namespace {
// Drive certification: the local NVRAM's expose-drives bit with every connector in HBA mode.
bool certification_mode() { return lnv_expose_drives_bit() && ctrlr_is_all_hba(); }

// The enclosure handler hears of a lost enclosure processor of an SES-managed box.
void report_lost_enclosure_processor(u32 drive, const drive_parms& d) {
  const pal_device_info* e = pal_entry(drive);
  if (!e || e->DeviceType != PAL_DEV_SEP) return;
  const u32 box = d.box_index;
  static_assert(MAX_SEP_BOX < SAS_ENCLOSURE_RECORDS);
  if (box <= MAX_SEP_BOX) {
    if (sas_enclosure[box].protocol == BOX_MANAGED_BY_SES)
      encl_drive.ses_handle_sep_enclosure_hotplug(drive, SEP_HOTPLUG_FAILED);
    return;
  }
  // No warning when the enclosure processor is reached through a device marked to carry none.
  const u16 parent = e->ActivePath < PAL_MAX_PATHS ? e->Path[e->ActivePath].ParentDevIndex
                                                   : PAL_PARENT_CTLR;
  const pal_device_info* through = parent != PAL_PARENT_CTLR ? pal_entry(parent) : nullptr;
  if (!through || !(through->Flags & DEVFLAG_SWITCH_EXP))
    UART_Print(0, "Fail device: SEP box number exceeded maximum box=%u\n", box);
}

// A certified drive that failed on a request: its failing request is kept with the task, the
// failed-drive record written and a short self-test started when the drive keeps a self-test
// log; otherwise the drive is stopped. Answers whether the device is to be marked failed.
bool test_or_stop_certified_drive(u32 drive, const physical_request& r, u8 reason) {
  drive_parms* d = drive_record(drive);
  const pal_device_info* e = pal_entry(drive);
  if (!d || !e) return true;
  if (dst_running[drive]) return false;  // its self-test result is still awaited
  logical_request* L = alloc_logical_request();
  if (!L) return true;
  // The failing command and its sense go with the task's request (the failed-drive record reads
  // them); its own transfer list and links stay its own.
  physical_request* p = get_physical_from_logical(L);
  const physical_transfer own = p->physical_transfer;
  *p = r;
  p->physical_transfer = own;
  p->logical = L;
  p->next_request = nullptr;
  p->sequence = nullptr;
  p->next_xor = nullptr;
  p->iop = nullptr;
  sanitize_physical(p);
  bool mark_failed = false;
  const u8 type = e->DeviceType;
  bool stop = true;
  if (type == PAL_DEV_SATA || type == PAL_DEV_SAS || type == 0) {
    const u8 written = diag_drive.save_failed_drive_acl_data(drive, reason, p);
    if (reason != FAIL_REASON_CONSOLE && (d->supported_log_page_flags & LOG_PAGE_10) &&
        written <= IC_ACCEPTED_MAX) {
      stop = false;
      const u8 s = ic_wait_command(drive, L, p, hw::SCSI_SEND_DIAGNOSTIC, SELF_TEST_SHORT_BACKGROUND,
                                   nullptr, 0);
      if (s <= IC_ACCEPTED_MAX) {
        dst_running[drive] = 1;
        dst_start_time[drive] = OS_time_get();
      }
    }
  }
  if (stop) {
    (void)ic_wait_command(drive, L, p, hw::SCSI_START_STOP_UNIT, STOP_UNIT_PARAMETER, nullptr, 0);
    mark_failed = is_device_raid_mode(drive) != 0;
  }
  finished_with_physical(L);
  free_logical_request(L);
  return mark_failed;
}
}  // namespace

void fail_drive(u32 drive, physical_request* r, u8 reason) {
  if (verbose_drive_failure && r) print_failing_request(drive, *r);
  if (drive >= RIS_DRIVES) {
    sob_alert("\n");
    sob_alert("Fail device: Invalid drive number D%03u\n", drive);
    return;
  }
  if (reason == 0) {
    sob_alert("\n");
    sob_alert("Fail device: Caller did not specify failure reason!\n");
    reason = FAIL_REASON_UNSPECIFIED;
  }
  if (diags_options() & DIAGS_NO_DRIVE_FAILURES) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the message keeps its zero-padded pointer
  UART_Print(0, "Fail device: D%03u PR=0x%08p - reason code 0x%X %s\n", drive,
             static_cast<void*>(r), reason, decodeDriveFailureReason(reason));
#pragma GCC diagnostic pop
  drive_parms* d = drive_record(drive);
  if (!d) return;
  // Presence changes under the lock (the saver picks its drives under it); the event is logged
  // and the carrier written outside it.
  bool was_present = false;
  bool lost_sep = false;
  u32 where = 0;
  {
    mrv_guard lock;
    if (d->drive_present) {
      was_present = true;
      where = drive_event_box_bay(drive);
    }
  }
  if (was_present) {
    host_drive._log_event(EVENT_CLASS_DRIVE, 0, 0, drive, reason, configured(drive) ? 1 : 0,
                          spared(drive) ? 1 : 0, where);
    encl_drive.save_dovetail_carrier_tray_data(drive, reason, CARRIER_RECORD_FAILED);
    {
      mrv_guard lock;
      d->drive_present = 0;
      d->offline = 0;
    }
    bkgnd_ris.erase_abort(RIS_UNITS, drive, ERASE_ABORT_DRIVE_FAILED);
  } else if (host_drive.tape_drive_present(drive)) {
    host_drive.clear_tape_drive_params(drive);
  } else if (d->non_disk_device_present) {
    {
      mrv_guard lock;
      set_non_disk_present(*d, 0);
    }
    lost_sep = true;
  }
  if (lost_sep) report_lost_enclosure_processor(drive, *d);
  // Ending the drive's queued requests waits for their completions: not under the lock.
  fail_outstanding_drive_requests(drive);
  {
    mrv_guard lock;
    // What the media-error log knows of the drive ends with it (a drive that takes its place
    // starts with none).
    bkgnd_pal.delete_all_media_errors(drive);
    d->init_failure_reason = reason;
    if (ris_current()) {
      const ris_rec_view rec = ris_view_of(ris_current());
      clear_dev_entry_in_ris(drive);
      rec.set<ris_arr::drive_failure_reason>(drive, reason);
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        const ris_lu_view e = ris_unit(rec, u);
        ris_cfg(e).set<ris_ld::drive_state>(drive, member_state::failed);
        ris_old_cfg(e).set<ris_ld::drive_state>(drive, member_state::failed);
      }
      update_global_drive_states();
      bool served = false;
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        if (!drive_in_unit(drive, u) && !spare_for_unit(drive, u)) continue;
        served = true;
        if (ris_unit_volume_state(u) != VOLUME_STATE_LOOSE_CABLE) update_logical_unit_state(u);
      }
      if (served) {
        for (u32 u = 0; u < RIS_UNITS; ++u)
          if (drive_in_unit(drive, u)) activate_spare_needed(u);
        // Every wait of the save releases the global lock, so host I/O goes on meanwhile.
        if (ris_load_complete) save_ris();
        update_drive_leds_in_background();
      }
    }
  }
  pal_device_info* e = pal_entry(drive);
  const bool exempt = e && (e->DevState & DEVSTATE_REMOVAL_PENDING);
  // A certification station keeps testing the drives it was given: the failure is noted, the
  // drive stays in service.
  if (certification_mode() && !exempt && reason != FAIL_REASON_REMOVED) {
    UART_Print(0, "HD_CERT: D%03u overriding failure reason 0x%02X\n", drive, reason);
    mrv_guard lock;
    d->drive_present = 1;
    d->init_failure_reason = 0;
  }
  bool mark_failed = true;
  if (r && e && !exempt && d->init_failure_reason == 0 && !drive_pass_through_mode())
    mark_failed = test_or_stop_certified_drive(drive, *r, reason);
  {
    mrv_guard lock;
    if (mark_failed && e) e->DevState |= DEVSTATE_FAILED;
    update_drive_leds(drive);
  }
  // A request mapped to the drive while its queue was being emptied above was refused as busy
  // and queued for a drive that now takes nothing: nothing would ever end it. From the failed
  // state on the drive's requests end unsent, so one more pass over its queue ends the last.
  end_queued_drive_requests(drive);
  const bool raid_drive = ctrlr_is_all_raid() && d->drive_present && is_device_raid_mode(drive);
  if (!raid_drive && !drive_pass_through_mode())
    ris_drive.set_accel_host_event_notification(ACCEL_EVENT_DRIVE_FAILED);
}

void predictive_fail_drive(u32 drive) {
  if (drive >= RIS_DRIVES) {
    sob_alert("\n");
    sob_alert("Predictive fail device: Invalid drive number D%03u\n", drive);
    return;
  }
  if (ris_current() && (ris_drive_cfg_flags() & DCF_PREDICTION_FAILS_DRIVE)) {
    fail_drive(drive, nullptr, FAIL_REASON_PREDICTIVE);
    return;
  }
  drive_parms* d = drive_record(drive);
  u32 where = 0;
  {
    mrv_guard lock;
    if (!d || !d->drive_present || d->predictive_failure_logged) return;
    sob_alert("\n");
    sob_alert("Predictive fail device: D%03u\n", drive);
    d->predictive_failure_logged = 1;
    where = drive_event_box_bay(drive);
  }
  host_drive._log_event(EVENT_CLASS_DRIVE, 0, EVENT_DETAIL_PREDICTIVE_FAILURE, drive,
                        FAIL_REASON_PREDICTIVE, configured(drive) ? 1 : 0, spared(drive) ? 1 : 0,
                        where);
  {
    mrv_guard lock;
    if (ris_current()) {
      // Spares copy the drive's data away while it still serves.
      for (u32 u = 0; u < RIS_UNITS; ++u)
        if (drive_in_unit(drive, u)) activate_spare_needed(u);
      if (ris_load_complete) save_ris();
    }
    update_drive_leds_in_background();
  }
  if (d->predictive_failure_save_tray_data) {
    d->predictive_failure_save_tray_data = 0;
    encl_drive.save_dovetail_carrier_tray_data(drive, 0, CARRIER_RECORD_PREDICTIVE);
  }
}

u8 dst_running[RIS_DRIVES] = {};
u32 dst_start_time[RIS_DRIVES] = {};

namespace {
// Reasons whose drive cannot come back by spinning it up: removal and the cable and path losses.
bool reason_blocks_unfail(u8 r) {
  return r == 0 || r == FAIL_REASON_REMOVED || (r >= 21 && r <= 28) || r == 34 || r == 35;
}
constexpr u32 UNFAIL_BUFFER_BYTES = 4096;
}  // namespace

u8 can_mark_drive_failed(u32 drive) {
  if (drive >= RIS_DRIVES) return 1;
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p) return 1;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_lu_view e = ris_unit(rec, u);
    const bool pending = bkgnd_drive.expand_pending(u);
    if (pending ? !drive_in_old_unit(drive, u) : !drive_in_unit(drive, u)) continue;
    const ris_ld_view ld = pending ? ris_old_cfg(e) : ris_cfg(e);
    const u32 s = ris_active_spare(ld.p, drive);
    if (s == drive) {
      if (ld.get<ris_ld::drive_state>(drive) == member_state::good) return 0;
    } else if (ld.get<ris_ld::drive_state>(s) != member_state::good) {
      return 0;
    }
  }
  return 1;
}

int cli_set_verbose_failure(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: set verbose_failure <1|0>\n");
    return -1;
  }
  verbose_drive_failure = static_cast<u8>(cli_runtime.aton(argv[1]));
  UART_Print(0, "Verbose drive failure logging %s (%u)\n", verbose_drive_failure ? "ON" : "OFF",
             static_cast<u32>(verbose_drive_failure));
  return 0;
}

u32 unfail_drive(u32 drive) {
  if (drive >= PALMGR.MaxDrivesOnCtlr || drive >= RIS_DRIVES) {
    UART_Print(0, "Invalid drive number\n");
    return UNFAIL_REFUSED;
  }
  const u32 task = current_task_id();
  if (task == TASK_CMPLT || task == TASK_ID_NONE) {
    UART_Print(0, "Cannot unfail a drive from current thread\n");
    return UNFAIL_REFUSED;
  }
  if (dst_running[drive]) {
    UART_Print(0, "Controller is still waiting for Drive self-test results\n");
    return UNFAIL_REFUSED;
  }
  drive_parms* d = drive_record(drive);
  pal_device_info* e = pal_entry(drive);
  const u32 presence = e ? e->DevPresStatus : 0;
  const bool present = d && (d->drive_present || d->non_disk_device_present);
  if (!d || reason_blocks_unfail(d->init_failure_reason) || presence != 1 || present) {
    UART_Print(0,
               "D%03u Not a valid device to unfail last_failure_reason=%02X, "
               "Presence_status=%04X, currently_present=%u\n",
               drive, d ? d->init_failure_reason : 0, presence, present ? 1u : 0u);
    return UNFAIL_REFUSED;
  }
  void* buffer = __mem_alloc(MEM_POOL_SHRAM, 1, UNFAIL_BUFFER_BYTES);
  if (!buffer) {
    UART_Print(0, "Unable to allocate memory\n");
    return UNFAIL_NOT_BACK;
  }
  set_spin_state(*d, 0);
  {
    mrv_guard lock;
    e->DevState = 0;
  }
  if (d->inquiry_data[0] != 0) {
    UART_Print(0, "Cannot handle Non-disk devices yet.\n");
    __mem_free(MEM_POOL_SHRAM, buffer);
    return UNFAIL_REFUSED;
  }
  UART_Print(0, "Spinning up failed drive D%03u...", drive);
  restart_drive(drive, buffer, UNFAIL_BUFFER_BYTES);
  u32 result = UNFAIL_NOT_BACK;
  if (d->drive_present == 1) {
    UART_Print(0, "Done.\n");
    update_dev_tbl_in_ris(drive);
    diag_drive.read_hot_plugged_mp_data(drive, nullptr, nullptr);
    if (configured(drive)) insert_configured_drive_into_ris(drive, nullptr, buffer);
    update_drive_leds(drive);
    if (!ctrlr_is_all_hba()) update_volume_raid_offload(ACCEL_ALL_UNITS);
    if (!ctrlr_is_all_raid()) update_hba_raid_offload();
    UART_Print(0, "\nFinished adding D%03u.\n", drive);
    result = UNFAIL_DONE;
  } else {
    {
      mrv_guard lock;
      e->DevState |= DEVSTATE_FAILED;
    }
    UART_Print(0, "\nSpinning up drive failed.\n");
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
  return result;
}

// Hot plug: the resources of the hot-plug path, an added drive's way from admission to use, added
// expanders and enclosure processors, and the restart and re-admission of one drive.
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/bkgnd_drive_ops.h"

#include <cstring>

#include "firmware/board/board.h"
#include "firmware/drive/core/identify.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/ris/record/ris.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "firmware/drive/core/xr_buffer.h"
#include "hw/scsi.h"

// Takes a newly admitted device from its PAL entry to a usable drive, expander or enclosure
// processor. handle_device_hot_plug branches on the device type; a drive is left to settle,
// probed, given a bay, moved to its persistent index, spun up by restart_drive and, if configured,
// handed to insert_configured_drive_into_ris, which puts it back into its units for rebuild. A
// move can change the index, so later steps work from the new one. The path shares one buffer and
// one request pair made by hot_plug_init, which must run first; restart_drive also runs in other
// tasks and then uses their own request.
physical_request* hot_request = nullptr;
u8* hot_plug_dt_registers = nullptr;
u8* hot_plug_brisq_pic_registers = nullptr;
u8* hot_plug_tray_data = nullptr;
// Holds the index being brought up from just before the restart until its record work is done, and
// 32 when there is none.
u32 hot_plug_spinup_drive = 32;
// One bit per drive index, sixteen to a word: index 19 is bit 3 of word 1.
u16 possibly_kc_drive[2] = {};
u8 rebuild_needed = 0;
u16 mp_status = 0;

namespace {

constexpr u32 NO_SPINUP_DRIVE = 32;
constexpr u8 CARRIER_NOT_GENUINE = 2;
constexpr u8 CARRIER_UNKNOWN = 0xFF;
constexpr u32 START_TIMEOUT_S = 45;
constexpr u32 START_SHORT_TIMEOUT_S = 8;
constexpr u32 START_ATTEMPTS = 3;
constexpr u32 START_RETRY_TICKS = 50;
constexpr u32 RIS_CHECK_MIN_BYTES = 512;  // one sector holds the configuration record's header
constexpr u32 RIS_CHECK_BYTES = 4096;

bool zoning() { return (pal_mgr_flags() & MGRFLAG_ZONING) != 0; }

// Null only for a null entry. The mask keeps the path number within 0 to 3, so an ActivePath of 5
// reads path 1.
const pal_dev_path_info* active_path(const pal_device_info* e) {
  return e ? &e->Path[e->ActivePath & 3] : nullptr;
}

bool is_drive_type(const pal_device_info* e) {
  return e && (e->DeviceType == PAL_DEV_SATA || e->DeviceType == PAL_DEV_SAS);
}

void set_kc_bit(u32 index, bool on) {
  if (index >= DRIVE_PARAMS_COUNT) return;
  const u16 bit = static_cast<u16>(1u << (index % 16));
  if (on) {
    possibly_kc_drive[index / 16] |= bit;
  } else {
    possibly_kc_drive[index / 16] &= static_cast<u16>(~bit);
  }
}

// The box of a drive behind expanders: the first parent expander known as a device, looking at
// the current path's parent first.
void box_from_expanders(u32 index, const pal_device_info* e, drive_parms* d) {
  // With at most one hop there is no expander chain to take a box from, so the record keeps the
  // box index it has.
  const pal_dev_path_info* a = active_path(e);
  if (!a || a->NumHops <= 1) return;
  u16 parents[1 + PAL_MAX_PATHS];
  u32 n = 0;
  parents[n++] = a->ParentDevIndex;
  // The array has room for the active parent plus one per path. The active parent can be listed
  // twice, which costs only a repeated lookup.
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
    if (e->PathPresentMap & (1u << p)) parents[n++] = e->Path[p].ParentDevIndex;
  for (u32 i = 0; i < n; ++i) {
    const drive_parms* parent = drive_record(parents[i]);
    const pal_exp_info* x = pal_exp(parents[i]);
    // handle_expander_hot_plug sets the non-disk mark on an expander, so a parent without it is
    // passed over and the next path's parent is tried.
    if (parent && parent->non_disk_device_present && x) {
      d->box_index = x->box_index;
      return;
    }
  }
  (void)index;
}

// Chooses who records the insertion. Enclosure services do it for a drive behind an external
// expander, or when the on-board expander has an enclosure map; the I2C backplane does it for its
// own bays. box_index decides between the cases, so box_from_expanders has to run first.
void place_drive_in_bay(u32 index, const pal_device_info* e, drive_parms* d) {
  if (d->non_disk_device_present || !is_drive_type(e)) return;
  if (!(e->Flags & (DEVFLAG_DIRECT_END_DEVICE | DEVFLAG_BEHIND_ONBOARD_EXP))) {
    // With zoning the map is left alone here; handle_device_hot_plug updates it after the move,
    // once the parent expander's parameters have been read again.
    if (!zoning()) encl_pal.ses_update_enclosure_drive_presentmap(index, ENCL_DRIVE_INSERTED);
  } else if (d->box_index == DRIVE_BOX_NONE) {
    d->drive_installed = 1;
  } else if (board_get_onboard_expander_config(0) & ONBOARD_EXP_ENCLOSURE_MAP) {
    if (!zoning()) encl_pal.ses_update_enclosure_drive_presentmap(index, ENCL_DRIVE_INSERTED);
  } else if (encl_drive.isI2Cbackplane()) {
    encl_drive.i2c_update_enclosure_drive_presentmap(index, ENCL_DRIVE_INSERTED);
  } else {
    // Nothing reports a bay, so it is numbered from the device index, counting from one: index 4
    // becomes bay 5.
    d->box_index = DRIVE_BOX_NONE;
    d->phys_bay_in_box = static_cast<u8>(index + 1);
    d->drive_installed = 1;
  }
}

// Counts insertions per bay for a box that is present. Bay 0 means the drive was not placed and is
// not counted.
void count_bay_insertion(u32 index, const pal_device_info* e, const drive_parms* d) {
  if (d->phys_bay_in_box == 0) return;
  const u32 bay = (e->Flags & (DEVFLAG_DIRECT_END_DEVICE | DEVFLAG_BEHIND_ONBOARD_EXP)) || zoning()
                      ? d->phys_bay_in_box
                      : d->ses_array_elem_index;
  // DRIVE_BOX_NONE is a normal state and leaves quietly at the next test; another index beyond the
  // table is reported first. Both must stop here because the index is used on the enclosure arrays
  // below.
  if (d->box_index >= PAL_BOX_COUNT && d->box_index != DRIVE_BOX_NONE) {
    sob_alert("invalid box index (%u) for D%03u added to bay %u\n", d->box_index, index,
              d->phys_bay_in_box);
    return;
  }
  if (d->box_index >= PAL_BOX_COUNT) return;
  const SAS_ENCLOSURE_DATA& box = sas_enclosure[d->box_index];
  sas_enclosure_bays& bays = sas_enclosure_hot_plug[d->box_index];
  // Bays count from one and the array from zero, so bay 3 adds to element 2. Bay 0 is tested again
  // because the element index chosen above can be 0 even when phys_bay_in_box is not.
  if (box.present && bay != 0 && bay <= bays.num_bays && bays.bay_insertions) {
    ++bays.bay_insertions[bay - 1];
  }
}

// True when the parent expander's box has all its expanders, as flagged by
// handle_expander_hot_plug. restart_drive then leaves out the drive's own insertion event. Drives
// behind the on-board expander never qualify.
bool behind_complete_enclosure(const pal_device_info* e) {
  const pal_dev_path_info* a = active_path(e);
  if (!a || a->NumHops <= 1 || (e->Flags & DEVFLAG_BEHIND_ONBOARD_EXP)) return false;
  const pal_exp_info* x = pal_exp(a->ParentDevIndex);
  if (!x || x->box_index >= PAL_BOX_COUNT) return false;
  const SAS_ENCLOSURE_DATA& box = sas_enclosure[x->box_index];
  return box.present && (box.flags & SAS_ENCL_ALL_EXPANDERS_PRESENT);
}

// Asks for only 4 bytes, which is why restart_drive can fall back on a four-byte stack buffer.
// Waits for completion, so the caller may read p->iop_error on return.
u8 request_sense(u32 index, logical_request* l, physical_request* p, void* buffer) {
  internal_command_block b{};
  b.opcode = hw::SCSI_REQUEST_SENSE;
  b.device = static_cast<u16>(index);
  b.wait = 1;
  b.buffer = buffer;
  b.length = 4;
  b.logical = l;
  b.physical = p;
  l->physical_count = 1;
  return internal_command(&b);
}

// The time limit is not set here: restart_drive puts it in p->timeout_value before each call.
// ICB_KEEP_REQUEST_TYPE goes with the request type set below.
u8 start_unit(u32 index, logical_request* l, physical_request* p) {
  internal_command_block b{};
  b.opcode = hw::SCSI_START_STOP_UNIT;
  b.device = static_cast<u16>(index);
  b.parameter = IC_SSU_START | ICB_KEEP_REQUEST_TYPE;
  b.wait = 1;
  b.logical = l;
  b.physical = p;
  l->physical_count = 1;
  l->request_type = LREQ_TYPE_SPIN_UP_START;
  return internal_command(&b);
}

// The buffer the configuration-record check of a restart reads into: the hot-plug buffer in the
// PAL event task, the caller's when it is long enough, else one of our own.
struct ris_check_buffer {
  xr_buffer own;
  void* data = nullptr;
  u32 length = 0;

  // Returns false when no buffer could be had, leaving data null and length 0. In the PAL event
  // task the hot-plug buffer wins even over a caller's buffer.
  bool take(void* caller, u32 caller_length) {
    if (current_task_id() == TASK_PAL_EVENT && hot_plug_buffer) {
      data = hot_plug_buffer;
      length = HOT_PLUG_BUFFER_BYTES;
    } else if (caller && caller_length >= RIS_CHECK_MIN_BYTES) {
      data = caller;
      // The caller's length is capped, not rounded: 8192 bytes give 4096 and 2048 stay 2048. Below
      // 512 the caller's buffer is not used at all.
      length = caller_length < RIS_CHECK_BYTES ? caller_length : RIS_CHECK_BYTES;
    } else {
      data = own.take(RIS_CHECK_BYTES / XRRAM_SECTOR_SIZE);
      length = data ? RIS_CHECK_BYTES : 0;
    }
    return data != nullptr;
  }
};

}  // namespace

u32 hot_plug_box_bay(u32 index) { return drive_event_box_bay(index); }

void hot_plug_log_drive_event(u32 index, u16 subclass, u16 detail) {
  host_drive._log_event(1, subclass, detail, index, configured(index) ? 1 : 0,
                        ris_drive.spared(index) ? 1 : 0, hot_plug_box_bay(index), 0);
}

// Start-up must not park on a pool: a resource that is not there is reported, and added devices
// are then taken in without their probe.
void hot_plug_init() {
  // Runs once per start; a module loaded again finds the last start's pointers stale.
  mem_block_desc* desc = nullptr;
  hot_plug_buffer = static_cast<u8*>(XRRAM_Alloc_No_Wait(HOT_PLUG_BUFFER_SECTORS, &desc, 1));
  hot_plug_dt_registers =
      static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, HOT_PLUG_CARRIER_REGS_BYTES));
  hot_plug_brisq_pic_registers =
      static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, HOT_PLUG_CARRIER_REGS_BYTES));
  hot_plug_tray_data = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, HOT_PLUG_TRAY_DATA_BYTES));
  // The physical request comes from the logical one, so without a logical request both pointers
  // are null.
  hot_logical = logical_pool_start ? alloc_logical_request_no_wait() : nullptr;
  hot_request = hot_logical ? get_physical_from_logical(hot_logical) : nullptr;
  hot_plug_spinup_drive = NO_SPINUP_DRIVE;
  possibly_kc_drive[0] = possibly_kc_drive[1] = 0;
  __atomic_store_n(&rebuild_needed, static_cast<u8>(0), __ATOMIC_RELAXED);
  mp_status = 0;
  // Only these three are needed for probing; the carrier register and tray buffers are not part of
  // the test. handle_device_hot_plug tests the same three for each drive.
  if (!hot_plug_buffer || !hot_logical || !hot_request) {
    UART_Print(0, "Hot plug: no work buffer or request, added drives are not probed\n");
  }
}

void handle_device_hot_plug(u32 index) {
  pal_device_info* e = pal_entry(index);
  drive_parms* d = drive_record(index);
  if (!pal_present(e) || !d) return;
  set_spin_state(*d, DRIVE_SPINNING);
  if (e->DeviceType == PAL_DEV_EXPANDER) {
    handle_expander_hot_plug(index);
    return;
  }
  if (e->DeviceType == PAL_DEV_SEP) {
    handle_sep_hot_plug(index);
    return;
  }
  // Without the work resources the device is marked present by its type alone: no move to a
  // persistent index, no spin-up and no record work.
  if (!hot_plug_buffer || !hot_logical || !hot_request) {
    if (is_drive_type(e)) {
      d->drive_present = 1;
    } else {
      set_non_disk_present(*d, 1);
    }
    return;
  }
  // Drives need time after admission before they answer reliably. The admission time is on the
  // firmware's tick count, which can trail the clock a sleep counts when the tick runs late: sleep
  // again until the tick count shows the whole settle time (a few rounds at most; a stop ends
  // each sleep at once).
  for (u32 round = 0; round < 8; ++round) {
    const u32 elapsed = OS_time_get() - e->Time;
    // Leaving here also keeps the subtraction below from wrapping into a very long sleep.
    if (elapsed >= HOT_PLUG_SETTLE_TICKS) break;
    OS_sleep(HOT_PLUG_SETTLE_TICKS - elapsed);
  }

  // Kept because the bay is cleared and worked out again below. The old value helps find a missing
  // drive's index under zoning and goes back into the entry the drive leaves.
  const u8 saved_bay = d->phys_bay_in_box;
  get_drive_params_pre_spinup(index, hot_logical, hot_plug_buffer);
  // Zero stands for not placed, so a bay from an earlier insertion cannot be counted again if
  // placement finds none.
  d->phys_bay_in_box = 0;
  box_from_expanders(index, e, d);
  place_drive_in_bay(index, e, d);

  u32 now = index;
  {
    // The move and the clearing of the old entry happen under one hold of the lock, so another
    // holder does not find the drive at both indices.
    mrv_guard lock;
    now = PAL_MGR_MoveHotAddedDevToPersistentPos(static_cast<pal_dev_index>(index));
    if (zoning() && !board_is_talvo_mezz() && now < PALMGR.MaxDrivesOnCtlr) {
      now = ris_drive.search_for_missing_drive_replacement(now, saved_bay);
    }
    if (now != index && drive_index_valid(now)) {
      sanitize_drive_params_entry(index, 0);
      d->drive_installed = 0;
      d->phys_bay_in_box = saved_bay;
    }
  }
  // A failed move returns an index outside the table; the drive then carries on where it was
  // admitted.
  if (!drive_index_valid(now)) now = index;
  // The earlier pointers describe the entry the drive may just have left, so both are fetched
  // again for the final index.
  e = pal_entry(now);
  d = drive_record(now);
  if (!pal_present(e)) return;

  // Does the map update that place_drive_in_bay skipped under zoning, after rereading the parent
  // and with the final index.
  if (zoning() && !d->non_disk_device_present && is_drive_type(e)) {
    PAL_CO_GetExpanderParams(active_path(e)->ParentDevIndex);
    encl_pal.ses_update_enclosure_drive_presentmap(now, ENCL_DRIVE_INSERTED);
  }
  // In pass-through mode the insertion is only logged: the drive is not restarted here and the
  // configuration record is not touched.
  if (drive_pass_through_mode()) {
    hot_plug_log_drive_event(now, 0, 1);
    return;
  }

  hot_plug_spinup_drive = now;
  const u8 type = d->inquiry_data[0];
  // A failure reason already recorded by the probe rules out the restart. Only disk, tape and
  // CD-ROM types are restarted.
  if (d->init_failure_reason == 0 &&
      (type == hw::SCSI_PERIPHERAL_DISK || type == hw::SCSI_PERIPHERAL_TAPE ||
       type == hw::SCSI_PERIPHERAL_CDROM)) {
    restart_drive(now, hot_plug_buffer, HOT_PLUG_BUFFER_BYTES);
  }
  // A drive being sanitized gets the same bookkeeping even if the restart did not mark it present,
  // but its management data is read only when it is present.
  if (d->drive_present || bkgnd_drive.is_drive_sanitizing(now)) {
    const u8 carrier = d->authentic_qx_dovetail_carrier;
    if (carrier == CARRIER_NOT_GENUINE || carrier == CARRIER_UNKNOWN) {
      host_drive._log_event(4, 2, 0, now, carrier, configured(now) ? 1 : 0,
                            ris_drive.spared(now) ? 1 : 0, hot_plug_box_bay(now));
    } else {
      encl_drive.save_dovetail_carrier_tray_data(now, 0, 4);
    }
    ris_drive.update_dev_tbl_in_ris(now);
    count_bay_insertion(now, e, d);
    ++d->hot_plugs;
    // SATA sets the bit and SAS clears it, so a bit left by the index's previous drive does not
    // survive.
    set_kc_bit(now, e->DeviceType == PAL_DEV_SATA);
    if (d->drive_present) diag_drive.read_hot_plugged_mp_data(now, hot_request, hot_logical);
    if (configured(now)) insert_configured_drive_into_ris(now, hot_request, hot_plug_buffer);
    check_device_fw_update_needed(now);
  } else if (d->non_disk_device_present) {
    // Reached by tapes and CD-ROMs too, since restart_drive marks them as non-disk. A configured
    // index needs a disk, so the index is failed.
    ++d->hot_plugs;
    if (configured(now)) ris_drive.fail_drive(now, nullptr, FAIL_REASON_NON_DISK_AT_CONFIGURED);
  }
  d->hot_added = 1;
  hot_plug_spinup_drive = NO_SPINUP_DRIVE;
  update_drive_leds(now);
  drive_bandwidth_start(now);
}

void restart_drive(u32 index, void* buffer, u32 buffer_length) {
  drive_parms* d = drive_record(index);
  const pal_device_info* e = pal_entry(index);
  if (!d || !e) return;
  // The hot-plug request belongs to the PAL event task; other tasks restarting a drive use their
  // thread's own, so the two cannot collide.
  logical_request* l =
      current_task_id() == TASK_PAL_EVENT && hot_logical ? hot_logical : get_thread_logical();
  physical_request* p = l ? get_physical_from_logical(l) : nullptr;
  ris_check_buffer check;
  u8 sense_buffer[4] = {};
  void* rs_buffer = buffer ? buffer : sense_buffer;
  if (!l || !p) {
    // An earlier failure reason is kept, being closer to the cause than the restart's own.
    ris_drive.fail_drive(
        index, nullptr, d->init_failure_reason ? d->init_failure_reason : DRIVE_FAIL_RESTART_SENSE);
    return;
  }
  drive_led_initialize(index);
  (void)test_unit_ready(index, l);

  u8 status = DRIVER_STATUS_FAILED;
  for (u32 attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    status = request_sense(index, l, p, rs_buffer);
    if (ic_ok(status) || d->init_failure_reason != 0) break;
    // A drive that does not answer gets two tries instead of three; a first silence alone is still
    // retried.
    if (attempt == 1 && p->iop_error == IOP_ERR_NOT_ANSWERING) break;
  }
  const bool sense_ok = ic_ok(status);
  // Marking tapes and CD-ROMs here keeps them out of the start loop below.
  if (sense_ok && d->inquiry_data[0] != hw::SCSI_PERIPHERAL_DISK) set_non_disk_present(*d, 1);

  enum class outcome { failed_sense, failed_start, non_disk, started };
  outcome result = outcome::failed_sense;
  if (d->non_disk_device_present) {
    result = sense_ok ? outcome::non_disk : outcome::failed_sense;
  } else if (sense_ok || p->iop_error == IOP_ERR_DATA_CUT || p->iop_error == IOP_ERR_DATA_SHORT) {
    // Stands until a start succeeds, so each early exit from the loop counts as a failed start
    // unless it sets another outcome.
    result = outcome::failed_start;
    p->timeout_value = START_TIMEOUT_S;
    for (u32 attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
      const u8 s = start_unit(index, l, p);
      u8 key = 0, asc = 0, ascq = 0;
      io_drive.get_sense_info(p, &key, &asc, &ascq, nullptr, nullptr);
      // A SATA drive with an unreadable sector still spun up.
      if (ic_ok(s) ||
          (e->DeviceType == PAL_DEV_SATA && scsi_status_is_check_condition(p->iop_scsi_status) &&
           key == hw::SK_MEDIUM_ERROR &&
           (asc == hw::ASC_UNRECOVERED_READ || asc == hw::ASC_ID_NOT_FOUND))) {
        result = outcome::started;
        break;
      }
      // A drive on its way out, or one that has gained a failure reason meanwhile, is not worth
      // another wait.
      if ((e->DevState & DEVSTATE_REMOVAL_PENDING) || d->init_failure_reason != 0) break;
      if (attempt + 1 == START_ATTEMPTS) break;
      OS_sleep(START_RETRY_TICKS);
      // Only the first try is sure of 45 seconds. A drive that never answers has limits of 45, 8
      // and 8, so 61 seconds in all plus two pauses of 50 ticks.
      p->timeout_value =
          p->iop_error == IOP_ERR_NOT_ANSWERING ? START_SHORT_TIMEOUT_S : START_TIMEOUT_S;
      // The device can turn out to be a non-disk during the attempts; it then counts as one only
      // if request sense had succeeded.
      if (d->non_disk_device_present) {
        result = sense_ok ? outcome::non_disk : outcome::failed_start;
        break;
      }
    }
  }

  if (result == outcome::non_disk) d->disk_has_RIS_present = 1;
  if (result == outcome::failed_sense || result == outcome::failed_start) {
    // The first recorded reason wins; the general restart reasons fill in only when nothing more
    // exact is known.
    if (d->init_failure_reason == 0) {
      d->init_failure_reason =
          result == outcome::failed_sense ? DRIVE_FAIL_RESTART_SENSE : DRIVE_FAIL_RESTART_START;
    }
  }
  if (result == outcome::started) {
    // Host commands (a flush's spin-down) read the mark while a background restart sets it.
    __atomic_store_n(&d->drive_present, u8{1}, __ATOMIC_RELAXED);
    void* post = buffer_length >= RIS_CHECK_MIN_BYTES ? buffer : nullptr;
    if (current_task_id() == TASK_PAL_EVENT && hot_plug_buffer) post = hot_plug_buffer;
    get_drive_params_post_spinup(index, l, post);
    if (bkgnd_drive.is_drive_sanitizing(index)) {
      // The metadata check is skipped while sanitizing, so check.data stays null and the cache
      // step below gets the caller's buffer.
      d->disk_has_RIS_present = 0;
    } else if (check.take(buffer, buffer_length)) {
      // If no buffer could be taken, the mark keeps its previous value.
      d->disk_has_RIS_present =
          ris_drive.drive_has_lumarc_metadata(index, l, check.data, check.length) ? 1 : 0;
    }
    if (!is_device_raid_mode(index)) ris_drive.update_hba_raid_offload();
    if (ris_loaded()) configure_drive_cache(index, check.data ? check.data : buffer);
  }

  if (d->non_disk_device_present) {
    hot_plug_log_drive_event(index, 5, 1);
  } else if (!behind_complete_enclosure(e)) {
    hot_plug_log_drive_event(index, 0, 1);
  }
  if (!d->drive_present && !d->non_disk_device_present)
    ris_drive.fail_drive(index, p, d->init_failure_reason);
  // Comes last because fail_drive above is still given the physical request.
  finished_with_physical(l);
}

namespace {
// Failed in every unit the drive belongs to. The global state counts only the units the drive
// serves, so a spare that failed and was released (pulled while it stood in for a member) serves
// none and would read as good: it belongs to the units it is a spare of, and its state there
// decides.
bool failed_in_every_unit(u32 index) {
  if (ris_global_drive_state(index) == member_state::failed) return true;
  bool spare_somewhere = false;
  for (u32 unit = 0; unit < RIS_UNITS; ++unit) {
    // The global state has already said not failed, so a unit the drive serves settles the answer.
    if (drive_in_unit(index, unit)) return false;
    if (!spare_for_unit(index, unit)) continue;
    const u8* ld = get_current_logical_data(unit);
    // One good or unreadable unit is enough to say no: a spare failed in unit 0 but good in unit 2
    // returns false at unit 2.
    if (!ld || ld_member_state(ld, index) != member_state::failed) return false;
    spare_somewhere = true;
  }
  return spare_somewhere;
}
}  // namespace

// Readmits a configured drive: type and size are checked first, then a drive that had failed is
// set to rebuild in its units and the record is saved. A drive not failed in all its units is left
// as it is.
void insert_configured_drive_into_ris(u32 index, physical_request* physical, void*) {
  drive_parms* d = drive_record(index);
  if (!d) return;
  // A drive failed here as a replacement must neither rebuild nor take over as a spare.
  if (!ris_drive.valid_replacement_type(index)) {
    ris_drive.fail_drive(index, physical, FAIL_REASON_WRONG_TYPE);
    return;
  }
  u64 required = 0;
  if (!ris_drive.valid_replacement_size(index, &required)) {
    // A size mismatch is not final: the drive is first asked to take the required capacity, and
    // fails as too small only if that does not work.
    if (set_drive_capacity(index, required, physical) != 0) {
      ris_drive.fail_drive(index, physical, FAIL_REASON_TOO_SMALL);
      return;
    }
  }
  // Must come before the test below, which reads the global state this refreshes.
  ris_drive.update_global_drive_states();
  if (!d->drive_present || !failed_in_every_unit(index)) return;

  // Old requests are ended while the drive still counts as failed, before the loop below makes it
  // a rebuild target.
  io_drive.fail_outstanding_drive_requests(index);
  ris_drive.ris_clear_remapped_sector_count(index);
  const pal_device_info* e = pal_entry(index);
  {
    mrv_guard lock;
    if (e && e->PathsPresent == 1) pal_mgr_flags_set(MGRFLAG_PATH_REMOVED);
    for (u32 unit = 0; unit < RIS_UNITS; ++unit) {
      const bool member = drive_in_unit(index, unit);
      const bool spare = spare_for_unit(index, unit);
      if (!member && !spare) continue;
      u8* ld = get_current_logical_data(unit);
      if (!ld) continue;
      if (bkgnd_drive.drive_being_rebuilt(index))
        ld_set_byte(ld, LD_VOLUME_STATE, VOLUME_STATE_NEEDS_REBUILD);
      ld_set_member_state(ld, index, member_state::rebuild);
      // Read after the possible write above, so a unit just set to needs rebuild is not also given
      // to RPI_add_drive.
      const u8 state = ld_byte(ld, LD_VOLUME_STATE);
      if (member && (state == VOLUME_STATE_RPI_ONGOING || state == VOLUME_STATE_RPI_PENDING)) {
        bkgnd_drive.RPI_add_drive(index, unit);
      }
      ris_drive.update_logical_unit_state(unit);
      // A spare takes over only after its member state and the unit's state are up to date.
      if (spare) {
        if (ris_drive.ris_unit_roaming_spare(unit)) {
          ris_drive.activate_roaming_spare(unit);
        } else {
          ris_drive.activate_spare(unit);
        }
      }
    }
  }
  update_drive_leds_in_background();
  ris_drive.save_ris();
  // Raised after the record is saved. The store is relaxed, so it carries the flag alone and
  // orders no other data.
  __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
}

void handle_expander_hot_plug(u32 index) {
  pal_device_info* e = pal_entry(index);
  drive_parms* d = drive_record(index);
  if (!e || !d) return;
  // Must precede the parameter read, which fills this record again.
  sanitize_drive_params_entry(index, 0);
  PAL_CO_GetExpanderParams(index);
  pal_exp_info* x = pal_exp(index);
  {
    mrv_guard lock;
    // A switch expander gives back the persistent entries reserved for its phys. The subtraction
    // stops at 0: 20 entries less 24 phys would otherwise become 65532 in 16 bits.
    if ((e->Flags & DEVFLAG_SWITCH_EXP) && x) {
      PALMGR.PersistentEntries =
          static_cast<u16>(PALMGR.PersistentEntries >= x->assigned_phy_count
                               ? PALMGR.PersistentEntries - x->assigned_phy_count
                               : 0);
      x->assigned_phy_count = 0;
      for (u16& slot : x->phy_to_index) slot = 0xFFFF;
    }
  }
  if (zoning()) {
    const pal_dev_path_info* a = active_path(e);
    const u16 parent = a->ParentDevIndex;
    const pal_device_info* pe = pal_entry(parent);
    const pal_exp_info* px = pal_exp(parent);
    if (parent <= 26 && pe && pe->DeviceType == PAL_DEV_EXPANDER && px) {
      const u32 phys = pe->NumPhys < PAL_MAX_EXP_PHYS ? pe->NumPhys : PAL_MAX_EXP_PHYS;
      // The map is read as four 32-bit words, hence the limit of 128; phy 37 is bit 5 of word 1.
      // The first matching phy is enough, as the parent is reread as a whole.
      for (u32 phy = 0; phy < phys && phy < 128; ++phy) {
        if ((a->ParentPhyMap[phy / 32] & (1u << (phy % 32))) && px->routing[phy] == 0xFE) {
          encl_drive.GetExpanderDiscoverParams(parent);
          break;
        }
      }
    }
  }
  last_phy_error_check_time = OS_time_get();
  if (e->DevPresStatus != 1) return;
  set_non_disk_present(*d, 1);
  PAL_API_AssignBoxIndex(static_cast<pal_dev_index>(index), 1);
  if (!x) return;
  // Copied only after PAL_API_AssignBoxIndex, which settles the expander's box.
  d->box_index = x->box_index;
  if (e->Flags & DEVFLAG_SWITCH_EXP) {
    // A switch expander belongs to no box, so the assignment is undone and the enclosure counts
    // below are skipped.
    x->box_index = 0xFF;
    d->box_index = DRIVE_BOX_NONE;
    d->phys_bay_in_box = 0;
    if (drive_pass_through_mode()) host_drive._log_event(1, 5, 1, index, 0, 0, 0, 0);
    return;
  }
  if (d->box_index >= PAL_BOX_COUNT) return;
  mrv_guard lock;
  SAS_ENCLOSURE_DATA& box = sas_enclosure[d->box_index];
  const u8 product_class = sas_enclosure_hot_plug[d->box_index].product_class;
  ++box.num_expanders;
  // product_class acts as the number of expanders in a full set: with 2, the flag is set at the
  // second and fourth. Classes 0 and 1 are complete at once, which also keeps 0 out of the
  // division.
  if (product_class < 2 || box.num_expanders % product_class == 0) {
    box.flags |= SAS_ENCL_ALL_EXPANDERS_PRESENT;
  }
  // 0 marks a free slot. When none is free the expander is counted but not listed.
  for (u16& slot : box.exp_dev_index) {
    if (slot == 0) {
      slot = static_cast<u16>(index);
      break;
    }
  }
}

void handle_sep_hot_plug(u32 index) {
  pal_device_info* e = pal_entry(index);
  drive_parms* d = drive_record(index);
  if (!e || !d) return;
  d->phys_bay_in_box = 0;
  const pal_exp_info* px = pal_exp(active_path(e)->ParentDevIndex);
  // The enclosure processor shares its parent expander's box; without expander data it has none.
  d->box_index = px ? px->box_index : DRIVE_BOX_NONE;
  get_drive_params_pre_spinup(index, hot_logical, hot_plug_buffer);
  u32 now = index;
  {
    mrv_guard lock;
    now = PAL_MGR_MoveHotAddedDevToPersistentPos(static_cast<pal_dev_index>(index));
    if (now != index && drive_index_valid(now)) {
      sanitize_drive_params_entry(index, 0);
      d->drive_installed = 0;
    }
  }
  if (!drive_index_valid(now)) now = index;
  // From here the final index is used, since d still points at the entry it was admitted to.
  encl_drive.ses_handle_sep_enclosure_hotplug(now, ENCL_DRIVE_INSERTED);
  encl_drive.Send_Timestamp_to_Enclosure(drive_params[now].box_index);
  device_info_get_sub_component_info_message(now);
}

// The ERROR task: the queue of failed drive requests and the recovery of one request (ladder,
// regeneration, bad-block handling, final status).
#include "firmware/io/recovery/error_task.h"

#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/completion.h"
#include "firmware/io/io_start.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/media_remap.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/io/recovery/recovery_cdb.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/scsi_sense.h"
#include "firmware/runtime/scsi_status.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"

physical_request* recover_q_head = nullptr;
physical_request* recover_q_tail = nullptr;
physical_request* active_recover_request = nullptr;
u32 active_recover_start_time = 0;
physical_request* last_failed_request = nullptr;
u32 recover_requests_total = 0;
u8 recover_status = 0;
physical_request* recover_physical = nullptr;
physical_request* regen_request[RECOVERY_REGEN_REQUESTS] = {};
physical_request* ure_physical_block_request = nullptr;
internal_command_block recov_nexus = {};
u8* recovery_read_address = nullptr;
u8* err_task_dt_registers = nullptr;
u8* err_task_tray_data = nullptr;
u8* err_task_brisq_pic_registers = nullptr;

namespace {

// A sector whose parity could not be rebuilt, recorded as unrecoverable (regeneration's service).
u8 mark_bad_from_recovery_buffer(u32 d, u64 block) {
  if (!recover_logical || !recovery_buffer_address) return MARK_BAD_FAILED;
  return mark_bad_permanently(d, block, 0, 0, recover_logical, recovery_buffer_address);
}

using namespace hw;

constexpr u8 UNIT_ALL = RIS_NO_UNIT;
constexpr u32 DIAGS_NO_REMAP = 0x1;
constexpr u32 DIAGS_KEEP_FAILED_WRITE = 0x100;

constexpr u32 DT_REGISTER_BYTES = 48;
constexpr u32 TRAY_DATA_BYTES = 250;
constexpr u32 PIC_REGISTER_BYTES = 48;

// What one recovery pass learned about its request.
struct recovery {
  physical_request* R;
  logical_request* L;
  u32 d;
  u8 unit;
  u8* cfg;
  u8 ft;
  u8 op;
  bool failed_copy = false;
  bool remapped = false;
  bool lock_held = false;
  u16 lock_token = STRIPE_LOCK_NONE;
  u8 complete_ok = 0;
};

void set_status(physical_request* R, u8 s) { R->driver_status = s; }
bool failed(const physical_request* R) { return !driver_status_ok(R->driver_status); }

member_state state_of_member(const recovery& x) {
  return x.cfg && x.d < RIS_DRIVES ? ld_member_state(x.cfg, x.d) : member_state::good;
}
bool unit_failed(const recovery& x) {
  return x.cfg && ld_byte(x.cfg, LD_VOLUME_STATE) == VOLUME_STATE_FAILED;
}

// Writes the block number into the request's sense information field, in the sense's own format.
void set_sense_information(physical_request* R, u64 block) {
  u8* sense = &R->iop_sense_byte_0;
  sense_decoded s{};
  if (!sense_decode(sense, PREQ_SENSE_SIZE, &s)) return;
  const u8 marker = sense[0] & SENSE_VALID;
  const sense_format f = sense_format_of(sense[0]);
  (void)sense_build(sense, PREQ_SENSE_SIZE, f, s.code, &block);
  if (f == sense_format::descriptor) sense[0] |= marker;
}

// One block of the request's range read on its own (recov_nexus, recovery_non_xor_buffer).
u8 read_one_block(u32 d, u64 block) {
  const u8 op = block + 1 > 0xFFFFFFFFull ? SCSI_READ_16 : SCSI_READ_10;
  return recovery_command(d, op, 0, recovery_non_xor_buffer, RECOVERY_SECTOR_BYTES, block);
}

// Finds the first unreadable block of the request's range when the drive did not say which;
// true with the block written into the request's sense.
bool locate_bad_block(recovery& x) {
  if (!recover_logical || !recover_physical || !recovery_non_xor_buffer) return false;
  const cdb_range r = cdb_block_range(x.R);
  drive_parms& dp = drive_params[x.d];
  const u8 saved = dp.disable_read_ahead;
  dp.disable_read_ahead = 1;
  configure_drive_cache(x.d, recovery_non_xor_buffer);
  bool found = false;
  for (u64 i = 0; i < r.count && !found; ++i) {
    const u64 block = r.first + i;
    const u8 s = read_one_block(x.d, block);
    if (ic_ok(s)) continue;
    u8 key = 0, asc = 0;
    get_sense_info(recover_physical, &key, &asc, nullptr, nullptr, nullptr);
    if (!scsi_status_is_check_condition(recover_physical->iop_scsi_status) ||
        key != SK_MEDIUM_ERROR || asc != ASC_UNRECOVERED_READ)
      continue;
    set_sense_information(x.R, block);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the alert keeps its zero-padded pointer
    sob_alert("PR 0x%08p D%03u Unrecovered read LBA=0x%llX\n", static_cast<void*>(x.R), x.d,
              static_cast<unsigned long long>(block));
#pragma GCC diagnostic pop
    found = true;
  }
  dp.disable_read_ahead = saved;
  configure_drive_cache(x.d, recovery_non_xor_buffer);
  return found;
}

// The failed write is covered: its drive has been failed and the unit keeps the data.
void complete_after_fail(recovery& x) {
  if (x.ft == FT_RAID0) {
    set_status(x.R, DRIVER_STATUS_FAILED);
  } else if (x.complete_ok && !unit_failed(x) && !(diags_options() & DIAGS_KEEP_FAILED_WRITE)) {
    set_status(x.R, DRIVER_STATUS_DATA);
  } else {
    set_status(x.R, DRIVER_STATUS_FAILED);
  }
}

// Step 7: the bad block is found, remapped and counted. Answers false when the request was
// requeued behind another request's stripe lock.
bool handle_bad_block(recovery& x) {
  physical_request* R = x.R;
  u8 key = 0, asc = 0, ascq = 0, valid = 0;
  u64 info = 0;
  get_sense_info(R, &key, &asc, &ascq, &valid, &info);
  if (R->iop_error != IOP_ERR_CHECK) return true;
  const u32 rt = x.L ? x.L->request_type : 0;
  const bool recovered_failure = key == SK_RECOVERED_ERROR && (rt & RT_RECOVERED_IS_FAILURE);
  bool candidate = false;
  if ((key == SK_MEDIUM_ERROR || recovered_failure) && remappable_media_error(asc)) {
    candidate = true;
  } else if (key == SK_ABORTED_COMMAND && asc == ASC_UNRECOVERED_READ) {
    candidate = true;
  } else {
    candidate = track_error_rule(x.d, key, asc, ascq);
  }
  if (!candidate) return true;

  const pal_device_info* e = pal_entry(x.d);
  const bool sata = e && e->DeviceType == PAL_DEV_SATA;
  const bool locate =
      (!valid || key == SK_ABORTED_COMMAND || (sata && (rt & RT_SATA_LOCATE_BLOCK))) &&
      (cdb_is_read(x.op) || cdb_is_verify(x.op)) && asc == ASC_UNRECOVERED_READ &&
      ascq != ASCQ_FROM_MEDIA_LOG;
  if (locate) {
    if (!locate_bad_block(x)) return true;
    get_sense_info(R, &key, &asc, &ascq, &valid, &info);
  } else if (!valid) {
    return true;
  }

  const member_state ms = state_of_member(x);
  const bool op_ok =
      cdb_is_write(x.op) || cdb_is_verify(x.op) ||
      (cdb_is_read(x.op) && (R->driver_status <= 3 || recovered_failure || x.ft != FT_RAID0));
  if (!ris_loaded() || (ms != member_state::good && ms != member_state::rebuild) || !op_ok)
    return true;
  const cdb_range range = cdb_block_range(R);
  if (range.count == 0) return true;
  const u64 last = range.first + range.count - 1;
  // No remap: the request keeps the status recovery gave it (a read served from the unit's
  // redundancy stays served).
  if (info < range.first || info > last || (diags_options() & DIAGS_NO_REMAP)) return true;
  if (!x.lock_held) {
    u8 held = 0;
    if (regen_lock_stripe(R, x.unit, &held, &x.lock_token)) return false;
    x.lock_held = held != 0;
  }
  if (!remap_record_begin(
          x.unit, x.cfg == get_old_logical_data(x.unit) && ris_expand_pending(x.unit), x.d, info))
    return true;
  const u8 result =
      remap_listed_sectors(x.op, x.unit, x.cfg, range.first, last, R->parity_group_number);
  if (result == REMAP_DONE) {
    x.remapped = true;
    if (cdb_is_write(x.op)) {
      if (driver_status_ok(retry_request(R, recover_physical))) {
        set_status(R, DRIVER_STATUS_DATA);
      } else if (process_errors(R, x.cfg, recover_physical) != LADDER_RETRY_GOOD && failed(R)) {
        diag_io.mp_add(x.d, MP_REMAP_WRITE_ERRS, 1);
        ris_pal.fail_drive(x.d, recover_physical, FAIL_REMAPPED_WRITE);
        complete_after_fail(x);
      }
    }
    diag_io.mp_add(x.d, MP_REALLOCATED_SECTS, 1);
    if (x.L && x.L->request_type == RT_SURFACE_ANALYSIS && x.cfg) {
      u8* counter = x.cfg + LD_SURFACE_REMAP_COUNT;
      u32 v = 0;
      std::memcpy(&v, counter, sizeof v);
      ++v;
      std::memcpy(counter, &v, sizeof v);
    }
    if (x.L) ++x.L->retry_count;
  } else if (result == REMAP_DATA_LOST) {
    // The block's data is gone: the request stays failed (see the regeneration step for a read
    // that precedes a write).
  } else if (result == REMAP_FAILED) {
    diag_io.mp_add(x.d, MP_REMAP_FAILURES, 1);
    ris_pal.fail_drive(x.d, recover_physical, FAIL_REMAP_FAILED);
    complete_after_fail(x);
  }
  return true;
}

void release_lock(recovery& x) {
  if (!x.lock_held) return;
  x.lock_held = false;
  unlock_stripe(x.R->stripe, x.R->stripe_length, x.unit, x.cfg, x.lock_token);
  x.lock_token = STRIPE_LOCK_NONE;
}

// Step 8: the final status, and the request goes on to completion.
void finish(recovery& x) {
  physical_request* R = x.R;
  if (failed(R)) {
    if (x.L) x.L->fatal_phys_drive = static_cast<u8>(x.d < 0xFF ? x.d : 0xFF);
    u8 key = 0;
    get_sense_info(R, &key, nullptr, nullptr, nullptr, nullptr);
    if (x.failed_copy) {
      u8 s = DRIVER_STATUS_FAILED | DRIVER_STATUS_RESUBMIT;
      const bool unreadable = (recover_status & RECOVER_STATUS_DATA_LOST) ||
                              (R->iop_error == IOP_ERR_CHECK && key == SK_MEDIUM_ERROR);
      if (!x.remapped && unreadable) s |= DRIVER_STATUS_UNREADABLE;
      set_status(R, s);
    } else if (cdb_is_write(x.op) && x.cfg && x.ft != FT_RAID0) {
      if (recovery_drive_going_away(x.d)) {
        if (!unit_failed(x)) R->driver_status |= DRIVER_STATUS_RESUBMIT;
      } else if (driver_status_ok(retry_request(R, recover_physical))) {
        set_status(R, DRIVER_STATUS_DATA);
      } else {
        if (!recovery_drive_going_away(x.d))
          ris_pal.fail_drive(x.d, recover_physical, FAIL_WRITE_REDUNDANT);
        set_status(R, DRIVER_STATUS_FAILED);
        if (!unit_failed(x)) R->driver_status |= DRIVER_STATUS_RESUBMIT;
      }
    }
  }
  mrv_guard g;
  to_completion_task(R);
}

// Steps 2 to 8 for one request; nothing more is done with R here once it was requeued.
void recover_one(physical_request* R) {
  if (take_recovery_buffers() && !RegenResources.buffer && RegenResources.read_sector) {
    RegenResources.buffer = recovery_buffer_address;
    RegenResources.buffer_sectors = RECOVERY_BUFFER_SECTORS;
  }
  recovery x{};
  x.R = R;
  x.L = R->logical;
  x.d = R->actual_drive;
  x.op = R->cdb[0];
  x.unit = x.L ? x.L->unit : UNIT_ALL;
  ++recover_requests_total;
  recover_status = 0;
  if (x.L) x.L->recovery_flags |= LREQ_RECOVERY_SEEN;
  bool no_group = false;
  if (x.unit != UNIT_ALL) {
    x.cfg = get_logical_data(x.unit);
    if (x.cfg) {
      x.ft = x.cfg[LD_FAULT_TOLERANCE_MODE];
      R->parity_group_number = x.d < RIS_DRIVES
                                   ? map_drive_to_parity_group(static_cast<u8>(x.d), x.cfg)
                                   : PARITY_NO_GROUP;
      no_group = R->parity_group_number == PARITY_NO_GROUP;
    }
  }
  set_status(R, DRIVER_STATUS_FAILED);

  // A recover operation's parity write is rewritten sector by sector by the parity code; any
  // other recover operation completes failed.
  if (R->operation_type == RECOVER_OPERATION) {
    if (x.cfg && (x.ft == FT_RAID4 || x.ft == FT_RAID5)) (void)regen_parity_strip(R, x.cfg);
    finish(x);
    return;
  }
  const bool host = R->originator_code == ORIG_HOST_IO;
  const bool transport_retry =
      R->iop_error == IOP_ERR_COMRESET || R->iop_error == IOP_ERR_UNSOLICITED_ABORT;
  if (R->originator_code == ORIG_PASS_THROUGH || x.d >= RIS_DRIVES ||
      (!host && !transport_retry && !cdb_is_read(x.op) && !cdb_is_write(x.op) &&
       !cdb_is_verify(x.op))) {
    finish(x);
    return;
  }
  if (no_group) {
    x.failed_copy = true;
    finish(x);
    return;
  }

  const member_state ms = state_of_member(x);
  const bool member_out =
      x.cfg && ris_loaded() &&
      (ms == member_state::failed || (ms == member_state::rebuild && cdb_is_read(x.op)));
  if (recovery_drive_present(x.d) && !member_out) {
    if (process_errors(R, x.cfg, recover_physical) == LADDER_RETRY_GOOD) {
      finish(x);
      return;
    }
  }
  if (!x.cfg) {
    finish(x);
    return;
  }

  // Step 6: regeneration.
  if (failed(R) && host) {
    u8 held = 0;
    if (regen_lock_stripe(R, x.unit, &held, &x.lock_token)) return;
    x.lock_held = held != 0;
    if (!cdb_is_verify(x.op) && x.ft < RAID_API_ROWS && raid_api[x.ft].regenerate_request)
      (void)raid_api[x.ft].regenerate_request(R, x.unit, x.cfg, &x.complete_ok);
  }
  // A read still failed here, that of a read-before-write on a parity unit included, fails its
  // request with the failed-copy flag. Such a read's write is not let through to "rewrite" what
  // could not be read: it would compute its parity without the read's data (a failed read feeds
  // nothing into the parity buffer), so that the members' data in the read's range, and what the
  // row's gone member held there, could no longer be rebuilt; nor can a write marked as a
  // potential recover operation be scheduled at all. The write fails with the read (its blocks
  // are left old or new, as after any failed write), the host sees the medium error, and every
  // other block that was readable stays readable.
  if (failed(R) && !cdb_is_write(x.op) && !unit_failed(x)) x.failed_copy = true;

  // Step 7: the bad block.
  if (!handle_bad_block(x)) return;
  release_lock(x);
  finish(x);
}

}  // namespace

void queue_recovery(physical_request* R) {
  if (!R) return;
  // The task's own commands end where they are; and before error_handling_init has taken the
  // task's requests (or where no error task runs) nothing can recover the request, so its
  // failure completes as it is rather than wait in a queue that nobody serves.
  if (!recover_logical || R->logical == recover_logical) {
    to_completion_task(R);
    return;
  }
  bool post = false;
  {
    mrv_guard g;
    R->next_recover = nullptr;
    post = recover_q_head == nullptr;
    if (recover_q_tail)
      recover_q_tail->next_recover = R;
    else
      recover_q_head = R;
    recover_q_tail = R;
  }
  if (post) {
    mrv_drop_scope unlocked;
    (void)OS_event_flags_set(Recover_Events, EVENT_RECOVER, 0);
  }
}

void Error_Task() {
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(Recover_Events, EVENT_RECOVER, 1, &actual, OS_WAIT_FOREVER);
    if (thread_exit()) return;
    for (;;) {
      physical_request* R = nullptr;
      {
        mrv_guard g;
        R = recover_q_head;
        if (!R) {
          active_recover_request = nullptr;
          break;
        }
        recover_q_head = R->next_recover;
        if (!recover_q_head) recover_q_tail = nullptr;
        R->next_recover = nullptr;
        last_failed_request = R;
        active_recover_request = R;
        active_recover_start_time = OS_LP_Timer();
      }
      recover_one(R);
      if (thread_exit()) return;
    }
  }
}

void error_handling_init() {
  // Every load starts from nothing: what an earlier load took went with its memory.
  recover_q_head = recover_q_tail = nullptr;
  active_recover_request = last_failed_request = nullptr;
  active_recover_start_time = 0;
  recover_requests_total = 0;
  recover_status = 0;
  recov_nexus = {};
  recover_logical = logical_pool_start ? alloc_logical_request_no_wait() : nullptr;
  if (recover_logical) recover_logical->flags |= LREQ_FLAG_TASK_RESERVED;
  recover_physical = recover_logical ? get_physical_from_logical(recover_logical) : nullptr;
  const auto startup_request = [] {
    return physical_pool_start && physical_requests_available() ? alloc_physical_startup()
                                                                : nullptr;
  };
  for (physical_request*& r : regen_request) r = startup_request();
  ure_physical_block_request = startup_request();
  err_task_dt_registers = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, DT_REGISTER_BYTES));
  err_task_tray_data = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, TRAY_DATA_BYTES));
  err_task_brisq_pic_registers =
      static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, PIC_REGISTER_BYTES));
  const auto sectors = [](u8*& at, u32 count) {
    at = nullptr;
    if (count == 0) return;
    mem_block_desc* desc = nullptr;
    at = static_cast<u8*>(XRRAM_Alloc_No_Wait(count, &desc, 1));
    if (!at) UART_Print(0, "error_handling_init: no buffer of %u sectors\n", count);
  };
  // The sector buffers shared with remapping are taken when the first request is recovered.
  recovery_buffers_init();
  media_remap_cli_init();
  // The parity read buffer is as large as the RAID operations table says a parity stripe may be
  // (nothing before the table is filled).
  recovery_read_buffer_size = get_max_safe_parity_stripe_blocks();
  sectors(recovery_read_address, recovery_read_buffer_size);
  if (!recovery_read_address) recovery_read_buffer_size = 0;
  // What the RAID levels' regeneration runs on.
  RegenResources = {};
  if (recover_logical && recover_physical) {
    RegenResources.requests = regen_request;
    RegenResources.request_count = regen_request[0] ? RECOVERY_REGEN_REQUESTS : 0;
    RegenResources.buffer = recovery_buffer_address;
    RegenResources.buffer_sectors = recovery_buffer_address ? RECOVERY_BUFFER_SECTORS : 0;
    RegenResources.read_area = recovery_read_address;
    RegenResources.status = &recover_status;
    RegenResources.read_sector = regen_read_sector;
    RegenResources.write_sector = regen_write_sector;
    RegenResources.mark_bad = mark_bad_from_recovery_buffer;
    RegenResources.fail_drive = ris_pal.fail_drive;
  }
}

// Spinning drives up and down: RequestDriveSpinUpOrDown, the expander check for drives stuck in
// NOTIFY (ENABLE SPINUP) and the host-requested spin-down of the internal drives.
#include <cstring>

#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/drive/neighbour_flags.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"

namespace {

// Starts and stops drives with START STOP UNIT and polls them with TEST UNIT READY. A single drive
// runs through a numbered state machine: a start goes from 0 to 1, 3, 4 and, for slow drives, 5,
// while a stop is state 2 alone. The steps of one run reuse the same logical request, physical
// request and buffer, which works because each command waits for its answer. The host-requested
// stop instead sends one command per present direct-attached drive in parallel, waits for them
// together and then reports to the host through the config table.
constexpr u8 SSU_KEEP_REQUEST_TYPE = ICB_KEEP_REQUEST_TYPE;
constexpr u32 SSU_TIMEOUT_S = 45;
constexpr u32 SSU_SHORT_TIMEOUT_S = 8;
constexpr u32 SSU_ATTEMPTS = 3;
// At 100 ticks a second this is just under five seconds. The test is "greater than", so 499
// elapsed ticks still poll and 500 give up.
constexpr u32 SHORT_READY_TICKS = 499;
constexpr u8 COMPONENT_NOTIFY_CHECK = 0x02;
constexpr u32 SPIN_DOWN_SETTLE_TICKS = 100;

// The defaults match none of the sense codes tested in this file, so a field that stays unfilled
// cannot steer the state machine.
struct sense3 {
  u8 key = 0, asc = 0xFF, ascq = 0xFF;
};

sense3 sense_of(const physical_request* p) {
  sense3 s;
  io_drive.get_sense_info(p, &s.key, &s.asc, &s.ascq, nullptr, nullptr);
  return s;
}

// The index test must come first, since it guards the array access behind it.
bool present(u32 device) { return drive_index_valid(device) && drive_params[device].drive_present; }

// Sends one START STOP UNIT and blocks until it is answered. The physical count is set again for
// every send because completion counts it down, which lets the retry loops reuse the same request
// pair.
u8 ssu(u32 device, logical_request* l, physical_request* p, u8 parameter, bool spin_up_start) {
  internal_command_block b{};
  b.opcode = hw::SCSI_START_STOP_UNIT;
  b.device = static_cast<u16>(device);
  b.parameter = parameter;
  b.wait = 1;
  b.logical = l;
  b.physical = p;
  l->physical_count = 1;
  if (spin_up_start) l->request_type = LREQ_TYPE_SPIN_UP_START;
  return internal_command(&b);
}

u8 tur(u32 device, logical_request* l, physical_request* p) {
  return ic_wait_command(device, l, p, hw::SCSI_TEST_UNIT_READY, 0, nullptr, 0);
}

// Only a drive more than one hop away has an expander as its parent, so the flags are read only
// then. The mask keeps the path index within 0 to 3 whatever ActivePath holds.
bool notify_check_wanted(u32 device) {
  const pal_device_info* e = pal_entry(device);
  if (!e) return false;
  const pal_dev_path_info& path = e->Path[e->ActivePath & 3];
  return path.NumHops > 1 &&
         (expander_component_flags(path.ParentDevIndex) & COMPONENT_NOTIFY_CHECK);
}

// The resources of one run: the caller's where given, else the run's own.
struct spin_resources {
  logical_request* logical = nullptr;
  bool own_logical = false;
  physical_request* physical = nullptr;
  bool own_physical = false;
  xr_buffer own_buffer;
  u8* buffer = nullptr;

  // Inside the error task the recovery request is borrowed instead of allocating one, and
  // own_logical stays false so that the destructor leaves it alone. On false the destructor still
  // returns whatever was obtained.
  bool take(physical_request* p, void* b) {
    if (current_task_id() == TASK_ERROR && recover_logical) {
      logical = recover_logical;
    } else {
      logical = alloc_logical_request();
      own_logical = true;
    }
    physical = p;
    if (!physical) {
      physical = alloc_physical_request();
      own_physical = true;
    }
    buffer = static_cast<u8*>(b);
    if (!buffer) buffer = own_buffer.take(3);
    return logical && physical && buffer;
  }
  ~spin_resources() {
    if (own_physical && physical) free_physical_request(physical);
    if (own_logical && logical) free_logical_request(logical);
  }
};

}  // namespace

// Asks the drive's parent expander about the phy the drive hangs on and hands back one byte of the
// answer in flag. Null arguments are replaced by resources that live for this call only. The flag
// is written only after a good answer, so the caller must preset it.
u8 ChkExpndrNotifyEnableSpinupFailure(u32 device, physical_request* physical,
                                      logical_request* logical, void* buffer, u8* flag) {
  logical_request* l = logical;
  bool own_l = false;
  if (!l) {
    l = alloc_logical_request();
    own_l = true;
  }
  physical_request* p = physical;
  bool own_p = false;
  if (!p) {
    p = alloc_physical_request();
    own_p = true;
  }
  xr_buffer own_buffer;
  u8* m = static_cast<u8*>(buffer);
  if (!m) m = own_buffer.take(3);
  u8 s = DRIVER_STATUS_FAILED;
  if (l && p && m) {
    u16 x = 0;
    const u8 phy = ic_parent_phy_of(device, &x);
    // Three full sectors are cleared, so a caller's buffer must hold at least 1536 bytes.
    std::memset(m, 0, 3 * 512);
    p->request_type = PREQ_TYPE_SMP;
    p->cdb_length = 12;
    p->cdb[1] = 0x10;
    p->cdb[9] = phy;
    internal_command_block b{};
    b.opcode = SMP_FRAME_OPCODE;
    b.device = x;
    b.wait = 1;
    b.length = 116;
    b.buffer = m;
    b.logical = l;
    b.physical = p;
    const u8* response = m;
    const pal_device_info* xe = pal_entry(x);
    // With DEVFLAG_EXPANDER set the request frame travels in the buffer, with the same bytes at
    // positions 1 and 9 as in the cdb, and the answer lands behind it. Otherwise the cdb carries
    // the request and the answer starts at the buffer's first byte.
    if (xe && (xe->Flags & DEVFLAG_EXPANDER)) {
      b.parameter = ICB_SMP_FRAME_IN_BUFFER;
      m[0] = 0x40;
      m[1] = 0x10;
      m[9] = phy;
      response = m + SMP_RESPONSE_OFFSET;
    }
    l->physical_count = 1;
    s = internal_command(&b);
    // Two checks are needed: the command can succeed while the expander rejects the function,
    // which it reports in byte 2 of the response.
    if (ic_ok(s) && response[2] == 0 && flag) *flag = response[50];
  }
  if (own_p && p) free_physical_request(p);
  if (own_l && l) free_logical_request(l);
  // A lent request was set up as SMP here, and the spin-up run uses it next for START STOP UNIT.
  if (physical) sanitize_physical(physical);
  return s;
}

// Runs one drive up or down and returns 0 or the last failing status. A null physical or buffer
// makes the run allocate its own. Devices that are not SATA or SAS disks get no command: they are
// recorded as spinning, if they have a record, and 0 is returned.
u8 RequestDriveSpinUpOrDown(u32 device, u8 spin_up, physical_request* physical, void* buffer) {
  const pal_device_info* e = pal_entry(device);
  drive_parms* d = drive_record(device);
  if (!e || !d || (e->DeviceType != PAL_DEV_SATA && e->DeviceType != PAL_DEV_SAS)) {
    UART_Print(0, "Non-disk device receiving SpinUp: state is incorrect\n");
    if (d) set_spin_state(*d, DRIVE_SPINNING);
    return 0;
  }
  spin_resources r;
  if (!r.take(physical, buffer)) return DRIVER_STATUS_FAILED;
  logical_request* l = r.logical;
  physical_request* p = r.physical;
  const bool sata = e->DeviceType == PAL_DEV_SATA;
  const u16 expander = e->Path[e->ActivePath & 3].ParentDevIndex;
  const u16 hops = e->Path[e->ActivePath & 3].NumHops;
  u8 link_reset_flag = 0;
  u8 status = 0;
  bool success = false;

  int state = 2;
  if (spin_up) {
    // The lock covers only the state change; it is released at the end of this block, before any
    // command that waits.
    mrv_guard lock;
    set_spin_state(*d, DRIVE_SPIN_UP_PENDING);
    state = 0;
  }
  for (bool running = true; running;) {
    switch (state) {
      case 0: {  // expander check
        if (notify_check_wanted(device)) {
          u8 flag = 0;
          const u8 s = ChkExpndrNotifyEnableSpinupFailure(device, p, l, r.buffer, &flag);
          // A query that fails counts like a raised flag, so in doubt the link is reset in state
          // 3.
          if (!ic_ok(s) || flag) link_reset_flag |= 1;
        }
        state = 1;
        break;
      }
      case 1: {  // START
        // SATA starts without IMMED, so its answer comes after the work is done. SAS starts with
        // IMMED and answers early, which leaves the waiting to states 4 and 5.
        u8 parameter = static_cast<u8>((sata ? IC_SSU_START : IC_SSU_START | IC_SSU_IMMED) |
                                       SSU_KEEP_REQUEST_TYPE);
        p->timeout_value = SSU_TIMEOUT_S;
        // Ending is the default: only the two branches that choose state 3 set running again, so
        // using up the attempts ends the run with the last status.
        running = false;
        for (u32 attempt = 0; attempt < SSU_ATTEMPTS; ++attempt) {
          status = ssu(device, l, p, parameter, true);
          const sense3 k = sense_of(p);
          if (status == 0) {
            state = 3;
            running = true;
            break;
          }
          // A SATA medium error of these kinds is final and ends the run without another attempt.
          if (!ic_ok(status) && sata && scsi_status_is_check_condition(p->iop_scsi_status) &&
              k.key == hw::SK_MEDIUM_ERROR &&
              (k.asc == hw::ASC_UNRECOVERED_READ || k.asc == hw::ASC_ID_NOT_FOUND)) {
            status = 2;
            break;
          }
          // The drive took the start but is not ready yet, or still waits for its NOTIFY, so this
          // failure moves on to the ready polling.
          if (!ic_ok(status) && k.key == hw::SK_NOT_READY && k.asc == hw::ASC_NOT_READY &&
              (k.ascq == hw::ASCQ_BECOMING_READY || k.ascq == hw::ASCQ_NOTIFY_REQUIRED)) {
            state = 3;
            running = true;
            break;
          }
          if (!present(device)) break;
          // Sets the timeout for the next attempt: 8 seconds if the drive did not answer, else 45.
          // The IMMED branch below puts it back to 45, so a silent SAS drive gets 45, 45 and then
          // 8 seconds, the last two without IMMED.
          p->timeout_value =
              p->iop_error == IOP_ERR_NOT_ANSWERING ? SSU_SHORT_TIMEOUT_S : SSU_TIMEOUT_S;
          if (parameter & IC_SSU_IMMED) {
            parameter = static_cast<u8>(parameter & ~IC_SSU_IMMED);
            p->timeout_value = SSU_TIMEOUT_S;
          }
          if (ic_ok(status)) break;
        }
        break;
      }
      case 2: {  // STOP
        for (u32 attempt = 0; attempt < SSU_ATTEMPTS; ++attempt) {
          status = ssu(device, l, p, IC_SSU_IMMED, false);
          if (!present(device) || ic_ok(status)) break;
        }
        if (ic_ok(status)) set_spin_state(*d, DRIVE_SPUN_DOWN);
        running = false;
        break;
      }
      case 3: {  // link reset
        // The reset is sent only for a drive behind an expander. Its status does not stop the run,
        // because a drive still present moves to state 4, where the poll overwrites it.
        if (hops > 1 && (link_reset_flag & 1)) {
          status = SendSmpPhyControlLinkReset(device, l, r.buffer);
          link_reset_flag &= static_cast<u8>(~1);
        }
        if (!present(device)) {
          running = false;
        } else {
          state = 4;
        }
        break;
      }
      case 4: {  // short wait for ready
        const u32 start = OS_time_get();
        for (;;) {
          status = tur(device, l, p);
          const sense3 k = sense_of(p);
          if (status == 0) {
            success = true;
            running = false;
            break;
          }
          // BECOMING READY proves progress and earns the long wait at once. NOTIFY REQUIRED keeps
          // polling here and gets the long wait only when the short one runs out.
          if (!ic_ok(status) && k.key == hw::SK_NOT_READY && k.asc == hw::ASC_NOT_READY &&
              k.ascq == hw::ASCQ_BECOMING_READY) {
            state = 5;
            break;
          }
          bool give_up = !present(device);
          if (!give_up) {
            OS_sleep(READY_POLL_TICKS);
            give_up = OS_time_get() - start > SHORT_READY_TICKS;
          }
          if (give_up) {
            if (!ic_ok(status) && k.key == hw::SK_NOT_READY && k.asc == hw::ASC_NOT_READY &&
                k.ascq == hw::ASCQ_NOTIFY_REQUIRED) {
              state = 5;
            } else {
              running = false;
            }
            break;
          }
        }
        break;
      }
      case 5: {  // long wait for ready
        // The long wait starts its own clock. Unlike state 4 it does not look at the sense data:
        // only ready, a vanished drive or the time limit ends it.
        const u32 start = OS_time_get();
        running = false;
        for (;;) {
          status = tur(device, l, p);
          if (status == 0) {
            success = true;
            break;
          }
          if (!present(device)) break;
          OS_sleep(READY_POLL_TICKS);
          if (OS_time_get() - start > READY_WAIT_MAX_TICKS) break;
        }
        break;
      }
      default:
        running = false;
        break;
    }
  }
  if (success) {
    if (spin_up) set_spin_state(*d, DRIVE_SPINNING);
    status = 0;
  }
  if (status != 0) {
    const sense3 k = sense_of(p);
    UART_Print(0, "    expndr D%03u drive=D%03u\n", expander, device);
    UART_Print(0, "    status=0x%X  ssuState=0x%X  ssuFlag=0x%X  KCQ=0x%1X:%02X:%02X\n\n", status,
               0xFFu, link_reset_flag, k.key, k.asc, k.ascq);
  }
  if (!physical) sanitize_physical(p);
  return status;
}

// All physical requests are allocated before the first command goes out, so a shortage frees them
// and leaves every drive running instead of stopping just some.
void SpinDownInternalDrives() {
  physical_request* requests[DRIVE_PARAMS_COUNT] = {};
  u32 drives[DRIVE_PARAMS_COUNT] = {};
  u32 n = 0;
  for (u32 i = 0; i < PALMGR.MaxDirectAttachDevices && i < DRIVE_PARAMS_COUNT; ++i) {
    if (drive_params[i].drive_present != 1) continue;
    physical_request* p = alloc_physical_request();
    if (!p) {
      for (u32 k = 0; k < n; ++k) free_physical_request(requests[k]);
      return;
    }
    requests[n] = p;
    drives[n++] = i;
  }
  if (n == 0) return;
  logical_request* l = alloc_logical_request();
  if (!l) {
    for (u32 k = 0; k < n; ++k) free_physical_request(requests[k]);
    return;
  }
  // The full count must be in place before the first send. With three drives it falls 3, 2, 1, 0;
  // if it were raised per send, a quick first answer could bring it to 0 and wake the task early.
  l->physical_count = n;
  for (u32 k = 0; k < n; ++k) {
    // The block's wait field stays 0, so the call does not block and the drives stop side by side.
    internal_command_block b{};
    b.opcode = hw::SCSI_START_STOP_UNIT;
    b.device = static_cast<u16>(drives[k]);
    b.parameter = IC_SSU_IMMED;
    b.logical = l;
    b.physical = requests[k];
    (void)internal_command(&b);
  }
  // Each completion lowers the count; the last one wakes this task, exactly once.
  suspend_until_complete();
  for (u32 k = 0; k < n; ++k) free_physical_request(requests[k]);
  free_logical_request(l);
}

namespace {

// The drives a spin-down may leave still spinning down once their commands completed: a SATA
// drive answers the STANDBY IMMEDIATE that START STOP UNIT becomes only once it is in standby, a
// SAS drive answers START STOP UNIT with IMMED at once.
bool drives_may_still_spin_down() {
  for (u32 i = 0; i < PALMGR.MaxDirectAttachDevices && i < DRIVE_PARAMS_COUNT; ++i) {
    if (__atomic_load_n(&drive_params[i].drive_present, __ATOMIC_RELAXED) != 1) continue;
    const pal_device_info* e = pal_entry(i);
    // A drive without a device entry is treated like SAS, so the doubtful case takes the extra
    // second.
    if (!e || e->DeviceType != PAL_DEV_SATA) return true;
  }
  return false;
}

}  // namespace

void spin_down_drives() {
  host_background_pause.store(1);
  SpinDownInternalDrives();
  // A second for drives that answered before they stopped; none is needed when every drive's
  // answer came with its stop.
  if (drives_may_still_spin_down()) OS_sleep(SPIN_DOWN_SETTLE_TICKS);
  {
    // The host is told last, after the commands and the settle time, since it may act on the
    // notice.
    mrv_guard lock;
    host_drive.ciss_cfgtable_drives_spun_down();
  }
  UART_Print(0, "All internal drives spun down per host request.\n");
}

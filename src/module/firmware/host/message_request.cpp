// CISS message requests (task management, resets, scans, no-op) and the controller reset.
#include <algorithm>
#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/host/bmic.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/event_log.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/reset_recovery.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_host_neighbours.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

std::atomic<u8> reset_command_pending{0};
u8 query_task_response = 0;

namespace {

constexpr u32 RT_CISS_REQUEST = 0x20000000;  // request types of host CISS commands
constexpr u32 RT_INTERNAL = 0x10000;

// CDB byte 0.
constexpr u8 MSG_TASK_MANAGEMENT = 0;
constexpr u8 MSG_RESET = 1;
constexpr u8 MSG_SCAN = 2;
constexpr u8 MSG_NO_OP = 3;

// Reset types (CDB byte 1 of message 1).
constexpr u8 RESET_CONTROLLER = 0;
constexpr u8 RESET_BUS = 1;
constexpr u8 RESET_TARGET = 3;
constexpr u8 RESET_LOGICAL_UNIT = 4;
constexpr u8 RESET_IT_NEXUS = 5;

// Task-management function codes (CDB byte 1 of message 0).
constexpr u8 TMF_ABORT_TASK_SET = 1;
constexpr u8 TMF_CLEAR_ACA = 2;
constexpr u8 TMF_CLEAR_TASK_SET = 3;
constexpr u8 TMF_QUERY_TASK = 4;
constexpr u8 TMF_QUERY_TASK_SET = 5;
constexpr u8 TMF_QUERY_ASYNC_EVENT = 6;
constexpr u8 TMF_ABORT_TASK = 13;

// Scan types.
constexpr u8 SCAN_ALL = 0;
constexpr u8 SCAN_BUS = 1;
constexpr u8 SCAN_TARGET = 3;
constexpr u8 SCAN_LUN = 4;

// Task-management support flags (configuration table word 100).
constexpr u32 TMF_SUPPORTED = 0x00001;
constexpr u32 TMF_IT_NEXUS_RESET = 0x00004;
constexpr u32 TMF_ABORT_TASK_FLAG = 0x00008;
constexpr u32 TMF_ABORT_TASK_SET_FLAG = 0x00010;
constexpr u32 TMF_CLEAR_ACA_FLAG = 0x00020;
constexpr u32 TMF_CLEAR_TASK_SET_FLAG = 0x00040;
constexpr u32 TMF_QUERY_TASK_FLAG = 0x00080;
constexpr u32 TMF_QUERY_TASK_SET_FLAG = 0x00100;
constexpr u32 TMF_QUERY_ASYNC_EVENT_FLAG = 0x00200;
constexpr u32 TMF_TAG_MASKS = 0x10000;
constexpr u32 TMF_LOGICAL_UNIT_RESET = 0x20000;
// Functions on the whole task set: only LUN 0 of a SAS disk takes them.
constexpr u32 TMF_TASK_SET_FLAGS =
    TMF_ABORT_TASK_SET_FLAG | TMF_CLEAR_TASK_SET_FLAG | TMF_QUERY_TASK_SET_FLAG;
// The three flags are 0x010, 0x040 and 0x100; a change to any of them stops the build here.
static_assert(TMF_TASK_SET_FLAGS == 0x150);

// LUN bytes.
constexpr u8 LUN_ADDRESSING_SHIFT = 6;
constexpr u8 LUN_ADDRESSING_VOLUME = 1;
constexpr u8 LUN_PATH_GIVEN = 0x80;
constexpr u8 LUN_PATH_MASK = 0x07;
constexpr u8 LUN_DRIVE_MASK = 0x3F;

// Polls of a device answer: 49 sleeps of 10 ticks.
constexpr u32 ANSWER_POLLS = 49;
constexpr u32 ANSWER_POLL_TICKS = 10;

constexpr u8 INQUIRY_TYPE_SEQUENTIAL = 1;
constexpr u8 INQUIRY_TYPE_OPTICAL = 5;
constexpr u32 LU_RESET_LU_FAILED = 238;
// The command status of a task-management function the device answered (a query found the task).
constexpr u16 CISS_TMF_ANSWERED = 13;
constexpr u8 MESSAGE_OFFENCE_OFFSET = 24;  // CDB byte 0

// One decoded message, built on the stack by bmic_MessageRequest and handed to the handlers. lun
// points into the host's command buffer, so it is good only while the host command is held. drive
// is signed, and the handlers that use it as an index check its range before turning it into u32.
struct message {
  logical_request* L;
  const u8* lun;
  u8 msg;
  u8 type;
  u16 bus;
  u32 tag_low;
  u32 tag_high;
  s32 drive;  // from the LUN's bytes 6-7; -256 and up
  u8 target_lun;
  bool path_valid;
  u8 path;  // PAL_ACTIVE_PATH when the LUN names none
};

// The parent is a list buffer only for requests of the CISS transport, so check transport_id and a
// non-null parent before calling this.
ciss_list_buffer* buffer_of(const logical_request* L) {
  return static_cast<ciss_list_buffer*>(L->host.parent);
}

// Reads the configuration table anew at each call, so a handler goes by the support flags as they
// stand at that moment.
u32 cfg_word(u32 offset) { return zbytes::le32(ciss_cfg_tbl + offset); }

// The range test comes first, so a number past the table reads as absent instead of indexing
// beyond it.
bool is_present_disk(u32 d) { return d < DRIVE_PARAMS_COUNT && drive_params[d].drive_present; }
bool is_non_disk(u32 d) {
  return d < DRIVE_PARAMS_COUNT && drive_params[d].non_disk_device_present;
}
// A device number out of range and a device without an entry both give PAL_DEV_CLEARED, so callers
// need no null check of their own.
u8 pal_type(u32 d) {
  const pal_device_info* e = d < PAL_MAX_DEVICES ? pal_entry(d) : nullptr;
  return e ? e->DeviceType : PAL_DEV_CLEARED;
}
// Type 0 counts as SAS too, which lets such a disk keep the task-set functions in task_management.
bool is_sas(u32 d) { return pal_type(d) == PAL_DEV_SAS || pal_type(d) == 0; }

// The path the LUN names, checked against the device's paths; the active path when none.
bool resolve_path(message& m) {
  // Byte 5 = 0x81 names path 1. Byte 5 = 0x01 lacks the flag, so its low bits are ignored and the
  // active path is used.
  if (!(m.lun[5] & LUN_PATH_GIVEN)) {
    m.path = PAL_ACTIVE_PATH;
    return true;
  }
  const u8 p = m.lun[5] & LUN_PATH_MASK;
  if (p >= PAL_MAX_PATHS) return false;
  const pal_device_info* e = m.drive >= 0 && m.drive < static_cast<s32>(PAL_MAX_DEVICES)
                                 ? pal_entry(static_cast<u32>(m.drive))
                                 : nullptr;
  // A device without an entry gets only the range check above. A false result is kept in
  // path_valid, and each handler that needs a path refuses on it.
  if (e && !pal_path_present(e, p)) return false;
  m.path = p;
  return true;
}

// ---- volumes --------------------------------------------------------------------------------

u32 volume_lun_reset(message& m) {
  // Resets a volume without resetting a drive: the other host requests are quiesced, then a reset
  // unit attention is left pending for the volume. Any message to a volume address other than a
  // logical-unit reset is invalid.
  logical_request* L = m.L;
  // Byte 1 gives the upper six bits: bytes 0 and 1 of 2 and 1 name volume 1 * 256 + 2 = 258.
  const u32 volume = (m.lun[1] & 0x3Fu) * 256u + m.lun[0];
  if (m.msg != MSG_RESET || m.type != RESET_LOGICAL_UNIT) return CISS_CMD_INVALID;
  // unit holds eight bits, so larger numbers are held at 255; a plain cast would turn volume 258
  // into unit 2.
  L->unit = static_cast<u8>(volume < 256 ? volume : 255);
  UART_Print(0, "LUN Reset from host for unit U%02u (cmds=%u, logical_io_count=%u)\n", volume,
             ParseVars.cmds.load(), logical_io_count());
  // Covers a configuration that is not loaded or is empty, a number above 63 and an unused unit.
  // The refusal travels as a CHECK CONDITION with ILLEGAL REQUEST sense, so the command status
  // returned is still success.
  if (!ris_loaded() || ris_volume_count() == 0 || volume > 63 ||
      ris_unit_volume_state(volume) == VOLUME_STATE_UNUSED) {
    if (u8* sense = host_transport_set_scsi_resp_data(&L->host, hw::SCSI_STATUS_CHECK_CONDITION,
                                                      hw::SENSE_FIXED_LENGTH))
      build_internal_scsi_response_data(sense, hw::SK_ILLEGAL_REQUEST, hw::ASC_LUN_NOT_SUPPORTED,
                                        0);
    L->status = BMIC_STATUS_INVALID;
    return CISS_CMD_SUCCESS;
  }
  (void)quiesce_other_host_requests(L, 0);
  (void)SetPendingUAcondition(volume, UA_RESET);
  return CISS_CMD_SUCCESS;
}

// ---- task management ------------------------------------------------------------------------

struct tag_search {
  // A tag is compared in two 32-bit halves, each under its own mask.
  u32 low, high;
  u32 mask_low, mask_high;  // bits kept
};

// The outstanding pass-through request of drive d whose host command carries the tag, or null.
physical_request* find_task(u32 d, const tag_search& t) {
  // The list's spin lock is taken inside mrv_guard and both are held for the whole walk. Code that
  // nests the two the other way round could deadlock with this.
  mrv_guard lock;
  os_spin_guard g(&preq_timeout_Lock);
  for (physical_request* r = PreqTimeoutList.outstanding_physicals_head; r; r = r->next_outst) {
    if (r->actual_drive != d || r->originator_code != ORIG_PASS_THROUGH) continue;
    const logical_request* L = r->logical;
    // The transport test has to come before buffer_of, which casts the parent without checking it.
    if (!L || L->host.transport_id != HOST_TRANSPORT_CISS || !L->host.parent) continue;
    const u8* c = buffer_of(L)->host_command;
    if (!c) continue;
    const u32 low = zbytes::le32(c + CL_TAG) & t.mask_low;
    const u32 high = zbytes::le32(c + CL_TAG + 4) & t.mask_high;
    // Both sides are masked. With a kept mask of ~3, tags 0x104 and 0x107 compare equal, and the
    // first match on the list is returned.
    if (low == (t.low & t.mask_low) && high == (t.high & t.mask_high)) return r;
  }
  return nullptr;
}

// Waits while the device's busy bit of a query is set: false when it stayed set.
bool wait_answer(u32 d, u32 busy_bit) {
  // A device whose entry is gone counts as answered, since it has no busy bit left to wait for.
  for (u32 i = 0; i < ANSWER_POLLS; ++i) {
    const pal_device_info* e = pal_entry(d);
    if (!e || !(e->ExtdDevState & busy_bit)) return true;
    (void)OS_sleep(ANSWER_POLL_TICKS);
  }
  // Looks once more after the last sleep, so an answer that came during it is not reported as a
  // timeout.
  const pal_device_info* e = pal_entry(d);
  return !e || !(e->ExtdDevState & busy_bit);
}

// Lets the host tell the two outcomes of a query apart: a nonzero answer gives status 13, and zero
// gives plain success.
u16 answered(u8 answer) { return answer ? CISS_TMF_ANSWERED : u16{CISS_CMD_SUCCESS}; }

u16 task_management(message& m) {
  // Only devices 0 to 31 take task management. The conversion to u32 below relies on negative
  // drives being turned away here.
  if (m.drive < 0 || m.drive > 31 || !m.path_valid) return CISS_CMD_INVALID;
  const u32 d = static_cast<u32>(m.drive);
  // A local copy of the supported functions, so bits can be taken away for this one device without
  // changing the table.
  u32 flags = cfg_word(CFG_TASK_MGMT_SUPPORT);
  if (is_present_disk(d)) {
    // A disk behind a nonzero LUN, or one that is not SAS, loses the three task-set functions; the
    // others stay. A non-disk device keeps them all.
    if (m.target_lun != 0 || !is_sas(d)) flags &= ~TMF_TASK_SET_FLAGS;
  } else if (!is_non_disk(d)) {
    return CISS_CMD_INVALID;
  }
  if (!(flags & TMF_SUPPORTED)) return CISS_CMD_INVALID;
  const u8 lun = m.target_lun;

  tag_search t{m.tag_low, m.tag_high, ~0u, ~0u};
  if (flags & TMF_TAG_MASKS) {
    // Set bits in the table mark tag bits to ignore, and the search mask holds the bits to keep,
    // hence the inversion. A table mask of 0 compares the whole tag.
    t.mask_low = ~cfg_word(CFG_TASK_MGMT_TAG_MASK);
    t.mask_high = ~cfg_word(CFG_TASK_MGMT_TAG_MASK + 4);
  }
  // False when masking leaves nothing to search for: with a table mask of 3 in the low word, tag 2
  // becomes 0. Query task and abort task refuse such a tag when masks are in use.
  const bool tag_usable = (t.low & t.mask_low) != 0 || (t.high & t.mask_high) != 0;

  switch (m.type) {
    case TMF_ABORT_TASK_SET:
      if (!(flags & TMF_ABORT_TASK_SET_FLAG)) return CISS_CMD_INVALID;
      return PAL_API_AbortTaskSet(d, m.path, lun) == 0 ? CISS_CMD_SUCCESS : CISS_CMD_ABORT_FAILED;
    case TMF_CLEAR_ACA:
      if (flags & TMF_CLEAR_ACA_FLAG) UART_Print(0, "FAILED: CLEAR ACA not implemented\n");
      return CISS_CMD_INVALID;
    case TMF_CLEAR_TASK_SET:
      if (!(flags & TMF_CLEAR_TASK_SET_FLAG)) return CISS_CMD_INVALID;
      return PAL_API_ClearTaskSet(d, m.path, lun) == 0 ? CISS_CMD_SUCCESS : CISS_CMD_ABORT_FAILED;
    case TMF_QUERY_TASK: {
      if (!(flags & TMF_QUERY_TASK_FLAG)) return CISS_CMD_INVALID;
      if ((flags & TMF_TAG_MASKS) && !tag_usable) return CISS_CMD_INVALID;
      physical_request* r = find_task(d, t);
      // Success is how a query says that the task is not outstanding on this drive; a task the
      // device still knows gives status 13.
      if (!r) {
        UART_Print(0, "Tag not found D%03u\n", d);
        return CISS_CMD_SUCCESS;
      }
      u8 answer = 0;
      // Uses the LUN stored in the request that was found, not the one in the message, so the
      // query goes to the logical unit the task was sent to.
      if (PAL_API_QueryTask(d, m.path, r->scsi_lun, &r->PALPhyReq, &answer) != 0) {
        UART_Print(0, "PAL_API_QueryTask returned UNSUCCESSFUL\n");
        return CISS_CMD_SUCCESS;
      }
      if (!wait_answer(d, EXTSTATE_QUERY_TASK)) return CISS_CMD_TIMEOUT;
      return answered(answer);
    }
    case TMF_QUERY_TASK_SET: {
      if (!(flags & TMF_QUERY_TASK_SET_FLAG)) return CISS_CMD_INVALID;
      u8 answer = 0;
      if (PAL_API_QueryTaskSet(d, m.path, lun, &answer) != 0) {
        UART_Print(0, "PAL_API_QueryTaskSet returned UNSUCCESSFUL\n");
        return CISS_CMD_SUCCESS;
      }
      if (!wait_answer(d, EXTSTATE_QUERY_TASK_SET)) return CISS_CMD_TIMEOUT;
      return answered(answer);
    }
    case TMF_QUERY_ASYNC_EVENT: {
      if (!(flags & TMF_QUERY_ASYNC_EVENT_FLAG)) return CISS_CMD_INVALID;
      u8 sense[hw::SENSE_FIXED_LENGTH] = {};
      if (PAL_API_QueryAsyncEvent(d, m.path, lun, nullptr, sense) != 0) {
        UART_Print(0, "PAL_API_QueryAsyncEvent returned UNSUCCESSFUL\n");
        return CISS_CMD_SUCCESS;
      }
      if (!wait_answer(d, EXTSTATE_QUERY_ASYNC_EVENT)) return CISS_CMD_TIMEOUT;
      const u8 answer = sense[0];
      if (u8* s = host_transport_set_scsi_resp_data(&m.L->host, answer, hw::SENSE_FIXED_LENGTH))
        build_internal_scsi_response_data(s, answer, sense[12], sense[13]);
      return answered(answer);
    }
    case TMF_ABORT_TASK: {
      if (!(flags & TMF_ABORT_TASK_FLAG)) return CISS_CMD_INVALID;
      if ((flags & TMF_TAG_MASKS) && !tag_usable) return CISS_CMD_INVALID;
      physical_request* r = find_task(d, t);
      // A task that is no longer outstanding leaves nothing to abort, so the host gets success.
      if (!r) {
        UART_Print(0, "TAG not match D%03u! :", d);
        return CISS_CMD_SUCCESS;
      }
      return PAL_API_AbortTask(d, m.path, r->scsi_lun, &r->PALPhyReq) == 0 ? CISS_CMD_SUCCESS
                                                                           : CISS_CMD_UNABORTABLE;
    }
    default:
      sob_alert("FAILED: Illegal TMF Type=0x%X\n", m.type);
      return CISS_CMD_INVALID;
  }
}

// ---- resets ---------------------------------------------------------------------------------

u16 refuse(logical_request* L) {
  // Marks the request as invalid and also returns the command status, so a reset handler can
  // refuse in one statement.
  L->status = BMIC_STATUS_INVALID;
  return CISS_CMD_INVALID;
}

u16 bus_reset(message& m) {
  const u32 roots = PALMGR.PALRootCount;
  // Bus n from 1 up reaches root n - 1, so bus 2 resets root 1; bus 0 goes to root 0. With no
  // roots, bus 0 succeeds without doing anything and any other bus is refused.
  if (m.bus == 0) {
    if (roots == 0) return CISS_CMD_SUCCESS;
    UART_Print(0, "vScsiReset: Adapter %u bus reset on SCSI_RESET\n", 0u);
    if (PAL_API_ResetAllPorts(0) != 0) {
      UART_Print(0, "FAILED: vScsiReset: PAL_API_ResetAllPorts for bus=%u\n", 0u);
      // A port reset that the PAL refuses goes to HAL_LockUp and is not reported as a failed
      // message.
      HAL_LockUp(LU_PORT_RESET_REFUSED, 0, nullptr, __func__, __FILE__, __LINE__);
    }
    return CISS_CMD_SUCCESS;
  }
  if (m.bus > roots) return refuse(m.L);
  const u8 root = static_cast<u8>(m.bus - 1);
  UART_Print(0, "vScsiReset: Adapter %u bus reset on SCSI_RESET\n", root);
  if (PAL_API_ResetAllPorts(root) != 0) {
    UART_Print(0, "FAILED: vScsiReset: PAL_API_ResetAllPorts for one bus=%u\n", m.bus);
    HAL_LockUp(LU_PORT_RESET_REFUSED, m.bus, nullptr, __func__, __FILE__, __LINE__);
  }
  return CISS_CMD_SUCCESS;
}

u16 target_reset(message& m) {
  const s32 d = m.drive;
  // Any present disk may be reset, but among non-disk devices only enclosure processors, tapes and
  // optical drives. The type is the low five bits of INQUIRY byte 0. The range test stands first
  // because the later terms index drive_params with d.
  const bool ok = d >= 0 && d <= 31 &&
                  (is_present_disk(static_cast<u32>(d)) ||
                   (is_non_disk(static_cast<u32>(d)) &&
                    (pal_type(static_cast<u32>(d)) == PAL_DEV_SEP ||
                     (drive_params[d].inquiry_data[0] & 0x1F) == INQUIRY_TYPE_SEQUENTIAL ||
                     (drive_params[d].inquiry_data[0] & 0x1F) == INQUIRY_TYPE_OPTICAL)));
  if (!ok) {
    UART_Print(0, "FAILED: vScsiReset: RESET_TARGET drive and LUN check\n");
    return refuse(m.L);
  }
  if (!m.path_valid) return refuse(m.L);
  if (PAL_API_ResetDevice(static_cast<u32>(d), m.path) != 0) {
    UART_Print(0, "FAILED: vScsiReset: PAL_API_ResetDevice failure on D%03u\n", d);
    HAL_LockUp(LU_PAL_RESET_FAILED, static_cast<u32>(d), nullptr, __func__, __FILE__, __LINE__);
  }
  return CISS_CMD_SUCCESS;
}

u16 logical_unit_reset(message& m) {
  // Both bits must be set in the table: the general support bit and the one for this kind of
  // reset.
  if ((cfg_word(CFG_TASK_MGMT_SUPPORT) & (TMF_LOGICAL_UNIT_RESET | TMF_SUPPORTED)) !=
      (TMF_LOGICAL_UNIT_RESET | TMF_SUPPORTED))
    return refuse(m.L);
  const s32 d = m.drive;
  // A non-disk device takes LUNs below its count, and a count of 0 is treated as 1: with 4 LUNs 0
  // to 3 pass, and with 0 only LUN 0 does. A disk takes LUN 0 only.
  const bool ok = d >= 0 && d <= 31 &&
                  ((is_non_disk(static_cast<u32>(d)) &&
                    m.target_lun < std::max<u8>(drive_params[d].lun_cnt, 1)) ||
                   (is_present_disk(static_cast<u32>(d)) && m.target_lun == 0));
  if (!ok) {
    UART_Print(0, "FAILED: vScsiReset: RESET_LOGUNIT Drive and LUN check\n");
    return refuse(m.L);
  }
  if (!m.path_valid) return refuse(m.L);
  if (reset_logical_unit(static_cast<u32>(d), m.path, m.target_lun) != 0) {
    UART_Print(0, "FAILED: vScsiReset: PAL_API_ResetLU failure on D%03u LUN=%u\n", d, m.target_lun);
    HAL_LockUp(LU_RESET_LU_FAILED, static_cast<u32>(d), nullptr, __func__, __FILE__, __LINE__);
  }
  return CISS_CMD_SUCCESS;
}

u16 it_nexus_reset(message& m) {
  if ((cfg_word(CFG_TASK_MGMT_SUPPORT) & (TMF_IT_NEXUS_RESET | TMF_SUPPORTED)) !=
      (TMF_IT_NEXUS_RESET | TMF_SUPPORTED))
    return refuse(m.L);
  const s32 d = m.drive;
  if (d < 0 || d > 31 ||
      (!is_present_disk(static_cast<u32>(d)) && !is_non_disk(static_cast<u32>(d))))
    return refuse(m.L);
  if (!m.path_valid) return refuse(m.L);
  const u32 dev = static_cast<u32>(d);
  // Unlike the other device resets here, a refusal is reported to the host as a hardware error and
  // the controller carries on.
  if (PAL_API_DeviceITNexusReset(dev, m.path) != 0) {
    UART_Print(0, "FAILED: vScsiReset: PAL_API_DeviceITNexusReset D%03u\n", d);
    m.L->status = BMIC_STATUS_FAILED;
    return CISS_CMD_HARDWARE_ERROR;
  }
  // The call above only starts the reset, so its end is awaited by watching the in-progress bit. A
  // device whose entry disappears ends the wait and counts as success.
  for (u32 i = 0; i < ANSWER_POLLS; ++i) {
    const pal_device_info* e = pal_entry(dev);
    if (!e || !(e->DevState & DEVSTATE_RESET_IN_PROGRESS)) break;
    (void)OS_sleep(ANSWER_POLL_TICKS);
  }
  const pal_device_info* e = pal_entry(dev);
  // The in-progress bit is tested before the failure bit, so a reset that is still running is
  // reported as a timeout and not as a result.
  if (e && (e->DevState & DEVSTATE_RESET_IN_PROGRESS)) return CISS_CMD_TIMEOUT;
  if (e && (e->ExtdDevState & EXTSTATE_ITN_RESET_FAILED)) {
    m.L->status = BMIC_STATUS_FAILED;
    return CISS_CMD_HARDWARE_ERROR;
  }
  return CISS_CMD_SUCCESS;
}

// ---- scans ----------------------------------------------------------------------------------

u16 scan(const message& m) {
  switch (m.type) {
    case SCAN_ALL: {
      const u8 suppression = disable_hot_plug_events.load();
      // Scans only when both bits of 0x81 are set and discovery is complete: 0x81 passes, 0x01
      // does not. Otherwise the host gets success and no scan is made.
      if ((suppression & 0x81) != 0x81 || !is_device_discovery_complete()) return CISS_CMD_SUCCESS;
      UART_Print(0, "\n");
      UART_disable_timestamps();
      // Hot-plug events are let through for the length of the scan. The 1 stored at the end leaves
      // out bit 0x80, so another scan-all returns early until that bit is set again.
      disable_hot_plug_events.store(0);
      UART_Print(0, "%s: Scanning devices\n", "MsgReq_ScanAll");
      // The monitor data, the device listing and the LEDs are refreshed only after a scan that
      // worked. A failed scan shows on the console alone; the host still gets success.
      if (scan_devices() == 0) {
        diag_io.read_monitor_data_for_all_drives();
        display_discovered_device_info();
        update_drive_leds(0xFFFF);
      } else {
        UART_Print(0, "Scanning devices failed; aborting...\n");
      }
      UART_enable_timestamps();
      UART_Print(0, "\n");
      disable_hot_plug_events.store(1);
      return CISS_CMD_SUCCESS;
    }
    case SCAN_BUS:
      UART_Print(0, "MsgReq_ScanSpecifiedBus NOT IMPLEMENTED YET\n");
      return CISS_CMD_INVALID;
    case SCAN_TARGET:
      UART_Print(0, "MsgReq_ScanTarget NOT IMPLEMENTED YET\n");
      return CISS_CMD_INVALID;
    case SCAN_LUN:
      UART_Print(0, "MsgReq_ScanLun NOT IMPLEMENTED YET\n");
      return CISS_CMD_INVALID;
    default:
      return CISS_CMD_INVALID;
  }
}

}  // namespace

u32 reset_logical_unit(u32 device, u8 path, u16 lun) {
  // A SATA drive has no logical-unit reset of its own, so the whole device is reset and lun is not
  // used.
  if (pal_type(device) == PAL_DEV_SATA) return PAL_API_ResetDevice(device, path);
  return PAL_API_ResetLU(device, path, lun);
}

// Decodes the host's message, picks the handler by the LUN's addressing mode and CDB byte 0, and
// turns the handler's outcome into the command status. It returns 0 only for the controller reset,
// which sends its own completion; every other way out returns 1.
u32 bmic_MessageRequest(logical_request* L) {
  // Everything below reads the host's command buffer, so a request that did not come from the CISS
  // transport with a command attached is refused first.
  if (!(L->request_type & RT_CISS_REQUEST) || L->host.transport_id != HOST_TRANSPORT_CISS ||
      !L->host.parent || !buffer_of(L)->host_command) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  const u8* c = buffer_of(L)->host_command;
  message m{};
  m.L = L;
  m.lun = c + CL_LUN;
  m.msg = L->cdb[0];
  m.type = L->cdb[1];
  // The bus is big-endian in bytes 6 and 7, so 0 and 2 give bus 2. It overlaps the little-endian
  // tag in bytes 4 to 11; the message type decides which of the two means something.
  m.bus = static_cast<u16>(L->cdb[6] << 8 | L->cdb[7]);
  m.tag_low = zbytes::le32(L->cdb + 4);
  m.tag_high = zbytes::le32(L->cdb + 8);
  m.target_lun = m.lun[4];

  u16 outcome = CISS_CMD_SUCCESS;
  // The top two bits of LUN byte 3 hold the addressing mode: 0x40 >> 6 is 1, a volume.
  if ((m.lun[3] >> LUN_ADDRESSING_SHIFT) == LUN_ADDRESSING_VOLUME) {
    outcome = volume_lun_reset(m);
  } else {
    // The drive of a reset comes from the LUN when it names one, else from the bus field.
    const bool lun_names_drive = (m.lun[7] & LUN_DRIVE_MASK) != 0;
    if (m.msg == MSG_TASK_MANAGEMENT || lun_names_drive)
      m.drive = extract_drive_from_lun_address(m.lun + 6);
    else
      m.drive = m.bus;
    // Needs m.drive, so it comes after the choice above. The result is not acted on here, because
    // bus resets, scans and the no-op use no path.
    m.path_valid = resolve_path(m);
    switch (m.msg) {
      case MSG_TASK_MANAGEMENT:
        outcome = task_management(m);
        break;
      case MSG_RESET:
        switch (m.type) {
          case RESET_CONTROLLER:
            (void)bmic_reset_command(L);
            // Leaves before the shared status code at the end, because the reset has dealt with
            // the request's completion itself.
            return 0;
          case RESET_BUS:
            outcome = bus_reset(m);
            break;
          case RESET_TARGET:
            outcome = target_reset(m);
            break;
          case RESET_LOGICAL_UNIT:
            outcome = logical_unit_reset(m);
            break;
          case RESET_IT_NEXUS:
            outcome = it_nexus_reset(m);
            break;
          default:
            UART_Print(0, "FAILED: vScsiReset: Bad reset type=%u\n", m.type);
            outcome = refuse(L);
            break;
        }
        break;
      case MSG_SCAN:
        outcome = scan(m);
        break;
      // Does nothing on purpose: outcome is still success, which is the whole answer to a no-op.
      case MSG_NO_OP:
        break;
      default:
        outcome = CISS_CMD_INVALID;
        break;
    }
  }

  if (outcome != CISS_CMD_SUCCESS) {
    UART_Print(0, "Failed Message Request: Opcode=0x%02X Message_type=0x%02X status=0x%02X\n",
               m.msg, m.type, outcome);
    BuildInvalidCISSCmdInfo("Message Request failed", buffer_of(L), MESSAGE_OFFENCE_OFFSET, 1,
                            m.msg);
  }
  // Comes after BuildInvalidCISSCmdInfo, so the handler's outcome is the last command status
  // written here.
  host_transport_set_cmd_status(&L->host, outcome, 0);
  return 1;
}

u32 bmic_reset_command(logical_request* L) {
  // Set before anything is waited for, so that new commands are turned away while the loop below
  // drains the old ones.
  reset_command_pending.store(1);
  bkgnd_pal.background_suspend();
  // Every other host request ends first, and no stripe stays locked.
  for (;;) {
    (void)quiesce_other_host_requests(L, 0);
    // The count is copied under ST_Lock and the lock is dropped before sleeping, so stripe holders
    // can get in to release theirs. Each turn quiesces the host requests again, and the loop has
    // no time limit: it ends only once no stripe is locked.
    u32 locked = 0;
    {
      os_spin_guard g(&ST_Lock);
      locked = StripeLockVars.locked_stripes;
    }
    if (locked == 0) break;
    (void)OS_sleep(1);
  }
  // A held event-notification request is answered before the controller goes away.
  if (event_notifier_snapshot().request_held) _log_event(0, 0, 3, 0, 0, 0, 0, 0);
  // What waits unparsed on the inbound list would never be answered: it ends now, and the
  // intake refuses every command that comes after (reset_command_pending).
  ciss_refuse_inbound(CISS_CMD_UNSOLICITED_ABORT);
  // The host is told of success before the reset starts, since no reply follows afterwards.
  // Internal requests, and those without a parent, have no host command to complete.
  if (!(L->request_type & RT_INTERNAL) && L->host.parent) {
    host_transport_set_cmd_status(&L->host, CISS_CMD_SUCCESS, 0);
    host_transport_notify_completion(&L->host);
  }
  reset_controller(1, 0);
  // Only the firmware's stop ends the parked reset: the request goes with the pools.
  return 0;
}

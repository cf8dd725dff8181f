// Drive dispatch: the gates, the command time-outs, the send; failing what a drive still holds.
#include "firmware/io/drive_dispatch.h"

#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/io/completion.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/timeout_list.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/runtime/run_flags.h"
#include "hw/scsi.h"
#include "hw/scsi_cdb.h"

namespace {

// physical_request::request_type values that are not SAS/SATA commands.
// The logical request types whose commands may watch their latency (set_request_timer).
constexpr u32 LREQ_TYPE_LATENCY_WATCH = LREQ_TYPE_TIMED | LREQ_TYPE_TIMED_READ;
// READ(10)/(16) byte 1: force unit access, so a throttled host read during a rebuild does not
// come from a drive cache the rebuild's writes bypass.
constexpr u8 CDB_SERVICE_ACTION_MASK = 0x1F;
// Root protocols that take no force-unit-access bit.
constexpr u32 PAL_PROTOCOL_NO_FUA_A = 2;
constexpr u32 PAL_PROTOCOL_NO_FUA_B = 3;
// A drive being failed whose adapter is gone: its commands are ended as the layer would.
constexpr u8 PAL_ADAPTER_STATE_FAILED = PAL_ADAPTER_FAILED;
constexpr u32 LU_FAIL_RESET_DEVICE = LU_PAL_RESET_FAILED;  // 171
constexpr u32 LU_FAIL_ABORT_TASK_SET = 168;

bool is_read(u8 op) { return op == hw::SCSI_READ_10 || op == hw::SCSI_READ_16; }
bool is_write(u8 op) { return op == hw::SCSI_WRITE_10 || op == hw::SCSI_WRITE_16; }

// The transfer length of a READ or WRITE (10) or (16); 0 for any other command.
u32 transfer_blocks(const physical_request* r) {
  return is_read(r->cdb[0]) || is_write(r->cdb[0]) ? r->block_count : 0;
}

bool is_probe(const u8* c) {
  switch (c[0]) {
    case hw::SCSI_TEST_UNIT_READY:
    case hw::SCSI_REQUEST_SENSE:
    case hw::SCSI_INQUIRY:
    case hw::SCSI_MODE_SENSE_6:
    case hw::SCSI_READ_CAPACITY_10:
    case hw::SCSI_LOG_SENSE:
      return true;
    case hw::SCSI_SERVICE_ACTION_IN_16:
      return (c[1] & CDB_SERVICE_ACTION_MASK) == hw::SCSI_SAI_READ_CAPACITY_16;
    default:
      return false;
  }
}

u32 request_type_of(const physical_request* r) { return r->logical ? r->logical->request_type : 0; }

int refuse(physical_request* r, int code) {
  r->stripe_reject = static_cast<u8>((r->stripe_reject & PREQ_STRIPE_OPERATION_MASK) |
                                     (code << PREQ_REJECT_CODE_SHIFT));
  return code;
}

// Ends a request that cannot be sent: an internal command straight to its completion, anything
// else through the physical completion (which may hand it to error recovery).
int complete_unsent(physical_request* r) {
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_NO_PATH;
  mrv_drop_scope unlocked;
  if (r->originator_code == ORIG_INTERNAL_COMMAND) {
    to_completion_task(r);
  } else {
    physical_request_complete(r);
  }
  return QDR_SENT;
}

bool driver_disabled_exempt(const physical_request* r) {
  if (r->originator_code != ORIG_INTERNAL_COMMAND) return false;
  const logical_request* l = r->logical;
  return !l || l == bus_reset_recovery_logical || l->wake_id == 0 || l->wake_id == 1;
}

bool rebuild_throttles(const physical_request* r, const drive_parms& dp) {
  if (!load_relaxed(IoPathVars.rebuild_running) || rebuild_depth(dp) == 0) return false;
  const u32 type = request_type_of(r);
  return r->logical && (type & LREQ_TYPE_HOST_VOLUME_IO) &&
         !(type & (LREQ_TYPE_REBUILD | LREQ_TYPE_SUSPENDED_TASK));
}

// The time-out the command is sent with, and whether it counts as a long command.
u32 dispatch_timeout(physical_request* r, u32 d) {
  const u32 t = drive_command_timeout(r, pal_drive_io[d].outstanding.load());
  r->queue_flags = 0;
  if (r->originator_code == ORIG_PASS_THROUGH || (request_type_of(r) & LREQ_TYPE_OWN_TIMEOUT)) {
    // The time-out the caller asked for, kept apart from the deadline the list stores in
    // timeout_value, so that a retry asks for the same time-out again.
    if (r->timeout_seconds == 0) r->timeout_seconds = r->timeout_value;
    return r->timeout_seconds;
  }
  if (load_relaxed(IoPathVars.fixed_drive_timeout)) return DRIVE_TIMEOUT_LONG;
  if (t > DRIVE_TIMEOUT_NORMAL) {
    r->queue_flags = PREQ_QUEUE_LONG_CMD;
    pal_drive_io[d].long_cmds.fetch_add(1);
    return t;
  }
  if (pal_drive_io[d].long_cmds.load() != 0) return DRIVE_TIMEOUT_LONG;
  return t;
}

}  // namespace

u32 drive_command_timeout(const physical_request* r, u32 outstanding) {
  const u8* c = r->cdb;
  switch (c[0]) {
    case hw::SCSI_REASSIGN_BLOCKS:
    case hw::SCSI_SYNCHRONIZE_CACHE_10:
    case hw::SCSI_SYNCHRONIZE_CACHE_16:
      return DRIVE_TIMEOUT_LONG;
    case hw::SCSI_WRITE_BUFFER:
      return DRIVE_TIMEOUT_FIRMWARE;
    case hw::SCSI_READ_10:
    case hw::SCSI_WRITE_10:
    case hw::SCSI_READ_16:
    case hw::SCSI_WRITE_16:
      return transfer_blocks(r) <= DRIVE_TIMEOUT_NORMAL_BLOCKS_MAX ? DRIVE_TIMEOUT_NORMAL
                                                                   : DRIVE_TIMEOUT_LONG;
    default:
      break;
  }
  if (is_probe(c)) return outstanding == 0 ? DRIVE_TIMEOUT_SHORT : DRIVE_TIMEOUT_NORMAL;
  return DRIVE_TIMEOUT_NORMAL;
}

int queue_drive_request(physical_request* r) {
  const u32 d = r->actual_drive;
  if (d >= IO_MAX_DRIVES) return refuse(r, QDR_DEVICE_BUSY);
  drive_parms& dp = drive_params[d];
  mrv_guard lock;
  pal_device_info* e = pal_entry(d);
  // A drive that has left the table takes nothing again: waiting for it would be for ever.
  if (!pal_present(e)) return complete_unsent(r);

  const u32 limit = __atomic_load_n(&dp.qdepth_limit, __ATOMIC_RELAXED);
  if (limit != 0 && pal_drive_io[d].outstanding.load() >= limit) return refuse(r, QDR_QUEUE_FULL);

  if (r->originator_code != ORIG_PASS_THROUGH) r->path = PAL_API_GetDevicePath(d);
  if (r->path >= PAL_MAX_PATHS) return refuse(r, QDR_DEVICE_BUSY);
  const pal_dev_path_info& path = e->Path[r->path];
  r->PALPhyReq.UserCmdPtr = r;
  r->PALPhyReq.RequestType = r->request_type == PREQ_TYPE_SMP       ? PAL_REQ_TYPE_SMP
                             : r->request_type == PREQ_TYPE_ADAPTER ? PAL_REQ_TYPE_ADAPTER
                                                                    : PAL_REQ_TYPE_SAS;
  r->bus_id = path.RootIndex;
  r->PALPhyReq.PALRootPtr = path.PALRootPtr;
  r->PALPhyReq.Handle = path.Handle;

  if (load_relaxed(PalIoVars.sas_io_is_halted)) return refuse(r, QDR_HALTED);

  if (e->DevState != 0) {
    const bool internal = r->originator_code == ORIG_INTERNAL_COMMAND;
    if ((e->DevState & DEVSTATE_FAILED) || (internal && (e->DevState & DEVSTATE_REMOVAL_PENDING)))
      return complete_unsent(r);
    return refuse(r, QDR_DEVICE_BUSY);
  }

  // The adapter is being reset: its commands wait until the reset completes.
  if (path.PALRootPtr && path.PALRootPtr->AdapterState == PAL_ADAPTER_IN_RESET)
    return refuse(r, QDR_ADAPTER_RECOVERY);
  if (load_relaxed(IoPathVars.bus_reset_recovery_active)) {
    if (r->bus_id < IO_MAX_ADAPTERS && bus_reset_delay_counter[r->bus_id] != 0)
      return refuse(r, QDR_ADAPTER_RECOVERY);
    if (pal_drive_io[d].reset_recovery.load() &&
        !(r->logical && r->logical == bus_reset_recovery_logical))
      return refuse(r, QDR_DRIVE_RECOVERY);
  }

  if (dp.media_error_count != 0 && bkgnd_pal.short_circuit_ure(r) != 0) {
    mrv_drop_scope unlocked;
    physical_request_complete(r);
    return QDR_SENT;
  }

  if (PalIoVars.driver_disabled.load() && !driver_disabled_exempt(r)) return refuse(r, QDR_HALTED);

  if (rebuild_throttles(r, dp)) {
    if (pal_drive_io[d].outstanding.load() > rebuild_depth(dp)) return refuse(r, QDR_QUEUE_FULL);
    if (r->originator_code != ORIG_INTERNAL_COMMAND && bkgnd_pal.is_disk_io_quiesced_for_rebuild(d))
      return refuse(r, QDR_QUEUE_FULL);
    const u32 protocol = path.PALRootPtr ? path.PALRootPtr->Protocol : 0;
    if (is_read(r->cdb[0]) && protocol != PAL_PROTOCOL_NO_FUA_A &&
        protocol != PAL_PROTOCOL_NO_FUA_B)
      r->cdb[1] |= hw::SCSI_CDB_FUA;
  }

  if (!path.PALRootPtr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the message keeps its zero-padded pointer
    UART_Print(0, "FAILED: QDR PALRootPtr is NULL for PR=0x%08p D%03u p%u\n", static_cast<void*>(r),
               d, r->path);
#pragma GCC diagnostic pop
    return refuse(r, QDR_DEVICE_BUSY);
  }

  r->iop = reinterpret_cast<void*>(static_cast<uintptr_t>(PREQ_IOP_MARKER));
  r->driver_status = DRIVER_STATUS_GOOD;
  r->bus_resets_occurred = 0;
  r->abort_on_timeout = 0;
  const u32 blocks = transfer_blocks(r);
  if (is_read(r->cdb[0])) dp.cached_sectors_read += blocks;
  if (is_write(r->cdb[0])) dp.cached_sectors_written += blocks;

  const u32 seconds = dispatch_timeout(r, d);
  r->msix_vector = 0;
  if (r->logical && (r->originator_code == ORIG_HOST_IO || r->originator_code == ORIG_PASS_THROUGH))
    r->msix_vector = r->logical->host.reply_queue;
  (void)set_timeout_callback(r, seconds, timeout_handler_stage1_abort);

  const u32 at_drive = pal_drive_io[d].outstanding.fetch_add(1) + 1;
  PalIoVars.physicals_outstanding.fetch_add(1);
  const bool sampling = load_relaxed(RunFlags.pms_running);
  if (sampling) diag_io.pms_count_physical(d, r->cdb[0], at_drive);
  if (sampling || load_relaxed(IoPathVars.preq_logging)) {
    r->start_time = OS_LP_Timer();
    r->flags |= PREQ_FLAG_TIMED;
  } else {
    r->flags &= static_cast<u8>(~PREQ_FLAG_TIMED);
  }
  r->stripe_reject &= PREQ_STRIPE_OPERATION_MASK;
  if (dp.rpm != DRIVE_RPM_SSD && (request_type_of(r) & LREQ_TYPE_LATENCY_WATCH))
    set_request_timer(r);

  pal_root* root = path.PALRootPtr;
  auto send = root->CallIn.send_request;
  dp.last_access_time = OS_time_get();
  mrv_drop_scope unlocked;
  if (!send) {
    // Nothing can carry it: it ends as failed through the physical completion, as a command the
    // layer could not start would.
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_NO_PATH;
    PAL_HISR(root, &r->PALPhyReq);
    return QDR_SENT;
  }
  (void)send(root, &r->PALPhyReq);
  return QDR_SENT;
}

void end_queued_drive_requests(u32 d) {
  if (d >= IO_MAX_DRIVES) return;
  while (physical_request* r = elevator_dequeue(d)) {
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_NO_PATH;
    physical_request_complete(r);
  }
}

void fail_outstanding_drive_requests(u32 d) {
  if (d >= IO_MAX_DRIVES) return;
  end_queued_drive_requests(d);
  mrv_guard lock;
  if (pal_drive_io[d].outstanding.load() == 0) return;
  pal_device_info* e = pal_entry(d);
  if (!e) return;
  const pal_root* root = e->Path[e->ActivePath < PAL_MAX_PATHS ? e->ActivePath : 0].PALRootPtr;
  if (root && root->AdapterState == PAL_ADAPTER_STATE_FAILED) {
    // The adapter will complete nothing: end each command as the physical layer would.
    while (pal_drive_io[d].outstanding.load() != 0) {
      physical_request* r = nullptr;
      {
        os_spin_guard g(&preq_timeout_Lock);
        for (r = PreqTimeoutList.outstanding_physicals_head; r && r->actual_drive != d;
             r = r->next_outst) {
        }
      }
      if (!r) break;  // counted but not listed: nothing here can end it
      r->driver_status = DRIVER_STATUS_FAILED;
      r->iop_error = IOP_ERR_DRIVE_FAILED;
      PAL_HISR(r->PALPhyReq.PALRootPtr, &r->PALPhyReq);
    }
    return;
  }
  if (e->DevState & DEVSTATE_RESET_IN_PROGRESS) return;
  // The reset ends the outstanding commands through the physical layer.
  if (is_device_raid_mode(d)) {
    if (PAL_API_ResetDevice(static_cast<pal_dev_index>(d), PAL_ACTIVE_PATH) != 0) {
      UART_Print(0, "FAILED: D%03u PAL_API ResetDev failure\n", d);
      HAL_LockUp(LU_FAIL_RESET_DEVICE, d, nullptr, __func__, __FILE__, __LINE__);
    }
  } else if (PAL_API_DeviceITNexusReset(static_cast<pal_dev_index>(d), PAL_ACTIVE_PATH) != 0) {
    UART_Print(0, "FAILED: D%03u PAL_API AbortTaskSet failure\n", d);
    HAL_LockUp(LU_FAIL_ABORT_TASK_SET, d, nullptr, __func__, __FILE__, __LINE__);
  }
}

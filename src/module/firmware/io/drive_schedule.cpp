// Drive request scheduling: the stripe lock, the wait for host data, and per request of a chain
// the operation and the drive that serves it.
#include "firmware/io/drive_schedule.h"

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/io/completion.h"
#include "firmware/io/io_dlist.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_standins.h"
#include "firmware/io/map_request.h"
#include "firmware/io/sg_list.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/scsi.h"

wait_physical_list WaitPhysicalList = {};

namespace {

constexpr u8 DISK_RETRIES = 2;
// SetDMACallback_Physical: route the DMA completion of the request's own record to the routine.
constexpr u32 DMA_ROUTE_PHYSICAL = 0x40;
constexpr u32 DMA_PATTERN_FLAGS = 0;

bool is_read(u8 op) { return op == hw::SCSI_READ_10 || op == hw::SCSI_READ_16; }
bool is_write(u8 op) { return op == hw::SCSI_WRITE_10 || op == hw::SCSI_WRITE_16; }

// The unit's drive state of a drive index; a drive the record cannot name counts as failed.
member_state unit_drive_state(const u8* ld, u32 drive) {
  return drive < IO_MAX_DRIVES ? ld_member_state(ld, drive) : member_state::failed;
}

// The drive standing in for a member; an entry the record holds beyond the drive table is no
// spare at all (the member serves itself).
u32 spare_of(const u8* ld, u32 member) {
  const u32 s = ld_spare_entry(ld, member);
  return s < IO_MAX_DRIVES ? s : member;
}

void fail_unsent(physical_request* r, u8 status) {
  r->driver_status = status;
  r->iop_error = IOP_ERR_NO_PATH;
  physical_request_complete(r);
}

// Sends a disk command to the drive t that serves it, or completes it without I/O when the
// unit's state of t says the drive must not serve it.
void send_by_drive_state(physical_request* r, const u8* ld, u32 t) {
  const u8 op = r->cdb[0];
  switch (unit_drive_state(ld, t)) {
    case member_state::good:
      queue_elevator_request(r, 0);
      return;
    case member_state::failed:
      // A write to a member of a unit that still works is done when its rebuild writes it.
      fail_unsent(r, is_write(op) && ld_byte(ld, LD_VOLUME_STATE) != VOLUME_STATE_FAILED
                         ? DRIVER_STATUS_DATA
                         : DRIVER_STATUS_FAILED);
      return;
    case member_state::rebuild:
      if (is_read(op) && r->originator_code != ORIG_INTERNAL_COMMAND &&
          bkgnd_drive.reading_from_rebuilt_blocks(r) != 0) {
        // Error recovery rebuilds the data from redundancy.
        fail_unsent(r, DRIVER_STATUS_FAILED);
        return;
      }
      queue_elevator_request(r, 0);
      return;
    default:
      queue_elevator_request(r, 0);
      return;
  }
}

void schedule_disk(physical_request* r) {
  r->retry_count = DISK_RETRIES;
  r->reset_count = 0;
  // The error task's retries are counted per sending: a request taken again from the pool keeps
  // nothing of what the ladder did for its previous use.
  r->recover_retry_count = 0;
  if (r->originator_code == ORIG_INTERNAL_COMMAND) {
    queue_elevator_request(r, 0);
    return;
  }
  const u32 member = r->drive;
  const u8* ld = r->logical ? request_layout(r->logical) : nullptr;
  if (member >= IO_MAX_DRIVES) {
    fail_unsent(r, DRIVER_STATUS_FAILED);
    return;
  }
  if (!ld) {
    // No unit record (a direct drive request): the member serves it.
    r->actual_drive = static_cast<u16>(member);
    queue_elevator_request(r, 0);
    return;
  }
  const u32 s = spare_of(ld, member);
  r->actual_drive = static_cast<u16>(s);
  if (s == member || unit_drive_state(ld, member) != member_state::good) {
    send_by_drive_state(r, ld, s);
    return;
  }
  // A spare stands in for a member that is good again.
  const member_state spare_state = unit_drive_state(ld, s);
  if (spare_state == member_state::good) {
    queue_elevator_request(r, 0);
    return;
  }
  if (is_write(r->cdb[0]) && spare_state != member_state::failed) {
    send_by_drive_state(r, ld, s);
    return;
  }
  r->actual_drive = static_cast<u16>(member);
  send_by_drive_state(r, ld, member);
}

void dma_to_completion(void* r) { to_completion_task(static_cast<physical_request*>(r)); }

// Copies between the request's controller buffer and its logical request's host list; the
// request completes when the last piece has moved.
void schedule_host_copy(physical_request* r) {
  wcxc_transfer_status& st = r->wcxc_transfer_status;
  st.sequence_num = 0;
  logical_request* l = r->logical;
  const bool to_host = l && (l->command == CMD_READ || l->command == hw::SCSI_READ_10);
  const u8 mode = static_cast<u8>(SGCOPY_ASYNC | (to_host ? SGCOPY_TO_HOST : 0));
  const u32 bytes = r->physical_transfer.buffer_size * LREQ_BLOCK_BYTES;
  // A copy that could not be made in full must not complete as done.
  if (!l || MEM_SGHostCopy(l, r->physical_transfer.sg_array[0].address, bytes,
                           r->physical_transfer.sg_offset, mode, &st) != 0)
    r->driver_status = DRIVER_STATUS_FAILED;
  {
    mrv_guard lock;
    if (st.sequence_count != 0) {
      (void)SetDMACallback_Physical(dma_to_completion, r, DMA_ROUTE_PHYSICAL);
      return;
    }
  }
  to_completion_task(r);
}

void schedule_zero_check(physical_request* r) {
  wcxc_transfer_status& st = r->wcxc_transfer_status;
  st.sequence_count = 1;
  (void)SetDMACallback_Physical(complete_zero_check, r, DMA_ROUTE_PHYSICAL);
  const u64 buffer = r->physical_transfer.sg_array[0].address;
  const u32 bytes = r->physical_transfer.buffer_size * LREQ_BLOCK_BYTES;
  if (DMA_PatternCheck(DMA_PATTERN_FLAGS, 0, 0, buffer, bytes, &st) != 0) {
    st.callback = nullptr;
    st.callback_sub = nullptr;
    r->driver_status = DRIVER_STATUS_FAILED;
    to_completion_task(r);
  }
}

void schedule_recover(physical_request* r) {
  const u8* ld = r->logical ? request_layout(r->logical) : nullptr;
  if (r->originator_code != ORIG_INTERNAL_COMMAND && ld && r->drive < IO_MAX_DRIVES) {
    const u32 member = r->drive;
    const u32 s = spare_of(ld, member);
    if (is_write(r->cdb[0])) {
      r->actual_drive = static_cast<u16>(s);
    } else {
      const bool use_spare = unit_drive_state(ld, member) != member_state::good ||
                             unit_drive_state(ld, s) == member_state::good;
      r->actual_drive = static_cast<u16>(use_spare ? s : member);
    }
  }
  mrv_guard lock;
  queue_recovery(r);
}

}  // namespace

void schedule_drive_request(physical_request* r, u8 take_lock) {
  if (!take_lock || get_stripe_lock(r) != 0) schedule_locked_drive_request(r);
}

void schedule_locked_drive_request(physical_request* r) {
  if (r->wcxc_transfer_status.sequence_count != 0) {
    mrv_guard lock;
    // The copy may have ended since the first look; its completion hook would find nothing.
    if (r->wcxc_transfer_status.sequence_count != 0) {
      wait_physical_list& w = WaitPhysicalList;
      preq_dlist_append<&physical_request::wait_prev, &physical_request::wait_next>(
          w.wait_physical_head, w.wait_physical_tail, r);
      (void)SetDMACallback_Physical(process_ready_physical, r, DMA_ROUTE_PHYSICAL);
      return;
    }
  }
  queue_all_requests(r);
}

void process_ready_physical(void* p) {
  auto* r = static_cast<physical_request*>(p);
  {
    mrv_guard lock;
    wait_physical_list& w = WaitPhysicalList;
    preq_dlist_unlink<&physical_request::wait_prev, &physical_request::wait_next>(
        w.wait_physical_head, w.wait_physical_tail, r);
  }
  queue_all_requests(r);
}

void queue_all_requests(physical_request* r) {
  while (r) {
    // Read the link first: a request may complete (and be freed) while it is dispatched.
    physical_request* next = r->next_request;
    switch (r->operation_type) {
      case DISK_OPERATION:
        schedule_disk(r);
        break;
      case HOST_BUFFER_OPERATION:
        schedule_host_copy(r);
        break;
      case ZERO_CHECK_OPERATION:
      case ZERO_CHECK_OPERATION_FIND_MM:
        schedule_zero_check(r);
        break;
      case RECOVER_OPERATION:
        schedule_recover(r);
        break;
      default:
        UART_Print(0, "Unknown operation type %u for PR=%p\n", r->operation_type,
                   static_cast<void*>(r));
        HAL_LockUp(LU_UNKNOWN_OPERATION_TYPE, r->operation_type, nullptr, __func__, __FILE__,
                   __LINE__);
        return;
    }
    r = next;
  }
}

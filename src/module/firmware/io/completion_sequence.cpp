// Completion sequences (a head scheduled once its members are done) and the XOR follow-ups of
// reads that feed parity buffers.
#include "firmware/io/map_request.h"
#include "firmware/io/completion_sequence.h"

#include <atomic>

#include "firmware/hal/hal_dma.h"
#include "firmware/io/completion.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/io_path.h"
#include "firmware/io/sg_list.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/io_engine.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"

namespace {

constexpr u8 ORIG_READ_AHEAD = 5;  // background read-ahead: its head is never scheduled
constexpr u8 DRIVER_STATUS_RETRY_FAILED = DRIVER_STATUS_RESUBMIT | DRIVER_STATUS_FAILED;
// The XOR moves' attributes: an XOR into each target; pairs go out as one multicast, which
// carries the engine's two-destination bit as well.
constexpr u32 DMA_XFER_TWO_DESTINATIONS = 0x02;
constexpr u32 XOR_MULTICAST_ATTRIBUTES = HAL_DMA_XFER_XOR | DMA_XFER_TWO_DESTINATIONS;
constexpr u32 XOR_SIMPLE_ATTRIBUTES = HAL_DMA_XFER_XOR;
// SetDMACallback_Physical: the routine runs when the named record's DMA ends; with
// COMPLETES_FOR_OTHER the record is that of the request's `sequence`.
constexpr u32 DMA_ROUTE_OWN = WCXC_FLAG_PHYSICAL_SEQUENCE;
constexpr u32 DMA_ROUTE_SEQUENCE = WCXC_FLAG_PHYSICAL_SEQUENCE | WCXC_FLAG_COMPLETES_FOR_OTHER;
// physical_transfer.flags: a read whose data also goes to the host once it is in the buffer.
constexpr u32 XFER_READ_TO_HOST_TOO = 1u << 15;
constexpr u8 HOST_COPY_AFTER_XOR = SGCOPY_TO_HOST | SGCOPY_ASYNC;
constexpr u32 XOR_SOURCE_ELEMENT = 0;
constexpr u32 XOR_HOST_COPY_ELEMENT = 2;

bool is_read(const physical_request* p) {
  return p->cdb[0] == hw::SCSI_READ_10 || p->cdb[0] == hw::SCSI_READ_16;
}
bool is_write(const physical_request* p) {
  return p->cdb[0] == hw::SCSI_WRITE_10 || p->cdb[0] == hw::SCSI_WRITE_16;
}

const u8* cfg_of(const physical_request* p) {
  return p->logical ? request_layout(p->logical) : nullptr;
}

// A head (or a self-headed request of a chain) gives back its share of the stripe lock once.
void release_share(physical_request* p) {
  if (p->stripe_lock_id == STRIPE_LOCK_NONE || !p->logical) return;
  const u16 id = p->stripe_lock_id;
  p->stripe_lock_id = STRIPE_LOCK_NONE;
  unlock_stripe(p->stripe, p->stripe_length, p->logical->unit, cfg_of(p), id);
}

void malformed(const char* line) {
  UART_Print(0, "%s", line);
  HAL_LockUp(LU_SEQUENCE_MALFORMED, 0, nullptr, __func__, __FILE__, __LINE__);
}

void merge_into_logical(logical_request* L, u8 status) {
  if (!L || status == 0) return;
  u8 s = static_cast<u8>(L->status | status);
  if (s & LREQ_STATUS_FAILED) s &= static_cast<u8>(~LREQ_STATUS_RECOVERED);
  L->status = s;
}

// The head's chain ends failed, without being sent. A request whose DMA still runs is waited for
// first: `member` resumes the walk from it when that DMA ends.
u8 fail_chain(physical_request* member, physical_request* head) {
  for (physical_request* r = head; r;) {
    {
      mrv_guard g;
      if (r->wcxc_transfer_status.sequence_count != 0) {
        member->sequence = r;
        r->sequence_count = 1;
        r->driver_status = DRIVER_STATUS_FAILED;
        (void)SetDMACallback_Physical(recheck_sequence_on_dma_completion, member,
                                      DMA_ROUTE_SEQUENCE);
        return 0;
      }
    }
    physical_request* next = r->next_request;
    // A chain request that names this head as its sequence ends with it, not into it.
    if (r != head && r->sequence == head) r->sequence = nullptr;
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_NO_PATH;
    to_completion_task(r);
    r = next;
  }
  return 1;
}

void free_staging(physical_request* p) {
  physical_transfer& t = p->physical_transfer;
  if (!t.datum_staging_buffer_index) return;
  XRRAM_Free(static_cast<mem_block_desc*>(t.datum_staging_buffer_index));
  t.datum_staging_buffer_index = nullptr;
}

void dma_to_completion(void* p) { to_completion_task(static_cast<physical_request*>(p)); }

}  // namespace

u8 check_for_sequence(physical_request* p) {
  physical_request* S = p->sequence;
  if (!S) return 1;
  if (S == p) {
    release_share(p);
    return 1;
  }
  {
    mrv_guard g;
    merge_into_logical(p->logical, p->driver_status);
    if (!driver_status_ok(p->driver_status)) {
      S->iop_error = IOP_ERR_NO_PATH;
      S->driver_status = DRIVER_STATUS_FAILED;
    }
    if (p->wcxc_transfer_status.status != 0)
      S->wcxc_transfer_status.status |= p->wcxc_transfer_status.status;
  }
  // Only the member that brings the count to zero goes on; a count already at zero is a head
  // whose sequence has ended (a late member of a failed chain): nothing is left to feed.
  std::atomic_ref<u32> count(S->sequence_count);
  u32 before = count.load(std::memory_order_acquire);
  while (before != 0 &&
         !count.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel)) {
  }
  if (before != 1) return 1;
  if (S->wcxc_transfer_status.status != 0) {
    const logical_request* L = S->logical;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the message keeps its zero-padded pointers
    UART_Print(0, "DMA operation failed: preq=%08p sequence=%08p; type=%08X  status=%04X\n",
               static_cast<void*>(p), static_cast<void*>(S), L ? L->request_type : 0u,
               S->wcxc_transfer_status.status);
#pragma GCC diagnostic pop
    S->driver_status = DRIVER_STATUS_FAILED;
  } else if (driver_status_ok(S->driver_status)) {
    if (S->originator_code == ORIG_ICL_COMPLETION) {
      physical_request* first = resequence_parity_writes_first(S);
      if (first) schedule_drive_request(first, 0);
      return 1;
    }
    if (S->originator_code != ORIG_READ_AHEAD) {
      schedule_drive_request(S, 0);
      return 1;
    }
    S->driver_status = DRIVER_STATUS_RETRY_FAILED;
    mrv_guard g;
    merge_into_logical(S->logical, S->driver_status);
  }
  return fail_chain(p, S);
}

void recheck_sequence_on_dma_completion(void* v) {
  auto* p = static_cast<physical_request*>(v);
  if (check_for_sequence(p) == 1) queue_completion(p);
}

physical_request* resequence_parity_writes_first(physical_request* head) {
  for (physical_request* r = head; r; r = r->next_request) {
    const u8 o = r->originator_code;
    if (!is_write(r) || o == ORIG_PASS_THROUGH || o == ORIG_TRANSFER ||
        o == ORIG_INTERNAL_COMMAND) {
      malformed("FAILED: RPWF: Unanticipated operation type found in sequence!\n");
      return nullptr;
    }
  }
  head->originator_code = ORIG_HOST_IO;
  physical_request* parity_first = nullptr;
  physical_request* parity_last = nullptr;
  physical_request* data_first = nullptr;
  physical_request* data_last = nullptr;
  u32 parity_writes = 0;
  for (physical_request* r = head; r;) {
    physical_request* next = r->next_request;
    r->next_request = nullptr;
    physical_request*& first = r->drive == r->parity_drive ? parity_first : data_first;
    physical_request*& last = r->drive == r->parity_drive ? parity_last : data_last;
    if (last)
      last->next_request = r;
    else
      first = r;
    last = r;
    if (r->drive == r->parity_drive) ++parity_writes;
    r = next;
  }
  if (!parity_first || !data_first) {
    // Put the chain back as it came so that nothing is lost before the stop.
    if (parity_last) parity_last->next_request = data_first;
    malformed("FAILED: RPWF: Didn't find both parity & data writes!!\n");
    return nullptr;
  }
  for (physical_request* r = parity_first; r; r = r->next_request) {
    if (r->sequence == r) release_share(r);
    r->sequence = data_first;
    r->originator_code = ORIG_ICL_COMPLETION;
  }
  preq_set_stripe_operation(data_first, 0);
  std::atomic_ref<u32>(data_first->sequence_count).store(parity_writes, std::memory_order_release);
  return parity_first;
}

u8 send_dma_xor_sequence(physical_request* p) {
  const u8 targets = p->xor_multiply_count;
  if (targets == 0 || targets == XOR_MULTIPLY_STARTED || p->driver_status > 3) {
    free_staging(p);
    return 0;
  }
  physical_transfer& t = p->physical_transfer;
  if (targets >= PREQ_SG_INLINE) {
    malformed("FAILED: XOR sequence names more targets than its request holds\n");
    return 0;
  }
  wcxc_transfer_status& st = p->wcxc_transfer_status;
  // Started once: a second pass over the request must not XOR the data in again.
  p->xor_multiply_count = XOR_MULTIPLY_STARTED;
  {
    mrv_guard g;
    st.status = 0;
    st.sequence_count = (targets + 1u) / 2u;
  }
  const sg_descriptor& src = t.sg_array[XOR_SOURCE_ELEMENT];
  u32 failed = 0;
  for (u32 i = 1; i <= targets; i += 2) {
    if (i + 1 <= targets)
      failed |=
          DMA_MulticastMove(XOR_MULTICAST_ATTRIBUTES | st.sequence_num, src.address,
                            t.sg_array[i].address, t.sg_array[i + 1].address, src.length, &st);
    else
      failed |= DMA_SimpleMove(XOR_SIMPLE_ATTRIBUTES | st.sequence_num, src.address,
                               t.sg_array[i].address, src.length, &st);
  }
  if (is_read(p) && (t.flags & XFER_READ_TO_HOST_TOO) && p->logical) {
    const sg_descriptor& copy = t.sg_array[XOR_HOST_COPY_ELEMENT];
    if (MEM_SGHostCopy(p->logical, copy.address, copy.length, t.sg_offset, HOST_COPY_AFTER_XOR,
                       &st) != 0)
      failed = 1;
  }
  {
    mrv_guard g;
    if (failed) st.status |= NON_FATAL_ERROR;
    if (st.sequence_count != 0) {
      (void)SetDMACallback_Physical(dma_to_completion, p, DMA_ROUTE_OWN);
      return 1;
    }
  }
  free_staging(p);
  return 0;
}

u8 send_dma_rxor_sequence(physical_request* p) {
  const u8 pending = p->xor_read;
  p->xor_read = 0;
  if (pending != PREQ_XOR_READ_PENDING || !is_read(p) || !driver_status_ok(p->driver_status))
    return 0;
  physical_transfer& t = p->physical_transfer;
  const u32 bytes = t.bytes_to_transfer;
  // The data read must lie in the buffer the move reads from.
  if (t.sg_count == 0 || t.sg_array[XOR_SOURCE_ELEMENT].length < bytes ||
      !p->parity_buffer_address) {
    p->driver_status = DRIVER_STATUS_FAILED;
    p->iop_error = IOP_ERR_NO_PATH;
    return 0;
  }
  wcxc_transfer_status& st = p->wcxc_transfer_status;
  {
    mrv_guard g;
    st.sequence_count = 1;
  }
  const u64 space = static_cast<u64>(IoPathVars.parity_buffer_space.load(std::memory_order_relaxed))
                    << 32;
  const u64 dst = reinterpret_cast<u64>(p->parity_buffer_address) | space;
  const u32 r = DMA_SimpleMove(XOR_SIMPLE_ATTRIBUTES | st.sequence_num,
                               t.sg_array[XOR_SOURCE_ELEMENT].address, dst, bytes, &st);
  mrv_guard g;
  if (r != HAL_DMA_OK) {
    st.sequence_count = 0;
    st.status |= NON_FATAL_ERROR;
    p->driver_status = DRIVER_STATUS_FAILED;
    return 0;
  }
  if (st.sequence_count != 0) {
    (void)SetDMACallback_Physical(dma_to_completion, p, DMA_ROUTE_OWN);
    return 1;
  }
  return 0;
}

// The completion callbacks that route a DMA completion back into logical and physical requests.
#include <cstddef>

#include "firmware/hal/hal_dma.h"
#include "firmware/hal/io_complete.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"

namespace {

// Steps back from the embedded record to the request around it. The record must be the member of a
// logical_request; any other would give a wild pointer.
logical_request* logical_of(wcxc_transfer_status* record) {
  return reinterpret_cast<logical_request*>(reinterpret_cast<char*>(record) -
                                            offsetof(logical_request, wcxc_transfer_status));
}

}  // namespace

// Must be called before the record's count can reach 0, or the completion finds no callback.
u16 SetDMACallback_Logical(logical_request* request) {
  wcxc_transfer_status& t = request->wcxc_transfer_status;
  t.callback_sub = nullptr;
  t.callback = CallbackDMA_Logical;
  t.flags |= CACHE_DMA_NO_WAIT;
  return t.flags;
}

void CallbackDMA_Logical(void* record) {
  auto* t = static_cast<wcxc_transfer_status*>(record);
  // Cleared before the upcall, so a handler that arms the record again keeps its new callback.
  t->callback = nullptr;
  logical_request* request = logical_of(t);
  if (t->status == 0) {
    io_hal.cache_logical_complete_isr(request, 0);
    return;
  }
  UART_Print(0, "NO_DMA_WAIT_CACHE completed w/ error=0x%X", t->status);
  // The status is set first because the completion that follows takes over the request.
  request->status = LREQ_STATUS_FAILED;
  io_hal.logical_request_complete(request);
}

u32 SetDMACallback_Physical(dma_physical_routine routine, physical_request* request, u32 flags) {
  if (flags & WCXC_FLAG_PHYSICAL_SEQUENCE) {
    wcxc_transfer_status* t = &request->wcxc_transfer_status;
    // The leader's record is armed but still carries this request, so the routine gets the request
    // given here. Without a leader the request's own record is used.
    if ((flags & WCXC_FLAG_COMPLETES_FOR_OTHER) && request->sequence) {
      t = &request->sequence->wcxc_transfer_status;
      t->flags |= WCXC_FLAG_COMPLETES_FOR_OTHER;
    }
    t->callback_sub = routine;
    t->pal_sequence_request = request;
    t->callback = CallbackDMA_Physical;
    t->flags |= WCXC_FLAG_PHYSICAL_SEQUENCE;
    return t->flags;
  }
  if (flags & WCXC_FLAG_PHYSICAL_DIRECT) {
    wcxc_transfer_status& t = request->wcxc_transfer_status;
    t.callback = CallbackDMA_Physical;
    t.callback_sub = routine;
    t.pal_sequence_request = nullptr;
    t.flags |= WCXC_FLAG_PHYSICAL_DIRECT;
    return t.flags;
  }
  return flags;
}

void CallbackDMA_Physical(void* record) {
  auto* t = static_cast<wcxc_transfer_status*>(record);
  // Routine and request are taken out and the record disarmed before the call, so the routine may
  // arm the same record again.
  const dma_physical_routine routine = t->callback_sub;
  t->callback = nullptr;
  t->callback_sub = nullptr;
  if (t->flags & WCXC_FLAG_PHYSICAL_SEQUENCE) {
    physical_request* request = t->pal_sequence_request;
    t->pal_sequence_request = nullptr;
    t->flags &= static_cast<u16>(~WCXC_FLAG_PHYSICAL_SEQUENCE);
    if (routine) routine(request);
  } else if (t->flags & WCXC_FLAG_PHYSICAL_DIRECT) {
    t->flags &= static_cast<u16>(~WCXC_FLAG_PHYSICAL_DIRECT);
    // Direct routing stores no request, so the routine must accept null.
    if (routine) routine(nullptr);
  }
}

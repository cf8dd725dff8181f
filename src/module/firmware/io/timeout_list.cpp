// The time-out list: placing, taking off and rescheduling drive commands by deadline.
#include "firmware/io/timeout_list.h"

#include "firmware/io/io_dlist.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/io_engine.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_request.h"

namespace {

void unlink_locked(physical_request* r) {
  os_assert_held(&preq_timeout_Lock);
  if (!r->timeout_listed) return;
  preq_timeout_list& l = PreqTimeoutList;
  preq_dlist_unlink<&physical_request::prev_outst, &physical_request::next_outst>(
      l.outstanding_physicals_head, l.outstanding_physicals_tail, r);
  r->timeout_listed = 0;
}

// Searches from the tail, where new deadlines land: placing a command costs O(1) when its
// time-out is like the others'.
void place_locked(physical_request* r, u32 seconds, timeout_handler handler) {
  os_assert_held(&preq_timeout_Lock);
  preq_timeout_list& l = PreqTimeoutList;
  const u32 deadline = one_sec_tick.load() + seconds;
  r->timeout_value = deadline;
  r->timeout_callback = handler;
  r->timeout_listed = 1;
  physical_request* behind = l.outstanding_physicals_tail;
  while (behind && behind->timeout_value > deadline) behind = behind->prev_outst;
  preq_dlist_insert_after<&physical_request::prev_outst, &physical_request::next_outst>(
      l.outstanding_physicals_head, l.outstanding_physicals_tail, behind, r);
}

}  // namespace

u32 set_timeout_callback(physical_request* r, u32 seconds, timeout_handler handler) {
  os_spin_guard g(&preq_timeout_Lock);
  // A request placed twice would be linked twice: it moves instead.
  unlink_locked(r);
  place_locked(r, seconds, handler);
  return 0;
}

void cancel_timeout_callback(physical_request* r) {
  // The physical completion also ends requests that never reached the list (completed without
  // I/O, or refused before the send): taking those off changes nothing.
  os_spin_guard g(&preq_timeout_Lock);
  unlink_locked(r);
}

void reschedule_timeout_callback(physical_request* r, u32 seconds, timeout_handler handler) {
  {
    os_spin_guard g(&preq_timeout_Lock);
    unlink_locked(r);
  }
  os_spin_guard g(&preq_timeout_Lock);
  place_locked(r, seconds, handler);
}

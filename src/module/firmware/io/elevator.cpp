// The per-drive elevator: classes of requests, the sorted sweep, service order, the queue-depth
// gate and the latency hold, the latency cutoff settings and the in-flight list.
#include "firmware/io/elevator.h"

#include <array>

#include "firmware/io/io_dlist.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "interface/lock_ranks.h"

os_spinlock Elevator_Lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_ELEVATOR);

namespace {

// The latency cutoffs the controller's elevator setting selects, with the line each prints.
struct elevator_setting {
  u32 cutoff;  // low-precision timer units (10 us)
  const char* text;
};
constexpr std::array<elevator_setting, ELEVATOR_SETTINGS> elevator_settings_table = {{
    {200000, "Setting %u: 2s cutoff - Throughput\n"},
    {25000, "Setting %u: 250ms cutoff - Throughput\n"},
    {10000, "Setting %u: 100ms cutoff - Middle\n"},
    {5000, "Setting %u: 50ms cutoff - Middle\n"},
    {3000, "Setting %u: 30ms cutoff - Latency preference\n"},
    {1000, "Setting %u: 10ms cutoff - Latency preference\n"},
}};
static_assert(elevator_settings_table[1].cutoff == ELEVATOR_LATENCY_AT_LOAD);

// Wake ids of the tasks whose internal commands go to the priority queue; wake id 0 is sent
// straight to the drive.
constexpr u16 WAKE_ID_STRAIGHT = 0;
constexpr u16 WAKE_ID_PRIORITY_B = 1;
constexpr u16 WAKE_ID_PRIORITY_C = 5;

enum class elevator_class { priority, low, normal };

u32 request_type_of(const physical_request* r) { return r->logical ? r->logical->request_type : 0; }

bool solid_state(u32 d) { return drive_params[d].rpm == DRIVE_RPM_SSD; }

// The count of waiting requests changes by one store, so that queued_now may read it unlocked.
void set_queued_locked(physical_drive_data& q, u32 n) {
  os_assert_held(&Elevator_Lock);
  __atomic_store_n(&q.queued, n, __ATOMIC_RELAXED);
}

elevator_class class_of(const physical_request* r) {
  const u32 type = request_type_of(r);
  if ((type & LREQ_TYPE_REBUILD) && ris_rebuild_priority() > ELEVATOR_REBUILD_PRIORITY_URGENT)
    return elevator_class::priority;
  if (type & LREQ_TYPE_URGENT) return elevator_class::priority;
  if (r->originator_code == ORIG_INTERNAL_COMMAND && r->logical) {
    const u16 w = r->logical->wake_id;
    if (w == WAKE_ID_STRAIGHT || w == WAKE_ID_PRIORITY_B || w == WAKE_ID_PRIORITY_C)
      return elevator_class::priority;
  }
  if ((type & (LREQ_TYPE_LATENCY_TRACKED | LREQ_TYPE_BACKGROUND | LREQ_TYPE_TIMED)) ==
      LREQ_TYPE_BACKGROUND)
    return elevator_class::low;
  return elevator_class::normal;
}

bool sent_straight(const physical_request* r) {
  return r->logical && r->logical->wake_id == WAKE_ID_STRAIGHT &&
         class_of(r) == elevator_class::priority;
}

// A rotating drive is held while its oldest watched command is older than the cutoff.
bool latency_held_locked(u32 d) {
  os_assert_held(&Elevator_Lock);
  const physical_request* oldest = pdd[d].in_flight_head;
  if (!oldest) return false;
  return OS_LP_Timer() - oldest->send_time > load_relaxed(ElevatorVars.latency_boundry);
}

bool latency_held(u32 d) {
  if (solid_state(d)) return false;
  os_spin_guard g(&Elevator_Lock);
  return latency_held_locked(d);
}

// The gate of a new command: below the queue-depth limit and not held, or no limit at all (which
// also means no latency hold).
bool gate_open(u32 d) {
  const u32 limit = __atomic_load_n(&drive_params[d].qdepth_limit, __ATOMIC_RELAXED);
  if (limit == 0) return true;
  return pal_drive_io[d].outstanding.load() < limit && !latency_held(d);
}

void append(physical_request*& head, physical_request*& tail, physical_request* r) {
  r->elevator_down = nullptr;
  if (tail) {
    tail->elevator_down = r;
  } else {
    head = r;
  }
  tail = r;
}

void push_front(physical_request*& head, physical_request*& tail, physical_request* r) {
  r->elevator_down = head;
  head = r;
  if (!tail) tail = r;
}

physical_request* pop_front(physical_request*& head, physical_request*& tail) {
  physical_request* r = head;
  if (!r) return nullptr;
  head = r->elevator_down;
  if (!head) tail = nullptr;
  r->elevator_down = nullptr;
  return r;
}

// Inserts r after `after` in elev_q, walking on while the next request's block is not above r's;
// the walk never passes `stop` (the sweep boundary) when one is given.
physical_request* sorted_insert(physical_drive_data& q, physical_request* from,
                                const physical_request* stop, physical_request* r) {
  physical_request* at = from;
  while (at->elevator_down && at != stop && at->elevator_down->block <= r->block)
    at = at->elevator_down;
  r->elevator_down = at->elevator_down;
  at->elevator_down = r;
  if (q.elev_q_tail == at) q.elev_q_tail = r;
  return at;
}

void insert_priority_locked(physical_drive_data& q, physical_request* r, u8 at_head) {
  if (!at_head) {
    append(q.int_q_head, q.int_q_tail, r);
    return;
  }
  // A request sent straight that the drive refused stays first.
  if (q.int_q_head && sent_straight(q.int_q_head)) {
    append(q.int_q_head, q.int_q_tail, r);
  } else {
    push_front(q.int_q_head, q.int_q_tail, r);
  }
}

// Takes r off lowP_q (prev is its predecessor or null).
void unlink_low(physical_drive_data& q, physical_request* prev, physical_request* r) {
  if (prev) {
    prev->elevator_down = r->elevator_down;
  } else {
    q.lowP_q_head = r->elevator_down;
  }
  if (q.lowP_q_tail == r) q.lowP_q_tail = prev;
  r->elevator_down = nullptr;
}

// Moves every low-priority request of drive d that `pick` chooses into the sweep.
template <class Pick>
u32 prioritize_drive_locked(u32 d, Pick pick) {
  physical_drive_data& q = pdd[d];
  u32 moved = 0;
  physical_request* prev = nullptr;
  physical_request* r = q.lowP_q_head;
  while (r) {
    physical_request* next = r->elevator_down;
    if (pick(r)) {
      unlink_low(q, prev, r);
      do_elevator(r);
      ++moved;
    } else {
      prev = r;
    }
    r = next;
  }
  return moved;
}

u32 drives_on_controller() {
  const u32 n = PALMGR.MaxDrivesOnCtlr;
  return n < IO_MAX_DRIVES ? n : IO_MAX_DRIVES;
}

}  // namespace

void elevator_init() {
  ElevatorVars.elevator_trend_count.store(ELEVATOR_SWEEP_SIZE, std::memory_order_relaxed);
  OS_InitializeSpinLock(&Elevator_Lock);
}

void update_elevator(u32 setting) {
  if (setting >= elevator_settings_table.size()) {
    UART_Print(0, "Invalid Elevator setting\n");
    return;
  }
  const elevator_setting& s = elevator_settings_table[setting];
  ElevatorVars.latency_boundry.store(s.cutoff, std::memory_order_relaxed);
  ElevatorVars.elevator_trend_count.store(ELEVATOR_SWEEP_SIZE, std::memory_order_relaxed);
  UART_Print(0, s.text, setting);
  UART_Print(0, "Step elevator size = %u\nLatency Cutoff = %u\n", ELEVATOR_SWEEP_SIZE, s.cutoff);
}

u32 elevator_queue_depth(const physical_request* head) {
  u32 n = 0;
  for (const physical_request* r = head; r && n < ELEVATOR_QUEUE_DEPTH_MAX; r = r->elevator_down)
    ++n;
  return n;
}

u32 drive_requests_pending(u32 drive) {
  if (drive >= IO_MAX_DRIVES) return ~0u;
  return queued_now(pdd[drive]) + pal_drive_outstanding(drive);
}

void queue_elevator_request(physical_request* r, u32 at_head) {
  const u32 d = r->actual_drive;
  if (d >= IO_MAX_DRIVES) {
    // No queue can carry it: it ends as failed rather than waiting for ever.
    r->driver_status = DRIVER_STATUS_FAILED;
    r->iop_error = IOP_ERR_NO_PATH;
    physical_request_complete(r);
    return;
  }
  if (queued_now(pdd[d]) == 0 && gate_open(d) && queue_drive_request(r) == QDR_SENT) return;
  elevator_queue(r, static_cast<u8>(at_head != 0));
  const u32 limit = __atomic_load_n(&drive_params[d].qdepth_limit, __ATOMIC_RELAXED);
  if (gate_open(d) || limit == 0 || pal_drive_io[d].outstanding.load() == 0) {
    const int rc = elevator_submit(d);
    // Nothing in flight will pump the queue: one more try unless a rebuild keeps the drive quiet.
    if (rc == QDR_QUEUE_FULL && pal_drive_io[d].outstanding.load() == 0 &&
        !bkgnd_pal.is_disk_io_quiesced_for_rebuild(d))
      (void)elevator_submit(d);
  }
}

void elevator_queue(physical_request* r, u8 at_head) {
  const u32 d = r->actual_drive;
  physical_drive_data& q = pdd[d];
  const elevator_class c = class_of(r);
  if (sent_straight(r)) {
    r->elevator_down = nullptr;
    if (queue_drive_request(r) == QDR_SENT) return;
    os_spin_guard g(&Elevator_Lock);
    push_front(q.int_q_head, q.int_q_tail, r);
    set_queued_locked(q, q.queued + 1);
    return;
  }
  os_spin_guard g(&Elevator_Lock);
  r->elevator_down = nullptr;
  switch (c) {
    case elevator_class::priority:
      insert_priority_locked(q, r, at_head);
      break;
    case elevator_class::low:
      if (at_head) {
        push_front(q.lowP_q_head, q.lowP_q_tail, r);
      } else {
        append(q.lowP_q_head, q.lowP_q_tail, r);
      }
      break;
    case elevator_class::normal:
      if (at_head && !q.re_q) {
        q.re_q = r;
      } else {
        do_elevator(r);
      }
      break;
  }
  set_queued_locked(q, q.queued + 1);
}

void do_elevator(physical_request* r) {
  os_assert_held(&Elevator_Lock);
  const u32 d = r->actual_drive;
  physical_drive_data& q = pdd[d];
  const u32 sweep = load_relaxed(ElevatorVars.elevator_trend_count);
  r->elevator_down = nullptr;
  if (!q.elev_q_head) {
    q.elev_q_head = q.elev_q_tail = q.sweep_boundary = r;
    q.sweep_inserts = q.next_sweep_inserts = 0;
    return;
  }
  if (solid_state(d) || load_relaxed(ElevatorVars.disable_elevator) ||
      (request_type_of(r) & LREQ_TYPE_URGENT)) {
    append(q.elev_q_head, q.elev_q_tail, r);
    q.sweep_boundary = r;
    return;
  }
  if (r->block >= q.elev_q_head->block && q.sweep_inserts <= sweep) {
    ++q.sweep_inserts;
    if (sorted_insert(q, q.elev_q_head, q.sweep_boundary, r) == q.sweep_boundary)
      q.sweep_boundary = r;
    return;
  }
  if (q.next_sweep_inserts <= sweep) {
    ++q.next_sweep_inserts;
    (void)sorted_insert(q, q.sweep_boundary, nullptr, r);
    return;
  }
  append(q.spill_q_head, q.spill_q_tail, r);
}

physical_request* elevator_dequeue(u32 d) {
  if (d >= IO_MAX_DRIVES) return nullptr;
  physical_drive_data& q = pdd[d];
  // The usual case of a completion's pump: nothing waits, and the lock is not needed to see it.
  if (queued_now(q) == 0) return nullptr;
  os_spin_guard g(&Elevator_Lock);
  if (q.queued == 0) return nullptr;
  physical_request* r = pop_front(q.int_q_head, q.int_q_tail);
  if (!r && q.re_q) {
    r = q.re_q;
    q.re_q = nullptr;
  }
  if (!r && q.elev_q_head) {
    const bool ends_sweep = q.elev_q_head == q.sweep_boundary;
    r = pop_front(q.elev_q_head, q.elev_q_tail);
    if (ends_sweep) {
      q.sweep_inserts = q.next_sweep_inserts;
      q.next_sweep_inserts = 0;
      q.sweep_boundary = q.elev_q_tail;
      const u32 sweep = load_relaxed(ElevatorVars.elevator_trend_count);
      while (q.spill_q_head && q.next_sweep_inserts <= sweep)
        do_elevator(pop_front(q.spill_q_head, q.spill_q_tail));
    }
  }
  if (!r) r = pop_front(q.lowP_q_head, q.lowP_q_tail);
  if (!r) {
    // A count above what the lists hold is an internal inconsistency; resynchronise.
    set_queued_locked(q, 0);
    return nullptr;
  }
  set_queued_locked(q, q.queued - 1);
  return r;
}

int elevator_submit(u32 d) {
  if (d >= IO_MAX_DRIVES) return ELEVATOR_EMPTY;
  if (!gate_open(d)) return ELEVATOR_DEPTH_REACHED;
  physical_request* r = elevator_dequeue(d);
  if (!r) return ELEVATOR_EMPTY;
  const int rc = queue_drive_request(r);
  if (rc != QDR_SENT) elevator_queue(r, 1);
  return rc;
}

void set_request_timer(physical_request* r) {
  const u32 d = r->actual_drive;
  u32 now = OS_LP_Timer();
  if (now == PREQ_SEND_TIME_NONE) now = 0;
  const logical_request* l = r->logical;
  const u32 type = request_type_of(r);
  const bool watched = l && (l->host.parent != nullptr ||
                             (l->command == LREQ_COMMAND_READ && (type & LREQ_TYPE_TIMED_READ)) ||
                             (type & LREQ_TYPE_LATENCY_TRACKED));
  os_spin_guard g(&Elevator_Lock);
  r->send_time = now;
  if (!watched || d >= IO_MAX_DRIVES) {
    r->in_flight_listed = 0;
    return;
  }
  physical_drive_data& q = pdd[d];
  preq_dlist_append<&physical_request::in_flight_prev, &physical_request::in_flight_next>(
      q.in_flight_head, q.in_flight_tail, r);
  r->in_flight_listed = 1;
}

void clear_request_timer(physical_request* r) {
  os_spin_guard g(&Elevator_Lock);
  if (r->send_time == PREQ_SEND_TIME_NONE) return;
  r->send_time = PREQ_SEND_TIME_NONE;
  if (!r->in_flight_listed) return;
  physical_drive_data& q = pdd[r->actual_drive];
  preq_dlist_unlink<&physical_request::in_flight_prev, &physical_request::in_flight_next>(
      q.in_flight_head, q.in_flight_tail, r);
  r->in_flight_listed = 0;
}

void prioritize_logical_request(logical_request* l) {
  os_spin_guard g(&Elevator_Lock);
  for (u32 d = 0; d < drives_on_controller(); ++d) {
    const u32 moved =
        prioritize_drive_locked(d, [l](const physical_request* r) { return r->logical == l; });
    ElevatorVars.prioritized_lp_reqs_lock_wait.fetch_add(moved, std::memory_order_relaxed);
  }
}

void prioritize_area(u32 unit, u64 first, u64 end) {
  os_spin_guard g(&Elevator_Lock);
  for (u32 d = 0; d < drives_on_controller(); ++d) {
    const u32 moved = prioritize_drive_locked(d, [&](const physical_request* r) {
      logical_request* l = r->logical;
      if (!l || l->unit != unit) return false;
      const u64 lend = l->block + l->block_count;
      if (l->block >= end || lend <= first) return false;
      l->request_type |= LREQ_TYPE_LATENCY_TRACKED;
      return true;
    });
    ElevatorVars.prioritized_lp_reqs_cache_retry.fetch_add(moved, std::memory_order_relaxed);
  }
}

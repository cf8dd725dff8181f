// The queue display "show queues" and the queue watch of the console poll: every request queue of
// the I/O path with the oldest waiting request of each.
//
// Locking: the display and the watch hold mrv_lock for their walks (the parse, completion,
// recovery and host-data wait lists and the write cache's lists change only under it); the
// time-out list is walked under preq_timeout_Lock, the stripe-lock chains and wait lists under
// ST_Lock and the drive queues under Elevator_Lock, each taken after mrv_lock as the lock order
// has it. No break check runs under a spinlock (it may sleep): every walk is bounded by the pool
// it walks instead.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/recovery/error_task.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"

std::atomic<u32> cli_queue_watch_threshold{0};
u32 cli_last_queue_check_time = 0;

namespace {

// A walk longer than every request pool together has met a loop.
constexpr u32 WALK_MAX = 8192;
constexpr u32 WATCH_FILTER = 0x40001;
constexpr u32 WATCH_PERIOD_UNITS = 99999;
constexpr u32 HOST_REQUEST_MASK = 0x801;
constexpr u32 HOST_REQUEST = 1;

unsigned long long hex(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// The search settings of one display or watch pass.
struct search {
  u32 now;
  u32 filter;     // 0: every element
  u32 threshold;  // 1: every element printed, in list order
};

bool considered(const search& s, u32 flags) {
  return s.filter == 0 || s.threshold == 1 || (flags & s.filter) != 0;
}

// A logical request's age in timer units; 0 when it has no recorded start. A host request counts
// from its intake, an internal one from the start the write cache records for it.
u32 lreq_age(const search& s, const logical_request* L) {
  const bool host =
      (L->request_type & HOST_REQUEST_MASK) == HOST_REQUEST && L->host.transport_id != 0;
  const u32 start = host ? L->host.start_time : L->cache.start_time;
  return start ? s.now - start : 0;
}

void print_lreq(const char* label, u32 depth, const logical_request* L, u32 age) {
  UART_Print(0,
             "   * %s depth=%-2u, LR=0x%08llX(op=0x%02X b=0x%09llX c=0x%03X t=0x%X) DMA(f=0x%X "
             "sc=%u) T=%u.%05u\n",
             label, depth, hex(L), L->command, static_cast<unsigned long long>(L->block),
             L->block_count, L->request_type, L->wcxc_transfer_status.flags,
             L->wcxc_transfer_status.sequence_count, age / LP_TIMER_UNITS_PER_SECOND,
             age % LP_TIMER_UNITS_PER_SECOND);
}

// The CDB's block and count, big-endian: 16-byte commands from bytes 2-9 and 10-13, the others
// from bytes 2-5 and 7-8.
void cdb_range(const physical_request* p, u64* block, u32* count) {
  const u8* c = p->cdb;
  if (c[0] == 0x88 || c[0] == 0x8A || c[0] == 0x93) {
    u64 b = 0;
    for (u32 i = 2; i < 10; ++i) b = b << 8 | c[i];
    *block = b;
    *count = u32{c[10]} << 24 | u32{c[11]} << 16 | u32{c[12]} << 8 | c[13];
  } else {
    *block = u64{c[2]} << 24 | u64{c[3]} << 16 | u64{c[4]} << 8 | c[5];
    *count = u32{c[7]} << 8 | c[8];
  }
}

void print_preq(const char* label, u32 drive, u32 depth, const physical_request* p, u32 age,
                u32 timeout) {
  u64 block = 0;
  u32 count = 0;
  cdb_range(p, &block, &count);
  const logical_request* L = p->logical;
  UART_Print(0,
             "   * %s[D%03u] depth=%-2u preq=0x%08llX(op=0x%02X blk=0x%09llX c=0x%03X) "
             "lreq(U%02u blk=0x%09llX req_type=0x%X) DMA(f=0x%X sc=%u status_ptr=0x%08llX) "
             "T=%u.%05u TO=%u\n",
             label, drive, depth, hex(p), p->cdb[0], static_cast<unsigned long long>(block), count,
             L ? L->unit : 0u, static_cast<unsigned long long>(L ? L->block : 0),
             L ? L->request_type : 0u, p->wcxc_transfer_status.flags,
             p->wcxc_transfer_status.sequence_count, hex(&p->wcxc_transfer_status),
             age / LP_TIMER_UNITS_PER_SECOND, age % LP_TIMER_UNITS_PER_SECOND, timeout);
}

// The oldest-request search over a list of logical requests.
template <class Next>
void oldest_lreq(const search& s, const char* label, const logical_request* head, Next next) {
  const logical_request* oldest = nullptr;
  u32 oldest_age = 0, depth = 0, oldest_depth = 0;
  for (const logical_request* L = head; L && depth < WALK_MAX; L = next(L)) {
    ++depth;
    if (!considered(s, L->request_type)) continue;
    const u32 age = lreq_age(s, L);
    if (age == 0 && s.threshold != 1) continue;
    if (s.threshold == 1 || !oldest || age > oldest_age) {
      oldest = L;
      oldest_age = age;
      oldest_depth = depth;
    }
    if (s.threshold == 1) print_lreq(label, depth, L, age);
  }
  if (oldest && s.threshold != 1 && oldest_age >= s.threshold)
    print_lreq(label, oldest_depth, oldest, oldest_age);
}

// The same over physical requests; `drive` 0xFFFF names each request's own drive.
template <class Next>
void oldest_preq(const search& s, const char* label, u32 drive, const physical_request* head,
                 Next next, bool timeouts = false) {
  const physical_request* oldest = nullptr;
  u32 oldest_age = 0, depth = 0, oldest_depth = 0;
  const u32 tick = one_sec_tick.load();
  auto show = [&](const physical_request* p, u32 d, u32 age) {
    const u32 left = timeouts && p->timeout_value > tick ? p->timeout_value - tick : 0;
    print_preq(label, drive == 0xFFFF ? p->actual_drive : drive, d, p, age, left);
  };
  for (const physical_request* p = head; p && depth < WALK_MAX; p = next(p)) {
    ++depth;
    if (!considered(s, p->logical ? p->logical->request_type : 0)) continue;
    const u32 age = p->start_time ? s.now - p->start_time : 0;
    if (age == 0 && s.threshold != 1) continue;
    if (s.threshold == 1 || !oldest || age > oldest_age) {
      oldest = p;
      oldest_age = age;
      oldest_depth = depth;
    }
    if (s.threshold == 1) show(p, depth, age);
  }
  if (oldest && s.threshold != 1 && oldest_age >= s.threshold)
    show(oldest, oldest_depth, oldest_age);
}

const physical_request* by_wait(const physical_request* p) { return p->wait_next; }
const physical_request* by_outst(const physical_request* p) { return p->next_outst; }
const physical_request* by_recover(const physical_request* p) { return p->next_recover; }
const physical_request* by_complete(const physical_request* p) { return p->next_complete; }
const physical_request* by_stripe(const physical_request* p) { return p->next_stripe; }
const physical_request* by_elevator(const physical_request* p) { return p->elevator_down; }
const logical_request* by_engine_link(const logical_request* L) {
  return static_cast<const logical_request*>(L->callback_link);
}
const physical_request* only_one(const physical_request*) { return nullptr; }
const logical_request* by_cache_link(const logical_request* L) { return L->cache.next; }

static_assert(IO_MAX_UNITS == CACHE_QUEUE_UNITS);

// The write cache's retry lists by reason.
constexpr const char* CACHE_RETRY_NAMES[CACHE_RETRY_QUEUES] = {"Fl_Lock", "RA_Lock", "DMALock",
                                                               "Wrt_RAM"};

// The cache's wait lists as they stand (all empty before the cache's rows are in).
cache_queue_view read_cache_queues() {
  cache_queue_view v{};
  if (cache_io.queue_view) cache_io.queue_view(&v);
  return v;
}

// The retry lists that hold requests or count some, each with its oldest-request search, then
// each unit's write-space waiters (searched with the watch's filter and threshold unless every
// element is shown).
void cache_retry_queues(const search& s, const cache_queue_view& v, bool search_lists) {
  for (u32 r = 0; r < CACHE_RETRY_QUEUES; ++r) {
    if (!v.retry_head[r] && v.retries_queued[r] == 0) continue;
    const char* name = CACHE_RETRY_NAMES[r];
    UART_Print(0, "   cache.retry_q_head[%s](lreq *) = 0x%08llX, cache.retries_queued[%s] = %u\n",
               name, hex(v.retry_head[r]), name, v.retries_queued[r]);
    if (!search_lists) continue;
    char label[24];
    std::snprintf(label, sizeof label, "cache_rt[%s]", name);
    oldest_lreq(s, label, v.retry_head[r], by_cache_link);
  }
  if (!search_lists) return;
  const search w =
      s.threshold == 1 ? s : search{s.now, WATCH_FILTER, cli_queue_watch_threshold.load()};
  for (u32 u = 0; u < CACHE_QUEUE_UNITS; ++u) {
    if (!v.units[u].write_wait_head) continue;
    char label[24];
    std::snprintf(label, sizeof label, "   cache_rt_wr[U%02u]", u);
    oldest_lreq(w, label, v.units[u].write_wait_head, by_cache_link);
  }
}

u32 list_length(const physical_request* head) {
  u32 n = 0;
  for (const physical_request* p = head; p && n < WALK_MAX; p = p->elevator_down) ++n;
  return n;
}

bool unit_has_locks(u32 u) {
  for (u32 b = 0; b < STRIPE_LOCK_BUCKETS; ++b)
    if (st_lock_hash_table[u][b]) return true;
  return false;
}

// A logical request that holds or waits for a stripe lock, with the range of the lock.
void print_stripe_entry(const char* label, u32 unit, u32 depth, u64 first, u32 count,
                        const logical_request* L, u32 age) {
  UART_Print(0,
             "   * %s[U%02u] depth=%-2u, SL(b=0x%09llX c=0x%04X) LR(op=0x%02X b=0x%09llX c=0x%03X "
             "t=0x%X) T=%u.%05u\n",
             label, unit, depth, static_cast<unsigned long long>(first), count, L->command,
             static_cast<unsigned long long>(L->block), L->block_count, L->request_type,
             age / LP_TIMER_UNITS_PER_SECOND, age % LP_TIMER_UNITS_PER_SECOND);
}

// One stripe-lock list of a unit (the holders of its locks, or the requests waiting for one): the
// oldest-request search over the logical requests they serve. `next` steps to the next element
// and answers its range and its logical request (null: the element has none).
template <class Element, class Next, class Range>
void oldest_stripe(const search& s, const char* label, u32 unit, const Element* head, Next next,
                   Range range) {
  const Element* oldest = nullptr;
  u32 oldest_age = 0, depth = 0, oldest_depth = 0;
  const bool every = s.threshold == 1;
  for (const Element* e = head; e && depth < WALK_MAX; e = next(e)) {
    ++depth;
    u64 first = 0;
    u32 count = 0;
    const logical_request* L = range(e, &first, &count);
    if (!L || !considered(s, L->request_type)) continue;
    const u32 age = lreq_age(s, L);
    if (!every && age == 0) continue;
    if (every || !oldest || age > oldest_age) {
      oldest = e;
      oldest_age = age;
      oldest_depth = depth;
    }
    if (every) print_stripe_entry(label, unit, depth, first, count, L, age);
  }
  if (oldest && !every && oldest_age >= s.threshold) {
    u64 first = 0;
    u32 count = 0;
    const logical_request* L = range(oldest, &first, &count);
    print_stripe_entry(label, unit, oldest_depth, first, count, L, oldest_age);
  }
}

const logical_request* lock_range(const stripe_lock* l, u64* first, u32* count) {
  *first = l->first_block;
  *count = l->block_count;
  return l->owner;
}
const logical_request* wait_range(const physical_request* p, u64* first, u32* count) {
  *first = p->stripe;
  *count = p->stripe_length;
  return p->logical;
}
const stripe_lock* by_chain(const stripe_lock* l) { return l->next; }

// The oldest waiting logicals: per unit its stripe-lock holders (bucket by bucket) and waiters,
// then the requests waiting for a free lock record (ST_Lock held). The watch prints no headers.
void oldest_waiting_logicals(const search& s, bool header) {
  if (header) UART_Print(0, "\nOldest waiting logicals:\n");
  for (u32 u = 0; u < IO_MAX_UNITS; ++u) {
    for (u32 b = 0; b < STRIPE_LOCK_BUCKETS; ++b)
      oldest_stripe(s, "st_lock", u, st_lock_hash_table[u][b], by_chain, lock_range);
    oldest_stripe(s, "st_wait", u, ldd[u].stripe_wait_head, by_stripe, wait_range);
  }
  oldest_stripe(s, "st_wait_no_free", 0, StripeLockVars.stripe_wait_no_free_head, by_stripe,
                wait_range);
}

// The oldest waiting physicals of every drive's queues (Elevator_Lock held).
void oldest_waiting_physicals(const search& s, bool header) {
  if (header) UART_Print(0, "\nOldest waiting physicals:\n");
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    const physical_drive_data& q = pdd[d];
    oldest_preq(s, " int_q", d, q.int_q_head, by_elevator);
    oldest_preq(s, "re-Q'd", d, q.re_q, only_one);
    oldest_preq(s, "elev_q", d, q.elev_q_head, by_elevator);
    oldest_preq(s, "spil_q", d, q.spill_q_head, by_elevator);
    oldest_preq(s, "lowP_q", d, q.lowP_q_head, by_elevator);
  }
}

void outstanding_and_recovery(const search& s, const char* outst, const char* recover) {
  {
    os_spin_guard t(&preq_timeout_Lock);
    oldest_preq(s, outst, 0xFFFF, PreqTimeoutList.outstanding_physicals_head, by_outst, true);
  }
  oldest_preq(s, recover, 0xFFFF, recover_q_head, by_recover);
}

int show_queues(u32 form) {
  mrv_guard g;
  const bool every = form == CLI_QUEUES_ALL;
  const bool oldest =
      every || (RunFlags.pms_running.load() != 0 && IoPathVars.lreq_logging.load() != 0);
  const search s{HAL_API_Timer_ReadLPTimer(), 0, every ? 1u : 0u};

  UART_Print(0, "   cmd_request_q_head    (list *) = 0x%08llX", hex(ParseVars.cmd_request_q_head));
  cli_show_ciss_tag(ParseVars.cmd_request_q_head);
  UART_Print(0, "   cmd_request_q_tail    (list *) = 0x%08llX", hex(ParseVars.cmd_request_q_tail));
  cli_show_ciss_tag(ParseVars.cmd_request_q_tail);
  UART_Print(0, "   Retry_QHead           (lreq *) = 0x%08llX\n", hex(ParseVars.Retry_QHead));
  if (oldest) oldest_lreq(s, "Retry_Q", ParseVars.Retry_QHead, by_engine_link);
  UART_Print(0, "   queued_for_dispatch   (lreq *) = 0x%llX\n",
             hex(ParseVars.queued_for_dispatch_head));
  if (oldest) oldest_lreq(s, "q_for_disp", ParseVars.queued_for_dispatch_head, by_engine_link);
  const cache_queue_view cq = read_cache_queues();
  UART_Print(0, "   cache_ready_q_head    (lreq *) = 0x%08llX\n", hex(cq.ready_head));
  UART_Print(0, "   Flush_Retry_QHead     (lreq *) = 0x%08llX\n", hex(cq.flush_retry_head));
  // No quiesce publishes its request and no expansion maps requests with an old layout yet.
  UART_Print(0, "   quiesce_wait_logical  (lreq *) = 0x%08llX\n", 0ull);
  UART_Print(0, "   using_old_cfg_expand  (lreq *) = 0x%08llX\n", 0ull);
  UART_Print(0,
             "   wait_physical_head    (preq *) = 0x%08llX\n   wait_physical_tail    (preq *) = "
             "0x%08llX\n",
             hex(WaitPhysicalList.wait_physical_head), hex(WaitPhysicalList.wait_physical_tail));
  if (oldest) oldest_preq(s, "wait_p", 0xFFFF, WaitPhysicalList.wait_physical_head, by_wait);
  UART_Print(0, "   outstanding_physicals (preq *) = 0x%08llX\n",
             hex(PreqTimeoutList.outstanding_physicals_head));
  if (oldest) {
    os_spin_guard t(&preq_timeout_Lock);
    oldest_preq(s, "outst_phys", 0xFFFF, PreqTimeoutList.outstanding_physicals_head, by_outst,
                true);
  }
  UART_Print(0, "   recover_q_head        (preq *) = 0x%08llX\n", hex(recover_q_head));
  if (oldest) oldest_preq(s, "recover_q", 0xFFFF, recover_q_head, by_recover);
  if (active_recover_request)
    UART_Print(0, "   active_recover_request(preq *) = 0x%08llX\n", hex(active_recover_request));
  UART_Print(0, "   Phys_CompleteQHead    (preq *) = 0x%08llX\n",
             hex(CompletionVars.Phys_CompleteQHead));
  if (oldest) oldest_preq(s, "compl_q", 0xFFFF, CompletionVars.Phys_CompleteQHead, by_complete);
  cache_retry_queues(s, cq, oldest);
  if (cli_check_break_requested()) return 0;

  {
    os_spin_guard st(&ST_Lock);
    UART_Print(0, "\nLogical unit queues:\n");
    UART_Print(0, "    ActHostReqs CacheRetries FlushReqs  STLHashTbl STWaitHead RtWRamHead\n");
    UART_Print(0, "--- ----------- ------------ ---------  ---------- ---------- ----------\n");
    for (u32 u = 0; u < IO_MAX_UNITS; ++u) {
      const u32 active = CompletionVars.unit_active_requests[u].load(std::memory_order_relaxed);
      const bool locked = unit_has_locks(u);
      const cache_queue_view::unit_queues& c = cq.units[u];
      if (active == 0 && !locked && !ldd[u].stripe_wait_head && c.retries == 0 &&
          c.flush_requests == 0 && !c.write_wait_head)
        continue;
      UART_Print(0, "U%02u %11u %12u %9u  0x%08llX 0x%08llX 0x%08llX\n", u, active, c.retries,
                 c.flush_requests, locked ? hex(st_lock_hash_table[u]) : 0ull,
                 hex(ldd[u].stripe_wait_head), hex(c.write_wait_head));
    }
    if (StripeLockVars.stripe_wait_no_free_head)
      UART_Print(0, "STWaitNoFreeHead = 0x%08llX\n", hex(StripeLockVars.stripe_wait_no_free_head));
    if (oldest) oldest_waiting_logicals(s, true);
  }
  if (cli_check_break_requested()) return 0;

  {
    os_spin_guard e(&Elevator_Lock);
    UART_Print(0, "\nPhysical drive queue depths:\n");
    UART_Print(0,
               "     !Outst (int  re-Q elev spill hostR lowP) Outst (hostR HoQ huge reset limit)  "
               "DS\n");
    UART_Print(0,
               "---- ------  ---- ---- ---- ----- ----- ----  -----  ----- --- ---- ----- -----  "
               "----\n");
    for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
      const physical_drive_data& q = pdd[d];
      const pal_drive_io_state& io = pal_drive_io[d];
      const u32 outst = io.outstanding.load(std::memory_order_relaxed);
      if (q.queued == 0 && outst == 0) continue;
      const u32 host_queued = 0, host_outst = 0, head_of_queue = 0, limit = 0;
      const pal_device_info* info = pal_entry(d);
      UART_Print(0, "D%03u %6u  %4u %4u %4u %5u %5u %4u  %5u  %5u %3u %4u %5u %5u  0x%02X\n", d,
                 q.queued, list_length(q.int_q_head), q.re_q ? 1u : 0u, list_length(q.elev_q_head),
                 list_length(q.spill_q_head), host_queued, list_length(q.lowP_q_head), outst,
                 host_outst, head_of_queue, io.long_cmds.load(std::memory_order_relaxed),
                 static_cast<u32>(io.reset_recovery.load(std::memory_order_relaxed)), limit,
                 info ? info->DevState : 0u);
    }
    UART_Print(0, "\nPhysical drive queue head pointers (HEX):\n");
    UART_Print(0, "     int_q    re-Q     elev_q   spill_q  lowP_q\n");
    UART_Print(0, "---- -------- -------- -------- -------- --------\n");
    for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
      const physical_drive_data& q = pdd[d];
      if (q.queued == 0) continue;
      UART_Print(0, "D%03u %8llX %8llX %8llX %8llX %8llX\n", d, hex(q.int_q_head), hex(q.re_q),
                 hex(q.elev_q_head), hex(q.spill_q_head), hex(q.lowP_q_head));
    }
    if (oldest) oldest_waiting_physicals(s, true);
  }
  if (!oldest)
    UART_Print(0,
               "(* Oldest request & elapsed time calculation requires lreq logging & PMS to be "
               "enabled)\n");
  return 0;
}

}  // namespace

void cli_show_ciss_tag(const void*) { UART_Print(0, "\n"); }

int cli_show_queues_form(u32 form) { return show_queues(form); }

int cli_show_queues(int argc, char** argv) {
  const bool all = argc >= 2 && std::strcmp(argv[1], "all") == 0;
  return show_queues(all ? CLI_QUEUES_ALL : CLI_QUEUES_SUMMARY);
}

void cli_queue_watch() {
  if (cli_queue_watch_threshold == 0 || RunFlags.pms_running.load() == 0 ||
      IoPathVars.preq_logging.load() == 0 || IoPathVars.lreq_logging.load() == 0)
    return;
  mrv_guard g;
  const u32 now = HAL_API_Timer_ReadLPTimer();
  const u32 since = now - cli_last_queue_check_time;
  if (since < cli_queue_watch_threshold && since <= WATCH_PERIOD_UNITS) return;
  const search s{now, WATCH_FILTER, cli_queue_watch_threshold.load()};
  cache_retry_queues(s, read_cache_queues(), true);
  {
    os_spin_guard st(&ST_Lock);
    oldest_waiting_logicals(s, false);
  }
  outstanding_and_recovery(s, "QW:outs_phys", "QW:recover_q");
  {
    os_spin_guard e(&Elevator_Lock);
    oldest_waiting_physicals(s, false);
  }
  cli_last_queue_check_time = now;
}

void cli_queue_watch_reset() {
  cli_queue_watch_threshold = 0;
  cli_last_queue_check_time = 0;
}

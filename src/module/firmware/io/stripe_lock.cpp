// Stripe locks: the record pool, the per-unit hash by row, the wait lists and the owner boost.
#include "firmware/io/stripe_lock.h"

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/print.h"
#include "interface/lock_ranks.h"

// Holds the free list, the counters and the one wait list that belongs to no unit; all of it
// changes under ST_Lock.
stripe_lock_vars StripeLockVars = {};
// A record's lock_id is its index here, which lets unlock_stripe find the record from the id
// alone.
stripe_lock locks[STRIPE_LOCK_RECORDS];
// Guards the free list, the buckets and the wait lists. Only the holder count is also changed
// without it, by atomic operations in unlock_stripe.
os_spinlock ST_Lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_STRIPE);
// The first half of a unit's row holds the bucket heads, the second half the tails in the same
// order.
stripe_lock* st_lock_hash_table[STRIPE_LOCK_UNITS][2 * STRIPE_LOCK_BUCKETS];

namespace {

constexpr u32 RAID0_AREA_BLOCKS = 32;  // the cache boost's unit of a RAID 0 area
constexpr u32 HOLDERS_NONE_LEFT = 0;

// A chain of sequence links longer than the request pool is a broken chain.
constexpr u32 SEQUENCE_WALK_MAX = STRIPE_LOCK_RECORDS;

// Works by unsigned wrap-around: the difference taken the wrong way round is huge and fails its
// test. Blocks 100 to 107 against 104 to 111 give 104 - 100 = 4 < 8, an overlap; 100 to 103
// against 104 on give 4 < 4, none.
bool overlap(u64 a, u32 n, u64 b, u32 m) { return a - b < m || b - a < n; }

// A request without a stripe operation takes no record, yet it still waits while another holds its
// range.
bool wants_lock(const physical_request* p) { return preq_stripe_operation(p) != 0; }

// A host request or one whose latency is watched makes the owner of what blocks it hurry.
bool boosts_blocker(const logical_request* L) {
  return L && (L->request_type & (LREQ_TYPE_TIMED | LREQ_TYPE_LATENCY_TRACKED));
}

u32 row_blocks(const u8* cfg) { return cfg ? ris_ld_cview{cfg}.get<ris_ld::blocks_per_row>() : 0; }

// Ranges within one row hang in their row's bucket, the others in the spanning bucket. A unit
// without a row size (no configuration) keeps everything in the spanning bucket.
u32 bucket_of(u64 first, u32 count, u32 bpr) {
  if (bpr == 0) return STRIPE_LOCK_SPANNING_BUCKET;
  // With 128 blocks per row, block 300 and count 40 give 44 + 40 = 84, which fits, so the range
  // hangs under row 2. Block 100 and count 60 give 160 and go to the spanning bucket.
  if (first % bpr + count <= bpr) return static_cast<u32>((first / bpr) % STRIPE_LOCK_ROW_BUCKETS);
  return STRIPE_LOCK_SPANNING_BUCKET;
}

stripe_lock*& bucket_head(u8 unit, u32 b) { return st_lock_hash_table[unit][b]; }
stripe_lock*& bucket_tail(u8 unit, u32 b) {
  return st_lock_hash_table[unit][STRIPE_LOCK_BUCKETS + b];
}

// Rows that are a multiple of the bucket count apart share a bucket, so being in it proves nothing
// and each record's range is compared.
stripe_lock* walk_bucket(u8 unit, u32 b, u64 first, u32 count) {
  for (stripe_lock* r = bucket_head(unit, b); r; r = r->next)
    if (r->in_use && overlap(first, count, r->first_block, r->block_count)) return r;
  return nullptr;
}

// ST_Lock held.
stripe_lock* find_locked(u64 first, u32 count, u8 unit, const u8* cfg) {
  if (unit >= STRIPE_LOCK_UNITS || count == 0) return nullptr;
  // A spanning record may touch any row, so this bucket is searched with the whole range whatever
  // rows the range covers.
  if (stripe_lock* r = walk_bucket(unit, STRIPE_LOCK_SPANNING_BUCKET, first, count)) return r;
  const u32 bpr = row_blocks(cfg);
  if (bpr == 0) return nullptr;
  const u64 first_row = first / bpr;
  const u64 last_row = (first + count - 1) / bpr;
  if (last_row - first_row + 1 >= STRIPE_LOCK_ROW_BUCKETS) {
    // Every row bucket is reached: a record of any of them overlaps the range exactly when it
    // overlaps the piece of its own row.
    for (u32 b = 0; b < STRIPE_LOCK_ROW_BUCKETS; ++b)
      if (stripe_lock* r = walk_bucket(unit, b, first, count)) return r;
    return nullptr;
  }
  // Each row's bucket is searched with only the piece of the range in that row. With 128 blocks
  // per row, blocks 100 to 159 are looked up as 100 to 127 in row 0 and 128 to 159 in row 1.
  for (u64 row = first_row; row <= last_row; ++row) {
    const u64 start = row == first_row ? first : row * bpr;
    const u64 end = row == last_row ? first + count : (row + 1) * bpr;
    const u32 b = static_cast<u32>(row % STRIPE_LOCK_ROW_BUCKETS);
    if (stripe_lock* r = walk_bucket(unit, b, start, static_cast<u32>(end - start))) return r;
  }
  return nullptr;
}

const u8* unit_cfg(u8 unit) { return unit < STRIPE_LOCK_UNITS ? get_logical_data(unit) : nullptr; }

// STRIPE_LOCK_UNITS stands for no unit; callers compare against it before they index a per-unit
// table.
u8 unit_of(const physical_request* p) { return p->logical ? p->logical->unit : STRIPE_LOCK_UNITS; }

// ST_Lock held.
u16 take_record(u64 first, u32 count, u8 unit, u8 holders, logical_request* owner) {
  stripe_lock_vars& v = StripeLockVars;
  stripe_lock* r = v.free_lock_list;
  if (!r) {
    UART_Print(0, "stripe lock pool empty: U%02u first=0x%llX count=%u\n", unit,
               static_cast<unsigned long long>(first), count);
    HAL_LockUp(LU_STRIPE_LOCK_POOL_EMPTY, 0, "free_lock_list != NULL", __func__, __FILE__,
               __LINE__);
    return STRIPE_LOCK_NONE;
  }
  if (r->holder_count.load(std::memory_order_relaxed) != HOLDERS_NONE_LEFT) {
    UART_Print(0, "free stripe lock %u still has holders\n", r->lock_id);
    HAL_LockUp(LU_STRIPE_LOCK_BAD_RECORD, r->lock_id, nullptr, __func__, __FILE__, __LINE__);
    return STRIPE_LOCK_NONE;
  }
  // The free list is chained through next alone; prev has a meaning only while the record hangs in
  // a bucket.
  v.free_lock_list = r->next;
  ++v.locked_stripes;
  r->unit = unit;
  r->first_block = first;
  r->block_count = count;
  // A chain that names no holder still releases the lock once.
  r->holder_count.store(holders ? holders : 1u, std::memory_order_relaxed);
  r->owner = owner;
  r->in_use = 1;
  const u32 b = bucket_of(first, count, row_blocks(unit_cfg(unit)));
  // Kept in the record so that free_record unlinks from this same bucket without working it out
  // from the configuration again.
  r->bucket = static_cast<u16>(b);
  r->next = nullptr;
  r->prev = bucket_tail(unit, b);
  if (r->prev)
    r->prev->next = r;
  else
    bucket_head(unit, b) = r;
  bucket_tail(unit, b) = r;
  return r->lock_id;
}

// ST_Lock held.
void free_record(stripe_lock* r) {
  // Expects a record that is linked in its bucket and whose holder count has already reached zero,
  // since take_record refuses a free record that still has holders.
  stripe_lock_vars& v = StripeLockVars;
  --v.locked_stripes;
  const u32 b = r->bucket;
  if (r->prev)
    r->prev->next = r->next;
  else
    bucket_head(r->unit, b) = r->next;
  if (r->next)
    r->next->prev = r->prev;
  else
    bucket_tail(r->unit, b) = r->prev;
  r->prev = nullptr;
  r->owner = nullptr;
  r->in_use = 0;
  r->next = v.free_lock_list;
  v.free_lock_list = r;
}

void wait_append(physical_request*& head, physical_request*& tail, physical_request* p) {
  p->next_stripe = nullptr;
  if (tail)
    tail->next_stripe = p;
  else
    head = p;
  tail = p;
}

// The lock id goes to every request of the chain and of the sequence heads it feeds, so that
// whichever of them releases the lock names it.
void stamp_lock_id(physical_request* p, u16 id) {
  // The walk ends at a request with no sequence link or one linked to itself; the step limit ends
  // it on a longer loop.
  for (u32 steps = 0; p && steps < SEQUENCE_WALK_MAX; ++steps) {
    for (physical_request* q = p; q; q = q->next_request) q->stripe_lock_id = id;
    physical_request* s = p->sequence;
    if (!s || s == p) return;
    p = s;
  }
}

}  // namespace

void stripe_lock_init() {
  OS_InitializeSpinLock(&ST_Lock);
  os_spin_guard g(&ST_Lock);
  stripe_lock_vars& v = StripeLockVars;
  // Clears the counters and the list heads without starting anything that waits, so this belongs
  // before the first request takes or waits for a lock.
  v = {};
  for (u32 i = 0; i < STRIPE_LOCK_RECORDS; ++i) {
    stripe_lock& r = locks[i];
    r.unit = 0;
    r.in_use = 0;
    r.lock_id = static_cast<u16>(i);
    r.holder_count.store(0, std::memory_order_relaxed);
    r.block_count = 0;
    r.first_block = 0;
    r.owner = nullptr;
    r.prev = nullptr;
    r.bucket = 0;
    r.next = i + 1 < STRIPE_LOCK_RECORDS ? &locks[i + 1] : nullptr;
  }
  v.free_lock_list = &locks[0];
  for (auto& unit : st_lock_hash_table)
    for (stripe_lock*& b : unit) b = nullptr;
  for (logical_drive_data& d : ldd) {
    d.stripe_wait_head = nullptr;
    d.stripe_wait_tail = nullptr;
  }
}

// With take_st_lock 0 the caller already holds ST_Lock and can act on the answer before anyone
// changes it. Otherwise the answer is a snapshot, as the lock is dropped on return.
stripe_lock* stripe_locked_internal(u64 first, u32 count, u8 unit, const u8* cfg, u8 take_st_lock) {
  if (!take_st_lock) {
    os_assert_held(&ST_Lock);
    return find_locked(first, count, unit, cfg);
  }
  os_spin_guard g(&ST_Lock);
  if (StripeLockVars.locked_stripes == 0) return nullptr;
  return find_locked(first, count, unit, cfg);
}

stripe_lock* stripe_locked(physical_request* p) {
  const u8 unit = unit_of(p);
  return stripe_locked_internal(p->stripe, p->stripe_length, unit, unit_cfg(unit), 1);
}

// Takes a record without looking for a conflict; a caller that needs the range to be free must
// search first, under the same hold of ST_Lock if others may compete for it.
u16 lock_stripe_internal(u64 first, u32 count, u8 unit, u8 holders, logical_request* owner,
                         u8 take_st_lock) {
  if (unit >= STRIPE_LOCK_UNITS) return STRIPE_LOCK_NONE;
  if (!take_st_lock) {
    os_assert_held(&ST_Lock);
    return take_record(first, count, unit, holders, owner);
  }
  os_spin_guard g(&ST_Lock);
  return take_record(first, count, unit, holders, owner);
}

u16 lock_stripe(physical_request* p) {
  const u16 id =
      lock_stripe_internal(p->stripe, p->stripe_length, unit_of(p), p->unlock_count, p->logical, 1);
  p->stripe_lock_id = id;
  return id;
}

// Searches and takes under one hold of ST_Lock, so no other request can get the range in between.
// Answers the record in the way, or null when there is none; take 0 only looks. The wait lists are
// not consulted and the request is never queued.
stripe_lock* lock_unlocked_stripe(physical_request* p, u8 take, u16* id) {
  const u8 unit = unit_of(p);
  if (unit >= STRIPE_LOCK_UNITS) return nullptr;
  os_spin_guard g(&ST_Lock);
  stripe_lock* c = find_locked(p->stripe, p->stripe_length, unit, unit_cfg(unit));
  if (!c && take) {
    const u16 got = take_record(p->stripe, p->stripe_length, unit, p->unlock_count, p->logical);
    p->stripe_lock_id = got;
    if (id) *id = got;
  }
  return c;
}

// The same search and take for a caller that has no physical request; the id comes back only
// through the pointer, so the caller has to keep it for the release.
stripe_lock* lock_unlocked_st_internal(u64 first, u32 count, u8 unit, u8 holders,
                                       logical_request* owner, u16* id) {
  if (unit >= STRIPE_LOCK_UNITS) return nullptr;
  os_spin_guard g(&ST_Lock);
  stripe_lock* c = find_locked(first, count, unit, unit_cfg(unit));
  if (!c) {
    const u16 got = take_record(first, count, unit, holders, owner);
    if (id) *id = got;
  }
  return c;
}

// Answers 1 when the request may go on, with its lock taken if it wants one, and 0 when it was
// queued. After 0 the caller must leave the request alone, because dequeue_stripe_wait hands it to
// the drive scheduler.
u8 get_stripe_lock(physical_request* p) {
  logical_request* L = p->logical;
  const u8 unit = unit_of(p);
  // A request of no unit has no range to share with anyone.
  if (unit >= STRIPE_LOCK_UNITS) return 1;
  const u8* cfg = unit_cfg(unit);
  const bool want = wants_lock(p);
  // Once on the wait list the request belongs to whoever releases it (it may be started and
  // ended at once), so the rebuild hears of the wait before the request joins the list; the
  // range is then looked at afresh.
  bool rebuild_told = false;
  for (;;) {
    u16 id = STRIPE_LOCK_NONE;
    bool tell_rebuild = false;
    {
      os_spin_guard g(&ST_Lock);
      stripe_lock_vars& v = StripeLockVars;
      logical_drive_data& d = ldd[unit];
      bool behind_waiter = false;
      // Only waiters that want a lock hold a newcomer back; those that merely wait for the range
      // to clear do not.
      for (physical_request* w = d.stripe_wait_head; w; w = w->next_stripe) {
        if (wants_lock(w) && overlap(p->stripe, p->stripe_length, w->stripe, w->stripe_length)) {
          behind_waiter = true;
          break;
        }
      }
      stripe_lock* c =
          behind_waiter ? nullptr : find_locked(p->stripe, p->stripe_length, unit, cfg);
      if (behind_waiter || c) {
        // The rebuild is told after the guard has ended, not under ST_Lock. The flag limits this
        // to once a call, so the second pass queues the request if it is still blocked.
        if (!rebuild_told && IoPathVars.rebuild_running.load(std::memory_order_relaxed)) {
          tell_rebuild = true;
        } else {
          // An earlier waiter for the range is never overtaken.
          wait_append(d.stripe_wait_head, d.stripe_wait_tail, p);
          ++v.locked_stripe_waiting;
          if (behind_waiter) ++v.stripe_lock_fairness_counter1;
          // Behind a waiter there is no record to name, so c is null here and the call does
          // nothing.
          if (boosts_blocker(L)) prioritize_locked_physicals(c);
          return 0;
        }
      } else if (want) {
        id = take_record(p->stripe, p->stripe_length, unit, p->unlock_count, L);
      }
    }
    if (tell_rebuild) {
      rebuild_told = true;
      bkgnd_drive.rebuild_quiesce_cancel_on_blocking_io(p);
      continue;
    }
    // The request is not on a wait list at this point, so its chain can be stamped without
    // ST_Lock.
    if (want) stamp_lock_id(p, id);
    return 1;
  }
}

// The range and configuration arguments are ignored: the id names the record, and the record knows
// its range. STRIPE_LOCK_NONE means that there is nothing to release.
void unlock_stripe(u64, u32, u8 unit, const u8*, u16 lock_id) {
  if (lock_id == STRIPE_LOCK_NONE) return;
  if (lock_id >= STRIPE_LOCK_RECORDS || !locks[lock_id].in_use || locks[lock_id].unit != unit) {
    UART_Print(0, "unlock_stripe: lock %u is not held by U%02u\n", lock_id, unit);
    HAL_LockUp(LU_STRIPE_LOCK_BAD_RECORD, lock_id, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  stripe_lock& r = locks[lock_id];
  // A release past the last holder must not wrap the count: the range would stay locked.
  u32 before = r.holder_count.load(std::memory_order_relaxed);
  // A failed exchange reloads the count and tries again. With two holders the first release takes
  // 2 to 1 and returns below; the second takes 1 to 0 and goes on to free the record.
  while (before != HOLDERS_NONE_LEFT &&
         !r.holder_count.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel)) {
  }
  if (before > 1) return;
  // Until the record is freed under ST_Lock it still blocks its range, even with a count of zero.
  // A request that arrives in between therefore queues, and the walk below finds it.
  os_spin_guard g(&ST_Lock);
  // The range this record held, which the waiters are compared with.
  const u64 first = r.first_block;
  const u32 count = r.block_count;
  if (before == 1) free_record(&r);
  logical_drive_data& d = ldd[unit];
  if (d.stripe_wait_head)
    dequeue_stripe_wait(first, count, &d.stripe_wait_head, &d.stripe_wait_tail, 0);
  stripe_lock_vars& v = StripeLockVars;
  if (v.stripe_wait_no_free_head)
    dequeue_stripe_wait(first, count, &v.stripe_wait_no_free_head, &v.stripe_wait_no_free_tail, 1);
}

// Works in two phases: it moves the waiters that can go to a private list under ST_Lock, then
// starts them with the lock dropped. ST_Lock is held again on return, but the wait lists may have
// changed meanwhile. With examine_all set, the range is ignored and every waiter is tried.
void dequeue_stripe_wait(u64 first, u32 count, physical_request** head, physical_request** tail,
                         u8 examine_all) {
  os_assert_held(&ST_Lock);
  stripe_lock_vars& v = StripeLockVars;
  physical_request* ready_head = nullptr;
  physical_request* ready_tail = nullptr;
  // The earliest blocked waiter that wants a lock, since the walk began or the last release.
  physical_request* blocked = nullptr;
  physical_request* prev = nullptr;
  for (physical_request* w = *head; w;) {
    physical_request* next = w->next_stripe;
    if (!examine_all && !overlap(w->stripe, w->stripe_length, first, count)) {
      prev = w;
      w = next;
      continue;
    }
    const u8 unit = unit_of(w);
    if (stripe_lock* c = find_locked(w->stripe, w->stripe_length, unit, unit_cfg(unit))) {
      if (w->logical && (w->logical->request_type & LREQ_TYPE_LATENCY_TRACKED))
        prioritize_locked_physicals(c);
      if (!blocked && wants_lock(w)) blocked = w;
      prev = w;
      w = next;
      continue;
    }
    // Its own range is free, but it overlaps an earlier waiter that is still blocked; letting it
    // go would make that one wait for it too.
    if (blocked && wants_lock(w) &&
        overlap(w->stripe, w->stripe_length, blocked->stripe, blocked->stripe_length)) {
      ++v.stripe_lock_fairness_counter2;
      prev = w;
      w = next;
      continue;
    }
    --v.locked_stripe_waiting;
    if (prev)
      prev->next_stripe = next;
    else
      *head = next;
    if (*tail == w) *tail = prev;
    w->next_stripe = nullptr;
    // The record is taken during the walk, so a later waiter that overlaps this one finds it in
    // find_locked and stays queued.
    if (wants_lock(w))
      w->stripe_lock_id =
          take_record(w->stripe, w->stripe_length, unit, w->unlock_count, w->logical);
    wait_append(ready_head, ready_tail, w);
    blocked = nullptr;
    w = next;
  }
  if (!ready_head) return;
  OS_ReleaseSpinLock(&ST_Lock);
  for (physical_request* r = ready_head; r;) {
    // Read before the request is scheduled, since it may be finished and its link reused by the
    // time the call returns.
    physical_request* next = r->next_stripe;
    r->next_stripe = nullptr;
    if (wants_lock(r)) stamp_lock_id(r, r->stripe_lock_id);
    schedule_locked_drive_request(r);
    r = next;
  }
  OS_AcquireSpinLock(&ST_Lock);
}

// Raises only an owner that is background work and not already urgent. The flag set here makes a
// second call for the same owner return early, so it is boosted once however many requests it
// blocks. The callers here hold ST_Lock.
void prioritize_locked_physicals(stripe_lock* lock) {
  if (!lock || !lock->owner) return;
  logical_request* owner = lock->owner;
  const u32 rt = owner->request_type;
  if (!(rt & LREQ_TYPE_BACKGROUND) || (rt & (LREQ_TYPE_TIMED | LREQ_TYPE_LATENCY_TRACKED))) return;
  owner->request_type = rt | LREQ_TYPE_LATENCY_TRACKED;
  prioritize_logical_request(owner);
}

void prioritize_cache_physicals(logical_request* L) {
  const u8 unit = L->unit;
  if (unit >= STRIPE_LOCK_UNITS) return;
  const u8* cfg = unit_cfg(unit);
  u64 start = L->block;
  u64 end = L->block + L->block_count;
  const bool redundant =
      cfg && ris_ld_cview{cfg}.get<ris_ld::fault_tolerance_mode>() != RIS_FT_RAID0;
  const u32 bpr = row_blocks(cfg);
  // The area is widened to whole units. Blocks 100 to 159 become 96 to 159 with units of 32, and 0
  // to 255 with rows of 128.
  const u64 unit_blocks = redundant && bpr ? bpr : RAID0_AREA_BLOCKS;
  start -= start % unit_blocks;
  end = (end + unit_blocks - 1) / unit_blocks * unit_blocks;
  prioritize_area(unit, start, end);
  os_spin_guard g(&ST_Lock);
  for (physical_request* w = ldd[unit].stripe_wait_head; w; w = w->next_stripe) {
    logical_request* wl = w->logical;
    if (!wl || wl->block >= end || wl->block + wl->block_count <= start) continue;
    // The mark outlasts this call: if the waiter is still blocked at a later release,
    // dequeue_stripe_wait sees it and boosts whoever holds the range then.
    wl->request_type |= LREQ_TYPE_LATENCY_TRACKED;
    if (stripe_lock* c = find_locked(w->stripe, w->stripe_length, unit, cfg))
      prioritize_locked_physicals(c);
  }
}

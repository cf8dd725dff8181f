// Stripe locks: no two requests work on overlapping block ranges of one unit at the same time.
// A lock is a record from a fixed pool, found through a per-unit hash by row; a request that
// conflicts waits on its unit's wait list and is started, in order, when the lock that blocks it
// is released. One lock may be held by several requests together (the holder count), so that a
// chain of physical requests built for one logical request shares it. When a host request waits
// behind background work, that work is moved out of the drives' low-priority queues.
//
// A request takes part through its fields: stripe and stripe_length (the range),
// stripe_operation (nonzero: it must hold a lock while it runs; zero: it must only not overlap
// one), unlock_count (how many requests of its chain release the lock; 0 counts as 1),
// stripe_lock_id (stamped on every request of the chain), next_stripe (wait-list link).
//
// Locking: ST_Lock guards the pool, the hash, the wait lists (ldd's stripe_wait_head/tail) and
// the counters; the holder count is decremented atomically outside it. Order: mrv_lock, then
// ST_Lock, then Elevator_Lock. Requests released from a wait list are started after ST_Lock is
// dropped; no drive command is sent with ST_Lock held. get_stripe_lock runs in the mapper's
// context (PARSE, CMPLT, ERROR, BKGND); unlock_stripe in completion context.
#pragma once

#include <atomic>

#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

inline constexpr u32 STRIPE_LOCK_RECORDS = 2154;  // 4 more than the physical-request pool
inline constexpr u32 STRIPE_LOCK_ROW_BUCKETS = 256;
inline constexpr u32 STRIPE_LOCK_SPANNING_BUCKET = 256;  // ranges that cross a row boundary
inline constexpr u32 STRIPE_LOCK_BUCKETS = STRIPE_LOCK_ROW_BUCKETS + 1;
inline constexpr u32 STRIPE_LOCK_UNITS = 64;
inline constexpr u16 STRIPE_LOCK_NONE = PREQ_STRIPE_LOCK_NONE;  // a request holding no lock

// Internal errors (fatal stops).
inline constexpr u32 LU_STRIPE_LOCK_POOL_EMPTY = 227;
inline constexpr u32 LU_STRIPE_LOCK_BAD_RECORD = 198;

struct stripe_lock {
  u8 unit;
  u8 in_use;
  u16 lock_id;  // the record's index, fixed at start-up
  std::atomic<u32> holder_count;
  u32 block_count;
  u64 first_block;
  logical_request* owner;
  stripe_lock* next;  // bucket chain; also chains free records
  stripe_lock* prev;
  u16 bucket;  // the bucket it hangs in, so that the release unlinks from the same one
};

struct stripe_lock_vars {
  stripe_lock* free_lock_list;
  physical_request* stripe_wait_no_free_head;
  physical_request* stripe_wait_no_free_tail;
  u32 locked_stripes;
  u32 locked_stripe_waiting;
  u32 stripe_lock_fairness_counter1;  // made to wait behind an earlier overlapping waiter
  u32 stripe_lock_fairness_counter2;  // kept waiting at release behind an earlier blocked waiter
};
extern stripe_lock_vars StripeLockVars;
extern stripe_lock locks[STRIPE_LOCK_RECORDS];
extern os_spinlock ST_Lock;

// Per unit: STRIPE_LOCK_BUCKETS heads followed by STRIPE_LOCK_BUCKETS tails.
extern stripe_lock* st_lock_hash_table[STRIPE_LOCK_UNITS][2 * STRIPE_LOCK_BUCKETS];

// All records free, ids 0..2153, holder counts 0; the hash and wait lists empty.
void stripe_lock_init();

// The first held lock overlapping [first, first + count) of the unit (cfg: the unit's
// configuration, for its row size), or null. take_st_lock: take ST_Lock around the walk (0: the
// caller holds it).
stripe_lock* stripe_locked_internal(u64 first, u32 count, u8 unit, const u8* cfg, u8 take_st_lock);
// The same for the request's range; null at once when no lock is held.
stripe_lock* stripe_locked(physical_request* preq);

// Takes a record for the range and hangs it in the hash; answers its id. The caller has made
// sure that no lock overlaps. holders 0 counts as 1.
u16 lock_stripe_internal(u64 first, u32 count, u8 unit, u8 holders, logical_request* owner,
                         u8 take_st_lock);
// lock_stripe_internal for the request's range with its unlock_count and logical request.
u16 lock_stripe(physical_request* preq);

// Under ST_Lock: the conflicting lock, or, when there is none, null and (take nonzero) the lock
// taken for the request with its id in *id. Background media checks use it.
stripe_lock* lock_unlocked_stripe(physical_request* preq, u8 take, u16* id);
// The same with explicit arguments, always taking when free (regeneration, expansion, marking
// blocks bad, the SCSI verify command).
stripe_lock* lock_unlocked_st_internal(u64 first, u32 count, u8 unit, u8 holders,
                                       logical_request* owner, u16* id);

// 1: the request may run now (and holds its lock when it wants one); 0: it waits on its unit's
// wait list and a later release starts it (schedule_locked_drive_request).
[[nodiscard]] u8 get_stripe_lock(physical_request* preq);

// Drops one holder of lock `lock_id`; the last release frees the record and starts the waiters
// that no longer conflict. STRIPE_LOCK_NONE releases nothing.
void unlock_stripe(u64 first, u32 count, u8 unit, const u8* cfg, u16 lock_id);

// Releases the waiters of the list that no longer conflict (ST_Lock held; it is dropped while
// the released requests are started). examine_all: look at every waiter, not only those
// overlapping [first, first + count).
void dequeue_stripe_wait(u64 first, u32 count, physical_request** head, physical_request** tail,
                         u8 examine_all);

// Boosts the lock's owner out of the low-priority queues when it is background work.
void prioritize_locked_physicals(stripe_lock* lock);
// Boosts everything that keeps a cache request's area busy.
void prioritize_cache_physicals(logical_request* lreq);

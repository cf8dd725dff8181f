// Pieces shared by the firmware's heaps and request pools: the block descriptor of SHRAM and
// XRRAM, and the first-in-first-out list of tasks waiting for memory or a request.
//
// Locking: a stall FIFO belongs to one pool and is only touched under that pool's spinlock.
// mem_stall_suspend is called with no pool spinlock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// One free or allocated block of SHRAM or XRRAM.
struct mem_block_desc {
  mem_block_desc* next_free;  // free-block list or spare list; null while allocated (XRRAM)
  u8* start_addr;
  u8* end_addr;    // start_addr + size
  u32 size;        // bytes
  u32 free_count;  // XRRAM: frees still needed before the block returns; 0 when free
};
// 4,096 descriptors fill 128 KiB.
static_assert(sizeof(mem_block_desc) == 32);

// Descriptor lists shared by SHRAM and XRRAM (the caller holds the heap's lock).
// Chains a zeroed table as spares in table order; answers its head.
mem_block_desc* mem_desc_chain(mem_block_desc* table, u32 count);
mem_block_desc* mem_desc_take(mem_block_desc** spares);
void mem_desc_give(mem_block_desc** spares, mem_block_desc* d);
// First fit from the head of `free_list`: an exact fit, or any fit when no spare descriptor is
// left, is unlinked whole; otherwise the top `bytes` of the block are split off and the free
// block keeps its place. Answers the allocated descriptor (next_free null), or null.
mem_block_desc* mem_first_fit(mem_block_desc** free_list, mem_block_desc** spares, u32 bytes);
u32 mem_largest_free(const mem_block_desc* free_list);
u64 mem_total_free(const mem_block_desc* free_list);

// One entry per task-table row: a task waits in at most one FIFO at a time, so it never overflows.
inline constexpr u32 MEM_STALL_FIFO_SIZE = 19;

struct mem_stall_fifo {
  u32 bytes[MEM_STALL_FIFO_SIZE];  // what the waiter needs (heaps only)
  u32 id[MEM_STALL_FIFO_SIZE];     // task id of the waiter
  u32 in;
  u32 out;
};

inline bool mem_stall_empty(const mem_stall_fifo& f) { return f.in == f.out; }

inline void mem_stall_push(mem_stall_fifo& f, u32 task_id, u32 bytes) {
  f.bytes[f.in] = bytes;
  f.id[f.in] = task_id;
  f.in = (f.in + 1) % MEM_STALL_FIFO_SIZE;
}

inline u32 mem_stall_pop(mem_stall_fifo& f) {
  const u32 id = f.id[f.out];
  f.out = (f.out + 1) % MEM_STALL_FIFO_SIZE;
  return id;
}

inline u32 mem_stall_oldest_bytes(const mem_stall_fifo& f) { return f.bytes[f.out]; }

// Parks the calling task until a release names it (suspend_until_complete).
// Answers false when the caller must give up instead of retrying: it is not a firmware task (the
// firmware has been stopped with lockup 175 and this context was let go at module removal). A
// firmware task woken by the module's removal leaves its thread as its loop would.
[[nodiscard]] bool mem_stall_suspend();

#include "firmware/runtime/rtos.h"

// Holds a pool spinlock for a scope. Pool spinlocks are never nested and never held across a wait.
struct os_spin_guard {
  explicit os_spin_guard(os_spinlock* l) : l_(l) { OS_AcquireSpinLock(l_); }
  ~os_spin_guard() { OS_ReleaseSpinLock(l_); }
  os_spin_guard(const os_spin_guard&) = delete;
  os_spin_guard& operator=(const os_spin_guard&) = delete;
  os_spinlock* l_;
};

// Drops mrv_lock for a scope when the caller holds it and, unless `always`, the firmware runs
// (OS_started): after a lockup the stopping context keeps what it holds. A task that leaves its
// thread from a wait (module removal) does not take the lock back on the way out.
struct mem_mrv_drop {
  explicit mem_mrv_drop(bool always = false);
  ~mem_mrv_drop();
  mem_mrv_drop(const mem_mrv_drop&) = delete;
  mem_mrv_drop& operator=(const mem_mrv_drop&) = delete;
  bool held_;
  int exceptions_;
};

// A waiting background task cancels a quiesce-paced rebuild's hold window first, so that the
// host I/O holding what it waits for can finish: the pools and XRRAM call the row before they
// wait. Bring-up always fills it with background operations' (bkgnd/rebuild_quiesce.cpp).
// Locking: see runtime/ops_table.h.
struct bkgnd_runtime_ops {
  void (*mem_stall_rebuild_check)(u32 task_id);
};
extern bkgnd_runtime_ops bkgnd_runtime;

// An address as the dumps print it.
inline unsigned long long mem_ptr(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

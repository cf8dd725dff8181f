// The firmware's RTOS services that the glue uses as well: the spinlock type of every glue lock
// (the controller, scan and pass-through locks, the cache-flush lock), the global interrupt lock
// `mrv_lock`, the sleep and the debug print.
//
// Part of the glue-firmware interface: implemented by the firmware's runtime (its RTOS emulation,
// which declares the rest of the RTOS in its own rtos.h); the glue includes this header, never
// the runtime's, and calls them through `os_services` (below), which the firmware's bring-up fills
// when the module is loaded (bringup/install_glue.cpp).
//
// Locking: taking an os_spinlock that this context already holds is reported and ignored; a
// contended taker sleeps in a kernel wait after a short spin. The global interrupt lock stands for
// "interrupts disabled" in firmware code; the glue takes it only in the access operations and in
// `interrupt_control`; the firmware calls the glue's completion path with it held, so the glue's
// locks are taken inside it. Every lock has a rank (interface/lock_ranks.h) that debug builds
// check on each take.
#pragma once

#include "kernel/lock_rank.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/types.h"

inline constexpr u32 OS_NUM_CONTEXTS = KERNEL_MAX_CONTEXTS;
inline constexpr u32 OS_SPINLOCK_FREE = 1;
inline constexpr u32 OS_SPINLOCK_NO_OWNER = 0xBADC0DED;

struct os_spinlock {
  s32 lock_word;  // 1 free, 0 held
  u32 owner_cpu;  // OS_SPINLOCK_NO_OWNER when free
  u64 caller;
  u64 saved_flags;
  u64 saved_flags_by_cpu[OS_NUM_CONTEXTS];
  u32 held_by_cpu[OS_NUM_CONTEXTS];
  // Contended takers sleep here.
  u32 sleepers;
  wait_queue_head sleepq;
  // The lock's class in the rank table (interface/lock_ranks.h); null: not checked.
  const lock_rank_class* rank = nullptr;
};

// A free lock of rank class `cls`, for static definitions.
#define OS_SPINLOCK_RANKED(cls) \
  { OS_SPINLOCK_FREE, OS_SPINLOCK_NO_OWNER, 0, 0, {}, {}, 0, {}, &(cls) }

// Frees the lock; its rank class stays as it was (set it before with os_spinlock_set_rank).
void OS_InitializeSpinLock(os_spinlock* l);
inline void os_spinlock_set_rank(os_spinlock* l, const lock_rank_class* cls) { l->rank = cls; }
void OS_AcquireSpinLock(os_spinlock* l);
void OS_ReleaseSpinLock(os_spinlock* l);
bool OS_SpinLockHeldByMe(const os_spinlock* l);

// The global interrupt lock: take and release.
void OS_int_global_disable();
void OS_int_global_enable();

// Firmware ticks (OS_sleep, and the firmware's OS_time_get) per second.
inline constexpr u32 OS_TICKS_PER_SECOND = 100;
// Sleeps `ticks` firmware ticks (drops the global interrupt lock while asleep).
u32 OS_sleep(u32 ticks);
void QxDebugPrint(u32 level, const char* fmt, ...);

// The rows the glue calls the runtime's services through; see the functions above.
struct os_services_ops {
  void (*OS_InitializeSpinLock)(os_spinlock* l);
  void (*OS_AcquireSpinLock)(os_spinlock* l);
  void (*OS_ReleaseSpinLock)(os_spinlock* l);
  void (*OS_int_global_disable)();
  void (*OS_int_global_enable)();
  u32 (*OS_sleep)(u32 ticks);
  void (*QxDebugPrint)(u32 level, const char* fmt, ...);
};
extern os_services_ops os_services;

// Named spinlocks, the global interrupt lock mrv_lock and the locked counters.
#include <sched.h>

#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos_internal.h"
#include "interface/lock_ranks.h"
#include "kernel/log.h"

os_global_lock mrv_lock = {OS_SPINLOCK_FREE, OS_SPINLOCK_NO_OWNER, 0, 0, 0, {}};
u32 nested_lock_count[OS_NUM_CONTEXTS];
u64 spin_lock_flags[OS_NUM_CONTEXTS];

namespace {

// About 15 us of pauses: longer than the I/O road holds a lock (a doorbell write that wakes a
// port worker, a completion's bookkeeping), shorter than a sleep costs. A waiter that sleeps
// costs a kernel wait, a wake by the releaser and a thread switch; at 64 spins (2 us) a waiter
// slept on a third of the commands at queue depth 32.
constexpr unsigned LOCK_SPINS_BEFORE_SLEEP = 512;

void debug_break(const char* file, int line, const char* function) {
  printk("DBGBREAKPOINT at file %s, line %d, function %s\n", file, line, function);
}

// A context's own slot (held_by_cpu, nested_lock_count): only the context itself reads and writes
// it, so it needs no ordering against other processors; a full fence there cost each take and
// release of every lock a locked exchange.
u32 load_own(const u32* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void store_own(u32* p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

}  // namespace

namespace rtos {

int context_index() {
  const int ctx = smp_processor_id();
  return ctx >= 0 && static_cast<u32>(ctx) < OS_NUM_CONTEXTS ? ctx : -1;
}

bool lock_word_try(s32* word) {
  s32 expected = OS_SPINLOCK_FREE;
  return __atomic_compare_exchange_n(word, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void lock_word_take(s32* word, u32* sleepers, wait_queue_head* q) {
  for (unsigned i = 0; i < LOCK_SPINS_BEFORE_SLEEP; ++i) {
    // Read before the exchange: spinners that only read keep the line shared with the holder.
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == OS_SPINLOCK_FREE && lock_word_try(word)) return;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  __atomic_add_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
  wait_event(*q, [word] { return lock_word_try(word); });
  __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
}

void lock_word_release(s32* word, u32* sleepers, wait_queue_head* q) {
  __atomic_store_n(word, OS_SPINLOCK_FREE, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(sleepers, __ATOMIC_SEQ_CST) != 0) wake_up(q);
}

}  // namespace rtos

void OS_InitializeSpinLock(os_spinlock* l) {
  l->lock_word = OS_SPINLOCK_FREE;
  l->owner_cpu = OS_SPINLOCK_NO_OWNER;
  l->caller = 0;
  l->saved_flags = 0;
  for (u32 i = 0; i < OS_NUM_CONTEXTS; ++i) {
    l->saved_flags_by_cpu[i] = 0;
    l->held_by_cpu[i] = 0;
  }
  l->sleepers = 0;
  init_waitqueue_head(&l->sleepq);
}

bool OS_SpinLockHeldByMe(const os_spinlock* l) {
  const int ctx = rtos::context_index();
  return ctx >= 0 && load_own(&l->held_by_cpu[ctx]) != 0;
}

void OS_AcquireSpinLock(os_spinlock* l) {
  const int ctx = rtos::context_index();
  if (ctx < 0) {
    printk("%s: context id %d out of range\n", __func__, smp_processor_id());
    return;
  }
  if (load_own(&l->held_by_cpu[ctx]) != 0) {
    printk("%s: spin_lock is already set!\n", __func__);
    return;
  }
  lock_rank_note(lock_rank_op::take, l, l->rank);
  const unsigned long flags = local_irq_save();
  rtos::lock_word_take(&l->lock_word, &l->sleepers, &l->sleepq);
  l->owner_cpu = static_cast<u32>(ctx);
  l->caller = reinterpret_cast<u64>(__builtin_return_address(0));
  l->saved_flags = flags;
  l->saved_flags_by_cpu[0] = flags;
  store_own(&l->held_by_cpu[ctx], 1);
}

void OS_ReleaseSpinLock(os_spinlock* l) {
  const int ctx = rtos::context_index();
  if (ctx < 0 || load_own(&l->held_by_cpu[ctx]) == 0) {
    printk("%s: C - spin_lock is not set!\n", __func__);
    return;
  }
  store_own(&l->held_by_cpu[ctx], 0);
  const unsigned long flags = l->saved_flags_by_cpu[0];
  l->owner_cpu = OS_SPINLOCK_NO_OWNER;
  lock_rank_note(lock_rank_op::release, l, l->rank);
  rtos::lock_word_release(&l->lock_word, &l->sleepers, &l->sleepq);
  local_irq_restore(flags);
}

void OS_interrupt_control(u32 operation, u32 cpu) {
  const int ctx = static_cast<int>(cpu);
  if (operation == OS_INT_TAKE) {
    if (ctx < 0 || static_cast<u32>(ctx) >= OS_NUM_CONTEXTS) {
      printk("%s: context id %d out of range\n", __func__, ctx);
      return;
    }
    if (load_own(&nested_lock_count[ctx]) == 1) {
      printk("%s: A - spin_lock is already set!\n", __func__);
      debug_break(__FILE__, __LINE__, __func__);
      return;
    }
    // After a lockup only the stopping context may enter a critical section.
    lockup_gate();
    lock_rank_note(lock_rank_op::take, &mrv_lock, &ZORVA_LOCK_MRV);
    const unsigned long flags = local_irq_save();
    rtos::lock_word_take(&mrv_lock.lock_word, &mrv_lock.sleepers, &mrv_lock.sleepq);
    mrv_lock.owner_cpu = cpu;
    mrv_lock.caller = reinterpret_cast<u64>(__builtin_return_address(0));
    mrv_lock.saved_flags = flags;
    spin_lock_flags[ctx] = flags;
    store_own(&nested_lock_count[ctx], 1);
  } else if (operation == OS_INT_RELEASE) {
    if (ctx < 0 || static_cast<u32>(ctx) >= OS_NUM_CONTEXTS ||
        load_own(&nested_lock_count[ctx]) == 0) {
      printk("%s: C - spin_lock is not set!\n", __func__);
      debug_break(__FILE__, __LINE__, __func__);
      return;
    }
    store_own(&nested_lock_count[ctx], 0);
    const unsigned long flags = spin_lock_flags[ctx];
    mrv_lock.owner_cpu = OS_SPINLOCK_NO_OWNER;
    lock_rank_note(lock_rank_op::release, &mrv_lock, &ZORVA_LOCK_MRV);
    rtos::lock_word_release(&mrv_lock.lock_word, &mrv_lock.sleepers, &mrv_lock.sleepq);
    local_irq_restore(flags);
  } else {
    printk("mrv: OS_interrupt_control: Unknown flag\n");
  }
}

void OS_int_global_disable() {
  OS_interrupt_control(OS_INT_TAKE, static_cast<u32>(smp_processor_id()));
}
void OS_int_global_enable() {
  OS_interrupt_control(OS_INT_RELEASE, static_cast<u32>(smp_processor_id()));
}

u32 OS_interrupt_status_get() {
  const int ctx = rtos::context_index();
  if (ctx < 0) return 1;
  return load_own(&nested_lock_count[ctx]) == 1 ? 0 : 1;
}

void OS_AcquirePalHwSpinLock() { OS_int_global_disable(); }
void OS_ReleasePalHwSpinLock() { OS_int_global_enable(); }
u32 OS_PalHwSpinLock_status_get() { return OS_interrupt_status_get(); }
u32 OS_InitializePalHwSpinLock() { return 0; }

u32 OS_AtomicDwordIncrement(u32* p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
u32 OS_AtomicDwordDecrement(u32* p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
u32 OS_AtomicDwordExchangeAdd(u32* p, u32 n) { return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST); }

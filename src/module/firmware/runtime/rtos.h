// The RTOS interface the firmware runs on, emulated on the host kernel: threads, event flags,
// mailboxes, semaphores, mutexes, sleeps and time; named spinlocks, the global interrupt lock
// `mrv_lock`, locked counters, the system tick and one-shot timers, the byte pool "MEM_LPRAM",
// address translation, register access and two print routines.
//
// "This CPU" is the caller's execution context (kernel thread, interrupt thread or timer
// callback), named by the kernel's bounded context id.
//
// Locking:
// - mrv_lock stands for "interrupts disabled" in firmware code. It is one non-recursive lock owned
//   by a context; a nested take is reported and ignored. Code that may already hold it asks
//   OS_interrupt_status_get first and takes/releases it only when the answer was 1.
// - Every blocking call here (event get, mailbox receive, semaphore and mutex get, sleeps) drops
//   mrv_lock when the caller holds it and takes it again before returning, so the caller's
//   critical section is split at that point.
// - Named spinlocks are independent of mrv_lock; callers fix their order (global first).
// - A waiter that finds a lock busy sleeps in a kernel wait after a short spin, so a holder that
//   busy-waits on the kernel clock can never be starved by spinners.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdarg>

#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "interface/firmware_entry.h"
#include "interface/os_services.h"
#include "interface/sg_descriptor.h"
#include "kernel/types.h"

// Status codes.
inline constexpr u32 OS_SUCCESS = 0;
inline constexpr u32 OS_BUSY = 1;            // failed semaphore try, failed byte-pool allocation
inline constexpr u32 OS_NOT_AVAILABLE = 26;  // 0x1A: not available or timed out
inline constexpr u32 OS_ERROR = 0xFFFFFFFF;

inline constexpr u32 OS_NO_WAIT = 0;
inline constexpr u32 OS_WAIT_FOREVER = 0xFFFFFFFF;

inline constexpr u32 OS_NUM_EVENTS = 32;
inline constexpr u32 OS_NUM_MAILBOXES = 16;
inline constexpr u32 OS_TICKS_PER_WAIT_UNIT = 10;  // a wait of N means N x 10 kernel ticks

// ---- threads -------------------------------------------------------------------------------

struct os_thread {
  char name[32];
  kthread* handle;
  os_thread* self;
};

using os_thread_entry = void (*)();

// The seven trailing values (entry argument, stack, stack size, priority, preemption threshold,
// time slice, auto-start) are recorded nowhere: every firmware thread is an ordinary kernel thread.
[[nodiscard]] u32 OS_thread_create(os_thread* t, const char* name, os_thread_entry entry,
                                   u32 entry_input, void* stack, u32 stack_size, u32 priority,
                                   u32 preempt_threshold, u32 time_slice, u32 auto_start);
u32 OS_thread_resume(os_thread* t);
os_thread* OS_thread_identify();
u32 OS_thread_relinquish();
u32 OS_thread_suspend(os_thread* t);
u32 OS_thread_info_get(os_thread* t);
void OS_thread_stop();

extern u8 thread_num;
extern std::atomic<u64> total_time;

// ---- events and mailboxes (the group argument selects nothing) -----------------------------

extern completion OS_thread_event[OS_NUM_EVENTS];
extern u8 OS_num_thread_events;
extern u8 OS_num_event_groups;
extern completion OS_thread_mailbox[OS_NUM_MAILBOXES];
extern void* OS_thread_mailbox_msg[OS_NUM_MAILBOXES];
extern u8 OS_num_thread_mailboxes;

u32 OS_event_flags_create(u32* group, const char* name);
[[nodiscard]] u32 OS_event_flags_set(u32 group, u32 flag_value, u32 option);
[[nodiscard]] u32 OS_event_flags_get(u32 group, u32 flag_value, u32 option, u32* actual, u32 wait);

// Forgets every event and mailbox (threads have ended): a later start creates them anew.
void rtos_release_tables();
[[nodiscard]] u32 OS_queue_create(u32* mailbox, const char* name, u32 msg_size, void* buffer,
                                  u32 buffer_size);
[[nodiscard]] u32 OS_queue_send(u32 mailbox, void* msg, u32 wait);
[[nodiscard]] u32 OS_queue_receive(u32 mailbox, void* msg, u32 wait);

// ---- semaphores and mutexes ----------------------------------------------------------------

inline constexpr u32 OS_SEM_TRY = 0;
inline constexpr u32 OS_SEM_WAIT = 1;

[[nodiscard]] u32 OS_semaphore_create(semaphore** handle, const char* name, u32 initial);
[[nodiscard]] u32 OS_semaphore_get(semaphore* handle, u32 wait_option);
u32 OS_semaphore_put(semaphore* handle);
u32 OS_semaphore_delete(semaphore* handle);
u32 OS_semaphore_info_get(semaphore* handle);
u32 OS_semaphore_prioritize(semaphore* handle);

struct os_mutex {
  semaphore* sem;
  os_mutex* next;
  os_mutex* prev;
};
extern os_mutex* mutex_active_head;

[[nodiscard]] u32 OS_mutex_create(os_mutex* m, const char* name);
[[nodiscard]] u32 OS_mutex_get(os_mutex* m, u32 wait);
u32 OS_mutex_put(os_mutex* m);
u32 OS_mutex_delete(os_mutex* m);
void rm_mutex();
u32 OS_mutex_info_get(os_mutex* m);
u32 OS_mutex_prioritize(os_mutex* m);

// ---- sleep and time ------------------------------------------------------------------------

u32 OS_StallExecution(u32 us);
u32 OS_time_get();
u32 OS_LP_Timer();
u64 OS_sys_time_get();
u64 ReadTBTimer();
// The firmware's generator gives no randomness: both answer 1. They live in a namespace so that
// they never stand in for the C library's generator of the process around the module.
namespace fw {
void srand(u32 seed);
int rand();
}  // namespace fw

// ---- spinlocks, the global lock, counters ---------------------------------------------------
// os_spinlock, its operations and the global lock's take and release: interface/os_services.h.

struct os_global_lock {
  s32 lock_word;
  u32 owner_cpu;
  u64 caller;
  u64 saved_flags;
  u32 sleepers;
  wait_queue_head sleepq;
};
extern os_global_lock mrv_lock;
extern u32 nested_lock_count[OS_NUM_CONTEXTS];
extern u64 spin_lock_flags[OS_NUM_CONTEXTS];

inline constexpr u32 OS_INT_TAKE = 0;
inline constexpr u32 OS_INT_RELEASE = 1;

void OS_interrupt_control(u32 operation, u32 cpu);
u32 OS_interrupt_status_get();
void OS_AcquirePalHwSpinLock();
void OS_ReleasePalHwSpinLock();
u32 OS_PalHwSpinLock_status_get();
u32 OS_InitializePalHwSpinLock();

// Checks, in debug builds, that the caller holds a lock a helper needs. The answers come from
// the same per-context records the lock calls keep, so a check never changes what it checks.
inline void os_assert_held(const os_spinlock* l) {
  assert(OS_SpinLockHeldByMe(l) && "a named spinlock the helper needs is not held");
  (void)l;
}
inline void os_assert_mrv_held() {
  assert(OS_interrupt_status_get() == 0 && "mrv_lock is not held");
}

u32 OS_AtomicDwordIncrement(u32* p);
u32 OS_AtomicDwordDecrement(u32* p);
u32 OS_AtomicDwordExchangeAdd(u32* p, u32 n);

// Takes mrv_lock for a scope unless the caller already holds it.
struct mrv_guard {
  mrv_guard() : taken_(OS_interrupt_status_get() == 1) {
    if (taken_) OS_int_global_disable();
  }
  ~mrv_guard() {
    if (taken_) OS_int_global_enable();
  }
  mrv_guard(const mrv_guard&) = delete;
  mrv_guard& operator=(const mrv_guard&) = delete;
  bool taken_;
};

// Drops mrv_lock for a scope when the caller holds it (around a blocking call).
struct mrv_drop_scope {
  mrv_drop_scope() : held_(OS_interrupt_status_get() == 0) {
    if (held_) OS_int_global_enable();
  }
  ~mrv_drop_scope() {
    if (held_) OS_int_global_disable();
  }
  mrv_drop_scope(const mrv_drop_scope&) = delete;
  mrv_drop_scope& operator=(const mrv_drop_scope&) = delete;
  bool held_;
};

// ---- timers --------------------------------------------------------------------------------

using os_timer_callback = void (*)(unsigned long arg);

struct os_timer {
  u8 state;  // 1 = created
  os_timer_callback callback;
  unsigned long argument;
  timer_list timer;
  u32 repeat_ticks;                 // system tick only
  os_timer_callback tick_callback;  // system tick only
};

inline constexpr const char* OS_SYSTEM_TICK_NAME = "TOTimer";

extern os_timer* timer_tick_timer_ptr;
extern std::atomic<s32> ticks_count_down;
extern std::atomic<u32> tmr_running;
extern std::atomic<u32> in_OS_Timer_Tick;

[[nodiscard]] u32 OS_timer_create(os_timer* t, const char* name, os_timer_callback callback,
                                  unsigned long argument, u32 first_interval, u32 repeat_ticks,
                                  u32 activate);
[[nodiscard]] u32 OS_RequestTimerCall(os_timer* t, u32 delay_us);
u32 OS_timer_deactivate(os_timer* t);
void OS_Timer_Tick(unsigned long data);

// ---- byte pool -----------------------------------------------------------------------------

inline constexpr u32 BYTE_POOL_SLOTS = 1200;
inline constexpr u32 BYTE_POOL_SLOT_SIZE = 32768;
inline constexpr u32 BYTE_POOL_BITMAP_WORDS = 19;
inline constexpr const char* BYTE_POOL_NAME = "MEM_LPRAM";

struct os_byte_pool {
  u8 type;        // 0 for MEM_LPRAM
  char name[10];  // the nine characters compared, and a terminator
  void* start;
  u32 size;
};

// Outstanding-list node of a byte-pool block.
struct dmo_node {
  u32 size;
  dmo_node* next;
  dmo_node* prev;
};

// Sits just in front of every block handed out.
struct byte_pool_header {
  s32 slot;  // -1: the block came from the kernel's virtual allocator
  dmo_node node;
};
inline constexpr u32 BYTE_POOL_HEADER_SIZE = sizeof(byte_pool_header);
inline constexpr s32 BYTE_POOL_KERNEL_BLOCK = -1;

extern std::atomic<u32> byte_pool_created;
extern u32 dmo_count;

u32 OS_byte_pool_create(os_byte_pool* pool, const char* name, void* start, u32 size);
[[nodiscard]] u32 OS_byte_allocate(os_byte_pool* pool, void** out, u32 size);
u32 OS_byte_free(void* block);
void free_dm();
u32 OS_byte_pool_info_get(os_byte_pool* pool);
u32 byte_pool_slots_in_use();

// ---- addresses, registers, printing ---------------------------------------------------------

u64 OS_virt_to_phys(u64 virt);
u64 OS_GetPhysicalAddress(u64 virt);
u64 OS_phys_to_virt(u64 phys);
u64 OS_SetCissBufferPhysAddr(u32 a, u32 b, u32 c, void* virt);
void* OS_GetCissBufferVirtAddrBuffer(const sg_descriptor* sg, u32 count);
void OS_FreeCissBufferVirtAddrBuffer(void* addr, u32 count);
u32 OS_WriteRegisterUlong(u32 unused, volatile u32* reg, u32 value);
u32 OS_ReadRegisterUlong(u32 unused, volatile u32* reg);
u32 linux_printk(const char* text);
void OS_DebugPrint(u32 level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void rtos_info();

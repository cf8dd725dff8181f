// Internals shared by the RTOS emulation's files (and tests).
#pragma once

#include "firmware/runtime/rtos.h"

namespace rtos {

// A context id usable as an index into the per-context arrays, or -1 when the kernel gave the
// caller none inside the bounds.
int context_index();

// Lock word with sleeping waiters: take spins briefly, then sleeps in a kernel wait.
void lock_word_take(s32* word, u32* sleepers, wait_queue_head* q);
bool lock_word_try(s32* word);
void lock_word_release(s32* word, u32* sleepers, wait_queue_head* q);

// Sleeps `ticks` kernel ticks in full (a wake_up_process of the thread does not cut it short).
void sleep_ticks(u64 ticks);

// Thrown in a parked firmware thread at teardown; the thread trampoline catches it.
struct thread_terminate {};

// The thread record of the caller when it is a firmware thread created by OS_thread_create.
bool current_is_firmware_thread();

// Once the firmware is stopping, a task that waits for a completion will never get it (the I/O
// engine and the other tasks are gone, and the stop wakes each wait only once): it leaves its
// thread as its loop would, without the global lock. The task that runs the stop goes on.
void leave_if_stopping();
// True once the firmware is stopping, for a firmware task other than the one running the stop.
bool stop_ends_my_waits();

}  // namespace rtos

// Releases the byte pool's static slots and bitmap (last step at unload).
void byte_pool_release_static();

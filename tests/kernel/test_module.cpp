// A module for the loader tests. Parameters choose what it does wrong.
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"
#include "kernel/thread.h"
#include "kernel/time.h"

// An inline variable: with "unique" symbols it would pin the module in memory across unloads.
inline int times_loaded = 0;

namespace {

int leak = 0;
int panic_thread = 0;
unsigned long alloc_bytes = 0;
unsigned long heap_max_param = 0;
int answer = 0;

kheap* heap = nullptr;
// Part of the module's own static data. With `leak` set it is still armed when exit_ returns.
timer_list leaky_timer;
void* kept_block = nullptr;

}  // namespace

extern "C" KAPI void leaky_timer_fn(unsigned long) {}

namespace {

// Runs until it is told to stop, and exit_ never asks it to, so it outlives the exit function.
int leaky_thread_fn(void*) {
  while (!kthread_should_stop()) msleep(100);
  return 0;
}

int panicking_thread_fn(void*) { panic("test module gives up: %d", 42); }

int init() {
  if (heap_max_param) {
    heap = kheap_create("ktest", 0, heap_max_param);
    // Set before the kmalloc below, so the bounded heap is already the default when the block is
    // requested.
    kheap_set_module_default(heap);
  }
  if (alloc_bytes) {
    kept_block = kmalloc(alloc_bytes, GFP_KERNEL);
    if (!kept_block) {
      printk(KERN_ERR "ktest: allocation of %lu bytes refused\n", alloc_bytes);
      // Undoes the heap in exit_'s order, default first, so the default never names a destroyed
      // heap. No timer or thread has started yet.
      kheap_set_module_default(nullptr);
      kheap_destroy(heap);
      return -ENOMEM;
    }
  }
  if (leak) {
    setup_timer(&leaky_timer, leaky_timer_fn, 0);
    // 1000 seconds ahead, so the timer is still pending at any earlier unload.
    mod_timer(&leaky_timer, jiffies_get() + 1000 * HZ);
    kthread_run(leaky_thread_fn, nullptr, "leaky-thread");
  }
  if (panic_thread) kthread_run(panicking_thread_fn, nullptr, "panicker");
  // A fresh image prints load 1; a higher number means the counter survived an unload.
  printk(KERN_INFO "ktest: init done, answer=%d, load %d\n", answer, ++times_loaded);
  return 0;
}

void exit_() {
  // Only the block depends on `leak` here; the heap is destroyed either way.
  if (!leak) {
    kfree(kept_block);
    kept_block = nullptr;
  }
  kheap_set_module_default(nullptr);
  kheap_destroy(heap);
  heap = nullptr;
  printk(KERN_INFO "ktest: exit\n");
}

const kmodule_param params[] = {
    {"leak", kparam_type::int_, &leak, "leave a timer, a thread and a block behind"},
    {"panic_thread", kparam_type::int_, &panic_thread, "start a thread that panics"},
    {"alloc_bytes", kparam_type::ulong_, &alloc_bytes, "allocate this much at init"},
    {"heap_max", kparam_type::ulong_, &heap_max_param, "bound the module heap"},
    {"answer", kparam_type::int_, &answer, "printed at init"},
};

}  // namespace

extern "C" KAPI const kmodule_info zk_module_info = {
    KMODULE_ABI, "ktest", init, exit_, params, sizeof params / sizeof params[0],
};

// Loading and unloading modules: parameters, leftovers by name, heap bounds, panics.
#include <algorithm>

#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/module.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using module_test = ztest::virtual_clock_test;

// Compares whole entries, so the leftover names asserted below must match exactly, not just in
// part.
bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(module_test, the_driver_module_loads_with_parameters_and_unloads_clean) {
  std::string err;
  kmodule* m = module_load(ztest::module_path("zorva.so"),
                           {"heap_initial=1048576", "heap_max=2097152"}, &err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_STREQ(module_name(m), "zorva");
  EXPECT_TRUE(klog_contains("zorva: loaded, heap initial 1048576 max 2097152", log_mark_));
  // The list starts with an entry so that finding it empty shows the unload cleared it.
  std::vector<std::string> left{"x"};
  EXPECT_EQ(module_unload(m, &left), 0);
  EXPECT_TRUE(left.empty());
}

TEST_F(module_test, a_reload_starts_from_fresh_state) {
  for (int i = 0; i < 3; ++i) {
    std::string err;
    kmodule* m = module_load(ztest::module_path("ktest_module.so"), {"answer=5"}, &err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_EQ(module_unload(m, nullptr), 0);
  }
  // State kept from an earlier load would make the later lines say load 2 and load 3, leaving one
  // match instead of three.
  EXPECT_EQ(klog_count("ktest: init done, answer=5, load 1$", log_mark_), 3u);
}

TEST_F(module_test, bad_parameters_are_refused) {
  std::string err;
  EXPECT_EQ(module_load(ztest::module_path("zorva.so"), {"no_such=1"}, &err), nullptr);
  // The text is compared in full after each refusal, so a load must replace what the previous one
  // left in `err`.
  EXPECT_EQ(err, "unknown parameter no_such");
  EXPECT_EQ(module_load(ztest::module_path("zorva.so"), {"heap_max=lots"}, &err), nullptr);
  EXPECT_EQ(err, "invalid value for parameter heap_max: lots");
  EXPECT_EQ(module_load("/nonexistent/zorva.so", {}, &err), nullptr);
  EXPECT_FALSE(err.empty());
}

TEST_F(module_test, leftovers_are_reported_by_name_and_reclaimed) {
  std::string err;
  kmodule* m =
      module_load(ztest::module_path("ktest_module.so"), {"leak=1", "alloc_bytes=100"}, &err);
  ASSERT_NE(m, nullptr) << err;
  // Taken while the leaky thread is still alive, so a count one lower after the unload shows that
  // the thread was really ended, not just reported.
  const int threads_before = kthread_count();
  std::vector<std::string> left;
  // The result is the number of leftovers: one timer, one thread and one heap block.
  EXPECT_EQ(module_unload(m, &left), 3);
  EXPECT_TRUE(has(left, "timer leaky_timer_fn"));
  EXPECT_TRUE(has(left, "thread leaky-thread"));
  EXPECT_TRUE(has(left, "heap block of 100 bytes"));
  EXPECT_TRUE(klog_contains("module ktest: leftover thread leaky-thread", log_mark_));
  EXPECT_EQ(kthread_count(), threads_before - 1);
}

TEST_F(module_test, the_module_heap_bounds_module_allocations) {
  std::string err;
  // 8192 bytes cannot come out of a heap of 4096. The module's init passes the failure on as -12
  // (-ENOMEM), and the load then returns null with that code in `err`.
  EXPECT_EQ(module_load(ztest::module_path("ktest_module.so"),
                        {"heap_max=4096", "alloc_bytes=8192"}, &err),
            nullptr);
  EXPECT_EQ(err, "ktest: init failed with -12");
  EXPECT_TRUE(klog_contains("ktest: allocation of 8192 bytes refused", log_mark_));

  // The same module loads once its request of 4000 bytes fits under the 4096 maximum.
  kmodule* m = module_load(ztest::module_path("ktest_module.so"),
                           {"heap_max=4096", "alloc_bytes=4000"}, &err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_EQ(module_unload(m, nullptr), 0);
}

TEST_F(module_test, injected_allocation_failures_reach_module_code) {
  kmem_inject_failures(0, 1);
  std::string err;
  EXPECT_EQ(module_load(ztest::module_path("ktest_module.so"), {"alloc_bytes=64"}, &err), nullptr);
  // A count of 1 shows that the load failed because of the injected failure and not for another
  // reason.
  EXPECT_EQ(kmem_injected_failures(), 1u);
  // The kernel's own and the test's allocations are not affected.
  kmem_inject_failures(0, 1);
  void* p = kmalloc(64, GFP_KERNEL);
  EXPECT_NE(p, nullptr);
  kfree(p);
  // The second injection was not used up by the kmalloc above. Left armed, it could fail an
  // allocation of a module loaded later.
  kmem_inject_clear();
}

TEST_F(module_test, a_panic_is_observable_and_the_process_carries_on) {
  std::string err;
  kmodule* m = module_load(ztest::module_path("ktest_module.so"), {"panic_thread=1"}, &err);
  ASSERT_NE(m, nullptr) << err;
  // The panic is raised by a thread of the module, not by its init, so the load succeeds and the
  // test has to wait for the log line.
  EXPECT_TRUE(
      klog_wait_for("Kernel panic - not syncing: test module gives up: 42", 100, log_mark_));
  EXPECT_TRUE(kernel_panicked());
  EXPECT_EQ(kernel_panic_message(), "test module gives up: 42");
  std::vector<std::string> left;
  // Measured in ticks of the virtual clock, so the bound below does not depend on how fast the
  // machine is.
  const u64 before_unload = jiffies_get();
  module_unload(m, &left);
  EXPECT_TRUE(has(left, "thread panicker would not stop"));
  // A thread parked by a panic cannot stop: the unload does not wait for it.
  EXPECT_LT(jiffies_get() - before_unload, 1u * HZ);
  // Resets the panic state only. The loads below still run with the parked thread around.
  kernel_clear_panic();
  EXPECT_FALSE(kernel_panicked());

  // Later modules are not charged with the parked thread, even when their record takes the
  // address the panicked module's had.
  for (int i = 0; i < 3; ++i) {
    kmodule* next =
        module_load(ztest::module_path("ktest_module.so"), {"panic_thread=0", "answer=6"}, &err);
    ASSERT_NE(next, nullptr) << err;
    const u64 before = jiffies_get();
    // Filled again in each round, so an empty list is the work of this unload.
    left = {"x"};
    EXPECT_EQ(module_unload(next, &left), 0);
    EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
    EXPECT_LT(jiffies_get() - before, 1u * HZ);
  }
}

}  // namespace

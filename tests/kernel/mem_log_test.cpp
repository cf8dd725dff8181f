// Memory and the kernel log.
#include <cstring>

#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/thread.h"
#include "ztest.h"

namespace {

using mem_log_test = ztest::virtual_clock_test;

TEST_F(mem_log_test, heap_refuses_past_its_maximum) {
  kheap* h = kheap_create("t", 0, 1 << 20);
  ASSERT_NE(h, nullptr);
  void* a = kheap_alloc(h, 600 << 10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kheap_alloc(h, 600 << 10), nullptr);
  EXPECT_EQ(kheap_used(h), size_t{600} << 10);
  kheap_free(h, a);
  void* b = kheap_alloc(h, 1 << 20);
  EXPECT_NE(b, nullptr);
  kheap_free(h, b);
  kheap_destroy(h);
  EXPECT_EQ(kheap_create("bad", 10, 5), nullptr);
}

TEST_F(mem_log_test, kmalloc_zeroes_and_frees) {
  auto* p = static_cast<u8*>(kzalloc(100, GFP_KERNEL));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(ksize(p), 100u);
  kfree(p);
  EXPECT_EQ(kcalloc(~size_t{0} / 2, 4, GFP_KERNEL), nullptr);
}

TEST_F(mem_log_test, vmap_makes_scattered_pages_contiguous) {
  page* pages[3] = {alloc_page(__GFP_ZERO), alloc_page(__GFP_ZERO), alloc_page(__GFP_ZERO)};
  for (page* p : pages) ASSERT_NE(p, nullptr);
  page* order[3] = {pages[2], pages[0], pages[1]};
  auto* v = static_cast<u8*>(vmap(order, 3));
  ASSERT_NE(v, nullptr);
  std::memset(v, 0xA5, PAGE_SIZE);                 // lands in pages[2]
  std::memset(v + PAGE_SIZE, 0x5A, 2 * PAGE_SIZE);  // pages[0] and pages[1]
  EXPECT_EQ(static_cast<u8*>(page_address(pages[2]))[PAGE_SIZE - 1], 0xA5);
  EXPECT_EQ(static_cast<u8*>(page_address(pages[0]))[0], 0x5A);
  EXPECT_EQ(static_cast<u8*>(page_address(pages[1]))[PAGE_SIZE - 1], 0x5A);
  EXPECT_EQ(virt_to_page(static_cast<u8*>(page_address(pages[1])) + 17), pages[1]);
  int local = 0;
  EXPECT_EQ(virt_to_page(&local), nullptr);
  vunmap(v);
  for (page* p : pages) __free_page(p);
}

int late_printer(void*) {
  msleep(300);
  printk(KERN_WARNING "late line %d\n", 7);
  return 0;
}

TEST_F(mem_log_test, log_levels_partial_lines_and_waits) {
  printk(KERN_ERR "first ");
  printk("half, then the rest\n");
  printk("plain line\n");
  auto lines = klog_lines_since(log_mark_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first half, then the rest");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[1].level, KLOG_DEFAULT_LEVEL);

  const u64 j0 = jiffies_get();
  EXPECT_FALSE(klog_wait_for("never printed", 40, log_mark_));
  EXPECT_EQ(jiffies_get() - j0, 40u);

  kthread* t = kthread_run(late_printer, nullptr, "printer");
  klog_line found;
  EXPECT_TRUE(klog_wait_for("late line (\\d+)", 1000, log_mark_, &found));
  EXPECT_EQ(found.text, "late line 7");
  EXPECT_EQ(found.level, 4);
  kthread_stop(t);
  EXPECT_EQ(klog_count("late line", log_mark_), 1u);
}

}  // namespace

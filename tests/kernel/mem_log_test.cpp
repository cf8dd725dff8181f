// Memory and the kernel log.
#include <cstring>
#include <vector>

#include "kernel/log.h"
#include "kernel/mem.h"
#include "kernel/thread.h"
#include "ztest.h"

namespace {

using mem_log_test = ztest::virtual_clock_test;

// The bound is on bytes handed out and not yet freed, so room comes back as soon as a block is
// freed.
TEST_F(mem_log_test, heap_refuses_past_its_maximum) {
  kheap* h = kheap_create("t", 0, 1 << 20);
  ASSERT_NE(h, nullptr);
  void* a = kheap_alloc(h, 600 << 10);
  ASSERT_NE(a, nullptr);
  // 600 KiB are in use, and another 600 would make 1200, past the maximum of 1024 KiB. The refusal
  // must leave the used count as it was.
  EXPECT_EQ(kheap_alloc(h, 600 << 10), nullptr);
  EXPECT_EQ(kheap_used(h), size_t{600} << 10);
  kheap_free(h, a);
  // One block may take the whole maximum, so bookkeeping is not charged against it.
  void* b = kheap_alloc(h, 1 << 20);
  EXPECT_NE(b, nullptr);
  kheap_free(h, b);
  kheap_destroy(h);
  // An initial size above the maximum (10 over 5) is refused at creation.
  EXPECT_EQ(kheap_create("bad", 10, 5), nullptr);
}

TEST_F(mem_log_test, kmalloc_zeroes_and_frees) {
  auto* p = static_cast<u8*>(kzalloc(100, GFP_KERNEL));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(ksize(p), 100u);
  kfree(p);
  // The product of count and size does not fit in size_t, so the call must fail, not hand out a
  // block of the wrapped size.
  EXPECT_EQ(kcalloc(~size_t{0} / 2, 4, GFP_KERNEL), nullptr);
}

// Copies of every length class (within one piece, a whole number of pieces, a ragged tail) at
// destination skews inside and around the window that is copied piece by piece: every byte lands
// once, in order, and nothing outside the destination changes. Overlapping moves go both ways.
TEST_F(mem_log_test, kmemcpy_and_kmemmove_copy_exactly_at_every_skew) {
  std::vector<u8> src(3 * 4096), dst(5 * 4096);
  // The term i * 7 alone repeats every 256 bytes, so all pages would look alike. Adding i / 251
  // makes the same offset in neighbouring pages differ by 16 or 17, which exposes a piece copied
  // from the wrong page.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 7 + i / 251);
  for (size_t skew : {0, 1, 8, 16, 31, 32, 33, 4095}) {
    for (size_t len : {1, 100, 2048, 2049, 4096, 6000, 3 * 4096}) {
      std::fill(dst.begin(), dst.end(), 0xEE);
      // The destination `skew` bytes past the source within a page.
      const u8* from = src.data();
      // The subtraction may wrap. That is harmless, because only its low 12 bits are used.
      const uintptr_t apart =
          reinterpret_cast<uintptr_t>(dst.data()) - reinterpret_cast<uintptr_t>(from);
      // The first 64 bytes stay free as a guard. The masked term cancels `apart` and the 64,
      // leaving the distance equal to `skew` modulo 4096. The start is at most 64 + 4095 = 4159,
      // so even 12288 bytes end at 16447, inside the 20480 of `dst`.
      u8* to = dst.data() + 64 + ((skew - apart - 64) & 4095);
      ASSERT_EQ((reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095, skew);
      ASSERT_LE(static_cast<size_t>(to - dst.data()) + len, dst.size());
      kmemcpy(to, from, len);
      ASSERT_EQ(std::memcmp(to, from, len), 0) << "skew " << skew << " len " << len;
      for (u8* q = dst.data(); q < to; ++q) ASSERT_EQ(*q, 0xEE);
      for (u8* q = to + len; q < dst.data() + dst.size(); ++q) ASSERT_EQ(*q, 0xEE);
    }
  }
  // Overlapping moves, forward and back, by a skew inside the window.
  for (long shift : {16L, -16L, 4096L + 8, -(4096L + 8)}) {
    std::vector<u8> buf(6 * 4096);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<u8>(i ^ (i >> 8));
    std::vector<u8> want = buf;
    // Both extremes stay inside the 24576 bytes: the move back starts at 4608 - 4104 = 504, the
    // move forward ends at 4608 + 4104 + 12288 = 21000.
    const size_t at = 4096 + 512, len = 3 * 4096;
    std::memmove(want.data() + at + shift, want.data() + at, len);
    kmemmove(buf.data() + at + shift, buf.data() + at, len);
    EXPECT_EQ(buf, want) << "shift " << shift;
  }
}

TEST_F(mem_log_test, vmap_makes_scattered_pages_contiguous) {
  page* pages[3] = {alloc_page(__GFP_ZERO), alloc_page(__GFP_ZERO), alloc_page(__GFP_ZERO)};
  for (page* p : pages) ASSERT_NE(p, nullptr);
  // Mapped in another order than allocated, so the checks below hold only if the mapping follows
  // this array.
  page* order[3] = {pages[2], pages[0], pages[1]};
  auto* v = static_cast<u8*>(vmap(order, 3));
  ASSERT_NE(v, nullptr);
  std::memset(v, 0xA5, PAGE_SIZE);                  // lands in pages[2]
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
  // Without a newline the line stays open. The next call, which gives no level, continues it, and
  // the level of the first part (3) holds for the whole line.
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

// XRRAM: first fit, splitting and merging, shared blocks, FIFO waits that wake only a waiter the
// release can serve, the no-wait form, the dump and its consistency checks under a random load.
#include <random>

#include "mem_test.h"

namespace {

using memtest::mem_test;
using memtest::XRRAM_TEST_SECTORS;

constexpr u32 SECTOR = XRRAM_SECTOR_SIZE;

struct xrram_test : mem_test {
  u8* base() const { return xrram_start_address; }
  u32 spares() {
    os_spin_guard g(&XRRAM_Lock);
    u32 n = 0;
    for (const mem_block_desc* d = XRRAM_FreeDesc; d; d = d->next_free) ++n;
    return n;
  }
  std::vector<std::pair<u8*, u32>> free_blocks() {
    os_spin_guard g(&XRRAM_Lock);
    std::vector<std::pair<u8*, u32>> out;
    for (const mem_block_desc* d = XRRAM_FreeBuf; d; d = d->next_free)
      out.emplace_back(d->start_addr, d->size);
    return out;
  }
  u32 waiters() { return memtest::fifo_length(&XRRAM_Lock, XRRAM_Stall); }

  struct waiter {
    u32 task_id;
    u32 sectors;
    std::atomic<mem_block_desc*>* got;
  };
  // Starts the tasks one after the other, each queued before the next starts.
  bool start_waiters(std::initializer_list<waiter> list) {
    u32 n = 0;
    for (const waiter& w : list) {
      start_task(w.task_id, [w] {
        mem_block_desc* d;
        XRRAM_Alloc(w.sectors, &d, 1);
        *w.got = d;
      });
      ++n;
      if (!ztest::wait_for([&] { return waiters() == n; }, 50)) return false;
    }
    return true;
  }
};

TEST_F(xrram_test, sizes_and_the_single_free_block_after_init) {
  EXPECT_EQ(get_xrram_sector_size_in_bytes(), 512u);
  EXPECT_EQ(get_xrram_size_in_sectors(), XRRAM_TEST_SECTORS);
  EXPECT_EQ(get_xrram_size_in_bytes(), memtest::XRRAM_TEST_BYTES);
  EXPECT_EQ(xrram_num_descriptors, XRRAM_TEST_SECTORS / 8);
  EXPECT_EQ(get_xrram_max_alloc_size_in_sectors(), XRRAM_TEST_SECTORS / 8);
  EXPECT_EQ(get_xrram_end_address(), base() + memtest::XRRAM_TEST_BYTES);
  EXPECT_EQ(XRRAM_Avail(), XRRAM_TEST_SECTORS);
  EXPECT_EQ(XRRAM_Largest(), XRRAM_TEST_SECTORS);
  EXPECT_EQ(free_blocks(), (std::vector<std::pair<u8*, u32>>{{base(), memtest::XRRAM_TEST_BYTES}}));
  EXPECT_EQ(spares(), xrram_num_descriptors - 1);
  // A byte count is rounded up to whole sectors.
  set_xrram_size_in_bytes(1000);
  EXPECT_EQ(xrram_size_in_bytes, 1024u);
  set_xrram_size_in_bytes(memtest::XRRAM_TEST_BYTES);
}

TEST_F(xrram_test, first_fit_takes_the_top_of_the_lowest_block_that_fits) {
  mem_block_desc *a, *sep, *b, *c, *rest;
  u8* pa = static_cast<u8*>(XRRAM_Alloc(8, &a, 1));
  EXPECT_EQ(pa, base() + memtest::XRRAM_TEST_BYTES - 8 * SECTOR);  // split off the top
  XRRAM_Alloc(8, &sep, 1);
  u8* pb = static_cast<u8*>(XRRAM_Alloc(16, &b, 1));
  EXPECT_EQ(pb, pa - 24 * SECTOR);
  u8* pc = static_cast<u8*>(XRRAM_Alloc(8, &c, 1));
  EXPECT_EQ(pc, pb - 8 * SECTOR);
  u8* pr = static_cast<u8*>(XRRAM_Alloc(XRRAM_TEST_SECTORS - 40, &rest, 1));
  EXPECT_EQ(pr, base());  // the exact fit takes the whole block
  EXPECT_EQ(XRRAM_Avail(), 0u);
  // A 16-sector hole (b) below an 8-sector hole (a): the lowest one that fits wins.
  XRRAM_Free(b);
  XRRAM_Free(a);
  mem_block_desc* d;
  EXPECT_EQ(XRRAM_Alloc(4, &d, 1), pb + 12 * SECTOR);  // top of the 16-sector hole
  XRRAM_Free(d);
  EXPECT_EQ(XRRAM_Alloc(16, &d, 1), pb);  // exact fit in the lower hole
  EXPECT_EQ(XRRAM_Alloc_No_Wait(9, &d, 1), nullptr);
  EXPECT_EQ(XRRAM_Alloc(8, &d, 1), pa);
  EXPECT_EQ(XRRAM_Avail(), 0u);
  EXPECT_EQ(xrram_check_pool(), 0u);
}

TEST_F(xrram_test, freeing_the_middle_of_three_neighbours_merges_all_three) {
  mem_block_desc *top, *mid, *low, *rest;
  XRRAM_Alloc(8, &top, 1);
  XRRAM_Alloc(8, &mid, 1);
  XRRAM_Alloc(8, &low, 1);
  XRRAM_Alloc(XRRAM_TEST_SECTORS - 24, &rest, 1);
  XRRAM_Free(top);
  XRRAM_Free(low);
  EXPECT_EQ(free_blocks().size(), 2u);
  const u32 spares_before = spares();
  XRRAM_Free(mid);
  EXPECT_EQ(free_blocks(), (std::vector<std::pair<u8*, u32>>{
                               {base() + (XRRAM_TEST_SECTORS - 24) * SECTOR, 24 * SECTOR}}));
  EXPECT_EQ(spares(), spares_before + 2);
  // The rest merges below: one block again.
  XRRAM_Free(rest);
  EXPECT_EQ(free_blocks(), (std::vector<std::pair<u8*, u32>>{{base(), memtest::XRRAM_TEST_BYTES}}));
  EXPECT_EQ(spares(), xrram_num_descriptors - 1);
  EXPECT_EQ(xrram_check_pool(), 0u);
}

TEST_F(xrram_test, shared_block_is_released_by_its_last_free) {
  mem_block_desc* d;
  XRRAM_Alloc(8, &d, 2);
  EXPECT_EQ(d->free_count, 2u);
  XRRAM_Free(d);
  EXPECT_EQ(XRRAM_Avail(), XRRAM_TEST_SECTORS - 8);
  XRRAM_Free(d);
  EXPECT_EQ(XRRAM_Avail(), XRRAM_TEST_SECTORS);
}

TEST_F(xrram_test, no_wait_answers_null_and_leaves_the_out_descriptor) {
  mem_block_desc* all;
  XRRAM_Alloc(XRRAM_TEST_SECTORS, &all, 1);
  auto* const sentinel = reinterpret_cast<mem_block_desc*>(0x1234);
  mem_block_desc* d = sentinel;
  EXPECT_EQ(XRRAM_Alloc_No_Wait(1, &d, 1), nullptr);
  EXPECT_EQ(d, sentinel);
  EXPECT_EQ(waiters(), 0u);
  EXPECT_EQ(alloc_xrram_stall_count, 0u);
  XRRAM_Free(all);
  // More than the whole region can never be served: refused at once, never queued.
  EXPECT_EQ(XRRAM_Alloc(XRRAM_TEST_SECTORS + 1, &d, 1), nullptr);
  EXPECT_EQ(d, sentinel);
  EXPECT_TRUE(log_has("^ALERT: XRRAM_Alloc: 2049 sectors can never be served$"));
  EXPECT_EQ(waiters(), 0u);
}

TEST_F(xrram_test, waiters_are_woken_oldest_first_and_only_when_the_release_fits) {
  mem_block_desc *rest, *p2, *p1;
  XRRAM_Alloc(XRRAM_TEST_SECTORS - 64, &rest, 1);  // the top
  XRRAM_Alloc(48, &p2, 1);                         // sectors 16..63
  XRRAM_Alloc(16, &p1, 1);                         // sectors 0..15
  std::atomic<mem_block_desc*> got64{nullptr};
  std::atomic<mem_block_desc*> got8{nullptr};
  ASSERT_TRUE(start_waiters({{TASK_BKGND, 64, &got64}, {TASK_SERVICES, 8, &got8}}));

  XRRAM_Free(p1);  // 16 free sectors: the oldest needs 64, so nobody wakes
  msleep(200);
  EXPECT_EQ(got64.load(), nullptr);
  EXPECT_EQ(got8.load(), nullptr);
  EXPECT_EQ(waiters(), 2u);

  XRRAM_Free(p2);  // 64 free: the first waiter only
  ASSERT_TRUE(ztest::wait_for([&] { return got64.load() != nullptr; }, 50));
  EXPECT_EQ(got64.load()->start_addr, base());
  msleep(200);
  EXPECT_EQ(got8.load(), nullptr);
  EXPECT_EQ(waiters(), 1u);

  XRRAM_Free(got64.load());
  ASSERT_TRUE(ztest::wait_for([&] { return got8.load() != nullptr; }, 50));
  EXPECT_EQ(waiters(), 0u);
  EXPECT_EQ(alloc_xrram_stall_count, 2u);
  XRRAM_Free(got8.load());
  XRRAM_Free(rest);
  EXPECT_EQ(XRRAM_Avail(), XRRAM_TEST_SECTORS);
}

TEST_F(xrram_test, a_woken_waiter_passes_what_is_left_to_the_next_waiter) {
  mem_block_desc *rest, *hole;
  XRRAM_Alloc(XRRAM_TEST_SECTORS - 128, &rest, 1);
  XRRAM_Alloc(128, &hole, 1);
  std::atomic<mem_block_desc*> got64{nullptr};
  std::atomic<mem_block_desc*> got8{nullptr};
  ASSERT_TRUE(start_waiters({{TASK_BKGND, 64, &got64}, {TASK_SERVICES, 8, &got8}}));
  // One free makes room for both: the free wakes the oldest, which hands on to the next.
  XRRAM_Free(hole);
  ASSERT_TRUE(
      ztest::wait_for([&] { return got64.load() != nullptr && got8.load() != nullptr; }, 50));
  EXPECT_EQ(waiters(), 0u);
  XRRAM_Free(got64.load());
  XRRAM_Free(got8.load());
  XRRAM_Free(rest);
}

// Rows of the dump: index, descriptor, start, end, size, next, free count, spare?, free?
size_t dump_rows(const std::vector<std::string>& lines, int spare, int free) {
  size_t n = 0;
  for (const auto& l : lines) {
    unsigned idx, count, is_spare, is_free;
    unsigned long long a, b, c, e;
    unsigned size;
    if (std::sscanf(l.c_str(), "%u 0x%llx 0x%llx 0x%llx 0x%X 0x%llx %u %u %u", &idx, &a, &b, &c,
                    &size, &e, &count, &is_spare, &is_free) == 9 &&
        (spare < 0 || static_cast<int>(is_spare) == spare) &&
        (free < 0 || static_cast<int>(is_free) == free)) {
      ++n;
    }
  }
  return n;
}

TEST_F(xrram_test, dump_lists_all_descriptors_or_those_selected) {
  mem_block_desc *a, *b, *c;
  XRRAM_Alloc(8, &a, 1);
  XRRAM_Alloc(8, &b, 1);
  XRRAM_Alloc(8, &c, 1);
  XRRAM_Free(b);  // free blocks: the low rest and b; allocated: a and c
  u64 mark = klog_last_seq();
  EXPECT_EQ(memtest::run_command("show", {"xrram_pool"}), 0);
  std::vector<std::string> lines;
  for (const auto& l : klog_lines_since(mark)) lines.push_back(l.text);
  EXPECT_EQ(dump_rows(lines, -1, -1), xrram_num_descriptors);
  EXPECT_EQ(dump_rows(lines, 0, 1), 2u);
  EXPECT_EQ(dump_rows(lines, 0, 0), 2u);
  EXPECT_TRUE(klog_contains("^XRRAM_Owner=0x0$", mark));
  EXPECT_TRUE(klog_contains("^XRRAM Pool$", mark));
  EXPECT_TRUE(klog_contains("^Total free XRRAM:    1040384 bytes,     2032 sect, 2 desc$", mark));
  EXPECT_TRUE(klog_contains("^Total busy XRRAM:       8192 bytes,       16 sect, 2 desc$", mark));
  EXPECT_TRUE(klog_contains("^Total XRRAM pool:    1048576 bytes,     2048 sect, 4 desc$", mark));
  EXPECT_FALSE(klog_contains("\\*\\*\\*XRRAM", mark));

  mark = klog_last_seq();
  EXPECT_EQ(memtest::run_command("show", {"xrram_pool", "1"}), 0);
  lines.clear();
  for (const auto& l : klog_lines_since(mark)) lines.push_back(l.text);
  EXPECT_TRUE(klog_contains("^Show free slots$", mark));
  EXPECT_FALSE(klog_contains("^Show allocated slots$", mark));
  EXPECT_EQ(dump_rows(lines, -1, -1), 2u);
  EXPECT_EQ(dump_rows(lines, 0, 1), 2u);

  mark = klog_last_seq();
  EXPECT_EQ(memtest::run_command("show", {"xrram_pool", "2"}), 0);
  lines.clear();
  for (const auto& l : klog_lines_since(mark)) lines.push_back(l.text);
  EXPECT_EQ(dump_rows(lines, -1, -1), 2u);
  EXPECT_EQ(dump_rows(lines, 0, 0), 2u);
  XRRAM_Free(a);
  XRRAM_Free(c);
}

TEST_F(xrram_test, dump_reports_a_broken_pool) {
  mem_block_desc *a, *b;
  XRRAM_Alloc(8, &a, 1);
  XRRAM_Alloc(8, &b, 1);
  {
    os_spin_guard g(&XRRAM_Lock);
    a->end_addr += SECTOR;              // inconsistent end
    XRRAM_FreeBuf->size += 8 * SECTOR;  // now overlaps b, and the totals no longer add up
    XRRAM_FreeBuf->end_addr += 8 * SECTOR;
    XRRAM_FreeDesc->free_count = 3;  // a spare that claims to be in use
  }
  EXPECT_GE(xrram_check_pool(), 4u);
  EXPECT_TRUE(log_has("^ERROR: \\*\\*\\*XRRAM desc 0x[0-9a-f]+ inconsistent end_addr!$"));
  EXPECT_TRUE(
      log_has("^ERROR: \\*\\*\\*XRRAM free buf \\(desc 0x[0-9a-f]+\\) overlaps busy buf \\(desc "
              "0x[0-9a-f]+\\)$"));
  EXPECT_TRUE(log_has("^ERROR: \\*\\*\\*XRRAM desc 0x[0-9a-f]+ is unused but free_count!=0$"));
  EXPECT_TRUE(log_has(
      "^ERROR: \\*\\*\\*XRRAM pool error; original size was 1048576 bytes \\(2048 sectors\\)$"));
  {
    // A loop in the free list is found, never walked for ever.
    os_spin_guard g(&XRRAM_Lock);
    XRRAM_FreeBuf->next_free = XRRAM_FreeBuf;
  }
  EXPECT_GE(xrram_check_pool(), 1u);
  EXPECT_TRUE(log_has("^ERROR: \\*\\*\\*XRRAM pool error; circular list or not properly sorted$"));
  EXPECT_TRUE(log_has("are not sorted properly$"));
}

// Several tasks allocate and free at random; one waits only while it holds nothing, so the load
// can never deadlock, and the pool must stay consistent throughout.
TEST_F(xrram_test, random_load_from_several_tasks_keeps_the_pool_consistent) {
  const u32 seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr u32 TASKS = 4;
  constexpr u32 ROUNDS = 150;
  constexpr u32 HOLD_MAX = 8;
  constexpr u32 SECTORS_MAX = 96;
  std::atomic<u32> finished{0};
  std::atomic<u32> waited_allocs{0};
  const u32 ids[TASKS] = {TASK_PAL_EVENT, TASK_ERROR, TASK_BKGND, TASK_SERVICES};
  for (u32 t = 0; t < TASKS; ++t) {
    start_task(ids[t], [&, t] {
      std::mt19937 rng(seed + t);
      std::vector<std::pair<mem_block_desc*, u32>> held;  // descriptor, frees still owed
      for (u32 round = 0; round < ROUNDS; ++round) {
        const u32 sectors = 1 + rng() % SECTORS_MAX;
        const u32 count = 1 + rng() % 2;
        mem_block_desc* d = nullptr;
        if (held.empty()) {
          if (XRRAM_Alloc(sectors, &d, count)) waited_allocs.fetch_add(1);
        } else if (held.size() < HOLD_MAX && rng() % 3 != 0) {
          XRRAM_Alloc_No_Wait(sectors, &d, count);
        }
        if (d) {
          held.emplace_back(d, count);
        } else if (!held.empty()) {
          const size_t i = rng() % held.size();
          XRRAM_Free(held[i].first);
          if (--held[i].second == 0) held.erase(held.begin() + static_cast<long>(i));
        }
        if (rng() % 8 == 0) OS_sleep(1);
      }
      for (auto& [d, owed] : held) {
        while (owed-- > 0) XRRAM_Free(d);
      }
      finished.fetch_add(1);
    });
  }
  // The checks run while the load goes on.
  u32 errors = 0;
  while (finished.load() < TASKS) {
    errors += xrram_check_pool();
    msleep(10);
  }
  EXPECT_EQ(errors, 0u);
  EXPECT_GT(waited_allocs.load(), 0u);
  EXPECT_EQ(waiters(), 0u);
  EXPECT_EQ(xrram_check_pool(), 0u);
  EXPECT_EQ(XRRAM_Avail(), XRRAM_TEST_SECTORS);
  EXPECT_EQ(free_blocks().size(), 1u);
  EXPECT_EQ(spares(), xrram_num_descriptors - 1);
  EXPECT_EQ(memtest::run_command("show", {"xrram_pool", "1"}), 0);
  EXPECT_FALSE(log_has("\\*\\*\\*XRRAM"));
}

}  // namespace

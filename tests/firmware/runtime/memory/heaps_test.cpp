// LPRAM and SHRAM: exhaustion and waits, block accounting, merging, aligned blocks, the PAL's
// memory call-outs, the allocation log and the memory summary.
#include <cstring>

#include "firmware/runtime/malloc_log.h"
#include "mem_test.h"

namespace {

using memtest::mem_test;

struct heaps_test : mem_test {};

constexpr u32 SMALL_BLOCK = 1000;

TEST_F(heaps_test, exhausted_lpram_answers_null_without_wait_and_serves_a_waiter_after_a_free) {
  std::vector<void*> held;
  while (void* p = __mem_alloc(MEM_POOL_LPRAM, 0, SMALL_BLOCK)) held.push_back(p);
  ASSERT_FALSE(held.empty());
  const u32 stalls = alloc_mem_stall_count;
  EXPECT_EQ(__mem_alloc(MEM_POOL_LPRAM, 0, SMALL_BLOCK), nullptr);
  EXPECT_EQ(alloc_mem_stall_count, stalls + 1);

  // After start-up a waiting allocation sleeps a tick between tries until memory comes back.
  startup_complete = 1;
  std::atomic<void*> got{nullptr};
  start_task(TASK_SERVICES, [&] { got = __mem_alloc(MEM_POOL_LPRAM, 1, SMALL_BLOCK); });
  msleep(100);
  EXPECT_EQ(got.load(), nullptr);
  void* given = held.back();
  held.pop_back();
  __mem_free(MEM_POOL_LPRAM, given);
  ASSERT_TRUE(ztest::wait_for([&] { return got.load() != nullptr; }, 50));
  __mem_free(MEM_POOL_LPRAM, got.load());
  for (void* p : held) __mem_free(MEM_POOL_LPRAM, p);
}

TEST_F(heaps_test, shram_blocks_take_their_rounded_size_plus_the_descriptor_link) {
  EXPECT_EQ(SHRAM_Avail(), SHRAM_SIZE);
  struct row {
    u32 size, used;
  };
  for (const row& c : {row{1, 16}, row{8, 16}, row{9, 24}, row{4096, 4104}}) {
    void* p = __mem_alloc(MEM_POOL_SHRAM, 0, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SHRAM_Avail(), SHRAM_SIZE - c.used) << c.size;
    EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), SHRAM_SIZE - c.used);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // The block lies inside SHRAM and the caller may use all of it.
    EXPECT_GE(static_cast<u8*>(p), SHRAM_START + SHRAM_HANDOVER_SIZE + 8);
    EXPECT_LE(static_cast<u8*>(p) + c.size, SHRAM_START + SHRAM_HANDOVER_SIZE + SHRAM_SIZE);
    std::memset(p, 0xA5, c.size);
    __mem_free(MEM_POOL_SHRAM, p);
    EXPECT_EQ(SHRAM_Avail(), SHRAM_SIZE);
  }
  SHRAM_Info();
  EXPECT_TRUE(log_has("^Shared Memory Avail 8384512 bytes$"));
}

TEST_F(heaps_test, shram_free_merges_both_neighbours_in_any_order) {
  // Every order of freeing three neighbours ends in one free block covering all of SHRAM.
  const int orders[][3] = {{0, 1, 2}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}};
  for (const auto& order : orders) {
    void* b[3];
    for (auto& p : b) p = __mem_alloc(MEM_POOL_SHRAM, 1, 100);
    for (int i : order) __mem_free(MEM_POOL_SHRAM, b[i]);
    os_spin_guard g(&SHRAM_Lock);
    ASSERT_NE(SHRAM_FreeBuf, nullptr);
    EXPECT_EQ(SHRAM_FreeBuf->next_free, nullptr) << order[0] << order[1] << order[2];
    EXPECT_EQ(SHRAM_FreeBuf->size, SHRAM_SIZE);
  }
}

TEST_F(heaps_test, shram_waiter_is_woken_when_a_free_makes_room_and_oversized_requests_fail) {
  void* big = __mem_alloc(MEM_POOL_SHRAM, 1, SHRAM_SIZE - 8);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(SHRAM_Avail(), 0u);
  std::atomic<void*> got{nullptr};
  start_task(TASK_HEARTBEAT, [&] { got = __mem_alloc(MEM_POOL_SHRAM, 1, 4096); });
  ASSERT_TRUE(
      ztest::wait_for([] { return memtest::fifo_length(&SHRAM_Lock, SHRAM_Stall) == 1; }, 50));
  EXPECT_EQ(got.load(), nullptr);
  __mem_free(MEM_POOL_SHRAM, big);
  ASSERT_TRUE(ztest::wait_for([&] { return got.load() != nullptr; }, 50));
  __mem_free(MEM_POOL_SHRAM, got.load());
  EXPECT_EQ(SHRAM_Avail(), SHRAM_SIZE);

  // Larger than the whole heap: refused at once instead of waiting for ever.
  EXPECT_EQ(__mem_alloc(MEM_POOL_SHRAM, 1, SHRAM_SIZE), nullptr);
  EXPECT_TRUE(log_has("^ALERT: SHRAM_Alloc: 8384512 bytes can never be served$"));
}

TEST_F(heaps_test, aligned_blocks_sit_strictly_above_their_raw_block) {
  for (u32 alignment : {8u, 64u, 4096u, 12u, 0u}) {
    u8* p = static_cast<u8*>(mem_alloc_aligned(MEM_POOL_LPRAM, 0, 100, alignment));
    ASSERT_NE(p, nullptr);
    const u32 used = alignment >= 8 && (alignment & (alignment - 1)) == 0 ? alignment : 8;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % used, 0u) << alignment;
    u8* raw;
    std::memcpy(&raw, p - 8, sizeof raw);
    // The smallest multiple of the alignment strictly above raw + 8.
    const uintptr_t expect = (reinterpret_cast<uintptr_t>(raw) + 8) / used * used + used;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), expect) << alignment;
    std::memset(p, 0x5A, 100);
    mem_free_aligned(MEM_POOL_LPRAM, p);
  }
  EXPECT_TRUE(
      log_has("^INFO: mem_alloc_aligned: Wrong alignment requested size=0x64, align=0xc, pool=0$"));
  EXPECT_TRUE(
      log_has("^INFO: mem_alloc_aligned: Wrong alignment requested size=0x64, align=0x0, pool=0$"));
  // SHRAM blocks can be aligned too.
  void* s = mem_alloc_aligned(MEM_POOL_SHRAM, 1, 100, 256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 256, 0u);
  mem_free_aligned(MEM_POOL_SHRAM, s);
  EXPECT_EQ(SHRAM_Avail(), SHRAM_SIZE);
}

TEST_F(heaps_test, pal_memory_call_outs_by_memory_type) {
  void* l = PAL_CO_AllocMemory(0, 64);
  void* s = PAL_CO_AllocMemory(1, 64);
  EXPECT_NE(l, nullptr);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(SHRAM_Avail(), SHRAM_SIZE - 72);
  EXPECT_EQ(PAL_CO_AllocMemory(2, 64), nullptr);
  EXPECT_EQ(PAL_CO_MemConvert(l), l);
  PAL_CO_FreeMemory(0, l);
  PAL_CO_FreeMemory(1, s);
  PAL_CO_FreeMemory(7, s);  // other types: nothing
  EXPECT_EQ(SHRAM_Avail(), SHRAM_SIZE);
}

TEST_F(heaps_test, allocations_and_frees_are_logged_while_the_log_is_on) {
  malloc_log_enabled = MALLOC_LOG_ON;
  const u32 before = malloc_log_count;
  void* l = __mem_alloc(MEM_POOL_LPRAM, 0, 40);
  void* s = __mem_alloc(MEM_POOL_SHRAM, 0, 40);
  mem_block_desc* d = nullptr;
  void* x = XRRAM_Alloc(2, &d, 1);
  __mem_free(MEM_POOL_SHRAM, s);
  __mem_free(MEM_POOL_LPRAM, l);
  XRRAM_Free(d);
  malloc_log_enabled = 0;
  ASSERT_EQ(malloc_log_count - before, 6u);
  struct row {
    u32 kind, pool, size;
    const void* address;
  };
  const row expect[] = {{MALLOC_LOG_ALLOC, 0, 40, l},   {MALLOC_LOG_ALLOC, 1, 40, s},
                        {MALLOC_LOG_ALLOC, 3, 1024, x}, {MALLOC_LOG_FREE, 1, 48, s},
                        {MALLOC_LOG_FREE, 0, 40, l},    {MALLOC_LOG_FREE, 3, 1024, x}};
  for (u32 i = 0; i < 6; ++i) {
    const malloc_log_record& r = malloc_log[(before + i) % MALLOC_LOG_RING];
    EXPECT_EQ(r.kind, expect[i].kind) << i;
    EXPECT_EQ(r.pool, expect[i].pool) << i;
    EXPECT_EQ(r.size, expect[i].size) << i;
    EXPECT_EQ(r.address, expect[i].address) << i;
  }
}

TEST_F(heaps_test, memory_summary_table) {
  mem_block_desc* d = nullptr;
  XRRAM_Alloc(512, &d, 1);
  logical_request* r = alloc_logical_request_no_wait();
  EXPECT_EQ(memtest::run_command("show", {"mem_info"}), 0);
  EXPECT_TRUE(log_has("^\\*\\*\\*\\*\\* Memory Pool Information \\*\\*\\*\\*\\*$"));
  EXPECT_TRUE(log_has("^Pool         Size       Used      Avail Used%$"));
  EXPECT_TRUE(log_has("^----- ----------- ---------- ---------- -----$"));
  EXPECT_TRUE(log_has("^LPRAM           0          0          0    0%, frags=0$"));
  // SHRAM reports its free bytes as the size, nothing available: 100 % used.
  EXPECT_TRUE(log_has("^SHRAM     8384512    8384512          0  100%, frags=0$"));
  EXPECT_TRUE(
      log_has("^XRRAM        2048        512       1536   25%, largest=1536 \\(sectors\\)$"));
  EXPECT_TRUE(log_has("^LREQS        1053         20       1033    1%, frags=0$"));
  EXPECT_TRUE(log_has("^PREQS        2150       1053       1097   48%, frags=0$"));
  EXPECT_FALSE(log_has("^SRAM"));
  EXPECT_TRUE(log_has("^deferred_free_lpram_head = 0x0$"));
  // Rows in the order of the pool ids, the summary ending in an empty line.
  const auto lines = log_lines();
  std::vector<std::string> names;
  for (const auto& l : lines) {
    if (l.size() > 5 &&
        (l.rfind("LPRAM ", 0) == 0 || l.rfind("SHRAM ", 0) == 0 || l.rfind("XRRAM ", 0) == 0 ||
         l.rfind("LREQS ", 0) == 0 || l.rfind("PREQS ", 0) == 0)) {
      names.push_back(l.substr(0, 5));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"LPRAM", "SHRAM", "XRRAM", "LREQS", "PREQS"}));
  EXPECT_EQ(MEM_Avail(MEM_POOL_XRRAM), 1536u);
  EXPECT_EQ(MEM_Largest(MEM_POOL_XRRAM), 1536u);
  EXPECT_EQ(MEM_Largest(MEM_POOL_SHRAM), SHRAM_SIZE);
  EXPECT_EQ(MEM_Avail(MEM_POOL_LPRAM), 0u);
  XRRAM_Info();
  EXPECT_TRUE(
      log_has("^XRRAM    1048576     262144     786432   25% largest=    786432 \\(bytes\\)$"));
  EXPECT_TRUE(
      log_has("^XRRAM       2048        512       1536   25% largest=      1536 \\(sectors\\)$"));
  free_logical_request(r);
  XRRAM_Free(d);
}

}  // namespace

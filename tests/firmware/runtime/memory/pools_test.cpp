// The logical and physical request pools: what start-up builds, FIFO waits, pairing, SG lists,
// and the dumps.
#include <cstring>

#include "firmware/io/lpram_defer.h"
#include "mem_test.h"

namespace {

using memtest::mem_test;
using memtest::read_locked;

struct pools_test : mem_test {};

TEST_F(pools_test, start_up_builds_both_pools_with_reserved_and_bound_requests) {
  // Of the 1053 logical requests the first 19 are reserved, one for each task, which leaves 1053 -
  // 19 = 1034 in the pool.
  EXPECT_EQ(logical_requests_available(), 1034u);
  // The answer is the request's place in the free list counted from 1, and 0 when it is not there.
  // Index 19 is the head, and the last index, 1052, has place 1052 - 18 = 1034.
  EXPECT_EQ(logical_request_is_free(&logical_pool_start[19]), 1u);
  EXPECT_EQ(logical_request_is_free(&logical_pool_start[20]), 2u);
  EXPECT_EQ(logical_request_is_free(&logical_pool_start[LOGICAL_POOL_SIZE - 1]), 1034u);
  for (u32 id = 0; id < TASK_COUNT; ++id) {
    EXPECT_EQ(thread_logical[id], &logical_pool_start[id]) << id;
    EXPECT_EQ(logical_pool_start[id].flags & LREQ_FLAG_TASK_RESERVED, LREQ_FLAG_TASK_RESERVED);
    EXPECT_EQ(logical_request_is_free(thread_logical[id]), 0u);
  }
  // Logical request i is paired for life with physical request i.
  for (u32 i = 0; i < LOGICAL_POOL_SIZE; ++i) {
    ASSERT_EQ(logical_pool_start[i].physical, &physical_pool_start[i]) << i;
    ASSERT_EQ(physical_pool_start[i].logical, &logical_pool_start[i]) << i;
    ASSERT_EQ(physical_pool_start[i].flags & PREQ_FLAG_BOUND, PREQ_FLAG_BOUND) << i;
    ASSERT_EQ(logical_pool_start[i].wake_id, LREQ_WAKE_NONE) << i;
  }
  // The first 1053 physical requests are bound to logical ones, so the chain holds 2150 - 1053 =
  // 1097 and starts at index 1053.
  EXPECT_EQ(physical_requests_available(), 1097u);
  EXPECT_EQ(physical_request_is_free(&physical_pool_start[1053]), 1u);
  EXPECT_EQ(physical_request_is_free(&physical_pool_start[0]), 0u);

  struct row {
    u32 pool, total, available;
  };
  for (const row& r : {row{MEM_POOL_LREQS, 1053, 1034}, row{MEM_POOL_PREQS, 2150, 1097},
                       row{MEM_POOL_LPRAM, 0, 0}, row{MEM_POOL_SRAM, 0, 0}, row{9, 0, 0}}) {
    // Filled with ones, so that the zeros expected for the other pools and for the unknown number
    // 9 show that the record was really written.
    mem_info_record m{1, 1, 1};
    get_mem_info(&m, r.pool);
    EXPECT_EQ(m.total, r.total) << r.pool;
    EXPECT_EQ(m.available, r.available) << r.pool;
    EXPECT_EQ(m.largest, 0u) << r.pool;
  }
  get_mem_info(nullptr, MEM_POOL_LREQS);  // nothing happens
}

// The two pools behind one face, for the waiting tests.
struct pool_ops {
  const char* name;
  void* (*alloc)();
  // Answers null on an empty pool; the waiting test drains the pool through it.
  void* (*alloc_no_wait)();
  void (*release)(void*);
  // Counts the waits begun so far, not the tasks waiting now: it stays at 2 after both waiters
  // have been served.
  u32 (*waits)();
};

const pool_ops logical_ops = {
    "logical",
    [] { return static_cast<void*>(alloc_logical_request()); },
    [] { return static_cast<void*>(alloc_logical_request_no_wait()); },
    [](void* r) { free_logical_request(static_cast<logical_request*>(r)); },
    [] { return read_locked(&LogicalPoolVars.logical_lock, alloc_logical_stall_count); },
};

const pool_ops physical_ops = {
    "physical",
    [] { return static_cast<void*>(alloc_physical_request()); },
    [] {
      // The chain has no no-wait form: take it only while requests are left.
      return physical_requests_available() ? static_cast<void*>(alloc_physical_request()) : nullptr;
    },
    [](void* r) { free_physical_request(static_cast<physical_request*>(r)); },
    [] { return read_locked(&PhysicalPoolVars.physical_lock, alloc_physical_stall_count); },
};

// googletest finds this overload by the argument's type and prints the pool's name in failure
// messages instead of a bare pointer.
void PrintTo(const pool_ops* p, std::ostream* os) { *os << p->name; }

struct pool_wait_test : mem_test, ::testing::WithParamInterface<const pool_ops*> {};

TEST_P(pool_wait_test, one_release_from_any_context_wakes_only_the_oldest_waiter) {
  const pool_ops& ops = *GetParam();
  // Empties the pool but keeps each request, since the test needs two of them to release one at a
  // time and must give all back at the end.
  std::vector<void*> held;
  while (void* r = ops.alloc_no_wait()) held.push_back(r);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(ops.alloc_no_wait(), nullptr);

  std::atomic<void*> first{nullptr};
  std::atomic<void*> second{nullptr};
  start_task(TASK_SERVICES, [&] { first = ops.alloc(); });
  // The second task starts only once the first is counted as waiting. Without this step the queue
  // order, and so the expected winner, would be left to the scheduler.
  ASSERT_TRUE(ztest::wait_for([&] { return ops.waits() == 1; }, 50));
  start_task(TASK_IDLE, [&] { second = ops.alloc(); });
  ASSERT_TRUE(ztest::wait_for([&] { return ops.waits() == 2; }, 50));

  // A release from interrupt context wakes the first waiter only.
  void* given = held.back();
  // Taken out of held because a waiter owns it from here on; otherwise the loop at the end would
  // release it a second time.
  held.pop_back();
  current_set_interrupt_context(true);
  ops.release(given);
  current_set_interrupt_context(false);
  ASSERT_TRUE(ztest::wait_for([&] { return first.load() != nullptr; }, 50));
  // The waiter gets the very request that was released, which also shows that nothing else was
  // left in the pool.
  EXPECT_EQ(first.load(), given);
  // Gives a second waiter that was woken by mistake time to show itself before the check that it
  // is still waiting.
  msleep(200);
  EXPECT_EQ(second.load(), nullptr);

  // A release from a thread outside the firmware wakes the next one.
  given = held.back();
  held.pop_back();
  ops.release(given);
  ASSERT_TRUE(ztest::wait_for([&] { return second.load() != nullptr; }, 50));
  EXPECT_EQ(second.load(), given);
  EXPECT_EQ(ops.waits(), 2u);

  // The two served requests are no longer in held, so they go back separately.
  ops.release(first.load());
  ops.release(second.load());
  for (void* r : held) ops.release(r);
}

INSTANTIATE_TEST_SUITE_P(pools, pool_wait_test, ::testing::Values(&logical_ops, &physical_ops),
                         [](const auto& p) { return std::string(p.param->name); });

TEST_F(pools_test, task_owned_logical_requests_and_the_pairing_with_physical_requests) {
  // Takes one request out of the pool for good, which is why 1033 and not 1034 are available
  // further down. The PAL event task is then handed this request instead of one from the pool.
  hot_logical = alloc_logical_request();
  std::atomic<logical_request*> got{nullptr};
  std::atomic<int> step{0};
  start_task(TASK_PAL_EVENT, [&] {
    logical_request* r = get_logical_request();
    got = r;
    physical_request* p = get_physical_from_logical(r);
    p->physical_transfer.flags = 7;
    release_logical_request(r);
    // Set after the release, so that the checks below see the request in its released state.
    step = 1;
  });
  ASSERT_TRUE(ztest::wait_for([&] { return step.load() == 1; }, 50));
  EXPECT_EQ(got.load(), hot_logical);
  EXPECT_EQ(logical_requests_available(), 1033u);  // hot_logical never went back
  EXPECT_EQ(logical_request_is_free(hot_logical), 0u);
  // Releasing the task-owned request clears its in-use mark even though the request does not
  // return to the free list.
  EXPECT_EQ(hot_logical->flags & LREQ_FLAG_PHYSICAL_IN_USE, 0);

  // Any other caller gets a request from the pool.
  logical_request* r = get_logical_request();
  EXPECT_NE(r, hot_logical);
  EXPECT_EQ(get_thread_logical(), nullptr);  // not a firmware task

  // The first call hands out the bound partner and marks it in use. The second finds the partner
  // taken and draws from the chain, so the count drops from 1097 to 1096 only then.
  physical_request* paired = alloc_or_get_physical_request(r);
  EXPECT_EQ(paired, r->physical);
  EXPECT_EQ(r->flags & LREQ_FLAG_PHYSICAL_IN_USE, LREQ_FLAG_PHYSICAL_IN_USE);
  physical_request* extra = alloc_or_get_physical_request(r);
  EXPECT_NE(extra, paired);
  EXPECT_EQ(extra->logical, r);
  EXPECT_EQ(physical_requests_available(), 1096u);

  // Freeing a bound physical request leaves the chain as it is; an unbound one goes back.
  free_physical_request(paired);
  EXPECT_EQ(physical_requests_available(), 1096u);
  free_physical_request(extra);
  EXPECT_EQ(physical_requests_available(), 1097u);
  // A freed request goes to the front of the chain, hence place 1.
  EXPECT_EQ(physical_request_is_free(extra), 1u);

  // These fields are dirtied on purpose, so that the checks after the free show that it resets
  // them. The request must come out as start-up left it, because the next user gets it first: it
  // is at place 1.
  r->request_type = 5;
  r->wake_id = 3;
  r->host.parent = r;
  free_logical_request(r);
  EXPECT_EQ(logical_request_is_free(r), 1u);
  EXPECT_EQ(r->request_type, 0u);
  EXPECT_EQ(r->wake_id, LREQ_WAKE_NONE);
  EXPECT_EQ(r->host.parent, nullptr);
  EXPECT_EQ(r->flags & LREQ_FLAG_PHYSICAL_IN_USE, 0);
}

TEST_F(pools_test, reserved_request_of_each_task) {
  std::atomic<logical_request*> got{nullptr};
  start_task(TASK_BKGND, [&] { got = get_thread_logical(); });
  ASSERT_TRUE(ztest::wait_for([&] { return got.load() != nullptr; }, 50));
  EXPECT_EQ(got.load(), &logical_pool_start[TASK_BKGND]);
}

// A logical request with a separate SG list of `n` elements in LPRAM.
logical_request* with_separate_sg(u32 n) {
  // The list belongs to the request: LREQ_FLAG_SG_ALLOCATED makes free_logical_request give the
  // list back together with the request, at once or deferred.
  logical_request* r = alloc_logical_request_no_wait();
  r->sg = static_cast<sg_descriptor*>(__mem_alloc(MEM_POOL_LPRAM, 0, n * sizeof(sg_descriptor)));
  std::memset(r->sg, 0, n * sizeof(sg_descriptor));
  r->sg_count = n;
  r->flags |= LREQ_FLAG_SG_ALLOCATED;
  return r;
}

TEST_F(pools_test, separate_sg_list_freed_outside_a_task_is_deferred_to_the_completion_task) {
  logical_request* r = with_separate_sg(65);
  sg_descriptor* list = r->sg;
  current_set_interrupt_context(true);
  free_logical_request(r);
  current_set_interrupt_context(false);
  // The counter already rises when the list is put on the deferred queue, before its memory is
  // given back.
  EXPECT_EQ(read_locked(&LogicalPoolVars.logical_lock, lreq_sg_free_count), 1u);
  {
    mrv_guard g;
    EXPECT_EQ(LpramDeferVars.deferred_free_lpram_head, static_cast<void*>(list));
    EXPECT_EQ(LpramDeferVars.deferred_free_lpram_pending, 1);
  }
  // Only the list waits for the completion task. The request itself is back at the head of the
  // pool, with its SG fields cleared.
  EXPECT_EQ(logical_request_is_free(r), 1u);
  EXPECT_EQ(r->sg, nullptr);
  EXPECT_EQ(r->sg_count, 0u);
  EXPECT_EQ(r->flags & LREQ_FLAG_SG_ALLOCATED, 0);
  // The completion task was told, and it frees the list.
  u32 actual = 0;
  EXPECT_EQ(OS_event_flags_get(CompletionVars.cmplt_event, 4, 1, &actual, 1), OS_SUCCESS);
  // Answers the number of lists it freed; the one queued above is the only one.
  EXPECT_EQ(process_deferred_lpram_frees(), 1u);
  MEM_Info();
  EXPECT_TRUE(log_has("^deferred_free_lpram_head = 0x0$"));

  // From a firmware task the list is freed at once.
  logical_request* t = with_separate_sg(65);
  std::atomic<int> done{0};
  start_task(TASK_CMPLT, [&] {
    free_logical_request(t);
    done = 1;
  });
  ASSERT_TRUE(ztest::wait_for([&] { return done.load() == 1; }, 50));
  // Both ways of freeing are counted once: the deferred list made it 1, this direct one makes it
  // 2.
  EXPECT_EQ(read_locked(&LogicalPoolVars.logical_lock, lreq_sg_free_count), 2u);
  mrv_guard g;
  EXPECT_EQ(LpramDeferVars.deferred_free_lpram_head, nullptr);
}

TEST_F(pools_test, shared_physical_sg_lists_are_freed_by_the_last_user) {
  const u32 shram_before = SHRAM_Avail();
  struct row {
    // Goes into the first word of the firmware list, where free_physical_request looks for the
    // other users.
    u32 share_count;
    u32 share_after;  // of a list that is kept
    bool firmware_list_freed;
  };
  // With a count of 2 the free lowers it to 1 and keeps the list for the remaining user. With 0
  // nobody else uses the list, and it is freed.
  for (const row& c : {row{2, 1, false}, row{0, 0, true}}) {
    physical_request* p = alloc_physical_request();
    // Sized for one element more than sg_count, and its first word holds the share count.
    auto* fw = static_cast<u32*>(__mem_alloc(MEM_POOL_LPRAM, 0, 66 * sizeof(sg_descriptor)));
    fw[0] = c.share_count;
    p->physical_transfer.sg_ptr = fw;
    p->physical_transfer.PAL_sg_ptr = __mem_alloc(MEM_POOL_SHRAM, 1, 65 * sizeof(sg_descriptor));
    p->physical_transfer.sg_count = 65;
    // The counter runs on from row to row, so each row compares the difference: 0 for the kept
    // list, 1 for the freed one.
    const u32 freed_before = preq_sg_free_count;
    free_physical_request(p);
    EXPECT_EQ(p->physical_transfer.sg_ptr, nullptr);
    EXPECT_EQ(p->physical_transfer.PAL_sg_ptr, nullptr);
    EXPECT_EQ(p->physical_transfer.sg_count, 0u);
    EXPECT_EQ(SHRAM_Avail(), shram_before) << c.share_count;  // the SHRAM list always goes
    EXPECT_EQ(preq_sg_free_count - freed_before, c.firmware_list_freed ? 1u : 0u);
    // Only a kept list may still be read. Its last user is now the test, which has to free it by
    // hand.
    if (!c.firmware_list_freed) {
      EXPECT_EQ(fw[0], c.share_after);
      __mem_free(MEM_POOL_LPRAM, fw);
    }
  }
  // An inline list (64 elements or fewer) is left alone.
  physical_request* p = alloc_physical_request();
  // 64 is the largest inline count: the free leaves it at 64, where the 65 above was reset to 0.
  p->physical_transfer.sg_count = 64;
  free_physical_sg(p);
  EXPECT_EQ(p->physical_transfer.sg_count, 64u);
  free_physical_request(p);
}

TEST_F(pools_test, sg_lengths_are_checked_against_the_block_count) {
  logical_request* r = alloc_logical_request_no_wait();
  r->sg = r->simple_array;
  r->sg_count = 2;
  // The lengths add up to 512 + 1024 = 1536 bytes, which is three blocks of 512, so a block_count
  // of 3 passes.
  r->simple_array[0].length = 512;
  r->simple_array[1].length = 1024;
  r->block_count = 3;
  r->request_type = LREQ_TYPE_HOST_DATA_B;
  EXPECT_EQ(check_sg_data(r), 0);
  // Type 0 goes through all 1053 requests. Only this one has a list to analyze; the other 1052 are
  // skipped but still counted.
  check_logicals(0);
  EXPECT_TRUE(log_has(
      "^Logicals Qualified \\(analyzed \\+ skipped\\)=1053 \\(1 \\+ 1052\\)\\.  Errors=0\\.$"));

  // Four blocks would need 2048 bytes while the list still holds 1536, so the same request now
  // fails.
  r->block_count = 4;
  EXPECT_EQ(check_sg_data(r), -1);
  EXPECT_TRUE(log_has("^Logical request 0x"));
  // The console's test command checks all requests with type 2, the free ones otherwise.
  EXPECT_EQ(memtest::run_command("test", {"lreq_sgl", "2"}), 0);
  EXPECT_TRUE(log_has("^check_logicals\\(\\) error LREQ=0x"));
  EXPECT_TRUE(log_has("Errors=1\\.$"));
  // Type 1 looks at free requests only: 1034 less the one held here gives 1033, and the bad
  // request is not seen, so there are no errors.
  EXPECT_EQ(memtest::run_command("test", {"lreq_sgl", "1"}), 0);
  EXPECT_TRUE(log_has(
      "^Logicals Qualified \\(analyzed \\+ skipped\\)=1033 \\(0 \\+ 1033\\)\\.  Errors=0\\.$"));
  EXPECT_EQ(memtest::run_command("test", {"lreq_sgl"}), -1);
  EXPECT_TRUE(log_has("^ Usage: test lreq_sgl <type>\\.  type 1=free logicals, 2=all logicals$"));

  // A count beyond the inline list is never read past it.
  r->sg_count = 200;
  EXPECT_EQ(check_sg_data(r), -1);
  // Takes back the false count before the request returns to the pool.
  r->sg_count = 0;
  free_logical_request(r);
}

TEST_F(pools_test, preq_struct_prints_only_records_of_the_pool) {
  // A bound record, used in place without an allocation: the command prints any record of the
  // pool, in use or not.
  physical_request* p = &physical_pool_start[5];
  p->drive = 7;
  p->originator_code = ORIG_INTERNAL_COMMAND;
  // Bits 0 and 1 are set. Bit 0 prints by its name, and bit 1, which has none, as "Unknown bit 1".
  p->wcxc_transfer_status.status = 0x3;
  p->cdb[0] = 0x28;
  char addr[32];
  std::snprintf(addr, sizeof addr, "0x%llx", mem_ptr(p));
  EXPECT_EQ(memtest::run_command("show", {"preq_struct", addr}), 0);
  EXPECT_TRUE(log_has("^CLI print physical$"));
  EXPECT_TRUE(log_has("^Physical Request: 0x"));
  EXPECT_TRUE(log_has("^originator_code:           ORIG_INTERNAL_COMMAND \\(0x3\\)$"));
  EXPECT_TRUE(log_has("^drive:                     7$"));
  EXPECT_TRUE(log_has("^  status:                  0x3 \\(NON_FATAL_ERROR Unknown bit 1\\)$"));
  EXPECT_TRUE(log_has("^  RequestType:             Unknown \\(0\\)$"));
  EXPECT_TRUE(log_has("^start_time:                0$"));
  // print_raw: eight bytes to a line in groups of four, no empty line after the last.
  EXPECT_TRUE(log_has("^cdb:$"));
  EXPECT_TRUE(log_has("^   28000000 00000000$"));
  EXPECT_TRUE(log_has("^xor_align:$"));
  EXPECT_TRUE(log_has("^   0000$"));
  EXPECT_FALSE(log_has("^$"));

  struct row {
    std::vector<std::string> words;
    const char* line;
  };
  char inside[32], outside[32];
  // Lies within the pool but 8 bytes past the start of a record, so a plain range check would
  // accept it. The address of a local variable lies outside the pool altogether.
  std::snprintf(inside, sizeof inside, "0x%llx", mem_ptr(p) + 8);
  u64 local = 0;
  std::snprintf(outside, sizeof outside, "0x%llx", mem_ptr(&local));
  for (const row& c :
       {row{{"preq_struct", "0"}, "^ptr is NULL$"},
        row{{"preq_struct", inside}, "is not a physical request$"},
        row{{"preq_struct", outside}, "is not a physical request$"},
        row{{"preq_struct"}, "^ Usage: show preq_struct <address of physical request>$"},
        row{{"preq_struct", "1", "2"}, "^ Usage: show preq_struct"}}) {
    // The log still holds the record printed above, so each row looks only at lines written after
    // this mark.
    const u64 mark = klog_last_seq();
    EXPECT_EQ(memtest::run_command("show", c.words), -1) << c.line;
    EXPECT_TRUE(klog_contains(c.line, mark)) << c.line;
    EXPECT_FALSE(klog_contains("^Physical Request", mark)) << c.line;
  }
}

TEST_F(pools_test, pool_dumps_list_records_and_count_them) {
  // Takes the head of the chain, index 1053. With the 1053 bound requests that makes the 1054 the
  // dump reports as allocated.
  physical_request* p = alloc_physical_request();
  p->actual_drive = 3;
  EXPECT_EQ(memtest::run_command("show", {"preq_pool"}), 0);
  EXPECT_TRUE(log_has("^Physical Request Pool \\(size=2150\\)$"));
  // The bound requests and the one in use are listed; never-used chain records are not.
  EXPECT_TRUE(log_has("^Allocated: 1054$"));
  EXPECT_TRUE(log_has("^Free: 0$"));
  // The row of the request just taken: index 1053, 0 for not free, and D003 from actual_drive 3.
  EXPECT_EQ(log_count("^1053 [0-9a-f]{8,} +0 [0-9a-f]{8,} D003 "), 1u);
  free_physical_request(p);

  EXPECT_EQ(memtest::run_command("show", {"lreq_pool"}), 0);
  EXPECT_TRUE(log_has("^Logical Request Pool \\(size=1053\\)$"));
  EXPECT_TRUE(
      log_has("^ Idx Ptr              Free Vol PReqPtr          ReqType  CmdList          Op"));
  // Index 19 is the first request after the reserved ones, so its Free column shows place 1.
  EXPECT_TRUE(log_has("^  19 [0-9a-f]{16}    1 U00 "));
  // The 19 reserved requests count as allocated. Unlike the physical dump, this one counts
  // never-used requests as free, so 19 + 1034 gives the full 1053.
  EXPECT_TRUE(log_has("^Allocated: 19$"));
  EXPECT_TRUE(log_has("^Free: 1034$"));
}

}  // namespace

// The dirty queue and the retry lists over a synthetic cache region: the order in which lines
// leave the queue (full 64-bit tags, the elevator from the last position, the priority ring,
// FIFO service), and which parked requests each completion readies and which events it sets.
// Expected orders come from models written here.

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "backed_region.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/runtime/logical_request.h"
#include "fw_test.h"
#include "ztest.h"

namespace {

constexpr u32 NO = 0xFFFFFFFFu;

std::vector<u32> g_events;
std::vector<logical_request*> g_executed;
logical_request* g_requeue_on_execute;

class cache_queues : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    ASSERT_TRUE(cachetest::lay_out_backed_region(backed_, 4));
    wcache.last_pwrite_configured_unit = 3;
    g_events.clear();
    g_executed.clear();
    g_requeue_on_execute = nullptr;
    cache_retry_io.set_event = [](u32 v) { g_events.push_back(v); };
    cache_retry_io.wait_event = [](u32 v) { g_events.push_back(100 + v); };
    cache_retry_io.prioritize_physicals = [](logical_request*) {};
    cache_retry_io.execute = [](logical_request* r) {
      g_executed.push_back(r);
      if (r == g_requeue_on_execute) queue_cache_retry(r, WAIT_SPACE);
    };
  }
  // A write line of volume v with tag t, dirty.
  u32 dirty_line(u8 v, u64 t) {
    const u32 i = next_line_++;
    cache_line& l = wcache.table[i];
    l.tag = t;
    l.volume = v;
    l.dirty_mask = l.valid_mask = 0xFFFFFFFFu;
    wcache.usage[i] = USAGE_DIRTY;
    return i;
  }
  // Everything DirtyQNext hands out, each line leaving the queue as the flush would take it.
  std::vector<u32> drain() {
    std::vector<u32> out;
    for (u32 guard = 0; guard < 10000; ++guard) {
      u8 prio = 0;
      const u32 line = DirtyQNext(&prio);
      if (line == NO) break;
      out.push_back(line);
      DirtyQRemove(line, 1);
      wcache.usage[line] &= ~USAGE_DIRTY;
      DirtyQSetLastTag(wcache.table[line].volume, wcache.table[line].tag);
    }
    return out;
  }
  logical_request* request(u8 unit, u32 wait_line) {
    reqs_.emplace_back(new logical_request{});
    logical_request* r = reqs_.back().get();
    r->unit = unit;
    r->cache.wait_line = wait_line;
    return r;
  }
  static std::vector<logical_request*> ready_list() {
    std::vector<logical_request*> out;
    for (logical_request* r = wcache.ready_list.head; r; r = r->cache.next) out.push_back(r);
    return out;
  }

  std::vector<u8> backed_;
  std::vector<std::unique_ptr<logical_request>> reqs_;
  u32 next_line_ = 8;
};

TEST_F(cache_queues, the_tree_orders_lines_by_their_full_64_bit_tags) {
  // Tags whose low 32 bits compare the other way round as signed numbers.
  const u64 tags[] = {0x100000005ull, 0x5, 0x80000001ull, 0x7FFFFFFFull, 0xFFFFFFFF00000000ull,
                      0x200000000ull, 0x1, 0xFFFFFFFEull};
  std::map<u64, u32> model;
  for (u64 t : tags) {
    const u32 i = dirty_line(0, t);
    model[t] = i;
    DirtyQAdd(i);
    DirtyQAdd(i);  // a second insert changes nothing
  }
  EXPECT_EQ(DirtyQLength(), std::size(tags));
  std::vector<u32> expect;
  for (auto [t, i] : model) expect.push_back(i);
  EXPECT_EQ(drain(), expect);
  EXPECT_EQ(DirtyQLength(), 0u);
}

TEST_F(cache_queues, the_elevator_goes_on_above_the_last_position_and_wraps_to_the_smallest) {
  std::map<u64, u32> model;
  for (u64 t : {10ull, 20ull, 30ull, 40ull, 50ull}) {
    model[t] = dirty_line(1, t);
    DirtyQAdd(model[t]);
  }
  wcache.volumes[1].flush_run_lines = 1;
  DirtyQSetLastTag(1, 25);
  std::vector<u32> expect = {model[30], model[40], model[50], model[10], model[20]};
  EXPECT_EQ(drain(), expect);
  // Above every tag: the smallest comes first.
  for (u64 t : {7ull, 3ull}) {
    model[t] = dirty_line(1, t);
    DirtyQAdd(model[t]);
  }
  DirtyQSetLastTag(1, 1000);
  expect = {model[3], model[7]};
  EXPECT_EQ(drain(), expect);
}

TEST_F(cache_queues, random_inserts_and_removals_keep_the_tree_and_the_fifo_consistent) {
  std::mt19937_64 rng(1052);
  std::map<u32, u64> in_tree;  // line -> tag
  std::set<u32> on_fifo;
  std::vector<u32> lines;
  std::set<u64> used;
  while (lines.size() < 200) {
    const u64 t = rng() >> (rng() % 60);
    if (used.insert(t).second) lines.push_back(dirty_line(2, t));
  }
  for (int step = 0; step < 5000; ++step) {
    const u32 i = lines[rng() % lines.size()];
    switch (rng() % 3) {
      case 0:
        if (!on_fifo.count(i)) {
          DirtyQAdd(i);
          in_tree[i] = wcache.table[i].tag;
        }
        break;
      case 1:
        DirtyQAddSimple(i);
        in_tree.erase(i);
        on_fifo.insert(i);
        break;
      default:
        DirtyQRemove(i, 1);
        if (!on_fifo.erase(i)) in_tree.erase(i);
        break;
    }
    ASSERT_EQ(DirtyQLength(), in_tree.size() + on_fifo.size()) << "step " << step;
    ASSERT_EQ(DirtyQCheckLinePresent(i), (on_fifo.count(i) ? 2u : 0u) | (in_tree.count(i) ? 1u : 0u));
  }
  EXPECT_EQ(wcache.volumes[2].sorted_dq_len, in_tree.size());
  EXPECT_EQ(wcache.volumes[2].simple_dq_len, on_fifo.size());
  // Everything leaves in tag order: the FIFO joins the tree before the elevator runs.
  ASSERT_FALSE(in_tree.empty());
  std::map<u64, u32> by_tag;
  for (auto [i, t] : in_tree) by_tag[t] = i;
  for (u32 i : on_fifo) by_tag[wcache.table[i].tag] = i;
  std::vector<u32> expect;
  for (auto [t, i] : by_tag) expect.push_back(i);
  EXPECT_EQ(drain(), expect);
  EXPECT_EQ(DirtyQLength(), 0u);
}

TEST_F(cache_queues, clearing_a_volume_empties_its_tree_but_not_its_fifo) {
  const u32 a = dirty_line(1, 5), b = dirty_line(1, 6), c = dirty_line(1, 7), d = dirty_line(2, 5);
  DirtyQAdd(a);
  DirtyQAdd(b);
  DirtyQAddSimple(c);
  DirtyQAdd(d);
  DirtyQClearVolume(1);
  EXPECT_EQ(DirtyQLength(), 2u);
  EXPECT_EQ(DirtyQCheckLinePresent(a), 0u);
  EXPECT_EQ(DirtyQCheckLinePresent(b), 0u);
  EXPECT_EQ(DirtyQCheckLinePresent(c), 2u);
  EXPECT_EQ(DirtyQCheckLinePresent(d), 1u);
  // The freed nodes serve new inserts.
  DirtyQAdd(a);
  EXPECT_EQ(DirtyQCheckLinePresent(a), 1u);
}

TEST_F(cache_queues, fifo_lines_move_into_the_tree_except_on_ssd_volumes) {
  std::vector<u32> fifo_order;
  for (u64 t : {9ull, 4ull, 6ull}) {
    fifo_order.push_back(dirty_line(0, t));
    DirtyQAddSimple(fifo_order.back());
  }
  const std::vector<u32> sorted = {fifo_order[1], fifo_order[2], fifo_order[0]};
  // With a flush in flight and sequential lines that are too young, the FIFO head is not ready,
  // so the lines are sorted into the tree first; none is ready, so the last candidate of the
  // elevator comes back.
  wcache.volumes[0].flush_reqs = 1;
  wcache.volumes[0].ssd_volume = 0;
  for (u32 i : fifo_order) {
    wcache.table[i].seq_written = 1;
    wcache.table[i].write_time = 0xFFFFFFF0u;
  }
  wcache.volumes[0].acc_flush_lat = 0xFFFFFFF;
  EXPECT_EQ(DirtyQNext(nullptr), sorted[2]);
  EXPECT_EQ(wcache.volumes[0].sorted_dq_len, 3u);
  wcache.volumes[0].flush_reqs = 0;
  EXPECT_EQ(drain(), sorted);

  // An SSD volume is served from its FIFO in arrival order.
  std::vector<u32> ssd;
  for (u64 t : {9ull, 4ull, 6ull}) {
    ssd.push_back(dirty_line(1, t));
    DirtyQAddSimple(ssd.back());
  }
  wcache.volumes[1].ssd_volume = 1;
  EXPECT_EQ(drain(), ssd);
  // A ready FIFO head with an empty tree is served without building the tree.
  std::vector<u32> plain;
  for (u64 t : {30ull, 20ull}) {
    plain.push_back(dirty_line(3, t));
    DirtyQAddSimple(plain.back());
  }
  EXPECT_EQ(DirtyQNext(nullptr), plain[0]);
  EXPECT_EQ(wcache.volumes[3].sorted_dq_len, 0u);
}

TEST_F(cache_queues, the_priority_ring_is_served_first_and_holds_511_lines) {
  const u32 a = dirty_line(0, 100), b = dirty_line(0, 1);
  DirtyQAdd(a);
  DirtyQAdd(b);
  DirtyQPrioritize(a);
  u8 prio = 0;
  EXPECT_EQ(DirtyQNext(&prio), a);
  EXPECT_EQ(prio, 1);
  // Being flushed, it is passed over and the tree serves the next line.
  wcache.usage[a] |= USAGE_F_LOCK;
  DirtyQRemove(a, 1);
  EXPECT_EQ(DirtyQNext(&prio), b);
  EXPECT_EQ(prio, 0);
  EXPECT_FALSE(DirtyQPriorityLinesWaiting());

  for (u32 k = 0; k < 511; ++k) DirtyQPrioritize(b);
  EXPECT_EQ((wcache.priority_head + 512 - wcache.priority_tail) % 512, 511u);
  const u32 c = dirty_line(0, 7);
  DirtyQPrioritize(c);
  EXPECT_EQ((wcache.priority_head + 512 - wcache.priority_tail) % 512, 511u);
  EXPECT_EQ(wcache.table[c].flags & LINE_PRIORITY, LINE_PRIORITY);
}

TEST_F(cache_queues, a_completion_readies_exactly_the_requests_waiting_on_its_lines) {
  const u32 x = 20, y = 21;
  logical_request* rx1 = request(0, x);
  logical_request* ry = request(1, y);
  logical_request* rx2 = request(1, x);
  for (logical_request* r : {rx1, ry, rx2}) queue_cache_retry(r, WAIT_FILL);
  EXPECT_EQ(wcache.wait_counts[WAIT_FILL], 3);
  EXPECT_EQ(wcache.table[x].waiter_counts[WAIT_FILL], 2);
  EXPECT_EQ(wcache.volumes[1].retry_q_len, 2);
  EXPECT_NE(wcache.task_wait_status & 0x200, 0u);

  cache_signal_list_clear();
  cache_signal_list_add(x);
  signal_waiting_requests(0x2);
  EXPECT_EQ(ready_list(), (std::vector<logical_request*>{rx1, rx2}));
  EXPECT_EQ(wcache.wait_counts[WAIT_FILL], 1);
  EXPECT_EQ(wcache.table[x].waiter_counts[WAIT_FILL], 0);
  EXPECT_EQ(wcache.volumes[1].retry_q_len, 1);
  EXPECT_EQ(g_events, std::vector<u32>{CACHE_EVENT_DISPATCH});
  EXPECT_NE(wcache.task_wait_status & 0x200, 0u) << "ry still waits";

  dispatch_cache_retries();
  EXPECT_EQ(g_executed, (std::vector<logical_request*>{rx1, rx2}));
  for (logical_request* r : g_executed) EXPECT_NE(r->request_type & LREQ_TYPE_CACHE_RETRIED, 0u);
  EXPECT_EQ(wcache.ready_queue_depth, 0u);

  // A line nobody waits on readies nothing; the bit goes once the list is empty.
  g_events.clear();
  cache_signal_list_clear();
  cache_signal_list_add(y);
  signal_waiting_requests(0x2);
  EXPECT_EQ(wcache.task_wait_status & 0x200, 0u);
  g_events.clear();
  cache_signal_list_clear();
  cache_signal_list_add(55);
  signal_waiting_requests(0x2);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(wcache.task_wait_status & 0x200, 0u);
}

TEST_F(cache_queues, every_wake_that_readies_requests_also_posts_the_dispatch) {
  // A task waits inline on line 30 for a fill, and a request is parked on the same line.
  const u32 line = 30;
  wcache.inline_wait_line = line;
  wcache.task_wait_status |= 0x2;
  queue_cache_retry(request(0, line), WAIT_FILL);
  cache_signal_list_clear();
  cache_signal_list_add(line);
  signal_waiting_requests(0x2);
  std::vector<u32> seen = g_events;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<u32>{CACHE_EVENT_DISPATCH, CACHE_EVENT_LINE_RELEASED}));
  // Write space alone, with nobody waiting for it, wakes nothing.
  g_events.clear();
  signal_waiting_requests(0x8);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(cache_queues, write_space_waiters_keep_their_order_and_a_hog_is_passed_once) {
  logical_request* a = request(0, NO);
  logical_request* b = request(0, NO);
  queue_cache_retry(a, WAIT_SPACE);
  queue_cache_retry(b, WAIT_SPACE);
  // a finds no space again when it runs: it goes back to the head, ahead of b.
  g_requeue_on_execute = a;
  signal_waiting_requests(0x8);
  dispatch_cache_retries();
  EXPECT_EQ(g_executed, std::vector<logical_request*>{a});
  EXPECT_EQ(wcache.volumes[0].write_wait_head, a);
  EXPECT_EQ(a->cache.next, b);

  // A hogging volume's unretried head is marked and left on the first pass, dispatched on the
  // next.
  g_requeue_on_execute = nullptr;
  g_executed.clear();
  logical_request* h = request(2, NO);
  queue_cache_retry(h, WAIT_SPACE);
  wcache.volumes[2].simple_dq_len = wcache.vol_max_write_cache_lines + 1;
  wcache.volumes[0].write_wait_head = wcache.volumes[0].write_wait_tail = nullptr;
  wcache.wait_counts[WAIT_SPACE] = 1;
  signal_waiting_requests(0x8);
  dispatch_cache_retries();
  EXPECT_TRUE(g_executed.empty());
  EXPECT_NE(h->request_type & LREQ_TYPE_CACHE_RETRIED, 0u);
  signal_waiting_requests(0x8);
  dispatch_cache_retries();
  EXPECT_EQ(g_executed, std::vector<logical_request*>{h});
  EXPECT_EQ(wcache.wait_counts[WAIT_SPACE], 0);
  EXPECT_EQ(wcache.task_wait_status & 0x800, 0u);
}

TEST_F(cache_queues, a_flush_wait_on_an_idle_line_prioritises_it_and_lets_the_flush_run) {
  const u32 line = dirty_line(0, 3);
  DirtyQAdd(line);
  wcache.flush_task_sleeping = 1;
  queue_cache_retry(request(0, line), WAIT_FLUSH);
  EXPECT_EQ(wcache.table[line].flags & LINE_PRIORITY, LINE_PRIORITY);
  EXPECT_EQ(g_events, (std::vector<u32>{CACHE_EVENT_FLUSH_WAKE, 100 + CACHE_EVENT_FLUSH_PROGRESS}));
  u8 prio = 0;
  EXPECT_EQ(DirtyQNext(&prio), line);
  EXPECT_EQ(prio, 1);
}

}  // namespace

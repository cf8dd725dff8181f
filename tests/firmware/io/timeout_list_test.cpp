// The time-out list: ordering by deadline, ties in placement order, taking off and rescheduling.
#include <algorithm>

#include "firmware/io/timeout_list.h"
#include "firmware/pal/io_engine.h"
#include "io_bench.h"

namespace {

using iotest::io_test;

void handler_a(physical_request*) {}
void handler_b(physical_request*) {}

// The list from head to tail, checked against the walk from tail to head.
std::vector<physical_request*> listed() {
  std::vector<physical_request*> forward, backward;
  for (physical_request* r = PreqTimeoutList.outstanding_physicals_head; r && forward.size() < 100;
       r = r->next_outst)
    forward.push_back(r);
  for (physical_request* r = PreqTimeoutList.outstanding_physicals_tail; r && backward.size() < 100;
       r = r->prev_outst)
    backward.push_back(r);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward) << "the links agree both ways";
  return forward;
}

TEST_F(io_test, the_time_out_list_orders_by_deadline_and_keeps_equal_deadlines_in_placement_order) {
  one_sec_tick = 100;
  const std::vector<u32> seconds = {20, 5, 20, 0, 60, 5, 20, 0};
  std::vector<std::pair<u32, physical_request*>> model;
  for (u32 s : seconds) {
    physical_request* r = req(0, 0);
    EXPECT_EQ(set_timeout_callback(r, s, handler_a), 0u);
    EXPECT_EQ(r->timeout_value, 100 + s);
    model.emplace_back(100 + s, r);
  }
  std::stable_sort(model.begin(), model.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<physical_request*> expected;
  for (const auto& m : model) expected.push_back(m.second);
  EXPECT_EQ(listed(), expected);
  // A command placed with no time-out is due at once: it leads.
  EXPECT_EQ(PreqTimeoutList.outstanding_physicals_head->timeout_value, 100u);
}

TEST_F(io_test, taking_requests_off_anywhere_keeps_both_ends_right) {
  std::vector<physical_request*> r;
  for (u32 i = 0; i < 5; ++i) {
    r.push_back(req(0, i));
    (void)set_timeout_callback(r.back(), 10 + i, handler_a);
  }
  cancel_timeout_callback(r[2]);  // middle
  EXPECT_EQ(listed(), (std::vector<physical_request*>{r[0], r[1], r[3], r[4]}));
  cancel_timeout_callback(r[0]);  // head
  cancel_timeout_callback(r[4]);  // tail
  EXPECT_EQ(listed(), (std::vector<physical_request*>{r[1], r[3]}));
  // A request that is not listed (refused, or completed without I/O) changes nothing.
  cancel_timeout_callback(r[4]);
  cancel_timeout_callback(req(0, 9));
  EXPECT_EQ(listed(), (std::vector<physical_request*>{r[1], r[3]}));
  cancel_timeout_callback(r[1]);
  cancel_timeout_callback(r[3]);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(PreqTimeoutList.outstanding_physicals_tail, nullptr);
}

TEST_F(io_test, rescheduling_moves_a_request_behind_those_with_its_new_deadline) {
  one_sec_tick = 50;
  physical_request* a = req(0, 1);
  physical_request* b = req(0, 2);
  physical_request* c = req(0, 3);
  (void)set_timeout_callback(a, 3, handler_a);
  (void)set_timeout_callback(b, 10, handler_a);
  (void)set_timeout_callback(c, 20, handler_a);
  reschedule_timeout_callback(a, 10, handler_b);
  EXPECT_EQ(listed(), (std::vector<physical_request*>{b, a, c}));
  EXPECT_EQ(a->timeout_value, 60u);
  EXPECT_EQ(a->timeout_callback, handler_b);
  // Placing a listed request again moves it rather than linking it twice.
  (void)set_timeout_callback(c, 0, handler_a);
  EXPECT_EQ(listed(), (std::vector<physical_request*>{c, b, a}));
}

}  // namespace

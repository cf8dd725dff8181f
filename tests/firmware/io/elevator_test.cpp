// The per-drive elevator: sweeps, classes, the queue-depth gate, the latency cutoff, refusals and
// the cutoff settings, driven through the scripted physical layer.
#include <algorithm>

#include "firmware/io/elevator.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "io_bench.h"

namespace {

using iotest::blocks_of;
using iotest::io_test;

// The service order a sweep gives: each group ascending by block, groups in order.
std::vector<u64> sweeps(std::vector<std::vector<u64>> groups) {
  std::vector<u64> out;
  for (auto& g : groups) {
    std::stable_sort(g.begin(), g.end());
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}

TEST_F(io_test, a_sweep_takes_fifty_one_inserts_then_the_next_sweep_fifty_one_then_requests_spill) {
  drives(1, 1);
  queue_elevator_request(req(0, 0), 0);  // keeps the drive busy
  ASSERT_EQ(sent().size(), 1u);
  std::vector<u64> current = {1000}, next, spill;
  queue_elevator_request(req(0, 1000), 0);  // starts the sweep
  // Blocks at or above the head, in a scrambled order.
  for (u32 k = 0; k < 51; ++k) current.push_back(1000 + (k * 37) % 97);
  for (u32 k = 0; k < 51; ++k) next.push_back(3000 - (k * 53) % 211);
  for (u32 k = 0; k < 3; ++k) spill.push_back(5000 + k * 7);
  for (size_t i = 1; i < current.size(); ++i) queue_elevator_request(req(0, current[i]), 0);
  EXPECT_EQ(pdd[0].sweep_inserts, 51u);
  EXPECT_EQ(pdd[0].next_sweep_inserts, 0u);
  for (u64 b : next) queue_elevator_request(req(0, b), 0);
  EXPECT_EQ(pdd[0].next_sweep_inserts, 51u);
  EXPECT_EQ(elevator_queue_depth(pdd[0].spill_q_head), 0u);
  for (u64 b : spill) queue_elevator_request(req(0, b), 0);
  EXPECT_EQ(elevator_queue_depth(pdd[0].spill_q_head), 3u);
  EXPECT_EQ(pdd[0].queued, current.size() + next.size() + spill.size());
  EXPECT_EQ(sent().size(), 1u);

  // The spilled requests join the sweep after the boundary was taken; the new current sweep is
  // already full, so they follow it.
  EXPECT_EQ(blocks_of(drain(0)), sweeps({current, next, spill}));
  EXPECT_EQ(pdd[0].queued, 0u);
  EXPECT_EQ(pdd[0].elev_q_head, nullptr);
  EXPECT_EQ(pdd[0].elev_q_tail, nullptr);
}

TEST_F(io_test, a_request_below_the_head_waits_for_the_next_sweep_even_with_room) {
  drives(1, 1);
  queue_elevator_request(req(0, 0), 0);
  for (u64 b : {1000, 2000, 500, 1500, 400}) queue_elevator_request(req(0, b), 0);
  EXPECT_EQ(pdd[0].sweep_inserts, 2u);
  EXPECT_EQ(pdd[0].next_sweep_inserts, 2u);
  EXPECT_EQ(blocks_of(drain(0)), (std::vector<u64>{1000, 1500, 2000, 400, 500}));
}

TEST_F(io_test,
       classes_are_served_priority_then_the_refused_request_then_the_sweep_then_background) {
  drives(1, 1);
  queue_elevator_request(req(0, 0), 0);
  physical_request* low = req({.block = 10, .request_type = LREQ_TYPE_BACKGROUND});
  physical_request* normal_hi = req(0, 900);
  physical_request* normal_lo = req(0, 100);
  physical_request* urgent = req({.block = 700, .request_type = LREQ_TYPE_URGENT});
  physical_request* recovery =
      req({.block = 800, .originator = ORIG_INTERNAL_COMMAND, .wake_id = 1});
  physical_request* refused = req(0, 5000);
  for (physical_request* r : {low, normal_hi, normal_lo, urgent, recovery})
    queue_elevator_request(r, 0);
  elevator_queue(refused, 1);  // as a refusal puts it back
  EXPECT_EQ(pdd[0].re_q, refused);
  const std::vector<physical_request*> order = drain(0);
  EXPECT_EQ(order,
            (std::vector<physical_request*>{urgent, recovery, refused, normal_hi, normal_lo, low}));
}

TEST_F(io_test, with_the_elevator_disabled_or_on_a_solid_state_drive_requests_keep_their_order) {
  const struct {
    const char* name;
    u8 disable;
    u32 rpm;
  } cases[] = {{"disabled", 1, iotest::HDD_RPM}, {"solid state", 0, DRIVE_RPM_SSD}};
  drives(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElevatorVars.disable_elevator = c.disable;
    drive_params[0].rpm = c.rpm;
    queue_elevator_request(req(0, 0), 0);
    const std::vector<u64> blocks = {700, 100, 900, 50, 300};
    for (u64 b : blocks) queue_elevator_request(req(0, b), 0);
    EXPECT_EQ(blocks_of(drain(0)), blocks);
    complete(sent().back());
    sent().clear();
  }
}

TEST_F(io_test, the_queue_depth_limit_holds_requests_and_a_completion_sends_the_next) {
  drives(1, 4);
  for (u64 b = 0; b < 4; ++b) queue_elevator_request(req(0, b * 100), 0);
  ASSERT_EQ(sent().size(), 4u);
  physical_request* waiting = req(0, 50);
  queue_elevator_request(waiting, 0);
  EXPECT_EQ(pdd[0].queued, 1u);
  EXPECT_EQ(elevator_submit(0), ELEVATOR_DEPTH_REACHED);
  EXPECT_EQ(pdd[0].queued, 1u);
  EXPECT_EQ(pdd[0].elev_q_head, waiting);
  EXPECT_EQ(sent().size(), 4u);
  complete(sent()[0]);
  ASSERT_EQ(sent().size(), 5u);
  EXPECT_EQ(sent()[4], waiting);
  EXPECT_EQ(pal_drive_io[0].outstanding.load(), 4u);
  EXPECT_EQ(elevator_submit(0), ELEVATOR_DEPTH_REACHED);

  // Without a limit nothing waits.
  drive_params[0].qdepth_limit = 0;
  for (u64 b = 0; b < 40; ++b) queue_elevator_request(req(0, 10000 + b), 0);
  EXPECT_EQ(sent().size(), 45u);
  EXPECT_EQ(pdd[0].queued, 0u);
  EXPECT_EQ(elevator_submit(0), ELEVATOR_EMPTY);
}

TEST_F(io_test, an_old_watched_command_holds_a_rotating_drive_under_the_cutoff_it_exceeds) {
  drives(3, 8);
  drive_params[1].rpm = DRIVE_RPM_SSD;
  for (u16 d = 0; d < 3; ++d)
    queue_elevator_request(
        req({.drive = d, .block = 1, .request_type = LREQ_TYPE_TIMED, .host = true}), 0);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(pdd[0].in_flight_head, sent()[0]);
  EXPECT_EQ(pdd[1].in_flight_head, nullptr);  // solid state: never watched
  msleep(300);

  update_elevator(1);  // 250 ms
  physical_request* held = req(0, 2);
  queue_elevator_request(held, 0);
  queue_elevator_request(req(1, 2), 0);
  EXPECT_EQ(sent().size(), 4u);  // the solid-state drive is never held
  EXPECT_EQ(pdd[0].queued, 1u);
  EXPECT_EQ(elevator_submit(0), ELEVATOR_DEPTH_REACHED);

  update_elevator(0);  // 2 s
  queue_elevator_request(req(2, 2), 0);
  EXPECT_EQ(sent().size(), 5u);
  EXPECT_EQ(elevator_submit(0), QDR_SENT);
  EXPECT_EQ(sent().back(), held);

  // Its completion takes the old command off the watch: the hold ends with it.
  update_elevator(5);
  physical_request* old = sent()[0];
  complete(old);
  EXPECT_EQ(pdd[0].in_flight_head, nullptr);
  EXPECT_EQ(old->send_time, PREQ_SEND_TIME_NONE);
}

TEST_F(io_test, a_refused_request_waits_in_front_of_the_sweep_and_is_the_next_normal_request_sent) {
  drives(1, 1);
  physical_request* busy = req(0, 0);
  queue_elevator_request(busy, 0);
  physical_request* refused = req(0, 900);
  queue_elevator_request(refused, 0);
  dev(0).DevState = DEVSTATE_IO_FROZEN;
  complete(busy);  // the completion tries the next one: the frozen drive refuses it
  EXPECT_EQ(pdd[0].re_q, refused);
  EXPECT_EQ(preq_reject_code(refused), QDR_DEVICE_BUSY);
  physical_request* lower = req(0, 100);
  queue_elevator_request(lower, 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(pdd[0].queued, 2u);
  dev(0).DevState = 0;
  restart_device(0);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1], refused);
  complete(refused);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2], lower);
}

TEST_F(io_test, each_elevator_setting_prints_its_cutoff_and_an_unknown_one_changes_nothing) {
  const struct {
    u32 setting;
    const char* line;
    u32 cutoff;
  } cases[] = {
      {0, "^Setting 0: 2s cutoff - Throughput$", 200000},
      {1, "^Setting 1: 250ms cutoff - Throughput$", 25000},
      {2, "^Setting 2: 100ms cutoff - Middle$", 10000},
      {3, "^Setting 3: 50ms cutoff - Middle$", 5000},
      {4, "^Setting 4: 30ms cutoff - Latency preference$", 3000},
      {5, "^Setting 5: 10ms cutoff - Latency preference$", 1000},
  };
  EXPECT_EQ(ElevatorVars.latency_boundry.load(), 25000u);  // at load
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const u64 mark = klog_last_seq();
    ElevatorVars.elevator_trend_count = 7;
    update_elevator(c.setting);
    EXPECT_TRUE(klog_contains(c.line, mark));
    EXPECT_TRUE(klog_contains("^Step elevator size = 50$", mark));
    EXPECT_TRUE(klog_contains("^Latency Cutoff = " + std::to_string(c.cutoff) + "$", mark));
    EXPECT_EQ(ElevatorVars.latency_boundry.load(), c.cutoff);
    EXPECT_EQ(ElevatorVars.elevator_trend_count.load(), 50u);
  }
  const u64 mark = klog_last_seq();
  update_elevator(7);
  EXPECT_TRUE(klog_contains("^Invalid Elevator setting$", mark));
  EXPECT_FALSE(klog_contains("Latency Cutoff", mark));
  EXPECT_EQ(ElevatorVars.latency_boundry.load(), 1000u);
}

TEST_F(io_test, prioritizing_an_area_moves_its_background_requests_into_the_sweep) {
  drives(2, 1);
  queue_elevator_request(req(0, 0), 0);
  auto background = [&](u64 lblock, u32 count, u64 block) {
    physical_request* r = req({.block = block, .request_type = LREQ_TYPE_BACKGROUND});
    r->logical->unit = 3;
    r->logical->block = lblock;
    r->logical->block_count = count;
    return r;
  };
  physical_request* before = background(0, 100, 10);    // ends where the area starts
  physical_request* inside = background(150, 100, 20);  // overlaps
  physical_request* after = background(400, 8, 30);
  for (physical_request* r : {before, inside, after}) queue_elevator_request(r, 0);
  PALMGR.MaxDrivesOnCtlr = 2;
  prioritize_area(3, 100, 200);
  EXPECT_EQ(pdd[0].elev_q_head, inside);
  EXPECT_TRUE(inside->logical->request_type & LREQ_TYPE_LATENCY_TRACKED);
  EXPECT_FALSE(before->logical->request_type & LREQ_TYPE_LATENCY_TRACKED);
  EXPECT_EQ(ElevatorVars.prioritized_lp_reqs_cache_retry.load(), 1u);
  EXPECT_EQ(pdd[0].queued, 3u);
  prioritize_logical_request(after->logical);
  EXPECT_EQ(ElevatorVars.prioritized_lp_reqs_lock_wait.load(), 1u);
  EXPECT_EQ(drain(0), (std::vector<physical_request*>{inside, after, before}));
}

}  // namespace

// The rebuild's host hold windows, heartbeat by heartbeat: which heartbeats open a window at each
// rebuild priority, how long it lasts on the low-precision timer, and the evaluation on every 16th
// heartbeat that stops the windows while the rebuild moves fast and little of its work is done
// inside them.
#include <memory>

#include "firmware/bkgnd/rebuild.h"
#include "firmware/bkgnd/rebuild_quiesce.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtc.h"
#include "fw_test.h"

namespace {

constexpr u32 ROTATING_DRIVE = 0;

class rebuild_quiesce_test : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    rebuild_reset();
    record_ = std::make_unique<ris_record>();
    std::memcpy(record_->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
    IoPathVars.rebuild_running = 1;
    drive_params[ROTATING_DRIVE].rpm = 7200;
  }
  void TearDown() override {
    ris_uninstall();
    IoPathVars.rebuild_running = 0;
    drive_params[ROTATING_DRIVE].rpm = 0;
    rebuild_reset();
    fwtest::runtime_test::TearDown();
  }
  void priority(u8 p) {
    record_->bytes[RIS_CTLR_REBUILD_PRIORITY] = p;
    ASSERT_TRUE(ris_install(record_.get()));
  }
  // One heartbeat; whether a window is open right after it.
  bool beat() {
    quiesce_for_rebuild();
    return is_disk_io_quiesced_for_rebuild(ROTATING_DRIVE) != 0;
  }
  // The heartbeats 1..n that found a window open after them.
  std::vector<u32> open_after(u32 n) {
    std::vector<u32> out;
    for (u32 k = 1; k <= n; ++k) {
      close();
      if (beat()) out.push_back(k);
    }
    return out;
  }
  static void close() { rebuild_quiesce.end.store(REBUILD_NO_WINDOW); }
  std::unique_ptr<ris_record> record_;
};

struct cadence_row {
  u8 priority;
  std::vector<u32> opening;  // heartbeats 1..6 that open a window
  u32 length;                // low-precision timer units
};

TEST_F(rebuild_quiesce_test, each_priority_opens_its_window_on_its_heartbeats_for_its_length) {
  const cadence_row rows[] = {
      {'D', {2, 4, 6}, 10000}, {'H', {2, 4, 6}, 15000}, {'L', {2, 4, 6}, 20000},
      {'v', {1, 2, 3, 4, 5, 6}, 20000}, {'u', {}, 0}, {0, {}, 0}, {0x40, {}, 0},
  };
  for (const cadence_row& r : rows) {
    SCOPED_TRACE(std::string("priority ") + std::to_string(r.priority));
    rebuild_reset();
    priority(r.priority);
    EXPECT_EQ(open_after(6), r.opening);
    if (r.length) {
      EXPECT_EQ(rebuild_quiesce.length.load(), r.length);
    }
  }
}

TEST_F(rebuild_quiesce_test, a_window_holds_rotating_drives_only_and_ends_on_time) {
  priority('v');
  ASSERT_TRUE(beat());
  drive_params[ROTATING_DRIVE].rpm = 1;  // solid state
  EXPECT_EQ(is_disk_io_quiesced_for_rebuild(ROTATING_DRIVE), 0u);
  drive_params[ROTATING_DRIVE].rpm = 7200;
  // 20,000 units are 200 ms: two ticks of 10 ms short of it the window holds, after it not.
  msleep(180);
  EXPECT_EQ(is_disk_io_quiesced_for_rebuild(ROTATING_DRIVE), 1u);
  msleep(40);
  EXPECT_EQ(is_disk_io_quiesced_for_rebuild(ROTATING_DRIVE), 0u);
}

TEST_F(rebuild_quiesce_test, a_fast_rebuild_done_outside_the_windows_stops_them_until_the_next_look) {
  priority('v');  // weight 3: 16 heartbeats of more than 16 x 3 x 24,576 blocks are fast
  for (u32 k = 1; k < 16; ++k) beat();
  close();
  rebuild_quiesce_count_blocks(16 * 3 * 24576 + 16);  // all outside a window
  EXPECT_FALSE(beat()) << "16th heartbeat: the verdict is to skip";
  EXPECT_EQ(rebuild_quiesce.skipped, 1u);
  for (u32 k = 17; k < 32; ++k) {
    close();
    EXPECT_FALSE(beat()) << "heartbeat " << k << " opened a window after a skip verdict";
  }
  // The next look finds a slow rebuild: windows open again.
  rebuild_quiesce_count_blocks(100);
  EXPECT_TRUE(beat());
  EXPECT_EQ(rebuild_quiesce.implemented, 1u);
  close();
  EXPECT_TRUE(beat());
}

TEST_F(rebuild_quiesce_test, exactly_the_weight_is_not_fast_and_a_quarter_inside_windows_keeps_them) {
  priority('v');
  for (u32 k = 1; k < 16; ++k) beat();
  close();
  rebuild_quiesce_count_blocks(16 * 3 * 24576 + 15);  // / 16 is exactly weight x 24,576
  EXPECT_TRUE(beat());
  EXPECT_EQ(rebuild_quiesce.implemented, 1u);
  for (u32 k = 17; k < 32; ++k) ASSERT_TRUE(beat()) << k;
  // A fast rebuild done inside the open window: more than a quarter inside keeps the windows.
  rebuild_quiesce_count_blocks(3u << 20);
  close();
  EXPECT_TRUE(beat());
  EXPECT_EQ(rebuild_quiesce.implemented, 2u);
  EXPECT_EQ(rebuild_quiesce.skipped, 0u);
}

TEST_F(rebuild_quiesce_test, a_cancel_closes_the_window_and_keeps_it_closed_until_an_iteration) {
  priority('v');
  ASSERT_TRUE(beat());
  rebuild_quiesce_cancel();
  EXPECT_EQ(is_disk_io_quiesced_for_rebuild(ROTATING_DRIVE), 0u);
  EXPECT_FALSE(beat());
  rebuild_quiesce_iteration_started();
  EXPECT_TRUE(beat());
}

}  // namespace

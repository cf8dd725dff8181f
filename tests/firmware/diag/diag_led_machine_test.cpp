// The LED tests of the diagnostic queue on a server with one configured volume: the controller
// LED test blinks for the time its count names while the host's reads and writes on the volume
// keep completing, and the enclosure LED test walks its six patterns once per cycle. What is
// expected comes from the tests' rules written out here.
#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "firmware/runtime/lockup.h"
#include "interface/ciss_codes.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "volume_io_fixture.h"

namespace {

constexpr u64 LED_DRIVE_BLOCKS = 2097152;  // 1 GiB
constexpr u64 LED_VOLUME_BLOCKS = LED_DRIVE_BLOCKS - 65536 - DATA_OFFSET;

class led_tests : public volume_io {
 protected:
  void SetUp() override {
    volume_io::SetUp();
    start(1);
    if (HasFatalFailure()) return;
    record rec;
    rec.add({0, 1, 0, {0}, 1, 64, DATA_OFFSET, LED_VOLUME_BLOCKS, LED_VOLUME_BLOCKS});
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
  }
  ztest::passthru_answer diag(u16 code, u8 parameter, std::vector<u8> data, bool to_host) {
    const std::vector<u8> cdb = {static_cast<u8>(to_host ? 0x26 : 0x27), 0, 0, 0, 0, 0, 0x42,
                                 static_cast<u8>(code >> 8), static_cast<u8>(code), parameter};
    return ztest::passthru(dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                           std::move(data), 600);
  }
  u16 queue(u8 test, u16 subtest, u32 iterations) {
    const std::vector<u8> entry = {test, 0, static_cast<u8>(subtest), static_cast<u8>(subtest >> 8),
                                   static_cast<u8>(iterations), static_cast<u8>(iterations >> 8),
                                   static_cast<u8>(iterations >> 16),
                                   static_cast<u8>(iterations >> 24)};
    return diag(0xD1, 1, entry, false).command_status;
  }
  // The records fetched: test, error, subtest, first detail word.
  std::vector<std::array<u32, 4>> results() {
    const ztest::passthru_answer r = diag(0xD3, 0, std::vector<u8>(16 * 36, 0), true);
    std::vector<std::array<u32, 4>> out;
    for (size_t at = 0; at + 36 <= r.data.size() && r.data[at] != 0; at += 36)
      out.push_back({r.data[at], r.data[at + 1], static_cast<u32>(r.data[at + 2] | r.data[at + 3] << 8),
                     static_cast<u32>(r.data[at + 4] | r.data[at + 5] << 8)});
    return out;
  }
  static const klog_line* find(const std::vector<klog_line>& log, const std::string& text) {
    for (const klog_line& l : log)
      if (l.text == text) return &l;
    return nullptr;
  }
  scsi_device* v_ = nullptr;
};

TEST_F(led_tests, the_controller_blink_lasts_its_count_while_host_io_on_the_volume_completes) {
  const u64 mark = klog_last_seq();
  std::atomic<u32> finished{0};
  std::atomic<u16> status{0xFFFF};
  std::thread led([&] {
    counted_end end{finished};
    status = queue(5, 1, 5);
  });
  // Once the blinking started, round trips of writes and reads on the volume, each checked
  // against the data written, until the blinking ends.
  ASSERT_TRUE(ztest::wait_for(
      [&] { return find(klog_lines_since(mark), "CONTROLLER BLINK TIME = 5") != nullptr; },
      30 * HZ));
  u32 during = 0, bad = 0;
  for (u32 i = 0; i < 400 && finished.load() == 0; ++i) {
    const u64 lba = 4096 + 16 * u64{i};
    std::vector<u8> w = pattern(lba, 16, 0x1ED + i), r(w.size(), 0);
    u8 sense[96] = {};
    if (rw(v_, true, lba, 16, w, sense) != 0 || rw(v_, false, lba, 16, r, sense) != 0 || r != w)
      ++bad;
    if (finished.load() == 0) ++during;
  }
  ASSERT_TRUE(wait_for_host_threads(finished, 1));
  led.join();
  EXPECT_EQ(status.load(), CISS_CMD_SUCCESS);
  EXPECT_EQ(bad, 0u);
  EXPECT_GE(during, 3u) << "host commands completed while the LEDs blinked";

  // Five blinks of one second each (500 ms on, 500 ms off), one dot each.
  const std::vector<klog_line> log = klog_lines_since(mark);
  const klog_line* begin = find(log, "CONTROLLER BLINK TIME = 5");
  const klog_line* end = find(log, ".....");
  ASSERT_NE(begin, nullptr);
  ASSERT_NE(end, nullptr);
  EXPECT_GE(end->jiffies - begin->jiffies, u64{5 * HZ});
  EXPECT_LE(end->jiffies - begin->jiffies, u64{5 * HZ + HZ / 2});
  EXPECT_EQ(__atomic_load_n(&leds_save, __ATOMIC_RELAXED), 0u) << "the LEDs end off";
  EXPECT_EQ(results(), (std::vector<std::array<u32, 4>>{{5, 0, 1, 0}}));
}

TEST_F(led_tests, the_blink_count_is_bounded_and_other_subtests_are_invalid) {
  struct row {
    u16 subtest;
    u32 iterations;
    const char* line;  // the first line of the test
    u32 dots;
    u32 error;
  };
  const row rows[] = {
      {1, 0, "CONTROLLER BLINK TIME = 5", 5, 0},
      {1, 100, "CONTROLLER BLINK TIME = 20", 20, 0},
      {1, 7, "CONTROLLER BLINK TIME = 7", 7, 0},
      {2, 5, "Invalid LED Test", 0, 255},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    const u64 mark = klog_last_seq();
    EXPECT_EQ(queue(5, r.subtest, r.iterations), CISS_CMD_SUCCESS);
    const std::vector<klog_line> log = klog_lines_since(mark);
    EXPECT_NE(find(log, r.line), nullptr);
    if (r.dots) {
      EXPECT_NE(find(log, std::string(r.dots, '.')), nullptr);
    }
    EXPECT_EQ(results(), (std::vector<std::array<u32, 4>>{{5, r.error, r.subtest, 0}}));
  }
}

TEST_F(led_tests, the_enclosure_led_test_shows_each_pattern_once_per_cycle) {
  // The patterns: console lines and reported code (c / 2 + 0x80 * (c mod 2)).
  const char* lines[6] = {"---GREEN---", "---BLINKING GREEN---", "---BLUE---",
                          "---BLINKING YELLOW---", "---YELLOW---", "---BLINKING YELLOW---"};
  // The firmware's generator answers 1 every time; a draw that meets a shown pattern six times
  // takes the lowest one not shown yet. The model of that rule:
  u32 shown = 0;
  auto next = [&] {
    if (shown == 0x3F) shown = 0;
    u32 c = 1 % 6;
    if (shown & (1u << c))
      for (c = 0; shown & (1u << c); ++c) {
      }
    shown |= 1u << c;
    return c;
  };
  std::vector<u32> seen;
  for (u32 i = 0; i < 7; ++i) {
    const u64 mark = klog_last_seq();
    const u32 c = next();
    EXPECT_EQ(queue(15, i % 2 ? 32 : 1, 0), CISS_CMD_SUCCESS);
    const std::vector<klog_line> log = klog_lines_since(mark);
    const u32 code = c / 2 + 0x80 * (c % 2);
    EXPECT_NE(find(log, lines[c]), nullptr) << c;
    if (c == 3) {
      EXPECT_NE(find(log, "---BLUE---"), nullptr);
    }
    EXPECT_NE(find(log, "LED test is " + std::to_string(code)), nullptr) << c;
    EXPECT_EQ(results(), (std::vector<std::array<u32, 4>>{{15, 0, i % 2 ? 32u : 1u, code}}));
    seen.push_back(c);
  }
  std::vector<u32> first(seen.begin(), seen.begin() + 6);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<u32>{0, 1, 2, 3, 4, 5})) << "each pattern once in a cycle";
  const u64 mark = klog_last_seq();
  EXPECT_EQ(queue(15, 16, 0), CISS_CMD_SUCCESS);
  EXPECT_NE(find(klog_lines_since(mark), "STOP LED BLINKING"), nullptr);
  EXPECT_EQ(queue(15, 2, 0), CISS_CMD_SUCCESS);
  EXPECT_EQ(results(), (std::vector<std::array<u32, 4>>{{15, 0, 16, 0}, {15, 255, 2, 0}}));
}

}  // namespace

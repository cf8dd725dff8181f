/*
 * Drives the firmware's calendar clock and its timer helpers. Tests set the clock with set_rtc,
 * advance it a second at a time with rtc_tick, and read it back as text or as a packed value. The
 * elapsed-time and delay tests rely on a clock that moves only when something waits, so they can
 * compare exact numbers.
 */
#include <cstring>
#include <string>

#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "fw_test.h"

namespace {

using fwtest::runtime_test;

struct rtc_test : runtime_test {};

std::string time_date() {
  char buf[RTC_TIME_DATE_WORK_SIZE];
  rtc_print_time_date(buf, sizeof buf);
  return buf;
}

TEST_F(rtc_test, day_roll_over_follows_the_calendar) {
  struct row {
    u32 century, year, month, day;
    const char* after;
  };
  // 2100 is no leap year, as a century not divisible by 400, while 2000 is one.
  const row rows[] = {
      {20, 24, 2, 28, "2024-02-29 00:00:00"},  {20, 23, 2, 28, "2023-03-01 00:00:00"},
      {21, 0, 2, 28, "2100-03-01 00:00:00"},   {20, 0, 2, 28, "2000-02-29 00:00:00"},
      {20, 24, 2, 29, "2024-03-01 00:00:00"},  {20, 13, 12, 31, "2014-01-01 00:00:00"},
      {20, 24, 4, 30, "2024-05-01 00:00:00"},  {20, 24, 1, 31, "2024-02-01 00:00:00"},
      {20, 24, 13, 31, "2024-14-01 00:00:00"},  // a bad month from the host indexes nothing
  };
  // Starting at 23:59:59 makes a single tick cross midnight.
  for (const row& r : rows) {
    set_rtc(r.century, r.year, r.month, r.day, 23, 59, 59);
    rtc_tick();
    EXPECT_EQ(time_date(), r.after) << r.century << r.year << "-" << r.month << "-" << r.day;
  }
}

TEST_F(rtc_test, unset_clock_counts_seconds_and_stamps_nothing) {
  EXPECT_EQ(rtc_initialized(), 0);
  for (int i = 0; i < 5; ++i) rtc_tick();
  EXPECT_EQ(rtc_timestamp(), 5u);
  // The filler shows that an empty string is really written.
  char stamp[RTC_STAMP_SIZE] = {'x'};
  generate_timestamp(stamp, sizeof stamp);
  EXPECT_STREQ(stamp, "");
  set_rtc(20, 14, 7, 4, 1, 2, 3);
  // The high word packs year, month and day; the low word is the second of the day: 1 * 3600 + 2 *
  // 60 + 3 = 3723.
  EXPECT_EQ(rtc_timestamp(), (static_cast<u64>((2014u << 16) | (7u << 8) | 4u) << 32) | 3723u);
  generate_timestamp(stamp, sizeof stamp);
  EXPECT_STREQ(stamp, "[2014-07-04 01:02:03] ");
  EXPECT_EQ(rtc_hour(), 1u);
  EXPECT_EQ(rtc_minute(), 2u);
  EXPECT_EQ(rtc_second(), 3u);
  rtc_print_ts("at ", rtc_timestamp());
  EXPECT_TRUE(log_has("at 2014-07-04 1:02:03$"));
}

TEST_F(rtc_test, short_buffer_gets_the_date_without_terminator) {
  set_rtc(20, 15, 7, 28, 21, 22, 3);
  char buf[12];
  std::memset(buf, '#', sizeof buf);
  // The date fills all 10 bytes; the '#' after it must survive.
  rtc_print_time_date(buf, 10);
  EXPECT_EQ(std::string(buf, 11), "2015-07-28#");
}

TEST_F(rtc_test, elapsed_time_is_rounded_and_checked_against_the_limit) {
  const u32 now = HAL_API_Timer_ReadLPTimer();
  // 100000 counts make a second, so 150001 rounds to 2 and 149999 to 1. A rounded time equal to
  // the limit already counts as too long.
  hw_timer_print_elapsed("op", now - 150001, 2);
  EXPECT_TRUE(log_has("^op took 00:02 mm:ss, limit is 00:02 mm:ss$"));
  EXPECT_TRUE(log_has("^ERROR: op took longer than the timeout limit$"));
  hw_timer_print_elapsed("op2", now - 149999, 2);
  EXPECT_TRUE(log_has("^op2 took 00:01 mm:ss, limit is 00:02 mm:ss$"));
  EXPECT_FALSE(log_has("op2 took longer"));
}

TEST_F(rtc_test, timer_delay_is_skipped_with_the_global_lock_held) {
  const u64 t0 = clock_now_ns();
  OS_int_global_disable();
  HAL_API_Timer_Delay(50000);
  OS_int_global_enable();
  EXPECT_EQ(clock_now_ns(), t0);
  // The delay is in microseconds: 150 moves the clock by 150000 ns.
  HAL_API_Timer_Delay(150);
  EXPECT_EQ(clock_now_ns() - t0, 150000u);
}

}  // namespace

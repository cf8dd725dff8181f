// Calendar clock and timer helpers.
#include "firmware/runtime/rtc.h"

#include <cstdio>
#include <cstring>

#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

std::atomic<u32> rtc_ymd{0};
std::atomic<u32> rtc_hms{0};
std::atomic<u32> irc_hms{0};
u8 days_per_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
u64 tb_timer_freq = 0;

namespace {

constexpr u32 RTC_DAY_MASK = 0xFF;
constexpr u32 RTC_NEXT_MONTH = 0x101;   // month + 1, day 1 once the day byte is cleared
constexpr u32 RTC_NEXT_YEAR = 0x10101;  // from December: year + 1, January 1
constexpr u32 RTC_DAYS_ALWAYS_VALID = 28;
constexpr u32 RTC_UNKNOWN_MONTH_DAYS = 31;

u8 february_days(u32 year) {
  if (year % 4 != 0) return 28;
  if (year % 100 != 0) return 29;
  return year % 400 == 0 ? 29 : 28;
}

// A date set by the host may carry a month outside 1..12; such a month never indexes the table.
u32 month_length(u32 month) {
  if (month < 1 || month > 12) return RTC_UNKNOWN_MONTH_DAYS;
  return days_per_month[month - 1];
}

}  // namespace

void set_rtc(u32 century, u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
  rtc_hms = hour * 3600 + minute * 60 + second;
  rtc_ymd = ((century * 100 + year) << 16) | (month << 8) | day;
}

u8 rtc_initialized() { return rtc_ymd != 0 ? 1 : 0; }
u32 rtc_year() { return rtc_ymd >> 16; }
u32 rtc_month() { return (rtc_ymd >> 8) & 0xFF; }
u32 rtc_day() { return rtc_ymd & RTC_DAY_MASK; }
u32 rtc_hour() { return rtc_hms / 3600; }
u32 rtc_minute() { return (rtc_hms / 60) % 60; }
u32 rtc_second() { return rtc_hms % 60; }

void rtc_tick() {
  u32 ymd = rtc_ymd;
  if (ymd == 0) {
    ++irc_hms;
    return;
  }
  const u32 hms = rtc_hms + 1;
  if (hms < RTC_SECONDS_PER_DAY) {
    rtc_hms = hms;
    return;
  }
  rtc_hms = 0;
  ymd += 1;
  const u32 day = ymd & RTC_DAY_MASK;
  const u32 month = (ymd >> 8) & 0xFF;
  const u32 year = ymd >> 16;
  if (day > RTC_DAYS_ALWAYS_VALID) {
    if (month == 2) days_per_month[1] = february_days(year);
    if (day > month_length(month)) {
      if (month == 12) {
        ymd = (year << 16) + RTC_NEXT_YEAR;
      } else {
        ymd = (ymd & ~RTC_DAY_MASK) + RTC_NEXT_MONTH;
      }
    }
  }
  rtc_ymd = ymd;
}

u64 rtc_timestamp() {
  const u32 ymd = rtc_ymd;
  if (ymd == 0) return irc_hms;
  return (static_cast<u64>(ymd) << 32) | rtc_hms;
}

void rtc_print_date(char* buffer, u32 length) {
  if (buffer) {
    if (length) std::snprintf(buffer, length, "%04u-%02u-%02u", rtc_year(), rtc_month(), rtc_day());
  } else {
    UART_Print(0, "%04u-%02u-%02u", rtc_year(), rtc_month(), rtc_day());
  }
}

void rtc_print_time(char* buffer, u32 length) {
  if (buffer) {
    if (length)
      std::snprintf(buffer, length, "%02u:%02u:%02u", rtc_hour(), rtc_minute(), rtc_second());
  } else {
    UART_Print(0, "%02u:%02u:%02u", rtc_hour(), rtc_minute(), rtc_second());
  }
}

void rtc_print_time_date(char* buffer, u32 length) {
  char work[RTC_TIME_DATE_WORK_SIZE] = {};
  rtc_print_date(work, 11);
  work[10] = ' ';
  rtc_print_time(work + 11, RTC_TIME_DATE_WORK_SIZE - 11);
  if (buffer) {
    // Like a bounded string copy: a buffer the text fills gets no terminator.
    const u32 n = length < RTC_TIME_DATE_WORK_SIZE ? length : RTC_TIME_DATE_WORK_SIZE;
    std::memcpy(buffer, work, n);
  } else {
    UART_Print(0, "%s", work);
  }
}

void rtc_print_ts(const char* label, u64 ts) {
  if (label) UART_Print(0, "%s", label);
  const u32 hms = static_cast<u32>(ts);
  UART_Print(0, "%04u-%02u-%02u %u:%02u:%02u\n", static_cast<u32>(ts >> 48),
             static_cast<u32>((ts >> 40) & 0xFF), static_cast<u32>((ts >> 32) & 0xFF), hms / 3600,
             (hms / 60) % 60, hms % 60);
}

s32 OS_time_get_rtc(rtc_date_time*) { return -1; }

void Timer_Init() {
  const u32 ret = HAL_API_Timer_Init(&tb_timer_freq);
  if (ret != 0) {
    UART_Print(0, "Timer_Init failed ret=%u, tb_timer_freq=0x%llX\n", ret,
               static_cast<unsigned long long>(tb_timer_freq));
  }
}

void hw_timer_print_elapsed(const char* name, u32 start, u32 limit_s) {
  const u32 elapsed = HAL_API_Timer_ReadLPTimer() - start;
  u32 seconds = elapsed / LP_TIMER_UNITS_PER_SECOND;
  if (elapsed % LP_TIMER_UNITS_PER_SECOND > LP_TIMER_UNITS_PER_SECOND / 2) ++seconds;
  UART_Print(0, "%s took %02u:%02u mm:ss, limit is %02u:%02u mm:ss\n", name, seconds / 60,
             seconds % 60, limit_s / 60, limit_s % 60);
  if (seconds >= limit_s) sob_error("%s took longer than the timeout limit\n", name);
}

u32 HAL_API_Timer_Init(u64*) { return 0; }
u32 HAL_API_Timer_SetOneShot(u32) { return 0; }
u32 HAL_API_Timer_ReadLPTimer() { return OS_LP_Timer(); }

u32 HAL_API_Timer_Delay(u32 us) {
  // Delaying with the global lock held would stall every other firmware context: skipped.
  if (OS_interrupt_status_get() == 1) OS_StallExecution(us);
  return 0;
}

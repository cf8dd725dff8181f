// The firmware's calendar clock, the low-precision timer and the HAL timer entry points.
//
// The clock is unset at load; it counts seconds in irc_hms until the host sets it with set_rtc,
// then runs as a calendar clock advanced once a second by the heartbeat (rtc_tick).
//
// Locking: none. rtc_tick runs in the heartbeat task and set_rtc in the host-command path; the
// words are atomics, so a reader may see the date and the time of two different seconds around
// midnight but never a torn word.
#pragma once

#include <atomic>

#include "kernel/types.h"

inline constexpr u32 RTC_SECONDS_PER_DAY = 86400;
inline constexpr u32 RTC_STAMP_SIZE = 23;           // "[yyyy-mm-dd hh:mm:ss] " and its terminator
inline constexpr u32 RTC_TIME_DATE_WORK_SIZE = 20;  // "yyyy-mm-dd hh:mm:ss" and its terminator
inline constexpr u32 LP_TIMER_UNITS_PER_SECOND = 100000;

extern std::atomic<u32> rtc_ymd;  // year << 16 | month << 8 | day; 0 = not set
extern std::atomic<u32> rtc_hms;  // seconds of the day
extern std::atomic<u32> irc_hms;  // seconds counted while the date is not set
extern u8 days_per_month[12];
extern u64 tb_timer_freq;

// Date-and-time record of OS_time_get_rtc.
struct rtc_date_time {
  u32 century, year, month, day, hour, minute, second;
};

void set_rtc(u32 century, u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second);
u8 rtc_initialized();
u32 rtc_year();
u32 rtc_month();
u32 rtc_day();
u32 rtc_hour();
u32 rtc_minute();
u32 rtc_second();
void rtc_tick();
u64 rtc_timestamp();
void rtc_print_date(char* buffer, u32 length);
void rtc_print_time(char* buffer, u32 length);
void rtc_print_time_date(char* buffer, u32 length);
void rtc_print_ts(const char* label, u64 ts);
s32 OS_time_get_rtc(rtc_date_time* out);
void Timer_Init();
void hw_timer_print_elapsed(const char* name, u32 start, u32 limit_s);

u32 HAL_API_Timer_Init(u64* freq);
u32 HAL_API_Timer_SetOneShot(u32 any);
u32 HAL_API_Timer_ReadLPTimer();
u32 HAL_API_Timer_Delay(u32 us);

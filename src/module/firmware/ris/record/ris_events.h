// The entries of the configuration record's event log, whose place and header words ris_layout.h
// gives (ris_evl): the event notifier (host/) writes and reads them; the record's byte-order table
// stores their fields big-endian on the drives, so in memory they are in processor order.
//
// Locking: changed and read under mrv_lock by the event notifier.
#pragma once

#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "kernel/types.h"

// Offsets within an entry.
inline constexpr u32 RIS_EVT_CLASS = 0;      // u16
inline constexpr u32 RIS_EVT_SUBCLASS = 2;   // u16
inline constexpr u32 RIS_EVT_DETAIL = 4;     // u16
inline constexpr u32 RIS_EVT_ARGS = 8;       // 5 x u32
inline constexpr u32 RIS_EVT_DATE = 28;      // u32, rtc_ymd
inline constexpr u32 RIS_EVT_TIME = 32;      // u32, rtc_hms
inline constexpr u32 RIS_EVT_SECONDS = 36;   // u32, seconds since the firmware started
inline constexpr u32 RIS_EVT_SEQUENCE = 40;  // u32, total_events_logged
static_assert(RIS_EVT_SEQUENCE + 4 == ris_evl::ENTRY_SIZE);

// Entry `index` (taken modulo the log's 128).
inline u8* ris_event_entry(ris_record* r, u32 index) {
  return r->bytes + ris_evl::ENTRIES + (index % ris_evl::ENTRY_COUNT) * ris_evl::ENTRY_SIZE;
}
inline const u8* ris_event_entry(const ris_record* r, u32 index) {
  return r->bytes + ris_evl::ENTRIES + (index % ris_evl::ENTRY_COUNT) * ris_evl::ENTRY_SIZE;
}
// The header words as the record holds them; they come from a drive, so a reader bounds them.
inline u16 ris_event_count(const ris_record* r) { return ris_view_of(r).get<ris_evl::count>(); }
inline u16 ris_event_next(const ris_record* r) { return ris_view_of(r).get<ris_evl::newest>(); }
inline void ris_set_event_count(ris_record* r, u16 v) { ris_view_of(r).set<ris_evl::count>(v); }
inline void ris_set_event_next(ris_record* r, u16 v) { ris_view_of(r).set<ris_evl::newest>(v); }

// The event-log section of the configuration record: a ring of 128 entries of 44 bytes and its
// two header words. The event notifier (host/) writes and reads it; the record's byte-order table
// stores the words and the entries' fields big-endian on the drives, so in memory they are in
// processor order and read through these accessors like every other record field.
//
// Locking: changed and read under mrv_lock by the event notifier.
#pragma once

#include "firmware/ris/record/ris.h"
#include "interface/byteorder.h"
#include "kernel/types.h"

inline constexpr u32 RIS_EVENT_LOG = 8192;                 // the section's entry header
inline constexpr u32 RIS_EVENT_COUNT = RIS_EVENT_LOG + 32;  // u16: 0..128
inline constexpr u32 RIS_EVENT_NEXT = RIS_EVENT_LOG + 34;   // u16: 0..127, the next entry written
inline constexpr u32 RIS_EVENT_ENTRIES = RIS_EVENT_LOG + 36;
inline constexpr u32 RIS_EVENT_ENTRY_SIZE = 44;
inline constexpr u32 RIS_EVENT_ENTRY_COUNT = 128;
static_assert(RIS_EVENT_ENTRIES == 8228);
static_assert(RIS_EVENT_ENTRIES + RIS_EVENT_ENTRY_COUNT * RIS_EVENT_ENTRY_SIZE == 13860);

// Offsets within an entry.
inline constexpr u32 RIS_EVT_CLASS = 0;     // u16
inline constexpr u32 RIS_EVT_SUBCLASS = 2;  // u16
inline constexpr u32 RIS_EVT_DETAIL = 4;    // u16
inline constexpr u32 RIS_EVT_ARGS = 8;      // 5 x u32
inline constexpr u32 RIS_EVT_DATE = 28;     // u32, rtc_ymd
inline constexpr u32 RIS_EVT_TIME = 32;     // u32, rtc_hms
inline constexpr u32 RIS_EVT_SECONDS = 36;  // u32, seconds since the firmware started
inline constexpr u32 RIS_EVT_SEQUENCE = 40;  // u32, total_events_logged
static_assert(RIS_EVT_SEQUENCE + 4 == RIS_EVENT_ENTRY_SIZE);

inline u8* ris_event_entry(ris_record* r, u32 index) {
  return r->bytes + RIS_EVENT_ENTRIES + (index % RIS_EVENT_ENTRY_COUNT) * RIS_EVENT_ENTRY_SIZE;
}
// The header words as the record holds them; they come from a drive, so a reader bounds them.
inline u16 ris_event_count(const ris_record* r) { return zbytes::le16(r->bytes + RIS_EVENT_COUNT); }
inline u16 ris_event_next(const ris_record* r) { return zbytes::le16(r->bytes + RIS_EVENT_NEXT); }
inline void ris_set_event_count(ris_record* r, u16 v) { zbytes::put_le16(r->bytes + RIS_EVENT_COUNT, v); }
inline void ris_set_event_next(ris_record* r, u16 v) { zbytes::put_le16(r->bytes + RIS_EVENT_NEXT, v); }

// The event log and its notification of the host. `_log_event` (declared where drive access
// calls it, pal/host_services.h) turns an event into a health-log record, a slot in a ring of 300
// events waiting for the host, an entry in the configuration record's event log and, for a fixed
// set of events, a rescan hint. NOTIFY_ON_EVENT either reads the record's log at once or waits
// for the next event (or its time-out); ASYNC_EVENT_NOTIFY reports or releases a waiting request.
// fill_detail (event_text.cpp) writes the detail fields and the message of a record.
//
// Locking: every piece of event state (ring, counters, the held request, the time-out, the
// record's log header and ris_host_event_ptr) changes only under mrv_lock; functions take it
// when their caller does not hold it. The copy of an event to the host and the completion of the
// held request run outside the lock, covered by event_buffer_busy.
#pragma once

#include "firmware/pal/host_services.h"
#include "kernel/types.h"

struct logical_request;

// host_event_record: the 512-byte reply of NOTIFY_ON_EVENT (little-endian).
inline constexpr u32 EVR_SECONDS = 0;   // u32
inline constexpr u32 EVR_CLASS = 4;     // u16
inline constexpr u32 EVR_SUBCLASS = 6;  // u16
inline constexpr u32 EVR_DETAIL = 8;    // u16
inline constexpr u32 EVR_FIELDS = 10;   // 64 bytes laid out per event
inline constexpr u32 EVR_FIELDS_SIZE = 64;
inline constexpr u32 EVR_MESSAGE = 74;  // char[80], NUL-terminated
inline constexpr u32 EVR_MESSAGE_SIZE = 80;
inline constexpr u32 EVR_SEQUENCE = 154;  // u32
inline constexpr u32 EVR_DATE = 158;      // u32, rtc_ymd
inline constexpr u32 EVR_TIME = 162;      // u32, rtc_hms
inline constexpr u32 EVR_SIZE = 512;
inline constexpr u32 EVR_SLOT_BYTES = 188;  // what a ring slot keeps of a record
static_assert(EVR_FIELDS + EVR_FIELDS_SIZE == EVR_MESSAGE);
static_assert(EVR_MESSAGE + EVR_MESSAGE_SIZE == EVR_SEQUENCE);
static_assert(EVR_TIME + 4 <= EVR_SLOT_BYTES);

inline constexpr u32 EVENT_RING_SLOTS = 300;
inline constexpr u16 EVENT_CLASS_NO_RIS = 0x8000;  // bit 15 of the class: not copied to the record
inline constexpr u32 LU_EVENT_NOTIFIER_NOT_READY = 227;

// NOTIFY_ON_EVENT's parameter word (the request's block).
inline constexpr u32 NOTIFY_ANSWER_AT_ONCE = 1u << 0;
inline constexpr u32 NOTIFY_READ_RIS = 1u << 1;
inline constexpr u32 NOTIFY_READ_RIS_OLDEST = 1u << 2;
inline constexpr u32 NOTIFY_DISCARD_PENDING = 1u << 3;
inline constexpr u32 NOTIFY_ACCEPT_SERIAL_TEXT = 1u << 15;
inline constexpr u32 NOTIFY_TIMEOUT_SHIFT = 16;  // seconds, 0 = no limit

// Start-up, once before any event: links the ring and points its cursors at the first slot.
void init_event_notifier();
// Delivers the oldest pending event to the held request: 0 delivered, 1 not.
u32 event_to_host();
// The background task's pass: delivers a pending event to a held request, and once a second
// runs the held request's time-out.
void check_for_event_to_host();
void reset_ris_host_event_ptr();
bool unimportant_event(u16 event_class, u16 subclass);
// Releases a held NOTIFY_ON_EVENT with "Event Notifier Disabled." (the stop's flush).
void release_event_notify_request();

// The event-specific part of a zeroed record: detail fields at 10..73 and the message at 74.
// from_ris: rebuilt from the record's log, whose pointers (a1, a2) are not followed.
void fill_detail(u8* record, u16 event_class, u16 subclass, u16 detail, u64 a1, u64 a2, u32 a3,
                 u32 a4, u32 a5, bool from_ris);
// The attached-device block of a phy-error record (offsets 16 and 42 to 56): the device attached
// to the reporting device's phy, reached over the first path both share. Reads the reporting
// box number the record holds at 13.
void fill_attached_phy_error_info(u8* record, u32 attached, u32 reporting);

// For the console and tests: the notifier's counters.
struct event_notifier_counts {
  u32 pending_events;
  u32 total_events_logged;
  u32 last_event_was_overflow;
  u32 async_event_timeout;
  bool request_held;
};
event_notifier_counts event_notifier_snapshot();

// The debug generator (diagnostic option bit 16, on the background task's 2,500-tick check): logs
// the next event of its list of 42 with random arguments within the row's ranges.
void auto_generate_event();
extern u8 aev_index;           // the next row
extern u32 aev_not_first_time;  // the random generator was seeded
void auto_generate_event_reset();

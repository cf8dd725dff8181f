// The event log: `_log_event`, the ring of events waiting for the host, the configuration
// record's log, NOTIFY_ON_EVENT and ASYNC_EVENT_NOTIFY.
#include "firmware/host/event_log.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "firmware/drive/device_info.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/health_log.h"
#include "firmware/host/bmic.h"
#include "firmware/io/host_transport.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_tasks.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/ris/record/ris_events.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"

using zbytes::le16;
using zbytes::put_le16;
using zbytes::put_le32;

namespace {

constexpr u32 NOT_A_TASK = 0xFFFFFFFF;
constexpr u32 RING_QUEUE_LIMIT = 298;  // pending events up to which a new one is queued
constexpr u32 TIMEOUT_CHECK_TICKS = 100;
constexpr u32 SOB_READER = 0;
constexpr u32 SOB_TEXT_MAX = 79;
constexpr u16 CLASS_TEXT = 11;
constexpr u16 CLASS_BROADCAST = 15;
constexpr u16 ANY_DETAIL = 0xFFFF;

// A ring slot: the first 188 bytes of a host_event_record and the link to the next slot (the
// slots form one circle).
struct event_slot {
  u8 record[EVR_SLOT_BYTES];
  event_slot* next;
};

// The ring lives in the module's own storage rather than a pool: the pools are freed at the stop,
// while an event raised by a late thread must still find a ring.
event_slot ring[EVENT_RING_SLOTS];
u8 external_event_buffer[EVR_SIZE];  // bytes 188..511 stay zero

// Locking: mrv_lock guards all of these but event_buffer_busy, which covers the copy to the host
// made outside the lock.
event_slot* event_pointer = nullptr;    // oldest pending
event_slot* next_free_event = nullptr;  // none after an overflow
u32 pending_events = 0;
u32 total_events_logged = 0;
u32 last_event_was_overflow = 0;
std::atomic<u32> init_event_notifier_done{0};
logical_request* event_notify_request = nullptr;
std::atomic<u32> event_buffer_busy{0};
u32 async_event_timeout = 0;  // ticks; 0 = no time-out running
u32 last_timeout_check = 0;
u16 ris_host_event_ptr = 0;

std::mutex recent_events_lock;  // held only to copy one entry
host_event_entry recent_events[HOST_RECENT_EVENTS];

struct notify_row {
  u16 event_class, subclass, detail;
};
constexpr notify_row events_to_notify_host[] = {
    {1, 0, ANY_DETAIL}, {1, 4, ANY_DETAIL}, {1, 5, ANY_DETAIL}, {1, 6, ANY_DETAIL},
    {1, 7, ANY_DETAIL}, {2, 9, ANY_DETAIL}, {4, 0, 0},          {4, 0, 2},
    {4, 0, 3},          {5, 0, ANY_DETAIL},
};
static_assert(std::size(events_to_notify_host) == 10);

u32 seconds_since_start() { return OS_time_get() / OS_TICKS_PER_SECOND; }

// Every connector in HBA mode with the initiator pass-through bit: only a few events are logged.
bool reduced_event_mode() {
  return CtrlrModeVars.all_connectors_hba.load(std::memory_order_relaxed) &&
         (lnv_more_nvram_flags() & lnv::MORE_INITIATOR_PASS_THROUGH);
}

bool passes_reduced_mode(u16 c, u16 s) {
  return c == 0 || c == CLASS_BROADCAST || (c == 2 && s == 1) ||
         (c == 1 && (s == 0 || s == 5 || s == 6));
}

void remember(u16 c, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  std::lock_guard<std::mutex> g(recent_events_lock);
  const u32 n = host_events_logged.load();
  recent_events[n % HOST_RECENT_EVENTS] = {
      c, s, d, 0, {static_cast<u32>(a1), static_cast<u32>(a2), a3, a4, a5}};
  host_events_logged.store(n + 1);
}

// Under mrv_lock: the oldest pending slot, or null. The slot stays valid until the next event is
// written into it.
event_slot* dequeue_event() {
  os_assert_mrv_held();
  if (pending_events == 0) return nullptr;
  event_slot* s = event_pointer;
  if (!next_free_event) next_free_event = s;
  event_pointer = s->next;
  --pending_events;
  return s;
}

void stamp(u8* rec, u16 c, u16 s, u16 d) {
  put_le16(rec + EVR_CLASS, c);
  put_le16(rec + EVR_SUBCLASS, s);
  put_le16(rec + EVR_DETAIL, d);
  put_le32(rec + EVR_DATE, rtc_ymd.load(std::memory_order_relaxed));
  put_le32(rec + EVR_TIME, rtc_hms.load(std::memory_order_relaxed));
}

// Under mrv_lock: a pending duplicate of an unimportant event (same identity and the same low 16
// bits of a1 at offset 10) suppresses it.
bool pending_duplicate(u16 c, u16 s, u16 d, u64 a1) {
  const event_slot* e = event_pointer;
  for (u32 i = 0; i < pending_events; ++i, e = e->next) {
    const u8* r = e->record;
    if (le16(r + EVR_CLASS) == c && le16(r + EVR_SUBCLASS) == s && le16(r + EVR_DETAIL) == d &&
        le16(r + EVR_FIELDS) == static_cast<u16>(a1))
      return true;
  }
  return false;
}

void queue_in_ring(u16 c, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  os_assert_mrv_held();
  event_slot* slot = next_free_event;
  if (!slot) return;
  if (pending_events <= RING_QUEUE_LIMIT) {
    if ((c == 0 || unimportant_event(c, s)) && pending_duplicate(c, s, d, a1)) return;
    std::memset(slot->record, 0, sizeof slot->record);
    put_le32(slot->record + EVR_SECONDS, seconds_since_start());
    ++pending_events;
    ++total_events_logged;
    put_le32(slot->record + EVR_SEQUENCE, total_events_logged);
    stamp(slot->record, c, s, d);
    fill_detail(slot->record, c, s, d, a1, a2, a3, a4, a5, false);
    next_free_event = slot->next;
    last_event_was_overflow = 0;
  } else if (!last_event_was_overflow) {
    std::memset(slot->record, 0, sizeof slot->record);
    put_le32(slot->record + EVR_SECONDS, seconds_since_start());
    stamp(slot->record, 0, 1, 0);
    fill_detail(slot->record, 0, 1, 0, 0, 0, 0, 0, 0, false);
    ++pending_events;
    next_free_event = nullptr;
    last_event_was_overflow = 1;
  }
}

// The log's header words come from a drive: bounded before they index the entries.
u16 bounded_count(const ris_record* r) {
  const u16 n = ris_event_count(r);
  return n > ris_evl::ENTRY_COUNT ? ris_evl::ENTRY_COUNT : n;
}
u16 bounded_next(const ris_record* r) {
  const u16 n = ris_event_next(r);
  return n >= ris_evl::ENTRY_COUNT ? 0 : n;
}

void copy_to_ris(u16 c, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  os_assert_mrv_held();
  ris_record* r = global_ris;
  if (!r) return;
  const u16 next = bounded_next(r);
  u8* e = ris_event_entry(r, next);
  std::memset(e, 0, ris_evl::ENTRY_SIZE);
  put_le16(e + RIS_EVT_CLASS, c);
  put_le16(e + RIS_EVT_SUBCLASS, s);
  put_le16(e + RIS_EVT_DETAIL, d);
  const u32 args[5] = {static_cast<u32>(a1), static_cast<u32>(a2), a3, a4, a5};
  for (u32 i = 0; i < 5; ++i) put_le32(e + RIS_EVT_ARGS + 4 * i, args[i]);
  put_le32(e + RIS_EVT_DATE, rtc_ymd.load(std::memory_order_relaxed));
  put_le32(e + RIS_EVT_TIME, rtc_hms.load(std::memory_order_relaxed));
  put_le32(e + RIS_EVT_SECONDS, seconds_since_start());
  put_le32(e + RIS_EVT_SEQUENCE, total_events_logged);
  const u16 written = static_cast<u16>((next + 1) % ris_evl::ENTRY_COUNT);
  ris_set_event_next(r, written);
  const u16 count = bounded_count(r);
  ris_set_event_count(r, count < ris_evl::ENTRY_COUNT ? static_cast<u16>(count + 1) : count);
  // The oldest unread entry is about to be overwritten: the host skips it.
  if (written == ris_host_event_ptr)
    ris_host_event_ptr = static_cast<u16>((ris_host_event_ptr + 1) % ris_evl::ENTRY_COUNT);
}

void rescan_hint(u16 c, u16 s, u16 d) {
  const host_transport_ops* t = host_transport_ops_active();
  for (const notify_row& row : events_to_notify_host) {
    if (row.event_class != c || row.subclass != s) continue;
    if (row.detail != ANY_DETAIL && row.detail != d) continue;
    if (t && t->transport_host_rescan) t->transport_host_rescan(1u << c);
  }
}

// The record of the next unread entry of the configuration record's log, or "No events to
// report." (under mrv_lock).
void read_ris_entry(u8* rec, bool oldest) {
  os_assert_mrv_held();
  if (oldest) reset_ris_host_event_ptr();
  const ris_record* r = global_ris;
  if (!r || ris_host_event_ptr >= ris_evl::ENTRY_COUNT || ris_host_event_ptr == bounded_next(r)) {
    fill_detail(rec, 0, 0, 0, 0, 0, 0, 0, 0, true);
    return;
  }
  const u8* e = ris_event_entry(r, ris_host_event_ptr);
  ris_host_event_ptr = static_cast<u16>((ris_host_event_ptr + 1) % ris_evl::ENTRY_COUNT);
  const u16 c = le16(e + RIS_EVT_CLASS), s = le16(e + RIS_EVT_SUBCLASS),
            d = le16(e + RIS_EVT_DETAIL);
  u32 a[5];
  for (u32 i = 0; i < 5; ++i) a[i] = zbytes::le32(e + RIS_EVT_ARGS + 4 * i);
  put_le32(rec + EVR_SECONDS, zbytes::le32(e + RIS_EVT_SECONDS));
  put_le32(rec + EVR_SEQUENCE, zbytes::le32(e + RIS_EVT_SEQUENCE));
  put_le16(rec + EVR_CLASS, c);
  put_le16(rec + EVR_SUBCLASS, s);
  put_le16(rec + EVR_DETAIL, d);
  put_le32(rec + EVR_DATE, zbytes::le32(e + RIS_EVT_DATE));
  put_le32(rec + EVR_TIME, zbytes::le32(e + RIS_EVT_TIME));
  fill_detail(rec, c, s, d, a[0], a[1], a[2], a[3], a[4], true);
}

// Text waiting in the serial output buffer becomes a class-11 event for a host that accepts it;
// true when one was logged (which delivered it to the held request).
bool deliver_serial_text() {
  {
    mrv_guard g;
    if (pending_events != 0) return false;
  }
  if (reduced_event_mode() || !sob_data_available(SOB_READER)) return false;
  char text[SOB_TEXT_MAX + 1] = {};
  const u32 n = sob_consume_message(SOB_READER, text, SOB_TEXT_MAX);
  if (n == 0) return false;
  _log_event(EVENT_CLASS_NO_RIS | CLASS_TEXT, 0, 0, reinterpret_cast<uintptr_t>(text), n, 0, 0, 0);
  return true;
}

}  // namespace

bool unimportant_event(u16 c, u16 s) {
  return c == 0 || (c == 2 && (s == 4 || s == 5)) || (c == 4 && s == 1);
}

void init_event_notifier() {
  mrv_guard g;
  for (u32 i = 0; i < EVENT_RING_SLOTS; ++i) ring[i].next = &ring[(i + 1) % EVENT_RING_SLOTS];
  event_pointer = next_free_event = &ring[0];
  pending_events = 0;
  total_events_logged = 0;
  last_event_was_overflow = 0;
  event_notify_request = nullptr;
  event_buffer_busy.store(0);
  async_event_timeout = 0;
  last_timeout_check = OS_time_get();
  diag_drive.init_bb_event_data();
  reset_ris_host_event_ptr();
  std::memset(external_event_buffer, 0, sizeof external_event_buffer);
  init_event_notifier_done.store(1);
}

void reset_ris_host_event_ptr() {
  mrv_guard g;
  const ris_record* r = global_ris;
  ris_host_event_ptr = 0;
  if (r && bounded_count(r) == ris_evl::ENTRY_COUNT)
    ris_host_event_ptr = static_cast<u16>((bounded_next(r) + 1) % ris_evl::ENTRY_COUNT);
}

void _log_event(u16 c, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  // The reduced mode tests the class as passed, bit 15 included.
  if (reduced_event_mode() ? !passes_reduced_mode(c, s) : c == CLASS_BROADCAST) return;
  const bool to_ris = !(c & EVENT_CLASS_NO_RIS);
  c = static_cast<u16>(c & ~EVENT_CLASS_NO_RIS);
  mrv_guard g;
  if (!init_event_notifier_done.load())
    HAL_LockUp(LU_EVENT_NOTIFIER_NOT_READY, 0, "init_event_notifier_done", __func__, __FILE__,
               __LINE__);
  diag_drive.log_bb_host_event(c, s, d, static_cast<u32>(a1), static_cast<u32>(a2), a3, a4, a5);
  remember(c, s, d, a1, a2, a3, a4, a5);
  queue_in_ring(c, s, d, a1, a2, a3, a4, a5);
  if (c != 0 && !unimportant_event(c, s) && to_ris) copy_to_ris(c, s, d, a1, a2, a3, a4, a5);
  rescan_hint(c, s, d);
  (void)event_to_host();
}

u32 event_to_host() {
  if (current_task_id() == NOT_A_TASK) return 1;
  mrv_guard g;
  if (!event_notify_request || event_buffer_busy.load()) return 1;
  const event_slot* slot = dequeue_event();
  if (!slot) return 1;
  logical_request* L = event_notify_request;
  event_notify_request = nullptr;
  async_event_timeout = 0;
  event_buffer_busy.store(1);
  // Copied under the lock: after an overflow the slot just taken is where the next event goes.
  std::memcpy(external_event_buffer, slot->record, EVR_SLOT_BYTES);
  {
    mrv_drop_scope outside;
    bmic_send_reply(L, external_event_buffer, EVR_SIZE);
    event_buffer_busy.store(0);
    // Counted again: a held request did not count as outstanding while it waited.
    ParseVars.logical_io_submitted.fetch_add(1);
    logical_request_complete(L);
  }
  return 0;
}

void check_for_event_to_host() {
  bool deliver;
  {
    mrv_guard g;
    deliver = pending_events != 0 && event_notify_request;
  }
  if (deliver) (void)event_to_host();
  bool expired = false;
  {
    mrv_guard g;
    const u32 now = OS_time_get();
    const u32 elapsed = now - last_timeout_check;
    if (elapsed <= TIMEOUT_CHECK_TICKS) return;
    last_timeout_check = now;
    if (async_event_timeout != 0) {
      if (elapsed >= async_event_timeout) {
        async_event_timeout = 0;
        expired = true;
      } else {
        async_event_timeout -= elapsed;
      }
    }
  }
  if (expired) _log_event(0, 0, 2, 0, 0, 0, 0, 0);
}

void release_event_notify_request() {
  bool held;
  {
    mrv_guard g;
    held = event_notify_request != nullptr;
  }
  if (held && event_to_host() != 0) _log_event(0, 0, 1, 0, 0, 0, 0, 0);
}

u32 bmic_notify_on_event(logical_request* L) {
  const u32 p = static_cast<u32>(L->block);
  if (p & (NOTIFY_READ_RIS | NOTIFY_READ_RIS_OLDEST)) {
    u8 rec[EVR_SIZE] = {};
    {
      mrv_guard g;
      read_ris_entry(rec, p & NOTIFY_READ_RIS_OLDEST);
    }
    bmic_send_reply(L, rec, EVR_SIZE);
    return 1;
  }
  {
    mrv_guard g;
    if (event_notify_request || event_buffer_busy.load()) {
      L->status = BMIC_STATUS_FAILED;
      return 1;
    }
    event_notify_request = L;
    ParseVars.logical_io_submitted.fetch_sub(1);
    async_event_timeout = 0;
  }
  if ((p & NOTIFY_ACCEPT_SERIAL_TEXT) && deliver_serial_text()) return 0;
  if (p & NOTIFY_DISCARD_PENDING) {
    mrv_guard g;
    while (dequeue_event()) {
    }
  }
  if (event_to_host() != 0) {
    if (p & NOTIFY_ANSWER_AT_ONCE) {
      _log_event(0, 0, 0, 0, 0, 0, 0, 0);
    } else {
      mrv_guard g;
      if (event_notify_request == L)
        async_event_timeout = (p >> NOTIFY_TIMEOUT_SHIFT) * OS_TICKS_PER_SECOND;
    }
  }
  return 0;
}

u32 bmic_async_event_notify(logical_request* L) {
  if (L->cdb[0] == CISS_OP_BMIC_READ) {
    u8 r[BMIC_ASYNC_REPLY_SIZE] = {};
    {
      mrv_guard g;
      put_le32(r, async_event_timeout != 0 ? 1 : 0);
      put_le32(r + 4, async_event_timeout / OS_TICKS_PER_SECOND);
    }
    bmic_send_reply(L, r, sizeof r);
    return 1;
  }
  bool held;
  {
    mrv_guard g;
    held = event_notify_request != nullptr;
  }
  if (!held) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  if (event_to_host() != 0) _log_event(0, 0, 1, 0, 0, 0, 0, 0);
  return 1;
}

event_notifier_counts event_notifier_snapshot() {
  mrv_guard g;
  return {pending_events, total_events_logged, last_event_was_overflow, async_event_timeout,
          event_notify_request != nullptr};
}

bool host_recent_event(u32 number, host_event_entry* out) {
  std::lock_guard<std::mutex> g(recent_events_lock);
  const u32 n = host_events_logged.load();
  if (number >= n || n - number > HOST_RECENT_EVENTS || !out) return false;
  *out = recent_events[number % HOST_RECENT_EVENTS];
  return true;
}

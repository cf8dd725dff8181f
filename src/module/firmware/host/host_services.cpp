/*
 * Keeps the latest host events in a ring: _log_event writes a slot and then advances the count,
 * and host_recent_event looks an event up by its number under the same lock.
 */
#include "firmware/pal/host_services.h"

#include <mutex>

fault_injection_record fault_injection_buffer = {};
u16 fault_injection_drives[2] = {};
std::atomic<u32> host_events_logged{0};

namespace {
std::mutex recent_events_lock;  // held only to copy one entry
host_event_entry recent_events[HOST_RECENT_EVENTS];
}  // namespace

void _log_event(u16 event_class, u16 subclass, u16 detail, u32 a0, u32 a1, u32 a2, u32 a3,
                u32 a4) {
  std::lock_guard<std::mutex> g(recent_events_lock);
  const u32 n = host_events_logged.load();
  recent_events[n % HOST_RECENT_EVENTS] = {event_class, subclass, detail, 0, {a0, a1, a2, a3, a4}};
  host_events_logged.store(n + 1);
}

bool host_recent_event(u32 number, host_event_entry* out) {
  std::lock_guard<std::mutex> g(recent_events_lock);
  const u32 n = host_events_logged.load();
  // With n events logged, at most the numbers n - HOST_RECENT_EVENTS to n - 1 are still in the
  // ring.
  if (number >= n || n - number > HOST_RECENT_EVENTS || !out) return false;
  *out = recent_events[number % HOST_RECENT_EVENTS];
  return true;
}

// The health log the management processor reads: events queued with a descriptor, a severity and
// a formatted detail text. Drive management and the host command set log
// through diag_drive (drive/diag_drive_ops.h).
//
// Diagnostics' black box (diag/black_box.cpp) queues each event for the management processor's
// stream; it also counts the events and keeps the last detail text, and counts host events.
//
// The drive layer owns this header so that it names no floor above; diagnostics (diag/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

inline constexpr u32 HEALTH_LOG_TEXT_MAX = 128;
inline constexpr u32 HEALTH_SEVERITY = 13;  // the severity the firmware's events carry

void log_rvl_event(u32 descriptor, u32 severity, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The black box's event ring, which feeds host events to the health-log stream: started by the
// event notifier's start-up; every event that passes the notifier's filter is queued there.
void init_bb_event_data();
void log_bb_host_event(u16 event_class, u16 subclass, u16 detail, u32 a1, u32 a2, u32 a3, u32 a4,
                       u32 a5);

// What the black box keeps beside the stream, for tests and the console.
extern u32 health_log_events_queued;
extern u32 health_log_last_descriptor;
extern char health_log_last_text[HEALTH_LOG_TEXT_MAX];
extern u32 health_log_host_events;

// Entry points and records of the host command interface that the drive-access layer uses.
//
// Fault injection's records and the count of events logged live here, on the floor that reads
// them; the host command set (host/) fills them. Events go to the host's event notifier
// (host/event_log.h); the last few are also kept for the console and tests. Drive access and the
// I/O engine raise events through `host_pal`, which bring-up always fills; the plain declarations
// are the host command set's definitions.
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// The fields of an armed injection that a completing request receives.
struct fault_injection_record {
  u8 iop_error;
  u8 iop_scsi_status;
  u8 sense_key;
  u8 sense_code;
  u8 sense_qual;
  u8 sense_byte_0;
  u8 info[4];
};
extern fault_injection_record fault_injection_buffer;
// One bit per drive, 16 drives per word.
extern u16 fault_injection_drives[2];

// Raises an event from any task, with or without mrv_lock held. a1 and a2 are wide enough to
// carry a pointer (the texts of a class-11 or a firmware-update event); bit 15 of the class keeps
// the event out of the configuration record's log.
void _log_event(u16 event_class, u16 subclass, u16 detail, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5);
// The classes, subclasses and details that more than one subsystem raises.
inline constexpr u16 EVENT_CLASS_DRIVE = 4;
inline constexpr u16 EVENT_CLASS_UNIT = 5;              // a logical unit (volume)
inline constexpr u16 EVENT_SUBCLASS_SURFACE = 2;        // unit class: surface analysis
inline constexpr u16 EVENT_DETAIL_MEDIA_EXCHANGED = 1;  // unit class, subclass 0
inline constexpr u16 EVENT_DETAIL_INCONSISTENT = 3;     // unit class, surface subclass
extern std::atomic<u32> host_events_logged;

// The last events logged that passed the notifier's filter (for the console and tests); a1 and
// a2 keep their low 32 bits.
inline constexpr u32 HOST_RECENT_EVENTS = 64;
struct host_event_entry {
  u16 event_class;
  u16 subclass;
  u16 detail;
  u16 reserved;
  u32 args[5];
};
// Event number `number` (0 = the first since load); false when it is not (or no longer) kept.
bool host_recent_event(u32 number, host_event_entry* out);

struct host_pal_ops {
  // _log_event, above.
  void (*log_event)(u16 event_class, u16 subclass, u16 detail, u64 a1, u64 a2, u32 a3, u32 a4,
                    u32 a5);
};
extern host_pal_ops host_pal;

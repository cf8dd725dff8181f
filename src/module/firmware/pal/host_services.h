// Entry points and records of the host command interface that the drive-access layer uses.
//
// Least behaviour until the host interface lands: events are counted and the last few kept, not
// delivered; fault injection is never armed.
//
// Drive access owns this header so that it names no floor above; the host command set (host/)
// defines what it declares.
#pragma once

#include <atomic>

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

void _log_event(u16 event_class, u16 subclass, u16 detail, u32 a0, u32 a1, u32 a2, u32 a3,
                u32 a4);
extern std::atomic<u32> host_events_logged;

// The last events logged, kept until the host event queue lands (for the console and tests).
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

// What the configuration layer asks of the host interface, through `host_ris`: the pending unit
// attentions of a unit whose state changes or that leaves. Bring-up fills both rows with the host
// interface's functions (host/scsi_targets.h); the event log is asked through host_drive
// (drive/host_drive_ops.h).
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// Bits of a unit's pending unit attention.
inline constexpr u32 UA_POWER_ON = 0x01;
inline constexpr u32 UA_RESET = 0x02;
inline constexpr u32 UA_CONFIG_CHANGED = 0x04;
inline constexpr u32 UA_UNIT_USABLE = 0x08;  // the unit became usable again
inline constexpr u32 UA_INQUIRY_CHANGED = 0x10;

struct host_ris_ops {
  // 0, or 4 for a unit above 63.
  u32 (*SetPendingUAcondition)(u32 unit, u32 bits);
  u32 (*ClearPendingUAconditions)(u32 unit);
};
extern host_ris_ops host_ris;

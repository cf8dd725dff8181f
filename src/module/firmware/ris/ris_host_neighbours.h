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
inline constexpr u32 UA_NOT_READY_TO_READY = 8;

struct host_ris_ops {
  // 0, or 4 for a unit above 63.
  u32 (*SetPendingUAcondition)(u32 unit, u32 bits);
  u32 (*ClearPendingUAconditions)(u32 unit);
};
extern host_ris_ops host_ris;

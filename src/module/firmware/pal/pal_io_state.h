// The drive-access layer's share of the I/O path state: the switches that hold drive dispatch,
// the commands in flight on all drives and on each drive, the per-drive recovery flags, and the
// connector-mode flags. The I/O engine raises the counts when it hands a command to the physical
// layer; the physical completion (PAL_HISR) lowers them. The records live here, below the I/O
// engine and the drive layer, because the drive-access layer reads and writes them from its own
// tasks and completions.
//
// Locking: none of its own; every field is a std::atomic.
// - The counts are read-modify-written with the default (sequentially consistent) order: a count
//   that reaches 0 lets queues restart and removals proceed, so it orders the work around it.
// - driver_disabled is raised and cleared under mrv_lock (PAL event handling) and read by drive
//   dispatch under it; other readers go without the lock.
// - The other flags are plain switches (relaxed): a reader acts on the value it sees.
#pragma once

#include <atomic>

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/run_flags.h"
#include "kernel/types.h"

struct pal_io_vars {
  // 1 while device-removal events wait in the PAL event ring: drive dispatch refuses every command
  // but internal ones; the event task clears it when the last removal is handled.
  std::atomic<u8> driver_disabled;
  std::atomic<u8> sas_io_is_halted;        // nonzero: drive dispatch refuses every command
  std::atomic<u8> adapter_reset_recovery;  // raised by handle_adapter_reset until recovery starts
  std::atomic<u8> request_log_on;          // the completion logs timed requests
  std::atomic<u8> fault_injection_armed;   // the completion injects the armed error
  std::atomic<u32> physicals_outstanding;  // drive commands sent on all drives, not completed
};
extern pal_io_vars PalIoVars;

// The two I/O-path flags derived from the current connector modes; written by the controller-mode
// code (drive/ctrlr_mode.cpp) at start, read by the drive-access layer, parsing and the host
// command set (relaxed).
struct ctrlr_mode_vars {
  std::atomic<u8> all_connectors_hba;   // 1: every connector is in HBA mode (also: none)
  std::atomic<u8> all_connectors_raid;  // 1: every connector is in RAID mode (also: none)
};
extern ctrlr_mode_vars CtrlrModeVars;

// One entry per drive index (the index of drive_params).
struct pal_drive_io_state {
  std::atomic<u32> outstanding;    // commands sent to the drive and not yet completed ("Outst")
  std::atomic<u32> long_cmds;      // of those, the ones whose time-out is above 20 seconds ("huge")
  std::atomic<u8> reset_recovery;  // 1 while the drive waits for its reset-recovery command
  std::atomic<u8> settings_reapply;  // 1: the BKGND task sends the write-cache setting again
};
extern pal_drive_io_state pal_drive_io[PAL_MAX_DEVICES];

// The drive's outstanding count; 0 for an index outside the table.
inline u32 pal_drive_outstanding(u32 index) {
  return index < PAL_MAX_DEVICES ? pal_drive_io[index].outstanding.load() : 0;
}

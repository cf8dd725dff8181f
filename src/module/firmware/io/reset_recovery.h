// Adapter reset recovery: when the physical layer resets every port of an adapter, new drive
// commands for it are held for eight heartbeats; then, once nothing is in flight and the adapter
// reports itself ready, every drive that asks for it (PAL Flags 0x08) gets a TEST UNIT READY
// through the request reserved for it at start-up, and every drive's queue runs again. A drive
// whose recovery command keeps failing is failed; an adapter that does not come back is reset
// again, up to three times, and then reported every 60 heartbeats.
//
// The entry points the drive-access layer calls (handle_adapter_reset, start_reset_recovery,
// restart_device, restart_adapter) are declared in pal/io_engine.h, and
// reset_recovery_request_complete in pal/io_sense.h.
//
// Both counters are kept for adapter 0 only (the system runs one adapter root); every walk over
// adapter roots stops at the smaller of PALRootCount and 1.
//
// Locking: counters, flags and AdapterState change under mrv_lock; handle_adapter_reset also
// walks the time-out list under preq_timeout_Lock. Sending from a drive's elevator runs without
// mrv_lock (elevator_submit takes Elevator_Lock itself).
#pragma once

#include "firmware/pal/io_engine.h"
#include "kernel/types.h"

// Heartbeats of the delay after a port reset, and after an unfinished or failed recovery.
inline constexpr u8 BUS_RESET_DELAY_BEATS = 8;
inline constexpr u8 BUS_RESET_RETRY_DELAY_BEATS = 60;
// Port resets the heartbeat repeats before it only reports the adapter.
inline constexpr u8 BUS_RESET_RETRIES_MAX = 3;
// Lockup: the physical layer refused a repeated port reset.
inline constexpr u32 LU_PORT_RESET_REFUSED = 172;
// Reason given to fail_drive for a drive whose recovery command keeps failing.
inline constexpr u8 FAIL_REASON_RESET_RECOVERY = 19;

extern u8 bus_reset_retry_counter[IO_MAX_ADAPTERS];
// Set once the adapter information has been dumped after a failed bus reset; never cleared.
extern u8 adapter_info_dumped;

// Start-up (third step of init_core): the recovery's logical request and one reserved physical
// request per drive index.
void adapter_restart_init();
// One heartbeat's bus-reset step for adapter a (mrv_lock held).
void bus_reset_step(u32 adapter);
// Ends the recovery when no adapter is in its delay and no drive waits for its command
// (mrv_lock held or not).
void check_reset_recovery_complete();
// 1 when some drive on the adapter waits for its recovery command.
u32 reset_recovery_requests_pending(u32 adapter);

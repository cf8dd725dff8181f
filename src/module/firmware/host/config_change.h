// The configuration changes the host tools make outside SET_CONFIG: accepting the media of a unit
// whose drives came back, failing a drive on request, forcing the unit states to be evaluated
// again, renumbering the units, and splitting a mirror into two units or joining two units into
// one mirror. Each change ends with the unit recomputation and a save of the record on the
// members (FAIL_DRIVE saves through the drive failure).
//
// Every index that comes from the host (unit, device, order entry, second unit) and every divisor
// taken from the record is checked before it is used; a refusal leaves the record as it was.
//
// Context: PARSE (BMIC handlers, host/bmic.h's contract). ACCEPT_MEDIA and BYPASS_UNIT_STATE make
// their changes under the global lock; REORDER_UNITS builds the renumbered record in a scratch
// copy and copies it back under the lock; SPLIT_RESYNC drains the other host requests, pauses
// background work and changes the record under the lock.
#pragma once

#include "kernel/types.h"

struct logical_request;

// The unit-order request of REORDER_UNITS (little-endian).
namespace unit_order {
inline constexpr u32 SHORT_ENTRIES = 32;  // bytes 0..31: the unit that becomes unit k
inline constexpr u32 LONG_OFFSET = 32;    // u16: byte offset of the long list (0: none)
inline constexpr u32 LONG_COUNT = 34;     // u16: entries of the long list (at most 64)
inline constexpr u32 HEADER_SIZE = 40;
inline constexpr u32 LONG_COUNT_MAX = 64;
}  // namespace unit_order

u32 bmic_accept_media_exchange(logical_request* request);
u32 bmic_fail_physical_drive(logical_request* request);
u32 bmic_bypass_volume_state(logical_request* request);
u32 bmic_reorder_logical_volumes(logical_request* request);
u32 bmic_split_or_resync_mirrored_volumes(logical_request* request);

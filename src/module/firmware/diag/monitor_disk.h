// The monitor-and-performance block in each drive's reserved area: the saved copies and error logs
// of the 16 drives of the writer's group, big-endian, with two CRC-32s. Every drive of a group
// carries the whole group, so a drive that left is still known to the others.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

namespace mp_disk {
inline constexpr u32 BLOCK_BYTES = 24064;  // 47 sectors
inline constexpr u32 SECTORS = 47;
inline constexpr u32 CRC_AT = 0;
inline constexpr u32 SIGNATURE_AT = 4;
inline constexpr u32 VERSION_AT = 12;
inline constexpr u32 SECTORS_AT = 14;
inline constexpr u32 SAVES_AT = 16;
inline constexpr u32 SLOTS_AT = 20;
inline constexpr u32 SLOT_BYTES = 1456;
inline constexpr u32 GROUP = 16;
inline constexpr u32 SECOND_CRC_AT = 23316;
inline constexpr u32 SECOND_AREA_AT = 23320;
inline constexpr u32 SECOND_AREA_ROW = 44;
inline constexpr u32 SECOND_AREA_END = 24024;
inline constexpr u16 VERSION_WRITTEN = 115;
// Within a slot.
inline constexpr u32 SLOT_COPY_BYTES = 168;  // parameters 0 to 31
inline constexpr u32 SLOT_NEXT_ENTRY = 169;
inline constexpr u32 SLOT_ERRORS_LOGGED = 172;
inline constexpr u32 SLOT_ENTRIES = 176;
}  // namespace mp_disk

// Writes the block of each drive that is asked for (a drive, or 32 for every present configured
// drive; drives being sanitized or spun down, unless asked for by number, are skipped). Firmware
// tasks only, without mrv_lock.
void save_performance_data(u32 drive);
// Reads drive `source`'s block and loads the slots that belong to `target` (or 32: to every
// drive) when they are newer than what the drive holds.
void read_monitor_data(u32 source, u32 target);
// Every present drive's block into every drive (discovery).
void read_monitor_data_for_all_drives();
// A drive that came in (hot plug, a failed drive brought back): what its place kept for another
// drive is cleared, its own block read into it, a slow spin-up counted; the next analysis waits a
// few heartbeat steps. Firmware tasks only, without mrv_lock.
void read_hot_plugged_mp_data(u32 drive, physical_request* physical, logical_request* logical);
// The drive's saved smart_errors count is not zero, and the host has not masked it (marked it not
// available).
bool mp_predictive_failure_tripped(u32 drive);
// The background task's step: bit 0 refreshes the drive's identity in the working copy, bit 3
// takes new identities into the saved copies and saves every drive.
s32 performance_task(u8 quick_pass, u32 flags, u32 drive);
// Forgets what the drives' blocks hold (start-up state, test programs between cases).
void monitor_disk_reset();

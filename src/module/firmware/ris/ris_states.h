// Unit and drive states: the recomputation of a unit's volume state after anything changed, the
// global drive states that sum up a drive's per-unit states, and the run-time unit bytes that go
// with them (never saved).
//
// Context: any firmware task. The recomputation takes no lock of its own; change_volume_state
// holds the global lock while it changes a state.
#pragma once

#include "firmware/ris/record/ris.h"
#include "kernel/types.h"

// Volume states and member states: firmware/ris/record (the record's own vocabulary).

// While 1 (from configuration load on), a failed unit whose drives return stays FAILED.
extern u8 latch_failed_drives;

// Per-unit run-time bytes.
struct unit_runtime {
  u8 media_exchanged;
  u8 spare_activation_pending;
  u8 spare_activation_needed;
};
extern unit_runtime sldd[RIS_UNITS];

// The unit's volume_state; UNUSED for a unit above 63 or without a record.
u8 get_logical_volume_state(u32 unit);
// The attribute byte of a volume state (codes 0..27; 0 above): 0x10 failed flushes are kept,
// 0x20 cached data is discarded with the failed volumes, 0x80 the unit is offered for no boot.
u8 volume_state_attributes(u8 volume_state);
void set_media_exchanged(u32 unit, u8 value);
// The member's active spare (the member itself when none serves it), or 32 for an index outside
// the table.
u32 ris_active_spare(const u8* logical_data, u32 member);
// Releases the member's active spare (the member serves itself again).
void map_spare_drive(u8* logical_data, u32 member, u32 spare);

// The reason a drive predicted to fail is failed with (also once its data was copied away).
inline constexpr u8 FAIL_REASON_PREDICTIVE = 55;
// A drive reported that it will fail: it is flagged and spares are asked for its units (or it is
// failed at once when the controller is set so).
void predictive_fail_drive(u32 drive);

// A drive self-test started on a drive being failed (drive certification) is still running.
extern u8 dst_running[RIS_DRIVES];
extern u32 dst_start_time[RIS_DRIVES];
// Brings a failed drive back (console `test unfail_drive`): UNFAIL_DONE, UNFAIL_NOT_BACK (it did
// not come back, or no memory) or UNFAIL_REFUSED (with the console line saying why).
inline constexpr u32 UNFAIL_DONE = 0;
inline constexpr u32 UNFAIL_NOT_BACK = 4;
inline constexpr u32 UNFAIL_REFUSED = 16;
u32 unfail_drive(u32 drive);
// 1 when failing the drive loses no data that is not held elsewhere: every unit it is a good
// member of (its pre-expansion layout while an expansion is pending) has a good active spare
// standing in for it.
u8 can_mark_drive_failed(u32 drive);
// Registers the console's `test fail_drive`, `test unfail_drive`, `test set_predict_fail_drive`,
// `test clear_predict_fail_drive` and `test force_rebuild`.
void ris_fail_cli_init();
// Console `set verbose_failure <1|0>`: whether fail_drive prints the failing request first.
int cli_set_verbose_failure(int argc, char** argv);

// Recomputes the unit's volume state from its members' states.
void update_logical_unit_state(u32 unit);
// Recomputes every drive's global state from its per-unit states.
void update_global_drive_states();

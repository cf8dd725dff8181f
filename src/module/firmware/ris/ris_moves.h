// Drives that come back, are replaced or move: whether a drive may serve a unit (size and the
// drive-type mix rule), taking drives offline and back online, and the rewriting of the record at
// load when a drive is found at another device index than the one the record names.
//
// Context: the moves run in PARSE inside configuration load, before host commands are served;
// drive_go_offline, drive_go_online and the replacement search take the global lock while they
// change drive and unit states (drive_go_online drops it before it saves).
#pragma once

#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_read.h"
#include "kernel/types.h"

// Member counts of a unit configuration by effective state (a failed member counts with the state
// of its active spare). For state 2, members in state 2 or served by a spare in state 2.
u8 count_drives_in_state(const u8* logical_data, member_state state);
u8 count_drives_in_group_in_state(const u8* logical_data, u32 group, member_state state);
// Failed members of the group whose active spare is being rebuilt.
u8 count_spare_replacement_drives_in_group(const u8* logical_data, u32 group);
// Good members of the group whose active spare is being rebuilt (a predictive-failure copy).
u8 count_predictive_spare_replacement_drives_in_group(const u8* logical_data, u32 group);
// Members of the group being rebuilt whose active spare is good.
u8 count_spare_ok_drives_in_group(const u8* logical_data, u32 group);

// Drive-type mix rules (`drive_type_mix_allowance`).
inline constexpr u8 MIX_FIRST_DECIDES = 0;  // the unit's first drive sets the rule
inline constexpr u8 MIX_ANY = 1;
inline constexpr u8 MIX_ROTATING_SAS = 2;
inline constexpr u8 MIX_ROTATING_SATA = 3;
inline constexpr u8 MIX_SSD_ANY = 4;
inline constexpr u8 MIX_SSD_SAS = 5;
inline constexpr u8 MIX_SSD_SATA = 6;
inline constexpr u8 MIX_ANY_SAS = 7;
inline constexpr u8 MIX_ANY_SATA = 8;
// The drive satisfies the rule (0: any drive); a rule above 8 prints its alert and answers false.
bool DriveTypeCompatibilityCheck(u32 drive, u8 rule);
// The rules and sizes of every used unit the drive serves as member or assigned spare:
// `required_blocks` gets the largest size one of them needs.
bool valid_replacement_type(u32 drive);
bool valid_replacement_size(u32 drive, u64* required_blocks);
// The size a unit needs of each drive.
u64 ris_required_blocks(const u8* logical_data);

// Offline reasons stored by these routines (and by erase and sanitize).
inline constexpr u8 OFFLINE_ERASE = 0x80;
inline constexpr u8 OFFLINE_TOO_SMALL = 0x81;
inline constexpr u8 OFFLINE_WRONG_TYPE = 0x82;
void drive_go_offline(u32 drive, u8 reason);
void drive_go_online(u32 drive);

// swapped_cables bits of the moves.
inline constexpr u8 SC_POSITIONS_CHANGED = 0x02;
inline constexpr u8 SC_MOVE_DROPPED = 0x04;
inline constexpr u8 SC_ARRAY_MOVE_FAILED = 0x08;
inline constexpr u8 SC_UNIT_ADDED = 0x10;
inline constexpr u8 SC_IMPORT_NO_ROOM = 0x20;
// more_swapped_cables bit: a spare became a data drive.
inline constexpr u8 MSC_SPARE_BECAME_DATA = 0x01;

// Bit 0 of a work-table entry's per-unit byte: this index received the unit's spare assignment
// during the moves.
inline constexpr u8 MOVE_MARK_SPARE = 0x01;

// The record as it was before the first move of this load (null outside a load's moves); tests of
// former positions read it.
extern ris_record* global_ris_copy;
// The copy when it exists, else the installed record.
const ris_record* ris_saved_positions();

// Fills every entry's former index from the box movements found.
void GetDriveMoveMapFromBoxMvmnt(drive_ris_data* table);
// Rewrites the record for a drive found at `to` that the record knows at `from`; true (a change).
bool MoveDrive(u32 from, u32 to, drive_ris_data* table);
// The index a drive found at `index` takes (a missing configured drive's, matched by box and
// bay), or `index`.
u32 search_for_missing_drive_replacement(u32 index, u8 bay);
// Ends a load's moves: frees the snapshot and the merged records; false when the moved
// configuration is consistent, true when it was dropped (no record installed).
bool MoveCleanup();
bool volume_added();

// The current box (0..15) that holds the record's box `saved_box`; 16 when none.
u32 regd_box_in_current_tbl(u32 saved_box);
bool ris_box_id_matches_exp_in_box(u32 saved_box, u32 current_box);
// The box's expanders sit behind a connector in HBA mode.
bool ris_box_behind_hba(u32 box);
// Record boxes found replaced by a box of the same shape (bit per box number).
extern u32 replaced_box_map;
// The drive is at a member position of the layout (its active spares aside).
bool ris_in_drive_map(ris_ld_cview ld, u32 drive);
// The drive is in the drive map of a used unit (active spares do not count).
bool data_drive_in_any_unit(u32 drive);
// The drive stands in for a member of some unit.
bool spare_in_use(u32 drive);

// The units' layouts agree with themselves and with each other (no drive twice in a unit, no
// member that is also a spare, no two units over the same blocks of a drive).
bool ris_moves_consistent(const ris_record* r);

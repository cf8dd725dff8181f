// Configuration load: at start, the record of every drive under RAID control is read, one copy
// wins, it is installed as global_ris and reconciled with the drives found, and saved back when
// anything changed.
//
// Context: PARSE, during device discovery, before host commands are served (the reads wait).
#pragma once

#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_read.h"
#include "kernel/types.h"

// 1 once a load has finished, whether or not a record was installed; saves triggered by drive
// failures wait for it.
extern u8 ris_load_complete;

// The load itself (rebuild request).
void load_config(u32 mode);

// The load's reads: the copy of each of the first `drives` drives under RAID control into
// `table` (RIS_DRIVES entries), the distinct copies listed in `list`, each drive marked as
// configured or not; `buffers` are the reads' (read_ris). READ_RIS_NO_MEMORY when a record
// buffer cannot be had (what the list holds is the caller's to free).
[[nodiscard]] u32 read_drive_copies(drive_ris_data* table, ris_copy_list* list, u32 drives,
                                    ris_read_buffers& buffers);
// The load's choice among the copies read_ris left in `table` (RIS_DRIVES entries, the first
// `drives` read): marks the drives whose copy may be the controller's configuration as
// candidates, drops copies that cannot be placed or do not fit their drive, and returns the
// winning copy or null.
ris_record* choose_winning_copy(drive_ris_data* table, u32 drives);
// No two candidate entries carry the same recorded drive_id.
bool unique_drive_ids(const drive_ris_data* entries);
void free_all_valid_ris_structures(ris_copy_list* list);

// Puts the record's controller settings into effect: command-list checking, the elevator, the
// drive queue depths and write caches, the path selection; a record too old to carry rebuild
// progress has its progress area cleared.
void apply_record_controller_settings(ris_rec_view rec);

// Steps of the load: the drive moves, array imports and move clean-up are ris_moves.h's and
// ris_import.h's. Boxes that vanished keep their drives' index ranges (may renumber present
// boxes and move drives and load entries; `table` holds the RIS_DRIVES load entries); box
// renumbering at the end of the load reports whether the record changed.
void HandleMissingBox(drive_ris_data* table);
bool UpdateBoxMove();
// Re-chooses the spares that became unusable; true when the record changed.
bool MoveSpares(drive_ris_data* table);

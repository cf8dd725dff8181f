// The configuration's queries and table updates that read the board, the PAL and the enclosure
// records besides global_ris (the record-only ones are ris/record/ris.h's).
//
// Locking: change_volume_state and update_logical_unit_redundant_path_flags take the global lock
// when the caller does not hold it; the others are plain reads and writes of global_ris from
// firmware tasks.
#pragma once

#include "firmware/ris/record/ris.h"
#include "kernel/types.h"

// Suppresses the volume-state event of change_volume_state (the load re-evaluates units quietly).
extern u8 disable_vol_state_change_log;
// Prints a unit's configuration to the console (the record print's).
void print_ris(u32 unit);

// Bit 8 of the board's marketing restriction mask: no RAID 6 or N-way mirror.
inline constexpr u32 BOARD_RESTRICT_NO_ADVANCED_RAID = 1u << 8;

// The loaded configuration's signature; 0 when none is loaded.
u32 ris_global_config_sig();
// Forgets how many blocks were remapped on the drive (a drive failed in every unit it belongs to
// is taken back as a new one); nothing while no configuration is loaded.
void ris_clear_remapped_sector_count(u32 drive);
// The cache NVRAM's read and write error counts and its 96-byte error log (12 entries of two
// little-endian u32: address, transfer count) into the loaded configuration's controller area;
// nothing while none is loaded.
void ris_set_cache_errors(u16 read_errors, u16 write_errors, const u8* error_log);

bool controller_supports_fault_tolerance(u8 mode);
bool controller_supports_unit_cfg(u32 unit);
// Marks the used units the board cannot run (bit 0 of miscellaneous_unit_flags), clears the rest.
void set_unsupported_configs();

// Every present serving drive and assigned spare (0..31) of the configuration has two or more
// paths.
bool all_have_redundant_path(const u8* logical_data);
// Recomputes the units' redundant_path_flags (unit 64: all); returns whether a flag changed.
bool update_logical_unit_redundant_path_flags(bool initial, u32 unit);
// The unit's expansion is pending and may start now.
bool can_expand(u32 unit);

inline constexpr u32 RIS_ALL_DRIVES = 32;
inline constexpr u32 RIS_ALL_BOXES = 16;
// Rewrites device-table entries (drive, 32: all) from the drive records and the PAL.
void update_dev_tbl_in_ris(u32 drive);
void clear_dev_entry_in_ris(u32 drive);
// A drive seated in a bay without a link: with a configuration loaded, its device entry is
// cleared, its failure reason stored and the configuration saved.
void ris_record_drive_without_link(u32 drive, u8 reason);
struct drive_units_summary;
// The drive's units as a carrier's failure record names them (drive/ris_drive_ops.h).
void ris_tray_unit_summary(u32 drive, drive_units_summary* out);
// Rewrites the box-table entry of a box (16: all) from the enclosure records.
void update_box_tbl_in_ris(u32 box);

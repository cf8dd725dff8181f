// SET_CONFIG (create, change or delete a unit from the host's 372-byte configuration buffer),
// SENSE_CONFIG / SENSE_ORIG_CONFIG (a unit read back in the same layout) and the unit's status.
//
// The validation checks the whole buffer, printing every reason it refuses to the console, and
// leaves the unit's derived geometry in `setcfg`; the handler then writes the unit into the
// configuration record and saves it on the drives. Nothing in the record changes before the
// buffer is known good and the change is known to keep every used unit's data where it is: a
// change that would move a used unit's data is refused, since no expansion can carry it here.
//
// Context: PARSE. The record is changed under the global lock.
#pragma once

#include "kernel/types.h"

struct logical_request;

inline constexpr u32 SETCFG_UNITS = 10;                 // units the command may configure
inline constexpr u32 SETCFG_DRIVES = 32;                // drives a map may name
inline constexpr u64 SETCFG_RESERVED_BLOCKS = 0x10000;  // kept at the end of every drive

// What the last validation derived (kept until the next one; SENSE_CONFIG rebuilds the drive
// map here too).
struct setcfg_results {
  u32 physical_drive_count;
  u32 primary_drive_count;
  u32 spare_count;
  u16 drive_map[8];
  u16 spare_map[8];
  u16 distribution_factor;
  u8 num_parity_groups;
  u8 blk_size_shift_factor;
  u64 blocks_per_drive;
  u64 blocks_per_spare;
  u32 blocks_per_row;
  u64 drive_offset;
  u64 blocks_on_volume;
};
extern setcfg_results setcfg;

// 1 when the buffer describes a unit this controller can build (or asks for a deletion), else 0
// after the console lines that say why. May rewrite drive_type_mix_flags and cylinders_shuffled
// in the buffer (the values it settled on).
u32 configuration_buffer_valid(u8* buffer);

// BMIC handlers (host/bmic.h's contract).
u32 bmic_set_configuration(logical_request* request);
u32 bmic_sense_configuration(logical_request* request);
// SENSE_UNIT_STATUS / SENSE_ORIG_UNIT_STATUS (1,240 bytes).
u32 bmic_sense_logical_drive_status(logical_request* request);

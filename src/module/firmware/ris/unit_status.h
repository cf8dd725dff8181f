// The small queries on a unit that the host commands and background operations make: the state
// the host is shown, the unit's size field, its encryption flags, whether it runs on SSDs only.
//
// Context: any firmware task; plain reads of global_ris, like the other record queries.
#pragma once

#include "kernel/types.h"

inline constexpr u8 UNIT_STATUS_OK = 0;
inline constexpr u8 UNIT_STATUS_REFUSED = 255;

// A reported state that nothing else the unit's report knows replaces: FAILED, WRONG_REPLACE,
// LOOSE_CABLE.
bool state_reported_as_stored(u8 state);
// An encryption change in progress or queued (22, 23, 25, 26): the report keeps it through an
// expansion.
bool state_is_encryption_conversion(u8 state);

// The unit's host-visible state, from its configuration `logical_data` (the caller's choice of
// current or pre-expansion layout): `*status` the reported state, `*raw` (when given) the stored
// state or the reported one where the report overrides it, `*extra` (when given) 0. Answers
// UNIT_STATUS_REFUSED, touching nothing, without a record or configuration, for a unit above 63
// or without `status`.
u8 get_unit_status(u32 unit, u8* status, u8* raw, u32* extra, const u8* logical_data);
// The unit's blocks_on_volume field in the record (8 bytes, little-endian, not aligned: read and
// write it with zbytes); null for a unit above 63 or without a record.
u8* ris_blocks_on_volume(u32 unit);
// The unit's unit_encryption_flags; 0 without a record or for a unit above 63.
u8 report_unit_encryption_flags(u32 unit);
// 1 when the unit's drive-type rule takes SSDs only (rules 4, 5 and 6).
u8 is_unit_ssd_only(u32 unit);

// Deleting units: the unit's entry is freed in the record, the state kept about it outside the
// record is forgotten, the configuration change is stamped and, on request, saved.
//
// Context: PARSE (host commands). The record changes are made under the global lock.
#pragma once

#include "kernel/types.h"

inline constexpr u32 RIS_DELETE_REFUSED = 0xFFFFFFFF;

// 0, or RIS_DELETE_REFUSED without a record or for an UNUSED unit (or one above 63). A signature
// of 0 keeps the record's configuration signature.
u32 ris_delete_unit(u32 unit, u32 signature, u8 save);
// The record part of a deletion.
void delete_unit(u32 unit);
void ris_track_configuration_change(u32 signature);

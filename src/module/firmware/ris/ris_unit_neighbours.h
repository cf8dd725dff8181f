// What the configuration layer asks of the floors above it when a unit or a drive leaves: the
// host interface forgets the unit's pending unit attentions, the write cache its cached data,
// background operations their erase, expansion and parity initialisation of it.
//
// The configuration layer owns this header so that it names no floor above; host/, cache/ and
// bkgnd/ define what it declares.
#pragma once

#include "kernel/types.h"

// Host interface: 0, or 4 for a unit above 63.
u32 ClearPendingUAconditions(u32 unit);
// Write cache: drops every cache line of the unit.
void invalidate_cache_for_volume(u32 unit);
// Background operations. Unit 64 and drive 32 stand for any.
void erase_abort(u32 unit, u32 drive, u32 reason);
void expand_abort(u32 unit, u32 reason);
void RPI_delete_unit(u32 unit);

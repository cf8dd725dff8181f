// Configuration entry points that drive discovery and identification call.
//
// The drive layer owns this header so that it names no floor above; configuration (ris/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

void load_config(u32 mode);
// Callers pass at least 512 bytes of buffer.
bool drive_has_lumarc_metadata(u32 drive, void* logical, void* buffer, u32 length);
void drive_specific_restore(u32 position);
bool is_raid_offload_configured(u32 unit);

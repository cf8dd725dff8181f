// The boot volumes the local NVRAM names (by their page-83 identifier), found among the loaded
// configuration's units.
#pragma once

#include "firmware/runtime/utils.h"
#include "kernel/types.h"

inline constexpr s16 BOOT_VOL_NONE = -1;
u8 valid_primary_boot_vol();
u8 valid_secondary_boot_vol();
// The units of the primary and secondary boot volumes, or BOOT_VOL_NONE.
void find_internal_boot_vols(s16* primary, s16* secondary);

// The boot volumes the local NVRAM names, found among the loaded configuration's units.
#include "firmware/ris/boot_volumes.h"

#include <cstring>

#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/utils.h"

namespace {

constexpr u8 BOOT_SKIP_VOLUME_STATE = 2;
constexpr u8 BOOT_SKIP_BIOS_DISABLE = 0x02;
constexpr u32 UNIT_COUNT = 64;

}  // namespace

u8 valid_primary_boot_vol() {
  return is_buffer_zero(lnv_primary_boot_unit_id(), BOOT_VOL_ID_SIZE) ? 0 : 1;
}

u8 valid_secondary_boot_vol() {
  return is_buffer_zero(lnv_secondary_boot_unit_id(), BOOT_VOL_ID_SIZE) ? 0 : 1;
}

void find_internal_boot_vols(s16* primary, s16* secondary) {
  if (primary) *primary = BOOT_VOL_NONE;
  if (secondary) *secondary = BOOT_VOL_NONE;
  if (!ris_loaded() || ris_volume_count() == 0) return;
  const bool have_primary = valid_primary_boot_vol();
  const bool have_secondary = valid_secondary_boot_vol();
  for (u32 unit = 0; unit < UNIT_COUNT; ++unit) {
    if (ris_unit_volume_state(unit) == BOOT_SKIP_VOLUME_STATE) continue;
    if (ris_unit_bios_disable(unit) & BOOT_SKIP_BIOS_DISABLE) continue;
    const u8* id = ris_unit_page_83_data(unit);
    if (!id) continue;
    if (have_primary && std::memcmp(id, lnv_primary_boot_unit_id(), BOOT_VOL_ID_SIZE) == 0) {
      if (primary) *primary = static_cast<s16>(unit);
    } else if (have_secondary &&
               std::memcmp(id, lnv_secondary_boot_unit_id(), BOOT_VOL_ID_SIZE) == 0) {
      if (secondary) *secondary = static_cast<s16>(unit);
    }
  }
}

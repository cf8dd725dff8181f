// Least behaviour of the configuration entry points hot plug calls that have no owner yet (weak:
// the configuration layer's definitions replace them): roaming spares are never activated and
// remapped-sector counts are not kept.
#include "firmware/pal/drive_params.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/standin.h"

ris_hot_plug_least_record ris_hot_plug_least{};

ZORVA_STANDIN void activate_roaming_spare(u32) { ++ris_hot_plug_least.activate_spare_calls; }
ZORVA_STANDIN bool ris_unit_roaming_spare(u32) { return false; }
ZORVA_STANDIN void ris_clear_remapped_sector_count(u32) {}
ZORVA_STANDIN void update_hba_raid_offload() {}

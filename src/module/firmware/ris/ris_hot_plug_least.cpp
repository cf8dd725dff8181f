// Least behaviour of the configuration entry points hot plug calls that have no owner yet (weak:
// the configuration layer's definitions replace them): remapped-sector counts are not kept.
#include "firmware/pal/drive_params.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/standin.h"

ris_hot_plug_least_record ris_hot_plug_least{};

ZORVA_STANDIN void ris_clear_remapped_sector_count(u32) {}

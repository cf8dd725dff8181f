// Least behaviour of the configuration entry points hot plug calls (weak: the configuration
// layer's definitions replace them). They read and write the loaded record where its layout is
// known (membership, per-unit drive states, unit sizes, the global drive states) and otherwise
// leave the configuration as it is.
#include "firmware/pal/drive_params.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/standin.h"

namespace {
constexpr u64 RIS_REPLACEMENT_RESERVE_BLOCKS = 65536;
}  // namespace

ris_hot_plug_least_record ris_hot_plug_least{};


ZORVA_STANDIN bool valid_replacement_type(u32 drive) {
  return drive >= 32 || !(ris_hot_plug_least.refuse_type_map & (1u << drive));
}

// A unit's data size on each member is not known before the configuration layer: the volume's
// blocks spread over its members is the least any layout needs.
ZORVA_STANDIN bool valid_replacement_size(u32 drive, u64* required_blocks) {
  u64 need = 0;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (!drive_in_unit(drive, u)) continue;
    const u8* ld = get_current_logical_data(u);
    const u32 members = ld[LD_PHYSICAL_DRIVE_COUNT] ? ld[LD_PHYSICAL_DRIVE_COUNT] : 1;
    const u64 size = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME) / members + RIS_REPLACEMENT_RESERVE_BLOCKS;
    if (size > need) need = size;
  }
  if (required_blocks) *required_blocks = need;
  const drive_parms* d = drive_record(drive);
  return need == 0 || (d && d->blocks >= need);
}


ZORVA_STANDIN void ris_clear_remapped_sector_count(u32) {}
ZORVA_STANDIN u32 search_for_missing_drive_replacement(u32 index, u8) { return index; }
ZORVA_STANDIN void update_hba_raid_offload() {}

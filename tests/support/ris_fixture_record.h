// A configuration record for tests, in memory order: one striped RAID 0 unit over the given
// drives, every member good; further RAID 0 units set the same way.
#pragma once

#include <memory>
#include <vector>

#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/ris_states.h"

namespace ztest {

// Unit `unit` of the record: striped RAID 0 over the members in `strip`-block strips, every
// member good.
inline void set_raid0_unit(ris_record* r, u32 unit, const std::vector<u32>& members,
                           u64 blocks_on_volume, u16 strip = 128) {
  const ris_rec_view v = ris_view_of(r);
  const ris_ld_view ld = ris_cfg(ris_unit(v, unit));
  ld.set<ris_ld::volume_state>(VOLUME_STATE_OK);
  ld.set<ris_ld::data_distribution_mode>(RIS_DDM_STRIPED);
  ld.set<ris_ld::fault_tolerance_mode>(RIS_FT_RAID0);
  ld.set<ris_ld::physical_drive_count>(static_cast<u8>(members.size()));
  ld.set<ris_ld::primary_drive_count>(static_cast<u8>(members.size()));
  ld.set<ris_ld::num_parity_groups>(1);
  ld.set<ris_ld::distribution_factor>(strip);
  ld.set<ris_ld::blocks_on_volume>(blocks_on_volume);
  // Each member's share of the volume.
  ld.set<ris_ld::blocks_per_drive>(blocks_on_volume / members.size());
  for (size_t m = 0; m < members.size(); ++m) {
    ld.set<ris_ld::drive_map>(static_cast<u32>(m), static_cast<u8>(members[m]));
    ld.set<ris_ld::drive_state>(members[m], member_state::good);
    v.set<ris_arr::global_drive_state>(members[m], member_state::good);
  }
}

inline std::unique_ptr<ris_record> raid0_record(const std::vector<u32>& members, u32 save_counter,
                                                u64 blocks_on_volume) {
  auto r = std::make_unique<ris_record>();
  init_empty_ris(r.get());
  const ris_rec_view v = ris_view_of(r.get());
  v.set<ris_arr::save_counter>(save_counter);
  v.set<ris_arr::logical_unit_count>(1);
  v.set<ris_arr::configured_drive_count>(static_cast<u8>(members.size()));
  set_raid0_unit(r.get(), 0, members, blocks_on_volume);
  return r;
}

}  // namespace ztest

// Configuration records that machine tests install as the loaded one: one RAID 0 unit over
// drives 0 and 1, written field by field from the record layout.
// Only tests that see the module's headers include this.
#pragma once

#include <memory>

#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/ris_states.h"

namespace ztest {

// Unit 0: RAID 0 over drives 0 and 1, 2^20 blocks, strips of 128 blocks; the configuration
// signature given.
inline std::unique_ptr<ris_record> raid0_record(u32 signature) {
  auto r = std::make_unique<ris_record>();
  init_empty_ris(r.get());
  const ris_rec_view v = ris_view_of(r.get());
  v.set<ris_arr::configuration_signature>(signature);
  v.set<ris_arr::logical_unit_count>(1);
  v.set<ris_arr::configured_drive_count>(2);
  v.set<ris_arr::last_unit_in_use>(0);
  const ris_ld_view ld = ris_cfg(ris_unit(v, 0));
  ld.set<ris_ld::volume_state>(VOLUME_STATE_OK);
  ld.set<ris_ld::data_distribution_mode>(RIS_DDM_STRIPED);
  ld.set<ris_ld::fault_tolerance_mode>(RIS_FT_RAID0);
  ld.set<ris_ld::physical_drive_count>(2);
  ld.set<ris_ld::primary_drive_count>(2);
  ld.set<ris_ld::distribution_factor>(128);
  ld.set<ris_ld::blocks_on_volume>(1u << 20);
  ld.set<ris_ld::blocks_per_row>(256);
  for (u32 m = 0; m < 2; ++m) {
    ld.set<ris_ld::drive_map>(m, static_cast<u8>(m));
    ld.set<ris_ld::drive_state>(m, member_state::good);
    v.set<ris_arr::global_drive_state>(m, member_state::good);
  }
  return r;
}

}  // namespace ztest

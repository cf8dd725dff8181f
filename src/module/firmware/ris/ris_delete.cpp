// Deleting units.
#include "firmware/ris/ris_delete.h"

#include <cstring>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_host_neighbours.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"

namespace {
// Removes a unit from the current record and clears what the boot-unit ids, the host side, the
// cache and the background work hold for it. ris_delete_unit runs the sequence: refuse or abort
// first, change the record under one mrv_guard, then refresh the tables derived from it and save
// last. delete_unit takes no guard itself and forget_boot_unit takes its own inside the caller's,
// so the guard has to nest.
constexpr u32 ERASE_ABORT_UNIT_DELETED = 104;
constexpr u32 EXPAND_ABORT_UNIT_DELETED = 4;

void clear_unit_bit(ris_rec_view rec, u32 u) {
  // The maps are arrays of 32-bit words: unit 37 is bit 5 of word 1.
  const u32 bit = 1u << (u % 32);
  rec.set<ris_arr::expand_failed_map>(u / 32, rec.get<ris_arr::expand_failed_map>(u / 32) & ~bit);
  rec.set<ris_ctlr::lost_posted_data_map>(u / 32,
                                          rec.get<ris_ctlr::lost_posted_data_map>(u / 32) & ~bit);
}

// The stored id is wiped only if it equals the deleted unit's page 83 data, so a boot choice
// naming another unit stays.
void forget_boot_unit(u8* nv_id, const u8* page_83) {
  mrv_guard g;
  if (nv_id && page_83 && std::memcmp(nv_id, page_83, LD_PAGE_83_SIZE) == 0)
    std::memset(nv_id, 0, LD_PAGE_83_SIZE);
}
}  // namespace

void delete_unit(u32 u) {
  const ris_rec_view rec = ris_view_of(ris_current());
  const ris_lu_view e = ris_unit(rec, u);
  if (!e.p) return;
  // Relies on the caller having turned away an UNUSED unit; deleting one twice would lower the
  // count twice.
  rec.set<ris_arr::logical_unit_count>(static_cast<u8>(rec.get<ris_arr::logical_unit_count>() - 1));
  (void)change_volume_state(u, VOLUME_STATE_UNUSED);
  sldd[u].media_exchanged = 0;
  const ris_ld_view ld = ris_cfg(e);
  // Each slot gets its own number back (slot 3 holds 3), which drops the mapping the unit had.
  for (u32 d = 0; d < ris_ld::spare_map::count; ++d)
    ld.set<ris_ld::spare_map>(d, static_cast<u8>(d));
  clear_unit_bit(rec, u);
  forget_boot_unit(lnv_primary_boot_unit_id(), ld.at<ris_ld::page_83_data>());
  forget_boot_unit(lnv_secondary_boot_unit_id(), ld.at<ris_ld::page_83_data>());
  e.set<ris_lu::volume_identifier>(0xFFFFFFFF);
  std::memset(e.at<ris_lu::volume_label>(), 0, ris_lu::volume_label::size);
  // A later unit of the same number must not inherit what the host and the cache kept of this one.
  (void)host_ris.ClearPendingUAconditions(u);
  cache_ris.invalidate_cache_for_volume(u);
  bkgnd_ris.erase_abort(u, RIS_DRIVES, ERASE_ABORT_UNIT_DELETED);
}

void ris_track_configuration_change(u32 signature) {
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p) return;
  if (signature) rec.set<ris_arr::configuration_signature>(signature);
  rec.set<ris_arr::last_cfg_chg_time>(0, rtc_ymd.load(std::memory_order_relaxed));
  rec.set<ris_arr::last_cfg_chg_time>(1, rtc_hms.load(std::memory_order_relaxed));
}

u32 ris_delete_unit(u32 unit, u32 signature, u8 save) {
  const ris_rec_view rec = ris_view_of(ris_current());
  bkgnd_ris.RPI_delete_unit(unit);
  // The order of the tests matters: the state is looked up only once there is a record and the
  // number is in range.
  if (!rec.p || unit >= RIS_UNITS || ris_unit_volume_state(unit) == VOLUME_STATE_UNUSED)
    return RIS_DELETE_REFUSED;
  bkgnd_ris.expand_abort(unit, EXPAND_ABORT_UNIT_DELETED);
  {
    mrv_guard lock;
    swapped_cables = 0;
    more_swapped_cables = 0;
    delete_unit(unit);
    // Counted afresh after the deletion, because a drive of this unit may still be configured
    // through another one.
    u8 count = 0;
    for (u32 d = 0; d < ris_arr::global_drive_state::count; ++d) count += configured(d) ? 1 : 0;
    rec.set<ris_arr::configured_drive_count>(count);
    ris_track_configuration_change(signature);
    // Must follow the stamping above, so that the freed entry takes the new signature, or the kept
    // one when 0 was passed.
    ris_cfg(ris_unit(rec, unit))
        .set<ris_ld::configuration_signature>(rec.get<ris_arr::configuration_signature>());
  }
  configure_drive_cache(RIS_DRIVES, nullptr);
  RunFlags.abnormal_volume_state.store(0, std::memory_order_relaxed);
  update_last_unit_in_use();
  update_unit_to_array();
  // The device table in the record is brought up to date before the save, which would otherwise
  // store the old one.
  update_dev_tbl_in_ris(RIS_ALL_DRIVES);
  if (save) save_ris();
  update_drive_leds(DRIVE_LEDS_ALL);
  return 0;
}

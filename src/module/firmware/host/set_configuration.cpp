// SET_CONFIG: a unit created, its parameters changed, or deleted, from the host's buffer.
//
// The new unit configuration is built on a copy first and compared with the unit's current one,
// so that every refusal (an overlap, a change that would move a used unit's data, a drive under
// sanitize, no memory for a first record) comes before the record changes at all.
#include <cstring>

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/health_log.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/host/bmic.h"
#include "firmware/host/config_buffer.h"
#include "firmware/host/ctlr_params.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/host/set_configuration.h"
#include "firmware/io/geometry.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/volume_zones.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_delete.h"
#include "firmware/ris/ris_print.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/ris/unit_setup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"

namespace {

constexpr u32 HEALTH_UNIT_EVENT = 133;
constexpr u16 ROC_FLAG_SET = 1;
// Why background work stops for the command.
constexpr u32 EXPAND_ABORT_RECONFIGURED = 4;
constexpr u32 ERASE_ABORT_RECONFIGURED = 104;
constexpr u32 ANY_DRIVE = 32;
// Surface bytes set up anew for a new or resized unit.
constexpr u32 SURFACE_RESTART = 2, SURFACE_PASS = 1;
constexpr u32 SURFACE_WORDS[] = {4, 16, 20, 24, 28};

struct unit_plan {
  u32 unit;
  bool had_record;
  bool was_unused;
  bool unchanged;
  bool moves;  // the change moves a used unit's data: it is queued as an expansion
  u8 staged[LOGICAL_DATA_SIZE];  // the unit configuration to be written, for the comparison
};

bool map_bit(const u16* map, u32 d) { return (map[d / 16] >> (d % 16)) & 1; }

// The unit's expansion runs (it is the queue's first entry while one runs).
bool unit_expansion_running(u32 u) {
  const ris_record* r = ris_current();
  return r && r->bytes[RIS_EXPAND_PENDING_COUNT] != 0 && r->bytes[RIS_EXPAND_PENDING_LIST] == u;
}

// The fields of the unit configuration that come from the buffer and the results: on `ld` (a copy).
void write_identity(ris_ld_view ld, config_buffer_cview b, u32 signature) {
  ld.set<ris_ld::configuration_signature>(signature);
  ld.at<ris_ld::surface>()[0] = b.get<cfgbuf::surface_analysis_control>();
  ld.set<ris_ld::operating_system>(b.get<cfgbuf::operating_system>());
  ld.set<ris_ld::controller_order>(b.get<cfgbuf::controller_order>());
  ld.set<ris_ld::additional_information>(b.get<cfgbuf::additional_information>());
  ld.set<ris_ld::bios_disable>(b.get<cfgbuf::bios_disable>());
  std::memcpy(ld.at<ris_ld::drive_parameter_table>(), b.at<cfgbuf::drive_parameter_table>(),
              ris_ld::drive_parameter_table::size);
  std::memcpy(ld.at<ris_ld::scratch_pad>(), b.at<cfgbuf::scratch_pad>(), ris_ld::scratch_pad::size);
  ld.set<ris_ld::drive_type_mix_allowance>(b.get<cfgbuf::drive_type_mix_flags>());
  ld.set<ris_ld::blocks_per_drive>(setcfg.blocks_per_drive);
  ld.set<ris_ld::blocks_on_volume>(setcfg.blocks_on_volume);
  ld.set<ris_ld::blk_size_shift_factor>(setcfg.blk_size_shift_factor);
  ld.set<ris_ld::unit_flags>(0);
  ld.set<ris_ld::alignment_adjust>(0);
  ld.set<ris_ld::redundant_path_flags>(0);
  for (u32 w = 0; w < ris_ld::replaced_marked_ok_map::count; ++w)
    ld.set<ris_ld::replaced_marked_ok_map>(w, 0);
}

// The geometry; the fields that mean nothing for the level are copied into `snapshot` too, so that
// they do not count as a change.
void write_geometry(ris_ld_view ld, ris_ld_view snapshot, config_buffer_cview b) {
  const u8 ft = static_cast<u8>(b.get<cfgbuf::fault_tolerance_mode>());
  const u8 ddm = b.get<cfgbuf::data_distribution_mode>();
  const u8 d = static_cast<u8>(setcfg.physical_drive_count);
  const u8 primary = static_cast<u8>(setcfg.primary_drive_count);
  const u8 npg = ddm == RIS_DDM_MULTI_GROUP ? b.get<cfgbuf::num_parity_groups>() : 1;
  const u8 dppg = static_cast<u8>(d / npg);
  ld.set<ris_ld::distribution_factor>(setcfg.distribution_factor);
  ld.set<ris_ld::data_distribution_mode>(ddm);
  ld.set<ris_ld::physical_drive_count>(d);
  ld.set<ris_ld::fault_tolerance_mode>(ft);
  ld.set<ris_ld::offset_to_data>(setcfg.drive_offset);
  ld.set<ris_ld::primary_drive_count>(primary);
  ld.set<ris_ld::blocks_per_row>(setcfg.blocks_per_row);
  auto level_fields = [&](ris_ld_view v, bool with_parity_count) {
    v.set<ris_ld::backed_out_write_drives>(b.get<cfgbuf::backed_out_write_drives>());
    v.set<ris_ld::parity_distribution_mode>(b.get<cfgbuf::parity_distribution_mode>());
    v.set<ris_ld::parity_shift_factor>(b.get<cfgbuf::parity_shift_factor>());
    v.set<ris_ld::num_parity_groups>(npg);
    v.set<ris_ld::drives_per_parity_group>(dppg);
    if (with_parity_count) v.set<ris_ld::parity_drive_count>(static_cast<u8>(dppg - primary));
  };
  level_fields(ld, true);
  if (ft == RIS_FT_RAID0 || ft == RIS_FT_RAID1) level_fields(snapshot, true);
  if (ft == RIS_FT_NWAY) level_fields(snapshot, false);
  if ((ft == RIS_FT_RAID1 || ft == RIS_FT_NWAY) && primary)
    ld.set<ris_ld::raid1>(static_cast<u8>(d / primary));
  ld.set<ris_ld::miscellaneous_unit_flags>(ld.get<ris_ld::miscellaneous_unit_flags>() &
                                           ~MUF_CONFIG_NOT_SUPPORTED);
}

// The new unit configuration on a copy, and whether it leaves the unit's data where it is.
void stage(unit_plan* plan, config_buffer_cview b, const u8* current) {
  u8 old_bytes[LOGICAL_DATA_SIZE];
  {
    // Other tasks change the unit's states under the global lock: take it whole.
    mrv_guard lock;
    std::memcpy(old_bytes, current, LOGICAL_DATA_SIZE);
  }
  std::memcpy(plan->staged, old_bytes, LOGICAL_DATA_SIZE);
  const ris_ld_view ld{plan->staged};
  const ris_ld_cview old{old_bytes};
  write_identity(ld, b, b.get<cfgbuf::configuration_signature>());
  u8 snapshot_bytes[LOGICAL_DATA_SIZE];
  std::memcpy(snapshot_bytes, plan->staged, LOGICAL_DATA_SIZE);
  const ris_ld_view snapshot{snapshot_bytes};
  write_geometry(ld, snapshot, b);
  bool same = !plan->was_unused && setcfg.blocks_on_volume >= old.get<ris_ld::blocks_on_volume>() &&
              std::memcmp(snapshot_bytes, plan->staged, LOGICAL_DATA_SIZE) == 0;
  for (u32 d = 0; same && d < SETCFG_DRIVES; ++d)
    if (map_bit(setcfg.drive_map, d) && !drive_in_unit(d, plan->unit)) same = false;
  plan->unchanged = same;
}

// The member list of a changed unit: the bitmap in drive order, then by box, then the host's
// order when it names exactly these drives.
void build_drive_list(u32 unit, ris_ld_view ld, config_buffer_cview b) {
  u32 n = 0;
  for (u32 d = 0; d < SETCFG_DRIVES; ++d) {
    if (!map_bit(setcfg.drive_map, d)) continue;
    ld.set<ris_ld::drive_map>(n++, static_cast<u8>(d));
    drive_was_configured |= 1u << d;
  }
  if (!(b.get<cfgbuf::configuration_flags>() & cfgbuf::CF_KEEP_DRIVE_ORDER))
    reorder_drive_map(ld.p);
  const u32 epdl = b.get<cfgbuf::offset_to_epdl_array>();
  const u32 total = b.get<cfgbuf::total_structure_length>();
  if (!epdl || epdl + cfgbuf::DRIVE_LIST_BYTES > total ||
      epdl + cfgbuf::DRIVE_LIST_BYTES > CONFIG_BUFFER_SIZE)
    return;
  u8 host_order[SETCFG_DRIVES];
  for (u32 i = 0; i < n; ++i) host_order[i] = b.p[epdl + 2 * i];
  for (u32 i = 0; i < n; ++i) {
    bool found = false;
    for (u32 k = 0; k < n && !found; ++k) found = host_order[k] == ld.get<ris_ld::drive_map>(i);
    if (!found) return;
  }
  UART_Print(0, "set_cfg: using drive order specified by config utility, U%02u\n", unit);
  for (u32 i = 0; i < n; ++i) ld.set<ris_ld::drive_map>(i, host_order[i]);
}

// The second half of a creation or change, under the global lock: the staged configuration into
// the record, the members, spares, surface, identity and state.
void commit_unit(unit_plan* plan, ris_rec_view rec, config_buffer_cview b, u32 old_signature) {
  const u32 u = plan->unit;
  const ris_lu_view entry = ris_unit(rec, u);
  const ris_ld_view ld = ris_cfg(entry);
  const u8 old_state = ld.get<ris_ld::volume_state>();
  const u64 old_size = ld.get<ris_ld::blocks_on_volume>();
  const bool changed = !plan->unchanged;
  // Written again onto the live configuration rather than copied from the staged one: a drive
  // may have failed in another task since the staging.
  u8 scratch[LOGICAL_DATA_SIZE];
  write_identity(ld, b, b.get<cfgbuf::configuration_signature>());
  write_geometry(ld, ris_ld_view{scratch}, b);
  // A unit whose layout stays keeps its members' and active spares' states and the spares that
  // stand in for members: resetting them would serve a stale member or drop a rebuilt spare.
  for (u32 d = 0; d < SETCFG_DRIVES; ++d) {
    if (!map_bit(setcfg.spare_map, d)) continue;
    if (!changed && ris_map_bit<ris_ld::spare_assignment_map>(ld, d)) continue;
    const drive_parms* p = drive_record(d);
    ld.set<ris_ld::drive_state>(
        d, p && p->drive_present ? member_state::rebuild : member_state::failed);
  }
  if (changed) {
    bkgnd_ris.erase_abort(u, ANY_DRIVE, ERASE_ABORT_RECONFIGURED);
    build_drive_list(u, ld, b);
  }

  ld.set<ris_ld::roc_flag>(ROC_FLAG_SET);
  for (u32 w = 0; w < 8; ++w) ld.set<ris_ld::spare_assignment_map>(w, setcfg.spare_map[w]);
  ld.set<ris_ld::spare_status>(setcfg.spare_count ? SPARE_STATUS_ASSIGNED : 0);
  ld.set<ris_ld::more_unit_flags>(b.get<cfgbuf::more_unit_flags>());
  ld.set<ris_ld::progress_data>(setcfg.drive_offset);
  if (changed) {
    for (u32 i = 0; i < ris_ld::spare_map::count; ++i)
      ld.set<ris_ld::spare_map>(i, static_cast<u8>(i));
    for (u32 i = 0; i < ris_members(ld); ++i) {
      const u8 d = ld.get<ris_ld::drive_map>(i);
      const drive_parms* p = drive_record(d);
      ld.set<ris_ld::drive_state>(
          d, p && p->drive_present && !p->offline ? member_state::good : member_state::failed);
    }
  }
  update_global_drive_states();
  const u32 primary = ld.get<ris_ld::primary_drive_count>();
  ld.set<ris_ld::bytes_per_group>(u32{ld.get<ris_ld::distribution_factor>()} * 512 *
                                  (primary ? primary - 1 : 0));

  const u64 size = ld.get<ris_ld::blocks_on_volume>();
  u8* surface = ld.at<ris_ld::surface>();
  if (old_state == VOLUME_STATE_FAILED || changed ||
      (b.get<cfgbuf::surface_analysis_control>() & cfgbuf::SAC_FORCE_REINIT) || size != old_size) {
    surface[SURFACE_RESTART] = 1;
    surface[SURFACE_PASS] = 0;
    for (u32 at : SURFACE_WORDS) zbytes::put_le32(surface + at, 0);
  }
  if (changed) {
    ld.set<ris_ld::split_config_sig>(0);
    init_nwy_zone(ld.p);
  } else if (std::bit_width(size) != std::bit_width(old_size)) {
    ld.set<ris_ld::no_access_yet_zones>(0);
    ld.set<ris_ld::no_write_yet_zones>(0);
  }

  const u32 bit = 1u << (u % 32);
  rec.set<ris_ctlr::lost_posted_data_map>(u / 32,
                                          rec.get<ris_ctlr::lost_posted_data_map>(u / 32) & ~bit);
  rec.set<ris_arr::expand_failed_map>(u / 32, rec.get<ris_arr::expand_failed_map>(u / 32) & ~bit);
  if (changed) {
    ld.set<ris_ld::unit_encryption_flags>(0);
    ld.set<ris_ld::additional_unit_encryption_flags>(0);
    // Lines of a unit whose data moves hold its blocks still, and its dirty lines are written
    // with the layout the data has until the move starts.
    if (!plan->moves) cache_ris.invalidate_cache_for_volume(u);
    generate_default_volume_label(u);
    generate_page83_data(ld.at<ris_ld::page_83_data>(),
                         rec.get<ris_arr::configuration_signature>());
    (void)SetPendingUAcondition(u, UA_CONFIG_CHANGED);
  }
  if (rec.get<ris_arr::configuration_signature>() != old_signature)
    rec.set<ris_arr::save_counter>(0);

  // The state: tested as OK against the expanding units, then set through the one setter that
  // logs the change (the event that tells the host to rescan).
  ld.set<ris_ld::volume_state>(VOLUME_STATE_OK);
  const u8 rpi = b.get<cfgbuf::rapid_parity_init>() & cfgbuf::RPI_REQUESTED;
  const u8 new_state = overlaps_expanding_volumes(u)
                           ? (rpi ? VOLUME_STATE_RPI_PENDING : VOLUME_STATE_NOT_AVAILABLE)
                           : VOLUME_STATE_OK;
  ld.set<ris_ld::volume_state>(old_state);
  (void)change_volume_state(u, new_state);
  if (all_have_redundant_path(ld.p)) ld.set<ris_ld::redundant_path_flags>(RIS_RPF_REDUNDANT);
  latch_failed_drives = 0;
  update_logical_unit_state(u);
  if (ris_drive_cfg_flags() & DCF_SPARE_ACTIVATION) activate_spare_needed(u);
  latch_failed_drives = 1;
  const bool offload = b.get<cfgbuf::more_unit_flags>() & cfgbuf::MUF_RAID_OFFLOAD;
  if (offload)
    rec.set<ris_ctlr::cache_disable_map>(u / 32,
                                         rec.get<ris_ctlr::cache_disable_map>(u / 32) | bit);
  set_volume_raid_offload_allowed(u, offload ? 1 : 0);
  update_volume_raid_offload(u);
}

// Deletion (D = 0): false when it failed (after its line).
bool delete_the_unit(u32 u, config_buffer_cview b) {
  if (!ris_current()) {
    UART_Print(0, "set_cfg: Cannot perform delete/expand without RIS present\n");
    return false;
  }
  if (u8* p = get_current_logical_data(u)) {
    const ris_ld_view ld{p};
    ld.set<ris_ld::more_unit_flags>(
        static_cast<u8>(ld.get<ris_ld::more_unit_flags>() & ~cfgbuf::MUF_RAID_OFFLOAD));
  }
  set_volume_raid_offload_allowed(u, 0);
  UART_Print(0, "set_cfg: deleting logical unit U%02u\n", u);
  if (ris_delete_unit(u, b.get<cfgbuf::configuration_signature>(), 1) == RIS_DELETE_REFUSED) {
    UART_Print(0, "set_cfg: delete failed, unit U%02u\n", u);
    return false;
  }
  for (u32 k = 0; k < RIS_UNITS; ++k)
    if (ris_unit_volume_state(k) == VOLUME_STATE_DEGRADED) activate_spare_needed(k);
  diag_drive.log_rvl_event(HEALTH_UNIT_EVENT, HEALTH_SEVERITY, "U%02u was deleted", u);
  return true;
}

// Creation or change (D > 0): false when it was refused (after its line); the record is left as
// it was on every refusal.
bool create_or_change(u32 u, u8* buffer) {
  const config_buffer_view b{buffer};
  const config_buffer_cview cb{buffer};
  if (ris_current()) {
    const u8 state = ris_unit_volume_state(u);
    if (state == VOLUME_STATE_RPI_ONGOING || state == VOLUME_STATE_RPI_PENDING) {
      UART_Print(0, "set_cfg: Set Config not available for volume state (U%02u, state=%s)!\n", u,
                 volume_state_ascii(state));
      return false;
    }
  }
  u32 overlap;
  {
    mrv_guard lock;
    overlap = check_overlapping_volumes(u, setcfg.drive_map, setcfg.spare_map, setcfg.drive_offset,
                                        setcfg.blocks_per_drive);
  }
  if (overlap == OVERLAP_REFUSED) return false;

  // A first record, made only once nothing can refuse the command any more.
  ris_record* fresh = nullptr;
  if (!ris_current()) {
    fresh = get_ris_memory();
    if (!fresh) {
      UART_Print(0, "set_cfg: Cannot allocate enough memory for a global_ris\n");
      RunFlags.abnormal_volume_state.store(1, std::memory_order_relaxed);
      return false;
    }
    init_empty_ris(fresh);
  }
  ris_rec_view source = fresh ? ris_view_of(fresh) : ris_view_of(ris_current());
  unit_plan plan{};
  plan.unit = u;
  plan.had_record = fresh == nullptr;
  plan.was_unused = ris_cfg(ris_unit(source, u)).get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED;
  stage(&plan, cb, ris_cfg(ris_unit(source, u)).p);
  if (!plan.was_unused && plan.unchanged) {
    // A spare that stands in for a member is part of the unit's data now.
    mrv_guard lock;
    const ris_ld_cview cur{ris_cfg(ris_unit(source, u)).p};
    for (u32 i = 0; i < ris_members(cur); ++i) {
      const u8 d = cur.get<ris_ld::drive_map>(i);
      const u8 g = cur.get<ris_ld::spare_map>(d);
      if (g != d && g < SETCFG_DRIVES && !map_bit(setcfg.spare_map, g)) {
        UART_Print(0, "set_cfg: D%03u stands in for D%03u of U%02u and cannot leave its spares\n",
                   g, d, u);
        return false;
      }
    }
  }
  plan.moves = !plan.was_unused && !plan.unchanged;
  if (plan.moves && !(bkgnd_host.expand_possible && bkgnd_host.expand_possible())) {
    // Without an expansion to move the data, taking the new layout would address the old data
    // with it.
    UART_Print(0, "set_cfg: U%02u is in use: a change that moves its data is not supported\n", u);
    UART_Print(0, "set_cfg: expansion is not possible: the controller has no backed cache memory "
                  "to hold the data while it moves\n");
    if (fresh) free_ris_memory(fresh);
    return false;
  }
  if (!plan.was_unused && IoPathVars.expand_running.load(std::memory_order_relaxed) &&
      ris_expand_pending(u) && unit_expansion_running(u)) {
    // Part of its data has the new layout already: a change now would leave neither layout
    // holding all of it.
    UART_Print(0, "set_cfg: U%02u is being transformed: change it again when that ends\n", u);
    if (fresh) free_ris_memory(fresh);
    return false;
  }
  for (u32 d = 0; d < SETCFG_DRIVES; ++d) {
    if ((map_bit(setcfg.drive_map, d) || map_bit(setcfg.spare_map, d)) &&
        bkgnd_drive.is_drive_sanitizing(d)) {
      UART_Print(0, "set_cfg: Cannot configure any drives undergoing sanitize (D%03u)\n", d);
      if (fresh) free_ris_memory(fresh);
      return false;
    }
  }
  if (fresh) {
    // The first record keeps the settings in effect, which a load of it puts back in effect: the
    // host reads them the same before and after a restart.
    const ris_rec_view first = ris_view_of(fresh);
    first.set<ris_ctlr::validate_command_lists>(
        IoPathVars.check_host_sg.load(std::memory_order_relaxed) ? 1 : 0);
    first.set<ris_ctlr::max_drive_queue_depth>(max_drive_queue_depth);
    first.set<ris_ctlr::elevator_trend_count>(
        static_cast<u16>(ElevatorVars.elevator_trend_count.load(std::memory_order_relaxed)));
    first.set<ris_ctlr::disable_elevator>(
        ElevatorVars.disable_elevator.load(std::memory_order_relaxed));
    const bool installed = ris_install(fresh);
    free_ris_memory(fresh);
    if (!installed) {
      UART_Print(0, "set_cfg: Cannot allocate enough memory for a global_ris\n");
      RunFlags.abnormal_volume_state.store(1, std::memory_order_relaxed);
      return false;
    }
    (void)SetPendingUAcondition(u, UA_CONFIG_CHANGED);
  }

  const ris_rec_view rec = ris_view_of(ris_current());
  // A queued expansion that has not started leaves the data in its old layout, which stays the
  // unit's old layout when the unit is queued again.
  const bool was_queued = ris_expand_pending(u);
  bkgnd_ris.expand_abort(u, EXPAND_ABORT_RECONFIGURED);
  {
    mrv_guard lock;
    for (u32 d = 0; d < SETCFG_DRIVES; ++d)
      if (map_bit(setcfg.drive_map, d) || map_bit(setcfg.spare_map, d))
        bkgnd_ris.erase_abort(RIS_ANY_UNIT, d, ERASE_ABORT_RECONFIGURED);
    swapped_cables = 0;
    more_swapped_cables = 0;
    const ris_lu_view entry = ris_unit(rec, u);
    if (plan.was_unused)
      rec.set<ris_arr::logical_unit_count>(
          static_cast<u8>(rec.get<ris_arr::logical_unit_count>() + 1));
    sldd[u].media_exchanged = 0;
    diag_drive.log_rvl_event(
        HEALTH_UNIT_EVENT, HEALTH_SEVERITY, "U%02u created using RAID %s", u,
        raid_level_ascii(static_cast<u8>(cb.get<cfgbuf::fault_tolerance_mode>()),
                         cb.get<cfgbuf::data_distribution_mode>()));
    if (!was_queued || !plan.moves)
      std::memcpy(ris_old_cfg(entry).p, ris_cfg(entry).p, LOGICAL_DATA_SIZE);
    const u32 old_signature = rec.get<ris_arr::configuration_signature>();
    rec.set<ris_arr::configuration_signature>(cb.get<cfgbuf::configuration_signature>());
    rec.set<ris_arr::configured_drive_count>(
        static_cast<u8>(cb.get<cfgbuf::controller_physical_drive_count>()));
    commit_unit(&plan, rec, cb, old_signature);
    ris_track_configuration_change(0);
  }
  if (plan.moves) {
    if (!bkgnd_host.expand_queue_unit(u))
      UART_Print(0, "set_cfg: U%02u could not be queued for transformation\n", u);
    update_logical_unit_state(u);
  }
  (void)b;
  configure_drive_cache(RIS_DRIVES, nullptr);
  RunFlags.abnormal_volume_state.store(0, std::memory_order_relaxed);
  update_last_unit_in_use();
  update_unit_to_array();
  update_dev_tbl_in_ris(RIS_ALL_DRIVES);
  if (ris_volume_count() == 1) update_box_tbl_in_ris(RIS_ALL_BOXES);
  UART_Print(0, "set_cfg: U%02u created or parameters modified\n", u);
  print_ris(u);
  save_ris();
  update_drive_leds(DRIVE_LEDS_ALL);
  return true;
}

}  // namespace

u32 bmic_set_configuration(logical_request* L) {
  u8 buffer[CONFIG_BUFFER_SIZE] = {};
  (void)bmic_fetch_parse_data(L, buffer, CONFIG_BUFFER_SIZE);
  const u32 u = L->unit;
  if (u >= SETCFG_UNITS) {
    UART_Print(0, "set_cfg: U%02u >= U%02u!\n", u, SETCFG_UNITS);
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  (void)quiesce_other_host_requests(L, 0);
  bkgnd_pal.background_suspend();
  bool ok = configuration_buffer_valid(buffer) != 0;
  if (ok && ctrlr_all_connectors_hba()) {
    UART_Print(0, "set_cfg: setcfg not allowed in HBA mode\n");
    ok = false;
  }
  const config_buffer_cview b{buffer};
  if (ok)
    ok = b.get<cfgbuf::logical_unit_physical_drive_count>() == 0 ? delete_the_unit(u, b)
                                                                 : create_or_change(u, buffer);
  // The cache configuration area names the configuration whose data the backed memory holds:
  // after a power loss the load and an interrupted expansion's restart trust the memory only
  // for that configuration.
  if (ok && cache_host.write_config_signature) cache_host.write_config_signature();
  bkgnd_pal.background_resume();
  if (!ok) L->status = BMIC_STATUS_INVALID;
  return 1;
}

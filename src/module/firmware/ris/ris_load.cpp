// Configuration load: choosing the winning copy among the drives' records and reconciling the
// installed record with the drives actually found.
#include "firmware/ris/ris_load.h"

#include <array>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/hal_init.h"
#include "firmware/io/io_path.h"
#include "firmware/io/media_remap.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_import.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_print.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/unit_setup.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"

u8 ris_load_complete = 0;

namespace {

constexpr u16 LOAD_NO_MEMORY = 0x800;
constexpr u8 SWAPPED_FOREIGN_POSITION = 0x80;
constexpr u8 DDM_MULTI_GROUP = 7;
constexpr u8 FAIL_REASON_LOAD_TOO_SMALL = 1;
constexpr u8 FAIL_REASON_LOAD_WRONG_TYPE = 38;
constexpr u8 PAGE_83_NAA_REGISTERED_EXTENDED = 0x60;
constexpr u8 SPARE_STATUS_CLEARED_AT_LOAD = SPARE_STATUS_COPYING | SPARE_STATUS_COPY_FROM_GOOD;
// Cache configuration flag: the cache held no data of the expansion's window when it stopped.
constexpr u8 CCF_EXPANSION_DATA_SAFE = 0x02;

u32 sig_of(const ris_record* r) { return ris_view_of(r).get<ris_arr::configuration_signature>(); }
u32 counter_of(const ris_record* r) { return ris_view_of(r).get<ris_arr::save_counter>(); }

bool same(const ris_record* a, const ris_record* b) { return consistent(a, b); }

void set_configured_bit(u32 d, bool on) {
  if (d >= RIS_DRIVES) return;
  if (on)
    drive_was_configured |= 1u << d;
  else
    drive_was_configured &= ~(1u << d);
}

bool member_of_any(u32 d) { return drive_in_unit(d, RIS_UNITS); }

u32 drive_count() {
  const u32 m = PALMGR.MaxDrivesOnCtlr;
  return m < RIS_DRIVES ? m : RIS_DRIVES;
}

using entries_t = std::array<drive_ris_data, RIS_DRIVES>;

// Every device index the copy names lies inside the per-drive tables: its own position, and each
// used unit's members and their active spares.
bool placeable(const drive_ris_data& e) {
  if (e.drive_id >= RIS_DRIVES) return false;
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(e.record));
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_ld_cview ld = ris_cfg(ris_unit(rec, u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    for (u32 m = 0, n = ris_members(ld); m < n; ++m) {
      const u32 d = ld.get<ris_ld::drive_map>(m);
      if (d >= RIS_DRIVES || ld.get<ris_ld::spare_map>(d) >= RIS_DRIVES) return false;
    }
  }
  return true;
}

// A current copy names its drive's position in units whose data span would run into the
// drive's reserved area (a drive smaller than the units it serves, or a lying offset): taken
// as no copy at all, so the drive is not served as it stands.
bool overruns_its_drive(const drive_ris_data& e, u32 d) {
  const drive_parms* p = drive_record(d);
  if (!p || !p->metadata_start) return false;
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(e.record));
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_ld_cview ld = ris_cfg(ris_unit(rec, u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    bool member = false;
    for (u32 m = 0, n = ris_members(ld); m < n && !member; ++m) {
      const u32 x = ld.get<ris_ld::drive_map>(m);
      member = x == e.drive_id || ld.get<ris_ld::spare_map>(x) == e.drive_id;
    }
    const u64 offset = ld.get<ris_ld::offset_to_data>();
    if (member && (offset > p->metadata_start ||
                   ld.get<ris_ld::blocks_per_drive>() > p->metadata_start - offset)) {
      UART_Print(0, "RIS on Drive %u: unit %u does not fit the drive, copy not used\n", d, u);
      return true;
    }
  }
  return false;
}

}  // namespace

ris_record* choose_winning_copy(drive_ris_data* e, u32 drives) {
  const u32 nv_sig = lnv_global_config_sig();
  bool any_record = false, any_candidate = false;
  for (u32 d = 0; d < drives; ++d) {
    if (!e[d].record) continue;
    any_record = true;
    // A copy that names a position outside the tables cannot be placed.
    if (!placeable(e[d])) {
      e[d].drive_id = RIS_DRIVES;
      continue;
    }
    e[d].candidate = sig_of(e[d].record) == nv_sig;
    any_candidate |= e[d].candidate != 0;
  }

  if (any_record && !any_candidate) {
    UART_Print(0, "load_config() cfg sig in NVRAM (0x%X) does not match any drives\n", nv_sig);
    u32 best_count = 0, best_sig = 0;
    for (u32 d = 0; d < drives; ++d) {
      if (!e[d].record || e[d].drive_id >= RIS_DRIVES) continue;
      const u32 s = sig_of(e[d].record);
      u32 n = 0;
      for (u32 j = d; j < drives; ++j)
        if (e[j].record && e[j].drive_id < RIS_DRIVES && sig_of(e[j].record) == s) ++n;
      if (n > best_count) {
        best_count = n;
        best_sig = s;
      }
    }
    for (u32 d = 0; d < drives; ++d)
      if (e[d].record && e[d].drive_id < RIS_DRIVES && sig_of(e[d].record) == best_sig)
        e[d].candidate = 1;
  }

  u32 highest = 0;
  for (u32 d = 0; d < drives; ++d) {
    if (!e[d].candidate) continue;
    if (e[d].drive_id == d && counter_of(e[d].record) > highest) highest = counter_of(e[d].record);
    swapped_cables &= static_cast<u8>(~SWAPPED_FOREIGN_POSITION);
  }
  if (highest)
    for (u32 d = 0; d < drives; ++d)
      if (e[d].candidate && counter_of(e[d].record) != highest) e[d].candidate = 0;
  for (u32 d = 0; d < drives; ++d)
    if (e[d].candidate && overruns_its_drive(e[d], d)) {
      e[d].record = nullptr;  // the list of distinct records still frees it
      e[d].candidate = 0;
    }

  ris_record* winner = nullptr;
  bool all_same = true;
  for (u32 d = 0; d < drives; ++d) {
    if (!e[d].candidate) continue;
    if (!winner)
      winner = e[d].record;
    else if (!same(winner, e[d].record))
      all_same = false;
  }
  if (winner && !all_same) {
    u32 best = 0;
    winner = nullptr;
    for (u32 d = 0; d < drives; ++d) {
      if (!e[d].candidate) continue;
      u32 n = 0;
      for (u32 j = d; j < drives; ++j)
        if (e[j].candidate && same(e[d].record, e[j].record)) ++n;
      if (n > best) {
        best = n;
        winner = e[d].record;
      }
    }
    for (u32 d = 0; d < drives; ++d)
      if (e[d].candidate && !same(winner, e[d].record)) e[d].candidate = 0;
  }
  if (winner && !unique_drive_ids(e)) winner = nullptr;
  return winner;
}

namespace {

void fix_up_layouts(ris_rec_view rec) {
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    if (ld.get<ris_ld::data_distribution_mode>() != DDM_MULTI_GROUP) {
      ld.set<ris_ld::num_parity_groups>(1);
      ld.set<ris_ld::drives_per_parity_group>(ld.get<ris_ld::physical_drive_count>());
    }
    ld.set<ris_ld::parity_drive_count>(static_cast<u8>(ld.get<ris_ld::drives_per_parity_group>() -
                                                       ld.get<ris_ld::primary_drive_count>()));
    if (ld.get<ris_ld::fault_tolerance_mode>() == RIS_FT_RAID1) ld.set<ris_ld::raid1>(2);
  }
}

// Units that were FAILED are looked at again now that their drives are known.
bool reevaluate_failed_units(ris_rec_view rec) {
  bool changed = false;
  disable_vol_state_change_log = 1;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
    ld.set<ris_ld::unit_flags>(static_cast<u8>(ld.get<ris_ld::unit_flags>() & ~0x04));
    if (ld.get<ris_ld::volume_state>() != VOLUME_STATE_FAILED) continue;
    update_logical_unit_state(u);
    const u8 now = ld.get<ris_ld::volume_state>();
    if (now == VOLUME_STATE_FAILED) continue;
    bool replaced = false;
    for (u32 w = 0; w < 16; ++w) replaced |= ld.get<ris_ld::replaced_marked_ok_map>(w) != 0;
    if (replaced) {
      ld.set<ris_ld::unit_flags>(static_cast<u8>(ld.get<ris_ld::unit_flags>() | 0x04));
      sldd[u].media_exchanged = 1;
      ld.set<ris_ld::volume_state>(VOLUME_STATE_FAILED);
    } else {
      disable_vol_state_change_log = 0;
      host_drive._log_event(EVENT_CLASS_UNIT, 0, 0, u, VOLUME_STATE_FAILED, now,
                            ld.get<ris_ld::spare_status>(), 0);
      disable_vol_state_change_log = 1;
    }
    changed = true;
  }
  disable_vol_state_change_log = 0;
  return changed;
}

// Drives that hold no current copy but stand where the record expects a member or spare.
bool reconcile_returned_drives(ris_rec_view rec, entries_t& e, u32 drives, u32 failed_members,
                               u64* marked, bool* abnormal) {
  bool changed = false;
  const u32 installed_counter = rec.get<ris_arr::save_counter>();
  for (u32 d = 0; d < drives; ++d) {
    drive_parms* p = drive_record(d);
    if (!p || !p->drive_present || e[d].candidate || p->array_drive_added ||
        !is_device_raid_mode(d))
      continue;
    const member_state g = rec.get<ris_arr::global_drive_state>(d);
    if (e[d].record && e[d].drive_id == d && counter_of(e[d].record) + 1 == installed_counter &&
        g == member_state::good)
      continue;
    const bool member = member_of_any(d);
    if (!member && !spare_for_unit(d, RIS_UNITS)) continue;
    // A rebuild recorded for the drive was of what it held before it left.
    const ris_rebuild_progress_view first = ris_rebuild_progress(rec, 0);
    if (first.get<ris_rbp::big_blocks_left_to_rebuild>() &&
        first.get<ris_rbp::drive_rebuilding>() == d)
      std::memset(first.p, 0, ris_arr::REBUILD_PROGRESS_SIZE);
    if (g != member_state::good || failed_members == 0 || !member) {
      rec.set<ris_arr::remap_words>(d, 0);
      rec.set<ris_arr::global_drive_state>(d, member_state::rebuild);
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        if (!drive_in_unit(d, u) && !spare_for_unit(d, u)) continue;
        ris_cfg(ris_unit(rec, u)).set<ris_ld::drive_state>(d, member_state::rebuild);
        *marked |= 1ull << u;
      }
      changed |= member;
    } else {
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        if (!drive_in_unit(d, u)) continue;
        const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
        ld.set<ris_ld::volume_state>(VOLUME_STATE_WRONG_REPLACE);
        ld.set<ris_ld::drive_state>(d, member_state::wrong_replacement);
      }
      rec.set<ris_arr::global_drive_state>(d, member_state::wrong_replacement);
      RunFlags.abnormal_volume_state.store(1, std::memory_order_relaxed);
      *abnormal = true;
    }
    for (u32 u = 0; u < RIS_UNITS; ++u)
      if (drive_in_old_unit(d, u))
        ris_old_cfg(ris_unit(rec, u)).set<ris_ld::drive_state>(d, member_state::rebuild);
  }
  return changed;
}

// Drives found at other indexes than their copies name, and drives whose box moved.
bool move_drives(entries_t& e, u32 drives) {
  GetDriveMoveMapFromBoxMvmnt(e.data());
  bool changed = false;
  for (u32 d = 0; d < drives; ++d) {
    if (e[d].candidate) {
      if (e[d].drive_id != d) changed |= MoveDrive(e[d].drive_id, d, e.data());
      continue;
    }
    const u32 n = e[d].former_index;
    if (n == d || n >= RIS_DRIVES) continue;
    const ris_record* saved = ris_saved_positions();
    const ris_rec_cview s = ris_view_of(saved);
    bool was_configured = false;
    for (u32 u = 0; u < RIS_UNITS && !was_configured; ++u) {
      const ris_ld_cview ld = ris_cfg(ris_unit(s, u));
      if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
      was_configured =
          ris_drive_serves(ld.p, n) || ris_map_bit<ris_ld::spare_assignment_map>(ld, n);
    }
    if (!was_configured) continue;
    const drive_parms* p = drive_record(n);
    if (p && p->drive_present)
      UART_Print(0,
                 "Box move based RIS inconsistent(or spare) drive position change from %u to %u\n",
                 n, d);
    else
      UART_Print(0, "Box move based RIS missing drive position change from %u to %u\n", n, d);
    changed |= MoveDrive(n, d, e.data());
  }
  return changed;
}

// A unit with a solid-state member may mix media within its interface.
void fix_up_type_rules(ris_rec_view rec) {
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    const u8 mix = ld.get<ris_ld::drive_type_mix_allowance>();
    if (mix == 0 || mix > MIX_ANY_SATA) {
      ld.set<ris_ld::drive_type_mix_allowance>(MIX_ANY);
      continue;
    }
    bool ssd_member = false;
    for (u32 d = 0; d < RIS_DRIVES && !ssd_member; ++d) {
      const drive_parms* p = drive_record(d);
      ssd_member = ris_drive_serves(ld.p, d) && p && p->drive_present &&
                   ld.get<ris_ld::drive_state>(d) == member_state::good && p->rpm == 1;
    }
    if (!ssd_member) continue;
    if (mix == MIX_ROTATING_SATA) ld.set<ris_ld::drive_type_mix_allowance>(MIX_ANY_SATA);
    if (mix == MIX_ROTATING_SAS) ld.set<ris_ld::drive_type_mix_allowance>(MIX_ANY_SAS);
  }
}

// The winning copy is this controller's configuration but older than the last one it saved: the
// drives that took the later saves are gone or their copies unreadable, so the data of the
// drives found may be older than what the host last wrote.
bool missed_saves(const ris_record* winner) {
  const u32 last = lnv_last_save_counter();
  return winner && last != 0 && sig_of(winner) == lnv_global_config_sig() &&
         counter_of(winner) < last;
}

// Every unit of a configuration that missed saves stays FAILED with its media counted as
// exchanged, and nothing is saved or served (the abnormal state), until the administrator
// accepts the media or deletes the unit.
void hold_units(ris_rec_view rec) {
  sob_error(
      "Configuration on the drives (save %u) is older than the last one saved (save %u): "
      "volumes held until their media are accepted or they are deleted\n",
      rec.get<ris_arr::save_counter>(), lnv_last_save_counter());
  RunFlags.abnormal_volume_state.store(1, std::memory_order_relaxed);
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
    UART_Print(0, "Unit %u held: its drives missed the last configuration saves\n", u);
    ld.set<ris_ld::unit_flags>(
        static_cast<u8>(ld.get<ris_ld::unit_flags>() | UNIT_FLAG_MEDIA_EXCHANGED));
    ld.set<ris_ld::volume_state>(VOLUME_STATE_FAILED);
    sldd[u].media_exchanged = 1;
    host_drive._log_event(EVENT_CLASS_UNIT, 0, EVENT_DETAIL_MEDIA_EXCHANGED, u, 0, 0, 0, 0);
  }
}

// An expansion stopped while it moved data, on a board whose cache keeps data across a power loss:
// part of the window may still sit in that cache. With backup power that was not left on (the
// cache kept nothing) and no error to explain it, the cache configuration area must hold this
// configuration, or the volumes' data cannot be trusted as the drives hold it.
bool moved_data_lost_with_the_cache(ris_rec_view rec) {
  if (!rec.get<ris_arr::expand_running>() || !board_supports_data_preservation()) return false;
  if (encl_backup.gb_backup_error() || encl_backup.gb_restore_error() || batteries_enabled)
    return false;
  if (rec.get<ris_ctlr::cache_cfg_flags>() & CCF_EXPANSION_DATA_SAFE) return false;
  return !cache_ris.configuration_sig_match();
}

// Each rebuild progress entry written by a firmware that kept only the 32-bit position and count
// takes them into the 64-bit fields the rebuild reads.
void widen_rebuild_progress(ris_rec_view rec) {
  for (u32 k = 0; k < ris_arr::REBUILD_PROGRESS_ENTRIES; ++k) {
    const ris_rebuild_progress_view p = ris_rebuild_progress(rec, k);
    if (p.get<ris_rbp::current_block>() && !p.get<ris_rbp::large_current_block>())
      p.set<ris_rbp::large_current_block>(p.get<ris_rbp::current_block>());
    if (p.get<ris_rbp::blocks_left_to_rebuild>() && !p.get<ris_rbp::big_blocks_left_to_rebuild>())
      p.set<ris_rbp::big_blocks_left_to_rebuild>(p.get<ris_rbp::blocks_left_to_rebuild>());
  }
}

// The cache's data from before the stop belongs to an older configuration when the configuration
// area's copy of the save counter (kept while backup power is on) is older than the record, or
// cannot be read.
void mark_stale_cache_configuration(ris_rec_cview rec) {
  cache_stale_configuration = 0;
  if (!rec || !batteries_enabled) return;
  u32 area[CACHE_AREA_LOAD_BYTES / sizeof(u32)] = {};
  const bool read = cache_ris.local_cache_move(CACHE_AREA_SAVE_COUNTER, area,
                                               CACHE_AREA_LOAD_BYTES / sizeof(u32), 1);
  if (!read || area[0] < rec.get<ris_arr::save_counter>()) cache_stale_configuration = 1;
}

void print_debug(const entries_t& e, u32 drives) {
  UART_Print(0, "load_config debug info (NULL RIS, sc=0x%X, ymsc=0x%X):\n", swapped_cables,
             yet_more_swapped_cables);
  for (u32 d = 0; d < drives; ++d)
    if (e[d].record)
      UART_Print(0, "  RIS D=0x%02X ID=0x%02X V=%u Sig=0x%08X UC=0x%X\n", d, e[d].drive_id,
                 e[d].candidate, sig_of(e[d].record), counter_of(e[d].record));
}

// The last of a load, record or not: parity initialisation starts over, the offload state of the
// units is refreshed, the configuration printed, and the record's configuration words reach the
// I/O path (a saved mirror-staging bit, for one, holds after a restart).
void finish_load(ris_rec_view rec) {
  bkgnd_ris.RPI_init();
  update_volume_raid_offload(ACCEL_ALL_UNITS);
  print_ris_all();
  if (!rec) return;
  IoPathVars.more_cfg_flags.store(rec.get<ris_ctlr::more_cfg_flags>(), std::memory_order_relaxed);
  IoPathVars.misc_cfg_flags.store(rec.get<ris_ctlr::misc_cfg_flags>(), std::memory_order_relaxed);
}

}  // namespace

bool unique_drive_ids(const drive_ris_data* entries) {
  u32 seen = 0;
  for (u32 d = 0; d < RIS_DRIVES; ++d) {
    if (!entries[d].candidate) continue;
    const u32 id = entries[d].drive_id;
    if (id >= RIS_DRIVES || (seen & (1u << id))) return false;
    seen |= 1u << id;
  }
  return true;
}

void free_all_valid_ris_structures(ris_copy_list* list) {
  for (u32 i = 0; i < list->count; ++i) {
    free_ris_memory(list->records[i]);
    list->records[i] = nullptr;
  }
  list->count = 0;
}

u32 read_drive_copies(drive_ris_data* e, ris_copy_list* list, u32 drives,
                      ris_read_buffers& buffers) {
  for (u32 d = 0; d < drives && d < RIS_DRIVES; ++d) {
    drive_parms* p = drive_record(d);
    if (!p || !p->drive_present || !is_device_raid_mode(d)) {
      set_configured_bit(d, false);
      continue;
    }
    if (read_ris(d, &e[d], &buffers, list) == READ_RIS_NO_MEMORY) return READ_RIS_NO_MEMORY;
    set_configured_bit(d, e[d].record != nullptr);
    if (e[d].record) p->disk_has_RIS_present = 1;
  }
  return READ_RIS_OK;
}

void load_config(u32 rebuild_request) {
  if (ris_current() || ctrlr_is_all_hba()) return;
  ris_load_complete = 0;
  for (unit_runtime& r : sldd) r = {};
  entries_t e{};
  ris_copy_list list{};
  RunFlags.abnormal_volume_state.store(0, std::memory_order_relaxed);
  const u32 drives = drive_count();

  u32 read;
  {
    // One transfer buffer for every drive's reads, and a record buffer a drive did not keep for
    // the next one; both are freed before the winner is chosen.
    ris_read_buffers buffers;
    read = read_drive_copies(e.data(), &list, drives, buffers);
  }
  if (read == READ_RIS_NO_MEMORY) {
    yet_more_swapped_cables |= LOAD_NO_MEMORY;
    RunFlags.abnormal_volume_state.store(1, std::memory_order_relaxed);
    sob_error("Failed to load ris from drives. Aborting loading the config\n");
    free_all_valid_ris_structures(&list);
    ris_load_complete = 1;
    return;
  }

  ris_record* winner = choose_winning_copy(e.data(), drives);
  bool changed = false, abnormal = false;
  const bool held = missed_saves(winner);
  if (winner && !ris_install(winner)) {
    yet_more_swapped_cables |= LOAD_NO_MEMORY;
    winner = nullptr;
  }
  if (held && ris_current()) {
    abnormal = true;
    RunFlags.abnormal_volume_state.store(1, std::memory_order_relaxed);
  }
  const ris_rec_view rec = ris_view_of(ris_current());
  if (rec.p) {
    host_drive.reset_ris_host_event_ptr();
    swapped_cables = 0;
    HandleMissingBox(e.data());
    if (moved_data_lost_with_the_cache(rec)) {
      UART_Print(0,
                 "Expansion was moving data and the cache holds no copy of this "
                 "configuration: configuration not saved\n");
      abnormal = true;
      RunFlags.abnormal_volume_state.store(1, std::memory_order_relaxed);
    }
    changed |= move_drives(e, drives);
    for (u32 d = 0; d < drives; ++d)
      if (e[d].record && !e[d].candidate) changed |= MoveArray(d, &e[d]);
    fix_up_type_rules(rec);
    changed |= MoveSpares(e.data());
    if (MoveCleanup()) {
      abnormal = true;
    } else if ((pal_mgr_flags() & MGRFLAG_ZONING) && !board_is_talvo_mezz()) {
      for (u32 d = 0; d < drives; ++d) {
        const drive_parms* p = drive_record(d);
        if (p && p->drive_present && !configured(d) && is_device_raid_mode(d))
          (void)search_for_missing_drive_replacement(d, 0);
      }
    }
  }

  if (ris_current()) {
    latch_failed_drives = 1;
    fix_up_layouts(rec);
    widen_rebuild_progress(rec);
    set_unsupported_configs();
    if (!dual_domain_supported) ris_clear_redundant_path_fields();
    bkgnd_ris.erase_restart();
    changed |= reevaluate_failed_units(rec);
    for (u32 d = 0; d < drives; ++d) {
      const drive_parms* p = drive_record(d);
      if (p && !p->drive_present && p->init_failure_reason)
        rec.set<ris_arr::drive_failure_reason>(d, p->init_failure_reason);
    }
    u32 failed_members = 0;
    for (u32 d = 0; d < RIS_DRIVES; ++d) {
      if (!member_of_any(d)) continue;
      if (rec.get<ris_arr::global_drive_state>(d) == member_state::failed) ++failed_members;
      set_configured_bit(d, true);
    }
    u64 marked = 0;
    changed |= reconcile_returned_drives(rec, e, drives, failed_members, &marked, &abnormal);
    if (!abnormal) {
      for (u32 d = 0; d < RIS_DRIVES; ++d) {
        const drive_parms* p = drive_record(d);
        if (p && p->drive_present) continue;
        for (u32 u = 0; u < RIS_UNITS; ++u) {
          if (!drive_in_unit(d, u)) continue;
          const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
          if (ld.get<ris_ld::drive_state>(d) == member_state::failed) continue;
          rec.set<ris_arr::global_drive_state>(d, member_state::failed);
          UART_Print(0, "Detected sudden missing drive %u in unit %u\n", d, u);
          ld.set<ris_ld::drive_state>(d, member_state::failed);
          marked |= 1ull << u;
          changed = true;
        }
      }
    }
    for (u32 d = 0; d < drives; ++d) {
      const drive_parms* p = drive_record(d);
      if (!p || !p->drive_present || !is_device_raid_mode(d) ||
          rec.get<ris_arr::global_drive_state>(d) != member_state::rebuild)
        continue;
      u64 need = 0;
      if (!valid_replacement_type(d)) {
        fail_drive(d, nullptr, FAIL_REASON_LOAD_WRONG_TYPE);
        changed = true;
      } else if (!valid_replacement_size(d, &need) && set_drive_capacity(d, need, nullptr) >= 4) {
        fail_drive(d, nullptr, FAIL_REASON_LOAD_TOO_SMALL);
        changed = true;
      }
    }
    for (u32 d = 0; d < RIS_DRIVES; ++d) {
      const drive_parms* p = drive_record(d);
      if (p && p->drive_present) continue;
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
        const u16 w = ld.get<ris_ld::replaced_marked_ok_map>(d / 16);
        ld.set<ris_ld::replaced_marked_ok_map>(d / 16, static_cast<u16>(w & ~(1u << (d % 16))));
      }
    }
    if (!abnormal) {
      for (u32 u = 0; u < RIS_UNITS; ++u) {
        if (!(marked & (1ull << u))) continue;
        update_logical_unit_state(u);
        activate_spare_needed(u);
      }
      changed |= update_logical_unit_redundant_path_flags(true, RIS_UNITS);
    }
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
      ld.set<ris_ld::spare_status>(
          static_cast<u8>(ld.get<ris_ld::spare_status>() & ~SPARE_STATUS_CLEARED_AT_LOAD));
    }
    if (held) hold_units(rec);
    update_global_drive_states();
    changed |= UpdateBoxMove();
    apply_record_controller_settings(rec);
    if (rec.get<ris_ctlr::auto_drive_slamming>() || (rebuild_request && !abnormal))
      __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
      if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) {
        update_spare_status(u);
        continue;
      }
      // A unit without a world-wide identifier of its own (NAA 6) gets one now.
      if ((ld.get<ris_ld::page_83_data>(0) & 0xF0) != PAGE_83_NAA_REGISTERED_EXTENDED) {
        generate_page83_data(ld.at<ris_ld::page_83_data>(),
                             ld.get<ris_ld::configuration_signature>());
        changed = true;
      }
      if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_NOT_AVAILABLE &&
          !overlaps_expanding_volumes(u)) {
        update_logical_unit_state(u);
        if (ld.get<ris_ld::volume_state>() != VOLUME_STATE_NOT_AVAILABLE) changed = true;
      } else {
        update_spare_status(u);
      }
    }
  } else {
    print_debug(e, drives);
  }
  free_all_valid_ris_structures(&list);

  // The record may have been dropped by the move clean-up: nothing above holds on to it.
  mark_stale_cache_configuration(ris_view_of(static_cast<const ris_record*>(ris_current())));
  if (!ris_current()) {
    ris_load_complete = 1;
    finish_load(ris_rec_view{nullptr});
    return;
  }
  update_last_unit_in_use();
  update_unit_to_array();
  bool spare_without_record = false;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    const ris_ld_view ld = ris_cfg(ris_unit(rec, u));
    if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED ||
        !(ld.get<ris_ld::spare_status>() & SPARE_STATUS_ASSIGNED))
      continue;
    for (u32 j = 0; j < RIS_DRIVES; ++j) {
      const drive_parms* p = drive_record(j);
      if (ris_map_bit<ris_ld::spare_assignment_map>(ld, j) && p && p->drive_present &&
          !p->disk_has_RIS_present)
        spare_without_record = true;
    }
  }
  ris_load_complete = 1;
  if (changed || spare_without_record) {
    update_dev_tbl_in_ris(RIS_ALL_DRIVES);
    if (!abnormal) save_ris();
  }
  // A remap cut short by the last stop is finished on its drive; without that drive there is
  // nothing left to finish.
  if (rec.get<ris_arr::remap_in_progress>()) {
    const u32 d = rec.get<ris_arr::remap_drive>();
    if (d < drives && e[d].candidate) {
      finish_remap();
    } else {
      rec.set<ris_arr::remap_in_progress>(0);
      save_ris();
    }
  }
  finish_load(rec);
}

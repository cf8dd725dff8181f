// ACCEPT_MEDIA, FAIL_DRIVE, BYPASS_UNIT_STATE, REORDER_UNITS and SPLIT_RESYNC.
#include "firmware/host/config_change.h"

#include <cstring>
#include <vector>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/host/bmic.h"
#include "firmware/host/config_buffer.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/host/set_configuration.h"
#include "firmware/io/io_path.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_delete.h"
#include "firmware/ris/ris_host_neighbours.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/ris/unit_setup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/utils.h"
#include "interface/byteorder.h"

namespace {

constexpr u8 FAIL_REASON_HOST_REQUEST = 4;  // failed at the host's request
// What the host may send with a long unit order: the header, the furthest list offset and the
// longest list.
constexpr u32 ORDER_BUFFER_MAX = unit_order::HEADER_SIZE + 0xFFFF + 2 * unit_order::LONG_COUNT_MAX;
constexpr u8 PATH_FLAG_LOST = RIS_RPF_PATH_LOST;
constexpr u8 PATH_FLAG_NOT_REDUNDANT = 0x04;

// ---- the record bitmaps that belong to a unit (two u32 words, bit u mod 32 of word u / 32) ----

template <class F>
bool unit_bit(ris_rec_view rec, u32 u) {
  return (rec.get<F>(u / 32) >> (u % 32)) & 1;
}
template <class F>
void set_unit_bit(ris_rec_view rec, u32 u, bool on) {
  const u32 bit = 1u << (u % 32), w = rec.get<F>(u / 32);
  rec.set<F>(u / 32, on ? w | bit : w & ~bit);
}
// The unit's bit in each of the three maps, copied from unit `from` of `src`.
void copy_unit_bits(ris_rec_view dst, u32 to, ris_rec_view src, u32 from) {
  set_unit_bit<ris_ctlr::cache_disable_map>(dst, to,
                                            unit_bit<ris_ctlr::cache_disable_map>(src, from));
  set_unit_bit<ris_ctlr::lost_posted_data_map>(dst, to,
                                               unit_bit<ris_ctlr::lost_posted_data_map>(src, from));
  set_unit_bit<ris_arr::expand_failed_map>(dst, to,
                                           unit_bit<ris_arr::expand_failed_map>(src, from));
}

void clear_replaced_marked_ok(ris_ld_view ld) {
  for (u32 w = 0; w < ris_ld::replaced_marked_ok_map::count; ++w)
    ld.set<ris_ld::replaced_marked_ok_map>(w, 0);
}

// The unit recomputed with the failed-unit latch open, so that a unit whose drives came back may
// leave FAILED; a unit that needs a rebuild now asks for one. Under the global lock.
void recompute_unlatched(u32 u) {
  latch_failed_drives = 0;
  update_logical_unit_state(u);
  latch_failed_drives = 1;
  if (get_logical_volume_state(u) == VOLUME_STATE_NEEDS_REBUILD)
    __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
}

void clear_abnormal_state() { RunFlags.abnormal_volume_state.store(0, std::memory_order_relaxed); }

bool drive_is_present(u32 d) {
  const drive_parms* p = d < RIS_DRIVES ? drive_record(d) : nullptr;
  return p && p->drive_present;
}

bool map_bit(const u16* map, u32 d) { return d < SETCFG_DRIVES && ((map[d / 16] >> (d % 16)) & 1); }

constexpr u8 CACHE_POSTED_WRITES = 0x01;                 // record byte 4620 bit 0
constexpr u32 CACHE_WORD_4612 = 2, CACHE_WORD_4614 = 3;  // of the cache words from byte 4608
static_assert(ris_ctlr::cache_cfg_words::offset + 2 * CACHE_WORD_4612 == 4612);

// With posted-write caching on, the cache is laid out again for the units as they are numbered now.
void relay_cache(ris_rec_view rec) {
  if (!(rec.get<ris_ctlr::cache_flags>() & CACHE_POSTED_WRITES)) return;
  cache_host.initialize_cache(rec.get<ris_ctlr::cache_cfg_words>(CACHE_WORD_4614),
                              rec.get<ris_ctlr::cache_cfg_words>(CACHE_WORD_4612),
                              rec.get<ris_ctlr::cache_disable_map>(0),
                              rec.get<ris_ctlr::cache_disable_map>(1));
}

}  // namespace

// ---- ACCEPT_MEDIA ------------------------------------------------------------------------------

u32 bmic_accept_media_exchange(logical_request* L) {
  const u32 u = L->unit;
  u8* p = get_current_logical_data(u);  // null above 63 or without a record
  if (!p || !sldd[u].media_exchanged) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  {
    mrv_guard lock;
    clear_abnormal_state();
    const ris_ld_view ld{p};
    for (u32 i = 0; i < ris_members(ld); ++i) {
      const u32 g = ld.get<ris_ld::spare_map>(ld.get<ris_ld::drive_map>(i));
      if (ld.get<ris_ld::drive_state>(g) == member_state::rebuild)
        ld.set<ris_ld::drive_state>(g, member_state::good);
    }
    clear_replaced_marked_ok(ld);
    recompute_unlatched(u);
    activate_spare_needed(u);
  }
  (void)update_logical_unit_redundant_path_flags(true, u);
  update_drive_leds(DRIVE_LEDS_ALL);
  save_ris();
  const u8 state = get_logical_volume_state(u);
  if (state == VOLUME_STATE_FAILED || state == VOLUME_STATE_UNUSED) L->status = BMIC_STATUS_FAILED;
  return 1;
}

// ---- FAIL_DRIVE --------------------------------------------------------------------------------

u32 bmic_fail_physical_drive(logical_request* L) {
  // The device index is the buffer's first byte when the request carries data, else the drive
  // the command block names (a console request without data).
  u8 first = 0;
  const u32 d = scsi_copy_from_host(L, &first, 1) ? first : extract_drive_from_block(L);
  if (!drive_is_present(d)) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  clear_abnormal_state();
  physical_request* r = alloc_physical_request();
  fail_drive(d, r, FAIL_REASON_HOST_REQUEST);
  if (r) free_physical_request(r);
  return 1;
}

// ---- BYPASS_UNIT_STATE -------------------------------------------------------------------------

u32 bmic_bypass_volume_state(logical_request* L) {
  const u32 u = L->unit;
  // Units 128 and above pass the BMIC unit check but name no unit: refused rather than taken as
  // "every unit".
  if (u >= RIS_UNITS) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  const ris_rec_view rec = ris_view_of(ris_current());
  if (rec.p && get_logical_volume_state(u) == VOLUME_STATE_FAILED) {
    {
      mrv_guard lock;
      set_unit_bit<ris_ctlr::lost_posted_data_map>(rec, u, false);
      set_unit_bit<ris_arr::expand_failed_map>(rec, u, false);
      clear_abnormal_state();
      clear_replaced_marked_ok(ris_cfg(ris_unit(rec, u)));
      recompute_unlatched(u);
    }
    (void)update_logical_unit_redundant_path_flags(true, u);
  } else if (rec.p) {
    mrv_guard lock;
    clear_abnormal_state();
    for (u32 i = 0; i < RIS_UNITS; ++i) {
      const ris_ld_view ld = ris_cfg(ris_unit(rec, i));
      if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED) continue;
      if (sldd[i].media_exchanged) {
        latch_failed_drives = 0;
        clear_replaced_marked_ok(ld);
      }
      update_logical_unit_state(i);
      latch_failed_drives = 1;
      const u8 s = ld.get<ris_ld::volume_state>();
      if (s == VOLUME_STATE_NEEDS_REBUILD)
        __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
      if (s == VOLUME_STATE_FAILED || s == VOLUME_STATE_WRONG_REPLACE ||
          s == VOLUME_STATE_LOOSE_CABLE || s == VOLUME_STATE_NOT_AVAILABLE)
        continue;
      const u8 rpf = ld.get<ris_ld::redundant_path_flags>();
      if (rpf & PATH_FLAG_LOST)
        ld.set<ris_ld::redundant_path_flags>(
            static_cast<u8>((rpf & ~PATH_FLAG_LOST) | PATH_FLAG_NOT_REDUNDANT));
      else
        (void)update_logical_unit_redundant_path_flags(true, i);
    }
    for (u32 i = 0; i < RIS_UNITS; ++i) activate_spare_needed(i);
    // Only used units: an UNUSED entry may keep stale surface bytes and must not come back.
    for (u32 i = 0; i < RIS_UNITS; ++i) {
      const ris_ld_view ld = ris_cfg(ris_unit(rec, i));
      const u8 s = ld.get<ris_ld::volume_state>();
      if (s != VOLUME_STATE_UNUSED && s != VOLUME_STATE_FAILED &&
          (ld.get<ris_ld::surface_flags>() & SURFACE_FLAG_RPI))
        (void)change_volume_state(i, VOLUME_STATE_RPI_ONGOING);
    }
    bkgnd_host.RPI_init();
  }
  update_drive_leds(DRIVE_LEDS_ALL);
  save_ris();
  return 1;
}

// ---- REORDER_UNITS -----------------------------------------------------------------------------

namespace {

// O[k]: the present number of the unit that is to become unit k.
void take_unit_order(const std::vector<u8>& host, u32 length, u8 order[RIS_UNITS]) {
  using namespace unit_order;
  const u32 offset = zbytes::le16(host.data() + LONG_OFFSET);
  const u32 count = zbytes::le16(host.data() + LONG_COUNT);
  if (length > HEADER_SIZE && count <= LONG_COUNT_MAX && offset != 0 &&
      length >= offset + 2 * count) {
    for (u32 k = 0; k < RIS_UNITS; ++k)
      order[k] = k < count ? host[offset + 2 * k] : static_cast<u8>(k);
    return;
  }
  for (u32 k = 0; k < RIS_UNITS; ++k) order[k] = k < SHORT_ENTRIES ? host[k] : static_cast<u8>(k);
}

// The renumbered record in `scratch` (a copy of `rec`); false, with `rec` untouched, when the
// order is not a permutation of 0..63. N[e] is unit e's new number.
bool renumber(ris_rec_view scratch, ris_rec_view rec, const u8 order[RIS_UNITS], u8 N[RIS_UNITS],
              u8 media[RIS_UNITS]) {
  for (u32 w = 0; w < 2; ++w) {
    scratch.set<ris_ctlr::cache_disable_map>(w, 0);
    scratch.set<ris_ctlr::lost_posted_data_map>(w, 0);
    scratch.set<ris_arr::expand_failed_map>(w, 0);
  }
  for (u32 e = 0; e < RIS_UNITS; ++e) N[e] = RIS_NO_UNIT;
  for (u32 k = 0; k < RIS_UNITS; ++k) {
    const u32 e = order[k];
    if (e >= RIS_UNITS || N[e] != RIS_NO_UNIT) {
      UART_Print(0, "reorder: unit order entry %u names U%02u %s\n", k, e,
                 e >= RIS_UNITS ? "(no such unit)" : "a second time");
      return false;
    }
    N[e] = static_cast<u8>(k);
    // The whole entry moves: label, identifier, the expansion it waits for and both layouts.
    std::memcpy(ris_unit(scratch, k).p, ris_unit(rec, e).p, ris_lu::SIZE);
    copy_unit_bits(scratch, k, rec, e);
    media[k] = sldd[e].media_exchanged;
  }
  const u8 remap = scratch.get<ris_arr::remap_unit>();
  if (remap < RIS_UNITS) scratch.set<ris_arr::remap_unit>(N[remap]);
  const u32 queued = scratch.get<ris_arr::expand_pending_count>();
  for (u32 i = 0; i < queued && i < ris_arr::expand_pending_list::count; ++i) {
    const u8 e = scratch.get<ris_arr::expand_pending_list>(i);
    if (e < RIS_UNITS) scratch.set<ris_arr::expand_pending_list>(i, N[e]);
  }
  return true;
}

}  // namespace

u32 bmic_reorder_logical_volumes(logical_request* L) {
  if (!ris_current()) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  std::vector<u8> host(ORDER_BUFFER_MAX, 0);
  const u32 length = scsi_copy_from_host(L, host.data(), ORDER_BUFFER_MAX);
  u8 order[RIS_UNITS];
  take_unit_order(host, length, order);
  ris_record* scratch = get_ris_memory();
  if (!scratch) {
    UART_Print(0, "reorder: no memory for a scratch record\n");
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  bkgnd_pal.background_suspend();
  bool ok = quiesce_other_host_requests(L, 1) != 0;
  if (!ok) UART_Print(0, "reorder: other host requests did not drain\n");
  set_volume_raid_offload_allowed(ACCEL_ALL_UNITS, 0);
  {
    mrv_guard lock;
    ris_record* record = ris_current();
    const ris_rec_view rec = ris_view_of(record);
    u8 N[RIS_UNITS], media[RIS_UNITS] = {};
    ris_copy_live(scratch->bytes, record->bytes);
    if (ok) ok = renumber(ris_view_of(scratch), rec, order, N, media);
    if (ok) {
      std::memcpy(record->bytes, scratch->bytes, RIS_SIZE);
      if (rp.unit < RIS_UNITS) {
        rp.unit = N[rp.unit];
        if (rp_logical) {
          const bool old_layout = IoPathVars.expand_needed.load(std::memory_order_relaxed) &&
                                  ris_expand_pending(rp.unit);
          rp_logical =
              old_layout ? get_old_logical_data(rp.unit) : get_current_logical_data(rp.unit);
        }
      }
      for (u32 k = 0; k < RIS_UNITS; ++k) sldd[k].media_exchanged = media[k];
      relay_cache(rec);
    }
  }
  update_volume_raid_offload(ACCEL_ALL_UNITS);
  if (ok) bkgnd_host.surface_restart();
  bkgnd_pal.background_resume();
  free_ris_memory(scratch);
  if (!ok) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  clear_abnormal_state();
  if (IoPathVars.rebuild_running.load(std::memory_order_relaxed))
    __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
  update_last_unit_in_use();
  update_unit_to_array();
  save_ris();
  return 1;
}

// ---- SPLIT_RESYNC ------------------------------------------------------------------------------

namespace {

struct split_request {
  u32 u, v;
  u8 flags;
  u8 t;  // u's level afterwards
  const u8* buffer;
};

bool refuse(const char* why, u32 u) {
  UART_Print(0, "split_resync: U%02u: %s\n", u, why);
  return false;
}

// The split's checks: a mirror leaves exactly one drive of each pair (or c - 1 of the c copies of
// an N-way mirror's position) in the new map, so that no drive ends up in both units.
bool split_checks(const split_request& q, ris_ld_cview ld, ris_ld_cview v_ld) {
  if (q.flags & cfgbuf::RESYNC_CHECKED) return refuse("split and resync asked together", q.u);
  if (ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED)
    return refuse("the unit to split is unused", q.u);
  if (v_ld.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED)
    return refuse("the second unit is in use", q.u);
  const u32 m = ld.get<ris_ld::fault_tolerance_mode>();
  const u32 P0 = ris_members(ld);
  if (m == RIS_FT_NWAY) {
    const u32 c = ld.get<ris_ld::raid1>(), p = setcfg.primary_drive_count;
    if (c == 0) return refuse("the mirror has no copy count", q.u);
    if (P0 - P0 / c != setcfg.physical_drive_count ||
        !((q.t == RIS_FT_RAID1 && c == 3) || (q.t == RIS_FT_NWAY && c > 3)))
      return refuse("the new layout does not leave one copy", q.u);
    if (p == 0 || p != ld.get<ris_ld::primary_drive_count>() || p * c > P0)
      return refuse("the new layout's positions differ from the mirror's", q.u);
    for (u32 i = 0; i < p; ++i) {
      u32 kept = 0;
      for (u32 j = 0; j < c; ++j)
        kept += map_bit(setcfg.drive_map, ld.get<ris_ld::drive_map>(i + j * p)) ? 1 : 0;
      if (kept != c - 1) return refuse("a position does not leave exactly one copy", q.u);
    }
    return true;
  }
  if (!((m == RIS_FT_RAID1 && q.t == RIS_FT_RAID0) || (m == RIS_FT_RAID51 && q.t == RIS_FT_RAID5)))
    return refuse("the levels do not allow a split", q.u);
  const u32 n = P0 / 2;
  if (n == 0 || P0 % 2 || n != setcfg.physical_drive_count)
    return refuse("the new layout does not keep one drive of each pair", q.u);
  for (u32 j = 0; j < n; ++j) {
    const bool a = map_bit(setcfg.drive_map, ld.get<ris_ld::drive_map>(j));
    const bool b = map_bit(setcfg.drive_map, ld.get<ris_ld::drive_map>(j + n));
    if (a == b) return refuse("a pair keeps both or neither of its drives", q.u);
  }
  return true;
}

bool resync_checks(const split_request& q, ris_ld_cview ld, ris_ld_cview v_ld) {
  const u32 m = ld.get<ris_ld::fault_tolerance_mode>(),
            o = v_ld.get<ris_ld::fault_tolerance_mode>();
  const bool mirror_o = o == RIS_FT_RAID1 || o == RIS_FT_NWAY,
             mirror_m = m == RIS_FT_RAID1 || m == RIS_FT_NWAY;
  const bool levels =
      (m == RIS_FT_RAID0 && q.t == RIS_FT_RAID1) || (m == RIS_FT_RAID5 && q.t == RIS_FT_RAID51) ||
      (q.t == RIS_FT_NWAY && ((mirror_m && o == RIS_FT_RAID0) || (m == RIS_FT_RAID0 && mirror_o)));
  if (!levels) return refuse("the levels do not allow a resync", q.u);
  if (v_ld.get<ris_ld::volume_state>() == VOLUME_STATE_UNUSED)
    return refuse("the second unit is unused", q.u);
  if (v_ld.get<ris_ld::offset_to_data>() != ld.get<ris_ld::offset_to_data>() ||
      v_ld.get<ris_ld::blocks_on_volume>() != ld.get<ris_ld::blocks_on_volume>() ||
      v_ld.get<ris_ld::primary_drive_count>() != ld.get<ris_ld::primary_drive_count>() ||
      v_ld.get<ris_ld::blocks_per_row>() != ld.get<ris_ld::blocks_per_row>() ||
      v_ld.get<ris_ld::blk_size_shift_factor>() != ld.get<ris_ld::blk_size_shift_factor>() ||
      v_ld.get<ris_ld::blocks_per_drive>() != ld.get<ris_ld::blocks_per_drive>() ||
      v_ld.get<ris_ld::drive_type_mix_allowance>() != ld.get<ris_ld::drive_type_mix_allowance>())
    return refuse("the two units' geometries differ", q.u);
  for (ris_ld_cview x : {ld, v_ld})
    for (u32 i = 0; i < ris_members(x); ++i)
      if (!map_bit(setcfg.drive_map, x.get<ris_ld::drive_map>(i)))
        return refuse("a member is not in the new map", q.u);
  if (ris_expand_pending(q.v)) return refuse("the second unit's expansion is pending", q.u);
  return true;
}

// Step 6 and the spares: u's layout fields from the new buffer.
void relayout(const split_request& q, ris_rec_view rec, ris_ld_view ld) {
  const config_buffer_cview b{q.buffer};
  ld.set<ris_ld::configuration_signature>(rec.get<ris_arr::configuration_signature>());
  ld.set<ris_ld::split_config_sig>(b.get<cfgbuf::split_config_sig>());
  ld.set<ris_ld::physical_drive_count>(static_cast<u8>(setcfg.physical_drive_count));
  ld.set<ris_ld::fault_tolerance_mode>(q.t);
  ld.set<ris_ld::primary_drive_count>(static_cast<u8>(setcfg.primary_drive_count));
  const u32 npg = ld.get<ris_ld::num_parity_groups>() ? ld.get<ris_ld::num_parity_groups>() : 1;
  const u32 dppg = setcfg.physical_drive_count / npg;
  ld.set<ris_ld::drives_per_parity_group>(static_cast<u8>(dppg));
  ld.set<ris_ld::parity_drive_count>(
      static_cast<u8>(dppg > setcfg.primary_drive_count ? dppg - setcfg.primary_drive_count : 0));
  if ((q.t == RIS_FT_RAID1 || q.t == RIS_FT_NWAY) && setcfg.primary_drive_count)
    ld.set<ris_ld::raid1>(
        static_cast<u8>(setcfg.physical_drive_count / setcfg.primary_drive_count));
  std::memcpy(ld.at<ris_ld::scratch_pad>(), b.at<cfgbuf::scratch_pad>(), ris_ld::scratch_pad::size);
  clear_replaced_marked_ok(ld);

  if (ld.get<ris_ld::spare_assignment_map>(0) != setcfg.spare_map[0] ||
      ld.get<ris_ld::spare_assignment_map>(1) != setcfg.spare_map[1]) {
    ld.set<ris_ld::spare_assignment_map>(0, setcfg.spare_map[0]);
    ld.set<ris_ld::spare_assignment_map>(1, setcfg.spare_map[1]);
    for (u32 d = 0; d < RIS_DRIVES; ++d)
      if (!map_bit(setcfg.spare_map, ld.get<ris_ld::spare_map>(d)))
        ld.set<ris_ld::spare_map>(d, static_cast<u8>(d));
    const u8 status = ld.get<ris_ld::spare_status>();
    ld.set<ris_ld::spare_status>(
        setcfg.spare_count ? static_cast<u8>(status | SPARE_STATUS_ASSIGNED) : 0);
  }
}

// Step 8: v becomes a RAID 0 of the drives that leave u.
void split_off(const split_request& q, ris_rec_view rec, u32 P0, u32 Q0, u32 m) {
  const ris_lu_view ue = ris_unit(rec, q.u), ve = ris_unit(rec, q.v);
  const ris_ld_view ld = ris_cfg(ue), vd = ris_cfg(ve);
  const config_buffer_cview b{q.buffer};
  ld.set<ris_ld::unit_flags>(0);
  std::memcpy(vd.p, ld.p, LOGICAL_DATA_SIZE);
  const u32 kept_count = setcfg.physical_drive_count;
  const u32 v_count = P0 > kept_count ? P0 - kept_count : 0;
  vd.set<ris_ld::physical_drive_count>(static_cast<u8>(v_count));
  vd.set<ris_ld::fault_tolerance_mode>(RIS_FT_RAID0);
  vd.set<ris_ld::parity_drive_count>(0);
  vd.set<ris_ld::primary_drive_count>(static_cast<u8>(v_count));
  vd.set<ris_ld::drives_per_parity_group>(static_cast<u8>(v_count));
  vd.set<ris_ld::configuration_signature>(ld.get<ris_ld::split_config_sig>());
  vd.set<ris_ld::split_config_sig>(ld.get<ris_ld::configuration_signature>());
  vd.at<ris_ld::surface>()[0] = b.get<cfgbuf::surface_analysis_control>();
  vd.set<ris_ld::bios_disable>(b.get<cfgbuf::bios_disable>());

  // Position j of copy k is member j + p x k; what stays is packed copy by copy, what leaves is
  // v's member j. A RAID 1 (or RAID 5+1) has two copies of P0 / 2 positions.
  u8 old_map[ris_ld::drive_map::count];
  std::memcpy(old_map, ld.at<ris_ld::drive_map>(), sizeof old_map);
  const u32 copies = m == RIS_FT_NWAY ? (Q0 ? P0 / Q0 : 0) : 2;
  const u32 p = m == RIS_FT_NWAY ? Q0 : P0 / 2;
  for (u32 j = 0; j < p; ++j) {
    u32 l = 0;
    for (u32 k = 0; k < copies && j + p * k < P0; ++k) {
      const u8 d = old_map[j + p * k];
      if (map_bit(setcfg.drive_map, d)) {
        ld.set<ris_ld::drive_map>(j + p * l++, d);
        vd.set<ris_ld::spare_map>(d, d);
      } else {
        vd.set<ris_ld::drive_map>(j, d);
        vd.set<ris_ld::spare_map>(d, ld.get<ris_ld::spare_map>(d));
        ld.set<ris_ld::spare_map>(d, d);
      }
    }
  }
  cache_ris.invalidate_cache_for_volume(q.v);
  set_unit_bit<ris_ctlr::cache_disable_map>(rec, q.v,
                                            unit_bit<ris_ctlr::cache_disable_map>(rec, q.u));
  ve.set<ris_lu::volume_identifier>(0xFFFFFFFF);
  generate_default_volume_label(q.v);
  generate_page83_data(vd.at<ris_ld::page_83_data>(), rec.get<ris_arr::configuration_signature>());
  rec.set<ris_arr::logical_unit_count>(static_cast<u8>(rec.get<ris_arr::logical_unit_count>() + 1));
  vd.set<ris_ld::volume_state>(VOLUME_STATE_UNUSED);
  (void)change_volume_state(q.v, ld.get<ris_ld::volume_state>());
  update_logical_unit_state(q.u);
  update_logical_unit_state(q.v);
  (void)SetPendingUAcondition(q.v, UA_CONFIG_CHANGED);
}

// Step 9: v's members join u as its further copies, to be rebuilt; one of the two units goes.
void resync(const split_request& q, ris_rec_view rec) {
  const ris_lu_view ue = ris_unit(rec, q.u), ve = ris_unit(rec, q.v);
  const ris_ld_view ld = ris_cfg(ue), vd = ris_cfg(ve);
  const config_buffer_cview b{q.buffer};
  const u32 n = setcfg.physical_drive_count;
  const u32 copies = ld.get<ris_ld::raid1>() ? ld.get<ris_ld::raid1>() : 2;
  u32 start, w;
  if (vd.get<ris_ld::fault_tolerance_mode>() == RIS_FT_RAID0) {
    w = n / copies;
    start = n - w;
  } else {
    start = n / copies;
    w = n - start;
  }
  const u32 v_members = ris_members(vd);
  for (u32 i = 0; i < w && i < v_members && start + i < ris_ld::drive_map::count; ++i) {
    const u8 d = vd.get<ris_ld::drive_map>(i);
    ld.set<ris_ld::drive_map>(start + i, d);
    ld.set<ris_ld::drive_state>(d,
                                drive_is_present(d) ? member_state::rebuild : member_state::failed);
  }
  cache_ris.invalidate_cache_for_volume(q.v);
  ld.set<ris_ld::bios_disable>(b.get<cfgbuf::bios_disable>());
  update_global_drive_states();
  if (q.flags & cfgbuf::RESYNC_TAKE_IDENTITY) {
    std::memcpy(ld.at<ris_ld::page_83_data>(), vd.at<ris_ld::page_83_data>(), LD_PAGE_83_SIZE);
    std::memcpy(ue.at<ris_lu::volume_label>(), ve.at<ris_lu::volume_label>(),
                ris_lu::volume_label::size);
    ue.set<ris_lu::volume_identifier>(ve.get<ris_lu::volume_identifier>());
    std::memset(vd.at<ris_ld::page_83_data>(), 0, LD_PAGE_83_SIZE);
  }
  u32 gone = q.v, joined = q.u;
  if (q.flags & cfgbuf::RESYNC_KEEP_SECOND_NUMBER) {
    std::memcpy(ve.p, ue.p, ris_lu::SIZE);
    bkgnd_host.surface_restart();
    sldd[q.v].media_exchanged = sldd[q.u].media_exchanged;
    copy_unit_bits(rec, q.v, rec, q.u);
    gone = q.u;
    joined = q.v;
  }
  delete_unit(gone);
  update_logical_unit_state(joined);
  __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
}

bool run_split_resync(logical_request* L, split_request& q, u8* buffer) {
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec.p) return refuse("no configuration", q.u);
  if (ris_expand_pending(q.u)) return refuse("its expansion is pending", q.u);
  IoPathVars.volume_io_seen.store(1, std::memory_order_relaxed);
  (void)bmic_fetch_parse_data(L, buffer, CONFIG_BUFFER_SIZE);
  const config_buffer_cview b{buffer};
  q.v = b.get<cfgbuf::split_volume_number>();
  q.buffer = buffer;
  if (q.v >= RIS_UNITS || q.v == q.u)
    return refuse("the second unit is out of range or the unit itself", q.u);
  // A buffer without drives asks SET_CONFIG for a deletion and derives nothing to compare with.
  if (b.get<cfgbuf::logical_unit_physical_drive_count>() == 0)
    return refuse("the new layout names no drive", q.u);
  if (!configuration_buffer_valid(buffer)) return refuse("the new layout is not valid", q.u);
  q.flags = L->command == BMIC_SPLIT_RESYNC ? b.get<cfgbuf::split_up_flags>() : 0;
  q.t = static_cast<u8>(b.get<cfgbuf::fault_tolerance_mode>());
  const ris_ld_cview ld{ris_cfg(ris_unit(rec, q.u)).p}, v_ld{ris_cfg(ris_unit(rec, q.v)).p};
  if (setcfg.drive_offset != ld.get<ris_ld::offset_to_data>() ||
      setcfg.blocks_on_volume != ld.get<ris_ld::blocks_on_volume>())
    return refuse("the new layout's data range differs", q.u);
  if (q.flags & cfgbuf::SPLIT_MIRROR) {
    if (!split_checks(q, ld, v_ld)) return false;
  } else if ((q.flags & cfgbuf::RESYNC_CHECKED) && !resync_checks(q, ld, v_ld)) {
    return false;
  }
  return true;
}

}  // namespace

u32 bmic_split_or_resync_mirrored_volumes(logical_request* L) {
  split_request q{};
  q.u = L->unit;
  u8 buffer[CONFIG_BUFFER_SIZE] = {};
  if (q.u >= RIS_UNITS || !run_split_resync(L, q, buffer)) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  (void)quiesce_other_host_requests(L, 1);
  set_volume_raid_offload_allowed(q.u, 0);
  bkgnd_pal.background_suspend();
  {
    mrv_guard lock;
    const ris_rec_view rec = ris_view_of(ris_current());
    rec.set<ris_arr::configuration_signature>(
        config_buffer_cview{buffer}.get<cfgbuf::configuration_signature>());
    swapped_cables = 0;
    more_swapped_cables = 0;
    const ris_ld_view ld = ris_cfg(ris_unit(rec, q.u));
    const u32 P0 = ris_members(ld), Q0 = ld.get<ris_ld::primary_drive_count>();
    const u32 m = ld.get<ris_ld::fault_tolerance_mode>();
    relayout(q, rec, ld);
    if (q.flags & cfgbuf::SPLIT_MIRROR)
      split_off(q, rec, P0, Q0, m);
    else
      resync(q, rec);
    relay_cache(rec);
    cache_host.write_config_signature();
    ris_track_configuration_change(0);
  }
  clear_abnormal_state();
  update_last_unit_in_use();
  update_unit_to_array();
  save_ris();
  update_drive_leds(DRIVE_LEDS_ALL);
  bkgnd_pal.background_resume();
  UART_Print(0, "split_resync: U%02u %s U%02u\n", q.u,
             (q.flags & cfgbuf::SPLIT_MIRROR) ? "split into itself and" : "joined with", q.v);
  return 1;
}

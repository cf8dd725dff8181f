#include "firmware/bkgnd/rebuild.h"

#include <bit>
#include <cstring>

#include "firmware/bkgnd/rebuild_quiesce.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/io/copy_compare.h"
#include "firmware/io/geometry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/media_remap.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/volume_zones.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi_cdb.h"
#include "interface/byteorder.h"

rebuild_vars RebuildVars = {};

namespace {

constexpr u8 NONE = REBUILD_NO_DRIVE;
constexpr u32 WIDE_VIEW = 0xFFFFFFFF;
constexpr u8 FT_HIGHEST = 7;

// unit_flags bits.
constexpr u8 UF_REBUILD_ABORTED = 0x01;
constexpr u8 UF_TARGET_FAILED = 0x02;
constexpr u8 UF_ZONES_SKIPPED = 0x10;
// drive_cfg_flags bits the rebuild reads.
constexpr u8 DCF_KEEP_CHECKPOINT_WITH_WRITE_CACHE = 0x01;
constexpr u8 DCF_NEVER_SKIP_ZONES = 0x08;
constexpr u8 DCF_ZONES_BY_WRITES = 0x10;
constexpr u8 DCF_SPARE_AFTER_PREDICTIVE = 0x80;
// surface byte 0 bits.
constexpr u8 SURF0_NO_PERIODIC_COMPARE = 0x08;
constexpr u8 SURF0_NO_ZONE_SKIP = 0x10;
// More mode-0 (copy) iterations than this and the next one compares first.
constexpr u32 COPIES_BEFORE_COMPARE = 99;
constexpr u32 ITERATION_COPY = 0;
constexpr u32 ITERATION_COMPARE = 1;
// Monitor counters of the target.
constexpr u32 MP_REBUILDS_COMPLETED = 15;
constexpr u32 MP_REBUILD_TARGET_FAILURES = 17;
// Failure reasons.
constexpr u8 FAIL_REASON_REBUILD_TARGET_FAILED = 17;
constexpr u8 FAIL_REASON_REPLACED_BY_SPARE = 55;
// Events (unit class).
constexpr u16 EVENT_SUBCLASS_UNIT_REBUILD = 0;
constexpr u16 EVENT_SUBCLASS_UNIT_MEDIA = 1;
constexpr u16 EVENT_DETAIL_REBUILD_ABORTED = 2;
constexpr u16 EVENT_DETAIL_REBUILD_TARGET_FAILED = 3;
constexpr u16 EVENT_DETAIL_BLOCKS_MARKED_BAD = 1;
// mark_bad_permanently's long-sector buffer, in sectors.
constexpr u32 MARK_BAD_BUFFER_SECTORS = 2;

// The running flag publishes the target and unit of `rp` to the queries of other tasks; the
// progress fields change while it runs and are read and written whole.
bool rebuild_running() { return IoPathVars.rebuild_running.load(std::memory_order_acquire) != 0; }
void set_rebuild_running(bool on) {
  IoPathVars.rebuild_running.store(on ? 1 : 0, std::memory_order_release);
  RunFlags.rebuild_in_progress.store(on ? 1 : 0, std::memory_order_relaxed);
}
void set_current(u64 block) { __atomic_store_n(&rp.large_current_block, block, __ATOMIC_RELAXED); }
void set_left(u64 blocks) {
  __atomic_store_n(&rp.big_blocks_left_to_rebuild, blocks, __ATOMIC_RELAXED);
}
u64 current_now() { return __atomic_load_n(&rp.large_current_block, __ATOMIC_RELAXED); }
u64 left_now() { return __atomic_load_n(&rp.big_blocks_left_to_rebuild, __ATOMIC_RELAXED); }

u64 le64_at(const u8* cfg, u32 offset) { return zbytes::le64(cfg + offset); }
u32 strip_of(const u8* cfg) { return zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR); }

bool drive_index_ok(u8 d) { return d < RIS_DRIVES; }
bool member_is(const u8* cfg, u8 d, member_state s) {
  return drive_index_ok(d) && ld_member_state(cfg, d) == s;
}
// Hot plug and the PAL's event task change presence under the global lock.
bool drive_absent(u8 d) {
  const drive_parms* p = drive_index_ok(d) ? drive_record(d) : nullptr;
  mrv_guard lock;
  return !p || !p->drive_present;
}

// The target's hot-plug count moved on since the rebuild took it.
bool target_reinserted(u8 d) {
  mrv_guard lock;
  return drive_index_ok(d) && drive_params[d].hot_plugs != RebuildVars.hot_plugs;
}

// The 32-bit views of the progress: both all ones once the data area's end passes 32 bits.
void update_progress_views() {
  const u8* cfg = rp_logical;
  const bool wide =
      !cfg || le64_at(cfg, LD_OFFSET_TO_DATA) + le64_at(cfg, LD_BLOCKS_PER_DRIVE) > WIDE_VIEW;
  RebuildVars.current_block = wide ? WIDE_VIEW : static_cast<u32>(rp.large_current_block);
  RebuildVars.blocks_left = wide ? WIDE_VIEW : static_cast<u32>(rp.big_blocks_left_to_rebuild);
}

// 16 conditions changed, or 8 when the target is gone and the unit runs degraded without it.
u32 changed_status() {
  const u8* cfg = rp_logical;
  if (cfg && drive_absent(rp.drive_rebuilding) &&
      ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_DEGRADED)
    return REBUILD_TARGET_FAILED;
  return REBUILD_CONDITIONS_CHANGED;
}

// 0 while the running rebuild may go on.
u32 check_still_valid() {
  const u8* cfg = rp_logical;
  const u8 t = rp.drive_rebuilding;
  const bool ok =
      cfg && drive_index_ok(t) && ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_REBUILDING &&
      (rp.source_drive == NONE || member_is(cfg, rp.source_drive, member_state::good)) &&
      member_is(cfg, t, member_state::rebuild) &&
      drive_params[t].hot_plugs == RebuildVars.hot_plugs &&
      (!rp.spare_rebuild ||
       (drive_index_ok(rp.replaced_member) && ld_spare_entry(cfg, rp.replaced_member) == t));
  return ok ? 0 : changed_status();
}

// Whole strips up to 2,048 blocks that fit the largest sector buffer (for parity levels, one
// buffer per data member).
u32 iteration_block_count(const u8* cfg, u32 largest) {
  const u32 strip = strip_of(cfg);
  if (strip == 0) return 1;
  const u8 ft = ld_byte(cfg, LD_FAULT_TOLERANCE_MODE);
  const u32 primary = ld_byte(cfg, LD_PRIMARY_DRIVE_COUNT);
  u32 ibc = strip;
  if (ibc < REBUILD_MAX_RANGE_BLOCKS) {
    for (;;) {
      const u32 grown = ibc + strip;
      if (grown > REBUILD_MAX_RANGE_BLOCKS) break;
      if (ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID51) {
        if (u64{grown} * primary >= largest) break;
      } else if (ft == FT_RAID6) {
        break;
      } else if (grown > largest) {
        break;
      }
      ibc = grown;
    }
  }
  if (largest < ibc) {
    ibc = largest;
    while (ibc > 1 && strip % ibc != 0) --ibc;
  }
  return ibc ? ibc : 1;
}

void refresh_leds(u32 drive) { update_drive_leds(drive); }

u32 call_iteration() {
  const u8* cfg = rp_logical;
  const u8 ft = cfg ? ld_byte(cfg, LD_FAULT_TOLERANCE_MODE) : 0xFF;
  if (ft > FT_HIGHEST || !raid_api[ft].rebuild_iteration) return COC_NOT_POSSIBLE;
  return raid_api[ft].rebuild_iteration();
}

// The engines OR their status bits: a range that met a gone drive or a failed write together with
// another problem ends the rebuild for the gone drive or the write, not as an unknown status.
u32 normalised(u32 r) {
  if (r & COC_NOT_POSSIBLE) return REBUILD_CONDITIONS_CHANGED;
  if (r & COC_WRITE_FAILED) return REBUILD_TARGET_FAILED;
  return r;
}

// The stripe-logical block of a drive block of the unit, for events (the drive block's row).
u64 stripe_logical(u64 drive_block) {
  const u64 l = map_physical_block_to_stripe_logical_block(drive_block, rp_logical);
  return l == GEOMETRY_NO_BLOCK ? 0 : l;
}

// Step 3: when the whole range lies in zones the host never wrote (or never touched), the range
// is passed over and the progress jumps to the next zone. True: the iteration counts as done.
bool skip_unwritten_zones(u8* cfg, u32 ibc) {
  const u8 dcf = ris_drive_cfg_flags();
  const u16 not_written = ld_word(cfg, LD_NO_WRITE_YET_ZONES);
  if ((dcf & DCF_NEVER_SKIP_ZONES) || not_written == 0 ||
      (ld_byte(cfg, LD_SURFACE) & SURF0_NO_ZONE_SKIP))
    return false;
  const u32 strip = strip_of(cfg);
  const u32 span = ibc <= strip ? zbytes::le32(cfg + LD_BLOCKS_PER_ROW)
                                : ibc * ld_byte(cfg, LD_PRIMARY_DRIVE_COUNT) *
                                      ld_byte(cfg, LD_NUM_PARITY_GROUPS);
  const u64 first = map_physical_block_to_stripe_logical_block(rp.large_current_block, cfg);
  if (first == GEOMETRY_NO_BLOCK || span == 0) return false;
  const u16 zones = map_lba_range_to_nwy_zones(cfg, first, span);
  const u16 reference =
      (dcf & DCF_ZONES_BY_WRITES) ? not_written : ld_word(cfg, LD_NO_ACCESS_YET_ZONES);
  if (zones == 0 || (zones & reference) != zones) return false;
  {
    mrv_guard lock;
    ld_set_byte(cfg, LD_UNIT_FLAGS, ld_byte(cfg, LD_UNIT_FLAGS) | UF_ZONES_SKIPPED);
  }
  const u64 offset = le64_at(cfg, LD_OFFSET_TO_DATA);
  const u64 end = offset + le64_at(cfg, LD_BLOCKS_PER_DRIVE);
  const u32 next_zone = 16 - static_cast<u32>(std::countl_zero(zones));
  u64 v = end;
  if (next_zone < 16) {
    const u64 lba = map_nwy_zone_to_starting_lba(cfg, static_cast<u8>(next_zone));
    if (lba < le64_at(cfg, LD_BLOCKS_ON_VOLUME)) {
      const u64 drive_block = map_stripe_logical_block_to_physical_block(lba, cfg);
      if (drive_block != GEOMETRY_NO_BLOCK && drive_block >= offset)
        v = offset + (drive_block - offset) / ibc * ibc;
    }
  }
  if (v >= end || v - offset >= le64_at(cfg, LD_BLOCKS_PER_DRIVE)) {
    // The jump passes the end: only the last range is left, and it counts as done.
    set_current(end - ibc);
    set_left(ibc);
  } else if (v > rp.large_current_block + ibc) {
    const u64 moved = v - ibc - rp.large_current_block;
    set_current(rp.large_current_block + moved);
    set_left(rp.big_blocks_left_to_rebuild - moved);
  }
  return true;
}

// Step 5 for unreadable data: the range is rebuilt block by block by copy; each block that cannot
// be read is marked bad on the target. 0 when the range was walked to its end.
u32 rebuild_range_block_by_block() {
  const u64 first = rp.large_current_block;
  const u32 ibc = rp.iteration_block_count;
  const u32 mode = rp.compare_mode;
  rp.compare_mode = ITERATION_COPY;
  rp.iteration_block_count = 1;
  u32 marked = 0;
  u32 result = 0;
  xr_buffer buffer;
  u8* long_sector = nullptr;
  logical_request* l = nullptr;
  for (u64 b = first; b < first + ibc; ++b) {
    set_current(b);
    const u32 r = normalised(call_iteration());
    if (r == COC_OK) continue;
    if (r != COC_SOURCE_READ_ERROR) {
      result = r;
      break;
    }
    if (!long_sector) long_sector = buffer.take(MARK_BAD_BUFFER_SECTORS);
    if (!l) l = alloc_logical_request();
    if (!long_sector || !l ||
        mark_bad_permanently(rp.drive_rebuilding, b, 0, 0, l, long_sector) != MARK_BAD_DONE) {
      result = REBUILD_UNREADABLE;
      break;
    }
    ++marked;
    {
      mrv_guard lock;
      u8* cfg = rp_logical;
      ld_set_byte(cfg, LD_SURFACE + 1, ld_byte(cfg, LD_SURFACE + 1) | SURFACE_FLAG_READ_ERROR);
    }
  }
  if (l) free_logical_request(l);
  set_current(first);
  rp.iteration_block_count = ibc;
  // After unreadable data the copying goes on without the periodic compare first.
  rp.compare_mode = mode == ITERATION_COMPARE ? ITERATION_COPY : mode;
  RebuildVars.mode0_iterations = 0;
  if (marked) {
    const u64 lba = stripe_logical(first);
    const u8* cfg = rp_logical;
    const u32 span = ibc <= strip_of(cfg) ? zbytes::le32(cfg + LD_BLOCKS_PER_ROW)
                                          : ibc * ld_byte(cfg, LD_PRIMARY_DRIVE_COUNT) *
                                                ld_byte(cfg, LD_NUM_PARITY_GROUPS);
    _log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_UNIT_MEDIA, EVENT_DETAIL_BLOCKS_MARKED_BAD, rp.unit,
               lba >> 32, static_cast<u32>(lba), span, 0);
  }
  return result;
}

// Step 5: one iteration with the mode rules. The iteration's status.
u32 run_iteration() {
  for (;;) {
    const u32 r = normalised(call_iteration());
    if (r == COC_SOURCE_READ_ERROR) return rebuild_range_block_by_block();
    rebuild_quiesce_iteration_started();
    if (rp.compare_mode == ITERATION_COMPARE) {
      if (r & (COC_TARGET_READ_ERROR | COC_DIFFERENT)) {
        // The range differs: it is copied at once.
        RebuildVars.mode0_iterations = 0;
        rp.compare_mode = ITERATION_COPY;
        continue;
      }
      if (r == COC_OK) ++RebuildVars.mode1_clean;
    } else {
      ++RebuildVars.mode0_iterations;
    }
    return r;
  }
}

// Console and checkpoint line of a step that returns.
void checkpoint() {
  const u8* cfg = rp_logical;
  const u8 t = rp.drive_rebuilding;
  const u64 per_drive = le64_at(cfg, LD_BLOCKS_PER_DRIVE);
  const u32 done =
      per_drive ? 1000 - static_cast<u32>(rp.big_blocks_left_to_rebuild * 1000 / per_drive) : 0;
  const bool write_cache = drive_params[t].write_cache_is_enabled != 0;
  const bool start_over =
      write_cache && !(ris_drive_cfg_flags() & DCF_KEEP_CHECKPOINT_WITH_WRITE_CACHE);
  UART_Print(0,
             "Rebuild progress U%02u D%03u: 0x%llX blocks remaining, %u.%1u%% complete (will %s "
             "if reset)\n",
             rp.unit, t, static_cast<unsigned long long>(rp.big_blocks_left_to_rebuild), done / 10,
             done % 10, start_over ? "START OVER" : "continue");
  (void)synchronize_drive_cache(t, 0, 0);
  {
    mrv_guard lock;
    if (start_over)
      rebuild_checkpoint_clear();
    else
      rebuild_checkpoint_store();
  }
  save_ris();
}

void end_rebuild(u32 status) {
  u8* cfg = rp_logical;
  const u8 unit = rp.unit;
  const u8 t = rp.drive_rebuilding;
  set_left(0);
  update_progress_views();
  UART_Print(0, "Ending rebuild U%02u D%03u status=0x%X\n", unit, t, status);
  refresh_leds(t);
  configure_drive_cache(t, nullptr);
  bool spare_request = false;
  bool fail_replaced = false;
  const bool spare = rp.spare_rebuild != 0;
  const u8 replaced = rp.replaced_member;
  {
    // The running flag stays set until the unit's state is settled below: a host that sees the
    // unit REBUILDING reads its target and progress while the flag is set, and would otherwise
    // find a rebuilding unit without either.
    mrv_guard lock;
    if (RebuildVars.manual) RebuildVars.forced = 0;
    rebuild_checkpoint_clear();
    ld_set_byte(cfg, ris_ld::spare_status::offset,
                ld_byte(cfg, ris_ld::spare_status::offset) &
                    static_cast<u8>(~(SPARE_STATUS_COPYING | SPARE_STATUS_COPY_FROM_GOOD)));
  }
  switch (status) {
    case REBUILD_DONE: {
      {
        mrv_guard lock;
        const drive_parms* d = drive_record(t);
        spare_request = (ris_drive_cfg_flags() & DCF_SPARE_AFTER_PREDICTIVE) && d &&
                        d->predictive_failure_logged && ld_spare_entry(cfg, t) == t &&
                        member_is(cfg, t, member_state::rebuild);
        ld_set_member_state(cfg, t, member_state::good);
      }
      update_logical_unit_state(unit);
      if (RebuildVars.manual && ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_REBUILDING)
        (void)change_volume_state(unit, VOLUME_STATE_NEEDS_REBUILD);
      diag_drive.mp_add(t, MP_REBUILDS_COMPLETED, 1);
      fail_replaced = spare && drive_index_ok(replaced) &&
                      !member_is(cfg, replaced, member_state::failed) &&
                      can_mark_drive_failed(replaced) != 0;
      if (fail_replaced) fail_drive(replaced, nullptr, FAIL_REASON_REPLACED_BY_SPARE);
      if (spare_request) activate_spare_needed(unit);
      break;
    }
    case REBUILD_UNREADABLE: {
      mrv_guard lock;
      ld_set_byte(cfg, LD_UNIT_FLAGS, ld_byte(cfg, LD_UNIT_FLAGS) | UF_REBUILD_ABORTED);
    }
      (void)change_volume_state(unit, VOLUME_STATE_NEEDS_REBUILD);
      update_logical_unit_state(unit);
      _log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_UNIT_REBUILD, EVENT_DETAIL_REBUILD_ABORTED, unit,
                 t, RebuildVars.read_error, 0, 0);
      if (rp.source_drive == NONE || member_is(cfg, rp.source_drive, member_state::good))
        RebuildVars.aborted_map[t >> 4] |= static_cast<u16>(1u << (t & 15));
      break;
    case REBUILD_TARGET_FAILED: {
      mrv_guard lock;
      ld_set_byte(cfg, LD_UNIT_FLAGS, ld_byte(cfg, LD_UNIT_FLAGS) | UF_TARGET_FAILED);
    }
      diag_drive.mp_add(t, MP_REBUILD_TARGET_FAILURES, 1);
      _log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_UNIT_REBUILD, EVENT_DETAIL_REBUILD_TARGET_FAILED,
                 unit, t, t, 0, 0);
      // A target pulled and put back (or replaced) since the rebuild began is a new insertion
      // that did nothing wrong: only the drive the rebuild wrote to is failed.
      if (!drive_absent(t) && !target_reinserted(t))
        fail_drive(t, nullptr, FAIL_REASON_REBUILD_TARGET_FAILED);
      break;
    case REBUILD_CONDITIONS_CHANGED:
      update_logical_unit_state(unit);
      break;
    default:
      HAL_LockUp(LU_REBUILD_BAD_STATUS, status, nullptr, __func__, __FILE__, __LINE__);
      return;
  }
  {
    mrv_guard lock;
    set_rebuild_running(false);
    rp.drive_rebuilding = NONE;
  }
  RebuildVars.last_status = status;
  ++RebuildVars.rebuilds_ended;
  check_rebuild_qdepth();
  save_ris();
  update_drive_leds(DRIVE_LEDS_ALL);
  if (RebuildVars.manual) {
    u8 needed = 0;
    for (u32 u = 0; u < RIS_UNITS; ++u)
      needed |= get_logical_volume_state(u) == VOLUME_STATE_NEEDS_REBUILD;
    __atomic_store_n(&rebuild_needed, static_cast<u8>(needed), __ATOMIC_RELAXED);
  }
}

// Steps 1 to 8 of a running rebuild, until the step's time is up.
void run_step() {
  u8* cfg = rp_logical;
  const u32 began = OS_time_get();
  for (;;) {
    if (const u32 invalid = check_still_valid()) {
      end_rebuild(invalid);
      return;
    }
    u32& ibc = rp.iteration_block_count;
    if (rp.big_blocks_left_to_rebuild < ibc) ibc = static_cast<u32>(rp.big_blocks_left_to_rebuild);
    u32 r = COC_OK;
    if (!skip_unwritten_zones(cfg, ibc)) {
      if (!(ld_byte(cfg, LD_SURFACE) & SURF0_NO_PERIODIC_COMPARE) &&
          RebuildVars.mode0_iterations > COPIES_BEFORE_COMPARE)
        rp.compare_mode = ITERATION_COMPARE;
      r = run_iteration();
    }
    if (const u32 invalid = check_still_valid()) {
      end_rebuild(invalid);
      return;
    }
    if (r != COC_OK) {
      end_rebuild(r == REBUILD_CONDITIONS_CHANGED ? changed_status() : r);
      return;
    }
    set_left(rp.big_blocks_left_to_rebuild - ibc);
    set_current(rp.large_current_block + ibc);
    update_progress_views();
    rebuild_quiesce_count_blocks(ibc);
    if (rp.big_blocks_left_to_rebuild == 0) {
      end_rebuild(REBUILD_DONE);
      return;
    }
    if (OS_time_get() - began > REBUILD_STEP_TICKS && !rebuild_hold_window_open()) break;
  }
  const u32 saved = last_save_ris_time.load();
  if (saved == 0 || OS_time_get() - saved >= REBUILD_CHECKPOINT_TICKS) checkpoint();
}

void start_unit(u32 unit, u8* cfg) {
  const u8 t = rp.drive_rebuilding;
  rp.unit = static_cast<u8>(unit);
  {
    mrv_guard lock;
    if (rp.spare_rebuild) {
      u8 ss = ld_byte(cfg, ris_ld::spare_status::offset) | SPARE_STATUS_COPYING;
      if (!member_is(cfg, rp.replaced_member, member_state::failed))
        ss |= SPARE_STATUS_COPY_FROM_GOOD;
      ld_set_byte(cfg, ris_ld::spare_status::offset, ss);
    }
    set_left(le64_at(cfg, LD_BLOCKS_PER_DRIVE));
    set_current(le64_at(cfg, LD_OFFSET_TO_DATA));
    update_progress_views();
  }
  rp.iteration_block_count = iteration_block_count(cfg, RebuildVars.largest_alloc);
  rp.compare_mode = ITERATION_COMPARE;
  RebuildVars.mode1_clean = 0;
  RebuildVars.mode0_iterations = 0;
  RebuildVars.read_error = 0;
  RebuildVars.hot_plugs = drive_params[t].hot_plugs;
  RebuildVars.start_tick = OS_time_get();
  {
    mrv_guard lock;
    ld_set_byte(cfg, LD_UNIT_FLAGS,
                ld_byte(cfg, LD_UNIT_FLAGS) &
                    static_cast<u8>(~(UF_REBUILD_ABORTED | UF_TARGET_FAILED | UF_ZONES_SKIPPED)));
  }
  // The progress is complete before the flag publishes it, and the flag is set before the unit
  // shows REBUILDING: a host that sees the state finds this rebuild's target and progress, never
  // none (the save below takes a while) nor the previous rebuild's.
  set_rebuild_running(true);
  (void)change_volume_state(unit, VOLUME_STATE_REBUILDING);
  UART_Print(0, "Starting rebuild U%02u D%03u ibc=%u\n", unit, t, rp.iteration_block_count);
  ++RebuildVars.rebuilds_started;
  save_ris();
  check_rebuild_qdepth();
  refresh_leds(t);
  RebuildVars.background_unit = static_cast<s32>(unit);
  configure_drive_cache(t, nullptr);
}

// The unit's layout that the rebuild works on (its previous layout while its expansion waits).
u8* unit_layout(u32 unit) { return get_logical_data(unit); }

bool checkpoint_unit_waits() {
  const ris_rec_cview rec = ris_view_of(static_cast<const ris_record*>(ris_current()));
  const auto cp = ris_rebuild_progress(rec, 0);
  if (!cp.p || cp.get<ris_rbp::big_blocks_left_to_rebuild>() == 0) return false;
  const u8 s = get_logical_volume_state(cp.get<ris_rbp::unit>());
  return s == VOLUME_STATE_NEEDS_REBUILD || s == VOLUME_STATE_REBUILDING;
}

// The search for a unit to rebuild, starting at rp.unit.
void choose_unit() {
  if (RebuildVars.manual && !RebuildVars.forced && !checkpoint_unit_waits()) return;
  RebuildVars.largest_alloc = get_xrram_max_alloc_size_in_sectors();
  if (__atomic_load_n(&rebuild_needed, __ATOMIC_RELAXED)) {
    __atomic_store_n(&rebuild_needed, static_cast<u8>(0), __ATOMIC_RELAXED);
    RebuildVars.units_remaining = RIS_UNITS;
  }
  while (RebuildVars.units_remaining != 0) {
    const u32 unit = rp.unit % RIS_UNITS;
    rp.unit = static_cast<u8>(unit);
    u8* cfg = unit_layout(unit);
    rp.drive_rebuilding = NONE;
    rp.source_drive = NONE;
    rp.spare_rebuild = 0;
    const u8 state = cfg ? ld_byte(cfg, LD_VOLUME_STATE) : VOLUME_STATE_UNUSED;
    const u8 ft = cfg ? ld_byte(cfg, LD_FAULT_TOLERANCE_MODE) : 0xFF;
    if (state != VOLUME_STATE_UNUSED && ft <= FT_HIGHEST && raid_api[ft].rebuild_init)
      raid_api[ft].rebuild_init(cfg);
    if (ris_loaded() && cfg &&
        !(zbytes::le32(cfg + LD_MISCELLANEOUS_UNIT_FLAGS) & MUF_CONFIG_NOT_SUPPORTED) &&
        (state == VOLUME_STATE_NEEDS_REBUILD || state == VOLUME_STATE_REBUILDING) &&
        drive_index_ok(rp.drive_rebuilding)) {
      start_unit(unit, cfg);
      return;
    }
    std::memset(RebuildVars.aborted_map, 0, sizeof RebuildVars.aborted_map);
    rp.unit = static_cast<u8>((unit + 1) % RIS_UNITS);
    rp.drive_rebuilding = NONE;
    --RebuildVars.units_remaining;
  }
  if (!rebuild_running()) {
    RebuildVars.background_unit = -1;
    RebuildVars.aborted_map[0] = RebuildVars.aborted_map[1] = 0;
  }
}

}  // namespace

void rebuild() {
  if (!rebuild_running()) {
    choose_unit();
    if (!rebuild_running()) return;
  }
  // The unit's layout may have moved (an expansion that started or ended): take it afresh. The
  // host's unit-status reply reads the pointer while the rebuild runs.
  if (u8* cfg = unit_layout(rp.unit); cfg && cfg != rp_logical)
    __atomic_store_n(&rp_logical, cfg, __ATOMIC_RELEASE);
  run_step();
}

void rebuild_restart() {
  RebuildVars.units_remaining = 0;
  if (!ris_loaded()) return;
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    u8* cfg = unit_layout(u);
    if (!cfg) continue;
    const u8 s = ld_byte(cfg, LD_VOLUME_STATE);
    if (s == VOLUME_STATE_REBUILDING) {
      mrv_guard lock;
      ld_set_byte(cfg, LD_VOLUME_STATE, VOLUME_STATE_NEEDS_REBUILD);
    } else if (s == VOLUME_STATE_OK) {
      // A member, or the spare standing in for one, still to be rebuilt.
      bool rebuilding_member = false;
      const u32 members = ld_byte(cfg, LD_PHYSICAL_DRIVE_COUNT);
      for (u32 i = 0; i < members && i < LD_DRIVE_MAP_SIZE; ++i) {
        const u8 m = ld_byte(cfg, LD_DRIVE_MAP + i);
        if (!drive_index_ok(m)) continue;
        const u8 sp = ld_spare_entry(cfg, m);
        rebuilding_member |= member_is(cfg, m, member_state::rebuild) ||
                             (sp != m && member_is(cfg, sp, member_state::rebuild));
      }
      if (rebuilding_member) (void)change_volume_state(u, VOLUME_STATE_NEEDS_REBUILD);
    }
    if (ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_NEEDS_REBUILD)
      __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
  }
  std::memset(&rp, 0, sizeof rp);
  rp.drive_rebuilding = NONE;
  rp.source_drive = NONE;
  if (!rebuild_checkpoint_load()) return;
  u8* cfg = unit_layout(rp.unit);
  if (!cfg || ris_expand_pending(rp.unit) || rp.big_blocks_left_to_rebuild == 0 ||
      ld_byte(cfg, LD_VOLUME_STATE) != VOLUME_STATE_NEEDS_REBUILD) {
    std::memset(&rp, 0, sizeof rp);
    rp.drive_rebuilding = NONE;
    rp.source_drive = NONE;
    return;
  }
  rp_logical = cfg;
  RebuildVars.hot_plugs = drive_params[rp.drive_rebuilding].hot_plugs;
  RebuildVars.start_tick = OS_time_get();
  set_rebuild_running(true);
  refresh_leds(rp.drive_rebuilding);
  RebuildVars.background_unit = rp.unit;
  (void)change_volume_state(rp.unit, VOLUME_STATE_REBUILDING);
  ++RebuildVars.rebuilds_started;
  UART_Print(0, "Resuming rebuild of U%02u D%03u, 0x%llX blocks remaining.\n", rp.unit,
             rp.drive_rebuilding, static_cast<unsigned long long>(rp.big_blocks_left_to_rebuild));
}

u8 rebuild_iteration_needed(u32 idle_ticks) {
  if (rebuild_running())
    return idle_ticks != 0 || logical_io_count() == 0 || ris_rebuild_priority() != 0;
  if (!__atomic_load_n(&rebuild_needed, __ATOMIC_RELAXED) && RebuildVars.units_remaining == 0)
    return 0;
  return RebuildVars.manual ? RebuildVars.forced : 1;
}

u32 bmic_start_rebuild(logical_request*) {
  if (RebuildVars.manual) {
    if (__atomic_load_n(&rebuild_needed, __ATOMIC_RELAXED)) RebuildVars.forced = 1;
  } else {
    __atomic_store_n(&rebuild_needed, static_cast<u8>(1), __ATOMIC_RELAXED);
  }
  return 1;
}

bool drive_being_rebuilt(u32 drive) {
  return rebuild_running() && left_now() != 0 && drive == rp.drive_rebuilding;
}

u32 reading_from_rebuilt_blocks(physical_request* r) {
  if (!r || !rebuild_running() || r->drive != rp.drive_rebuilding || !r->logical ||
      r->logical->unit != rp.unit || left_now() == 0)
    return 1;
  const hw::scsi_rw_cdb c = hw::scsi_rw_decode(std::span<const u8>(r->cdb, r->cdb_length));
  if (!c.valid) return 0;
  if (c.opcode != hw::SCSI_READ_10 && c.opcode != hw::SCSI_READ_16) return 0;
  return c.lba + c.count > current_now() ? 1 : 0;
}

u32 rebuildable_replacement(u32 drive, const rebuild_progress*) {
  const u8* cfg = rp_logical;
  return cfg && drive < RIS_DRIVES && ld_member_state(cfg, drive) == member_state::rebuild &&
                 drive_rebuild_aborted(drive) == 0
             ? 1
             : 0;
}

// The copy and parity engines name the drive that could not be read; the rebuild keeps only that
// one was met.
void rebuild_set_read_error(u32) {
  if (rebuild_running()) RebuildVars.read_error = 1;
}

u32 drive_rebuild_aborted(u32 drive) {
  if (drive >= 256) return 0;
  return (RebuildVars.aborted_map[drive >> 4] >> (drive & 15)) & 1u;
}

void rebuild_reset() {
  RebuildVars = {};
  RebuildVars.background_unit = -1;
  std::memset(&rp, 0, sizeof rp);
  rp.drive_rebuilding = NONE;
  rp.source_drive = NONE;
  rp_logical = nullptr;
  rebuild_quiesce_reset();
}

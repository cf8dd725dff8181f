// Surface analysis and volume initialisation: when to scan, choosing the units, one scan step per
// call, the completion of non-blocking reads, pass completion, the balance of read sizes against
// the largest transfer buffer, and the daily pass report.
#include "firmware/bkgnd/surface.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "firmware/io/copy_compare.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"

surface_analysis_state SurfaceState;
std::atomic<u8> scan_safe_to_run{0};
std::atomic<u32> surface_analysis_countdown_timer{0};
std::atomic<u32> outstanding_non_blocking_ops{0};

namespace {

// ---- timing (ticks unless named otherwise) ---------------------------------------------------
constexpr u32 SEARCH_SPACING = 6000;             // between full candidate searches
constexpr u32 FIRST_PASS_FORCED = 2879999;       // first pass runs regardless after this
constexpr u32 SPACING_AFTER = 25920000;          // a scan is due by spacing after this
constexpr u32 LONG_NO_PASS = 17280000;           // 48 hours without a pass
constexpr u32 LONG_NO_PASS_IDLE_SCALE = 259200000;
constexpr u32 DEFAULT_DELAY = 30;                // tenths of a second
constexpr u32 FIRST_PASS_SPACING_CAP = 10;       // tenths, for delays above 49
constexpr u32 FIRST_PASS_SPACING_CAP_FROM = 50;
constexpr u32 FIRST_PASS_SPACING_DIVISOR = 5;
constexpr u32 INIT_CHECKPOINT_SPACING = 30000;   // RIS saves during an initialisation
constexpr u32 PERIODIC_SAVE_SPACING = 360000;
constexpr u32 RECHOOSE_AFTER = 120959999;        // 14 days since a unit was chosen
constexpr u32 DAILY_REPORT_SPACING = 8640000;
constexpr u32 DAILY_REPORT_EVENTS_MAX = 75;
constexpr u32 SAVE_INTERVAL_DIVISOR = 50;        // a checkpoint every 2 % of the drive
constexpr u32 TICKS_PER_TENTH = 10;
constexpr u32 CLEAN_RUN_AT_SELECTION = 100;
constexpr u32 FLOOR_SHARE = 64;                  // sectors a unit keeps while shares shrink
// A unit without a strip (mapped directly) is read this many blocks at a time.
constexpr u32 UNSTRIPED_READ_BLOCKS = 128;
constexpr u8 DAYS_MAX = 255, DAYS_WRAP_TO = 245;
constexpr u32 DAYS_REPORT_EVERY = 7, DAYS_ANNOUNCE_ABOVE = 6;
constexpr std::array<u8, 4> next_pass_num = {1, 2, 3, 2};

// diags_options bits read here.
constexpr u32 DIAGS_NO_SURFACE = 1u << 4;
constexpr u32 DIAGS_RESCAN_ON_MEDIA_ERRORS = 1u << 30;
// The highest fault-tolerance code a scan runs on.
constexpr u8 FT_MAX = 7;
// drive_type_mix_allowance values of units on solid-state drives only.
constexpr u8 MIX_SSD_FIRST = 4, MIX_SSD_LAST = 6;

// Event details of the surface subclass.
constexpr u16 EVENT_DETAIL_INIT_COMPLETE = 0;
constexpr u16 EVENT_DETAIL_PASS_REPAIRED = 2;
constexpr u16 EVENT_DETAIL_INIT_FORCED = 6;
constexpr u16 EVENT_DETAIL_PASS_COUNT = 7;

// ---- state outside the record --------------------------------------------------------------
u8 bkgnd_sleeping = 0;  // under mrv_lock
u32 last_surface_call = 0;
u32 last_full_search = 0;
u32 last_daily_report = 0;
u8 report_cursor = 0;
u32 last_reported_passes[SURFACE_UNITS] = {};
u32 yesterday_passes[SURFACE_UNITS] = {};

surface_scan_slot_state& slot_of(u32 unit) { return SurfaceState.slot[unit % SURFACE_UNITS]; }
surface_scan_slot& engine_slot(u32 unit) { return SurfaceScan.unit[unit % COC_MAX_UNITS]; }

u8* srf(u8* ld) { return ld + LD_SURFACE; }
u8 flags_a(const u8* ld) { return ld_byte(ld, LD_SURFACE + SRF_FLAGS_A); }
u8 flags_b(const u8* ld) { return ld_byte(ld, LD_SURFACE + SRF_FLAGS_B); }
void set_flags_a(u8* ld, u8 v) { ld_set_byte(ld, LD_SURFACE + SRF_FLAGS_A, v); }
void set_flags_b(u8* ld, u8 v) { ld_set_byte(ld, LD_SURFACE + SRF_FLAGS_B, v); }
// The position, read and written whole: the completion path moves it too (ris.h).
static_assert(LD_SURFACE + SRF_CURRENT_BLOCK == ris_ld::surface_position::offset);
u64 current_block(const u8* ld) { return ld_surface_position(ld); }
void set_current_block(u8* ld, u64 b) { ld_set_surface_position(ld, b); }
u32 srf_u32(const u8* ld, u32 at) { return zbytes::le32(ld + LD_SURFACE + at); }
void set_srf_u32(u8* ld, u32 at, u32 v) { zbytes::put_le32(srf(ld) + at, v); }

u64 offset_to_data(const u8* ld) { return zbytes::le64(ld + LD_OFFSET_TO_DATA); }
u64 blocks_per_drive(const u8* ld) { return zbytes::le64(ld + LD_BLOCKS_PER_DRIVE); }
u32 drive_count(const u8* ld) { return ld[LD_PHYSICAL_DRIVE_COUNT]; }
u8 ft_mode(const u8* ld) { return ld[LD_FAULT_TOLERANCE_MODE]; }
// The strip the scan reads in: the distribution factor, or a fixed size for a unit mapped
// directly (whose factor is 0).
u32 strip_of(const u8* ld) {
  const u32 df = zbytes::le16(ld + LD_DISTRIBUTION_FACTOR);
  return df ? df : UNSTRIPED_READ_BLOCKS;
}
u32 demand_of(const u8* ld) { return strip_of(ld) * drive_count(ld); }

bool uninitialised(const u8* ld) {
  return !(flags_a(ld) & SRF_A_NO_INIT) && !(flags_b(ld) & SRF_B_INIT_COMPLETE);
}
bool unit_ok(const u8* ld) { return ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_OK; }
bool scannable_level(const u8* ld) { return ft_mode(ld) != 0 && ft_mode(ld) <= FT_MAX; }

const raid_level_api* level_of(const u8* ld) {
  return ft_mode(ld) < RAID_API_ROWS ? &raid_api[ft_mode(ld)] : nullptr;
}

// The settings in the record, which SET_SURFACE_DELAY changes from PARSE under the global lock.
u8 scan_limit() {
  const ris_record* r = ris_current();
  mrv_guard lock;
  return r ? r->bytes[ris_ctlr::surface_setting::offset] : SURFACE_SCAN_LIMIT_DEFAULT;
}
u32 surface_delay() {
  const ris_record* r = ris_current();
  mrv_guard lock;
  return r ? zbytes::le32(r->bytes + ris_ctlr::surface_delay::offset) : DEFAULT_DELAY;
}

// The member drives (device indexes below 32) of a layout.
template <class F>
void for_each_member(const u8* ld, F&& f) {
  const u32 n = std::min<u32>(drive_count(ld), LD_DRIVE_MAP_SIZE);
  for (u32 i = 0; i < n; ++i) {
    const u8 d = ld[LD_DRIVE_MAP + i];
    if (d < SURFACE_DRIVES) f(d);
  }
}

u32 member_error_sum(const u8* ld) {
  u32 sum = 0;
  for_each_member(ld, [&](u8 d) {
    sum += drive_params[d].error_log.errors_logged + drive_params[d].media_error_count;
  });
  return sum;
}

bool ssd_only(const u8* ld) {
  const u8 mix = ld[LD_DRIVE_TYPE_MIX_ALLOWANCE];
  return mix >= MIX_SSD_FIRST && mix <= MIX_SSD_LAST;
}

bool expansion_queued() {
  const ris_record* r = ris_current();
  return r && r->bytes[ris_arr::expand_pending_count::offset] != 0;
}

bool save_older_than(u32 now, u32 spacing) {
  const u32 last = last_save_ris_time.load(std::memory_order_relaxed);
  return last == 0 || now - last > spacing;
}

u32 active_count() {
  u32 n = 0;
  for (const auto& s : SurfaceState.slot) n += s.active.load();
  return n;
}

// Ends a unit's scan: it starts from its first block next time.
void rewind_and_deactivate(u32 unit, u8* ld) {
  surface_scan_slot_state& s = slot_of(unit);
  if (ld) set_current_block(ld, offset_to_data(ld));
  if (!s.active.load()) return;
  s.active.store(0);
  const u32 d = ld ? demand_of(ld) : 0;
  SurfaceState.demand = SurfaceState.demand > d ? SurfaceState.demand - d : 0;
  balance_mem_usage_for_surface();
}

void clear_reinit_request(u8* ld) {
  set_flags_a(ld, static_cast<u8>(flags_a(ld) & ~SRF_A_REINIT));
  set_flags_b(ld, static_cast<u8>(flags_b(ld) & ~SRF_B_INIT_COMPLETE));
}

// A rewind asked by a host write or the configuration, done once no read is in flight.
void take_rewind_requests() {
  for (u32 u = 0; u < SURFACE_UNITS; ++u) {
    surface_scan_slot_state& s = SurfaceState.slot[u];
    if (!s.rewind_requested.load() || s.read_in_flight.load()) continue;
    s.rewind_requested.store(0);
    if (s.active.load()) rewind_and_deactivate(u, get_logical_data(u));
    // The slot starts over: no pass of it is running.
    s.chosen = 0;
    s.time_chosen = 0;
    s.last_completion = 0;
    s.complete_pending.store(0);
    s.checkpoint_pending.store(0);
    s.size_change_pending = 0;
  }
}

void apply_pending_read_size(surface_scan_slot_state& s, u64 block, u32 strip) {
  if (block % strip != 0) return;
  mrv_guard lock;
  if (!s.size_change_pending) return;
  s.blocks_per_read = s.pending_blocks_per_read;
  s.size_change_pending = 0;
}

// Moves the unit's position on by one read; true when that ends the pass.
bool advance(u8* ld, const surface_scan_slot_state& s) {
  const u64 start = offset_to_data(ld), end = start + blocks_per_drive(ld);
  u64 b = current_block(ld);
  if (s.direction == 1) {
    if (b + s.blocks_per_read >= end) return true;
    set_current_block(ld, b + s.blocks_per_read);
    return false;
  }
  b = b > s.blocks_per_read ? b - s.blocks_per_read : 0;
  if (b <= start) return true;
  set_current_block(ld, b);
  return false;
}

// Counts a read against the checkpoint interval; true when a checkpoint is due.
bool count_down_save(surface_scan_slot_state& s) {
  const u64 left = s.blocks_to_save.load();
  if (left > s.blocks_per_read) {
    s.blocks_to_save.store(left - s.blocks_per_read);
    return false;
  }
  s.blocks_to_save.store(s.save_interval);
  return true;
}

void checkpoint(u32 now, const u8* ld) {
  if (uninitialised(ld) && save_older_than(now, INIT_CHECKPOINT_SPACING)) save_ris();
}

u32 initial_read_size(u32 strip) {
  const u32 largest = std::max<u32>(get_xrram_max_alloc_size_in_sectors(), 1);
  if (strip <= largest) return strip;
  u32 n = largest;
  while (n > 1 && strip % n != 0) --n;
  return n;
}

// Step 2 of a scan step: the chosen unit starts.
void start_unit(u32 unit, u8* ld, u32 now) {
  surface_scan_slot_state& s = slot_of(unit);
  surface_scan_slot& e = engine_slot(unit);
  s.chosen = 1;
  s.time_chosen = now;
  s.drive_errors_at_selection = member_error_sum(ld);
  s.direction = 1;
  s.save_interval = blocks_per_drive(ld) / SAVE_INTERVAL_DIVISOR;
  s.blocks_to_save.store(s.save_interval);
  for_each_member(ld, [](u8 d) { SurfaceScan.drive_scan_block[d].store(0); });
  SurfaceState.cursor = static_cast<u8>(unit);
  if (flags_a(ld) & SRF_A_REINIT) {
    clear_reinit_request(ld);
    set_current_block(ld, offset_to_data(ld));
  }
  const u32 strip = strip_of(ld);
  s.blocks_per_read = initial_read_size(strip);
  s.pending_blocks_per_read = s.blocks_per_read;
  s.size_change_pending = 0;
  SurfaceState.demand += demand_of(ld);
  e.inconsistency_found = 0;
  e.error.store(0);
  s.complete_pending.store(0);
  s.checkpoint_pending.store(0);
  s.active.store(1);
  s.pass_start = now;
  balance_mem_usage_for_surface();
  e.consecutive_clean.store(CLEAN_RUN_AT_SELECTION);
  SurfaceState.first_pass = 0;
  if (uninitialised(ld)) {
    // An initialisation runs alone.
    SurfaceState.first_pass = 1;
    for (u32 u = 0; u < SURFACE_UNITS; ++u)
      if (u != unit && SurfaceState.slot[u].active.load() && !SurfaceState.slot[u].read_in_flight.load())
        rewind_and_deactivate(u, get_logical_data(u));
  }
  if (!(flags_b(ld) & SRF_B_ERRORS_FOUND)) e.inconsistency_count = 0;
  set_flags_b(ld, static_cast<u8>(flags_b(ld) & ~SRF_B_PASS_STARTED));
  s.flags_b_at_selection = flags_b(ld);
}

// Step 1: choose a unit to start, when one may start.
void select_unit(u32 now) {
  const ris_record* r = ris_current();
  const u32 active = active_count();
  const u32 units = r ? r->bytes[RIS_LOGICAL_UNIT_COUNT] : 0;
  if (active >= scan_limit() || active >= units) return;
  for (u32 u = 0; u < SURFACE_UNITS; ++u) {
    const u8* ld = get_logical_data(u);
    if (SurfaceState.slot[u].active.load() && ld && uninitialised(ld)) return;
  }
  if (last_full_search != 0 && now - last_full_search <= SEARCH_SPACING) return;
  u32 chosen = SURFACE_UNITS;
  u32 oldest_age = 0;
  u32 unit = SurfaceState.cursor;
  for (u32 k = 0; k < SURFACE_UNITS; ++k) {
    if (++unit >= SURFACE_UNITS) {
      unit = 0;
      SurfaceState.pass = next_pass_num[SurfaceState.pass % next_pass_num.size()];
    }
    if (!does_unit_need_scan(unit)) continue;
    const u8* ld = get_logical_data(unit);
    if (uninitialised(ld)) {
      chosen = unit;
      break;
    }
    const u32 age = now - SurfaceState.slot[unit].last_completion;
    if (chosen == SURFACE_UNITS || age > oldest_age) {
      chosen = unit;
      oldest_age = age;
    }
  }
  if (chosen == SURFACE_UNITS) {
    last_full_search = now ? now : 1;
    if (active == 0) SurfaceState.first_pass = 0;
    return;
  }
  start_unit(chosen, get_logical_data(chosen), now);
}

// Where the next read starts: a read-size change waiting for a strip boundary takes effect there,
// and a position outside the data area goes back to its start.
u64 read_position(u8* ld, surface_scan_slot_state& s) {
  apply_pending_read_size(s, current_block(ld), strip_of(ld));
  const u64 start = offset_to_data(ld), end = start + blocks_per_drive(ld);
  const u64 b = current_block(ld);
  if (b >= start && b < end) return b;
  set_current_block(ld, start);
  return start;
}

// A blocking read of one range; a problem on an OK unit is retried block by block so that the
// RAID operations and the error path can repair or remap each block.
void blocking_read(u32 unit, u8* ld, surface_scan_slot_state& s, const raid_level_api& api,
                   u32 now) {
  const u64 b = read_position(ld, s);
  const u64 end = offset_to_data(ld) + blocks_per_drive(ld);
  const u32 count = static_cast<u32>(std::min<u64>(s.blocks_per_read, end - b));
  const u32 status = api.surface_iteration(static_cast<u8>(unit), b, count, 1);
  if (status == COC_DIFFERENT && unit_ok(ld))
    for (u32 i = 0; i < count; ++i) (void)api.surface_iteration(static_cast<u8>(unit), b + i, 1, 1);
  const bool complete = advance(ld, s);
  if (count_down_save(s)) checkpoint(now, ld);
  engine_slot(unit).error.store(0);
  if (complete) complete_scan_operation(unit);
}

void non_blocking_read(u32 unit, u8* ld, surface_scan_slot_state& s, const raid_level_api& api,
                       u32 operations) {
  const u64 b = read_position(ld, s);
  s.outstanding.store(operations);
  engine_slot(unit).error.store(0);
  s.read_in_flight.store(1);
  outstanding_non_blocking_ops.fetch_add(1);
  const u32 status = api.surface_iteration(static_cast<u8>(unit), b, s.blocks_per_read, 0);
  // A problem met before any operation was issued or reported: no completion will come, so the
  // read ends here, to be repeated with blocking I/O (an operation that was issued or refused has
  // lowered the count).
  if (status == 0 || s.outstanding.load() != operations) return;
  mrv_guard lock;
  if (s.outstanding.load() != operations) return;
  s.outstanding.store(0);
  engine_slot(unit).error.store(1);
  const u32 left = outstanding_non_blocking_ops.load();
  if (left) outstanding_non_blocking_ops.store(left - 1);
  s.read_in_flight.store(0);
}

// Step 4 for one active unit.
void step_unit(u32 unit, u32 now) {
  surface_scan_slot_state& s = SurfaceState.slot[unit];
  u8* ld = get_logical_data(unit);
  if (s.complete_pending.exchange(0)) {
    complete_scan_operation(unit);
    return;
  }
  if (s.read_in_flight.load()) return;
  if (ld && s.checkpoint_pending.exchange(0)) checkpoint(now, ld);
  if (!ris_current() || !ld || !unit_ok(ld) || !scannable_level(ld)) {
    if (ld && (flags_a(ld) & SRF_A_REINIT)) clear_reinit_request(ld);
    rewind_and_deactivate(unit, ld);
    return;
  }
  if (flags_a(ld) & SRF_A_REINIT) {
    clear_reinit_request(ld);
    rewind_and_deactivate(unit, ld);
    return;
  }
  const raid_level_api* api = level_of(ld);
  if (!api || !api->surface_iteration) {
    rewind_and_deactivate(unit, ld);
    return;
  }
  const u32 operations = api->num_surface_operations ? api->num_surface_operations(ld) : 0;
  const bool non_blocking = !engine_slot(unit).error.load() &&
                            api->supports_non_blocking_background &&
                            api->supports_non_blocking_background() && operations != 0;
  if (non_blocking)
    non_blocking_read(unit, ld, s, *api, operations);
  else
    blocking_read(unit, ld, s, *api, now);
}

// Step 3: when every active scan waits for its read, BKGND sleeps until one completes.
void wait_for_a_completion() {
  u32 active = 0, waiting = 0;
  for (const auto& s : SurfaceState.slot) {
    if (!s.active.load()) continue;
    ++active;
    waiting += s.read_in_flight.load() && !s.complete_pending.load() ? 1 : 0;
  }
  if (active == 0 || waiting != active) return;
  mrv_guard lock;
  // Checked again under the lock, which the last completion takes to wake BKGND.
  for (const auto& s : SurfaceState.slot)
    if (s.active.load() && !s.read_in_flight.load()) return;
  bkgnd_sleeping = 1;
  suspend_until_complete();
}

// Shares of the transfer buffer, in ascending strip order.
struct share_entry {
  u32 unit, strip, drives, share;
};

}  // namespace

// ---- the background task's calls ---------------------------------------------------------------

void surface_restart() {
  scan_safe_to_run.store(0);
  SurfaceState.cursor = 0;
  SurfaceState.pass = 0;
  SurfaceState.first_pass = 1;
  std::memset(SurfaceState.drive_repaired, 0, sizeof SurfaceState.drive_repaired);
  SurfaceState.demand = 0;
  SurfaceState.shortfall = 0;
  for (auto& s : SurfaceState.slot) {
    s.active.store(0);
    s.direction = 1;
    s.chosen = 0;
    s.flags_b_at_selection = 0;
    s.save_interval = 0;
    s.blocks_to_save.store(0);
    s.blocks_per_read = 0;
    s.pass_start = s.time_chosen = s.last_completion = 0;
    s.drive_errors_at_selection = 0;
    s.read_in_flight.store(0);
    s.complete_pending.store(0);
    s.checkpoint_pending.store(0);
    s.rewind_requested.store(0);
    s.size_change_pending = 0;
    s.pending_blocks_per_read = 0;
    s.outstanding.store(0);
  }
  for (auto& e : SurfaceScan.unit) {
    e.consecutive_clean.store(0);
    e.error.store(0);
    e.inconsistency_found = 0;
    e.report_suppress = 0;
    e.inconsistency_count = 0;
    e.range_length = 0;
    e.range_start = 0;
    e.last_inconsistent_block = 0;
  }
  for (auto& b : SurfaceScan.drive_scan_block) b.store(0);
  const u32 now = OS_time_get();
  SurfaceState.start_or_completion_time = now;
  last_full_search = 0;
}

void check_surface_analysis(u32 now, u32 idle_ticks) {
  const u32 d = surface_delay();
  const u32 i = idle_ticks / TICKS_PER_TENTH;
  if (d == 0 || (diags_options() & DIAGS_NO_SURFACE) ||
      load_relaxed(RunFlags.abnormal_volume_state)) {
    scan_safe_to_run.store(0);
    surface_analysis_countdown_timer.store(0);
    return;
  }
  bool run = d == 1 || d < i || (SurfaceState.first_pass && i != 0);
  const u32 s = now - SurfaceState.start_or_completion_time;
  if (!run && d == DEFAULT_DELAY && s > LONG_NO_PASS) run = i > LONG_NO_PASS_IDLE_SCALE / s;
  if (!run) {
    bool spaced = false;
    u32 limit = 0;
    if (SurfaceState.first_pass) {
      if (s > FIRST_PASS_FORCED) {
        run = true;
      } else {
        spaced = true;
        limit = d >= FIRST_PASS_SPACING_CAP_FROM ? FIRST_PASS_SPACING_CAP
                                                 : d / FIRST_PASS_SPACING_DIVISOR;
      }
    } else if (s > SPACING_AFTER) {
      spaced = true;
      limit = d;
    }
    if (!run && spaced && (now - last_surface_call) / TICKS_PER_TENTH >= limit) run = true;
    if (!run) {
      scan_safe_to_run.store(0);
      surface_analysis_countdown_timer.store(d > i ? d - i : 0);
      return;
    }
  }
  scan_safe_to_run.store(1);
  surface_analysis_countdown_timer.store(0);
  if (expansion_queued()) return;
  surface_analysis(now);
  last_surface_call = now;
}

void surface_analysis(u32 now) {
  ris_record* r = ris_current();
  if (!r) return;
  {
    mrv_guard lock;
    const u8 limit = r->bytes[ris_ctlr::surface_setting::offset];
    if (limit < 1 || limit > SURFACE_SCAN_LIMIT_MAX)
      r->bytes[ris_ctlr::surface_setting::offset] = SURFACE_SCAN_LIMIT_DEFAULT;
  }
  take_rewind_requests();
  select_unit(now);
  if (active_count() == 0) return;
  wait_for_a_completion();
  for (u32 u = 0; u < SURFACE_UNITS; ++u)
    if (SurfaceState.slot[u].active.load()) step_unit(u, now);
  if (save_older_than(now, PERIODIC_SAVE_SPACING)) save_ris();
}

void wait_for_surface_stop() {
  while (outstanding_non_blocking_ops.load() != 0) {
    mrv_drop_scope unlocked;
    OS_sleep(1);
  }
}

// ---- per-unit operations -------------------------------------------------------------------------

void handle_completing_non_blocking_surface_io(u32 unit) {
  if (unit >= SURFACE_UNITS) return;
  surface_scan_slot_state& s = SurfaceState.slot[unit];
  if (s.outstanding.fetch_sub(1) != 1) return;
  // The last operation of the read: unless the range must be read again with blocking I/O, the
  // position moves on; completing the pass and saving are left to BKGND.
  u8* ld = get_logical_data(unit);
  if (ld && !engine_slot(unit).error.load() && !s.rewind_requested.load()) {
    if (advance(ld, s)) s.complete_pending.store(1);
    if (count_down_save(s)) s.checkpoint_pending.store(1);
  }
  mrv_guard lock;
  const u32 left = outstanding_non_blocking_ops.load();
  if (left) outstanding_non_blocking_ops.store(left - 1);
  s.read_in_flight.store(0);
  if (bkgnd_sleeping) {
    bkgnd_sleeping = 0;
    wake_suspended_task(TASK_BKGND);
  }
}

void complete_scan_operation(u32 unit) {
  surface_scan_slot_state& s = slot_of(unit);
  u8* ld = get_logical_data(unit);
  const u32 now = OS_time_get();
  if (ld) {
    set_current_block(ld, offset_to_data(ld));
    set_srf_u32(ld, SRF_PASSES, srf_u32(ld, SRF_PASSES) + 1);
    set_srf_u32(ld, SRF_PASS_RESETS, 0);
    set_srf_u32(ld, SRF_PASS_SECONDS, (now - s.pass_start) / OS_TICKS_PER_SECOND);
  }
  s.last_completion = now;
  SurfaceState.start_or_completion_time = now;
  if (ld) {
    const u32 d = demand_of(ld);
    SurfaceState.demand = SurfaceState.demand > d ? SurfaceState.demand - d : 0;
    u8 b = flags_b(ld);
    if (!engine_slot(unit).inconsistency_found) b = static_cast<u8>(b & ~SRF_B_ERRORS_FOUND);
    if ((b & (SRF_B_REPAIRED | SRF_B_PASS_STARTED)) == SRF_B_REPAIRED) {
      b = static_cast<u8>(b & ~SRF_B_REPAIRED);
      set_flags_b(ld, b);
      _log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE, EVENT_DETAIL_PASS_REPAIRED, unit, 0, 0,
                 0, 0);
    }
    set_flags_b(ld, b);
    if (uninitialised(ld)) {
      _log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE, EVENT_DETAIL_INIT_COMPLETE, unit, 0, 0,
                 0, 0);
      set_flags_b(ld,
                  static_cast<u8>((flags_b(ld) | SRF_B_INIT_COMPLETE) & ~SRF_B_INIT_PENDING));
      save_ris();
    }
  }
  s.active.store(0);
  balance_mem_usage_for_surface();
}

u8 does_unit_need_scan(u32 unit) {
  if (unit >= SURFACE_UNITS || !ris_current()) return 0;
  const u8* ld = get_logical_data(unit);
  if (!ld_unit_used(ld)) return 0;
  if (zbytes::le32(ld + LD_MISCELLANEOUS_UNIT_FLAGS) & MUF_CONFIG_NOT_SUPPORTED) return 0;
  if (!unit_ok(ld) || !scannable_level(ld)) return 0;
  const surface_scan_slot_state& s = SurfaceState.slot[unit];
  if (s.active.load() || s.rewind_requested.load()) return 0;
  if (ld_byte(ld, LD_SURFACE + SRF_SCAN_HOLD) != 0) return 0;
  if (flags_a(ld) & SRF_A_NEVER_SCAN) return 0;
  // Never two scans on one drive.
  bool shared = false;
  for (u32 u = 0; u < SURFACE_UNITS && !shared; ++u) {
    if (u == unit || !SurfaceState.slot[u].active.load()) continue;
    if (!ld_unit_used(get_logical_data(u))) continue;
    for_each_member(ld, [&](u8 d) { shared = shared || drive_in_unit(d, u); });
  }
  if (shared) return 0;
  if (uninitialised(ld)) return 1;
  const u8 b = flags_b(ld);
  if ((b & SRF_B_ERRORS_FOUND) && (b & SRF_B_SCAN_REQUEST) && !(flags_a(ld) & SRF_A_NEEDS_SCAN_OFF))
    return 1;
  const u8 pass = SurfaceState.pass;
  if (!s.chosen) return pass != 0 ? 1 : 0;
  if (OS_time_get() - s.time_chosen > RECHOOSE_AFTER) return pass > 1 ? 1 : 0;
  if (ssd_only(ld)) return 0;
  if (diags_options() & DIAGS_RESCAN_ON_MEDIA_ERRORS) return pass > 1 ? 1 : 0;
  if (member_error_sum(ld) == s.drive_errors_at_selection) return 0;
  return pass > 1 ? 1 : 0;
}

void balance_mem_usage_for_surface() {
  const u32 largest = get_xrram_max_alloc_size_in_sectors();
  if (SurfaceState.demand <= largest && SurfaceState.shortfall == 0) return;
  mrv_guard lock;
  SurfaceState.shortfall = 0;
  std::array<share_entry, SURFACE_UNITS> list{};
  u32 n = 0;
  for (u32 u = 0; u < SURFACE_UNITS; ++u) {
    if (!SurfaceState.slot[u].active.load()) continue;
    const u8* ld = get_logical_data(u);
    if (!ld) continue;
    list[n++] = {u, strip_of(ld), std::max<u32>(drive_count(ld), 1), 0};
  }
  std::sort(list.begin(), list.begin() + n,
            [](const share_entry& a, const share_entry& b) { return a.strip < b.strip; });
  const auto floor_of = [](const share_entry& e) { return std::min(e.strip, FLOOR_SHARE); };
  const auto total = [&] {
    u64 t = 0;
    for (u32 k = 0; k < n; ++k) t += u64{list[k].share} * list[k].drives;
    return t;
  };
  const u32 quotient = largest ? SurfaceState.demand / largest : SurfaceState.demand;
  const u32 first_shift = quotient ? static_cast<u32>(std::bit_width(quotient)) - 1 : 0;
  for (u32 k = 0; k < n; ++k) {
    const u32 share = quotient ? list[k].strip >> first_shift : 0;
    list[k].share = share <= FLOOR_SHARE ? floor_of(list[k]) : share;
  }
  // Halve until the shares fit; at the floor shares nothing shrinks further, and they are kept.
  while (total() > largest) {
    bool shrunk = false;
    for (u32 k = 0; k < n; ++k) {
      const u32 floor = floor_of(list[k]);
      if (list[k].share <= floor) continue;
      const u32 half = list[k].share >> 1;
      list[k].share = half <= FLOOR_SHARE ? floor : half;
      shrunk = true;
    }
    if (!shrunk) break;
  }
  u64 used = total();
  for (u32 k = 0; k < n; ++k) {
    share_entry& e = list[k];
    if (e.share < e.strip && e.share * 2 <= e.strip &&
        used + u64{e.share} * e.drives <= largest) {
      used += u64{e.share} * e.drives;
      e.share *= 2;
    }
    surface_scan_slot_state& s = SurfaceState.slot[e.unit];
    s.pending_blocks_per_read = e.share;
    if (e.share != s.blocks_per_read) s.size_change_pending = 1;
    SurfaceState.shortfall += (e.strip - e.share) * e.drives;
  }
}

void notify_new_dirt_cleared(u32 unit, u64 block, u32 count) {
  if (unit >= SURFACE_UNITS || !SurfaceState.slot[unit].active.load()) return;
  surface_scan_slot& e = engine_slot(unit);
  if (block < e.range_start + e.range_length && e.range_start < block + count) e.report_suppress = 1;
}

void surface_refresh_unit(u32 unit) {
  if (unit >= SURFACE_UNITS) return;
  u8* ld = get_logical_data(unit);
  if (!ld_unit_used(ld)) return;
  mrv_guard lock;
  ld_set_byte(ld, LD_SURFACE + SRF_SCAN_HOLD, 0);
  SurfaceState.slot[unit].rewind_requested.store(1);
}

void surface_reinitialize(u8* ld) {
  if (!ld) return;
  mrv_guard lock;
  set_flags_a(ld, static_cast<u8>(flags_a(ld) | SRF_A_REINIT));
  set_flags_b(ld, static_cast<u8>(flags_b(ld) & ~SRF_B_INIT_COMPLETE));
  set_current_block(ld, offset_to_data(ld));
}

void surface_scan_force_complete_for_logical(u32 unit) {
  if (unit >= SURFACE_UNITS) return;
  u8* ld = get_logical_data(unit);
  if (!ld_unit_used(ld)) return;
  mrv_guard lock;
  if (flags_b(ld) & SRF_B_INIT_COMPLETE) return;
  set_flags_b(ld, static_cast<u8>(flags_b(ld) | SRF_B_INIT_COMPLETE));
  _log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE, EVENT_DETAIL_INIT_FORCED, unit, 0, 0, 0, 0);
  UART_Print(0, "Surface analysis INIT_COMPLETE bit has been FORCED, U%02u\n", unit);
}

void surface_force_scan_complete() {
  for (u32 u = 0; u < SURFACE_UNITS; ++u) surface_scan_force_complete_for_logical(u);
}

bool is_volume_being_scanned(u32 unit) {
  return unit < SURFACE_UNITS && SurfaceState.slot[unit].active.load();
}
u32 count_volumes_being_scanned() { return active_count(); }
bool any_volumes_being_scanned() { return active_count() != 0; }
u32 count_volumes_being_initialized() {
  u32 n = 0;
  for (u32 u = 0; u < SURFACE_UNITS; ++u) {
    const u8* ld = get_logical_data(u);
    n += SurfaceState.slot[u].active.load() && ld && uninitialised(ld) ? 1 : 0;
  }
  return n;
}

// ---- the daily report ----------------------------------------------------------------------------

void check_surface_analysis_pass_counts(u32 now) {
  if (!ris_current() || now - last_daily_report <= DAILY_REPORT_SPACING) return;
  last_daily_report = now;
  const auto reportable = [](const u8* ld) {
    return ld_unit_used(ld) && unit_ok(ld) && ft_mode(ld) != 0;
  };
  u32 events = 0;
  u32 u = report_cursor;
  for (; u < SURFACE_UNITS && events < DAILY_REPORT_EVENTS_MAX; ++u) {
    const u8* ld = get_logical_data(u);
    if (!reportable(ld)) {
      last_reported_passes[u] = 0;
      continue;
    }
    const u32 passes = srf_u32(ld, SRF_PASSES);
    if (passes <= last_reported_passes[u]) continue;
    _log_event(EVENT_CLASS_UNIT, EVENT_SUBCLASS_SURFACE, EVENT_DETAIL_PASS_COUNT, u, passes, 0, 0,
               0);
    ++events;
    if (ld_byte(ld, LD_SURFACE + SRF_DAYS_WITHOUT_PASS) > DAYS_ANNOUNCE_ABOVE)
      UART_Print(0, "Logical drive U%02u has completed a surface analysis pass.\n", u);
    last_reported_passes[u] = passes;
  }
  report_cursor = static_cast<u8>(u >= SURFACE_UNITS ? 0 : u);
  for (u32 v = 0; v < SURFACE_UNITS; ++v) {
    u8* ld = get_logical_data(v);
    if (!reportable(ld)) continue;
    const u32 passes = srf_u32(ld, SRF_PASSES);
    u8 days = ld_byte(ld, LD_SURFACE + SRF_DAYS_WITHOUT_PASS);
    if (passes > yesterday_passes[v]) {
      days = 0;
    } else {
      days = days == DAYS_MAX ? DAYS_WRAP_TO : static_cast<u8>(days + 1);
      if (days % DAYS_REPORT_EVERY == 0)
        UART_Print(0, "Logical drive U%02u has not completed a Surface Analysis pass in %u days.\n",
                   v, days);
    }
    ld_set_byte(ld, LD_SURFACE + SRF_DAYS_WITHOUT_PASS, days);
    yesterday_passes[v] = passes;
  }
}

// ---- the console ---------------------------------------------------------------------------------

void surface_show_scanned_units() {
  for (u32 u = 0; u < SURFACE_UNITS; ++u) {
    const surface_scan_slot_state& s = SurfaceState.slot[u];
    const u8* ld = get_logical_data(u);
    if (!s.active.load() || !ld) continue;
    const u64 off = offset_to_data(ld), bpd = blocks_per_drive(ld), cur = current_block(ld);
    const u64 done = cur > off ? cur - off : 0;
    UART_Print(0, "  unit                     = U%02u %s\n", u, uninitialised(ld) ? "(init)" : "");
    UART_Print(0, "    surface.block          = 0x%llX = %03u%% of %u GiB\n",
               static_cast<unsigned long long>(cur), bpd ? static_cast<u32>(done * 100 / bpd) : 0,
               static_cast<u32>(zbytes::le64(ld + LD_BLOCKS_ON_VOLUME) / 2097152));
    const u32 ticks = OS_time_get() - s.pass_start;
    if (ticks == 0) continue;
    const u64 rate = done * 100 / ticks;
    const u32 df = strip_of(ld);
    const u32 shift = static_cast<u32>(std::bit_width(df)) - 1;
    UART_Print(0, "    avg rate               = %5u MiB/sec\n",
               static_cast<u32>((zbytes::le32(ld + LD_BLOCKS_PER_ROW) >> shift) *
                                ld[LD_NUM_PARITY_GROUPS] * rate / 2048));
    if (rate != 0)
      UART_Print(0, "    est time remaining     = %u minutes\n",
                 static_cast<u32>((off + bpd > cur ? off + bpd - cur : 0) / rate / 60));
  }
}

void surface_reset_state() {
  surface_restart();
  scan_safe_to_run.store(0);
  surface_analysis_countdown_timer.store(0);
  outstanding_non_blocking_ops.store(0);
  bkgnd_sleeping = 0;
  last_surface_call = 0;
  last_full_search = 0;
  last_daily_report = 0;
  report_cursor = 0;
  std::memset(last_reported_passes, 0, sizeof last_reported_passes);
  std::memset(yesterday_passes, 0, sizeof yesterday_passes);
}

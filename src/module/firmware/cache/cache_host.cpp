// Host reads and writes through the cache.
//
// Failure results (step << 4 | 3):
//   0x13 read hit: cache memory error and the volume is FAILED
//   0x23 read hit: cache memory error; clearing the range for a drive read failed
//   0x33 fill: the fill could not be set up and clearing the range failed
//   0x53 read hit: the read-ahead's range could not be cleared
//   0x63 read miss without read-ahead: clearing the range failed
//   0x73 read miss: virtual lines could not be allocated
//   0x83 read miss: present write lines could not be cleared
//   0x93 fill too large to set up; clearing the range failed
//   0xA3 fill interrupted; clearing the range failed
//   0xB3 fill: unexpected wait result
//   0xC3 write without space: clearing the range for write-through failed
//   0xD3 write: line allocation failed unexpectedly
//   0xE3 write: cache memory error and the volume is FAILED
//   0xF3 write-through over cached lines: clearing the range failed
#include "firmware/cache/cache_host.h"

#include <algorithm>
#include <bit>

#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_stats.h"
#include "firmware/cache/cache_xfer.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/hal/io_complete.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/sg_list.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 BIG_REQUEST_LINES = 65;
constexpr u32 READ_AHEAD_MAX_BLOCKS = 512;
constexpr u32 READ_AHEAD_MAX_CMDS = 4;
constexpr u32 FILLS_IN_FLIGHT_MAX = 5;
constexpr u32 FILL_MAX_LINES = LREQ_CACHE_LINES;
constexpr u32 READ_AHEAD_LINES_MIN = 4;
constexpr u32 READ_AHEAD_SPARE_LINES = 67;
constexpr u32 DEEP_READ_AHEAD_LINES = 16;
constexpr u32 DEEP_READ_AHEAD_CMDS = 6;
constexpr u32 DEEP_READ_AHEAD_BLOCKS = 128;
constexpr u32 SEQ_WRITE_MARK = 8;
constexpr u32 SEQ_BYPASS_BLOCKS = 64;
constexpr u32 SPACE_WAIT_BLOCKS = 128;
constexpr u32 DPW_STEPS = 16;
constexpr u32 FLUSH_RUN_TIMER_UNITS = 100;
constexpr u32 HEAVY_MULTI_DRIVES = 21;
constexpr u32 MAX_LIMIT_WRITE_LINES = 64;
constexpr u32 SMOOTH_SHIFT = 10;
constexpr u32 ALL_VALID = 0xFFFFFFFFu;

// Cache configuration flags (ccf) of the controller record.
constexpr u8 CCF_SEQ_BYPASS_OFF = 0x04;
constexpr u8 CCF_WRITE_THROUGH_WITHOUT_SPACE = 0x08;
constexpr u8 CCF_DEEP_READ_AHEAD_ALWAYS = 0x10;
constexpr u8 CCF_SEQUENTIAL_ONLY = 0x80;
// More cache configuration flags (mccf).
constexpr u32 MCCF_NO_FLUSH_YIELD = 0x480;
constexpr u32 MCCF_FIXED_VOLUME_SHARE = 0x1000;


u8 fail(u32 step) { return static_cast<u8>(step << 4 | 3); }

bool is_real(u32 line) { return line < wcache.num_real_cache_lines; }
cache_line& L(u32 i) { return wcache.table[i]; }

// The blocks of the request's range that lie in its k-th line.
u32 mask_in_line(const logical_request* r, u32 k) {
  const u64 first = r->cache.tag + k;
  const u64 start = first << CACHE_LINE_SHIFT;
  const u64 end = start + CACHE_LINE_BLOCKS;
  const u64 a = std::max<u64>(start, r->block);
  const u64 b = std::min<u64>(end, r->block + r->block_count);
  if (a >= b) return 0;
  return block_mask(static_cast<u32>(a - start), static_cast<u32>(b - a));
}

// The lock that wait_for_read_data or flush_dirty_blocks left held is released by whoever
// queued the retry under it: only when the request's path did not hold it on entry.
void release_left_lock(bool entry_held) {
  if (!entry_held && OS_interrupt_status_get() == 0) OS_int_global_enable();
}

u8 volume_state(u32 unit) { return ris_unit_volume_state(unit); }

const u8* volume_record(u32 unit) { return get_logical_data(unit); }

u64 volume_blocks(u32 unit) {
  const u8* ld = volume_record(unit);
  return ld ? zbytes::le64(ld + LD_BLOCKS_ON_VOLUME) : 0;
}

// Whether [block, block + count) lies inside the volume.
bool inside_volume(u32 unit, u64 block, u64 count) {
  const u64 end = block + count;
  return end > block && end <= volume_blocks(unit);
}

u32 smoothed_host_commands() {
  return ParseVars.cmds_average.load(std::memory_order_relaxed) >> SMOOTH_SHIFT;
}

u32 configured_volumes() {
  u32 n = 0;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) n += volume_state(v) != VOLUME_STATE_UNUSED;
  return n;
}

struct host_path {
  logical_request* r;
  u32 unit;
  u32 n;
  u32 looked;
  bool entry_held;

  // Every outcome leaves the looked-up lines unlocked; a hold queues the request.
  u8 done(u8 result) {
    unlock_cache_lines(r, looked);
    release_left_lock(entry_held);
    return result;
  }
  u8 hold(u32 reason) {
    // A request waiting for a flush may wait for the flush task's progress inside the queueing:
    // never with the lock held.
    if (reason == WAIT_FLUSH) release_left_lock(entry_held);
    queue_cache_retry(r, reason);
    return done(CACHE_HOST_HELD);
  }
  // flush_dirty_blocks (drop 0, wait 0) and the usual reading of its answer.
  u8 clear_or_hold(u32 fail_step) {
    switch (flush_dirty_blocks(r, 0, 0, 0)) {
      case 1: return done(CACHE_HOST_NOT_CACHED);
      case 2: return hold(WAIT_FLUSH);
      case 4: return hold(WAIT_DMA);
      default: return done(fail(fail_step));
    }
  }
};

// How many of the volume's members are served by a drive with nothing queued or in flight.
u32 idle_member_drives(const u8* ld) {
  const u32 members = std::min<u32>(ld_byte(ld, LD_PHYSICAL_DRIVE_COUNT), LD_DRIVE_MAP_SIZE);
  u32 idle = 0;
  for (u32 p = 0; p < members; ++p) {
    const u32 member = ld_byte(ld, LD_DRIVE_MAP + p);
    if (member >= IO_MAX_DRIVES) continue;
    idle += drive_requests_pending(cache_serving_drive(ld, member)) == 0;
  }
  return idle;
}

// Reading ahead on a volume of solid-state drives costs drive time that host commands could
// use: it is allowed there only while the host keeps few commands outstanding, or while more
// of the members are idle than the volume has parity drives.
bool read_ahead_allowed(const logical_request* r, const cache_volume& cv) {
  if (!wcache.read_cache_present || wcache.num_read_cache_lines == 0) return false;
  if (r->block_count > READ_AHEAD_MAX_BLOCKS) return false;
  if (CompletionVars.active_write_thru_count.load(std::memory_order_relaxed) != 0) return false;
  if (!cv.ssd_volume) return true;
  if (ParseVars.cmds.load(std::memory_order_relaxed) <= READ_AHEAD_MAX_CMDS) return true;
  const u8* ld = volume_record(r->unit);
  if (!ld) return false;
  const u32 parity = u32{ld_byte(ld, LD_PARITY_DRIVE_COUNT)} * ld_byte(ld, LD_NUM_PARITY_GROUPS);
  return idle_member_drives(ld) > parity;
}

bool line_entirely_valid(u32 line) { return is_real(line) && L(line).valid_mask == ALL_VALID; }

// The request's host range comes back after a fill that did not start.
void restore_host_range(logical_request* r) {
  r->block = r->cache.saved_block;
  r->block_count = r->cache.saved_count;
  r->cache.line_count = r->cache.saved_line_count;
  r->cache.block_offset = r->cache.saved_offset;
}

void clear_read_lock(logical_request* r, u32 n) {
  mrv_guard g;
  for (u32 k = 0; k < n && k < LREQ_CACHE_LINES; ++k) {
    const u32 i = r->cache.lines[k];
    if (i < wcache.total_cache_lines) wcache.usage[i] &= static_cast<u8>(~USAGE_R_LOCK);
  }
}

// Gives a fill's host list back from its slot (a fill whose list could not be built).
void give_back_host_list(logical_request* r) {
  mrv_guard g;
  const u32 s = r->cache.fill_slot;
  if (s >= CACHE_FILL_SLOTS || !wcache.fill_slots[s].in_use) return;
  fill_save_slot& slot = wcache.fill_slots[s];
  r->sg_count = slot.sg_count;
  r->sg = slot.sg;
  std::copy(std::begin(slot.inline_elements), std::end(slot.inline_elements), r->simple_array);
  if (slot.controller_data)
    r->flags |= LREQ_FLAG_CONTROLLER_DATA;
  else
    r->flags &= static_cast<u8>(~LREQ_FLAG_CONTROLLER_DATA);
  slot = fill_save_slot{};
  r->cache.fill_slot = 0xFF;
}

// ---- write --------------------------------------------------------------------------------

// The request's data is in its lines: the blocks become valid and dirty, and a line newly dirty
// goes on the volume's dirty queue.
void mark_written(logical_request* r, u32 n, cache_volume& cv) {
  mrv_guard g;
  const u32 t = OS_LP_Timer();
  for (u32 k = 0; k < n && k < LREQ_CACHE_LINES; ++k) {
    const u32 i = r->cache.lines[k];
    if (!is_real(i)) continue;
    cache_line& l = L(i);
    const u32 u = mask_in_line(r, k);
    u8& usage = wcache.usage[i];
    if ((usage & USAGE_F_LOCK) && (l.dirty_mask & u)) l.new_dirt_mask |= u;
    l.flags &= static_cast<u8>(~LINE_F_SKIPPED);
    l.valid_mask |= u;
    l.dirty_mask |= u;
    l.invalid_mask &= ~u;
    l.write_time = t;
    wcache.valid_data_held = 1;
    if (!(usage & USAGE_DIRTY)) {
      backed_status_set_tag(i, l.tag, l.volume, 0);
      if (usage & USAGE_STUCK) {
        usage &= static_cast<u8>(~USAGE_STUCK);
        if (wcache.lines_perm_locked) --wcache.lines_perm_locked;
      } else if (is_write_line(i)) {
        if (wcache.available_write_lines) --wcache.available_write_lines;
      } else if (wcache.available_read_lines) {
        --wcache.available_read_lines;
      }
      usage |= USAGE_DIRTY;
      DirtyQAddSimple(i);
    } else if (DirtyQCheckLinePresent(i) & 0x2) {
      DirtyQAddSimple(i);
    }
    if (!(usage & USAGE_DMA_WR)) backed_status_set_mask(i, l.dirty_mask);
  }
  cv.last_write_time = t;
}

// Answers the host for a write whose copy into the lines ended inside the call, as the end of a
// transfer does; the request stays until the volume path completes it. The transfer counted
// nothing on the lines, so the count the end takes down is raised here.
void answer_host(logical_request* r) {
  {
    mrv_guard g;
    ++wcache.dma_requests_pending;
    r->wcxc_transfer_status.flags = CACHE_DMA_NO_WAIT;
  }
  io_hal.cache_logical_complete_isr(r, 0);
}

// Whether the posted write lets the flush task run before it answers.
bool let_flush_run(const cache_volume& cv) {
  if (wcache.available_write_lines >= wcache.num_write_cache_lines / 2) return false;
  if (dirtyq_mccf() & MCCF_NO_FLUSH_YIELD) return false;
  if (CompletionVars.active_host_read_count.load(std::memory_order_relaxed) != 0) return false;
  if (cv.simple_dq_len + cv.sorted_dq_len < wcache.num_write_cache_lines / 256) return false;
  const u32 level = std::min<u32>(wcache.available_write_lines >> wcache.shift,
                                  CACHE_FLUSH_DEPTH_LEVELS - 1);
  if (cv.flush_reqs >= cv.flush_depth_table[level][1] / 2) return false;
  const u32 idle_since = CompletionVars.last_read_idle_time.load(std::memory_order_relaxed);
  return OS_LP_Timer() - idle_since > FLUSH_RUN_TIMER_UNITS;
}

u8 host_write(host_path& p) {
  logical_request* r = p.r;
  cache_volume& cv = wcache.volumes[p.unit];
  const u8 ccf = ris_cache_cfg_flags();
  const u8 state = volume_state(p.unit);
  const bool state_ok = state == VOLUME_STATE_OK || (state >= 3 && state <= 5);
  u32 seq = 0;
  // Posted writes need write-back caching on, no suspend, and a volume that may take them (the
  // posted-write control and the flush change the first two under the global lock).
  const bool posting = [] {
    mrv_guard g;
    return wcache.enabled && wcache.write_suspend == 0;
  }();
  if (!posting || (cv.ssd_volume && !cv.parity_volume) || !state_ok) r->command = CMD_WRITE_THROUGH;
  if (r->command == CMD_WRITE) {
    cv.active = 1;
    bool before = r->block == cv.last_write_end;
    if (!before && r->cache.tag != 0) {
      mrv_guard g;
      const u64 t = r->cache.tag - 1;
      before = find_line_in_set(cache_set_of(p.unit, t), t, static_cast<u8>(p.unit)) !=
               CACHE_NO_LINE;
    }
    seq = before ? SEQ_WRITE_MARK : 0;
    cv.seq_w_trend += seq - (cv.seq_w_trend >> 7);
    bool through = false;
    if (ccf & CCF_SEQUENTIAL_ONLY) {
      through = seq == 0;
    } else if (r->block_count >= SEQ_BYPASS_BLOCKS && r->block == cv.last_write_end &&
               !(ccf & CCF_SEQ_BYPASS_OFF) &&
               (cv.bypass_seq_writes || (wcache.heavy_multi_volume && !cv.parity_volume))) {
      const u8* ld = volume_record(p.unit);
      const u64 dist = ld ? ld_word(ld, LD_DISTRIBUTION_FACTOR) : 0;
      through = u64{cv.primary_drives} * dist * configured_volumes() <
                u64{r->block_count} * smoothed_host_commands();
    }
    if (through) r->command = CMD_WRITE_THROUGH;
  }
  if (!(r->request_type & LREQ_TYPE_CACHE_RETRIED)) cv.last_write_end = r->block + r->block_count;

  (void)check_lines_in_cache(r, 0, p.n);
  const u32 found = count_real_lines(r, 0, p.n);
  bool through = r->command == CMD_WRITE_THROUGH;
  if (found > 0) {
    switch (wait_for_read_data(r, r->command, 0)) {
      case 4: return p.hold(WAIT_DMA);
      case 2: return p.hold(WAIT_FILL);
      case 3: through = true; break;
      default: break;
    }
  }

  bool transfer_started = false;
  if (!through) {
    const u32 backed = count_battery_backed_lines(r, p.n);
    if (backed != p.n) {
      const bool may_allocate =
          (r->request_type & LREQ_TYPE_CACHE_RETRIED) ||
          (wcache.available_write_lines >= wcache.num_write_cache_lines / 2 &&
           wcache.wait_counts[WAIT_SPACE] == 0) ||
          (cv.write_wait_head == nullptr &&
           cv.simple_dq_len + cv.sorted_dq_len <= wcache.vol_max_write_cache_lines);
      const u32 a = may_allocate ? cache_allocate_lines(r, backed, p.n, ALLOC_WRITE) : ALLOC_NO_SPACE;
      if (a == ALLOC_NO_SPACE) {
        if (!(ccf & CCF_WRITE_THROUGH_WITHOUT_SPACE) &&
            (cv.bypass_seq_writes == 0 || seq != 0 || r->block_count <= SPACE_WAIT_BLOCKS ||
             (ccf & CCF_SEQ_BYPASS_OFF)))
          return p.hold(WAIT_SPACE);
        if (found == 0) return p.done(CACHE_HOST_NOT_CACHED);
        switch (flush_dirty_blocks(r, 1, 0, 0)) {
          case 1: return p.done(CACHE_HOST_NOT_CACHED);
          case 2: return p.hold(WAIT_FLUSH);
          case 4: return p.hold(WAIT_DMA);
          default: return p.done(fail(0xC));
        }
      }
      if (a != ALLOC_DONE) return p.done(fail(0xD));
    }

    // Lines being flushed: the flush's snapshot must not mix with this write's data.
    const u8* ld = volume_record(p.unit);
    const u32 ft = ld ? ld_byte(ld, LD_FAULT_TOLERANCE_MODE) : 0;
    if (ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID6 || wcache.flush_read_reqs_pending) {
      for (u32 k = 0; k < p.n; ++k) {
        const u32 i = r->cache.lines[k];
        if (!is_real(i) || !(wcache.usage[i] & USAGE_F_LOCK)) continue;
        if (cv.disable_DPW < DPW_STEPS * cv.dpw_step) cv.disable_DPW += cv.dpw_step;
        if (L(i).flags & LINE_NO_NEW_WRT) {
          bool still_flushing;
          {
            mrv_guard g;
            still_flushing = wcache.usage[i] & USAGE_F_LOCK;
          }
          if (still_flushing) {
            r->cache.wait_line = i;
            return p.hold(WAIT_FLUSH);
          }
        }
      }
      if (cv.disable_DPW) --cv.disable_DPW;
    }

    turn_batteries_on();
    for (u32 k = 0; k < p.n; ++k)
      if (is_real(r->cache.lines[k])) L(r->cache.lines[k]).seq_written = seq != 0;
    r->cache.first_line = r->cache.lines[0];
    // The copy runs to its end here, so that the lines and their backed status describe the
    // data before the host hears of it (see answer_host).
    transfer_started = xfer_cache_data(r, 0, 1);
    if (transfer_started && let_flush_run(cv)) {
      ++wcache.flash_flush_total;
      wcache.letting_flush_run = 1;
      cache_retry_io.wait_event(CACHE_EVENT_FLUSH_PROGRESS);
      wcache.letting_flush_run = 0;
    }
  }

  if (transfer_started && cache_memory_error_check()) {
    if (volume_state(p.unit) == VOLUME_STATE_FAILED) return p.done(fail(0xE));
    transfer_started = false;
  }
  if (!transfer_started) {
    // Write-through: the lines of the range give up the blocks before the drives are written.
    if (found == 0) return p.done(CACHE_HOST_NOT_CACHED);
    unlock_cache_lines(r, p.looked);
    return p.done(flush_dirty_blocks(r, 1, 1, 1) == 1 ? CACHE_HOST_NOT_CACHED : fail(0xF));
  }
  mark_written(r, p.n, cv);
  cache_pms_count(p.unit, PMS_CACHE_POSTED_WRITE);
  answer_host(r);
  return p.done(CACHE_HOST_DONE);
}

// ---- read ---------------------------------------------------------------------------------

// A fill: the read becomes a read of whole lines from the drives into the lines; the fill's
// completion answers the host from them.
u8 start_fill(host_path& p) {
  logical_request* r = p.r;
  u32 extra, a;
  if (p.n > 1) {
    extra = p.n - 1;
    a = p.n;
  } else {
    extra = 2;
    a = 3;
  }
  u32 total = a + p.n;
  auto give_up = [&p](u32 step) { return p.clear_or_hold(step); };
  if (total > FILL_MAX_LINES) {
    const u32 over = total - FILL_MAX_LINES;
    if (over >= extra) return give_up(0x9);
    extra -= over;
    a -= over;
    total = a + p.n;
  }
  // Look up the lines the fill adds after those already looked up.
  if (total > p.looked) {
    (void)check_lines_in_cache(r, p.looked, total - p.looked);
    p.looked = total;
  }
  if (cache_allocate_lines(r, CACHE_NO_LINE, total, ALLOC_READ) != ALLOC_DONE)
    return give_up(0x9);

  lreq_cache_fields& c = r->cache;
  c.saved_block = r->block;
  c.saved_count = r->block_count;
  c.saved_line_count = c.line_count;
  c.saved_offset = c.block_offset;
  r->block = c.tag << CACHE_LINE_SHIFT;
  r->block_count = total * CACHE_LINE_BLOCKS;
  c.line_count = total;
  c.block_offset = 0;

  auto not_started = [&p, r](u32 step) {
    restore_host_range(r);
    unlock_cache_lines(r, p.looked);
    return p.done(flush_dirty_blocks(r, 0, 1, 1) == 1 ? CACHE_HOST_NOT_CACHED : fail(step));
  };
  if (!inside_volume(p.unit, r->block, r->block_count)) return not_started(0x3);

  const u32 w = wait_for_read_data(r, CMD_READ, 1);
  const u32 f = w == 1 ? flush_dirty_blocks(r, 0, 0, 1) : 0;
  if (w == 1 && f == 1) {
    bool all_valid = true;
    for (u32 k = 0; k < total && all_valid; ++k) all_valid = line_entirely_valid(c.lines[k]);
    if (all_valid) return not_started(0x3);
  } else if (w == 2 || w == 4 || f == 2 || f == 4) {
    restore_host_range(r);
    return p.clear_or_hold(0xA);
  } else {
    restore_host_range(r);
    return p.done(fail(0xB));
  }

  set_read_lock(r);
  (void)cache_save_host_list(r);
  c.child = nullptr;
  c.first_line = c.lines[0];
  const u32 saved_type = r->request_type;
  r->request_type = (r->request_type & ~LREQ_TYPE_HOST_ANSWER) | LREQ_TYPE_FILL;
  // The drives are read from the first line that is not entirely valid.
  u32 first = 0;
  while (first + 1 < total && line_entirely_valid(c.lines[first])) ++first;
  r->block = (c.tag + first) << CACHE_LINE_SHIFT;
  r->block_count = (total - first) * CACHE_LINE_BLOCKS;
  if (!fill_sg_structure(r, c.lines + first, total - first)) {
    // No list memory: the read goes to the drives as the host sent it.
    give_back_host_list(r);
    r->request_type = saved_type;
    clear_read_lock(r, total);
    return not_started(0x3);
  }
  c.line_count = total;
  {
    mrv_guard g;
    ++wcache.read_ahead_reqs_pending;
  }
  cache_pms_count(p.unit, PMS_CACHE_READ_AHEAD_SECTORS, r->block_count);
  return p.done(CACHE_HOST_NOT_CACHED);
}

// A read whose lines are all valid or being filled waits for the fill; meanwhile the lines after
// it are read ahead as a hit would have done, from a copy of the request (the request itself
// sits on the retry list from now on).
u8 hold_and_read_ahead(host_path& p) {
  logical_request* r = p.r;
  logical_request dummy_ra_logical{};
  lreq_cache_fields& c = dummy_ra_logical.cache;
  dummy_ra_logical.unit = r->unit;
  dummy_ra_logical.command = CMD_READ;
  dummy_ra_logical.block = r->block;
  dummy_ra_logical.block_count = r->block_count;
  c.tag = r->cache.tag;
  c.set = r->cache.set;
  c.block_offset = r->cache.block_offset;
  c.line_count = r->cache.line_count;
  c.fill_slot = 0xFF;
  std::copy(std::begin(r->cache.lines), std::end(r->cache.lines), c.lines);
  u32 looked = p.looked;

  // Queued under the lock the wait test left held, so that the fill's end cannot pass it by.
  queue_cache_retry(r, WAIT_FILL);
  release_left_lock(p.entry_held);
  if (cache_generate_read_ahead(&dummy_ra_logical, p.n, &looked) == CACHE_HOST_DONE_CHILD)
    queue_logical_for_dispatch(c.child);
  // The copy's lines are the request's and those the read-ahead looked up after them.
  unlock_cache_lines(&dummy_ra_logical, looked);
  return p.done(CACHE_HOST_HELD);
}

u8 host_read(host_path& p) {
  logical_request* r = p.r;
  cache_volume& cv = wcache.volumes[p.unit];
  const bool ra = read_ahead_allowed(r, cv);
  p.looked = ra ? p.n + 1 : p.n;
  const u32 present = check_lines_in_cache(r, 0, p.looked);
  const u32 real = count_real_lines(r, 0, p.n);

  if (real > 0) {
    switch (wait_for_read_data(r, CMD_READ, 0)) {
      case 4:
        if (wcache.read_cache_present) create_virt_entry_after_this_lreq(r);
        return p.hold(WAIT_DMA);
      case 2:
        if (wcache.read_cache_present) create_virt_entry_after_this_lreq(r);
        if (real == p.n && check_all_blocks_valid(r, 1)) return hold_and_read_ahead(p);
        return p.hold(WAIT_FILL);
      default: break;
    }
  }

  if (real == p.n && check_all_blocks_valid(r, 0)) {
    ++wcache.read_hits;
    cache_pms_count(p.unit, PMS_CACHE_HIT);
    // The request stays until the caller completes it, whenever the transfer answers the host.
    const bool started = xfer_cache_data(r, 1, 0);
    const bool memory_error = cache_memory_error_check();
    if (!started || memory_error) {
      if (memory_error && volume_state(p.unit) == VOLUME_STATE_FAILED) return p.done(fail(0x1));
      if (started) return p.done(fail(0x2));
      unlock_cache_lines(r, p.looked);
      return p.done(flush_dirty_blocks(r, 0, 1, 1) == 1 ? CACHE_HOST_NOT_CACHED : fail(0x2));
    }
    if (!ra) return p.done(CACHE_HOST_DONE);
    const u32 g = cache_generate_read_ahead(r, p.n, &p.looked);
    return p.done(static_cast<u8>(g));
  }

  ++wcache.read_misses;
  cache_pms_count(p.unit, PMS_CACHE_MISS);
  if (ra && wcache.read_ahead_reqs_pending < FILLS_IN_FLIGHT_MAX) {
    if (present == 0) {
      return p.done(cache_allocate_lines(r, 0, p.looked, ALLOC_VIRTUAL) == ALLOC_DONE
                        ? CACHE_HOST_NOT_CACHED
                        : fail(0x7));
    }
    if (real == 0) {
      if (ra_threshold_reached(r, p.looked)) return start_fill(p);
      if (cache_allocate_lines(r, present, p.looked, ALLOC_VIRTUAL) == ALLOC_DONE)
        bump_limit_counts(r, p.looked);
      return p.done(CACHE_HOST_NOT_CACHED);
    }
    const u32 writes = count_write_lines(r, p.n);
    if (writes == real) return p.clear_or_hold(0x8);
    u32 full = 0, re_read = 0, dirty = 0;
    (void)check_any_blocks_valid(r, &full, &re_read, &dirty);
    if (r->block_count >= 514 && (r->block & (CACHE_LINE_BLOCKS - 1)) != 0 && !dirty && !re_read)
      return p.done(CACHE_HOST_NOT_CACHED);
    return start_fill(p);
  }
  if (real > 0) return p.clear_or_hold(0x6);
  return p.done(CACHE_HOST_NOT_CACHED);
}

// The volume's lines of the range, looked up now (a request that bypasses the cache).
bool range_in_cache(logical_request* r, u32 n) {
  mrv_guard g;
  for (u32 k = 0; k < n; ++k) {
    const u64 t = r->cache.tag + k;
    if (find_line_in_set(cache_set_of(r->unit, t), t, r->unit) != CACHE_NO_LINE) return true;
  }
  return false;
}

}  // namespace

u8 cache_process_host_request(logical_request* r, u32 unit) {
  if (!r || unit >= CACHE_VOLUMES || !wcache.tables_allocated) return CACHE_HOST_NOT_CACHED;
  // Without write-back caching the read lines still serve reads; with neither, nothing is cached.
  // The posted-write control turns write-back on and off under the global lock.
  {
    mrv_guard g;
    if (!wcache.enabled && !wcache.read_cache_present) return CACHE_HOST_NOT_CACHED;
  }
  if (r->command != CMD_READ && r->command != CMD_WRITE && r->command != CMD_WRITE_THROUGH)
    return CACHE_HOST_NOT_CACHED;
  cache_volume& cv = wcache.volumes[unit];
  const bool retried = r->request_type & LREQ_TYPE_CACHE_RETRIED;
  const u32 n = retried && r->cache.line_count != 0 ? r->cache.line_count
                                                     : fill_lreq_cache_info(r);
  if (n == 0) return CACHE_HOST_NOT_CACHED;
  // A volume whose caching is off still has its range cleared of what the cache holds (lines
  // left from before, or held after failed flushes): nothing newer than the drives is bypassed
  // and a write leaves no stale copy.
  if (cv.caching_off) {
    if (n > LREQ_CACHE_LINES || !range_in_cache(r, n)) return CACHE_HOST_NOT_CACHED;
    return invalidate_cache_for_big_request(r, n) ? CACHE_HOST_NOT_CACHED : CACHE_HOST_BIG_FAILED;
  }
  // Too many lines, or more host list elements than a cache transfer takes: past the cache,
  // once its range is clear.
  if (n > BIG_REQUEST_LINES || host_sg_elements(r) > CACHE_XFER_HOST_SG_MAX) {
    return invalidate_cache_for_big_request(r, n) ? CACHE_HOST_NOT_CACHED : CACHE_HOST_BIG_FAILED;
  }
  host_path p{r, unit, n, n, OS_interrupt_status_get() == 0};
  if (r->command == CMD_READ) return host_read(p);
  return host_write(p);
}

// ---- helpers --------------------------------------------------------------------------------

u32 wait_for_read_data(logical_request* r, u32 command, u32 keep_lock) {
  const bool was_held = OS_interrupt_status_get() == 0;
  if (!was_held) OS_int_global_disable();
  u32 result = 1;
  bool raised = false;
  const u32 n = std::min(r->cache.line_count, LREQ_CACHE_LINES);
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (!is_real(i)) continue;
    const u8 u = wcache.usage[i];
    if (command == CMD_READ && (u & USAGE_DMA_WR)) {
      r->cache.wait_line = i;
      result = 4;
      break;
    }
    if (u & USAGE_R_LOCK) {
      if (!raised && r->unit < CACHE_VOLUMES && wcache.volumes[r->unit].flush_reqs) {
        raised = true;
        prioritize_cache_physicals(r);
      }
      if (command == CMD_READ || command == CMD_WRITE) {
        r->cache.wait_line = i;
        result = 2;
        break;
      }
      L(i).new_dirt_mask |= mask_in_line(r, k);
      result = 3;
    }
  }
  const bool leave_held = keep_lock == 0 && (result == 2 || result == 4);
  if (!was_held && !leave_held) OS_int_global_enable();
  return result;
}

u32 flush_dirty_blocks(logical_request* r, u32 drop, u32 wait, u32) {
  bool reset_done = false;
  const u32 n = std::min(r->cache.line_count, LREQ_CACHE_LINES);
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (!is_real(i)) continue;
    const u32 m = mask_in_line(r, k);
    u32 stuck_rounds = 0;
    for (;;) {
      bool stuck = false;
      {
        mrv_guard g;  // completions change the line's usage under the lock
        stuck = (wcache.usage[i] & USAGE_STUCK) != 0;
      }
      if (stuck && !reset_done) {
        reset_done = true;
        reset_flush_errors();
      }
      u8 u;
      bool dirty_here;
      {
        mrv_guard g;
        u = wcache.usage[i];
        dirty_here = ((u & USAGE_DIRTY) && (L(i).dirty_mask & m)) || (L(i).flags & LINE_FRD_PEND);
        if (!(u & USAGE_DMA_WR) && !dirty_here && !(u & USAGE_STUCK)) {
          if (drop) {
            L(i).valid_mask &= ~m;
            if (L(i).valid_mask == 0) {
              L(i).invalid_mask = 0;
              move_line_to_new_set(i, CACHE_NO_SET);
            }
          }
          break;
        }
      }
      if (u & USAGE_DMA_WR) {
        if (!wait) {
          r->cache.wait_line = i;
          return 4;
        }
        cache_inline_wait(WAIT_DMA, i);
        continue;
      }
      if (u & USAGE_STUCK) {
        // Its flush failed again after the reset: the line stays.
        if (!wait || ++stuck_rounds > 1) return 0;
        reset_flush_errors();
        continue;
      }
      if (!wait) {
        r->cache.wait_line = i;
        return 2;
      }
      {
        mrv_guard g;
        if (wcache.usage[i] & USAGE_F_LOCK) {
          L(i).flags |= LINE_PRIORITY;
          prioritize_cache_physicals(r);
        } else {
          DirtyQPrioritize(i);
        }
      }
      cache_inline_wait(WAIT_FLUSH, i);
    }
  }
  return 1;
}

bool check_all_blocks_valid(logical_request* r, u32 read_locked_ok) {
  mrv_guard g;
  const u32 n = std::min(r->cache.line_count, LREQ_CACHE_LINES);
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (!is_real(i)) return false;
    if (read_locked_ok && (wcache.usage[i] & USAGE_R_LOCK)) continue;
    const u32 m = mask_in_line(r, k);
    if ((L(i).valid_mask & m) != m) return false;
  }
  return true;
}

bool check_any_blocks_valid(logical_request* r, u32* full_lines, u32* re_read, u32* dirty) {
  mrv_guard g;
  const u32 n = std::min(r->cache.line_count, LREQ_CACHE_LINES);
  bool any = false;
  bool leading = true;
  u32 full = 0;
  u32 refs = 0;
  bool has_dirty = false;
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (!is_real(i)) {
      leading = false;
      continue;
    }
    const cache_line& l = L(i);
    if (l.valid_mask & mask_in_line(r, k)) any = true;
    if (l.dirty_mask) has_dirty = true;
    if (leading && l.valid_mask == ALL_VALID) {
      ++full;
      refs |= l.ra_ref_count;
    } else {
      leading = false;
    }
  }
  if (full_lines) *full_lines = full;
  if (re_read) *re_read = any && refs > 1;
  if (dirty) *dirty = has_dirty;
  return any;
}

void bump_limit_counts(logical_request* r, u32 n) {
  mrv_guard g;
  n = std::min(n, LREQ_CACHE_LINES);
  const bool big = r->block_count > READ_AHEAD_MAX_BLOCKS;
  const bool second_counts = big && r->block_count != 513 &&
                             (r->block & (CACHE_LINE_BLOCKS - 1)) != 0 && n > 2;
  u32 m = 0;
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (i >= wcache.total_cache_lines) continue;
    u32 v = L(i).limit_count;
    if (big && (k == 0 || (k == 1 && second_counts)) && v > 2) --v;
    m = std::max(m, v);
  }
  const u8 next = static_cast<u8>(std::min<u32>(m + 1, 0xFF));
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (i < wcache.total_cache_lines) L(i).limit_count = next;
  }
}

bool ra_limit_reached(logical_request* r, u32 n) {
  mrv_guard g;
  n = std::min(n, LREQ_CACHE_LINES);
  bool reached = false;
  const bool big = r->block_count > READ_AHEAD_MAX_BLOCKS;
  const bool unaligned = (r->block & (CACHE_LINE_BLOCKS - 1)) != 0;
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (i >= wcache.total_cache_lines) continue;
    cache_line& l = L(i);
    const u32 threshold = (k == 0 && unaligned) ? 2 : 1;
    if (big && l.ra_ref_count < threshold) reached = true;
    if (l.limit_count > 1) return true;
    if (l.ra_ref_count < 0xFF) ++l.ra_ref_count;
  }
  return reached;
}

bool ra_threshold_reached(logical_request* r, u32 n) {
  mrv_guard g;
  n = std::min(n, LREQ_CACHE_LINES);
  for (u32 k = 0; k < n; ++k) {
    const u32 i = r->cache.lines[k];
    if (i < wcache.total_cache_lines && is_virtual_line(i) && L(i).limit_count > 4) return true;
  }
  return false;
}

u32 cache_generate_read_ahead(logical_request* r, u32 n, u32* looked_up) {
  if (wcache.available_write_lines + wcache.available_read_lines <= READ_AHEAD_SPARE_LINES)
    return 2;
  if (logical_requests_available() <= 1) return 2;
  if (cache_allocate_lines(r, CACHE_NO_LINE, n, ALLOC_READ) != ALLOC_DONE) return 2;
  if (ra_limit_reached(r, n)) return 2;
  u32 looked = *looked_up;
  if (looked + 2 <= LREQ_CACHE_LINES) {
    (void)check_lines_in_cache(r, looked, 2);
    looked += 2;
  }
  *looked_up = looked;
  auto real_at = [&](u32 k) { return k < looked && k < LREQ_CACHE_LINES && is_real(r->cache.lines[k]); };
  u64 g = r->cache.tag + n;
  u32 lines = 0;
  bool deep = false;
  if (real_at(n)) {
    if (!real_at(n + 1) || n + 1 > 67) {
      g += 1;
    } else if (real_at(n + 2) && n + 2 <= 67) {
      if (smoothed_host_commands() > DEEP_READ_AHEAD_CMDS &&
          r->block_count >= DEEP_READ_AHEAD_BLOCKS &&
          !(ris_cache_cfg_flags() & CCF_DEEP_READ_AHEAD_ALWAYS))
        return 2;
      const u32 room = 64 - 2 * static_cast<u32>(std::countl_zero(r->block_count));
      const u32 steps = std::min({wcache.available_read_lines / 32,
                                  wcache.num_read_cache_lines / 64, room});
      g = (g + 18) & ~u64{15};
      bool found = false;
      for (u32 s = 0; s < steps; ++s) {
        mrv_guard lock;
        if (find_line_in_set(cache_set_of(r->unit, g), g, r->unit) == CACHE_NO_LINE) {
          found = true;
          break;
        }
        g += DEEP_READ_AHEAD_LINES;
      }
      if (!found) return 2;
      lines = DEEP_READ_AHEAD_LINES;
      deep = true;
    } else {
      g += 2;
    }
  }
  if (!deep) {
    lines = std::clamp<u32>(4 * n, READ_AHEAD_LINES_MIN, FILL_MAX_LINES);
    const u8* ld = volume_record(r->unit);
    const u32 dist = ld ? ld_word(ld, LD_DISTRIBUTION_FACTOR) : 0;
    if (dist > 64) {
      const u32 cut = static_cast<u32>((g + lines) & ((dist - 1) >> 5));
      if (cut < lines) lines -= cut;
    }
  }
  if (!inside_volume(r->unit, g << CACHE_LINE_SHIFT, u64{lines} * CACHE_LINE_BLOCKS)) return 2;

  logical_request* ra = alloc_logical_request();
  if (!ra) return 2;
  sanitize_logical_request(ra);
  ra->flags = 0;
  ra->retry_count = 0;
  ra->lreq_log_enabled = 0;
  ra->unit = r->unit;
  ra->command = CMD_READ;
  ra->status = 0;
  ra->block = g << CACHE_LINE_SHIFT;
  ra->block_count = lines * CACHE_LINE_BLOCKS;
  ra->request_type = LREQ_TYPE_CACHE_INTERNAL;
  ra->sg = nullptr;
  ra->sg_count = 0;
  lreq_cache_fields& c = ra->cache;
  c = lreq_cache_fields{};
  for (u32& e : c.lines) e = CACHE_NO_LINE;
  c.tag = g;
  c.set = cache_set_of(r->unit, g);
  c.block_offset = 0;
  c.line_count = lines;
  c.fill_slot = 0xFF;
  (void)check_lines_in_cache(ra, 0, lines);
  u32 step = cache_allocate_lines(ra, CACHE_NO_LINE, lines, ALLOC_READ) == ALLOC_DONE ? 1 : 2;
  if (step == 1) step = flush_dirty_blocks(ra, 0, 0, 1);
  if (step == 1) step = wait_for_read_data(ra, CMD_READ, 1);
  if (step == 1) {
    ra->request_type = LREQ_TYPE_CACHE_INTERNAL | LREQ_TYPE_FILL;
    if (!fill_sg_structure(ra, c.lines, lines)) step = 2;
  }
  if (step != 1) {
    unlock_cache_lines(ra, lines);
    free_logical_request(ra);
    return (step == 2 || step == 3 || step == 4) ? 2 : 0x53;
  }
  create_virt_entry_after_this_lreq(ra);
  bump_limit_counts(r, n);
  r->cache.child = ra;
  c.child = ra;
  set_read_lock(ra);
  unlock_cache_lines(ra, lines);
  {
    mrv_guard lock;
    ++wcache.read_ahead_reqs_pending;
    if (deep) ++wcache.deep_read_ahead_total;
  }
  cache_pms_count(r->unit, PMS_CACHE_READ_AHEAD_SECTORS, ra->block_count);
  return CACHE_HOST_DONE_CHILD;
}

void cache_write_through_complete(logical_request* r) {
  if (!r || !wcache.tables_allocated || r->unit >= CACHE_VOLUMES || r->block_count == 0) return;
  const u64 first = r->block >> CACHE_LINE_SHIFT;
  const u64 last = (r->block + r->block_count - 1) >> CACHE_LINE_SHIFT;
  mrv_guard g;
  for (u64 t = first; t <= last; ++t) {
    const u32 i = find_line_in_set(cache_set_of(r->unit, t), t, r->unit);
    if (!is_real(i)) continue;
    cache_line& l = L(i);
    l.valid_mask = l.dirty_mask;
    if (wcache.usage[i] & USAGE_R_LOCK) l.invalid_mask |= ~l.dirty_mask;
  }
}

u8 check_inconsistency_expected_due_to_new_dirt(u32 unit, u64 block, u32 count) {
  if (unit >= CACHE_VOLUMES || count == 0 || wcache.num_write_cache_lines == 0) return 0;
  const u64 first = block >> CACHE_LINE_SHIFT;
  const u64 last = (block + count - 1) >> CACHE_LINE_SHIFT;
  mrv_guard g;
  if (!wcache.tables_allocated) return 0;
  for (u64 t = first; t <= last; ++t) {
    const u32 i = find_line_in_set(cache_set_of(unit, t), t, static_cast<u8>(unit));
    if (!is_real(i)) continue;
    if ((wcache.usage[i] & (USAGE_F_LOCK | USAGE_DIRTY)) || L(i).new_dirt_mask != 0) return 1;
  }
  return 0;
}

void adjust_vol_max_write_cache_lines() {
  if (!wcache.enabled || !ris_loaded() || wcache.num_write_cache_lines <= MAX_LIMIT_WRITE_LINES)
    return;
  mrv_guard g;
  u32 count = 0;
  u32 drives = 0;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    cache_volume& cv = wcache.volumes[v];
    if (!cv.active && cv.write_wait_head == nullptr) continue;
    cv.active = 0;
    ++count;
    drives += cv.primary_drives;
  }
  wcache.active_volume_count = count;
  if (!(dirtyq_mccf() & MCCF_FIXED_VOLUME_SHARE))
    wcache.vol_max_write_cache_lines =
        count ? wcache.num_write_cache_lines / count : wcache.num_write_cache_lines;
  wcache.heavy_multi_volume = drives >= HEAVY_MULTI_DRIVES;
}

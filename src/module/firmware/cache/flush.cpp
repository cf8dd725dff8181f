/*
 * Turns dirty cache lines into requests to their volumes. The background task takes a line from
 * the dirty queue, grows it into a run of lines with consecutive tags, and issues the run with
 * mrv_lock released; a line whose dirty blocks lie in several pieces may first have its gaps read
 * in. From issue to completion the run is held by USAGE_F_LOCK, and its lines are linked by their
 * chain fields, which the completion follows. The completion cleans lines, puts those still dirty
 * back on the queue or keeps them as stuck, then signals waiters and wakes the task.
 */
#include "firmware/cache/flush.h"

#include <cstring>

#include "firmware/cache/cache_least.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cache_stats.h"
#include "firmware/cache/cache_tasks.h"
#include "firmware/cache/cache_xfer.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/sg_list.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/ops_table.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "interface/byteorder.h"

namespace {

// Configuration flags (`mccf`) the flush reads.
constexpr u8 FLUSH_RETRIES = 3;  // as many as a host command gets
constexpr u32 FLUSH_MCCF_RAID1_TAG_BACK = 0x02;
constexpr u32 FLUSH_MCCF_STRIPE_LOCK_WAIT = 0x08;
constexpr u32 FLUSH_MCCF_STRIP_STOP = 0x10;
constexpr u32 FLUSH_MCCF_KEEP_TAG = 0x100;
constexpr u32 FLUSH_MCCF_NO_FLUSH_READ = 0x800;
constexpr u32 FLUSH_MCCF_PARTIAL = 0x2000;
constexpr u32 FLUSH_MCCF_NO_TAG_BACK = 0x01;
// Cache policy flags (`ccf`).
constexpr u8 FLUSH_CCF_FORCE_NO_NEW_WRITES = 0x40;
constexpr u8 FLUSH_CCF_NO_DPW = 0x20;

constexpr u32 FLUSH_HOLD_SLEEP_TICKS = 10;
constexpr u32 FLUSH_WAIT_UNITS = 1000;  // x 10 ticks
constexpr u32 FLUSH_YIELD_AFTER = 128;
constexpr u32 FLUSH_SLEEP_AFTER = 131068;
constexpr u32 FLUSH_HOLD_TREND = 409;
constexpr u32 FLUSH_HOLD_TREND_HIGH = 614;
constexpr u32 FLUSH_HOLD_LINES_MANY = 1024;
constexpr u32 FLUSH_HOLD_LINES_FEW = 64;
constexpr u32 FLUSH_DPW_LIMIT = 999;
constexpr u32 FLUSH_LATENCY_CAP = 6250;
constexpr u32 FLUSH_ERRORS_SHOWN = 5;
constexpr u32 FLUSH_FREE_STACK_LIMIT = 2730;
constexpr u32 FLUSH_FREE_TREND_LIMIT = 819;
constexpr u32 FLUSH_READ_ELEMENTS = 62;
constexpr u8 FLUSH_STATE_NOT_WRITABLE = 0x10;
constexpr u8 FLUSH_WRITE_SUSPEND_STUCK = 0x02;
// Covers both the queued and the inline kind of waiter, so one test of task_wait_status catches
// either.
constexpr u32 FLUSH_WAIT_SPACE_BITS = (WAIT_QUEUED_BASE | WAIT_INLINE_BASE) << WAIT_SPACE;
constexpr u32 FLUSH_WAIT_LINE_BITS = (WAIT_QUEUED_BASE | WAIT_INLINE_BASE) << WAIT_FLUSH;
constexpr u8 FLUSH_PRIORITY_FROM_RING = 1;
constexpr u8 FLUSH_PRIORITY_FLAGGED = 2;
constexpr u8 FLUSH_FAULT_TOLERANCE_MIRROR = 2;
constexpr u32 FULL = 0xFFFFFFFFu;

// The run the task builds: the first line and up to 991 more.
u32 flush_run[CACHE_FLUSH_RUN_MAX];

cache_line& L(u32 i) { return wcache.table[i]; }

// Block k of a mask (block 0 in bit 31).
bool has_block(u32 mask, u32 k) { return (mask >> (CACHE_LINE_BLOCKS - 1 - k)) & 1u; }

// Gives CACHE_LINE_BLOCKS, one past the last block, for an empty mask; callers must test for it
// before using the result as an offset.
u32 first_set_block(u32 mask) {
  for (u32 k = 0; k < CACHE_LINE_BLOCKS; ++k)
    if (has_block(mask, k)) return k;
  return CACHE_LINE_BLOCKS;
}

u32 run_length_at(u32 mask, u32 from) {
  u32 n = 0;
  while (from + n < CACHE_LINE_BLOCKS && has_block(mask, from + n)) ++n;
  return n;
}

// Counts the places where a set block follows a clear one or starts the line: 0xF0F00000 has two
// runs, 0 has none.
u32 runs_of(u32 mask) {
  u32 n = 0;
  bool in = false;
  for (u32 k = 0; k < CACHE_LINE_BLOCKS; ++k) {
    const bool b = has_block(mask, k);
    if (b && !in) ++n;
    in = b;
  }
  return n;
}

u8 ccf() {
  const ris_record* r = ris_current();
  return r ? ris_view_of(r).get<ris_ctlr::cache_cfg_flags>() : 0;
}

// The defaults describe a volume without parity that is flushed one line at a time.
struct volume_shape {
  bool parity = false;
  u32 run_lines = 1;
  u32 distribution = 0;
  u32 blocks_per_row = 0;
  u8 fault_tolerance = 0;
  const u8* layout = nullptr;
};

// The caller checks v, which indexes the volume table directly here.
volume_shape shape_of(u32 v) {
  volume_shape s;
  const cache_volume& cv = wcache.volumes[v];
  s.parity = cv.parity_volume != 0;
  // The length is kept between 1 and CACHE_FLUSH_RUN_MAX: flush_next_run divides by it and uses it
  // to bound what goes into flush_run.
  s.run_lines = cv.flush_run_lines ? cv.flush_run_lines : 1;
  if (s.run_lines > CACHE_FLUSH_RUN_MAX) s.run_lines = CACHE_FLUSH_RUN_MAX;
  // The layout the unit's data has now: while an expansion waits that is the old one (write
  // caching is off while windows move, so nothing is flushed then).
  s.layout = get_logical_data(v);
  // Without a layout the distribution and row size stay 0, so a volume without parity gets stripe
  // offset 0 and no run is held off for being short.
  if (s.layout) {
    s.distribution = zbytes::le16(s.layout + LD_DISTRIBUTION_FACTOR);
    s.blocks_per_row = zbytes::le32(s.layout + LD_BLOCKS_PER_ROW);
    s.fault_tolerance = s.layout[LD_FAULT_TOLERANCE_MODE];
  }
  return s;
}

bool volume_writable(u32 v) {
  const u8 state = v < CACHE_VOLUMES ? ris_unit_volume_state(v) : VOLUME_STATE_UNUSED;
  return !(volume_state_attributes(state) & FLUSH_STATE_NOT_WRITABLE);
}

// While this is true flush_next_run takes no clean line into a run, does not extend a part line
// back to its start, and issues no flush read.
bool write_through_in_flight() {
  return CompletionVars.active_write_thru_count.load(std::memory_order_relaxed) != 0;
}

// The line with the tag after `cur`'s, by the chain when it still leads there, else by the sets
// (the chain is mended to it).
u32 next_line_of(u32 cur, u8 v) {
  const u64 t = L(cur).tag + 1;
  // The link is just a hint, since the line it names may have been given to another tag or volume;
  // hence the check of both before it is followed.
  const u32 n = L(cur).chain_next;
  if (n < wcache.num_real_cache_lines && L(n).tag == t && L(n).volume == v) return n;
  const u32 found = find_line_in_set(cache_set_of(v, t), t, v);
  if (found >= wcache.num_real_cache_lines) return CACHE_NO_LINE;
  L(cur).chain_next = found;
  L(found).chain_prev = cur;
  return found;
}

// A clean line taken into a run: it is written whole as dirty data.
void make_clean_line_dirty(u32 i) {
  // The line must be valid in full, because all 32 blocks will be written from it. It leaves the
  // count of available write lines here, and set_blocks_clean gives it back once the write has
  // succeeded.
  cache_line& l = L(i);
  l.dirty_mask = FULL;
  l.seq_written = 1;
  wcache.usage[i] |= USAGE_DIRTY;
  if (wcache.available_write_lines) --wcache.available_write_lines;
  DirtyQAddSimple(i);
  backed_status_set_tag(i, l.tag, l.volume, FULL);
}

// The list of a flush read: from the line's first block it does not hold to its last, invalid
// runs read into the line's memory, valid runs between them skipped.
bool fill_flush_read_list(logical_request* r, u32 line) {
  // With valid_mask 0xF0F0FFFF the holes are blocks 4 to 7 and 12 to 15. The list becomes 4 blocks
  // read, 4 discarded, 4 read: one request of 12 blocks starting at block 4 of the line.
  const u32 holes = ~L(line).valid_mask;
  const u32 first = first_set_block(holes);
  // A line without holes needs no read; the caller then holds the run off with nothing locked.
  if (first >= CACHE_LINE_BLOCKS) return false;
  u32 last = first;
  for (u32 k = first; k < CACHE_LINE_BLOCKS; ++k)
    if (has_block(holes, k)) last = k;
  u32 n = 0;
  for (u32 k = first; k <= last;) {
    const bool hole = has_block(holes, k);
    u32 len = 0;
    while (k + len <= last && has_block(holes, k + len) == hole) ++len;
    if (n == FLUSH_READ_ELEMENTS) return false;
    u8* at = hole ? cache_line_address(line, k, true) : nullptr;
    if (hole && !at) return false;
    // Blocks the line already holds go to the discard address: the read stays one contiguous
    // range, and cached data newer than the drive's is not overwritten.
    r->simple_array[n++] = sg_descriptor{hole ? reinterpret_cast<u64>(at) : SG_DISCARD_ADDRESS,
                                         len * CACHE_BLOCK_BYTES, 0};
    k += len;
  }
  r->sg = r->simple_array;
  r->sg_count = n;
  // The completion marks valid from this offset for block_count blocks, so both must match the
  // range of the list.
  r->cache.block_offset = static_cast<u8>(first);
  r->block = L(line).tag * CACHE_LINE_BLOCKS + first;
  r->block_count = last + 1 - first;
  r->flags |= LREQ_FLAG_CONTROLLER_DATA;
  return true;
}

void prepare_request(logical_request* r, u32 v) {
  // A request kept from a run that was held off may still own an allocated list, which has to be
  // freed before the pointer is overwritten; the embedded array is not freed.
  if (r->sg && r->sg != r->simple_array) free_logical_sg(r);
  r->unit = static_cast<u8>(v);
  r->status = 0;
  r->request_type = LREQ_RT_VOLUME | LREQ_TYPE_FLUSH;
  // A failed flush is tried again this often before its lines are kept as stuck (a request from
  // the pool carries whatever count its last user left).
  r->retry_count = FLUSH_RETRIES;
  r->retry_once_count = 0;
  r->sg = r->simple_array;
  r->sg_count = 0;
  r->callback = flush_request_complete;
  r->private_data = nullptr;
  r->chain_next = nullptr;
  r->cache.next = nullptr;
  r->cache.line_count = 0;
  // Only the first LREQ_CACHE_LINES lines of a run are recorded here, and unused places must read
  // as no line.
  for (u32& e : r->cache.lines) e = CACHE_NO_LINE;
}

// Called with mrv_lock held. Once executed, the request may be completed and reused, so
// flush_next_run gives up its pointer beforehand and touches neither request nor run afterwards.
void issue(logical_request* r) {
  // Executed with mrv_lock released: the engine may complete it at once.
  mrv_drop_scope d;
  cache_retry_io.execute(r);
}

}  // namespace

// Starts with no functions set, so the completion tests the pointer before it calls through it.
ZORVA_OPS_TABLE cache_bkgnd_ops cache_bkgnd = {};

u16 cache_flush_requests_pending() {
  mrv_guard g;
  return wcache.flush_write_reqs_pending;
}

// Appends at the tail, so retries leave in the order they came. Returns true when the list was
// empty before; a null request is refused with false.
bool cache_queue_flush_retry(logical_request* r) {
  if (!r) return false;
  bool was_empty;
  bool wake;
  {
    mrv_guard g;
    r->cache.next = nullptr;
    was_empty = wcache.flush_retry_head == nullptr;
    if (wcache.flush_retry_tail)
      wcache.flush_retry_tail->cache.next = r;
    else
      wcache.flush_retry_head = r;
    wcache.flush_retry_tail = r;
    // The sleeping mark is read and cleared under the lock, so of several callers that find the
    // task asleep just one sets the event, after the lock is released.
    wake = wcache.flush_task_sleeping != 0;
    wcache.flush_task_sleeping = 0;
  }
  if (wake) cache_retry_io.set_event(CACHE_EVENT_FLUSH_WAKE);
  return was_empty;
}

// Gives the first run of dirty blocks to write, and widens dirty_mask where valid data allows
// fewer, longer writes. Returns 1 only if several runs remain that a read of the gaps could join.
// Runs beyond the first stay dirty and go out in a later flush.
u32 find_dirty_block(u32 line, u32* first, u32* length, bool extend) {
  cache_line& l = L(line);
  if (l.dirty_mask == 0) {
    UART_Print(0, "Attempting to flush a clean line?! idx=0x%X usg=0x%X dbits=0x%X\n", line,
               wcache.usage[line], l.dirty_mask);
    HAL_LockUp(LU_REQ_INVALID_INTERNAL, 0, nullptr, __func__, __FILE__, __LINE__);
    *first = 0;
    *length = 0;
    return 0;
  }
  if (l.dirty_mask == FULL) {
    *first = 0;
    *length = CACHE_LINE_BLOCKS;
    return 0;
  }
  u32 f = first_set_block(l.dirty_mask);
  // The blocks before the first dirty one are added if they are valid without a gap. With dirty
  // 0x0F000000 and valid 0xFF000000, f is 4 and the valid run is 8, so blocks 0 to 7 are written
  // instead of 4 to 7.
  if (extend && f > 0 && l.invalid_mask == 0 && run_length_at(l.valid_mask, 0) > f) {
    l.dirty_mask |= block_mask(0, f);
    f = 0;
  }
  *first = f;
  *length = run_length_at(l.dirty_mask, f);
  if (runs_of(l.dirty_mask) <= 1) return 0;
  // With any block marked invalid the runs are neither joined nor read together; just the first
  // one is written.
  if (l.invalid_mask != 0) return 0;
  if (l.valid_mask == FULL) {
    l.dirty_mask = FULL;
    *first = 0;
    *length = CACHE_LINE_BLOCKS;
    return 0;
  }
  // Valid data may bridge the dirty runs: dirty 0xF0F00000 with valid 0xFFF00000 becomes one write
  // of 12 blocks. This relies on each dirty block also being valid, as the dirty mask is replaced.
  if (runs_of(l.valid_mask) < runs_of(l.dirty_mask)) {
    l.dirty_mask = l.valid_mask;
    *first = first_set_block(l.dirty_mask);
    *length = run_length_at(l.dirty_mask, *first);
  }
  // After a failed flush read no second read is asked for; the dirty runs are written one at a
  // time.
  return runs_of(l.dirty_mask) > 1 && !(l.flags & LINE_F_RD_ERR) ? 1 : 0;
}

// Returns true when no dirty block is left. The completion calls this with mrv_lock already held,
// so the guard must allow nesting.
bool set_blocks_clean(u32 line, u32 mask) {
  mrv_guard g;
  cache_line& l = L(line);
  u8& u = wcache.usage[line];
  l.dirty_mask &= ~mask;
  if (l.dirty_mask == 0) {
    // A line that was stuck and is now written leaves the stuck count before its usage bits are
    // cleared.
    if ((u & USAGE_STUCK) && wcache.lines_perm_locked) --wcache.lines_perm_locked;
    if (is_write_line(line))
      ++wcache.available_write_lines;
    else if (is_read_line(line))
      ++wcache.available_read_lines;
    u &= static_cast<u8>(~(USAGE_F_LOCK | USAGE_DIRTY | USAGE_STUCK));
    return true;
  }
  u &= static_cast<u8>(~USAGE_F_LOCK);
  // The line was taken off the queue when its flush was issued, so what is still dirty must be
  // queued again or it would not be chosen.
  DirtyQAdd_LockHeld(line);
  if (l.flags & LINE_PRIORITY) {
    DirtyQPrioritize(line);
  } else if ((wcache.task_wait_status & FLUSH_WAIT_SPACE_BITS) && l.new_dirt_mask == 0 &&
             !(dirtyq_mccf() & FLUSH_MCCF_NO_TAG_BACK) && l.tag != 0 &&
             l.tag - 1 < DirtyQLastTag(l.volume)) {
    // While requests wait for space the flush position moves back to just before this line, for
    // example from 40 to 19 for tag 20. Tag 0 is excluded because tag - 1 would wrap.
    DirtyQSetLastTag(l.volume, l.tag - 1);
  }
  return false;
}

u32 flush_mark_clean_lines_dirty(const u32* run_end, u32 count, logical_request* r, u32 pending,
                                 u32 volume, u32 keep) {
  // The last `pending` lines before run_end are clean lines with no dirty line after them. They
  // are either dirtied and kept, or cut from the run and the request; the return value is the new
  // line count.
  if (pending == 0 || pending > count || volume >= CACHE_VOLUMES) return count;
  const volume_shape s = shape_of(volume);
  // On a parity volume a run of at least half a stripe keeps its clean tail. With run_lines 16 and
  // 3 clean lines at the end, a run of 9 stays at 9, while a run of 6 shrinks to 3 and loses 96
  // blocks.
  if (keep == 0 || (s.parity && count >= s.run_lines / 2)) {
    for (u32 k = 0; k < pending; ++k) make_clean_line_dirty(*(run_end - pending + k));
    return count;
  }
  if (r) {
    r->block_count -= pending * CACHE_LINE_BLOCKS;
    r->cache.line_count = count - pending;
  }
  return count - pending;
}

// The request in *held stays the caller's unless the result is issued, in which case *held is null
// and the completion has taken over. The other results leave it to be used for the next try.
flush_choice flush_next_run(logical_request** held) {
  u8 priority_taken = 0;
  {
    mrv_guard g;
    // DirtyQNext is called without the lock, and this mark spans the time from choosing the line
    // to taking the lock again.
    wcache.next_line_in_progress = 1;
  }
  u32 line = DirtyQNext(&priority_taken);
  mrv_guard g;
  wcache.next_line_in_progress = 0;
  wcache.priority_taken = priority_taken;
  if (line >= wcache.num_real_cache_lines) return flush_choice::nothing;
  u8* usage = wcache.usage;
  // The line may have changed between the choice and the lock, so its state is tested again before
  // anything relies on it.
  if (usage[line] & USAGE_BUSY_FOR_FLUSH) return flush_choice::passed_over;
  if (!(usage[line] & USAGE_DIRTY)) {
    UART_Print(0, "DQNext clean line! cache_usage[0x%X]=0x%X, dirty_bits=0x%X\n", line,
               usage[line], L(line).dirty_mask);
    HAL_LockUp(LU_REQ_INVALID_INTERNAL, 0, nullptr, __func__, __FILE__, __LINE__);
    return flush_choice::nothing;
  }
  logical_request* r = held ? *held : nullptr;
  if (!r) return flush_choice::nothing;

  const u8 v = L(line).volume;
  if (v >= CACHE_VOLUMES) return flush_choice::passed_over;
  cache_volume& P = wcache.volumes[v];
  const volume_shape s = shape_of(v);
  const u32 T = dirtyq_mccf();
  const u8 policy = ccf();
  const bool wt = write_through_in_flight();

  // Where the line lies in its flush stripe; a dirty, idle stripe start takes the run over.
  u64 E = s.parity                          ? L(line).tag % s.run_lines
          : s.distribution <= 127           ? 0
                                            : (L(line).tag & P.strip_line_mask);
  if (E != 0) {
    const u64 start = L(line).tag - E;
    const u32 at = find_line_in_set(cache_set_of(v, start), start, v);
    if (at < wcache.num_real_cache_lines && !(usage[at] & USAGE_BUSY_FOR_FLUSH) &&
        (usage[at] & USAGE_DIRTY)) {
      line = at;
      E = 0;
    }
  }
  // F turns false when the volume has flushes out and this stripe is locked. Lines skipped before
  // then lose their exemption, and a short run can be held off again.
  bool F = true;
  if (E != 0 && !priority_taken && (T & FLUSH_MCCF_STRIPE_LOCK_WAIT) && P.flush_reqs &&
      stripe_locked_internal((L(line).tag - E) * CACHE_LINE_BLOCKS, CACHE_LINE_BLOCKS, v,
                             s.layout, 1) != nullptr)
    F = false;

  cache_line& first = L(line);
  bool priority = priority_taken || (first.flags & LINE_PRIORITY);
  bool had_priority_flag = (first.flags & LINE_PRIORITY) != 0;
  bool all_skipped = F ? (first.flags & LINE_F_SKIPPED) != 0 : false;

  // What to write of the first line.
  u32 off = 0;
  u32 len = CACHE_LINE_BLOCKS;
  bool read = false;
  if (first.dirty_mask != FULL) {
    if (first.valid_mask != FULL || wt || (T & FLUSH_MCCF_PARTIAL)) {
      const bool extend = s.parity && first.seq_written && !wt;
      const u32 several = find_dirty_block(line, &off, &len, extend);
      // For a read the line stays dirty: the completion marks the gaps valid and queues it again,
      // and the next flush can write it in one piece.
      if (several == 1 && !wt && !(T & FLUSH_MCCF_NO_FLUSH_READ)) read = true;
    } else {
      // All blocks are valid, so writing the whole line joins its dirty runs and lets the run
      // continue into the next line.
      first.dirty_mask = FULL;
    }
  }
  // Taken after the mask may have been widened, so it is true only for runs that could not be
  // joined.
  const bool first_multi = runs_of(first.dirty_mask) > 1;

  prepare_request(r, v);
  r->command = read ? CMD_READ : CMD_WRITE;
  r->cache.tag = first.tag;
  r->cache.set = first.set;
  r->cache.first_line = line;
  r->cache.block_offset = static_cast<u8>(off);
  r->block = first.tag * CACHE_LINE_BLOCKS + off;

  flush_run[0] = line;
  u32 count = 1;
  u32 sum = len;
  // The run may pass into the next line only if the first part reaches the last block of its own,
  // since a request covers one contiguous range; it stops at the end of the stripe.
  const u32 limit =
      !read && off + len == CACHE_LINE_BLOCKS ? static_cast<u32>(s.run_lines - E) : 1;
  u32 pending = 0;

  // Coalescing: the following lines of the volume, while their data follows on.
  if (!read && off + len == CACHE_LINE_BLOCKS) {
    while (count < limit) {
      const u32 cur = flush_run[count - 1];
      const u32 nx = next_line_of(cur, v);
      if (nx == CACHE_NO_LINE) break;
      cache_line& n = L(nx);
      const u8 u = usage[nx];
      if (!(u & 0x5F) && n.valid_mask == FULL && is_write_line(nx) &&
          !(T & FLUSH_MCCF_PARTIAL) && !wt &&
          (s.parity || (n.tag & P.strip_line_mask) != 0)) {
        // A clean line that is valid in full may bridge two dirty ones. It is only noted as
        // pending and is dirtied once a dirty line follows, so a clean tail can still be dropped.
        flush_run[count++] = nx;
        sum += CACHE_LINE_BLOCKS;
        ++pending;
        continue;
      }
      if (!(u & (USAGE_DIRTY | USAGE_STUCK)) || (u & USAGE_BUSY_FOR_FLUSH)) break;
      u32 o = 0;
      u32 n_len = CACHE_LINE_BLOCKS;
      if (n.dirty_mask == 0) break;  // nothing of it to write
      if (n.valid_mask == FULL && !wt && !(T & FLUSH_MCCF_PARTIAL)) {
        n.dirty_mask = FULL;
      } else {
        const bool extend = s.parity && n.seq_written && !wt;
        (void)find_dirty_block(nx, &o, &n_len, extend);
        const bool multi = runs_of(n.dirty_mask) > 1;
        // The request's blocks must follow on: a part that does not start the line ends the run.
        if (o != 0) break;
        // With this flag, a parity run that has just reached the distribution size does not take
        // on a part line with gaps. For a distribution of 128 blocks it ends after four full
        // lines.
        if (!first_multi && (T & FLUSH_MCCF_STRIP_STOP) && multi && s.parity &&
            sum == s.distribution && n_len < CACHE_LINE_BLOCKS)
          break;
      }
      // A stuck line is tried again as part of this run. It goes on the queue at once, so that it
      // can still be chosen if the run is held off.
      if (u & USAGE_STUCK) {
        usage[nx] = static_cast<u8>((u & ~USAGE_STUCK) | USAGE_DIRTY);
        if (wcache.lines_perm_locked) --wcache.lines_perm_locked;
        DirtyQAddSimple(nx);
      }
      if (pending) {
        // For dirty 10, clean 11 and 12, and dirty 13, the two clean lines are dirtied when 13 is
        // reached, and one request writes all four.
        for (u32 k = count - pending; k < count; ++k) make_clean_line_dirty(flush_run[k]);
        pending = 0;
      }
      flush_run[count++] = nx;
      sum += n_len;
      if (n.flags & LINE_PRIORITY) {
        priority = true;
        had_priority_flag = true;
      }
      all_skipped = all_skipped && (n.flags & LINE_F_SKIPPED);
      // A part line ends the run, because the next line's blocks would not follow on.
      if (n_len < CACHE_LINE_BLOCKS) break;
    }
  }

  r->block_count = sum;
  r->cache.line_count = count;
  if (priority) r->request_type |= FLUSH_RT_PRIORITY;
  // The forcing policy flag wins over the flag against it. The result goes into the request type
  // and onto the run's lines, where the completion takes it off.
  const bool no_new_writes =
      s.parity &&
      (s.fault_tolerance == 1 || s.fault_tolerance == 3 || s.fault_tolerance == 5) &&
      ((policy & FLUSH_CCF_FORCE_NO_NEW_WRITES) ||
       (P.disable_DPW <= FLUSH_DPW_LIMIT && !(policy & FLUSH_CCF_NO_DPW)));
  if (no_new_writes) r->request_type |= FLUSH_RT_NO_NEW_WRITES;

  // With tag 32, a limit of 16 and 3 lines found, the position becomes 47, or 34 with the keep
  // flag. It is set before the hold test, so it advances even if the run is then held off.
  DirtyQSetLastTag(v, first.tag + ((T & FLUSH_MCCF_KEEP_TAG) ? count : limit) - 1);

  // A short sequential run waits for more data while write space is plentiful.
  if (!read && P.seq_w_trend >= FLUSH_HOLD_TREND &&
      wcache.available_write_lines >= FLUSH_HOLD_LINES_FEW) {
    const u32 M = (P.seq_w_trend > FLUSH_HOLD_TREND_HIGH ||
                   wcache.available_write_lines > FLUSH_HOLD_LINES_MANY)
                      ? s.run_lines
                      : 2 * wcache.available_write_lines;
    if (sum < M && sum < s.blocks_per_row && !first_multi && !priority && !all_skipped) {
      ++wcache.abandoned_flush_count;
      // The mark keeps a run from being put off without end: once all its queued lines carry it,
      // all_skipped normally lets the run through however short it is. The pending clean lines are
      // not marked.
      for (u32 k = 0; k < count - pending; ++k) L(flush_run[k]).flags |= LINE_F_SKIPPED;
      return flush_choice::held_off;
    }
  }

  const u32 kept = flush_mark_clean_lines_dirty(flush_run + count, count, r, pending, v, 1);
  count = kept;
  // The call may have cut the clean tail from the request, so the block count is read back from
  // it.
  sum = r->block_count;

  // The list: the run's lines for a write, the holes of the line for a read.
  for (u32 k = 0; k < count && k < LREQ_CACHE_LINES; ++k) r->cache.lines[k] = flush_run[k];
  const bool listed = read ? fill_flush_read_list(r, line) : fill_sg_structure(r, flush_run, count);
  if (!listed) return flush_choice::held_off;

  const u8 prio_value = static_cast<u8>((priority_taken ? FLUSH_PRIORITY_FROM_RING : 0) |
                                        (had_priority_flag ? FLUSH_PRIORITY_FLAGGED : 0));
  for (u32 k = 0; k < count; ++k) {
    const u32 i = flush_run[k];
    // Nothing after this point can decline the run. The lines are locked, their flags replaced,
    // which drops the skipped mark, and they leave the queue so that they are not chosen twice.
    usage[i] |= USAGE_F_LOCK;
    L(i).flags = read ? static_cast<u8>(LINE_FRD_PEND | LINE_NO_NEW_WRT | prio_value)
                      : (no_new_writes ? LINE_NO_NEW_WRT : 0);
    DirtyQRemove(i, 0);
  }
  // The completion walks the run along the chain.
  for (u32 k = 0; k + 1 < count; ++k) {
    L(flush_run[k]).chain_next = flush_run[k + 1];
    L(flush_run[k + 1]).chain_prev = flush_run[k];
  }
  if (read) ++wcache.flush_read_reqs_pending;
  // Counts reads as well, so it is the number of flushes of either kind in flight; the completion
  // lowers it for both.
  ++wcache.flush_write_reqs_pending;
  ++P.flush_reqs;
  cache_pms_count_flush(v, read, sum);
  r->cache.start_time = HAL_API_Timer_ReadLPTimer();
  *held = nullptr;
  issue(r);
  return flush_choice::issued;
}

// Ends a flush read or write for all lines of its run. State changes under mrv_lock, while signals
// are collected and sent after it is released.
u32 flush_request_complete(logical_request* r, void*, u32) {
  u32 signal_bits = 0;
  bool wake = false;
  {
    mrv_guard g;
    const u8 v = r->unit;
    cache_volume* P = v < CACHE_VOLUMES ? &wcache.volumes[v] : nullptr;
    const u32 lines = r->cache.line_count;
    const u32 now = HAL_API_Timer_ReadLPTimer();
    if (P && lines) {
      u32 latency = (now - r->cache.start_time) / lines;
      if (latency > FLUSH_LATENCY_CAP) latency = FLUSH_LATENCY_CAP;
      // A decaying sum that settles near 32 times the latency per line: at a steady 100 it stays
      // at 3200, as 3200 * 31 / 32 + 100 is 3200.
      P->acc_flush_lat = P->acc_flush_lat * 31 / 32 + latency;
    }
    const bool read = r->command == CMD_READ;
    const bool status_failed = r->status > 3;
    if (status_failed && !read) {
      ++wcache.flush_fatal_error_count;
      if (wcache.flush_fatal_error_count <= FLUSH_ERRORS_SHOWN && volume_writable(v)) {
        UART_Print(0, "flush request failed, U%02u LBA=0x%llX count=0x%X st=0x%X\n", v,
                   static_cast<unsigned long long>(r->block), r->block_count, r->status);
        if (wcache.flush_fatal_error_count == FLUSH_ERRORS_SHOWN)
          UART_Print(0, "(not displaying additional flush errors)\n");
      }
    }
    // A memory error fails the flush even when the request itself reports success.
    const bool failed = cache_memory_error_check() || status_failed;
    const u32 T = dirtyq_mccf();
    const volume_shape s = P ? shape_of(v) : volume_shape{};
    cache_signal_list_clear();

    u32 line = r->cache.first_line;
    u32 left = r->block_count;
    for (u32 k = 0; k < lines && line < wcache.num_real_cache_lines; ++k) {
      cache_line& l = L(line);
      u8& u = wcache.usage[line];
      const u32 o = k == 0 ? r->cache.block_offset : 0;
      // Splits the request's blocks over its lines: offset 4 and 92 blocks give 28, 32 and 32.
      const u32 n = left < CACHE_LINE_BLOCKS - o ? left : CACHE_LINE_BLOCKS - o;
      left -= n;
      const u32 w = block_mask(o, n);
      const u32 next = l.chain_next;
      const bool was_dirty = (u & USAGE_DIRTY) != 0;
      if (read) {
        // A failed read leaves valid_mask as it was and sets the mark that makes find_dirty_block
        // write the pieces separately.
        if (failed)
          l.flags |= LINE_F_RD_ERR;
        else
          l.valid_mask |= w;
        l.flags &= static_cast<u8>(~(LINE_FRD_PEND | LINE_NO_NEW_WRT));
        u &= static_cast<u8>(~USAGE_F_LOCK);
        if (u & USAGE_DIRTY) {
          DirtyQAdd_LockHeld(line);
          if (l.flags & LINE_PRIORITY) {
            DirtyQPrioritize(line);
          } else if (k == 0 && (wcache.task_wait_status & FLUSH_WAIT_SPACE_BITS) &&
                     l.new_dirt_mask == 0 &&
                     (s.fault_tolerance == FLUSH_FAULT_TOLERANCE_MIRROR ||
                      (T & FLUSH_MCCF_RAID1_TAG_BACK)) &&
                     l.tag != 0 && l.tag - 1 < DirtyQLastTag(v)) {
            DirtyQSetLastTag(v, l.tag - 1);
          }
        }
      } else {
        // new_dirt_mask is cleared on both paths below, so the notice has to come first.
        if (l.new_dirt_mask && cache_bkgnd.notify_new_dirt_cleared)
          cache_bkgnd.notify_new_dirt_cleared(v, l.tag * CACHE_LINE_BLOCKS + o, n);
        if (failed) {
          // The data stays in the line with dirty_mask unchanged. Stuck replaces dirty in the
          // usage bits, and the line is counted only when it first becomes stuck.
          if (!(u & USAGE_STUCK)) {
            u |= USAGE_STUCK;
            ++wcache.lines_perm_locked;
          }
          u &= static_cast<u8>(~(USAGE_F_LOCK | USAGE_DIRTY));
          l.new_dirt_mask = 0;
          // Writes are suspended once more than half the write lines are stuck: with 1000 lines,
          // at the 501st.
          if (wcache.lines_perm_locked > wcache.num_write_cache_lines / 2)
            wcache.write_suspend |= FLUSH_WRITE_SUSPEND_STUCK;
        } else {
          // Blocks written to the line during the flush stay dirty, as the drives may hold their
          // older data. With the whole line flushed and new_dirt_mask 0x0F000000, blocks 4 to 7
          // remain for another flush.
          const bool clean = set_blocks_clean(line, w & ~l.new_dirt_mask);
          l.new_dirt_mask = 0;
          backed_status_set_mask(line, l.dirty_mask);
          // The flush is over: new writes to a line that stays dirty need not wait any more.
          if (clean)
            l.flags = 0;
          else
            l.flags &= static_cast<u8>(~LINE_NO_NEW_WRT);
        }
      }
      // Only a line with no usage bit left goes on the free stack, and only while write lines are
      // scarce, the volume is not strongly sequential and the stack has room.
      if (u == 0 && P && wcache.available_write_lines <= FLUSH_FREE_STACK_LIMIT &&
          P->seq_w_trend < FLUSH_FREE_TREND_LIMIT && is_write_line(line) &&
          wcache.clean_line_list_index < CACHE_FREE_STACK)
        wcache.free_line_stack[wcache.clean_line_list_index++] = line;
      if ((wcache.task_wait_status & FLUSH_WAIT_LINE_BITS) && l.waiter_counts[WAIT_FLUSH]) {
        cache_signal_list_add(line);
        signal_bits |= 1u << WAIT_FLUSH;
      }
      // A stuck line also wakes those waiting for space, since no completion is pending for it any
      // more.
      if ((wcache.task_wait_status & FLUSH_WAIT_SPACE_BITS) && is_write_line(line) &&
          (!(u & USAGE_DIRTY) || (u & USAGE_STUCK) || (read && !was_dirty)))
        signal_bits |= 1u << WAIT_SPACE;
      line = next;
    }
    if (wcache.flush_write_reqs_pending) --wcache.flush_write_reqs_pending;
    if (read && wcache.flush_read_reqs_pending) --wcache.flush_read_reqs_pending;
    if (P && P->flush_reqs) --P->flush_reqs;
    wake = wcache.flush_task_sleeping != 0;
    wcache.flush_task_sleeping = 0;
  }
  signal_waiting_requests(signal_bits);
  if (wake) cache_retry_io.set_event(CACHE_EVENT_FLUSH_WAKE);
  return 1;
}

namespace {

// The restart sets the hold from another task.
bool flush_held() {
  mrv_guard lock;
  return wcache.flush_hold != 0;
}

bool flush_may_run() {
  return !flush_held() && DirtyQReady() && ris_current() != nullptr &&
         !RunFlags.abnormal_volume_state.load(std::memory_order_relaxed) &&
         !wcache.wrong_configuration_signature;
}

void flush_progress() { cache_retry_io.set_event(CACHE_EVENT_FLUSH_PROGRESS); }

// Waits on the FLUSH group for its wake, at most 10,000 ticks.
void flush_wait() {
  // The result is ignored: a timeout and a wake both lead the task to look at the queue again.
  u32 actual = 0;
  (void)OS_event_flags_get(cache.flush_event, EVENT_FLUSH, 0, &actual, FLUSH_WAIT_UNITS);
}

// The list pointer is reset so that the pool does not get a request pointing at a freed list.
// Clearing the caller's pointer makes a second call harmless.
void free_held(logical_request*& held) {
  if (!held) return;
  if (held->sg && held->sg != held->simple_array) free_logical_sg(held);
  held->sg = held->simple_array;
  held->sg_count = 0;
  free_logical_request(held);
  held = nullptr;
}

}  // namespace

// Runs until thread_exit. The outer loop waits until flushing is allowed, and the inner one makes
// one choice per pass, keeping an unused request from pass to pass.
void Flush_Task() {
  logical_request* held = nullptr;
  for (;;) {
    // Nothing is flushed while the cache is held, or before the queue and a configuration exist.
    while (!flush_may_run()) {
      if (thread_exit()) {
        free_held(held);
        return;
      }
      OS_sleep(FLUSH_HOLD_SLEEP_TICKS);
    }
    u32 c = 0;
    for (;;) {
      if (thread_exit()) {
        free_held(held);
        return;
      }
      if (!flush_may_run()) break;
      // Before sleeping on an empty queue the task returns its request to the pool and sends the
      // waiting retries.
      while (DirtyQLength() == 0) {
        turn_batteries_off_if_cache_empty();
        free_held(held);
        dispatch_flush_retries();
        if (thread_exit()) return;
        if (!wcache.letting_flush_run) {
          {
            mrv_guard g;
            // Set before the wait so that a completion or a queued retry knows to set the event.
            // It is cleared again afterwards, because a timeout leaves it set.
            wcache.flush_task_sleeping = 1;
          }
          flush_wait();
          mrv_guard g;
          wcache.flush_task_sleeping = 0;
        } else {
          OS_thread_relinquish();
        }
        if (!flush_may_run()) break;
      }
      // The break above leaves only the wait for a line, so the test is repeated here to leave the
      // inner loop as well.
      if (!flush_may_run()) {
        if (wcache.letting_flush_run) flush_progress();
        break;
      }
      if (wcache.flush_retry_head) dispatch_flush_retries();
      if (!held) {
        held = alloc_logical_request_no_wait();
        // Retries keep going out while the pool is empty, so that the requests held by them can
        // finish.
        while (!held) {
          if (thread_exit()) return;
          if (wcache.flush_retry_head)
            dispatch_flush_retries();
          else
            OS_thread_relinquish();
          held = alloc_logical_request_no_wait();
        }
      }
      ++c;
      const flush_choice choice = flush_next_run(&held);
      // Only passes that find nothing usable raise c. Above 128 such passes the task yields on
      // each one, and at 131068 it waits on the event, unless letting_flush_run is set.
      if (choice == flush_choice::issued || choice == flush_choice::held_off) c = 1;
      if (wcache.letting_flush_run &&
          (choice == flush_choice::issued || DirtyQLength() == 0 || flush_held() ||
           choice == flush_choice::nothing))
        flush_progress();
      if (c > FLUSH_YIELD_AFTER) {
        // An empty queue is left to the loop at the top, which frees the request and sleeps.
        if (DirtyQLength() == 0) continue;
        OS_thread_relinquish();
      }
      if (c >= FLUSH_SLEEP_AFTER) {
        ++wcache.flush_sleep_count_total;
        c = 0;
        if (!wcache.letting_flush_run) flush_wait();
      }
    }
  }
}

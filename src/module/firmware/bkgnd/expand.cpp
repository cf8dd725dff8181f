// Capacity expansion and level transformation (expand.h).
//
// One window per call: the window's blocks are read with the old layout into the lent cache
// memory and written from there with the new one. Host requests are mapped with the layout that
// holds their blocks: below an upward window (above a downward one) the new, past it the old;
// a request that overlaps the window waits a tick at a time until it has moved. Requests mapped
// with the old layout are listed until they complete, and a window waits for every listed one
// that overlaps it before it is read.
#include "firmware/bkgnd/expand.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/bkgnd/expand_record.h"
#include "firmware/bkgnd/rebuild.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/health_log.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/hal/board_entry.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/map_request.h"
#include "firmware/io/media_remap.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/volume_zones.h"
#include "firmware/pal/host_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "interface/byteorder.h"

// Reasons held as bits, where 0 means a queued unit may start. expand_update_status rebuilds the
// value from scratch, and lend_memory then adds its own bit when the window does not fit.
u8 expand_disable_code = EXPAND_DISABLED_NOTHING_QUEUED;
// Nonzero while the cache's memory is on loan. lend_memory allocates only when it is 0, so a loan
// that has become too small must be handed back before a larger one can be taken.
u8 cache_ram_allocated_for_expand = 0;

namespace {

// Also caps how much of a grown volume's end complete_expansion writes with zeros.
constexpr u32 MIN_WINDOW_BLOCKS = 2048;
// Bounds one call of expand() over a long unwritten stretch: at most 8192 skipped windows, with a
// yield after each 2048, so four yields before the call returns.
constexpr u32 SKIPS_PER_CALL = 8192;
constexpr u32 SKIPS_PER_YIELD = 2048;
constexpr u32 URE_LIST_SIZE = 8;
// Counts the first try too, so a piece is executed at most three times.
constexpr u32 WINDOW_RETRIES = 3;
// A window of 2048 blocks goes out as eight pieces.
constexpr u32 IO_PIECE_BLOCKS = 256;
constexpr u8 WINDOW_PRIORITY = 5;
constexpr u32 LREQ_TYPE_EXPAND = 0x201A000;  // volume, suspended, internal
constexpr u8 LREQ_STATUS_MEDIA_ERROR = 0x08;
// Status values are compared as numbers: 4 and above fail the window, and so a media error (8)
// fails too until read_block_by_block deals with it.
constexpr u8 LREQ_STATUS_FAILS_AT = 4;
constexpr u32 HEALTH_EXPAND_EVENT = 134;
constexpr u32 HEALTH_SEVERITY_FAILED = 11;
constexpr u8 UNIT_FLAG_WINDOW_SKIPPED = 0x08;
constexpr u8 DCF_NO_SKIP = 0x04;
constexpr u8 DCF_SKIP_BY_WRITES = 0x10;
constexpr u8 DCF_SPARE_AT_END = 0x80;
constexpr u8 SURFACE0_NO_SKIP = 0x10;
constexpr u8 SURFACE0_REINIT = 0x40;
constexpr u8 SURFACE1_DONE = 0x01;
constexpr u32 MAX_UNITS = 64;
// Requests in flight with an old layout that the list can hold; a request past it waits.
constexpr u32 OLD_LIST_SLOTS = 512;

// Both ends are inclusive. A request of 8 blocks at 100 is kept as 100 to 107.
struct old_entry {
  logical_request* request;
  u64 first, last;
};
old_entry old_list[OLD_LIST_SLOTS];
// Entries 0 to old_list_used - 1 are live. Removal moves the last one into the gap, so their order
// means nothing.
u32 old_list_used = 0;

// The one request used for all window I/O. logical_request_to_logical_data recognises it by its
// address, which is how the expansion's own reads and writes get past the window that holds host
// requests back.
logical_request* expand_logical = nullptr;
const u8* x_old_logical = nullptr;
u64 exp_ure_list[URE_LIST_SIZE];
// Number of valid entries in exp_ure_list. It is reset before a window is read and again when the
// blocks are marked, so entries do not carry over to another window.
u8 expand_ure_count = 0;
// Set by start_expansion when both layouts place the data alike. The next call of expand() then
// completes without copying.
bool nothing_to_move = false;
// Set once a window was passed over without a copy, which keeps complete_expansion from declaring
// the surface done.
bool window_skipped = false;

ris_rec_view rec() { return ris_view_of(ris_current()); }
// The count comes from the stored record, so it is clamped to the table size before it bounds a
// loop or an index.
u32 queue_count() {
  const u32 n = rec().get<ris_arr::expand_pending_count>();
  return n < MAX_UNITS ? n : MAX_UNITS;
}
u32 queue_entry(u32 i) { return rec().get<ris_arr::expand_pending_list>(i); }
ris_lu_view entry_of(u32 unit) { return ris_unit(rec(), unit); }
ris_ld_view cfg_of(u32 unit) { return ris_cfg(entry_of(unit)); }
ris_ld_view old_of(u32 unit) { return ris_old_cfg(entry_of(unit)); }

// Widened before the multiplication, so that callers can test the product against the 32-bit limit
// instead of receiving a wrapped value.
u64 row_of(ris_ld_cview l) {
  return u64{l.get<ris_ld::num_parity_groups>()} * l.get<ris_ld::blocks_per_row>();
}

bool running() { return load_relaxed(IoPathVars.expand_running) != 0; }
bool preservation() { return board_supports_data_preservation() != 0; }

// Stamps the progress with the current configuration signature, which restart_expand compares
// before it resumes. Without a cache board the fields in memory are still updated but nothing is
// stored. Two copies are written so that one damaged copy does not lose the window.
void save_xp() {
  mrv_guard lock;
  xp.running = running() ? 1 : 0;
  if (ris_current()) {
    xp.configuration_signature = rec().get<ris_arr::configuration_signature>();
    xp.save_counter = rec().get<ris_arr::save_counter>();
  }
  if (!preservation() || !cache_host.cache_board_present || !cache_host.cache_board_present())
    return;
  u8 bytes[xp_rec::SIZE];
  expand_record_encode(xp, bytes);
  for (u32 at : {xp_rec::FIRST_COPY, xp_rec::SECOND_COPY})
    (void)cache_ris.local_cache_move(at, bytes, xp_rec::WORDS, 0);
}

// The lent memory's address for `blocks` from block `offset` of it; null past its end.
u8* buffer_at(u64 offset, u64 blocks) {
  // xp.buffer is a byte offset while the size is in blocks, hence the scaling below. The test also
  // covers memory already handed back, whose size is 0.
  if (xp.buffer == EXPAND_NO_BUFFER || offset + blocks > xp.buffer_size_in_blocks) return nullptr;
  return bkgnd_peers.cache_ram_address(xp.buffer + offset * LREQ_BLOCK_BYTES, blocks * LREQ_BLOCK_BYTES);
}

void expand_deallocate_ram() {
  cache_ram_allocated_for_expand = 0;
  if (xp.buffer_size_in_blocks == 0 && xp.buffer == EXPAND_NO_BUFFER) return;
  // The fields are cleared before the memory goes back, so buffer_at gives null from here on. The
  // stored record is updated last and then no longer claims a loan.
  xp.buffer_size_in_blocks = 0;
  xp.buffer = EXPAND_NO_BUFFER;
  bkgnd_peers.free_cache_ram();
  save_xp();
}

u32 window_of_unit(u32 unit) {
  return expand_iteration_block_count(cfg_of(unit).p, old_of(unit).p);
}

// Lends cache memory for the largest window of the queue (only while nothing runs).
void lend_memory() {
  const u32 n = queue_count();
  if (n == 0) {
    expand_disable_code |= EXPAND_DISABLED_NO_MEMORY;
    expand_deallocate_ram();
    return;
  }
  // Only the head of the queue must fit for work to start. A window size that cannot be computed
  // comes back as 0xFFFFFFFF and is refused below as too large for the cache.
  const u32 e = window_of_unit(queue_entry(0));
  if (xp.buffer_size_in_blocks >= e) return;
  if (bkgnd_peers.cache_data_area_bytes() / LREQ_BLOCK_BYTES < e) {
    expand_disable_code |= EXPAND_DISABLED_NO_MEMORY;
    expand_deallocate_ram();
    return;
  }
  u32 m = 0;
  // Asking for the largest window lets later units reuse the loan. With a head needing 2048
  // blocks, another unit needing 3072 and 2560 lent, the buffer is 2560 and the head can run. When
  // the larger unit becomes the head, the loan is released at the end of this function and a later
  // call asks again.
  for (u32 i = 0; i < n; ++i) m = std::max(m, window_of_unit(queue_entry(i)));
  if (!cache_ram_allocated_for_expand) {
    u32 lent_blocks = 0;
    const u64 offset = bkgnd_peers.allocate_cache_ram(&lent_blocks);
    if (offset == ~0ull) {
      // A refused loan leaves size 0, which the last test of this function turns into the
      // no-memory reason.
      xp.buffer_size_in_blocks = 0;
    } else {
      cache_ram_allocated_for_expand = 1;
      xp.buffer = offset;
      // The window never reaches past what the cache lent.
      xp.buffer_size_in_blocks = std::min(m, lent_blocks);
    }
    save_xp();
  }
  if (xp.buffer_size_in_blocks < e) {
    expand_disable_code |= EXPAND_DISABLED_NO_MEMORY;
    expand_deallocate_ram();
  }
}

void log_state(u32 unit, u8 from, u8 to) {
  host_drive._log_event(EVENT_CLASS_UNIT, 0, 0, unit, from, to,
                        cfg_of(unit).get<ris_ld::spare_status>(), 0);
}

void reevaluate_drive_caches(u32 unit) {
  const ris_ld_cview c{cfg_of(unit).p};
  const ris_ld_cview o{old_of(unit).p};
  // Both layouts are walked because a drive may belong to just one of them. A drive in both is
  // configured twice, and map entries outside the drive table are passed over.
  for (const ris_ld_cview l : {c, o})
    for (u32 i = 0; i < ris_members(l); ++i) {
      const u8 d = l.get<ris_ld::drive_map>(i);
      if (d < RIS_DRIVES) configure_drive_cache(d, nullptr);
    }
}

void hold_failed(u32 unit) {
  mrv_guard lock;
  const ris_rec_view r = rec();
  // The map holds 32 units per word: unit 40 is bit 8 of word 1.
  const u32 w = unit / 32, bit = 1u << (unit % 32);
  r.set<ris_arr::expand_failed_map>(w, r.get<ris_arr::expand_failed_map>(w) | bit);
  cfg_of(unit).set<ris_ld::volume_state>(VOLUME_STATE_FAILED);
}

// ---- window I/O ---------------------------------------------------------------------------------

// One read (old layout) or write (new layout) of `count` blocks from or to the buffer. The
// request's status.
u8 window_io_piece(u8 command, u64 block, u32 count, u8* buffer) {
  logical_request* L = expand_logical;
  for (u32 tries = 0;; ++tries) {
    L->unit = xp.unit;
    L->command = command;
    L->status = 0;
    L->retry_count = 0;
    L->priority = WINDOW_PRIORITY;
    L->flags = LREQ_FLAG_CONTROLLER_DATA;
    L->request_type = LREQ_TYPE_EXPAND | (tries ? LREQ_RT_RETRIED : 0);
    L->block = block;
    L->block_count = count;
    L->sg = L->simple_array;
    L->simple_array[0] = sg_descriptor{reinterpret_cast<u64>(buffer), count * LREQ_BLOCK_BYTES, 0};
    L->sg_count = 1;
    L->callback = nullptr;
    L->private_data = nullptr;
    L->chain_next = nullptr;
    // Set before the request is issued, since it names the task that sleeps in
    // suspend_until_complete below.
    L->wake_id = static_cast<u16>(current_task_id());
    execute_logical_request(L);
    suspend_until_complete();
    const u8 s = L->status;
    // A status still carrying the retry bit on the third try is returned as it is, and the caller
    // judges it by its value.
    if ((s & LREQ_STATUS_RETRY) && tries + 1 < WINDOW_RETRIES) continue;
    return s;
  }
}

bool window_failed(u8 s) { return s >= LREQ_STATUS_FAILS_AT; }

// The window's I/O in pieces of at most IO_PIECE_BLOCKS; the worst status.
u8 window_io(u8 command, u64 block, u32 count, u8* buffer) {
  u8 worst = 0;
  for (u32 done = 0; done < count;) {
    const u32 n = std::min(count - done, IO_PIECE_BLOCKS);
    const u8 s = window_io_piece(command, block + done, n, buffer + u64{done} * LREQ_BLOCK_BYTES);
    worst = std::max(worst, s);
    if (window_failed(s)) return s;
    done += n;
  }
  return worst;
}

// A read that met unreadable blocks: the window again one block at a time, the blocks that stay
// unreadable listed (left zero in the buffer). False when a ninth one or another failure comes.
bool read_block_by_block(u8* buffer) {
  for (u32 i = 0; i < xp.window_size; ++i) {
    u8* at = buffer + u64{i} * LREQ_BLOCK_BYTES;
    const u8 s = window_io(CMD_READ, xp.window_start + i, 1, at);
    if (!window_failed(s)) continue;
    // Eight unreadable blocks fit the list. With the list full, a further one could not be marked
    // later, so the window fails instead of passing zeros off as data.
    if (!(s & LREQ_STATUS_MEDIA_ERROR) || expand_ure_count == URE_LIST_SIZE) return false;
    std::memset(at, 0, LREQ_BLOCK_BYTES);
    UART_Print(0, "Expansion encountered URE on U%02u LBA=0x%llX\n", xp.unit,
               static_cast<unsigned long long>(xp.window_start + i));
    exp_ure_list[expand_ure_count++] = xp.window_start + i;
  }
  return true;
}

// The listed unreadable blocks, written as zeros to the new layout, are marked bad on every
// member drive their new place touches, so that a read of them fails instead of returning the
// zeros as data. False when a block could not be mapped or marked: the move then stops rather
// than serve lost data as good. The list is emptied either way.
bool mark_unreadable_blocks() {
  const u8 count = expand_ure_count;
  // Emptied before the first early return, so each way out leaves the list empty. The loop below
  // works from the saved count.
  expand_ure_count = 0;
  const u8* cfg = cfg_of(xp.unit).p;
  const u8 mode = cfg[LD_FAULT_TOLERANCE_MODE];
  const raid_level_api* api = mode < RAID_API_ROWS ? &raid_api[mode] : nullptr;
  if (!api || !api->no_req_mapper) return false;
  xr_buffer buffer;
  u8* long_sector = buffer.take(MARK_BUFFER_SECTORS);
  logical_request* l = alloc_logical_request();
  bool ok = long_sector && l;
  for (u8 i = 0; i < count && i < URE_LIST_SIZE && ok; ++i) {
    // Maps the block through the new layout, because the zeros already lie there. The returned map
    // belongs to this function and is freed before the next pass, whether or not marking
    // succeeded.
    mapped_block_layout* m = api->no_req_mapper(cfg, exp_ure_list[i], 1);
    if (!m) {
      ok = false;
      break;
    }
    for (u32 d = 0; d < MAP_MAX_MEMBERS && ok; ++d)
      for (u32 k = 0; k < m->count[d] && ok; ++k)
        ok = mark_bad_permanently(d, m->start[d] + k, 0, 0, l, long_sector) == MARK_BAD_DONE;
    __mem_free(MEM_POOL_LPRAM, m);
    if (!ok)
      UART_Print(0, "Expansion could not mark U%02u LBA=0x%llX bad\n", xp.unit,
                 static_cast<unsigned long long>(exp_ure_list[i]));
  }
  if (l) free_logical_request(l);
  return ok;
}

// Waits until no request mapped with the old layout overlaps the window.
void wait_for_old_layout_requests() {
  const u64 first = xp.window_start, last = xp.window_start + xp.window_size - 1;
  for (;;) {
    {
      mrv_guard lock;
      bool busy = false;
      // Two inclusive ranges overlap when each starts no later than the other ends. For a window
      // of 4096 to 6143, a request of 4000 to 4096 still counts.
      for (u32 i = 0; i < old_list_used && !busy; ++i)
        busy = old_list[i].first <= last && old_list[i].last >= first;
      if (!busy) return;
    }
    // The lock is released before sleeping, because completing requests need it to leave the list
    // in expand_dequeue_req_for_old_cfg.
    OS_sleep(1);
  }
}

// Copies the current window; false when it failed.
bool copy_window() {
  wait_for_old_layout_requests();
  u8* buffer = buffer_at(0, xp.window_size);
  if (!buffer) return false;
  while (xp.window_step < 2) {
    // Saved ahead of each step. If a restart comes during the write, the record says step 1 and
    // the copy resumes from the buffer; reading again could pick up blocks the write had already
    // replaced.
    save_xp();
    if (xp.window_step == 0) {
      expand_ure_count = 0;
      const u8 s = window_io(CMD_READ, xp.window_start, xp.window_size, buffer);
      if (window_failed(s)) {
        if (!(s & LREQ_STATUS_MEDIA_ERROR) || !read_block_by_block(buffer)) return false;
      }
    } else {
      const u8 s = window_io(CMD_WRITE_THROUGH, xp.window_start, xp.window_size, buffer);
      if (window_failed(s)) return false;
      // Marking comes after the write, since a later write of the zeros would cover the marks.
      if (expand_ure_count && !mark_unreadable_blocks()) return false;
    }
    mrv_guard lock;
    ++xp.window_step;
  }
  return true;
}

// Step 7: the next window.
void advance() {
  mrv_guard lock;
  xp.window_step = 0;
  // Downward, the odd-sized window came first, so whole iterations remain. With 10000 blocks and
  // an iteration of 4096 the starts are 8192, 4096 and 0.
  if (xp.direction == EXPAND_UPWARD)
    xp.window_start += xp.window_size;
  else if (xp.window_start != 0)
    xp.window_start -= xp.iteration_block_count;
  xp.blocks_left_to_expand -= std::min<u64>(xp.window_size, xp.blocks_left_to_expand);
  // After the last window this is 0 and window_end lies one below window_start, which wraps for a
  // start of 0. The mapper therefore tests blocks_left_to_expand before it looks at the window.
  xp.window_size = static_cast<u32>(std::min<u64>(xp.iteration_block_count, xp.blocks_left_to_expand));
  xp.window_end = xp.window_start + xp.window_size - 1;
}

// Whether the window was never written in the old layout (so it need not be copied).
bool window_never_written(bool by_writes) {
  const u8* old = old_of(xp.unit).p;
  const ris_ld_cview o{old};
  const u16 mask = by_writes ? o.get<ris_ld::no_write_yet_zones>() : o.get<ris_ld::no_access_yet_zones>();
  const u16 window = map_lba_range_to_nwy_zones(old, xp.window_start, xp.window_size);
  return window != 0 && (window & mask) == window;
}

void complete_expansion() {
  const u32 unit = xp.unit;
  const ris_ld_view n = cfg_of(unit);
  const u64 new_size = n.get<ris_ld::blocks_on_volume>();
  const u64 old_size = old_of(unit).get<ris_ld::blocks_on_volume>();
  {
    mrv_guard lock;
    // The done bit is set only if the volume did not grow and its windows were really copied. A
    // skipped window or a transformation without a move leaves the bit as it was.
    if (new_size <= old_size && !nothing_to_move && !window_skipped)
      n.at<ris_ld::surface>()[1] |= SURFACE1_DONE;
  }
  if (new_size > old_size) {
    // The grown part reads as zeros.
    const u64 growth = std::min<u64>(new_size - old_size, MIN_WINDOW_BLOCKS);
    // Limited by the lent buffer, so the zeros go out in as many writes as needed. A chunk of 0
    // must not reach the loop, which would then make no progress.
    const u32 chunk = static_cast<u32>(std::min<u64>(growth, xp.buffer_size_in_blocks));
    u8* zeros = chunk ? buffer_at(0, chunk) : nullptr;
    if (zeros) {
      std::memset(zeros, 0, u64{chunk} * LREQ_BLOCK_BYTES);
      // The writes go with the new layout (every window has moved). The window is left where
      // the last one ended: the host's requests meanwhile are mapped with the new layout too.
      for (u64 at = new_size - growth; at < new_size; at += chunk) {
        const u32 count = static_cast<u32>(std::min<u64>(chunk, new_size - at));
        if (window_failed(window_io(CMD_WRITE_THROUGH, at, count, zeros))) break;
      }
    }
  }
}

void finish(u32 reason) {
  const u32 unit = xp.unit;
  UART_Print(0, "Transformation of U%02u ended (reason %u), %llu blocks left\n", unit, reason,
             static_cast<unsigned long long>(xp.blocks_left_to_expand));
  // The unit is marked failed before expand_abort, which logs and saves the state it finds in the
  // configuration.
  if (reason == EXPAND_END_FAILED && cfg_of(unit).get<ris_ld::volume_state>() != VOLUME_STATE_FAILED)
    hold_failed(unit);
  expand_abort(unit, reason);
  if (ris_drive_cfg_flags() & DCF_SPARE_AT_END) activate_spare_needed(unit);
  // With nothing left in the queue, the rebuild side is asked to look for work again. While units
  // remain queued, the request is not made here.
  if (queue_count() == 0) {
    mrv_guard lock;
    rebuild_needed = 1;
  }
}

// The first window of a starting expansion (steps 2 to 7).
void start_expansion() {
  const u32 unit = queue_entry(0);
  const ris_ld_view n = cfg_of(unit);
  const ris_ld_view o = old_of(unit);
  {
    mrv_guard lock;
    xp.unit = static_cast<u8>(unit);
    x_old_logical = o.p;
    xp.iteration_block_count = expand_iteration_block_count(n.p, o.p);
    // The direction was decided when the unit was queued and is kept in byte 1 of its expand area.
    xp.direction = entry_of(unit).at<ris_lu::expand>()[1] ? EXPAND_UPWARD : EXPAND_DOWNWARD;
    // Only blocks present in both sizes are moved. Going from 10000 to 8000 blocks moves 8000, and
    // so does going from 8000 to 10000.
    xp.total_blocks = std::min(o.get<ris_ld::blocks_on_volume>(), n.get<ris_ld::blocks_on_volume>());
    xp.blocks_left_to_expand = xp.total_blocks;
    xp.buffer_absolute = 0;
    window_skipped = false;
    // The no-move test: the copy of the old layout with every field that does not place data
    // taken from the new one equals the new one.
    u8 copy[ris_ld::SIZE];
    std::memcpy(copy, o.p, ris_ld::SIZE);
    const ris_ld_view c{copy};
    auto take = [&](u32 offset, u32 size) { std::memcpy(copy + offset, n.p + offset, size); };
    take(ris_ld::controller_order::offset, ris_ld::controller_order::size);
    take(ris_ld::additional_information::offset, ris_ld::additional_information::size);
    take(ris_ld::bios_disable::offset, ris_ld::bios_disable::size);
    take(ris_ld::operating_system::offset, ris_ld::operating_system::size);
    take(ris_ld::blocks_on_volume::offset, ris_ld::blocks_on_volume::size);
    take(ris_ld::blocks_per_drive::offset, ris_ld::blocks_per_drive::size);
    take(ris_ld::drive_parameter_table::offset, ris_ld::drive_parameter_table::size);
    take(ris_ld::surface::offset, ris_ld::surface::size);
    take(ris_ld::configuration_signature::offset, ris_ld::configuration_signature::size);
    take(ris_ld::replaced_marked_ok_map::offset, ris_ld::replaced_marked_ok_map::size);
    take(ris_ld::scratch_pad::offset, ris_ld::scratch_pad::size);
    take(ris_ld::no_write_yet_zones::offset, ris_ld::no_write_yet_zones::size);
    take(ris_ld::no_access_yet_zones::offset, ris_ld::no_access_yet_zones::size);
    take(ris_ld::unit_flags::offset, ris_ld::unit_flags::size);
    // Of this byte only bit 0x20 is taken from the new layout. A difference in the other bits
    // still counts as a difference between the layouts.
    c.set<ris_ld::spare_status>(static_cast<u8>((c.get<ris_ld::spare_status>() & ~0x20) |
                                                (n.get<ris_ld::spare_status>() & 0x20)));
    // Without parity in either layout, the fields that describe parity do not affect where data
    // lies, so they are taken from the new layout before the comparison.
    auto no_parity = [](u8 ft) { return ft == RIS_FT_RAID0 || ft == RIS_FT_RAID1 || ft == RIS_FT_NWAY; };
    if (no_parity(o.get<ris_ld::fault_tolerance_mode>()) &&
        no_parity(n.get<ris_ld::fault_tolerance_mode>())) {
      take(ris_ld::parity_distribution_mode::offset, ris_ld::parity_distribution_mode::size);
      take(ris_ld::parity_shift_factor::offset, ris_ld::parity_shift_factor::size);
      take(ris_ld::backed_out_write_drives::offset, ris_ld::backed_out_write_drives::size);
      take(ris_ld::num_parity_groups::offset, ris_ld::num_parity_groups::size);
      take(ris_ld::drives_per_parity_group::offset, ris_ld::drives_per_parity_group::size);
      // With a single primary drive there is nothing to stripe across, so strip size and row size
      // do not place data either.
      if (o.get<ris_ld::primary_drive_count>() == 1 && n.get<ris_ld::primary_drive_count>() == 1) {
        take(ris_ld::distribution_factor::offset, ris_ld::distribution_factor::size);
        take(ris_ld::blocks_per_row::offset, ris_ld::blocks_per_row::size);
      }
    }
    // Whole records are compared, so a field not taken above forces a move as soon as it differs.
    // A new field that does not place data needs its own take().
    nothing_to_move = std::memcmp(copy, n.p, ris_ld::SIZE) == 0;
    // With 0 blocks left, the mapper hands out the new layout at once and expand() completes on
    // its next call.
    if (nothing_to_move) xp.blocks_left_to_expand = 0;
    // The new layout's zones follow what the old one saw written.
    if (nothing_to_move &&
        std::bit_width(o.get<ris_ld::blocks_on_volume>()) == std::bit_width(n.get<ris_ld::blocks_on_volume>())) {
      n.set<ris_ld::no_access_yet_zones>(o.get<ris_ld::no_access_yet_zones>());
      n.set<ris_ld::no_write_yet_zones>(o.get<ris_ld::no_write_yet_zones>());
    } else {
      expand_update_nwy_zones(n.p, o.p);
    }
    n.set<ris_ld::unit_flags>(static_cast<u8>(n.get<ris_ld::unit_flags>() & ~UNIT_FLAG_WINDOW_SKIPPED));
    const u64 ibc = xp.iteration_block_count;
    u64 start = 0, size = 0;
    // A volume that fits one window is read completely before it is written, so direction does not
    // matter and upward is used.
    if (ibc >= xp.total_blocks) {
      xp.direction = EXPAND_UPWARD;
      size = xp.total_blocks;
    } else if (xp.direction == EXPAND_UPWARD) {
      size = ibc;
    } else {
      // Downward, the remainder goes first. With 10000 blocks and an iteration of 4096 the first
      // window is 1808 blocks at 8192, and later windows start on multiples of the iteration down
      // to 0.
      size = xp.total_blocks % ibc;
      if (size == 0) size = ibc;
      start = xp.total_blocks - size;
    }
    xp.window_start = xp.first_window_start = start;
    xp.window_size = static_cast<u32>(size);
    xp.window_end = start + size - 1;
    xp.window_step = 0;
    // Set in the same locked section as the window fields, so the mapper cannot see a running
    // expansion with the window of an earlier one.
    IoPathVars.expand_running.store(1, std::memory_order_relaxed);
    rec().set<ris_arr::expand_running>(1);
    RebuildVars.background_unit = static_cast<s32>(unit);
  }
  reevaluate_drive_caches(unit);
  // Stored before save_ris puts the running flag on record. In the reverse order, a stop in
  // between would leave a running expansion without its progress, and restart_expand fails such a
  // unit.
  save_xp();
  UART_Print(0, "Transformation of U%02u started: %llu blocks to move, windows of %u blocks, %s\n",
             unit, static_cast<unsigned long long>(xp.blocks_left_to_expand),
             xp.iteration_block_count, xp.direction == EXPAND_UPWARD ? "upward" : "downward");
  log_state(unit, VOLUME_STATE_NEEDS_EXPAND, VOLUME_STATE_EXPANDING);
  save_ris();
  print_ris(unit);
  update_drive_leds_in_background();
}

}  // namespace

// ---- rules --------------------------------------------------------------------------------------

u32 CLZQ(u64 x) { return static_cast<u32>(std::countl_zero(x)); }

// Tries multiples of a until b divides one: for 12 and 18 it passes 24 and returns 36. The result
// 0xFFFFFFFF stands for none, given when b is 0 or the multiple exceeds 32 bits; the callers treat
// it as a window too large to lend memory for.
u32 least_common_multiple(u32 a, u32 b) {
  if (a == b) return a;
  if (b == 0) return ~0u;
  if (b == 1 || a % b == 0) return a;
  for (u64 i = 2; i <= b; ++i) {
    const u64 m = i * a;
    if (m > ~0u) return ~0u;
    if (m % b == 0) return static_cast<u32>(m);
  }
  return ~0u;
}

// The window must cover whole rows. With equal strip sizes 2048 is rounded up to full new rows, so
// a row of 768 gives 2304. Otherwise it is a common multiple of both rows, so rows of 1024 and 768
// give 3072. Row sizes that are unusable yield 0xFFFFFFFF.
u32 expand_iteration_block_count(const u8* n, const u8* o) {
  const ris_ld_cview N{n}, O{o};
  const u64 rn = row_of(N), ro = row_of(O);
  if (rn == 0 || rn > ~0u || ro > ~0u) return ~0u;
  if (N.get<ris_ld::distribution_factor>() == O.get<ris_ld::distribution_factor>())
    return static_cast<u32>((MIN_WINDOW_BLOCKS + rn - 1) / rn * rn);
  return least_common_multiple(static_cast<u32>(rn), static_cast<u32>(ro));
}

// A new layout with at least as many data strips per row puts a block no further along the drives
// than before, so moving from the start does not overwrite data still to be read. Going from 3 to
// 4 strips of 128 compares 512 * 128 with 384 * 128 and gives upward; the reverse gives downward.
u8 expand_direction_for(const u8* n, const u8* o) {
  const ris_ld_cview N{n}, O{o};
  const u64 dn = N.get<ris_ld::distribution_factor>(), dold = O.get<ris_ld::distribution_factor>();
  // Data strips per row, compared without division: rowN / dfN >= rowO / dfO.
  return row_of(N) * dold >= row_of(O) * dn ? EXPAND_UPWARD : EXPAND_DOWNWARD;
}

// Carries the knowledge of untouched zones over to zones of another size. A new zone keeps its
// bits only if no old zone found under it was touched, so a mixed zone is treated as used.
void expand_update_nwy_zones(u8* n, const u8* o) {
  const ris_ld_view N{n};
  const ris_ld_cview O{o};
  init_nwy_zone(n);
  u16 access = N.get<ris_ld::no_access_yet_zones>(), write = access;
  const u64 smaller = std::min(N.get<ris_ld::blocks_on_volume>(), O.get<ris_ld::blocks_on_volume>());
  const u32 sn = nwy_zone_shift(n), so = nwy_zone_shift(o);
  // Stepping by the smaller zone visits each zone of either layout. With shifts 10 and 11 the step
  // is 1024, so two old zones are examined for one new zone.
  const u64 step = u64{1} << std::min(sn, so);
  for (u64 b = 0; b < smaller; b += step) {
    const u16 nbit = map_lba_range_to_nwy_zones(n, b, 1);
    const u16 obit = map_lba_range_to_nwy_zones(o, b, 1);
    // A written zone loses both bits, while one that was accessed but not written loses only the
    // access bit.
    if (!(O.get<ris_ld::no_write_yet_zones>() & obit)) {
      access &= static_cast<u16>(~nbit);
      write &= static_cast<u16>(~nbit);
    } else if (!(O.get<ris_ld::no_access_yet_zones>() & obit)) {
      access &= static_cast<u16>(~nbit);
    }
  }
  N.set<ris_ld::no_access_yet_zones>(access);
  N.set<ris_ld::no_write_yet_zones>(write);
}

// ---- state --------------------------------------------------------------------------------------

bool expand_pending(u32 unit) {
  if (!ris_current()) return false;
  const u32 n = queue_count();
  for (u32 i = 0; i < n; ++i)
    if (unit == EXPAND_ANY_UNIT || queue_entry(i) == unit) return true;
  return false;
}

bool expand_is_running() { return running(); }

namespace {
bool member_of(u32 drive, ris_ld_cview l) {
  for (u32 i = 0; i < ris_members(l); ++i)
    if (l.get<ris_ld::drive_map>(i) == drive) return true;
  return false;
}
}  // namespace

// Unlike drive_is_in_expanding_unit, this gives false once the unit has failed and does not count
// spares.
bool drive_being_expanded(u32 drive) {
  if (!running() || !ris_current()) return false;
  const u32 u = xp.unit;
  if (cfg_of(u).get<ris_ld::volume_state>() == VOLUME_STATE_FAILED) return false;
  return member_of(drive, ris_ld_cview{cfg_of(u).p}) || member_of(drive, ris_ld_cview{old_of(u).p});
}

bool drive_is_in_expanding_unit(u32 drive) {
  if (!running() || !ris_current()) return false;
  const u32 u = xp.unit;
  const ris_ld_cview c{cfg_of(u).p};
  return member_of(drive, c) || member_of(drive, ris_ld_cview{old_of(u).p}) ||
         (drive < RIS_DRIVES && ris_map_bit<ris_ld::spare_assignment_map>(c, drive));
}

u8 expand_get_unit_progress(u32 unit) {
  mrv_guard lock;
  if (!running() || xp.unit != unit || xp.total_blocks == 0) return 0;
  // The remaining share is rounded down, so the result is rounded up: 2500 of 10000 blocks left
  // gives 75, and 50 left already gives 100. A value of 100 therefore does not prove that the move
  // has ended.
  return static_cast<u8>(100 - xp.blocks_left_to_expand * 100 / xp.total_blocks);
}

u32 expand_possible() { return preservation() && !ctrlr_all_connectors_hba() ? 1 : 0; }

void expand_update_status() {
  mrv_guard lock;
  if (!ris_current()) {
    expand_disable_code = EXPAND_DISABLED_NOTHING_QUEUED;
    IoPathVars.expand_needed.store(0, std::memory_order_relaxed);
    return;
  }
  const u32 n = queue_count();
  IoPathVars.expand_needed.store(n != 0 ? 1 : 0, std::memory_order_relaxed);
  u8 code = n == 0 ? EXPAND_DISABLED_NOTHING_QUEUED : 0;
  const bool dp = preservation();
  const bool board = cache_host.cache_board_present && cache_host.cache_board_present();
  if (dp && !board) code |= EXPAND_DISABLED_NO_CACHE_BOARD;
  if (!dp) code |= EXPAND_DISABLED_NO_CACHE_BOARD;
  // The cache's own reasons count only where the board preserves cache data (and a nonzero
  // code already keeps the queue from starting without them).
  if (dp && board && bkgnd_peers.expansion_cache_blockers)
    code |= bkgnd_peers.expansion_cache_blockers();
  // Stored before lend_memory runs, since that function adds its no-memory bit to this variable
  // and not to the local copy.
  expand_disable_code = code;
  // The loan is left alone while an expansion runs, because the buffer may hold a window whose old
  // place is already being overwritten.
  if (!running()) {
    if (code != 0) {
      expand_deallocate_ram();
    } else {
      // Lending stops write caching and may wait for the cache to go quiet.
      mrv_drop_scope unlocked;
      lend_memory();
    }
  }
}

// Takes a unit out of the queue for success as well as failure; a nonzero reason is reported as a
// failure. The unit's volume state is not set to failed here, so callers do that beforehand with
// hold_failed.
void expand_abort(u32 unit, u32 reason) {
  if (!ris_current() || unit >= MAX_UNITS) return;
  bool first = false, found = false;
  {
    mrv_guard lock;
    // Recorded even if the unit turns out not to be queued.
    entry_of(unit).at<ris_lu::expand>()[0] = static_cast<u8>(reason);
    const ris_rec_view r = rec();
    const u32 n = queue_count();
    for (u32 i = 0; i < n; ++i) {
      if (queue_entry(i) != unit) continue;
      found = true;
      first = i == 0;
      // Closes the gap and keeps the order. Removing unit 9 from 5, 9, 2 leaves 5, 2 and a cleared
      // slot, with a count of 2.
      for (u32 k = i; k + 1 < n; ++k)
        r.set<ris_arr::expand_pending_list>(k, r.get<ris_arr::expand_pending_list>(k + 1));
      r.set<ris_arr::expand_pending_list>(n - 1, 0);
      r.set<ris_arr::expand_pending_count>(static_cast<u8>(n - 1));
      break;
    }
  }
  if (!found) return;
  const u8 state = cfg_of(unit).get<ris_ld::volume_state>();
  // Only the head can be running, so a unit further back leaves the running flags and the window
  // alone.
  if (first) {
    const bool was_running = running() && xp.unit == unit;
    log_state(unit, was_running ? VOLUME_STATE_EXPANDING : VOLUME_STATE_NEEDS_EXPAND, state);
    {
      mrv_guard lock;
      IoPathVars.expand_running.store(0, std::memory_order_relaxed);
      rec().set<ris_arr::expand_running>(0);
      RebuildVars.background_unit = -1;
      xp.window_start = xp.window_end = 0;
    }
    // The configuration is saved first. A stop between the two saves leaves a progress record that
    // still says running, which restart_expand ignores once the configuration no longer does.
    save_ris();
    save_xp();
    reevaluate_drive_caches(unit);
    update_drive_leds_in_background();
    if (reason)
      diag_drive.log_rvl_event(HEALTH_EXPAND_EVENT, HEALTH_SEVERITY_FAILED,
                               "%s failed on U%02u, reason=%u", "Transformation", unit, reason);
    else
      diag_drive.log_rvl_event(HEALTH_EXPAND_EVENT, HEALTH_SEVERITY, "%s ended on U%02u",
                               "Transformation", unit);
  } else {
    log_state(unit, VOLUME_STATE_NEEDS_EXPAND, state);
  }
  bool left_na = false;
  for (u32 u = 0; u < MAX_UNITS; ++u) {
    const u8 s = ris_unit_volume_state(u);
    // Units held unavailable because they overlapped an expanding volume may be usable now. They
    // are evaluated again, and the configuration is saved once at the end if one of them changed.
    if (s == VOLUME_STATE_NOT_AVAILABLE && !overlaps_expanding_volumes(u)) {
      update_logical_unit_state(u);
      left_na |= ris_unit_volume_state(u) != VOLUME_STATE_NOT_AVAILABLE;
    }
  }
  if (left_na) save_ris();
  update_logical_unit_state(unit);
  // Comes last, with the unit gone from the queue: it lends memory for the next head, or returns
  // the loan when nothing is left.
  expand_update_status();
}

// Appends a unit and refuses one that is already queued. The search and the append share one lock,
// so two callers cannot both add the same unit. In the unit's expand area, byte 1 takes the
// direction and bytes 4 to 7 the value in little-endian order; byte 0 is left to expand_abort.
bool expand_queue(u32 unit, u8 direction, u32 value) {
  if (!ris_current() || unit >= MAX_UNITS) return false;
  {
    mrv_guard lock;
    const ris_rec_view r = rec();
    const u32 n = queue_count();
    for (u32 i = 0; i < n; ++i)
      if (queue_entry(i) == unit) return false;
    if (n >= MAX_UNITS) return false;
    r.set<ris_arr::expand_pending_list>(n, static_cast<u8>(unit));
    r.set<ris_arr::expand_pending_count>(static_cast<u8>(n + 1));
    u8* area = entry_of(unit).at<ris_lu::expand>();
    area[1] = direction;
    zbytes::put_le32(area + 4, value);
  }
  return true;
}

bool expand_queue_unit(u32 unit) {
  if (!ris_current() || unit >= MAX_UNITS) return false;
  const u8 dir = expand_direction_for(cfg_of(unit).p, old_of(unit).p);
  if (!expand_queue(unit, dir, 0)) return false;
  {
    mrv_guard lock;
    // Set at once so that expand_may_start sees the work without waiting for the next
    // expand_update_status.
    IoPathVars.expand_needed.store(1, std::memory_order_relaxed);
  }
  return true;
}

// ---- the host's requests ------------------------------------------------------------------------

namespace {

// A request mapped a second time has its range updated in place. A second entry would stay behind,
// since completion removes one entry, and would then hold up any window it overlaps. For a new
// entry the caller must have checked that a slot is free.
void list_old(logical_request* L, u64 first, u64 last) {
  // mrv_lock held.
  if (L->request_type & LREQ_RT_OLD_LAYOUT) {
    for (u32 i = 0; i < old_list_used; ++i)
      if (old_list[i].request == L) {
        old_list[i].first = first;
        old_list[i].last = last;
        return;
      }
  }
  old_list[old_list_used++] = {L, first, last};
  L->request_type |= LREQ_RT_OLD_LAYOUT;
}

}  // namespace

// Chooses the layout for one request and may sleep before it answers. Queue, window and direction
// are read again after each wait, as the expansion may have moved on or ended meanwhile. A request
// given the old layout is listed here and must later be passed to expand_dequeue_req_for_old_cfg.
const u8* logical_request_to_logical_data(logical_request* L) {
  const u32 unit = L->unit;
  // Checked before any table is indexed: a unit past the table is no unit of this controller.
  if (unit >= MAX_UNITS || !ris_current()) return nullptr;
  mrv_guard lock;
  for (;;) {
    const bool queued = expand_pending(unit);
    u8* cfg = cfg_of(unit).p;
    u8* old = old_of(unit).p;
    if (!queued) return cfg;
    // A request without blocks is treated as one block, which avoids a last block before the
    // first.
    const u64 f = L->block, l = L->block + (L->block_count ? L->block_count - 1 : 0);
    const bool is_running = running() && xp.unit == unit;
    // Queued but not started: the data is still in the old place. The request is listed all the
    // same, because the expansion may start before it completes.
    if (!is_running) {
      if (old_list_used == OLD_LIST_SLOTS) {
        OS_sleep(1);
        continue;
      }
      list_old(L, f, l);
      return old;
    }
    // The expansion's own window I/O: reads from the old place, writes to the new.
    if (L == expand_logical) return L->command == CMD_READ ? old : cfg;
    // Every window has moved (or the layouts place the data alike): the new layout holds all
    // of it, whatever the window's fields say until the unit leaves the queue.
    if (xp.blocks_left_to_expand == 0) return cfg;
    // With an upward window of 4096 to 6143, blocks 0 to 4095 are done and 6144 onward are past. A
    // request of 6000 to 6200 is neither and waits, since no single layout holds all its blocks.
    // Downward, the two sides change places.
    const bool up = xp.direction == EXPAND_UPWARD;
    const bool past = up ? f > xp.window_end : l < xp.window_start;
    const bool done = up ? l < xp.window_start : f > xp.window_end;
    if (done) return cfg;
    // Background work of the expansion's own task comes between two windows, when the next
    // window still holds old-layout data; waiting on it would wait for itself.
    const bool own_task = current_task_id() == TASK_BKGND && xp.window_step == 0;
    if ((past || own_task) && old_list_used < OLD_LIST_SLOTS) {
      list_old(L, f, l);
      return old;
    }
    host_waiting_on_expanding_stripe.store(1);
    OS_sleep(1);
    host_waiting_on_expanding_stripe.store(0);
    // The expansion may have ended during the sleep. The unit has then left the queue and its
    // current configuration is the one to use.
    if (!running() || !expand_pending(unit)) return cfg_of(unit).p;
  }
}

void expand_dequeue_req_for_old_cfg(logical_request* L) {
  mrv_guard lock;
  L->request_type &= ~LREQ_RT_OLD_LAYOUT;
  for (u32 i = 0; i < old_list_used; ++i)
    if (old_list[i].request == L) {
      // The last entry fills the gap, so removal needs no shifting. If the request is itself the
      // last entry, it is copied onto itself and dropped by the smaller count.
      old_list[i] = old_list[--old_list_used];
      return;
    }
}

// ---- the background task's calls ----------------------------------------------------------------

void expand_reset_state() {
  mrv_guard lock;
  // The request came from the pool of the last load, which is gone.
  expand_logical = nullptr;
  x_old_logical = nullptr;
  old_list_used = 0;
  expand_ure_count = 0;
  nothing_to_move = false;
  window_skipped = false;
  xp = expand_progress{};
  expand_disable_code = EXPAND_DISABLED_NOTHING_QUEUED;
  cache_ram_allocated_for_expand = 0;
}

void init_expand() {
  // Taken without waiting: at the task's start the pool may not serve yet; the first expansion
  // call takes it then.
  if (!expand_logical) expand_logical = alloc_logical_request_no_wait();
}

// A cheap test that does not look at expand_disable_code; expand() checks the reasons itself
// before it starts.
bool expand_may_start() {
  return load_relaxed(IoPathVars.expand_needed) != 0 && ris_current() && queue_count() != 0;
}

// Does one bounded step per call: it starts the head of the queue, skips untouched windows and
// copies at most one, or ends the expansion. The caller has to call it repeatedly, and the state
// between calls lives in xp.
void expand() {
  if (!ris_current()) return;
  init_expand();
  if (!expand_logical) return;
  if (!running()) {
    // Refreshed right before the test below, since this call both rebuilds the reasons and tries
    // to lend the memory start_expansion counts on.
    expand_update_status();
    if (!load_relaxed(IoPathVars.expand_needed)) return;
    if (expand_disable_code != 0 || queue_count() == 0) return;
    start_expansion();
    return;
  }
  const u32 unit = xp.unit;
  // The unit may have failed between two calls. No further window is copied then, and the
  // expansion ends here.
  if (cfg_of(unit).get<ris_ld::volume_state>() == VOLUME_STATE_FAILED) {
    finish(EXPAND_END_FAILED);
    return;
  }
  if (nothing_to_move || xp.blocks_left_to_expand == 0) {
    complete_expansion();
    finish(EXPAND_END_COMPLETED);
    return;
  }
  const ris_ld_cview o{old_of(unit).p};
  const u8 dcf = ris_drive_cfg_flags();
  const bool may_skip = !(dcf & DCF_NO_SKIP) && o.get<ris_ld::no_write_yet_zones>() != 0 &&
                        !(cfg_of(unit).at<ris_ld::surface>()[0] & SURFACE0_NO_SKIP);
  bool ok = true;
  for (u32 skipped = 0;;) {
    // A window restored at step 1 already has its data in the buffer and must still be written, so
    // skipping is considered only at step 0.
    if (may_skip && xp.window_step == 0 && window_never_written(dcf & DCF_SKIP_BY_WRITES)) {
      {
        mrv_guard lock;
        const ris_ld_view n = cfg_of(unit);
        n.set<ris_ld::unit_flags>(static_cast<u8>(n.get<ris_ld::unit_flags>() | UNIT_FLAG_WINDOW_SKIPPED));
        u8* s = n.at<ris_ld::surface>();
        // The skipped window's new place was not written by a copy. The surface work is therefore
        // flagged to run again, its done bit cleared and its position set back to the start of the
        // data.
        s[0] |= SURFACE0_REINIT;
        s[1] &= static_cast<u8>(~SURFACE1_DONE);
        n.set<ris_ld::surface_position>(n.get<ris_ld::offset_to_data>());
      }
      window_skipped = true;
      advance();
      if (++skipped % SKIPS_PER_YIELD == 0) OS_sleep(0);
      if (xp.blocks_left_to_expand == 0 || skipped == SKIPS_PER_CALL) break;
      continue;
    }
    ok = copy_window();
    if (ok) advance();
    break;
  }
  // Part of the data may already lie in the new layout, so a failed copy ends with the unit held
  // failed and no return to the old layout.
  if (!ok) {
    finish(EXPAND_END_FAILED);
    return;
  }
  if (xp.blocks_left_to_expand != 0) {
    // Stores the window chosen by advance(), so a restart continues there instead of at the one
    // just finished.
    save_xp();
    return;
  }
  complete_expansion();
  finish(EXPAND_END_COMPLETED);
}

void expand_show_progress() {
  UART_Print(0, "  expand U%02u: %s, window 0x%llX-0x%llX (step %u), %llu of %llu blocks left\n",
             xp.unit, xp.direction == EXPAND_UPWARD ? "up" : "down",
             static_cast<unsigned long long>(xp.window_start),
             static_cast<unsigned long long>(xp.window_end), xp.window_step,
             static_cast<unsigned long long>(xp.blocks_left_to_expand),
             static_cast<unsigned long long>(xp.total_blocks));
}

// Returns 1 only for a readable record of a running expansion; otherwise xp is reset, so no stale
// window remains. The second copy is read only if the first cannot be read or decoded.
u32 expand_read_progress_from_cache() {
  const bool board = cache_host.cache_board_present && cache_host.cache_board_present();
  if (!board) {
    xp = expand_progress{};
    return 0;
  }
  u8 bytes[xp_rec::SIZE];
  expand_progress p;
  bool good = false;
  for (u32 at : {xp_rec::FIRST_COPY, xp_rec::SECOND_COPY}) {
    if (good) break;
    good = cache_ris.local_cache_move(at, bytes, xp_rec::WORDS, 1) && expand_record_decode(bytes, &p);
  }
  if (!good || !p.running) {
    xp = expand_progress{};
    return 0;
  }
  xp = p;
  // States what the record claims. The loan itself does not survive a restart and is taken again
  // by reclaim_buffer.
  if (xp.buffer_size_in_blocks != 0 && xp.buffer != EXPAND_NO_BUFFER) cache_ram_allocated_for_expand = 1;
  return 1;
}

namespace {

// After a restart the cache lends the same memory again, with the window the record says is in
// it; memory it cannot lend, or lends elsewhere, no longer holds the window.
bool reclaim_buffer() {
  u32 blocks = 0;
  const u64 offset = bkgnd_peers.allocate_cache_ram(&blocks);
  if (offset == ~0ull) return false;
  if (offset != xp.buffer || blocks < xp.buffer_size_in_blocks) {
    bkgnd_peers.free_cache_ram();
    return false;
  }
  return true;
}

}  // namespace

// Resumes an interrupted expansion only if the progress record matches the configuration and the
// same memory can be lent again. Must run after the configuration is loaded, since it returns at
// once without one.
void restart_expand() {
  if (!ris_current()) return;
  init_expand();
  const bool restored = expand_read_progress_from_cache() != 0;
  if (rec().get<ris_arr::expand_running>() && queue_count() != 0) {
    const u32 unit = queue_entry(0);
    const bool dp = preservation();
    const bool board = cache_host.cache_board_present && cache_host.cache_board_present();
    // Stands for resuming in this function: the checks below replace it with the first reason that
    // prevents it.
    u32 reason = EXPAND_END_COMPLETED;
    if (!restored || xp.unit != unit ||
        xp.configuration_signature != rec().get<ris_arr::configuration_signature>())
      reason = EXPAND_END_STALE;
    else if (!dp)
      reason = EXPAND_END_STALE;
    else if (!board)
      reason = EXPAND_END_NO_CACHE_BOARD;
    else if (!cache_ram_allocated_for_expand || !reclaim_buffer())
      reason = EXPAND_END_STALE;
    if (reason != EXPAND_END_COMPLETED) {
      // Some windows may have moved: neither layout holds all of the data, so the unit is held
      // failed rather than served from either.
      UART_Print(0, "Transformation of U%02u ended (reason %u) at restart\n", unit, reason);
      hold_failed(unit);
      {
        mrv_guard lock;
        xp.unit = static_cast<u8>(unit);
        // Set briefly so that expand_abort finds the unit running, logs the change from the
        // expanding state and clears the flags in its usual way.
        IoPathVars.expand_running.store(1, std::memory_order_relaxed);
      }
      expand_abort(unit, reason);
    } else {
      mrv_guard lock;
      IoPathVars.expand_needed.store(1, std::memory_order_relaxed);
      RebuildVars.background_unit = xp.unit;
      x_old_logical = old_of(unit).p;
      IoPathVars.expand_running.store(1, std::memory_order_relaxed);
      // The layouts are not compared again. If the restored record has no blocks left, expand()
      // completes on that count alone.
      nothing_to_move = false;
    }
    if (reason == EXPAND_END_COMPLETED) reevaluate_drive_caches(unit);
  }
  // Stamps the record with the present configuration. If nothing was resumed, it is stored as not
  // running, so an old record is not picked up at a later start.
  save_xp();
  expand_update_status();
}

// ---- BMIC 0x59 ----------------------------------------------------------------------------------

namespace bmic59 {
constexpr u32 SIZE = 116;
// The reply carries two tables with the same codes: 32 units from byte 8 and 64 units from byte
// 52. The assertion below ties the offsets together: 8 + 32 = 40 and 52 + 64 = 116.
constexpr u32 ABILITY = 0, CACHE_KIB = 4, UNITS32 = 8, TABLE_OFFSET = 40, TABLE_ENTRIES = 42,
              LENGTH = 44, TABLE_OFFSET2 = 48, UNITS64 = 52;
static_assert(UNITS32 + 32 == TABLE_OFFSET && UNITS64 + 64 == SIZE);
constexpr u32 EXPAND_ABILITY = 0x1F;
constexpr u8 SLOT_UNUSED = 1, SLOT_FAILED = 2;
}  // namespace bmic59

u32 bmic_expand_sense_capability(logical_request* L) {
  using namespace bmic59;
  // Starts out zeroed, so a controller that cannot expand answers with an ability of 0 and empty
  // tables but still sends the full 116 bytes.
  u8 r[SIZE] = {};
  if (expand_possible()) {
    zbytes::put_le32(r + ABILITY, EXPAND_ABILITY);
    zbytes::put_le32(r + CACHE_KIB, static_cast<u32>(bkgnd_peers.cache_data_area_bytes() / 1024));
    zbytes::put_le16(r + TABLE_OFFSET, UNITS64);
    zbytes::put_le16(r + TABLE_ENTRIES, 64);
    zbytes::put_le32(r + LENGTH, SIZE);
    zbytes::put_le32(r + TABLE_OFFSET2, UNITS64);
    mrv_guard lock;
    // Without a configuration or logical units, each slot is reported unused and no unit state is
    // looked up.
    const bool none = !ris_current() || rec().get<ris_arr::logical_unit_count>() == 0;
    for (u32 u = 0; u < 64; ++u) {
      const u8 s = none ? VOLUME_STATE_UNUSED : ris_unit_volume_state(u);
      const u8 v = s == VOLUME_STATE_UNUSED ? SLOT_UNUSED : s == VOLUME_STATE_FAILED ? SLOT_FAILED : 0;
      r[UNITS64 + u] = v;
      if (u < 32) r[UNITS32 + u] = v;
    }
  }
  bmic_send_reply(L, r, SIZE);
  return 1;
}

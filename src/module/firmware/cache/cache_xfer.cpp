// The cache's data path: host transfers into and out of the lines, the end of a fill, and the
// mapper's lists over the lines.
#include "firmware/cache/cache_xfer.h"

#include <algorithm>
#include <cstring>

#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_stats.h"
#include "firmware/cache/pwrites.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/io_complete.h"
#include "firmware/io/sg_list.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 NO_SLOT = 0xFF;

bool is_real(u32 line) { return line < wcache.num_real_cache_lines; }

// Where a transfer finds a line's data: a read from a read line reads the read-cache copy, every
// other transfer the line's cache memory.
u8* xfer_address(u32 line, u32 offset, bool to_host) {
  return cache_line_address(line, offset, !(to_host && is_read_line(line)));
}

// Where a mapper list points for a line: a flush or a fill touching write lines uses cache memory
// (a fill's read lines keep their read-cache location); other requests the read-cache copy.
u8* mapper_address(u32 line, u32 offset, u32 request_type) {
  if (request_type & (LREQ_TYPE_FLUSH | LREQ_TYPE_FILL_WRITE_LINES)) {
    const bool read_copy = (request_type & LREQ_TYPE_FILL_WRITE_LINES) && is_read_line(line);
    return cache_line_address(line, offset, !read_copy);
  }
  return cache_line_address(line, offset, false);
}

// Cuts `count` blocks from `offset` in the first of `lines` into runs of whole data that follows
// on in memory; calls emit(address, bytes) per run. False when the lines cannot carry the count
// (not enough of them, or one that is not a real line in the cache memory).
template <typename Address, typename Emit>
bool for_each_run(const u32* lines, u32 n, u32 offset, u32 count, Address address, Emit emit) {
  if (!lines || count == 0 || offset >= CACHE_LINE_BLOCKS) return false;
  const u64 needed = (static_cast<u64>(offset) + count + CACHE_LINE_BLOCKS - 1) / CACHE_LINE_BLOCKS;
  if (needed > n) return false;
  u8* run = nullptr;
  u64 run_bytes = 0;
  u32 left = count;
  for (u32 k = 0; k < needed; ++k) {
    const u32 line = lines[k];
    const u32 from = k == 0 ? offset : 0;
    const u32 blocks = std::min(CACHE_LINE_BLOCKS - from, left);
    if (!is_real(line)) return false;
    u8* first = address(line, from);
    u8* last = address(line, from + blocks - 1);
    if (!first || last != first + static_cast<u64>(blocks - 1) * CACHE_BLOCK_BYTES) return false;
    const u64 bytes = static_cast<u64>(blocks) * CACHE_BLOCK_BYTES;
    if (run && run + run_bytes == first) {
      run_bytes += bytes;
    } else {
      if (run && !emit(run, run_bytes)) return false;
      run = first;
      run_bytes = bytes;
    }
    left -= blocks;
  }
  return emit(run, run_bytes);
}

// One piece of a transfer: the cache-side and the host-side address of `bytes` bytes.
struct xfer_piece {
  u64 cache;
  u64 host;
  u32 bytes;
  bool discard;  // the host side is a discard element: nothing moves
};

// Walks the cache list against the host list for `total` bytes, in pieces of at most one engine
// move, while f answers true. Both lists were checked to cover the total.
template <typename F>
void for_each_piece(const sg_descriptor* cache_list, u32 cache_n, const logical_request* r,
                    u64 total, F f) {
  const u32 host_n = host_sg_elements(r);
  u32 ci = 0, hi = 0;
  u64 co = 0, ho = 0;
  while (total > 0 && ci < cache_n && hi < host_n) {
    if (co >= cache_list[ci].length) {
      ++ci;
      co = 0;
      continue;
    }
    if (ho >= r->sg[hi].length) {
      ++hi;
      ho = 0;
      continue;
    }
    u64 step = std::min<u64>(cache_list[ci].length - co, r->sg[hi].length - ho);
    step = std::min<u64>(std::min<u64>(step, total), CACHE_XFER_MOVE_MAX);
    const bool discard = r->sg[hi].address == SG_DISCARD_ADDRESS;
    if (!f(xfer_piece{cache_list[ci].address + co, discard ? 0 : r->sg[hi].address + ho,
                      static_cast<u32>(step), discard}))
      return;
    co += step;
    ho += step;
    total -= step;
  }
}

void count_transfer(logical_request* r, bool write) {
  for (u32 k = 0; k < r->cache.line_count && k < LREQ_CACHE_LINES; ++k) {
    const u32 i = r->cache.lines[k];
    if (!is_real(i)) continue;
    cache_line& l = wcache.table[i];
    if (write) {
      ++l.dma_write_count;
      wcache.usage[i] |= USAGE_DMA_WR;
    } else {
      ++l.dma_read_count;
      wcache.usage[i] |= USAGE_DMA_RD;
    }
  }
  ++wcache.dma_requests_pending;
}

// The blocks of [block, block + count) that lie in the line with this tag, as a line mask.
u32 blocks_in_line(u64 tag, u64 block, u32 count) {
  if (tag == CACHE_NO_TAG || count == 0) return 0;
  const u64 line_first = tag << CACHE_LINE_SHIFT;
  const u64 line_end = line_first + CACHE_LINE_BLOCKS;
  const u64 first = std::max(line_first, block);
  const u64 end = std::min(line_end, block + count);
  if (first >= end) return 0;
  return block_mask(static_cast<u32>(first - line_first), static_cast<u32>(end - first));
}

// Marks the volumes whose dirty data the cache can no longer vouch for.
void fail_volumes_with_dirty_lines() {
  u64 lost = 0;
  {
    mrv_guard g;
    if (!wcache.tables_allocated || wcache.bkgnd_using_cache_ram) return;
    for (u32 i = 0; i < wcache.num_real_cache_lines; ++i) {
      const cache_line& l = wcache.table[i];
      if (l.dirty_mask != 0 && l.volume < CACHE_VOLUMES) lost |= 1ull << l.volume;
    }
    if (lost != 0 && ris_current()) {
      const auto rec = ris_view_of(ris_current());
      for (u32 w = 0; w < 2; ++w) {
        const u32 bits = static_cast<u32>(lost >> (32 * w));
        if (bits)
          (void)rec.set<ris_ctlr::lost_posted_data_map>(
              w, rec.get<ris_ctlr::lost_posted_data_map>(w) | bits);
      }
    }
  }
  for (u32 v = 0; v < CACHE_VOLUMES; ++v)
    if ((lost >> v) & 1) (void)change_volume_state(v, VOLUME_STATE_FAILED);
}

}  // namespace

bool cache_memory_error_check() {
  if ((wcxc_cache_error_status & CACHE_ERROR_FATAL) == 0) return false;
  bool first;
  {
    mrv_guard g;
    first = !wcache.cache_memory_error;
    wcache.cache_memory_error = 1;
    if (first) wcache.mem_read_error = 1;
  }
  if (first) {
    // What the memory holds can no longer be trusted: backup power need not keep it.
    turn_batteries_off();
    cache_update_status_hook();
    fail_volumes_with_dirty_lines();
  }
  return true;
}

u32 cache_xfer_cache_list(logical_request* r, u32 to_host, sg_descriptor* out, u32 room) {
  if (!r || !out || r->cache.line_count > LREQ_CACHE_LINES) return 0;
  u32 n = 0;
  const bool ok = for_each_run(
      r->cache.lines, r->cache.line_count, r->cache.block_offset, r->block_count,
      [&](u32 line, u32 offset) { return xfer_address(line, offset, to_host != 0); },
      [&](u8* at, u64 bytes) {
        if (n >= room) return false;
        out[n++] = sg_descriptor{reinterpret_cast<u64>(at), static_cast<u32>(bytes), 0};
        return true;
      });
  return ok ? n : 0;
}

bool xfer_cache_data(logical_request* r, u32 to_host, u32 wait) {
  if (!r) return false;
  const bool write = r->command == CMD_WRITE;
  const u32 hosts = host_sg_elements(r);
  const u64 total = static_cast<u64>(r->block_count) * CACHE_BLOCK_BYTES;
  sg_descriptor cache_list[LREQ_CACHE_LINES];
  const u32 elements = cache_xfer_cache_list(r, to_host, cache_list, LREQ_CACHE_LINES);
  if (elements == 0) {
    UART_Print(0, "SXCD: No room for cache SGs: avail=0x%x, logical SGs=0x%x, blocks=0x%x\n",
               LREQ_CACHE_LINES, hosts, r->block_count);
    return false;
  }
  if (hosts > CACHE_XFER_HOST_SG_MAX) {
    UART_Print(0, "SXCD: Host request SG limit exceeds limit=0x%x, logical SGs=0x%x, blocks=0x%x\n",
               CACHE_XFER_HOST_SG_MAX, hosts, r->block_count);
    return false;
  }
  const bool nothing = hosts == 1 && r->sg[0].address == SG_DISCARD_ADDRESS;
  if (hosts == 0 || (!nothing && !host_sg_covers(r, total))) return false;

  wcxc_transfer_status& t = r->wcxc_transfer_status;
  {
    mrv_guard g;
    t.status = 0;
    t.sequence_count = 0;
    t.callback = nullptr;
    t.flags = wait ? XFER_WAITS : 0;
    if (!wait) count_transfer(r, write);
  }

  bool armed = false;
  if (!nothing) {
    const bool single = hosts == 1 && elements == 1;
    if (single) t.flags |= XFER_SINGLE_MOVE;
    const u8* first = reinterpret_cast<const u8*>(cache_list[0].address);
    if (single && to_host && is_read_cache_addr(first)) {
      // Read-cache data goes straight to the host buffer.
      std::memcpy(reinterpret_cast<void*>(r->sg[0].address), first, total);
    } else {
      if (single) t.flags |= XFER_CACHE_MEMORY;
      u32 moves = 0;
      for_each_piece(cache_list, elements, r, total, [&](const xfer_piece& p) {
        if (!p.discard) ++moves;
        return true;
      });
      // The last move's callback may complete (and free) the request: nothing of it is read after
      // that move.
      u32 done = 0;
      for_each_piece(cache_list, elements, r, total, [&](const xfer_piece& p) {
        if (p.discard) return true;
        {
          mrv_guard g;
          ++t.sequence_count;
          if (++done == moves && !wait) {
            (void)SetDMACallback_Logical(r);
            armed = true;
          }
        }
        const u64 src = to_host ? p.cache : p.host;
        const u64 dst = to_host ? p.host : p.cache;
        const bool last = done == moves;
        (void)DMA_SimpleMove(0, src, dst, p.bytes, &t);
        return !last;
      });
    }
  }

  if (!wait) {
    // The last move's callback completed the request; with nothing moved it completes here.
    // Either way the request is not touched again.
    if (!armed) {
      mrv_guard g;
      // As after a last move: the request stays for its owner's completion.
      (void)SetDMACallback_Logical(r);
      t.callback = nullptr;
      io_hal.cache_logical_complete_isr(r, 0);
    }
    return true;
  }
  const u32 wait_start = HAL_API_Timer_ReadLPTimer();
  for (;;) {
    {
      mrv_guard g;
      if (t.sequence_count == 0) break;
    }
    OS_thread_relinquish();
  }
  cache_pms_count(r->unit, PMS_CACHE_TRANSFER_WAIT, HAL_API_Timer_ReadLPTimer() - wait_start);
  return t.status < 4;
}

u8 cache_save_host_list(logical_request* r) {
  for (;;) {
    {
      mrv_guard g;
      for (u32 s = 0; s < CACHE_FILL_SLOTS; ++s) {
        fill_save_slot& slot = wcache.fill_slots[s];
        if (slot.in_use) continue;
        slot.in_use = 1;
        slot.controller_data = (r->flags & LREQ_FLAG_CONTROLLER_DATA) ? 1 : 0;
        slot.sg_count = r->sg_count;
        slot.sg = r->sg;
        std::memcpy(slot.inline_elements, r->simple_array, sizeof slot.inline_elements);
        r->cache.fill_slot = static_cast<u8>(s);
        return static_cast<u8>(s);
      }
      wcache.fill_slot_wait = 1;
    }
    OS_sleep(1);
    mrv_guard g;
    wcache.fill_slot_wait = 0;
  }
}

void read_fill_complete(logical_request* r) {
  if (!r) return;
  // The fill's own range and lines, before the host's range comes back.
  const u64 fill_block = r->block;
  const u32 fill_count = r->block_count;
  const u32 a = std::min(r->cache.line_count, LREQ_CACHE_LINES);
  bool failed = !lreq_status_ok(r->status);

  if (!r->cache.child) {
    r->block = r->cache.saved_block;
    r->block_count = r->cache.saved_count;
    r->cache.line_count = r->cache.saved_line_count;
    r->cache.block_offset = r->cache.saved_offset;
    if (r->sg_count > LREQ_SG_INLINE && r->sg && r->sg != r->simple_array)
      __mem_free(MEM_POOL_LPRAM, r->sg);
    r->sg = nullptr;
    r->sg_count = 0;
    const u32 s = r->cache.fill_slot;
    bool restored = false;
    {
      mrv_guard g;
      if (s < CACHE_FILL_SLOTS && wcache.fill_slots[s].in_use) {
        fill_save_slot& slot = wcache.fill_slots[s];
        r->sg_count = slot.sg_count;
        r->sg = slot.sg;
        std::memcpy(r->simple_array, slot.inline_elements, sizeof r->simple_array);
        if (slot.controller_data)
          r->flags |= LREQ_FLAG_CONTROLLER_DATA;
        else
          r->flags &= static_cast<u8>(~LREQ_FLAG_CONTROLLER_DATA);
        slot = fill_save_slot{};
        restored = true;
      }
      r->cache.fill_slot = static_cast<u8>(NO_SLOT);
    }
    if (r->request_type & LREQ_TYPE_HOST) r->request_type |= LREQ_TYPE_HOST_ANSWER;
    // Without its own list back the host cannot be answered from the lines.
    if (!restored) failed = true;
    if (!failed && !xfer_cache_data(r, 1, 1)) failed = true;
    if (cache_memory_error_check()) failed = true;
    if (failed) r->status |= LREQ_STATUS_FAILED;
  }

  u32 bits = 0;
  {
    mrv_guard g;
    bool space = false;
    cache_signal_list_clear();
    for (u32 k = 0; k < a; ++k) {
      const u32 i = r->cache.lines[k];
      if (!is_real(i)) continue;
      cache_line& l = wcache.table[i];
      u32 h = blocks_in_line(l.tag, fill_block, fill_count);
      if (failed) {
        ++wcache.read_ahead_fatal_err_count;
        l.limit_count = 2;
        l.valid_mask &= ~h;
      } else {
        h &= ~(l.invalid_mask | l.new_dirt_mask);
        if (h) {
          l.valid_mask |= h;
          wcache.valid_data_held = 1;
        }
      }
      l.new_dirt_mask = 0;
      l.invalid_mask = 0;
      wcache.usage[i] &= static_cast<u8>(~USAGE_R_LOCK);
      if ((wcache.task_wait_status & 0x202) && l.waiter_counts[WAIT_FILL]) {
        cache_signal_list_add(i);
        bits |= 0x2;
      }
      if ((wcache.task_wait_status & 0x808) && is_write_line(i)) space = true;
    }
    if (wcache.read_ahead_reqs_pending) --wcache.read_ahead_reqs_pending;
    if (space) bits |= 0x8;
  }
  if (bits) signal_waiting_requests(bits);
}

bool fill_sg_structure(logical_request* r, const u32* lines, u32 n) {
  if (!r || !lines) return false;
  u32 rt = r->request_type;
  const u32 o = r->cache.block_offset;
  const u32 count = r->block_count;
  if ((rt & LREQ_TYPE_FILL) && wcache.write_cache_present) {
    const u64 needed = (static_cast<u64>(o) + count + CACHE_LINE_BLOCKS - 1) / CACHE_LINE_BLOCKS;
    for (u64 k = 0; k < needed && k < n; ++k)
      if (is_write_line(lines[k])) rt |= LREQ_TYPE_FILL_WRITE_LINES;
  }
  auto address = [rt](u32 line, u32 offset) { return mapper_address(line, offset, rt); };
  u32 elements = 0;
  if (!for_each_run(lines, n, o, count, address, [&](u8*, u64) {
        ++elements;
        return true;
      }))
    return false;
  sg_descriptor* list = r->simple_array;
  if (elements > LREQ_SG_INLINE) {
    list = static_cast<sg_descriptor*>(
        __mem_alloc(MEM_POOL_LPRAM, 0, elements * static_cast<u32>(sizeof(sg_descriptor))));
    if (!list) return false;
    std::memset(list, 0, elements * sizeof(sg_descriptor));
  }
  u32 k = 0;
  (void)for_each_run(lines, n, o, count, address, [&](u8* at, u64 bytes) {
    list[k++] = sg_descriptor{reinterpret_cast<u64>(at), static_cast<u32>(bytes), 0};
    return true;
  });
  r->request_type = rt;
  r->sg = list;
  r->sg_count = elements;
  // The list points at controller memory: the drive layer takes the addresses as they are.
  r->flags |= LREQ_FLAG_CONTROLLER_DATA;
  return true;
}

// The backed line-status area: one 12-byte entry per line after the 2,048-byte configuration
// area, in controller (little-endian) byte order: the tag in bits 0-55 and the volume in bits
// 56-63 of the first eight bytes, then the dirty mask. Only entries inside the metadata region are
// ever touched.
#include <cstring>

#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"

namespace {


// Answers null when there is no metadata region or the line lies past the counted entries. The
// accessors below test for that, so such a line is neither read nor written.
u8* entry(u32 line) {
  if (!cache_mem.meta_start || line >= backed_status_entries()) return nullptr;
  return cache_mem.meta_start + CACHE_CONFIG_AREA_BYTES +
         static_cast<u64>(line) * CACHE_STATUS_ENTRY_BYTES;
}

// Goes byte by byte, lowest first, so the stored order does not depend on the CPU's: 0x1234 in 2
// bytes is stored as 34 12.
void put_le(u8* p, u64 v, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
u64 get_le(const u8* p, u32 bytes) {
  u64 v = 0;
  for (u32 i = 0; i < bytes; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// One entry per line of the backed region, inside the metadata region.
u32 backed_status_entries() {
  if (cache_mem.meta_bytes <= CACHE_CONFIG_AREA_BYTES) return 0;
  u64 n = (cache_mem.meta_bytes - CACHE_CONFIG_AREA_BYTES) / CACHE_STATUS_ENTRY_BYTES;
  const u64 lines = cache_mem.backed_bytes / CACHE_LINE_BYTES;
  // Metadata may have room for more entries than the backed region has lines; the smaller count
  // wins. Room for 10 entries over 8 lines gives 8.
  if (n > lines) n = lines;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(n);
}

bool backed_status_describes_dirty_data() {
  const u32 n = backed_status_entries();
  for (u32 i = 0; i < n; ++i) {
    u32 mask = 0;
    if (backed_status_read(i, nullptr, &mask) && mask != 0) return true;
  }
  return false;
}

// Either output may be null when the caller needs just the other. On false neither is written.
bool backed_status_read(u32 line, u64* tag_word, u32* dirty_mask) {
  const u8* p = entry(line);
  if (!p) return false;
  if (tag_word) *tag_word = get_le(p, 8);
  if (dirty_mask) *dirty_mask = static_cast<u32>(get_le(p + 8, 4));
  return true;
}

void backed_status_set_tag(u32 line, u64 tag, u8 volume, u32 dirty_mask) {
  u8* p = entry(line);
  if (!p) return;
  // The old mask goes first and the new one comes last, so in the order written here a new tag
  // does not stand beside the previous tag's dirty blocks.
  put_le(p + 8, 0, 4);
  put_le(p, (tag & CACHE_STATUS_TAG_BITS) | (static_cast<u64>(volume) << CACHE_STATUS_VOLUME_SHIFT), 8);
  put_le(p + 8, dirty_mask, 4);
}

void backed_status_set_mask(u32 line, u32 dirty_mask) {
  if (u8* p = entry(line)) put_le(p + 8, dirty_mask, 4);
}

void backed_status_zero(u32 line) {
  if (u8* p = entry(line)) std::memset(p, 0, CACHE_STATUS_ENTRY_BYTES);
}

void backed_status_zero_all() {
  const u64 n = backed_status_entries();
  if (n != 0)
    std::memset(cache_mem.meta_start + CACHE_CONFIG_AREA_BYTES, 0, n * CACHE_STATUS_ENTRY_BYTES);
}

// Takes back the counts a transfer without wait put on its lines, then wakes the requests those
// lines held up.
void cache_dma_complete(logical_request* r) {
  u32 bits = 0;
  {
    mrv_guard g;
    const bool write = r->command == CMD_WRITE;
    bool space = false;
    cache_signal_list_clear();
    for (u32 k = 0; k < r->cache.line_count && k < LREQ_CACHE_LINES; ++k) {
      const u32 i = r->cache.lines[k];
      if (i >= wcache.num_real_cache_lines) continue;
      cache_line& l = wcache.table[i];
      u16& count = write ? l.dma_write_count : l.dma_read_count;
      // A count already at zero is left alone, since decrementing it would wrap to 65,535.
      if (count == 0) continue;
      // Other transfers may still be using the line: with a count of 2 the first completion leaves
      // 1 and keeps the usage bit, and the second clears it.
      if (--count != 0) continue;
      wcache.usage[i] &= static_cast<u8>(write ? ~USAGE_DMA_WR : ~USAGE_DMA_RD);
      if (write && (wcache.usage[i] & USAGE_DIRTY)) backed_status_set_mask(i, l.dirty_mask);
      if ((wcache.task_wait_status & 0x404) && l.waiter_counts[WAIT_DMA]) {
        cache_signal_list_add(i);
        bits |= 0x4;
      }
      if ((wcache.task_wait_status & 0x808) && wcache.usage[i] == 0 && is_write_line(i))
        space = true;
    }
    if (wcache.dma_requests_pending) --wcache.dma_requests_pending;
    if (space) bits |= 0x8;
  }
  // Signalled after the guard's scope has ended, so the lock taken here is released by then.
  if (bits) signal_waiting_requests(bits);
}

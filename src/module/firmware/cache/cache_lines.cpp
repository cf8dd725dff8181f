// The cache's layout and its line operations: sizing, the set hash, lookup, allocation, the
// LRU lists, ECC retirement and invalidation.
#include <cstring>

#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/drive/phy_rates.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/host/direct_access.h"
#include "firmware/cache/cache_least.h"
#include "firmware/io/io_path.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/standin.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"

// Lays the cache out over the memory, finds lines by volume and tag, hands them out and takes them
// back. Write lines are numbered from 0, read lines follow them and virtual lines come after the
// real ones, so an index alone tells the kind of line. A usage byte of 0 means a line may be
// taken; a set bit keeps allocation away. The sizes are derived from the memory map before
// initialize_cache builds the tables. A request is then turned into a tag and a line count, its
// lines are looked up and locked, and missing ones are allocated. Invalidation, retirement and
// lending unhash lines again under the same global lock.
cache_record wcache;
cache_memory_map cache_mem;

namespace {

// Stands in the hook until another function is installed, so the callers can invoke the hook
// without testing it for null.
void no_status_update() {}

// Adding a line less one byte makes the division by the line size round up; the configuration area
// is counted in the same sum.
constexpr u32 CONFIG_AND_STATUS_ROUND = CACHE_LINE_BYTES - 1 + CACHE_CONFIG_AREA_BYTES;
// A write cache of 67 lines or fewer is refused, so 68 is the smallest that can pass this test.
constexpr u32 WRITE_LINES_MIN = 67;
// Compared with a counter that stops at 255, so a larger threshold would never be reached.
constexpr u32 ECC_RETIRE_AT = 200;
// The count must exceed this, so the tenth removed line raises too_many_ecc_lines.
constexpr u32 ECC_RETIRED_LIMIT = 9;
constexpr u32 FLUSH_LATENCY_START = 3200;
constexpr u32 SEQ_TREND_START = 127;
constexpr u16 QUEUE_BOUNDARY_START = 4;
constexpr u32 FAST_SPIN_RPM = 14000;  // a spinning SAS drive at least this fast weighs 1
constexpr u32 DPW_BASE = 3000;
constexpr u32 FLUSH_DEPTH_CAP = 789;
constexpr u32 FLUSH_RUN_ROW_LIMIT = 31744;
constexpr u8 VIRTUAL_LIMIT_START = 5;

template <typename T>
T* alloc_zeroed(u64 count) {
  // The size is worked out in 64 bits because the allocator takes only 32: a table of 4 GiB or
  // more gives null instead of a short block whose end would be overrun.
  const u64 bytes = count * sizeof(T);
  if (bytes == 0 || bytes > 0xFFFFFFFFull) return nullptr;
  void* p = __mem_alloc(MEM_POOL_LPRAM, 0, static_cast<u32>(bytes));
  if (p) std::memset(p, 0, bytes);
  return static_cast<T*>(p);
}

void release(void* p) {
  if (p) __mem_free(MEM_POOL_LPRAM, p);
}

// The unload frees every block of dynamic memory, the tables' too, and then the byte pool: a
// reset after it forgets the tables instead of freeing them once more.
bool tables_from_live_pool;

u8 ld_u8(const u8* d, u32 at) { return d[at]; }
// The copy lets the offset be unaligned, which a direct u16 load through a cast pointer would not
// allow.
u16 ld_u16(const u8* d, u32 at) {
  u16 v;
  std::memcpy(&v, d + at, sizeof v);
  return v;
}
u32 ld_u32(const u8* d, u32 at) {
  u32 v;
  std::memcpy(&v, d + at, sizeof v);
  return v;
}

// Euclid's method: 48 and 32 go to 32 and 16, then to 16 and 0, and 16 is returned. With b of 0
// the result is a.
u32 gcd(u32 a, u32 b) {
  while (b != 0) {
    const u32 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Position of the highest set bit counted from 1: 4096 gives 13, and 0 gives 0.
u32 significant_bits(u32 v) {
  u32 n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

cache_line& L(u32 i) { return wcache.table[i]; }

// Head and tail are changed only when they name this line. A line that is on no list therefore
// passes through unharmed, which lets the move functions call this without knowing whether the
// line is linked.
void lru_unlink(u32 line, u32& head, u32& tail) {
  cache_line& l = L(line);
  if (l.lru_prev != CACHE_NO_LINE)
    L(l.lru_prev).lru_next = l.lru_next;
  else if (head == line)
    head = l.lru_next;
  if (l.lru_next != CACHE_NO_LINE)
    L(l.lru_next).lru_prev = l.lru_prev;
  else if (tail == line)
    tail = l.lru_prev;
  l.lru_prev = l.lru_next = CACHE_NO_LINE;
}

// Links a range in rising index order, the lowest at the head. A range with first above last gives
// an empty list rather than a loop over wrapped indices.
void link_in_order(u32 first, u32 last, u32& head, u32& tail) {
  if (first > last) {
    head = tail = CACHE_NO_LINE;
    return;
  }
  for (u32 i = first; i <= last; ++i) {
    L(i).lru_prev = i == first ? CACHE_NO_LINE : i - 1;
    L(i).lru_next = i == last ? CACHE_NO_LINE : i + 1;
  }
  head = first;
  tail = last;
}

// Write lines belong to no LRU list and give false; alloc_write_line finds them through its stack
// and scan instead.
bool lists_of(u32 line, u32*& head, u32*& tail) {
  if (is_read_line(line)) {
    head = &wcache.read_lru_head;
    tail = &wcache.read_lru_tail;
    return true;
  }
  if (is_virtual_line(line)) {
    head = &wcache.virt_lru_head;
    tail = &wcache.virt_lru_tail;
    return true;
  }
  return false;
}

// Flush geometry and queue limits of a volume from its configuration.
void volume_geometry(u32 v, const u8* ld, u32 n) {
  cache_volume& cv = wcache.volumes[v];
  const u32 r = ld_u8(ld, LD_PRIMARY_DRIVE_COUNT);
  const u32 groups = ld_u8(ld, LD_NUM_PARITY_GROUPS);
  const u32 row = ld_u32(ld, LD_BLOCKS_PER_ROW);
  const u32 dist = ld_u16(ld, LD_DISTRIBUTION_FACTOR);
  wcache.last_pwrite_configured_unit = v;
  // Level k stands for p = n - k, so level 0 holds the deepest limits and the level where k
  // reaches n is computed with p = 0. Without parity, r = 4 and n = 8 give 96 and 32 at level 0,
  // both under the limit of 300.
  for (u32 k = 0; k <= n && k < CACHE_FLUSH_DEPTH_LEVELS; ++k) {
    const u64 p = n - k;
    u64 first, second, limit;
    if (cv.parity_volume) {
      // With one parity group, r = 3 and p = 8, first is 8 * 32 + 2 = 258 and is cut to the limit
      // of 225 / 4 = 56, while second is 21 + 4 = 25 and stays.
      first = groups * (p * (r > 5 ? 2 * r : 4 * p) + 2);
      second = groups * (p * p / 3 + r * p / 5);
      limit = (static_cast<u64>(groups) * r * 75) >> 2;
    } else {
      first = 3 * r * p;
      second = n != 0 ? r * p * p / n : 0;
      limit = 75 * static_cast<u64>(r);
    }
    const u64 cap = limit < FLUSH_DEPTH_CAP ? limit : FLUSH_DEPTH_CAP;
    cv.flush_depth_table[k][0] = static_cast<u16>(first < cap ? first : cap);
    cv.flush_depth_table[k][1] = static_cast<u16>(second < cap ? second : cap);
  }
  u32 run;
  if (cv.parity_volume) {
    // The shortest run of lines that covers whole rows. A row of 48 blocks has a gcd of 16 with
    // the line, so the run is 3 lines: 96 blocks, two full rows.
    const u32 g = row != 0 ? gcd(row, CACHE_LINE_BLOCKS) : CACHE_LINE_BLOCKS;
    run = row != 0 ? row / g : 1;  // lcm(row, 32) / 32
  } else {
    run = r * CACHE_LINE_BLOCKS;
    // A long row replaces the default run: with r = 2 the default is 64 lines, and a row of 4096
    // blocks raises it to 128. Rows of 31744 blocks or more leave the default in place.
    if (row / CACHE_LINE_BLOCKS > run && row < FLUSH_RUN_ROW_LIMIT) run = row / CACHE_LINE_BLOCKS;
  }
  if (run > CACHE_FLUSH_RUN_MAX) run = CACHE_FLUSH_RUN_MAX;
  if (run == 0) run = 1;
  cv.flush_run_lines = run;
  // A mask works only when the strip is a power of two and at least one line long. A strip of 128
  // blocks is 4 lines and gives mask 3; other sizes give 0.
  cv.strip_line_mask = (dist != 0 && (dist & (dist - 1)) == 0 && dist >= CACHE_LINE_BLOCKS)
                           ? static_cast<u16>(dist / CACHE_LINE_BLOCKS - 1)
                           : 0;
}

}  // namespace

// Called when the retired lines pass their limit and when memory is lent or given back.
// cache_state_reset puts the empty function back.
void (*cache_update_status_hook)() = no_status_update;

// The queue-boundary weight from the drive serving the volume's first member: its link type and
// rotation rate. Sequential writes of a RAID 0, RAID 1 or N-way mirror volume bypass the cache
// when the memory cannot move the data faster than the host link or the drives' links take it
// (an unknown memory bandwidth counts as too slow) and the weight is below the primary drives.
void UpdateMinDriveForQBoundary(u32 v, const u8* ld) {
  cache_volume& cv = wcache.volumes[v];
  cv.queue_boundary_weight = QUEUE_BOUNDARY_START;
  cv.bypass_seq_writes = 0;
  if (v >= CACHE_VOLUMES || !ld) return;
  const u32 first = ld_byte(ld, LD_DRIVE_MAP);
  const u32 drive = first < IO_MAX_DRIVES ? cache_serving_drive(ld, first) : first;
  const pal_device_info* dev = drive_index_valid(drive) ? pal_entry(drive) : nullptr;
  const drive_parms* rec = drive_record(drive);
  // A rate of 1 marks a solid-state drive. A drive without a record counts as rate 0, so on a SAS
  // link it gets the weight of a slow spinning drive.
  const u32 rpm = rec ? rec->rpm : 0;
  const bool ssd = rpm == 1;
  const u8 type = dev ? dev->DeviceType : 0;
  if (type == PAL_DEV_SAS)
    cv.queue_boundary_weight = ssd ? 0 : rpm < FAST_SPIN_RPM ? QUEUE_BOUNDARY_START : 1;
  else if (type == PAL_DEV_SATA)
    cv.queue_boundary_weight = ssd ? 1 : QUEUE_BOUNDARY_START;

  const u8 mode = ld_u8(ld, LD_FAULT_TOLERANCE_MODE);
  if (mode != RIS_FT_RAID0 && mode != RIS_FT_RAID1 && mode != RIS_FT_NWAY) return;
  const u64 mem = get_memory_bandwidth_MBs();
  const u64 pci = pci_bandwidth_get_MBs();
  const u64 phy = phy_bandwidth_get_MBs();
  const u64 primary = ld_u8(ld, LD_PRIMARY_DRIVE_COUNT);
  bool fast_enough = false;
  // The memory must reach (copies + 1) / copies times either link rate: twice for RAID 0, one and
  // a half times for RAID 1, four thirds for three copies. With RAID 1, a memory at 6000 and a
  // host link at 4000 compare as 12000 against 12000, which is just enough.
  if (mem != 0) {
    if (mode == RIS_FT_RAID1) {
      fast_enough = 2 * mem >= 3 * pci || 2 * mem >= 3 * phy;
    } else if (mode == RIS_FT_NWAY) {
      const u64 copies = primary != 0 ? ld_u8(ld, LD_PHYSICAL_DRIVE_COUNT) / primary : 0;
      fast_enough = mem * copies >= (copies + 1) * pci || mem * copies >= (copies + 1) * phy;
    } else {
      fast_enough = mem >= 2 * pci || mem >= 2 * phy;
    }
  }
  // The weight must be strictly below the primary drives: weight 4 does not bypass with four of
  // them but does with five.
  cv.bypass_seq_writes = !fast_enough && cv.queue_boundary_weight < primary ? 1 : 0;
}

// Must run before initialize_cache, which sizes its tables from num_real_cache_lines and locks the
// reserved range found here.
void cache_size_from_memory() {
  wcache.num_real_cache_lines = cache_mem.cache_size_MiB * CACHE_LINES_PER_MIB;
  const u64 backed_lines = cache_mem.backed_bytes / CACHE_LINE_BYTES;
  wcache.reserved_lines = static_cast<u32>(
      (backed_lines * CACHE_STATUS_ENTRY_BYTES + CONFIG_AND_STATUS_ROUND) / CACHE_LINE_BYTES);
  wcache.reserved_first = 0;
  // The line that holds the last metadata byte. As the count above is rounded up over the same
  // sum, this comes out as reserved_lines - 1.
  wcache.reserved_last =
      static_cast<u32>((backed_lines * CACHE_STATUS_ENTRY_BYTES + CACHE_CONFIG_AREA_BYTES - 1) /
                       CACHE_LINE_BYTES);
}

bool is_write_line(u32 line) {
  return wcache.num_write_cache_lines != 0 && line >= wcache.first_write_line &&
         line <= wcache.last_write_line;
}
bool is_read_line(u32 line) {
  return wcache.num_read_cache_lines != 0 && line >= wcache.first_read_line &&
         line <= wcache.last_read_line;
}
bool is_virtual_line(u32 line) {
  return line >= wcache.first_virtual_line && line <= wcache.last_virtual_line &&
         wcache.num_virtual_lines != 0;
}
bool reserved_region(u32 line) {
  return wcache.reserved_lines != 0 && line >= wcache.reserved_first && line <= wcache.reserved_last;
}

// Consecutive tags fall into consecutive sets, and each volume starts 1024 sets after the one
// before, wrapping at the mask. Different volumes can meet in one set, so a set never identifies a
// line by itself.
u16 cache_set_of(u32 volume, u64 tag) {
  return static_cast<u16>((static_cast<u64>(volume) * 1024 + tag) & CACHE_SET_MASK);
}

// Bits 15 and 16 of the tag pick one of four head arrays: tag 32768 uses array 1. A line's tag
// must therefore be final before the line is hashed, or it ends up in a chain that its lookup does
// not walk.
static u32* head_array(u64 tag) { return wcache.hash_heads[(tag >> 15) & 3]; }

namespace {
constexpr u64 LENT_BYTES = 128ull << 20;
// Lent lines that are locked while they hold nothing of the cache's (a loan given back while the
// cache could not be laid out again, or a layout made while the memory was away): they may be
// lent again as they are.
bool lent_lines_left_locked = false;

// The lines of the lent range (the last 128 MiB of the backed memory) are dropped and locked, so
// that nothing caches into them while they are away. Called under the global lock or before the
// cache serves requests.
void lock_lent_lines() {
  // The subtraction needs at least 128 MiB of backed memory; the callers test that before they
  // come here.
  const u64 offset = cache_mem.backed_bytes - LENT_BYTES;
  const u32 first = static_cast<u32>(offset / CACHE_LINE_BYTES);
  const u32 last = static_cast<u32>(cache_mem.backed_bytes / CACHE_LINE_BYTES);
  for (u32 i = first; i < last && i < wcache.num_real_cache_lines; ++i) {
    // Lines already locked, such as the metadata lines or those of an earlier loan, have left the
    // available counts, and a second pass must not subtract them again.
    if (wcache.usage[i] == USAGE_LOCKED) continue;
    L(i).valid_mask = L(i).dirty_mask = L(i).invalid_mask = 0;
    move_line_to_new_set(i, CACHE_NO_SET);
    L(i).tag = CACHE_NO_TAG;
    L(i).volume = CACHE_NO_VOLUME;
    if (is_write_line(i)) {
      backed_status_zero(i);
      if (wcache.available_write_lines) --wcache.available_write_lines;
    } else if (is_read_line(i)) {
      if (wcache.available_read_lines) --wcache.available_read_lines;
    }
    wcache.usage[i] = USAGE_LOCKED;
  }
}
}  // namespace

// Returns 1 once the layout is complete and 0 when the drain, the tables, the volume map or the
// sizes do not allow one. The line counts are cleared before those later tests, so a refused
// layout leaves no line that counts as a read or write line.
u32 initialize_cache(u16 read_MiB, u16 write_MiB, u32 off_low, u32 off_high) {
  UART_Print(0, "Initializing cache: Write=%u MiB, Read=%u MiB\n", static_cast<u32>(write_MiB),
             static_cast<u32>(read_MiB));
  // With the flush hold set, the drain is skipped: dirty lines would not be flushed, and the wait
  // for an empty queue could not end.
  if (!wcache.flush_hold && cease_cache_activity(1) == 0) return 0;

  wcache.num_virtual_lines = CACHE_VIRTUAL_LINES;
  wcache.first_read_line = wcache.last_read_line = 0;
  wcache.num_read_cache_lines = wcache.available_read_lines = 0;
  wcache.num_write_cache_lines = 0;
  wcache.first_write_line = wcache.last_write_line = 0;
  wcache.available_write_lines = 0;
  wcache.total_cache_lines = wcache.num_real_cache_lines + CACHE_VIRTUAL_LINES;
  wcache.read_cache_present = wcache.write_cache_present = 0;

  // The tables are taken once and reused by later layouts, since their size depends on the memory
  // and not on the split between read and write lines.
  if (!wcache.tables_allocated) {
    const u32 total = wcache.total_cache_lines;
    tables_from_live_pool = byte_pool_created.load() != 0;
    wcache.table = alloc_zeroed<cache_line>(total);
    wcache.usage = alloc_zeroed<u8>(total);
    wcache.free_line_stack = alloc_zeroed<u32>(CACHE_FREE_STACK);
    wcache.dq_pool = alloc_zeroed<dirty_queue_node>(
        DirtyQMemBytes(wcache.num_real_cache_lines) / sizeof(dirty_queue_node) + 1);
    bool ok = wcache.table && wcache.usage && wcache.free_line_stack && wcache.dq_pool;
    for (u32 a = 0; a < CACHE_HASH_ARRAYS; ++a) {
      wcache.hash_heads[a] = alloc_zeroed<u32>(CACHE_SETS);
      ok = ok && wcache.hash_heads[a];
    }
    if (!ok) {
      // Gives back the tables that were obtained and also clears the sizes and the memory map, so
      // both must be set up again before another attempt.
      cache_state_reset();
      return 0;
    }
    wcache.tables_allocated = 1;
  }
  // Every pass discards what the lines held, the dirty queue with them.
  DirtyQInit(wcache.num_real_cache_lines, wcache.dq_pool);

  const u64 off = (static_cast<u64>(off_high) << 32) | off_low;
  // One bit per volume, with volume 32 at bit 0 of the high word. A map of all ones turns caching
  // off as a whole, and no layout is made.
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) wcache.volumes[v].caching_off = (off >> v) & 1;
  if (off == ~0ull) return 0;

  // The unsigned subtraction lets a read size of 0 through, because it wraps to the largest value;
  // sizes of 1 to 67 lines are refused.
  if (static_cast<u32>(read_MiB * CACHE_LINES_PER_MIB - 1u) <= 66) return 0;
  // The sizes must fit the memory that is there: the write lines in the backed region, the read
  // lines in the read-cache region (or after the write lines in the backed one).
  const u64 backed_MiB = cache_mem.backed_bytes >> 20;
  const u64 read_region_MiB = cache_mem.read_bytes >> 20;
  if (static_cast<u32>(read_MiB) + write_MiB > cache_mem.cache_size_MiB) return 0;
  if (write_MiB > backed_MiB) return 0;
  if (read_region_MiB != 0 ? read_MiB > read_region_MiB
                           : static_cast<u64>(read_MiB) + write_MiB > backed_MiB)
    return 0;
  if (write_MiB != 0) {
    const u32 lines = write_MiB * CACHE_LINES_PER_MIB;
    if (lines <= WRITE_LINES_MIN || lines < wcache.reserved_lines) return 0;
    wcache.first_write_line = 0;
    wcache.last_write_line = lines - 1;
    wcache.first_backed_write_line = 0;
    wcache.write_cache_present = 1;
    wcache.clean_line_list_index = 0;
    wcache.scan_base = wcache.scan_pos = 0;
    wcache.scan_end = lines;
    wcache.num_write_cache_lines = lines;
  }
  if (read_MiB != 0) {
    wcache.first_read_line = wcache.write_cache_present ? wcache.last_write_line + 1 : 0;
    wcache.last_read_line = wcache.first_read_line + read_MiB * CACHE_LINES_PER_MIB - 1;
    wcache.read_cache_present = 1;
    wcache.num_read_cache_lines = read_MiB * CACHE_LINES_PER_MIB;
  }
  wcache.first_virtual_line = wcache.num_real_cache_lines;
  wcache.last_virtual_line = wcache.num_real_cache_lines + CACHE_VIRTUAL_LINES - 1;

  for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
    cache_line& l = L(i);
    l = {};
    // Zero is a valid line number, so clearing the record is not enough: the set and chain links
    // need CACHE_NO_LINE to be empty, and the queue links start by naming the line itself.
    l.dq_prev = l.dq_next = i;
    l.tag = CACHE_NO_TAG;
    l.volume = CACHE_NO_VOLUME;
    l.chain_prev = l.chain_next = CACHE_NO_LINE;
    l.set = CACHE_NO_SET;
    l.set_prev = l.set_next = CACHE_NO_LINE;
    wcache.usage[i] = 0;
  }
  wcache.valid_data_held = 0;
  wcache.invalidate_pending = 0;

  if (wcache.read_cache_present) {
    // A read range that ends at the last real line gives that line up. It is then on no LRU list,
    // and is_read_line is false for it.
    if (wcache.last_read_line == wcache.num_real_cache_lines - 1) {
      --wcache.last_read_line;
      --wcache.num_read_cache_lines;
    }
    link_in_order(wcache.first_read_line, wcache.last_read_line, wcache.read_lru_head,
                  wcache.read_lru_tail);
  } else {
    wcache.read_lru_head = wcache.read_lru_tail = CACHE_NO_LINE;
  }
  link_in_order(wcache.first_virtual_line, wcache.last_virtual_line, wcache.virt_lru_head,
                wcache.virt_lru_tail);

  // Bytes of 0xFF make each head 0xFFFFFFFF, which must remain the value of CACHE_NO_LINE for a
  // lookup in an empty set to end at once.
  for (u32 a = 0; a < CACHE_HASH_ARRAYS; ++a)
    std::memset(wcache.hash_heads[a], 0xFF, CACHE_SETS * sizeof(u32));
  wcache.lines_perm_locked = 0;
  wcache.ecc_lines_removed = 0;
  wcache.ecc_retire_pending = 0;
  wcache.available_read_lines = wcache.num_read_cache_lines;
  wcache.available_write_lines = wcache.num_write_cache_lines;
  // Chosen so that the line count shifted right by it lands between 8 and 15, the number of steps
  // in the flush depth tables. 65536 lines give 4096, which has 13 significant bits, and 65536 >>
  // 13 is 8.
  wcache.shift = static_cast<u8>(significant_bits(wcache.num_write_cache_lines >> 4));
  wcache.write_suspend = wcache.write_cache_present ? 0 : 0x08;

  // The metadata lines (at the head of the backed region, or of the read-cache region on a board
  // without one) are never handed out.
  for (u32 i = wcache.reserved_first; i <= wcache.reserved_last && i < wcache.num_real_cache_lines;
       ++i) {
    // Has to come after the loop that clears the usage bytes and after the available counts are
    // set, since it changes both.
    wcache.usage[i] = USAGE_LOCKED;
    if (is_write_line(i) && wcache.available_write_lines) --wcache.available_write_lines;
    if (is_read_line(i) && wcache.available_read_lines) --wcache.available_read_lines;
  }
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) wcache.volumes[v].last_written_line = wcache.first_write_line;

  wcache.vol_max_write_cache_lines = wcache.num_write_cache_lines;
  const u32 n = wcache.num_write_cache_lines >> wcache.shift;
  wcache.last_pwrite_configured_unit = 0;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    cache_volume& cv = wcache.volumes[v];
    const u8* ld = get_current_logical_data(v);
    cv.acc_flush_lat = FLUSH_LATENCY_START;
    cv.seq_w_trend = SEQ_TREND_START;
    cv.queue_boundary_weight = QUEUE_BOUNDARY_START;
    cv.bypass_seq_writes = 0;
    if (!ld) continue;
    const u8 ftm = ld_u8(ld, LD_FAULT_TOLERANCE_MODE);
    const u8 state = ld_u8(ld, LD_VOLUME_STATE);
    const u8 mix = ld_u8(ld, LD_DRIVE_TYPE_MIX_ALLOWANCE);
    const u32 drives = ld_u8(ld, LD_PHYSICAL_DRIVE_COUNT);
    // Must be set before volume_geometry runs, which picks its formulas by it.
    cv.parity_volume = ftm == 1 || ftm == 3 || ftm == 4 || ftm == 5;
    cv.ssd_volume = state != VOLUME_STATE_UNUSED && mix >= 4 && mix <= 6;
    cv.primary_drives = ld_u8(ld, LD_PRIMARY_DRIVE_COUNT);
    // Only parity volumes on spinning drives get a step: six drives give 3000 / 6 = 500, and
    // disable_DPW then starts at 250.
    cv.dpw_step = cv.parity_volume && !cv.ssd_volume && drives != 0 ? DPW_BASE / drives : 0;
    cv.disable_DPW = cv.dpw_step / 2;
    if (wcache.num_write_cache_lines != 0 && !cv.caching_off) UpdateMinDriveForQBoundary(v, ld);
    if (state != VOLUME_STATE_UNUSED) volume_geometry(v, ld, n);
  }
  // A layout made while the memory is lent (the data check at start kept an expansion's window
  // in it, or the cache was set up again during a move) keeps the lent range out of use from
  // the start: a host request must never cache into the window.
  if (wcache.bkgnd_using_cache_ram && cache_mem.backed_bytes >= LENT_BYTES) {
    lock_lent_lines();
    lent_lines_left_locked = true;
  }
  return 1;
}

// Must run before the lookup and the allocation, which count their lines from the tag set here. An
// empty request still gets its tag and set, but no lines.
u32 fill_lreq_cache_info(logical_request* r) {
  lreq_cache_fields& c = r->cache;
  const u32 count = r->block_count;
  c.tag = r->block >> CACHE_LINE_SHIFT;
  c.block_offset = static_cast<u8>(r->block & (CACHE_LINE_BLOCKS - 1));
  c.set = cache_set_of(r->unit, c.tag);
  if (count == 0) {
    c.line_count = 0;
    return 0;
  }
  u32 lines = ((count - 1) >> CACHE_LINE_SHIFT) + 1;
  const u32 tail = (count & (CACHE_LINE_BLOCKS - 1)) != 0 ? (count & (CACHE_LINE_BLOCKS - 1))
                                                          : CACHE_LINE_BLOCKS;
  // The blocks of a partial last line can spill over when the start is not on a line boundary.
  // Block 40 with 60 blocks has offset 8 and tail 28; 36 exceeds 32, so 2 lines become 3, covering
  // blocks 32 to 127.
  if (c.block_offset + tail > CACHE_LINE_BLOCKS) ++lines;
  c.line_count = lines;
  return lines;
}

u32 count_real_lines(logical_request* r, u32 from, u32 n) {
  u32 k = 0;
  // CACHE_NO_LINE is above the real line numbers, so missing entries fail this test along with
  // virtual ones.
  for (u32 i = from; i < from + n && i < LREQ_CACHE_LINES; ++i)
    if (r->cache.lines[i] < wcache.num_real_cache_lines) ++k;
  return k;
}
u32 count_write_lines(logical_request* r, u32 n) {
  u32 k = 0;
  for (u32 i = 0; i < n && i < LREQ_CACHE_LINES; ++i)
    if (r->cache.lines[i] != CACHE_NO_LINE && is_write_line(r->cache.lines[i])) ++k;
  return k;
}
u32 count_battery_backed_lines(logical_request* r, u32 n) {
  if (!wcache.write_cache_present) return 0;
  u32 k = 0;
  for (u32 i = 0; i < n && i < LREQ_CACHE_LINES; ++i) {
    const u32 e = r->cache.lines[i];
    if (e != CACHE_NO_LINE && is_write_line(e) && e >= wcache.first_backed_write_line) ++k;
  }
  return k;
}

bool is_read_cache_addr(const void* a) {
  const u8* p = static_cast<const u8*>(a);
  return cache_mem.read_start && cache_mem.read_bytes != 0 && p >= cache_mem.read_start &&
         static_cast<u64>(p - cache_mem.read_start) < cache_mem.read_bytes;
}

// The volume's two dirty queues count together, and a volume exactly at its share is not over it.
// The layout sets the share to all write lines, so no volume exceeds it until the share is
// lowered.
bool unit_hogging_write_cache(const cache_volume& v) {
  return v.simple_dq_len + v.sorted_dq_len > wcache.vol_max_write_cache_lines;
}

u8* cache_line_address(u32 line, u32 offset, bool flush) {
  if (line >= wcache.num_real_cache_lines || offset >= CACHE_LINE_BLOCKS) return nullptr;
  const u64 in_line = static_cast<u64>(offset) * CACHE_BLOCK_BYTES;
  // With their own memory region, read lines are addressed from the first read line; a flush asks
  // for the backed address of the same index instead. Virtual lines and positions outside the
  // memory give null.
  if (is_read_line(line) && !flush && cache_mem.read_start) {
    const u64 at = static_cast<u64>(line - wcache.first_read_line) * CACHE_LINE_BYTES + in_line;
    return at < cache_mem.read_bytes ? cache_mem.read_start + at : nullptr;
  }
  const u64 at = static_cast<u64>(line) * CACHE_LINE_BYTES + in_line;
  return cache_mem.backed_start && at < cache_mem.backed_bytes ? cache_mem.backed_start + at
                                                                : nullptr;
}

// ---- sets -----------------------------------------------------------------------------------

u32 find_line_in_set(u16 set, u64 tag, u8 volume) {
  if (!wcache.tables_allocated || set > CACHE_SET_MASK) return CACHE_NO_LINE;
  // Volume and tag must both match: tag 1024 of volume 0 and tag 0 of volume 1 share set 1024 and
  // the same head array.
  for (u32 i = head_array(tag)[set]; i != CACHE_NO_LINE; i = L(i).set_next)
    if (L(i).tag == tag && L(i).volume == volume) return i;
  return CACHE_NO_LINE;
}

// Takes the line out of its present chain and puts it at the head of the new one; CACHE_NO_SET
// only takes it out. The caller holds the lock and has already stored the new tag, which picks the
// head array.
void move_line_to_new_set(u32 line, u16 set) {
  cache_line& l = L(line);
  if (l.set != CACHE_NO_SET) {
    if (l.set_prev != CACHE_NO_LINE) {
      L(l.set_prev).set_next = l.set_next;
    } else {
      // The array cannot be worked out from the tag here, because callers may have changed the tag
      // since the line was hashed. The heads of all arrays are searched for the line instead.
      for (u32 a = 0; a < CACHE_HASH_ARRAYS; ++a)
        if (wcache.hash_heads[a][l.set] == line) {
          wcache.hash_heads[a][l.set] = l.set_next;
          break;
        }
    }
    if (l.set_next != CACHE_NO_LINE) L(l.set_next).set_prev = l.set_prev;
  }
  l.set_prev = l.set_next = CACHE_NO_LINE;
  l.set = set;
  if (set == CACHE_NO_SET) return;
  u32& head = head_array(l.tag)[set];
  l.set_next = head;
  if (head != CACHE_NO_LINE) L(head).set_prev = line;
  head = line;
}

// Each line found is marked Locked, so that it cannot be reused before the request is done with
// it; unlock_cache_lines ends that. Missing lines are recorded as CACHE_NO_LINE, which
// cache_allocate_lines reads as places to fill.
u32 check_lines_in_cache(logical_request* r, u32 from, u32 n) {
  mrv_guard g;
  u32 found = 0;
  for (u32 k = 0; k < n && from + k < LREQ_CACHE_LINES; ++k) {
    const u64 t = r->cache.tag + from + k;
    const u32 i = find_line_in_set(cache_set_of(r->unit, t), t, r->unit);
    if (i != CACHE_NO_LINE) {
      wcache.usage[i] |= USAGE_LOCKED;
      ++found;
    }
    r->cache.lines[from + k] = i;
  }
  return found;
}

void unlock_cache_lines(logical_request* r, u32 n) {
  mrv_guard g;
  for (u32 k = 0; k < n && k < LREQ_CACHE_LINES; ++k) {
    const u32 i = r->cache.lines[k];
    // Only the Locked bit goes; dirty, flush and read-lock bits stay. The lock is a single bit and
    // not a count.
    if (i != CACHE_NO_LINE && i < wcache.total_cache_lines) wcache.usage[i] &= ~USAGE_LOCKED;
  }
}

void set_read_lock(logical_request* r) {
  mrv_guard g;
  for (u32 k = 0; k < r->cache.line_count && k < LREQ_CACHE_LINES; ++k) {
    const u32 i = r->cache.lines[k];
    if (i != CACHE_NO_LINE && i < wcache.total_cache_lines) wcache.usage[i] |= USAGE_R_LOCK;
  }
}

// ---- LRU ------------------------------------------------------------------------------------

void move_to_mru(u32 line) {
  u32 *head, *tail;
  if (!lists_of(line, head, tail)) return;
  // The tail is the most recently used end. Unlinking first also covers a line that is alone on
  // its list: both ends become empty and are set again below.
  lru_unlink(line, *head, *tail);
  L(line).lru_prev = *tail;
  if (*tail != CACHE_NO_LINE) L(*tail).lru_next = line;
  *tail = line;
  if (*head == CACHE_NO_LINE) *head = line;
}

// Puts a line where take_from_lru looks first, so emptied lines are reused before lines that still
// hold data.
void move_to_lru_head(u32 line) {
  u32 *head, *tail;
  if (!lists_of(line, head, tail)) return;
  lru_unlink(line, *head, *tail);
  L(line).lru_next = *head;
  if (*head != CACHE_NO_LINE) L(*head).lru_prev = line;
  *head = line;
  if (*tail == CACHE_NO_LINE) *tail = line;
}

// ---- allocation -----------------------------------------------------------------------------

u32 alloc_write_line() {
  // Returns a line whose usage is still 0, so the caller must mark it under the same hold of the
  // lock or the next call may return it again.
  mrv_guard g;
  while (wcache.clean_line_list_index != 0) {
    // An entry may have been taken or dirtied since it was pushed, so its usage is tested again;
    // entries that no longer qualify are simply dropped.
    const u32 i = wcache.free_line_stack[--wcache.clean_line_list_index];
    if (is_write_line(i) && wcache.usage[i] == 0) return i;
  }
  if (wcache.scan_end <= wcache.scan_base) return CACHE_NO_LINE;
  const u32 started = wcache.scan_pos;
  for (u32 i = started; i < wcache.scan_end; ++i)
    if (wcache.usage[i] == 0) {
      // The next search continues behind this line and wraps to the base after the last one, which
      // spreads reuse over the range instead of favouring low lines.
      wcache.scan_pos = i + 1 < wcache.scan_end ? i + 1 : wcache.scan_base;
      return i;
    }
  // A search that began at the base has already seen the whole range; otherwise the part before
  // the start is still to be searched.
  if (started == wcache.scan_base) return CACHE_NO_LINE;
  for (u32 i = wcache.scan_base; i < started; ++i)
    if (wcache.usage[i] == 0) {
      wcache.scan_pos = i + 1;
      return i;
    }
  return CACHE_NO_LINE;
}

namespace {

void void_line(u32 i) {
  cache_line& l = L(i);
  move_line_to_new_set(i, CACHE_NO_SET);
  l.tag = CACHE_NO_TAG;
  l.valid_mask = l.invalid_mask = 0;
}

// Zero is the right value to restore, because only lines with usage 0 are taken. Their place in
// the LRU list is not restored.
void release_taken(u32 taken) {
  for (u32 k = 0; k < taken; ++k) wcache.usage[wcache.alloc_scratch[k]] = 0;
}

// Walks an LRU list from its head taking lines with usage 0 (each set Locked and moved to MRU).
u32 take_from_lru(u32 head_of, u32 taken, u32 need) {
  u32 i = head_of;
  u32 steps = 0;
  while (taken < need && i != CACHE_NO_LINE && steps < wcache.total_cache_lines) {
    // Read before the move to the tail, which overwrites the link. Taken lines met again at the
    // tail are Locked by then and skipped.
    const u32 next = L(i).lru_next;
    if (wcache.usage[i] == 0) {
      wcache.usage[i] = USAGE_LOCKED;
      wcache.alloc_scratch[taken++] = i;
      move_to_mru(i);
    }
    i = next;
    ++steps;
  }
  return taken;
}

u32 take_write_lines(u32 taken, u32 need) {
  while (taken < need) {
    const u32 i = alloc_write_line();
    if (i == CACHE_NO_LINE) break;
    wcache.usage[i] = USAGE_LOCKED;
    wcache.alloc_scratch[taken++] = i;
  }
  return taken;
}

}  // namespace

// Works in three stages: count what is missing, take that many lines into alloc_scratch, then
// place them. A present count of CACHE_NO_LINE asks for counting here, by kind: a write counts
// only backed write lines, a read any real line, a virtual request any entry. A write over one
// write line, one read line and two gaps therefore needs 3 lines.
u32 cache_allocate_lines(logical_request* r, u32 present, u32 n, u32 kind) {
  mrv_guard g;
  if (n > LREQ_CACHE_LINES) return ALLOC_NO_SPACE;
  if (wcache.ecc_retire_pending) remove_lines_from_use();
  lreq_cache_fields& c = r->cache;

  u32 need = 0;
  if (kind == ALLOC_WRITE) {
    if (present == CACHE_NO_LINE) present = count_battery_backed_lines(r, n);
  } else if (kind == ALLOC_READ) {
    if (present == CACHE_NO_LINE) present = count_real_lines(r, 0, n);
  } else if (present == CACHE_NO_LINE) {
    present = 0;
    for (u32 i = 0; i < n; ++i)
      if (c.lines[i] != CACHE_NO_LINE) ++present;
  }
  need = present < n ? n - present : 0;

  u32 taken = 0;
  if (kind == ALLOC_WRITE) {
    if (wcache.available_write_lines < need) return ALLOC_NO_SPACE;
    taken = take_write_lines(0, need);
  } else if (kind == ALLOC_VIRTUAL) {
    if (present != n) taken = take_from_lru(wcache.virt_lru_head, 0, need);
  } else {
    // When fewer than an eighth of the read lines are available, below 100 of 800 for instance,
    // reads borrow from the write lines, provided more of those are available than needed.
    // Otherwise the read list is used first and write lines fill the rest.
    if (wcache.available_read_lines < wcache.num_read_cache_lines / 8 &&
        need < wcache.available_write_lines) {
      taken = take_write_lines(0, need);
    } else {
      if (wcache.available_read_lines + wcache.available_write_lines < need) return ALLOC_NO_SPACE;
      taken = take_from_lru(wcache.read_lru_head, 0, need);
      taken = take_write_lines(taken, need);
    }
  }
  // The available counts still include clean lines that are merely locked, so enough on paper may
  // not be enough to take. A partial take is given back whole.
  if (taken < need) {
    release_taken(taken);
    return ALLOC_NO_SPACE;
  }

  // A present read line that a write cannot take over fails the call before anything changes.
  if (kind == ALLOC_WRITE)
    for (u32 i = 0; i < n; ++i) {
      const u32 e = c.lines[i];
      // The Locked bit is left out of the test because the request's own lookup sets it; any other
      // bit means the line is in use.
      if (e != CACHE_NO_LINE && is_read_line(e) && (wcache.usage[e] & ~USAGE_LOCKED) != 0) {
        release_taken(taken);
        return ALLOC_NO_SPACE;
      }
    }

  u32 next_new = 0;
  cache_volume& cv = wcache.volumes[r->unit < CACHE_VOLUMES ? r->unit : 0];
  for (u32 i = 0; i < n; ++i) {
    const u64 t = c.tag + i;
    u32 e = c.lines[i];
    bool fresh = false;
    if (e != CACHE_NO_LINE && e < wcache.num_real_cache_lines) {
      if (is_read_line(e)) {
        if (kind == ALLOC_WRITE) {
          // A write cannot stay in a read line: the line is emptied and goes to the reuse end of
          // its list, and a write line takes its place in the request.
          void_line(e);
          wcache.usage[e] = 0;
          move_to_lru_head(e);
          e = CACHE_NO_LINE;
        } else {
          move_to_mru(e);
        }
      }
    } else if (e != CACHE_NO_LINE && is_virtual_line(e)) {
      // A virtual line has no memory for data, so a read or write replaces it by a real line; its
      // read-ahead counts are not carried over.
      if (kind == ALLOC_VIRTUAL) {
        move_to_mru(e);
      } else {
        void_line(e);
        wcache.usage[e] = 0;
        move_to_lru_head(e);
        e = CACHE_NO_LINE;
      }
    }
    if (e == CACHE_NO_LINE) {
      if (next_new >= taken) {
        // The count of present lines was handed in wrong: give back what is not placed.
        for (u32 k = next_new; k < taken; ++k) wcache.usage[wcache.alloc_scratch[k]] = 0;
        return ALLOC_NO_SPACE;
      }
      e = wcache.alloc_scratch[next_new++];
      cache_line& l = L(e);
      // Stored before the line is hashed, since the head array depends on the tag.
      l.tag = t;
      l.limit_count = l.ra_ref_count = 0;
      l.valid_mask = l.invalid_mask = 0;
      l.volume = r->unit;
      move_line_to_new_set(e, cache_set_of(r->unit, t));
      c.lines[i] = e;
      fresh = true;
    }
    if (kind == ALLOC_WRITE) {
      cache_line& l = L(e);
      // Write lines with consecutive tags are chained in both directions. Within a request, the
      // entry before this one has already been placed.
      if (i > 0) {
        const u32 p = c.lines[i - 1];
        l.chain_prev = p;
        L(p).chain_next = e;
      } else if (fresh) {
        // Joins a write to the one before it: if the volume's last written line holds tag 9 and
        // this request starts at tag 10, the two chains become one. The line may have been reused
        // since, so its volume and tag are checked.
        const u32 last = cv.last_written_line;
        if (last < wcache.num_real_cache_lines && last != e && L(last).volume == r->unit &&
            t != 0 && L(last).tag == t - 1) {
          l.chain_prev = last;
          L(last).chain_next = e;
        } else {
          l.chain_prev = CACHE_NO_LINE;
        }
      }
      cv.last_written_line = e;
      // Only a new last line ends the chain; one that was already present keeps its link to the
      // line after it.
      if (i == n - 1 && fresh) l.chain_next = CACHE_NO_LINE;
    }
  }
  // A present count handed in too low leaves lines over, and these are unlocked again.
  for (u32 k = next_new; k < taken; ++k) wcache.usage[wcache.alloc_scratch[k]] = 0;
  return ALLOC_DONE;
}

void create_virt_entry_after_this_lreq(logical_request* r) {
  mrv_guard g;
  // The line that holds the first block after the request: block 40 with 60 blocks ends before
  // block 100, which lies in tag 3. If a line for that tag exists, nothing is added.
  const u64 t = (r->block + r->block_count) >> CACHE_LINE_SHIFT;
  const u16 set = cache_set_of(r->unit, t);
  if (find_line_in_set(set, t, r->unit) != CACHE_NO_LINE) return;
  u32 i = wcache.virt_lru_head;
  u32 steps = 0;
  while (i != CACHE_NO_LINE && wcache.usage[i] != 0 && steps++ < CACHE_VIRTUAL_LINES)
    i = L(i).lru_next;
  // The walk can also stop at its step limit on a line that is in use, so the usage is tested once
  // more.
  if (i == CACHE_NO_LINE || wcache.usage[i] != 0) return;
  wcache.usage[i] = USAGE_LOCKED;
  move_to_mru(i);
  cache_line& l = L(i);
  l.tag = t;
  l.volume = r->unit;
  l.limit_count = VIRTUAL_LIMIT_START;
  l.ra_ref_count = 0;
  l.valid_mask = l.invalid_mask = 0;
  move_line_to_new_set(i, set);
  wcache.usage[i] = 0;
}

// ---- ECC retirement -----------------------------------------------------------------------

void track_ecc_errors(u32 line) {
  mrv_guard g;
  if (!wcache.tables_allocated || line >= wcache.total_cache_lines) return;
  cache_line& l = L(line);
  if (l.ecc_count < 0xFF) ++l.ecc_count;
  // The line is only marked here, since it may be in use; the mark already keeps it from being
  // allocated, and the next allocation call runs the removal. The second test raises the pending
  // flag once per line.
  if (l.ecc_count >= ECC_RETIRE_AT && (wcache.usage[line] & USAGE_ECC_ERR) == 0) {
    wcache.usage[line] |= USAGE_ECC_ERR;
    wcache.ecc_retire_pending = 1;
  }
}

void remove_lines_from_use() {
  mrv_guard g;
  bool left = false;
  bool update = false;
  for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
    if ((wcache.usage[i] & USAGE_ECC_ERR) == 0) continue;
    cache_line& l = L(i);
    // Other usage bits mean that the line is dirty, locked or in transfer. It is left for a later
    // pass, and the pending flag stays set.
    if (wcache.usage[i] != USAGE_ECC_ERR) {
      left = true;
      continue;
    }
    // Removed lines keep their ECC mark for good, so each pass meets them again; the missing tag
    // keeps them from being counted twice.
    if (l.tag == CACHE_NO_TAG) continue;
    l.valid_mask = l.invalid_mask = 0;
    move_line_to_new_set(i, CACHE_NO_SET);
    l.tag = CACHE_NO_TAG;
    l.volume = CACHE_NO_VOLUME;
    ++wcache.ecc_lines_removed;
    if (wcache.ecc_lines_removed > ECC_RETIRED_LIMIT && !wcache.too_many_ecc_lines) {
      wcache.too_many_ecc_lines = 1;
      update = true;
    }
  }
  if (!left) wcache.ecc_retire_pending = 0;
  if (update) cache_update_status_hook();
}

// ---- invalidation -------------------------------------------------------------------------

u32 invalidate_cache_line(u32 line) {
  mrv_guard g;
  if (line >= wcache.total_cache_lines) return 0;
  cache_line& l = L(line);
  const u8 u = wcache.usage[line];
  l.valid_mask = l.dirty_mask = l.invalid_mask = 0;
  if (u & USAGE_DIRTY) DirtyQRemove(line, 0);
  // Outside PARSE the line stays linked in its set. Without a tag it matches no lookup there, and
  // a later move takes it out.
  if (OS_thread_identify() == &task[TASK_PARSE]) move_line_to_new_set(line, CACHE_NO_SET);
  l.tag = CACHE_NO_TAG;
  l.volume = CACHE_NO_VOLUME;
  if ((u & USAGE_STUCK) && wcache.lines_perm_locked) --wcache.lines_perm_locked;
  // Dirty and stuck lines are not part of the available counts, so dropping one returns it to the
  // count of its kind. A clean line was still counted and adds nothing.
  if (u & (USAGE_DIRTY | USAGE_STUCK)) {
    if (is_write_line(line)) ++wcache.available_write_lines;
    if (is_read_line(line)) ++wcache.available_read_lines;
  }
  wcache.usage[line] = 0;
  if (is_write_line(line)) {
    backed_status_zero(line);
    // The 8 tells the caller that requests may be waiting; the loops below collect it and signal
    // once after the last line.
    if (wcache.task_wait_status & 0x808) return 8;
  }
  return 0;
}

void pre_invalidate_cache(u32 v) {
  for (;;) {
    bool busy;
    {
      mrv_guard g;
      // These three counters cover all volumes, so even a call for one volume waits for the
      // others' transfers. Only the flush requests are looked at per volume, and CACHE_NO_VOLUME
      // looks at each of them.
      busy = wcache.read_ahead_reqs_pending || wcache.flush_write_reqs_pending ||
             wcache.dma_requests_pending;
      for (u32 i = 0; i < CACHE_VOLUMES && !busy; ++i)
        if ((v == CACHE_NO_VOLUME || v == i) && wcache.volumes[i].flush_reqs) busy = true;
    }
    if (!busy) return;
    OS_sleep(1);
    dispatch_cache_retries();
    dispatch_flush_retries();
  }
}

namespace {
// Whether the background task holds the lent memory: lent and given back under the global lock
// while host requests ask from PARSE.
bool cache_ram_lent() {
  mrv_guard g;
  return wcache.bkgnd_using_cache_ram != 0;
}
}  // namespace

// Discards the volume's data, dirty data included, without writing it out. Nothing is done while
// memory is lent or when no valid data is held.
void invalidate_cache_for_volume(u32 v) {
  if (v >= CACHE_VOLUMES || !wcache.tables_allocated || !wcache.valid_data_held ||
      cache_ram_lent())
    return;
  mrv_guard g;
  // In-flight work ends first, then the queue forgets the volume, and only then are its lines
  // emptied, so no transfer ends in a line that has already been dropped.
  pre_invalidate_cache(v);
  DirtyQClearVolume(v);
  u32 signal = 0;
  bool others_valid = false, others_dirty = false;
  for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
    if (reserved_region(i)) continue;
    cache_line& l = L(i);
    if (l.tag != CACHE_NO_TAG && l.volume == v) {
      signal |= invalidate_cache_line(i);
    } else {
      if (l.valid_mask) others_valid = true;
      if (wcache.usage[i] & (USAGE_DIRTY | USAGE_STUCK)) others_dirty = true;
    }
  }
  // The loop looks at the other volumes' lines on the way, so each flag is cleared only when
  // nothing remains that it stands for.
  if (!others_valid) wcache.valid_data_held = 0;
  if (!others_dirty) wcache.powerup_flush_needed = 0;
  if (signal) signal_waiting_requests(0x8);
}

void invalidate_cache() {
  mrv_guard g;
  if (!wcache.tables_allocated) return;
  for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
    cache_line& l = L(i);
    move_line_to_new_set(i, CACHE_NO_SET);
    l.valid_mask = l.dirty_mask = l.invalid_mask = 0;
    if (DirtyQReady()) DirtyQRemove(i, 0);
    // The metadata lines keep their Locked mark; at usage 0 they could be handed out and
    // overwritten.
    if (!reserved_region(i)) wcache.usage[i] = 0;
  }
  wcache.valid_data_held = 0;
}

// ---- failed flushes, the failed volumes, bypassing requests ------------------------------

namespace {

constexpr u8 ATTR_FLUSHES_KEPT = 0x10;
constexpr u8 ATTR_DATA_VOID = 0x20;
constexpr u32 STUCK_RETRY_ROUNDS = 3;
constexpr u32 LENT_BLOCKS = 262144;
constexpr u8 WRITE_SUSPEND_STUCK = 0x02;

u8 volume_attributes(u32 v) {
  // A volume number out of range counts as unused, which keeps CACHE_NO_VOLUME from indexing the
  // states.
  return volume_state_attributes(v < CACHE_VOLUMES ? ris_unit_volume_state(v)
                                                   : VOLUME_STATE_UNUSED);
}

bool in_flight() {
  return wcache.read_ahead_reqs_pending || wcache.flush_write_reqs_pending ||
         wcache.dma_requests_pending;
}

bool retries_waiting() {
  for (u32 r = 0; r < CACHE_WAIT_REASONS; ++r)
    if (wcache.wait_counts[r]) return true;
  return wcache.ready_queue_depth != 0;
}

}  // namespace

void reset_flush_errors() {
  if (!wcache.tables_allocated || cache_ram_lent()) return;
  mrv_guard g;
  for (u32 i = 0; i < wcache.num_real_cache_lines; ++i) {
    if (!(wcache.usage[i] & USAGE_STUCK)) continue;
    // Stuck lines of such a volume stay as they are; those of other volumes go back to the dirty
    // queue for another flush.
    if (volume_attributes(L(i).volume) & ATTR_FLUSHES_KEPT) continue;
    wcache.usage[i] &= static_cast<u8>(~USAGE_STUCK);
    if (wcache.lines_perm_locked) --wcache.lines_perm_locked;
    if (L(i).dirty_mask) {
      wcache.usage[i] |= USAGE_DIRTY;
      DirtyQAdd_LockHeld(i);
    }
  }
  wcache.write_suspend &= static_cast<u8>(~WRITE_SUSPEND_STUCK);
}

void invalidate_cache_for_all_failed_volumes() {
  if (!wcache.tables_allocated || !ris_loaded()) return;
  mrv_guard g;
  // Held during the wait and the drop, so that the flush task does not start on lines that are
  // about to be emptied.
  wcache.flush_hold = 1;
  pre_invalidate_cache(CACHE_NO_VOLUME);
  u64 failed = 0;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v)
    if (volume_attributes(v) & ATTR_DATA_VOID) {
      // The failed volumes are gathered into a 64-bit map, so one pass over the lines handles them
      // all.
      failed |= 1ull << v;
      DirtyQClearVolume(v);
    }
  u32 signal = 0;
  for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
    const cache_line& l = L(i);
    if (reserved_region(i) || l.tag == CACHE_NO_TAG || l.volume >= CACHE_VOLUMES) continue;
    if (failed & (1ull << l.volume)) signal |= invalidate_cache_line(i);
  }
  wcache.flush_hold = 0;
  if (signal) signal_waiting_requests(0x8);
}

// Waits without a time limit until nothing is in flight, the dirty queue is empty and, with
// send_retries, no held request is left. Returns 1 when no stuck line remains, otherwise 0.
u32 cease_cache_activity(u32 send_retries) {
  UART_Print(0, "cease_cache_activity, send_retries=%u task_id=%d\n", send_retries,
             OS_thread_identify() == &task[TASK_PARSE] ? static_cast<int>(TASK_PARSE) : -1);
  wcache.waiting_for_bufs_to_flush = 1;
  // The stuck count moves with every flush completion, which runs under the global lock.
  const auto stuck_lines = [] {
    mrv_guard g;
    return wcache.lines_perm_locked;
  };
  if (stuck_lines()) invalidate_cache_for_all_failed_volumes();
  for (u32 round = 0;; ++round) {
    {
      mrv_guard g;
      const bool queue_empty = !DirtyQReady() || DirtyQLength() == 0;
      if (!in_flight() && queue_empty && !(send_retries && retries_waiting())) break;
    }
    // When PARSE itself is waiting here, it cannot serve the retry lists elsewhere, so it
    // dispatches them in this loop.
    if (OS_thread_identify() == &task[TASK_PARSE]) {
      if (send_retries && wcache.retries_ready) dispatch_cache_retries();
      dispatch_flush_retries();
    }
    // Stuck lines get another flush in the first three rounds. Rounds 1 and 2 first drop the lines
    // of volumes that have failed in the meantime; after that, the lines still stuck decide the
    // result.
    if (round < STUCK_RETRY_ROUNDS && stuck_lines()) {
      if (round > 0) invalidate_cache_for_all_failed_volumes();
      reset_flush_errors();
    }
    OS_sleep(1);
  }
  wcache.waiting_for_bufs_to_flush = 0;
  return stuck_lines() == 0 ? 1 : 0;
}

void cache_lift_flush_hold() {
  {
    mrv_guard g;
    if (!wcache.flush_hold) return;
    wcache.flush_hold = 0;
  }
  UART_Print(0, "cease_cache_activity: flush hold lifted\n");
  // Sent after the flag is cleared, so that the woken flush task does not find the hold still set.
  cache_retry_io.set_event(CACHE_EVENT_FLUSH_WAKE);
}

// Failed volumes go first: their dirty lines would otherwise keep the drain trying to write them.
u32 invalidate_cache_pre_config() {
  invalidate_cache_for_all_failed_volumes();
  return cease_cache_activity(1);
}

// A request that goes past the cache: the lines of its range must first be clean and idle, so
// that no data of the cache is newer than the drives' (dirty lines are flushed, never dropped)
// and a write leaves no stale copy behind.
u32 invalidate_cache_for_big_request(logical_request* r, u32 n) {
  if (!wcache.tables_allocated || cache_ram_lent()) return 1;
  const bool write = r->command == CMD_WRITE;
  // Any of these bits makes the request wait. A read may pass over clean valid lines, while a
  // write also waits until no valid data is left.
  constexpr u8 HELD = USAGE_LOCKED | USAGE_F_LOCK | USAGE_DIRTY | USAGE_STUCK | USAGE_DMA_WR;
  for (u32 round = 0;; ++round) {
    bool again = false;
    bool raised = false;
    {
      mrv_guard g;
      for (u32 k = 0; k < n; ++k) {
        const u64 t = r->cache.tag + k;
        const u32 i = find_line_in_set(cache_set_of(r->unit, t), t, r->unit);
        if (i == CACHE_NO_LINE) continue;
        const u8 u = wcache.usage[i];
        if ((u & HELD) || (write && L(i).valid_mask)) again = true;
        if (u & USAGE_STUCK) {
          // A stuck line is queued once more in the first round; if one is found stuck in a later
          // round, the request fails with 0.
          if (round != 0) return 0;
          reset_flush_errors();
        }
        // An idle clean line is dropped at once. If it held valid data, another round follows to
        // confirm that the range is empty.
        if (write && !(u & (HELD | USAGE_R_LOCK))) {
          L(i).valid_mask = L(i).invalid_mask = 0;
          move_line_to_new_set(i, CACHE_NO_SET);
          if (is_write_line(i)) backed_status_zero(i);
          continue;
        }
        if (u & USAGE_F_LOCK) {
          L(i).flags |= LINE_PRIORITY;
          // Called at most once per round, however many lines of the range are being flushed.
          if (!raised) prioritize_cache_physicals(r);
          raised = true;
        }
        if (u & USAGE_DIRTY) DirtyQPrioritize(i);
      }
    }
    if (!again) return 1;
    OS_sleep(1);
  }
}

// ---- lending to a background operation --------------------------------------------------

namespace {
// The data check at start found the lent memory still holding an expansion's window: it stays
// lent, and the expansion's restart takes it again (its lines are locked then).
bool lent_over_restart = false;
}  // namespace

void cache_keep_lent_memory_over_restart() {
  mrv_guard g;
  wcache.bkgnd_using_cache_ram = 1;
  lent_over_restart = true;
}

// Lends the last 128 MiB of the backed memory. Only a cache with nothing dirty, stuck or in
// flight lends, after it has drained like a reconfiguration; the lines of the lent range are
// dropped and locked so that nothing caches into them while they are away.
u64 allocate_cache_ram(u32* blocks) {
  // Returns the byte offset of the loan within the backed memory, or all ones when nothing is
  // lent; blocks is 0 in that case.
  if (blocks) *blocks = 0;
  if (!wcache.tables_allocated || (wcache.bkgnd_using_cache_ram && !lent_over_restart))
    return ~0ull;
  const u64 reserved_bytes = static_cast<u64>(wcache.reserved_lines) * CACHE_LINE_BYTES;
  // The loan must not reach the metadata lines at the head of the backed memory.
  if (cache_mem.backed_bytes < LENT_BYTES + reserved_bytes) return ~0ull;
  {
    mrv_guard g;
    if (DirtyQLength() != 0 || wcache.flush_write_reqs_pending || wcache.lines_perm_locked)
      return ~0ull;
  }
  if (cease_cache_activity(1) == 0) return ~0ull;
  mrv_guard g;
  // Tested again under the lock, because new writes may have arrived between the end of the drain
  // and this point.
  if (DirtyQLength() != 0 || in_flight() || wcache.lines_perm_locked) return ~0ull;
  const u64 offset = cache_mem.backed_bytes - LENT_BYTES;
  const u32 first = static_cast<u32>(offset / CACHE_LINE_BYTES);
  const u32 last = static_cast<u32>(cache_mem.backed_bytes / CACHE_LINE_BYTES);
  for (u32 i = first; i < last && i < wcache.num_real_cache_lines; ++i) {
    // The whole range is checked before any line is changed, so a refusal leaves the cache as it
    // was. Lines left locked by an earlier loan are accepted.
    if (wcache.usage[i] != 0 && !(lent_lines_left_locked && wcache.usage[i] == USAGE_LOCKED))
      return ~0ull;
  }
  lent_lines_left_locked = false;
  lent_over_restart = false;
  lock_lent_lines();
  wcache.bkgnd_using_cache_ram = 1;
  cache_update_status_hook();
  // The lent memory holds data that is nowhere else while a window moves: backup power keeps
  // it (and the configuration area's tag marks it this board's) across a power loss.
  turn_batteries_on();
  // 262144 blocks of 512 bytes make up the 128 MiB.
  if (blocks) *blocks = LENT_BLOCKS;
  return offset;
}

// Takes the lent memory back. With a configured cache and no persisted disable reason it is laid
// out anew with the configuration's sizes and volume map, and the whole line-status area is
// zeroed (nothing in it describes data any more); otherwise the lent lines stay locked.
void free_cache_ram() {
  if (!wcache.bkgnd_using_cache_ram) return;
  lent_over_restart = false;
  // Nothing in the lent memory needs keeping any more.
  turn_batteries_off();
  const ris_record* rec = ris_current();
  if (rec) {
    const auto v = ris_view_of(rec);
    const u8 flags = v.get<ris_ctlr::cache_flags>();
    if ((flags & RIS_CACHE_CONFIGURED) && !(flags & RIS_CACHE_REASON_PERSISTED)) {
      // Cleared before the layout, which would otherwise lock the lent range again.
      wcache.bkgnd_using_cache_ram = 0;
      (void)initialize_cache(v.get<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_READ),
                             v.get<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_WRITE),
                             v.get<ris_ctlr::cache_disable_map>(0),
                             v.get<ris_ctlr::cache_disable_map>(1));
      backed_status_zero_all();
    }
  }
  // The flag is still set only when no new layout was attempted. The lines are then still locked,
  // and the next loan has to accept them that way.
  lent_lines_left_locked = wcache.bkgnd_using_cache_ram != 0;
  wcache.bkgnd_using_cache_ram = 0;
  cache_update_status_hook();
}

void cache_state_reset() {
  lent_lines_left_locked = false;
  lent_over_restart = false;
  // An unload gives back every block of the pool at once (free_dm): tables taken from the live
  // pool went with it then, and are forgotten, not freed a second time.
  if (dmo_count != 0 && !(tables_from_live_pool && byte_pool_created.load() == 0)) {
    release(wcache.table);
    release(wcache.usage);
    release(wcache.free_line_stack);
    release(wcache.dq_pool);
    for (u32 a = 0; a < CACHE_HASH_ARRAYS; ++a) release(wcache.hash_heads[a]);
  }
  tables_from_live_pool = false;
  // Wipes the table pointers, so the release above has to come first. The sizes and the memory map
  // go too, and must be set again before the next layout.
  wcache = {};
  cache_mem = {};
  cache_update_status_hook = no_status_update;
  DirtyQReset();
}

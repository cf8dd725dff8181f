// The cache's console views: the integrity check of the line table against the hash sets, and
// the cache table with its line counts and rows.
#include "firmware/cache/cli_cache.h"

#include <cstring>

#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

const char* const USAGE_NAMES[8] = {"Locked", "R_Lock", "F_Lock", "Dirty_",
                                    "Stuck_", "ECCErr", "DMA_Wr", "DMA_Rd"};
const char* const FLAG_NAMES[8] = {"FSkipped", "Priority", "NoNewWrt", "FRd_Pend",
                                   "F_Rd_Err", "LPDirty",  "Rsvd6",    "Rsvd7"};

bool broken(bool interruptible) {
  return interruptible && cli_runtime.cli_check_break_requested() != 0;
}

void dump_line(u32 i) {
  const auto* p = reinterpret_cast<const u8*>(&wcache.table[i]);
  for (u32 k = 0; k < sizeof(cache_line); k += 16) {
    UART_Print(0, " ");
    for (u32 j = k; j < k + 16 && j < sizeof(cache_line); ++j) UART_Print(0, " %02X", p[j]);
    UART_Print(0, "\n");
  }
}

u32 count_bits(u32 n, bool rl, bool wl, u32 bit, bool flags, int unit) {
  u32 c = 0;
  for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
    if (unit >= 0 && wcache.table[i].volume != unit) continue;
    if (rl && !is_read_line(i)) continue;
    if (wl && !is_write_line(i)) continue;
    const u8 b = flags ? wcache.table[i].flags : wcache.usage[i];
    if (b & (1u << bit)) ++c;
  }
  (void)n;
  return c;
}

int cli_show_cache_check(int, char**) {
  mrv_guard g;
  (void)cli_check_cache(1);
  return 0;
}

int cli_show_cache_table(int argc, char** argv) {
  bool all = false, by_lba = false;
  int unit = -1;
  u64 lba = 0;
  if (argc > 1) {
    const char* a = argv[1];
    if (std::strncmp(a, "lba=", 4) == 0) {
      by_lba = true;
      lba = cli_runtime.aton(a + 4);
      UART_Print(0, "BLOCK 0x%llX SPECIFIED (tag 0x%llX)\n", static_cast<unsigned long long>(lba),
                 static_cast<unsigned long long>(lba >> CACHE_LINE_SHIFT));
    } else if (std::strncmp(a, "unit=", 5) == 0) {
      unit = static_cast<int>(cli_runtime.aton(a + 5) & 0xFF);
      UART_Print(0, "UNIT SPECIFIED; 'USAGE' AND 'TABLE' DATA BELOW IS FOR VOLUME U%02u ONLY\n",
                 static_cast<u32>(unit));
    } else if (std::strcmp(a, "all") == 0) {
      all = true;
      UART_Print(0, "ALL SPECIFIED\n");
    } else {
      UART_Print(0, "[all | LBA=# | UNIT=#] not specified\n");
    }
  }
  bool stopped = false;
  {
    mrv_guard g;
    if (!wcache.tables_allocated) return 0;
    u32 in_use = 0, dirty = 0, dirty_usage = 0, stuck = 0;
    for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
      if (unit >= 0 && wcache.table[i].volume != unit) continue;
      if (wcache.usage[i]) ++in_use;
      if (wcache.table[i].dirty_mask) ++dirty;
      if (wcache.usage[i] & USAGE_DIRTY) ++dirty_usage;
      if (wcache.usage[i] & USAGE_STUCK) ++stuck;
    }
    UART_Print(0, " total_cache_lines          = %u\n", wcache.total_cache_lines);
    UART_Print(0, " usage!=0 lines             = %u\n", in_use);
    UART_Print(0, " dirty lines, tbl/usage/DQ  = %u vs %u vs %u\n", dirty, dirty_usage,
               DirtyQLength());
    UART_Print(0, " stuck lines, global/usage  = %u vs %u\n", wcache.lines_perm_locked, stuck);
    for (u32 b = 0; b < 8; ++b)
      UART_Print(0, " usage bit count[%6s]    = %-6u (rl=%-6u, wl=%-6u)\n", USAGE_NAMES[b],
                 count_bits(0, false, false, b, false, unit), count_bits(0, true, false, b, false, unit),
                 count_bits(0, false, true, b, false, unit));
    for (u32 b = 0; b < 8; ++b)
      UART_Print(0, " flags bit count[%8s]  = %-6u (rl=%-6u, wl=%-6u)\n", FLAG_NAMES[b],
                 count_bits(0, false, false, b, true, unit), count_bits(0, true, false, b, true, unit),
                 count_bits(0, false, true, b, true, unit));
    UART_Print(0, " available(cln)_read_lines  = %-6u (of %u)\n", wcache.available_read_lines,
               wcache.num_read_cache_lines);
    UART_Print(0, " available(cln)_write_lines = %-6u (of %u)\n", wcache.available_write_lines,
               wcache.num_write_cache_lines);
    UART_Print(0, " read_cache_line indices    = 0x%X - 0x%X, MRU=0x%X, LRU=0x%X\n",
               wcache.first_read_line, wcache.last_read_line, wcache.read_lru_tail,
               wcache.read_lru_head);
    UART_Print(0, " write_cache_line indices   = 0x%X - 0x%X\n", wcache.first_write_line,
               wcache.last_write_line);
    UART_Print(0, " virtual_cache_line indices = 0x%X - 0x%X, MRU=0x%X, LRU=0x%X\n",
               wcache.first_virtual_line, wcache.last_virtual_line, wcache.virt_lru_tail,
               wcache.virt_lru_head);
    UART_Print(0, " cache_table mem alloc'd    = 0x%p - 0x%p\n", static_cast<void*>(wcache.table),
               static_cast<void*>(wcache.table + wcache.total_cache_lines));
    UART_Print(0,
               "Idx  Vol Start_LBA (hex)  V_bits   D_bits   ND_bits  I_bits   DRWL FW CU FL LC DQ "
               "Set NextInSet\n");
    UART_Print(0,
               "---- --- ---------------- -------- -------- -------- -------- ---- -- -- -- -- -- "
               "---- --------\n");
    for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
      const cache_line& l = wcache.table[i];
      bool show;
      if (by_lba)
        show = l.tag == (lba >> CACHE_LINE_SHIFT);
      else if (unit >= 0)
        show = l.volume == unit;
      else if (all)
        show = true;
      else
        show = wcache.usage[i] != 0 || l.valid_mask != 0;
      if (!show) continue;
      if (cli_runtime.cli_check_break_requested()) {
        stopped = true;
        break;
      }
      UART_Print(0, "%04X U%02u %16llX %08X %08X %08X %08X %04X %02X %02X %02X %2u %2u %04X %8X\n", i,
                 static_cast<u32>(l.volume), static_cast<unsigned long long>(l.tag * CACHE_LINE_BLOCKS),
                 l.valid_mask, l.dirty_mask, l.new_dirt_mask, l.invalid_mask,
                 static_cast<u32>(l.dma_read_count + l.dma_write_count),
                 static_cast<u32>(l.waiter_counts[0]), static_cast<u32>(wcache.usage[i]),
                 static_cast<u32>(l.flags), static_cast<u32>(l.limit_count),
                 DirtyQCheckLinePresent(i), static_cast<u32>(l.set), l.set_next);
    }
  }
  if (!stopped) {
    mrv_guard g;
    (void)cli_check_cache(1);
  }
  return 0;
}

}  // namespace

u32 cli_check_cache(u32 interruptible) {
  UART_Print(0, "Checking cache integrity... ");
  if (!wcache.tables_allocated || wcache.total_cache_lines == 0) return 0;
  const u32 total = wcache.total_cache_lines;
  u32 bad = 0;
  for (u32 i = 0; i < total; ++i) {
    const cache_line& l = wcache.table[i];
    if (l.valid_mask == 0) continue;
    if (broken(interruptible != 0)) return bad;
    for (u32 j = i + 1; j < total; ++j) {
      const cache_line& m = wcache.table[j];
      if (m.valid_mask != 0 && m.volume == l.volume && m.tag == l.tag) {
        UART_Print(0, "***Line 0x%X has DUPLICATE TAG vs line 0x%X!\n cache_table[0x%X] =\n", i, j,
                   i);
        dump_line(i);
        UART_Print(0, " cache_table[0x%X] =\n", j);
        dump_line(j);
        bad = 1;
      }
    }
    const u16 set = cache_set_of(l.volume, l.tag);
    if (set != l.set) {
      UART_Print(0, "***SET=0x0%X in line=0x%X table entry does not match TAG!\n",
                 static_cast<u32>(set), i);
      bad = 1;
    }
    const u32* heads = wcache.hash_heads[(l.tag >> 15) & 3];
    u32 steps = 0;
    bool met = false;
    for (u32 k = heads[set]; k != CACHE_NO_LINE && k < total; k = wcache.table[k].set_next) {
      if (++steps > total + 1) break;
      if (k == i) {
        met = true;
        break;
      }
    }
    if (steps > total + 1) {
      UART_Print(0, "***Set 0x%X contains more than 0x%X entries!\n", static_cast<u32>(set), total);
      bad = 1;
    } else if (!met) {
      UART_Print(0, "***Line 0x%X not listed in SET 0x%X!\n", i, static_cast<u32>(set));
      bad = 1;
    }
  }
  for (u32 a = 0; a < CACHE_HASH_ARRAYS; ++a)
    for (u32 s = 0; s < CACHE_SETS; ++s) {
      if ((s & 0xFFF) == 0 && broken(interruptible != 0)) return bad;
      u32 prev = CACHE_NO_LINE;
      u32 steps = 0;
      for (u32 k = wcache.hash_heads[a][s]; k != CACHE_NO_LINE; k = wcache.table[k].set_next) {
        if (k >= total || ++steps > total) {
          UART_Print(0, "***Set 0x%X contains more than 0x%X entries!\n", s, total);
          bad = 1;
          break;
        }
        const cache_line& m = wcache.table[k];
        if (m.set != s) {
          UART_Print(0, "***SET 0x%X contains line=0x%X which indicates SET=0x%X!\n", s, k,
                     static_cast<u32>(m.set));
          bad = 1;
        }
        if (m.set_prev != prev) {
          UART_Print(0, "***SET 0x%X, line=0x%X, has incorrect prev pointer = 0x%X\n", s, k,
                     m.set_prev);
          bad = 1;
        }
        prev = k;
      }
    }
  if (!bad) UART_Print(0, "OK\n");
  return bad;
}

void cli_cache_init() {
  cli_runtime.cli_register("show", nullptr, "cache_check", cli_show_cache_check,
                           "Check the cache");
  cli_runtime.cli_register("show", nullptr, "cache_table", cli_show_cache_table,
                           "Show cache table");
}

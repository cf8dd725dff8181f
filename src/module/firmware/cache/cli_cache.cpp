// The cache's console views: the cache record with its per-volume tables and set statistics, the
// integrity check of the line table against the hash sets, and the cache table with its line
// counts and rows.
#include "firmware/cache/cli_cache.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"

namespace {

// The index is the bit number: entry k names the bit 1 << k of a line's usage byte. Reordering the
// names would mislabel the counts in both the record view and the table view.
const char* const USAGE_NAMES[8] = {"Locked", "R_Lock", "F_Lock", "Dirty_",
                                    "Stuck_", "ECCErr", "DMA_Wr", "DMA_Rd"};
const char* const FLAG_NAMES[8] = {"FSkipped", "Priority", "NoNewWrt", "FRd_Pend",
                                   "F_Rd_Err", "LPDirty",  "Rsvd6",    "Rsvd7"};

// Polls the console for a break just when the caller allows it; with false the console is not
// asked at all.
bool broken(bool interruptible) {
  return interruptible && cli_runtime.cli_check_break_requested() != 0;
}

// Prints the raw bytes of one line record, 16 to a row. The inner loop also stops at the record's
// size, so a last row may be shorter.
void dump_line(u32 i) {
  const auto* p = reinterpret_cast<const u8*>(&wcache.table[i]);
  for (u32 k = 0; k < sizeof(cache_line); k += 16) {
    UART_Print(0, " ");
    for (u32 j = k; j < k + 16 && j < sizeof(cache_line); ++j) UART_Print(0, " %02X", p[j]);
    UART_Print(0, "\n");
  }
}

// Counts the lines with one bit set, in the usage byte or, with `flags`, in the line flags. With
// both rl and wl false no kind of line is left out, and a negative unit takes in every volume.
// Each call walks the whole table, so the table view's 8 bits, 3 columns and 2 bytes cost 48
// walks.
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

// The cache record as the structure dumper shows it: its switches, counts, line ranges, the
// per-volume records, the flush, retry and fill state, and the status flags.
#define CACHE_FIELD(T, f) \
  {#f, static_cast<u16>(sizeof(T::f) / sizeof(std::remove_all_extents_t<decltype(T::f)>)), \
   static_cast<u32>(sizeof(std::remove_all_extents_t<decltype(T::f)>)), \
   static_cast<u32>(offsetof(T, f)), nullptr}

// Each row takes its element count, element size and offset from the structure itself, so a moved
// or resized field needs no change here; a field of type u32[4] gives count 4 and size 4. A
// renamed or removed field stops the build. The row with the null name closes the list and must
// stay last.
const field_desc_record volume_fields[] = {
    CACHE_FIELD(cache_volume, caching_off),    CACHE_FIELD(cache_volume, ssd_volume),
    CACHE_FIELD(cache_volume, parity_volume),  CACHE_FIELD(cache_volume, primary_drives),
    CACHE_FIELD(cache_volume, dq_head),        CACHE_FIELD(cache_volume, dq_tail),
    CACHE_FIELD(cache_volume, simple_dq_len),  CACHE_FIELD(cache_volume, sorted_dq_len),
    CACHE_FIELD(cache_volume, active),         CACHE_FIELD(cache_volume, last_write_time),
    CACHE_FIELD(cache_volume, retry_q_len),    CACHE_FIELD(cache_volume, flush_run_lines),
    CACHE_FIELD(cache_volume, strip_line_mask), CACHE_FIELD(cache_volume, flush_reqs),
    CACHE_FIELD(cache_volume, acc_flush_lat),  CACHE_FIELD(cache_volume, disable_DPW),
    CACHE_FIELD(cache_volume, dpw_step),       CACHE_FIELD(cache_volume, seq_w_trend),
    CACHE_FIELD(cache_volume, last_written_line), CACHE_FIELD(cache_volume, bypass_seq_writes),
    CACHE_FIELD(cache_volume, queue_boundary_weight), CACHE_FIELD(cache_volume, last_write_end),
    {nullptr, 0, 0, 0, nullptr},
};

// A slot's list pointer and its inline elements are not among the rows, so the dump tells that a
// list is saved and how long it is, but not what it holds.
const field_desc_record fill_slot_fields[] = {
    CACHE_FIELD(fill_save_slot, in_use),
    CACHE_FIELD(fill_save_slot, controller_data),
    CACHE_FIELD(fill_save_slot, sg_count),
    {nullptr, 0, 0, 0, nullptr},
};

// The rows for volumes and fill_slots are written out because they name a nested field table,
// where CACHE_FIELD puts a null pointer. Their count and size must therefore be kept in step with
// the arrays by hand.
const field_desc_record cache_fields[] = {
    CACHE_FIELD(cache_record, enabled),
    CACHE_FIELD(cache_record, invalidate_pending),
    CACHE_FIELD(cache_record, valid_data_held),
    CACHE_FIELD(cache_record, tables_allocated),
    CACHE_FIELD(cache_record, read_cache_present),
    CACHE_FIELD(cache_record, write_cache_present),
    CACHE_FIELD(cache_record, powerup_flush_needed),
    CACHE_FIELD(cache_record, bkgnd_using_cache_ram),
    CACHE_FIELD(cache_record, ecc_retire_pending),
    CACHE_FIELD(cache_record, cache_memory_error),
    CACHE_FIELD(cache_record, write_suspend),
    CACHE_FIELD(cache_record, waiting_for_bufs_to_flush),
    CACHE_FIELD(cache_record, flush_write_reqs_pending),
    CACHE_FIELD(cache_record, flush_read_reqs_pending),
    CACHE_FIELD(cache_record, dma_requests_pending),
    CACHE_FIELD(cache_record, read_ahead_reqs_pending),
    CACHE_FIELD(cache_record, table),
    CACHE_FIELD(cache_record, usage),
    CACHE_FIELD(cache_record, hash_heads),
    CACHE_FIELD(cache_record, dq_pool),
    CACHE_FIELD(cache_record, free_line_stack),
    CACHE_FIELD(cache_record, clean_line_list_index),
    CACHE_FIELD(cache_record, scan_base),
    CACHE_FIELD(cache_record, scan_end),
    CACHE_FIELD(cache_record, scan_pos),
    CACHE_FIELD(cache_record, total_cache_lines),
    CACHE_FIELD(cache_record, num_real_cache_lines),
    CACHE_FIELD(cache_record, num_write_cache_lines),
    CACHE_FIELD(cache_record, first_write_line),
    CACHE_FIELD(cache_record, last_write_line),
    CACHE_FIELD(cache_record, available_write_lines),
    CACHE_FIELD(cache_record, simple_dirty_list_length),
    CACHE_FIELD(cache_record, vol_max_write_cache_lines),
    CACHE_FIELD(cache_record, num_read_cache_lines),
    CACHE_FIELD(cache_record, available_read_lines),
    CACHE_FIELD(cache_record, first_read_line),
    CACHE_FIELD(cache_record, last_read_line),
    CACHE_FIELD(cache_record, read_lru_head),
    CACHE_FIELD(cache_record, read_lru_tail),
    CACHE_FIELD(cache_record, num_virtual_lines),
    CACHE_FIELD(cache_record, first_virtual_line),
    CACHE_FIELD(cache_record, last_virtual_line),
    CACHE_FIELD(cache_record, virt_lru_head),
    CACHE_FIELD(cache_record, virt_lru_tail),
    CACHE_FIELD(cache_record, reserved_lines),
    CACHE_FIELD(cache_record, reserved_first),
    CACHE_FIELD(cache_record, reserved_last),
    CACHE_FIELD(cache_record, first_backed_write_line),
    {"volumes", CACHE_VOLUMES, sizeof(cache_volume), offsetof(cache_record, volumes),
     volume_fields},
    CACHE_FIELD(cache_record, last_pwrite_configured_unit),
    CACHE_FIELD(cache_record, flush_hold),
    CACHE_FIELD(cache_record, flush_task_sleeping),
    CACHE_FIELD(cache_record, letting_flush_run),
    CACHE_FIELD(cache_record, priority_taken),
    CACHE_FIELD(cache_record, shift),
    CACHE_FIELD(cache_record, lines_perm_locked),
    CACHE_FIELD(cache_record, priority_flush_line_busy),
    CACHE_FIELD(cache_record, priority_head),
    CACHE_FIELD(cache_record, priority_tail),
    CACHE_FIELD(cache_record, priority_ring),
    CACHE_FIELD(cache_record, flush_retry_head),
    CACHE_FIELD(cache_record, flush_retry_tail),
    CACHE_FIELD(cache_record, dq_round_robin),
    CACHE_FIELD(cache_record, task_wait_status),
    CACHE_FIELD(cache_record, retries_ready),
    CACHE_FIELD(cache_record, write_waiter_rr),
    CACHE_FIELD(cache_record, wait_counts),
    CACHE_FIELD(cache_record, retry_wait_total),
    CACHE_FIELD(cache_record, ready_queue_depth),
    CACHE_FIELD(cache_record, readied_total),
    CACHE_FIELD(cache_record, dispatched_total),
    CACHE_FIELD(cache_record, inline_wait_line),
    CACHE_FIELD(cache_record, inline_wait_total),
    CACHE_FIELD(cache_record, deep_read_ahead_total),
    CACHE_FIELD(cache_record, read_ahead_fatal_err_count),
    CACHE_FIELD(cache_record, fill_slot_wait),
    {"fill_slots", CACHE_FILL_SLOTS, sizeof(fill_save_slot), offsetof(cache_record, fill_slots),
     fill_slot_fields},
    CACHE_FIELD(cache_record, ecc_lines_removed),
    CACHE_FIELD(cache_record, disable_reason),
    CACHE_FIELD(cache_record, mem_read_error),
    CACHE_FIELD(cache_record, mem_write_error),
    CACHE_FIELD(cache_record, mem_test_running),
    CACHE_FIELD(cache_record, too_many_ecc_lines),
    CACHE_FIELD(cache_record, dirtyq_flush_unsorted),
    CACHE_FIELD(cache_record, dirtyq_flush_sorted),
    CACHE_FIELD(cache_record, cache_started),
    CACHE_FIELD(cache_record, dirty_data_found),
    CACHE_FIELD(cache_record, obsolete_data_discarded),
    CACHE_FIELD(cache_record, lost_data_error),
    CACHE_FIELD(cache_record, lost_data_power),
    CACHE_FIELD(cache_record, wrong_configuration_signature),
    CACHE_FIELD(cache_record, trying_to_config),
    CACHE_FIELD(cache_record, use_persisted_reason),
    CACHE_FIELD(cache_record, write_size_changed),
    CACHE_FIELD(cache_record, persisted_reason_19),
    CACHE_FIELD(cache_record, host_flush_disable),
    {nullptr, 0, 0, 0, nullptr},
};
#undef CACHE_FIELD

// Per volume, the lines with each of eight bits set (usage or line flags).
void show_bit_counts(const char* const names[8], bool flags) {
  // The heading waits for the first volume that has a bit set, so with no bits set nothing is
  // printed at all.
  bool heading = false;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    u32 n[8] = {};
    bool any = false;
    for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
      // One pass over the line table per volume, matched on the volume stored in the line; a line
      // whose number is outside the volume range is not counted in any row.
      if (wcache.table[i].volume != v) continue;
      const u8 b = flags ? wcache.table[i].flags : wcache.usage[i];
      for (u32 k = 0; k < 8; ++k)
        if (b & (1u << k)) {
          ++n[k];
          any = true;
        }
    }
    if (!any) continue;
    if (!heading) {
      UART_Print(0, "\n    ");
      for (u32 k = 0; k < 8; ++k) UART_Print(0, " %9s", names[k]);
      UART_Print(0, "\n");
      heading = true;
    }
    UART_Print(0, "U%02u:", v);
    for (u32 k = 0; k < 8; ++k) {
      if (n[k])
        UART_Print(0, "%8u  ", n[k]);
      else
        UART_Print(0, "       -  ");
    }
    UART_Print(0, "\n");
  }
}

void show_valid_and_dirty() {
  bool heading = false;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    u32 valid = 0, valid32 = 0, dirty = 0, dirty32 = 0;
    // The minimums start at the largest value and the maximums at 0, so the first tag met replaces
    // both.
    u64 vmin = ~0ull, vmax = 0, dmin = ~0ull, dmax = 0;
    for (u32 i = 0; i < wcache.total_cache_lines; ++i) {
      const cache_line& l = wcache.table[i];
      // A line without a tag belongs to no block range and would spoil the maximum, so it is
      // passed over whatever its masks hold.
      if (l.volume != v || l.tag == CACHE_NO_TAG) continue;
      if (l.valid_mask) {
        ++valid;
        // A mask with all 32 bits set is a line whose every block is valid; it is counted in both
        // columns. Valid masks of 0xFFFFFFFF and 0x1 give valid 2 and valid32 1.
        if (l.valid_mask == 0xFFFFFFFFu) ++valid32;
        vmin = l.tag < vmin ? l.tag : vmin;
        vmax = l.tag > vmax ? l.tag : vmax;
      }
      if (l.dirty_mask) {
        ++dirty;
        if (l.dirty_mask == 0xFFFFFFFFu) ++dirty32;
        dmin = l.tag < dmin ? l.tag : dmin;
        dmax = l.tag > dmax ? l.tag : dmax;
      }
    }
    if (!valid) continue;
    if (!heading) {
      UART_Print(0,
                 "\n     valid  valid32  dirty  dirty32  min_Valid_LBA  max_Valid_LBA  "
                 "min_Dirty_LBA  max_Dirty_LBA\n");
      heading = true;
    }
    // With no dirty line the minimum would still be all ones; zeroing it makes the empty range
    // print as 0 to 0.
    if (!dirty) dmin = 0;
    UART_Print(0, "U%02u:%6u %8u %6u %8u  0x%011llX  0x%011llX  0x%011llX  0x%011llX\n", v, valid,
               valid32, dirty, dirty32, static_cast<unsigned long long>(vmin),
               static_cast<unsigned long long>(vmax), static_cast<unsigned long long>(dmin),
               static_cast<unsigned long long>(dmax));
  }
}

// Walks every chain of every hash array, reporting misplaced lines as it goes, then compares the
// lines it met with those that say they are in no set.
void show_set_statistics() {
  constexpr u32 NUM_SETS = CACHE_SETS * CACHE_HASH_ARRAYS;
  // The starting values for the busiest set and its table are what is printed when no chain holds
  // a line.
  u32 with_lines = 0, in_sets = 0, without = 0, busiest = 0xFFFF, busiest_table = 4,
      busiest_n = 0;
  const u32 total = wcache.total_cache_lines;
  for (u32 a = 0; a < CACHE_HASH_ARRAYS; ++a)
    for (u32 s = 0; s < CACHE_SETS; ++s) {
      u32 n = 0;
      // The index test keeps a bad link from being followed outside the table. The bound on n ends
      // a chain that loops back on itself, since a sound chain cannot hold more lines than the
      // table.
      for (u32 k = wcache.hash_heads[a][s]; k != CACHE_NO_LINE && k < total && n <= total;
           k = wcache.table[k].set_next) {
        const cache_line& m = wcache.table[k];
        // A line without a tag has nothing to compute a set from, so the chain's own number is
        // used and only the set stored in the line can disagree.
        const u32 calc = m.tag == CACHE_NO_TAG ? s : cache_set_of(m.volume, m.tag);
        if (m.set != s || calc != s)
          sob_error("Cache line index %u indicates set=%u, found in set=%u & calc_set=%u!\n", k,
                    static_cast<u32>(m.set), s, calc);
        ++n;
      }
      if (n) ++with_lines;
      in_sets += n;
      // The comparison is strict, so among equally deep sets the first one met is kept.
      if (n > busiest_n) {
        busiest_n = n;
        busiest = s;
        busiest_table = a;
      }
    }
  for (u32 i = 0; i < total; ++i)
    if (wcache.table[i].set == CACHE_NO_SET) ++without;
  UART_Print(0, "\nNUM_SETS                       = %u\n", NUM_SETS);
  UART_Print(0, "Sets with lines                = %u\n", with_lines);
  UART_Print(0, "total_lines_in_sets            = %u (of %u total lines)\n", in_sets, total);
  UART_Print(0, "lines_without_set              = %u\n", without);
  // Adding half the divisor rounds to the nearest whole number. In the average below, 10 lines in
  // 4 occupied sets give (10 + 2) / 4 = 3, where plain division would give 2.
  UART_Print(0, "average_set_depth              = %u\n", (in_sets + NUM_SETS / 2) / NUM_SETS);
  if (with_lines)
    UART_Print(0, "average_set_depth_with_lines   = %u\n",
               (in_sets + with_lines / 2) / with_lines);
  UART_Print(0, "busiest_set                    = %u [%u hash table] (%u lines)\n", busiest,
             busiest_table, busiest_n);
  // A line is either on one chain or marked as having no set, so the two counts must add up to the
  // table: with 100 lines and 90 on chains, exactly 10 must be marked. A line on two chains, or
  // one dropped from its chain without the mark, shows up here.
  if (total - in_sets != without) sob_alert("Inconsistent # of lines in sets!\n");
}

int cli_show_cache_check(int, char**) {
  mrv_guard g;
  (void)cli_check_cache(1);
  return 0;
}

// Prints the totals and then one row per chosen line. The block filter is tried first, then the
// volume, then `all`; without any of them the rows are the lines that are in use or hold valid
// data.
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
      // Only the low 8 bits are kept, so unit=300 selects volume 44. The result is never negative,
      // which leaves -1 free to mean that no volume was given.
      unit = static_cast<int>(cli_runtime.aton(a + 5) & 0xFF);
      UART_Print(0, "UNIT SPECIFIED; 'USAGE' AND 'TABLE' DATA BELOW IS FOR VOLUME U%02u ONLY\n",
                 static_cast<u32>(unit));
    } else if (std::strcmp(a, "all") == 0) {
      all = true;
      UART_Print(0, "ALL SPECIFIED\n");
    } else {
      // An unknown argument is not refused: the hint is printed and the default rows follow.
      UART_Print(0, "[all | LBA=# | UNIT=#] not specified\n");
    }
  }
  // Declared outside the locked block because it decides, after the lock is released, whether the
  // closing integrity check still runs.
  bool stopped = false;
  {
    mrv_guard g;
    if (!wcache.tables_allocated) return 0;
    // Dirty lines are counted once by mask and once by usage bit, to be printed beside the queue's
    // own length so that a disagreement is visible. With a volume given, the first two cover that
    // volume alone while the queue length is still the total; the global stuck count is likewise
    // not filtered.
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
    // In the read and virtual lists the head is the least recently used line and the tail the most
    // recently used, hence the tail is printed first.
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
      // Shifting the block number down gives the tag of the line that covers it: with 32-block
      // lines, block 0x45 has tag 2, which covers 0x40 to 0x5F. The volume is not compared, so one
      // block can bring up a row for several volumes.
      if (by_lba)
        show = l.tag == (lba >> CACHE_LINE_SHIFT);
      else if (unit >= 0)
        show = l.volume == unit;
      else if (all)
        show = true;
      else
        show = wcache.usage[i] != 0 || l.valid_mask != 0;
      if (!show) continue;
      // Asked only for lines about to be printed; lines the filter drops pass without a poll.
      if (cli_runtime.cli_check_break_requested()) {
        stopped = true;
        break;
      }
      // The start block is the tag times the blocks in a line, and the DRWL column is the sum of
      // the read and write transfers in flight on the line.
      UART_Print(0, "%04X U%02u %16llX %08X %08X %08X %08X %04X %02X %02X %02X %2u %2u %04X %8X\n", i,
                 static_cast<u32>(l.volume), static_cast<unsigned long long>(l.tag * CACHE_LINE_BLOCKS),
                 l.valid_mask, l.dirty_mask, l.new_dirt_mask, l.invalid_mask,
                 static_cast<u32>(l.dma_read_count + l.dma_write_count),
                 static_cast<u32>(l.waiter_counts[0]), static_cast<u32>(wcache.usage[i]),
                 static_cast<u32>(l.flags), static_cast<u32>(l.limit_count),
                 DirtyQCheckLinePresent(i), static_cast<u32>(l.set), l.set_next);
    }
  }
  // The lock was released after the rows and is taken anew here, so the check may see a later
  // state than the rows show. A break during the listing skips the check.
  if (!stopped) {
    mrv_guard g;
    (void)cli_check_cache(1);
  }
  return 0;
}

}  // namespace

int cli_show_cache(int, char**) {
  mrv_guard g;
  // The record is dumped before any test, so its switches and counts can be seen even when no
  // tables are allocated.
  dump_data_struct(&wcache, sizeof wcache, cache_fields, 0, 0);
  // The per-volume tables below ask the configuration record for each volume's state, so without a
  // loaded record the view ends here.
  if (!ris_loaded()) return 0;
  UART_Print(0, "  DirtyQLength (total)             = %u\n", DirtyQLength());
  UART_Print(0, "  DirtyQPriorityLinesWaiting?      = %u\n", DirtyQPriorityLinesWaiting() ? 1u : 0u);
  bool trend_heading = false;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    if (ris_unit_volume_state(v) == VOLUME_STATE_UNUSED || wcache.volumes[v].caching_off) continue;
    // A break ends the whole command, not just this table.
    if (broken(true)) return 0;
    if (!trend_heading) {
      UART_Print(0, "\n     seq_w_trend  saw_w_trend  seq_r_trend  acc_flush_lat  disable_DPW\n");
      trend_heading = true;
    }
    const cache_volume& cv = wcache.volumes[v];
    // The sawtooth-write and sequential-read trends belong to the host path; not kept yet.
    UART_Print(0, "U%02u:%11u  %11d  %11d  %13u  %11u\n", v, cv.seq_w_trend, 0, 0, cv.acc_flush_lat,
               cv.disable_DPW);
  }
  bool queue_heading = false;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    if (ris_unit_volume_state(v) == VOLUME_STATE_UNUSED || wcache.volumes[v].caching_off) continue;
    if (broken(true)) return 0;
    if (!queue_heading) {
      UART_Print(0,
                 "\n     simple_dq_len  sorted_dq_len  flush_reqs  active?  wc_hog?  retry_q_len\n");
      queue_heading = true;
    }
    const cache_volume& cv = wcache.volumes[v];
    UART_Print(0, "U%02u:%13u  %13u  %10u  %7u  %7u  %11u\n", v, cv.simple_dq_len, cv.sorted_dq_len,
               static_cast<u32>(cv.flush_reqs), static_cast<u32>(cv.active),
               unit_hogging_write_cache(cv) ? 1u : 0u, static_cast<u32>(cv.retry_q_len));
  }
  // What follows walks the line table and the hash chains, which need the allocated tables.
  if (!wcache.tables_allocated) return 0;
  show_bit_counts(USAGE_NAMES, false);
  show_bit_counts(FLAG_NAMES, true);
  show_valid_and_dirty();
  show_set_statistics();
  return 0;
}

// Checks in two passes: first each line with valid data, looking for duplicates and for the line
// on its chain, then each chain, looking at its links and stored sets. The answer is a flag, 1 for
// any inconsistency and not a count. On a break it is whatever was found so far. The callers in
// these views hold mrv_lock throughout, so the table keeps still.
u32 cli_check_cache(u32 interruptible) {
  UART_Print(0, "Checking cache integrity... ");
  // With nothing to check the answer is 0, and neither a finding nor the closing OK is printed.
  if (!wcache.tables_allocated || wcache.total_cache_lines == 0) return 0;
  const u32 total = wcache.total_cache_lines;
  u32 bad = 0;
  for (u32 i = 0; i < total; ++i) {
    const cache_line& l = wcache.table[i];
    if (l.valid_mask == 0) continue;
    if (broken(interruptible != 0)) return bad;
    // Starting at i + 1 compares each pair once: 4 valid lines take 3 + 2 + 1 = 6 comparisons. The
    // work grows with the square of the number of valid lines.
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
    // The set is computed afresh from volume and tag, and the search below uses this value rather
    // than the stored one. A line chained under a wrong set can therefore be reported twice, for
    // the mismatch and for not being listed.
    const u16 set = cache_set_of(l.volume, l.tag);
    if (set != l.set) {
      UART_Print(0, "***SET=0x0%X in line=0x%X table entry does not match TAG!\n",
                 static_cast<u32>(set), i);
      bad = 1;
    }
    // Bits 15 and 16 of the tag choose the hash array: tag 0x18000 gives 3, and tag 0x28000 gives
    // 5, which the mask turns into 1.
    const u32* heads = wcache.hash_heads[(l.tag >> 15) & 3];
    u32 steps = 0;
    bool met = false;
    for (u32 k = heads[set]; k != CACHE_NO_LINE && k < total; k = wcache.table[k].set_next) {
      // A looping chain that does not contain line i would never end by itself; the step limit
      // stops it, and the same comparison after the loop tells this case from a chain that simply
      // ran out.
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
      // The break is polled once every 4,096 sets, at 0, 4,096 and so on, rather than for each
      // chain.
      if ((s & 0xFFF) == 0 && broken(interruptible != 0)) return bad;
      // The first line of a chain must name no predecessor, so the expected back link starts as
      // CACHE_NO_LINE and then follows the walk one line behind.
      u32 prev = CACHE_NO_LINE;
      u32 steps = 0;
      for (u32 k = wcache.hash_heads[a][s]; k != CACHE_NO_LINE; k = wcache.table[k].set_next) {
        // The index is tested before the table is read with it. A link out of range gets the same
        // message as an overlong chain, and either one ends the walk of this set only.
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

namespace {
// Timer reading taken at the start of the last check that cli_cache_watch ran.
u32 cli_last_cache_check_time = 0;
}  // namespace

void cli_cache_watch() {
  mrv_guard g;
  const u32 now = HAL_API_Timer_ReadLPTimer();
  // Unsigned subtraction gives the right elapsed time across a timer wrap: from 0xFFFFFFF0 to 0x10
  // is 0x20. The check runs only once more than the interval has passed; an exact match still
  // waits.
  if (now - cli_last_cache_check_time <= cli_cache_watch_interval.load()) return;
  // The check comes first in the condition, so it runs and prints its findings even when the
  // lockup is disabled. Passing 0 keeps a console break from cutting it short.
  if (cli_check_cache(0) && cli_cache_watch_lockup_enabled.load())
    HAL_LockUp(LU_CLI_FORCED_LOCKUP, 0, nullptr, "cli_cache_watch", "cache/cli_cache", __LINE__);
  // Stores the reading from before the check, so the time the check took counts towards the next
  // interval.
  cli_last_cache_check_time = now;
}

// With the last time at 0, the next check is due as soon as the timer's own reading exceeds the
// interval.
void cli_cache_watch_reset() { cli_last_cache_check_time = 0; }

void cli_cache_init() {
  cli_runtime.cli_register("show", nullptr, "cache", cli_show_cache, "Show cache");
  cli_runtime.cli_register("show", nullptr, "cache_check", cli_show_cache_check,
                           "Check the cache");
  cli_runtime.cli_register("show", nullptr, "cache_table", cli_show_cache_table,
                           "Show cache table");
}

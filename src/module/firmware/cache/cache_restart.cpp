/*
 * Brings the cache up at start: it decides whether dirty data in backed memory may be kept,
 * carries over a persisted disable reason, lays out the cache and rebuilds the line table from the
 * backed status words. cache_init runs these steps in order, and they pass results through the
 * shared wcache record. Its dirty_data_found flag matters most: early checks can clear it, and the
 * reload runs only while it is still set. The flush hold goes up before the first step and comes
 * down in finish, after the status update.
 */
#include "firmware/cache/cache_restart.h"

#include "firmware/cache/cache_memtest.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/cache/restart_backup.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_import.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// The FLUSH task reads the hold under the global lock; discovery runs the restart on PARSE.
void set_flush_hold(u8 on) {
  mrv_guard lock;
  wcache.flush_hold = on;
}

// Cache NVRAM flags.
constexpr u8 NV_LOST_ERROR = 0x02;
// Two bits, tested with a plain AND, so either one alone counts as a power loss.
constexpr u8 NV_LOST_POWER = 0x0C;
constexpr u8 LAST_TEMPORARY_REASON = 15;
constexpr u8 BACKUP_KIND = 1;  // the backup kind the back end answers
constexpr u32 SMALL_READ_PERCENT = 25;
constexpr u32 READ_PERCENT = 10;

u32 le32_at(const u8* p) {
  // Widening each byte before the shift keeps the top byte out of the sign bit: 78 56 34 12 gives
  // 0x12345678.
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// Lines a volume of `blocks` blocks spans (the last one partly).
u64 lines_of(u64 blocks) {
  // The remainder is tested instead of rounding up by addition, so huge block counts cannot wrap.
  // Two full lines plus one block give 3, and zero blocks give 0.
  return (blocks >> CACHE_LINE_SHIFT) + ((blocks & (CACHE_LINE_BLOCKS - 1)) != 0 ? 1 : 0);
}

void all_volumes_caching_off() {
  for (cache_volume& v : wcache.volumes) v.caching_off = 1;
}

// The power-down of the backup source and the stop, so that the same data is not reloaded blindly.
[[noreturn]] void bogus_data_at_reset() {
  turn_batteries_off();
  HAL_LockUp(HAL_BOGUS_DATA_AT_RESET, 0, nullptr, __func__, __FILE__, __LINE__);
  // Keeps the noreturn promise even if the lock-up call comes back.
  for (;;) OS_sleep(1);
}

// Step 3: whether the dirty data in backed memory is this board's, and what a power loss cost.
void check_backed_memory(u32 run_memory_test, const ris_rec_view& rec) {
  cache_record& c = wcache;
  if (c.dirty_data_found) {
    if (!configuration_sig_match()) {
      UART_Print(0, "dirty cache does not match data for this controller!\n");
      c.dirty_data_found = 0;
      // A read error already accounts for the mismatch. Leaving the signature flag clear also lets
      // the re-initialisation below go ahead.
      if (!c.mem_read_error) c.wrong_configuration_signature = 1;
    } else if (cache_stale_configuration) {
      UART_Print(0, "dirty cache data obsolete!\n");
      c.dirty_data_found = 0;
      c.obsolete_data_discarded = 1;
    }
    if (cache_backup_error()) c.dirty_data_found = 0;
  }
  const u8 nv_flags = cache_nvram_contents[cnv::cache_nvram_flags];
  if (rec) {
    // The NVRAM loss flags count only if they were stored under this record's configuration. The
    // error bit wins: 0x06 sets only lost_data_error, 0x04 only lost_data_power.
    if (rec.get<ris_arr::configuration_signature>() ==
        le32_at(cache_nvram_contents + cnv::global_config_sig)) {
      if (nv_flags & NV_LOST_ERROR)
        c.lost_data_error = 1;
      else if (nv_flags & NV_LOST_POWER)
        c.lost_data_power = 1;
    } else if (!batteries_were_left_on && (nv_flags & NV_LOST_ERROR)) {
      c.mem_read_error = 0;
    }
  }
  // After a wrong signature this block is skipped, so the foreign data is neither tested over nor
  // given new signatures here. Obsolete data gets no such protection.
  if (!c.dirty_data_found && !c.wrong_configuration_signature) {
    // The result can be dropped because a failed test leaves mem_write_error set, which is checked
    // below.
    if (run_memory_test) (void)initialize_cache_LFSR();
    c.bkgnd_using_cache_ram = 0;
    turn_batteries_off();
    if (!c.mem_read_error && !c.mem_write_error) {
      initialize_cache_signatures();
      if (c.mem_write_error) update_cache_status();
    } else {
      update_cache_status();
    }
  }
  c.cache_started = 1;
  if (cache_backup_status_readable() && batteries_were_left_on && !c.dirty_data_found &&
      !c.wrong_configuration_signature && !c.obsolete_data_discarded) {
    // What backup power held is gone.
    const bool too_few = good_battery_count < min_good_battery_count;
    // With a read error and too few good batteries this first picks power, then the next test
    // turns it into an error. What stays a power loss is the case with neither a read error nor a
    // backup error.
    if (!c.mem_read_error || too_few)
      c.lost_data_power = 1;
    else
      c.lost_data_error = 1;
    if (cache_backup_error() || (c.mem_read_error && BACKUP_KIND == 1 && too_few)) {
      c.lost_data_error = 1;
      c.lost_data_power = 0;
    }
  }
}

// Step 4: the reason the configuration persisted, carried forward (or forgotten).
void carry_persisted_reason(const ris_rec_view& rec, u8 perm_disabled) {
  cache_record& c = wcache;
  u8 flags = 0, reason = 0;
  u16 write_mib = 0;
  {
    // The background task's save copies the live record under the lock meanwhile.
    mrv_guard g;
    flags = rec.get<ris_ctlr::cache_flags>();
    write_mib = rec.get<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_WRITE);
    reason = rec.get<ris_ctlr::cache_status>();
    // Only the record loses the bit; the local copy keeps it, which is why the later return tests
    // perm_disabled again.
    if ((flags & RIS_CACHE_REASON_PERSISTED) && perm_disabled <= LAST_TEMPORARY_REASON)
      rec.set<ris_ctlr::cache_flags>(static_cast<u8>(flags & ~RIS_CACHE_REASON_PERSISTED));
  }
  // A loss is reported only where a write cache was configured and not marked uncharged. Both flag
  // bits set together also clear the loss flags.
  if (write_mib == 0 || (flags & (RIS_CACHE_CONFIGURED | RIS_CACHE_UNCHARGED)) != RIS_CACHE_CONFIGURED) {
    c.lost_data_error = 0;
    c.lost_data_power = 0;
  }
  if (!(flags & RIS_CACHE_REASON_PERSISTED) || perm_disabled <= LAST_TEMPORARY_REASON) return;
  switch (reason) {
    // 0x11 and 0x12 are the 17 and 18 that cache_status_reason_unconfigured returns for these same
    // flags.
    case 0x11: c.mem_read_error = 1; break;
    case 0x12: c.mem_write_error = 1; break;
    case 0x13: c.persisted_reason_19 = 1; break;
    case 0x14: c.too_many_ecc_lines = 1; break;
    case 0x1B:
    case 0x1C:
    case 0x1D:
    case 0x20: cache_backup_set_persisted(reason); break;
    case 0x10:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1E:
    case 0x1F:
    // These codes are known but set no flag here; the persisted bit left in the record still makes
    // cache_init switch the volumes' caching off.
    case 0x21: break;
    default:
      sob_error("Cache Disable code is unknown 0x%X\n", static_cast<u32>(reason));
      c.use_persisted_reason = 1;
      break;
  }
}

// Step 11: the dirty lines of the backed line-status area back into the line table and the
// volumes' dirty trees.
void load_cache_status() {
  cache_record& c = wcache;
  UART_Print(0, "load_cache_status: Checking data held in write cache\n");
  u32 found = 0;
  if (c.write_cache_present) {
    for (u32 i = c.first_write_line; i <= c.last_write_line; ++i) {
      u64 word = 0;
      u32 mask = 0;
      if (!backed_status_read(i, &word, &mask) || mask == 0) continue;
      ++found;
      const u64 tag = word & CACHE_STATUS_TAG_BITS;
      const u32 volume = static_cast<u32>(word >> CACHE_STATUS_VOLUME_SHIFT);
      const u8* ld = volume < CACHE_VOLUMES ? get_current_logical_data(volume) : nullptr;
      // The order matters: the volume range guards the lookup, and the null test guards the reads
      // through ld. A volume spanning 10 lines accepts tags 0 to 9.
      const bool bad = volume >= CACHE_VOLUMES || !ld ||
                       ld_byte(ld, LD_VOLUME_STATE) == VOLUME_STATE_UNUSED ||
                       tag >= lines_of(ris_ld_cview{ld}.get<ris_ld::blocks_on_volume>()) ||
                       reserved_region(i);
      if (bad) {
        UART_Print(0, "load_cache_status: invalid status, tag=0x%llX vol=U%02u\n",
                   static_cast<unsigned long long>(tag), volume);
        bogus_data_at_reset();
      }
      const u16 set = cache_set_of(volume, tag);
      // Held to the end of the iteration, so the duplicate search and the insertion are one step
      // to other lock holders.
      mrv_guard g;
      const u32 other = find_line_in_set(set, tag, static_cast<u8>(volume));
      if (other != CACHE_NO_LINE) {
        UART_Print(0, "load_cache_status: duplicate tag=0x%llX vol=U%02u, index %u and %u\n",
                   static_cast<unsigned long long>(word), volume, i, other);
        bogus_data_at_reset();
      }
      cache_line& l = c.table[i];
      l.tag = tag;
      l.volume = static_cast<u8>(volume);
      // The search goes by set, so a later duplicate is found only if this line already sits in
      // the set of its tag and volume.
      move_line_to_new_set(i, set);
      // Only the dirty blocks come back: mask 0x5 makes blocks 0 and 2 valid and dirty, and the
      // line's other blocks not valid.
      l.valid_mask = l.dirty_mask = mask;
      l.invalid_mask &= ~mask;
      l.write_time = 0;
      c.valid_data_held = 1;
      // A line already marked dirty is neither counted nor queued twice, and the free count stops
      // at zero instead of wrapping.
      if (!(c.usage[i] & USAGE_DIRTY)) {
        if (c.available_write_lines) --c.available_write_lines;
        c.usage[i] |= USAGE_DIRTY;
        DirtyQAdd_LockHeld(i);
      }
    }
  }
  UART_Print(0, "load_cache_status: %u dirty lines found\n", found);
  if (found == 0) {
    c.dirty_data_found = 0;
    if (!c.bkgnd_using_cache_ram) turn_batteries_off();
    return;
  }
  c.powerup_flush_needed = 1;
  c.dirty_data_found = 1;
  if (check_invalidate_cache_for_remerged_units()) {
    sob_alert("Obsolete dirty cache for re-merged units invalidated\n");
    // Data counts as discarded only when the invalidation emptied the whole queue; otherwise the
    // remaining lines still await flushing.
    if (DirtyQLength() == 0) {
      c.dirty_data_found = 0;
      c.obsolete_data_discarded = 1;
    }
  }
  if (!c.dirty_data_found && !c.bkgnd_using_cache_ram) turn_batteries_off();
}

// The marks of units the load re-merged from another configuration are taken up on every start
// (a no-op after the reload took them up), so that none stays pending into a later start.
void finish() {
  (void)check_invalidate_cache_for_remerged_units();
  update_cache_status();
  set_flush_hold(0);
}

}  // namespace

void cache_init(u32 run_memory_test) {
  cache_record& c = wcache;
  // Retention testing leaves before anything here tests, lays out or reloads the backed memory.
  if (diag_io.diag_data_retention_testing()) {
    all_volumes_caching_off();
    set_flush_hold(0);
    c.cache_started = 1;
    update_cache_status();
    return;
  }
  set_flush_hold(1);
  const u8 perm_disabled = cache_nvram_contents[cnv::perm_disabled];
  const ris_rec_view rec = ris_view_of(ris_current());
  if (cache_mem.backed_bytes != 0) check_backed_memory(run_memory_test, rec);
  if (rec) carry_persisted_reason(rec, perm_disabled);
  cache_auto_reconfigure();
  update_cache_status();

  if (!rec || !(rec.get<ris_ctlr::cache_flags>() & RIS_CACHE_CONFIGURED) ||
      available_cache_size_MiB() == 0) {
    // Nothing configured: the laid-out memory still serves as a read cache of what is there.
    c.dirty_data_found = 0;
    // The read share is whatever the write share leaves: 1024 MiB in all with 256 for writes gives
    // 768 for reads.
    if (cache_mem.cache_size_MiB != 0)
      (void)initialize_cache(static_cast<u16>(cache_mem.cache_size_MiB - cache_mem.write_MiB),
                             static_cast<u16>(cache_mem.write_MiB), 0, 0);
    finish();
    return;
  }
  if (c.bkgnd_using_cache_ram) c.dirty_data_found = 0;
  const u8 flags = rec.get<ris_ctlr::cache_flags>();
  // Layout is skipped only when the persisted bit is set and bit 3 is clear. With both set, the
  // cache is laid out and the volumes are switched off afterwards.
  if ((flags & (RIS_CACHE_REASON_PERSISTED | RIS_CACHE_FLAG_BIT3)) != RIS_CACHE_REASON_PERSISTED) {
    u32 read = rec.get<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_READ);
    u32 write = rec.get<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_WRITE);
    if (read == 0 && write == 0) {
      const u32 size = available_cache_size_MiB();
      // Division rounds the read share down and writes take the rest, so the sum stays exact: 1023
      // MiB at 10 percent gives 102 and 921.
      read = size * (small_cache() ? SMALL_READ_PERCENT : READ_PERCENT) / 100;
      write = size - read;
    }
    if (!initialize_cache(static_cast<u16>(read), static_cast<u16>(write),
                          rec.get<ris_ctlr::cache_disable_map>(0),
                          rec.get<ris_ctlr::cache_disable_map>(1))) {
      rec.set<ris_ctlr::cache_flags>(0);
      finish();
      return;
    }
    // The configured bit was set on the way in, so zero here means the flags were cleared since,
    // even though the layout succeeded.
    if (rec.get<ris_ctlr::cache_flags>() == 0) {
      finish();
      return;
    }
    // Must follow the layout, because the reload fills the line table and the write-line range.
    if (c.dirty_data_found) load_cache_status();
  }
  if (rec.get<ris_ctlr::cache_flags>() & RIS_CACHE_REASON_PERSISTED) all_volumes_caching_off();
  finish();
}

u32 cache_powerup_flush_needed() {
  mrv_guard g;
  return wcache.powerup_flush_needed;
}

// The media-error log: blocks of each drive that returned a medium error (or a recovered-error
// report), kept so that reads known to fail are answered at once with medium-error sense instead
// of occupying the drive, and so that a write over a logged block marks it for a re-test. One
// table of 100 entries for all drives, in memory only, empty after every start; each drive's
// `media_error_count` counts its entries so that lookups skip drives without any.
//
// BKGND re-tests the entries one at a time while no logical request is outstanding: it reads the
// logged blocks under a stripe lock, writes the data back and reads it again; an entry that passes
// is freed, one whose read fails is marked could-not-fix, a drive that cannot take the rewrite is
// failed.
//
// Locking: the table, the full flag and the drives' counts change and are read only under
// mrv_lock (log_media_error runs in completion context, short_circuit_ure in the submission path
// with the lock already held). The re-test drops the lock for its drive commands and afterwards
// goes on only while the entry still carries its re-test mark, so an entry freed or reused
// meanwhile is left alone.
#include <algorithm>
#include <array>
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/geometry.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/io/recovery/error_task.h"
#include "firmware/io/recovery/recovery_cdb.h"
#include "firmware/bkgnd/media_error_log.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/xrram.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_sense.h"
#include "firmware/runtime/scsi_status.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

using namespace hw;

constexpr u32 MEDIA_LOG_ENTRIES = MEDIA_ERROR_LOG_ENTRIES;
constexpr u8 MEDIA_ERROR_RETEST = 0x01;  // a re-test of the entry is in progress
constexpr u8 MEDIA_ERROR_MEDIUM = 0x02;  // a medium error (clear: a recovered-error report)
// What a covering write takes from an entry: it is no longer known bad.
constexpr u8 MEDIA_ERROR_CLEARED_BY_WRITE =
    MEDIA_ERROR_UNFIXABLE | MEDIA_ERROR_KNOWN_BAD | MEDIA_ERROR_MARKED;
constexpr u8 MEDIA_ERROR_ANSWER = MEDIA_ERROR_INFO_VALID | MEDIA_ERROR_KNOWN_BAD;

struct media_error_entry {
  u32 count;  // blocks covered; 0: a free entry
  u32 drive;
  u8 flags;
  u64 block;  // first block of the failed command
  u64 info;   // the failing block the drive named
};

std::array<media_error_entry, MEDIA_LOG_ENTRIES> media_error_log{};
u8 media_error_log_full = 0;

bool in_use(const media_error_entry& e) { return e.count != 0; }

// The drive's entry count, for a drive index that may come from anywhere.
u32 entries_of(u32 drive) {
  const drive_parms* p = drive_record(drive);
  return p ? p->media_error_count : 0;
}

// Frees an entry (mrv_lock held).
void free_entry(media_error_entry& e) {
  if (drive_parms* p = drive_record(e.drive); p && p->media_error_count != 0)
    --p->media_error_count;
  e = {};
  media_error_log_full = 0;
}

// The blocks an entry stands for: its information block when valid, else the failed command's.
bool overlaps(const media_error_entry& e, u64 start, u64 count) {
  const u64 first = (e.flags & MEDIA_ERROR_INFO_VALID) ? e.info : e.block;
  const u64 blocks = (e.flags & MEDIA_ERROR_INFO_VALID) ? 1 : e.count;
  return first < start + count && start < first + blocks;
}

// Clears what a write over [start, start + count) makes stale (mrv_lock held).
void clear_written(u32 drive, u64 start, u64 count) {
  os_assert_mrv_held();
  if (entries_of(drive) == 0 || count == 0) return;
  for (media_error_entry& e : media_error_log) {
    if (!in_use(e) || e.drive != drive || !(e.flags & MEDIA_ERROR_CLEARED_BY_WRITE) ||
        !overlaps(e, start, count))
      continue;
    UART_Print(
        0, "Marking media error fixed (will re-test in bkgnd), D%03u block=0x%llX info=0x%llX\n",
        drive, static_cast<unsigned long long>(e.block), static_cast<unsigned long long>(e.info));
    e.flags &= static_cast<u8>(~MEDIA_ERROR_CLEARED_BY_WRITE);
  }
}

// Frees every entry of the drive (mrv_lock held).
void clear_drive(u32 drive) {
  os_assert_mrv_held();
  for (media_error_entry& e : media_error_log) {
    if (entries_of(drive) == 0) break;
    if (!in_use(e) || e.drive != drive) continue;
    UART_Print(0, "Clear media error D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive,
               static_cast<unsigned long long>(e.block), static_cast<unsigned long long>(e.info),
               e.count, e.flags);
    free_entry(e);
  }
}

// Answers the read from the log: CHECK CONDITION, MEDIUM ERROR 11/EE naming the logged block.
void answer_from_log(physical_request* r, u64 info) {
  r->driver_status = DRIVER_STATUS_FAILED;
  r->iop_error = IOP_ERR_CHECK;
  r->iop_scsi_status = SCSI_STATUS_CHECK_CONDITION;
  u8* sense = &r->iop_sense_byte_0;
  std::memset(sense, 0, PREQ_SENSE_SIZE);
  const sense_code code{SK_MEDIUM_ERROR, ASC_UNRECOVERED_READ, ASCQ_FROM_MEDIA_LOG};
  // A block past 32 bits needs the information descriptor; else the fixed format names it.
  const sense_format f = info > 0xFFFFFFFFull ? sense_format::descriptor : sense_format::fixed;
  (void)sense_build(sense, PREQ_SENSE_SIZE, f, code, &info);
  r->stripe_reject &= PREQ_STRIPE_OPERATION_MASK;
}

}  // namespace

void log_media_error(physical_request* r) {
  if (!r || driver_status_ok(r->driver_status) || r->originator_code == ORIG_PASS_THROUGH) return;
  const u8 op = r->cdb[0];
  if (op != SCSI_READ_10 && op != SCSI_WRITE_10 && op != SCSI_READ_16 && op != SCSI_WRITE_16)
    return;
  const u32 d = r->actual_drive;
  const drive_parms* p = drive_record(d);
  if (!p || p->accel_io_path_enabled) return;
  u8 key = 0, asc = 0, valid = 0;
  u64 info = 0;
  get_sense_info(r, &key, &asc, nullptr, &valid, &info);
  u8 flags = 0;
  if (key == SK_RECOVERED_ERROR) {
    flags = 0;
  } else if (key == SK_MEDIUM_ERROR && remappable_media_error(asc)) {
    flags = MEDIA_ERROR_MEDIUM;
  } else {
    return;
  }
  if (valid) flags |= MEDIA_ERROR_INFO_VALID;
  const cdb_range range = cdb_block_range(r);
  if (flags & MEDIA_ERROR_MEDIUM) {
    if (!valid) return;
    const pal_device_info* e = pal_entry(d);
    if ((range.count == 1 && p->disable_read_ahead) || (e && e->DeviceType == PAL_DEV_SAS))
      flags |= MEDIA_ERROR_KNOWN_BAD;
  }
  log_bad_block(d, range.first, info, static_cast<u32>(range.count), flags);
}

void log_bad_block(u32 drive, u64 block, u64 info, u32 count, u8 flags) {
  drive_parms* p = drive_record(drive);
  if (!p || !p->drive_present) return;
  if (block >= p->blocks) {
    UART_Print(0, "LBB not logging block 0x%llX since D%03u only has 0x%llX blocks (MEF=0x%X)\n",
               static_cast<unsigned long long>(block), drive,
               static_cast<unsigned long long>(p->blocks), flags);
    return;
  }
  // An entry of no blocks would read as a free one.
  if (count == 0) count = 1;
  mrv_guard g;
  for (media_error_entry& e : media_error_log) {
    if (!in_use(e) || e.drive != drive) continue;
    const bool same = (e.block == block && e.count == count) ||
                      ((e.flags & MEDIA_ERROR_INFO_VALID) && e.info == info);
    if (!same) continue;
    constexpr u8 NEWS = MEDIA_ERROR_MEDIUM | MEDIA_ERROR_KNOWN_BAD;
    if ((flags & NEWS & ~e.flags) == 0) return;
    e = {count, drive, flags, block, info};
    UART_Print(0, "Logging media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n",
               drive, static_cast<unsigned long long>(block), static_cast<unsigned long long>(info),
               count, flags);
    return;
  }
  media_error_entry* slot = nullptr;
  for (media_error_entry& e : media_error_log)
    if (!in_use(e)) {
      slot = &e;
      break;
    }
  if (slot) {
    ++p->media_error_count;
  } else {
    for (media_error_entry& e : media_error_log)
      if (e.flags & MEDIA_ERROR_UNFIXABLE) {
        slot = &e;
        break;
      }
    if (!slot) {
      if (!media_error_log_full) {
        UART_Print(
            0, "NO ROOM to log media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n",
            drive, static_cast<unsigned long long>(block), static_cast<unsigned long long>(info),
            count, flags);
        UART_Print(0, "(NO ROOM logging paused)\n");
        media_error_log_full = 1;
      }
      return;
    }
    UART_Print(0, "Re-used CNF media log entry, was for D%03u info=0x%llX\n", slot->drive,
               static_cast<unsigned long long>(slot->info));
    if (drive_parms* former = drive_record(slot->drive); former && former->media_error_count != 0)
      --former->media_error_count;
    ++p->media_error_count;
  }
  *slot = {count, drive, flags, block, info};
  UART_Print(0, "Logging media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive,
             static_cast<unsigned long long>(block), static_cast<unsigned long long>(info), count,
             flags);
}

u32 known_bad_block(u32 drive, u64 block) {
  mrv_guard g;
  if (entries_of(drive) == 0) return 0;
  for (const media_error_entry& e : media_error_log)
    if (in_use(e) && e.drive == drive && (e.flags & MEDIA_ERROR_INFO_VALID) && e.info == block)
      return (e.flags & MEDIA_ERROR_KNOWN_BAD) ? 1 : 0;
  return 0;
}

void mark_media_error_unfixable(u32 drive, u64 block) {
  mrv_guard g;
  if (entries_of(drive) == 0) return;
  for (media_error_entry& e : media_error_log) {
    if (!in_use(e) || e.drive != drive || !(e.flags & MEDIA_ERROR_INFO_VALID) || e.info != block ||
        (e.flags & MEDIA_ERROR_UNFIXABLE))
      continue;
    e.flags |= MEDIA_ERROR_UNFIXABLE;
    UART_Print(0, "Marking unfixable media error D%03u block=0x%llX\n", drive,
               static_cast<unsigned long long>(block));
  }
}

void delete_media_errors(u32 drive, u64 block, u32 count) {
  mrv_guard g;
  clear_written(drive, block, count);
}

void delete_all_media_errors(u32 drive) {
  mrv_guard g;
  clear_drive(drive);
}

u32 short_circuit_ure(physical_request* r) {
  if (!r) return 0;
  mrv_guard g;
  const u32 d = r->actual_drive;
  if (entries_of(d) == 0) return 0;
  const u8 op = r->cdb[0];
  const cdb_range range = cdb_block_range(r);
  if (op == SCSI_WRITE_10 || op == SCSI_WRITE_VERIFY_10 || op == SCSI_WRITE_16 ||
      op == SCSI_WRITE_VERIFY_16) {
    clear_written(d, r->block, r->block_count);
    return 0;
  }
  if (!cdb_is_read(op) && !cdb_is_verify(op)) {
    if (scsi_short_circuit_disable_opcode(op)) clear_drive(d);
    return 0;
  }
  if (r->originator_code == ORIG_PASS_THROUGH) return 0;
  for (const media_error_entry& e : media_error_log) {
    if (!in_use(e) || e.drive != d || (e.flags & MEDIA_ERROR_ANSWER) != MEDIA_ERROR_ANSWER)
      continue;
    if (e.info < range.first || e.info - range.first >= range.count) continue;
    answer_from_log(r, e.info);
    UART_Print(
        0, "URE short circuit: orig=%u op=%u type=0x%X D%03u LBA=0x%llX count=%llu info=0x%llX\n",
        r->originator_code, r->operation_type, r->logical ? r->logical->request_type : 0u, d,
        static_cast<unsigned long long>(range.first), static_cast<unsigned long long>(range.count),
        static_cast<unsigned long long>(e.info));
    return 1;
  }
  return 0;
}

void chkblk_restart() {
  mrv_guard g;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) drive_params[d].media_error_count = 0;
  media_error_log = {};
  media_error_log_full = 0;
}

// ---- the background re-test -------------------------------------------------------------------

namespace {

constexpr u8 FAIL_REASON_MEDIA_REWRITE = 58;           // the rewrite of a logged block failed
constexpr u32 RETEST_RECOVERED_IS_FAILURE = 0x200000;  // the re-read counts a recovered error
constexpr u8 RETEST_IC_PARAMETER = ICB_KEEP_UNIT | ICB_KEEP_REQUEST_TYPE;
constexpr u32 RETEST_SECTOR_BYTES = 512;

struct block_range {
  u64 first;
  u64 count;
};
block_range range_of(const media_error_entry& e) {
  if (e.flags & MEDIA_ERROR_INFO_VALID) return {e.info, 1};
  return {e.block, e.count};
}

// The unit whose data area on the drive overlaps the range, and that area; RIS_UNITS when none.
struct unit_area {
  u32 unit;
  u64 start;
  u64 blocks;
};
unit_area unit_holding(u32 drive, const block_range& r) {
  for (u32 u = 0; u < RIS_UNITS; ++u) {
    if (ris_expand_pending(u) || !drive_in_unit(drive, u)) continue;
    const u8* cfg = get_logical_data(u);
    if (!ld_unit_used(cfg)) continue;
    const ris_ld_cview v{cfg};
    const u64 start = v.get<ris_ld::offset_to_data>();
    const u64 blocks = v.get<ris_ld::blocks_per_drive>();
    if (r.first < start + blocks && start < r.first + r.count) return {u, start, blocks};
  }
  return {RIS_UNITS, 0, 0};
}

// The entry at `i` still waits for the re-test it was marked for (mrv_lock held).
bool still_marked(u32 i, u32 drive) {
  const media_error_entry& e = media_error_log[i];
  return in_use(e) && e.drive == drive && (e.flags & MEDIA_ERROR_RETEST);
}

u8 retest_io(u32 drive, logical_request* L, u8 opcode, void* buffer, u64 first, u32 n) {
  physical_request* p = get_physical_from_logical(L);
  const u8 s = ic_wait_command(drive, L, p, opcode, RETEST_IC_PARAMETER, buffer,
                               n * RETEST_SECTOR_BYTES, first);
  finished_with_physical(L);
  return s;
}

// Re-tests entry i of the drive inside the unit's area: read, rewrite, read again.
void retest(u32 i, u32 drive, const block_range& r, const unit_area& a) {
  const u8* cfg = get_logical_data(a.unit);
  if (!cfg) return;
  const ris_ld_cview v{cfg};
  const u64 first = std::max(r.first, a.start);
  const u64 strip = v.get<ris_ld::distribution_factor>();
  u64 n = r.first + r.count - first;
  if (strip != 0) n = std::min(n, strip - (first & (strip - 1)));
  n = std::min(n, a.start + a.blocks - first);
  const u32 per_row = v.get<ris_ld::blocks_per_row>();
  if (per_row == 0) {
    mrv_guard g;
    if (still_marked(i, drive)) media_error_log[i].flags |= MEDIA_ERROR_UNFIXABLE;
    return;
  }
  logical_request* L = alloc_logical_request();
  if (!L) return;
  mem_block_desc* desc = nullptr;
  void* buffer = XRRAM_Alloc(static_cast<u32>(n), &desc, 1);
  if (!buffer) {
    free_logical_request(L);
    return;
  }
  L->unit = static_cast<u8>(a.unit);
  L->physical_count = 1;
  const u64 lock_first = map_physical_block_to_stripe_logical_block(first, cfg);
  const u32 lock_count = u32{v.get<ris_ld::num_parity_groups>()} * per_row;
  u16 lock_id = 0;
  if (!lock_unlocked_st_internal(lock_first, lock_count, static_cast<u8>(a.unit), 1, L, &lock_id)) {
    const bool wide = first + n > hw::SCSI_CDB10_LBA_END;
    const u8 read = wide ? SCSI_READ_16 : SCSI_READ_10;
    const u8 write = wide ? SCSI_WRITE_16 : SCSI_WRITE_10;
    const u32 blocks = static_cast<u32>(n);
    const bool read_ok = ic_ok(retest_io(drive, L, read, buffer, first, blocks));
    bool go_on;
    {
      mrv_guard g;
      go_on = still_marked(i, drive);
      if (go_on && !read_ok) media_error_log[i].flags |= MEDIA_ERROR_UNFIXABLE;
    }
    if (go_on && read_ok) {
      physical_request* p = get_physical_from_logical(L);
      const u8 w = ic_wait_command(drive, L, p, write, RETEST_IC_PARAMETER, buffer,
                                   blocks * RETEST_SECTOR_BYTES, first);
      if (!ic_ok(w)) {
        fail_drive(drive, p, FAIL_REASON_MEDIA_REWRITE);
        finished_with_physical(L);
      } else {
        finished_with_physical(L);
        // L owns the stripe lock: a host request that waits for it reads and raises L's type
        // under the stripe lock's spinlock.
        OS_AcquireSpinLock(&ST_Lock);
        L->request_type = RETEST_RECOVERED_IS_FAILURE;
        OS_ReleaseSpinLock(&ST_Lock);
        const bool again_ok = ic_ok(retest_io(drive, L, read, buffer, first, blocks));
        mrv_guard g;
        if (!again_ok && still_marked(i, drive)) media_error_log[i].flags |= MEDIA_ERROR_UNFIXABLE;
      }
    }
    unlock_stripe(lock_first, lock_count, static_cast<u8>(a.unit), cfg, lock_id);
    mrv_guard g;
    media_error_entry& e = media_error_log[i];
    if (still_marked(i, drive) && !(e.flags & MEDIA_ERROR_UNFIXABLE)) {
      UART_Print(0, "Clear media error D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive,
                 static_cast<unsigned long long>(e.block), static_cast<unsigned long long>(e.info),
                 e.count, e.flags);
      free_entry(e);
    }
  }
  XRRAM_Free(desc);
  free_logical_request(L);
}

}  // namespace

void check_media_errors() {
  for (u32 i = 0; i < MEDIA_LOG_ENTRIES; ++i) {
    u32 drive = 0;
    block_range r{};
    {
      mrv_guard g;
      media_error_entry& e = media_error_log[i];
      if (!in_use(e) || (e.flags & MEDIA_ERROR_UNFIXABLE)) continue;
      e.flags |= MEDIA_ERROR_RETEST;
      drive = e.drive;
      r = range_of(e);
    }
    const drive_parms* p = drive_record(drive);
    bool present = false;
    {
      mrv_guard g;  // hot plug changes presence under the global lock
      present = p && p->drive_present;
    }
    if (!present) {
      delete_all_media_errors(drive);
      return;
    }
    const unit_area a = unit_holding(drive, r);
    if (a.unit == RIS_UNITS) continue;
    retest(i, drive, r, a);
    return;
  }
}

u32 count_bad_blocks_in_volume(u32 unit) {
  constexpr u32 NOT_A_UNIT = 0xFFFFFFFF, SUM_SATURATED = 0xFFFFFFFE;
  if (unit >= RIS_UNITS) return NOT_A_UNIT;
  const u8* cfg = get_logical_data(unit);
  if (!ld_unit_used(cfg)) return 0;
  const ris_ld_cview v{cfg};
  const u64 start = v.get<ris_ld::offset_to_data>();
  const u64 end = start + v.get<ris_ld::blocks_per_drive>();
  u64 sum = 0;
  mrv_guard g;
  for (const media_error_entry& e : media_error_log)
    if (in_use(e) && drive_in_unit(e.drive, unit) && e.block >= start && e.block <= end)
      sum += e.count;
  if (sum >= NOT_A_UNIT) return SUM_SATURATED;
  return static_cast<u32>(sum);
}

u32 get_media_error_count() {
  mrv_guard g;
  u32 sum = 0;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) sum += drive_params[d].media_error_count;
  return sum;
}

void clear_media_error_entry(u32 index) {
  if (index >= MEDIA_LOG_ENTRIES) return;
  mrv_guard g;
  if (in_use(media_error_log[index])) free_entry(media_error_log[index]);
}

void print_chkblk() {
  std::array<media_error_entry, MEDIA_LOG_ENTRIES> copy;
  u32 sum = 0;
  {
    mrv_guard g;
    const u32 drives = std::min<u32>(PALMGR.MaxDrivesOnCtlr, DRIVE_PARAMS_COUNT);
    for (u32 d = 0; d < drives; ++d) sum += drive_params[d].media_error_count;
    copy = media_error_log;
  }
  UART_Print(0, "CHKBLK media_error_count=%u\n", sum);
  if (sum == 0) return;
  bool header = false;
  for (const media_error_entry& e : copy) {
    if (!in_use(e)) continue;
    if (!header) {
      UART_Print(0, "Drive              Block               Info       Count Flags\n");
      UART_Print(0, "----- ------------------ ------------------ ----------- ----\n");
      header = true;
    }
    UART_Print(0, " D%03u 0x%016llX 0x%016llX 0x%08X 0x%02X\n", e.drive,
               static_cast<unsigned long long>(e.block), static_cast<unsigned long long>(e.info),
               e.count, e.flags);
  }
  UART_Print(0, "\n");
}

// Media-error remapping: save, reassign (or rewrite), restore, with the progress in the remap
// record so that a restart can finish what a power loss cut short.
#include "firmware/io/media_remap.h"

#include <algorithm>
#include <cstring>

#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/io/map_request.h"
#include "firmware/io/media_remap_io.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/recovery_buffers.h"
#include "firmware/io/ris_entry.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

// Repairs the bad blocks of one member drive from a list held in the remap record.
// remap_record_begin enters the first block; remap_listed_sectors then loops: for a read it saves
// the newest block's data to scratch and saves the record, then sends REASSIGN BLOCKS on SAS and
// adds any further block the drive reports. Afterwards write_back returns the saved sectors,
// unless the loop failed, and finish clears the active flag. finish_remap enters the same loop
// from a loaded record, where a nonzero saved count skips the first save.
constexpr u8 RESULT_WORKING = REMAP_DATA_LOST;  // the loop runs while the result is still 1
constexpr u64 LBA_LIMIT_32 = 1ull << 32;
constexpr u8 METADATA_PARAMETER = 1;
constexpr u32 REASSIGN_HEADER_BYTES = 4;
constexpr u8 REASSIGN_LONGLBA = 0x02;
constexpr u32 MAX_UNIT = 63;
// Additional sense codes that, together with a medium error key, let a failed REASSIGN go on with
// one more block; any other code ends the remap as failed.
constexpr u8 REMAPPABLE_ASCS[] = {0x03, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x17, 0x18};

static_assert(reserved_entry(reserved_place::remap_scratch).sectors == REMAP_LIST_MAX,
              "one scratch sector per list entry");
static_assert(ris_arr::remap_blocks_a::count == REMAP_LIST_MAX &&
              ris_arr::remap_blocks_b::count == REMAP_LIST_MAX);
// The record is saved to the drives and read back after a restart, so its layout must not move.
// Eight 8-byte entries fill 520 to 583 for the first list and 584 to 647 for the second, which
// puts the count at 648.
static_assert(ris_arr::remap_blocks_a::offset - ris_arr::remap_words::offset == 520 &&
              ris_arr::remap_blocks_b::offset - ris_arr::remap_words::offset == 584 &&
              ris_arr::remap_count::offset - ris_arr::remap_words::offset == 648 &&
              ris_arr::remap_in_progress::offset - ris_arr::remap_words::offset == 512);

bool remappable(u8 asc) {
  return std::find(std::begin(REMAPPABLE_ASCS), std::end(REMAPPABLE_ASCS), asc) !=
         std::end(REMAPPABLE_ASCS);
}

bool is_read(u8 opcode) { return opcode == hw::SCSI_READ_10 || opcode == hw::SCSI_READ_16; }

ris_rec_view record() { return ris_view_of(ris_current()); }

u32 scratch_sector(u32 index) { return reserved_sector(reserved_place::remap_scratch) + index; }

// The saved count as the record holds it, never more than the list holds (the record may come
// from a drive).
u32 saved_count(const ris_rec_view& r) {
  return std::min<u32>(r.get<ris_arr::remap_count>(), REMAP_LIST_MAX);
}

struct remap_run {
  u32 drive;
  u32 unit;
  u8* cfg;
  u64 first, last;
  u8 group;
  u8 opcode;
  logical_request* l;
  bool sas;
  u32 pblock_sectors;       // logical sectors per physical block (1: no larger physical block)
  // save_block resets this each time, because ure_recovery_phys_block_buffer holds one physical
  // block only; saved blocks outside it must come back from their scratch sectors.
  bool pblock_regenerated;  // the last save regenerated a whole physical block
  u64 pblock_first;
  u8 marking_failed;
};

bool in_range(const remap_run& run, u64 block) { return block >= run.first && block <= run.last; }

// Regenerates the physical block [aligned, aligned + k) into the physical-block buffer with the
// unit's request regeneration; its driver status.
u8 regenerate_physical_block(const remap_run& run, u64 aligned, u32 k) {
  const u8 ft = run.cfg[LD_FAULT_TOLERANCE_MODE];
  const auto regen = ft < RAID_API_ROWS ? raid_api[ft].regenerate_request : nullptr;
  if (!regen) return DRIVER_STATUS_FAILED;
  physical_request* p = alloc_physical_request();
  if (!p) return DRIVER_STATUS_FAILED;
  p->logical = run.l;
  p->originator_code = ORIG_INTERNAL_COMMAND;
  p->operation_type = DISK_OPERATION;
  preq_set_stripe_operation(p, 0);
  p->stripe_lock_id = PREQ_STRIPE_LOCK_NONE;
  p->drive = static_cast<u8>(run.drive);
  p->actual_drive = static_cast<u16>(run.drive);
  p->block = aligned;
  p->parity_group_number = run.group;
  p->retry_count = 0;
  p->next_request = nullptr;
  p->sequence = nullptr;
  build_cdb(hw::SCSI_READ_10, p, aligned, k, 0);
  physical_transfer& t = p->physical_transfer;
  t.host_sg_flags = 0;
  t.buffer_index = nullptr;
  t.sg_array[0] = {reinterpret_cast<u64>(ure_recovery_phys_block_buffer), k * REMAP_SECTOR_BYTES,
                   0};
  t.sg_count = 1;
  t.buffer_size = k;
  t.bytes_to_transfer = k * REMAP_SECTOR_BYTES;
  // Preset to failure, because the return value of regen is ignored and this field alone decides:
  // a call that gives up without setting it is then not taken for good data.
  p->driver_status = DRIVER_STATUS_FAILED;
  u8 complete_ok = 0;
  (void)regen(p, static_cast<u8>(run.unit), run.cfg, &complete_ok);
  const u8 status = p->driver_status;
  free_physical_request(p);
  return status;
}

// Step 2.1: the good data of block B (read again, or regenerated) goes to scratch sector
// `index`. False when it could be neither read nor rebuilt, or not be saved.
bool save_block(remap_run& run, u64 B, u32 index) {
  run.pblock_regenerated = false;
  bool have = remap_sector_io(run.drive, B, false, recovery_buffer_address, run.l).good();
  if (!have && run.pblock_sectors > 1) {
    const u32 k = run.pblock_sectors;
    // With 8 sectors per physical block, B = 1003 gives aligned = 1000, and the wanted sector lies
    // at offset 3 * 512 = 1536 of the buffer. The mask works because the count is a power of two.
    const u64 aligned = B & ~u64{k - 1};
    const u8 status = regenerate_physical_block(run, aligned, k);
    if (status <= DRIVER_STATUS_DATA) {
      std::memcpy(recovery_buffer_address,
                  ure_recovery_phys_block_buffer + ((k - 1) & B) * REMAP_SECTOR_BYTES,
                  REMAP_SECTOR_BYTES);
      run.pblock_regenerated = true;
      run.pblock_first = aligned;
      have = true;
    } else {
      UART_Print(
          0,
          "FAILED: pblock regen request D%03u block=0x%llX bad_block=0x%llx count=%u status=%08X\n",
          run.drive, static_cast<unsigned long long>(aligned), static_cast<unsigned long long>(B),
          k, status);
    }
  }
  // Also reached when the physical block could not be regenerated, since one sector may still be
  // rebuilt where its neighbours cannot.
  if (!have) {
    const u8 ft = run.cfg[LD_FAULT_TOLERANCE_MODE];
    const auto regen = ft < RAID_API_ROWS ? raid_api[ft].regenerate_sector : nullptr;
    if (!regen) return false;
    if (regen(static_cast<u8>(run.drive), B, run.group, run.cfg, nullptr) > 3) return false;
  }
  physical_request* p = get_physical_from_logical(run.l);
  const u8 s = ris_io.metadata_write(run.drive, scratch_sector(index), REMAP_SECTOR_BYTES,
                                     recovery_buffer_address, p, run.l, METADATA_PARAMETER);
  finished_with_physical(run.l);
  return s <= DRIVER_STATUS_DATA;
}

// Restores the saved sector of list index i to its block; a sector that cannot be restored is
// made unreadable instead. False when even that failed.
bool restore_entry(remap_run& run, u32 i, u64 target) {
  physical_request* p = get_physical_from_logical(run.l);
  const u8 s = ris_io.metadata_read_wait(run.drive, scratch_sector(i), REMAP_SECTOR_BYTES,
                                         recovery_buffer_address, p, run.l, METADATA_PARAMETER);
  finished_with_physical(run.l);
  if (s <= DRIVER_STATUS_DATA &&
      remap_sector_io(run.drive, target, true, recovery_buffer_address, run.l).good())
    return true;
  // Reached when the scratch read or the write to the target failed. A readable block with other
  // contents would pass as good data, so it must report a medium error instead.
  return mark_bad_permanently(run.drive, target, 0, 0, run.l, recovery_non_xor_buffer) ==
         MARK_BAD_DONE;
}

// Writes the saved data back: the whole regenerated physical block, and each saved sector that
// it does not hold (a list of several blocks keeps the data of the others too).
void write_back(remap_run& run, u32 saved) {
  bool pblock_written = false;
  // One command writes all sectors of the physical block, so the drive need not first read the
  // damaged rest of it to merge a single 512-byte sector. If it fails, the loop below falls back
  // to single sectors.
  if (run.pblock_regenerated)
    pblock_written = remap_blocks_io(run.drive, run.pblock_first, run.pblock_sectors, true,
                                     ure_recovery_phys_block_buffer, run.l)
                         .good();
  const ris_rec_view r = record();
  for (u32 i = 0; i < saved; ++i) {
    const u64 target = r.get<ris_arr::remap_blocks_b>(i);
    if (target == REMAP_NO_WRITE_BACK) continue;
    // The first comparison keeps the subtraction from wrapping. With a physical block of 8 sectors
    // at 1000, target 1007 is skipped as already written, while 1008 gives 8 and is restored on
    // its own.
    if (pblock_written && target >= run.pblock_first &&
        target - run.pblock_first < run.pblock_sectors)
      continue;
    if (!in_range(run, target)) {
      // Never written outside the allowed range, whatever the record says.
      run.marking_failed = 1;
      continue;
    }
    if (!restore_entry(run, i, target)) run.marking_failed = 1;
  }
}

// REASSIGN BLOCKS of list[0 .. n-1] (SAS drives).
remap_answer reassign(remap_run& run, u32 n, bool long_form) {
  u8* list = recovery_non_xor_buffer;
  std::memset(list, 0, RECOVERY_NON_XOR_BUFFER_SECTORS * REMAP_SECTOR_BYTES);
  const u32 width = long_form ? 8 : 4;
  // The length field leaves out the 4-byte header: three blocks give 12 in short form or 24 in
  // long form, while the transfer below is 16 or 28 bytes.
  zbytes::put_be16(list + 2, static_cast<u16>(n * width));
  const ris_rec_view r = record();
  for (u32 i = 0; i < n; ++i) {
    const u64 b = r.get<ris_arr::remap_blocks_a>(i);
    if (long_form)
      zbytes::put_be64(list + REASSIGN_HEADER_BYTES + 8 * i, b);
    else
      zbytes::put_be32(list + REASSIGN_HEADER_BYTES + 4 * i, static_cast<u32>(b));
  }
  return remap_command(run.drive, run.l, hw::SCSI_REASSIGN_BLOCKS, long_form ? REASSIGN_LONGLBA : 0,
                       list, n * width + REASSIGN_HEADER_BYTES, 0);
}

// Step 2.3's further bad block U: inserted into the list in order. False when the list already
// holds it.
bool insert_block(u64 U, u32 n, bool read) {
  mrv_guard g;
  const ris_rec_view r = record();
  for (u32 i = 0; i < n; ++i)
    if (r.get<ris_arr::remap_blocks_a>(i) == U) return false;
  // Goes to the end, not into order, because n is also the scratch sector the block's data will be
  // saved in. Blocks of a write get no saved data and so have nothing to write back.
  r.set<ris_arr::remap_blocks_b>(n, read ? U : REMAP_NO_WRITE_BACK);
  u32 at = n;
  // Inserting 150 into 100, 200, 300 moves 300 to slot 3 and 200 to slot 2, then stores 150 in
  // slot 1. The caller stops at REMAP_LIST_MAX entries, so slot n exists.
  while (at > 0 && r.get<ris_arr::remap_blocks_a>(at - 1) > U) {
    r.set<ris_arr::remap_blocks_a>(at, r.get<ris_arr::remap_blocks_a>(at - 1));
    --at;
  }
  r.set<ris_arr::remap_blocks_a>(at, U);
  return true;
}

// Common end of a remap once its setup has succeeded. Only REMAP_DONE adds the n list entries to
// the drive's count; the save then makes the cleared flag lasting, so that a restart does not
// repeat the work.
u8 finish(remap_run& run, u8 result, u32 n) {
  {
    mrv_guard g;
    const ris_rec_view r = record();
    r.set<ris_arr::remap_in_progress>(0);
    if (result == REMAP_DONE)
      r.set<ris_arr::remap_words>(run.drive,
                                  static_cast<u16>(r.get<ris_arr::remap_words>(run.drive) + n));
  }
  ris_io.save_ris();
  return result;
}

u8 clear_record_and_fail() {
  {
    mrv_guard g;
    record().set<ris_arr::remap_in_progress>(0);
  }
  ris_io.save_ris();
  return REMAP_FAILED;
}

}  // namespace

bool remap_record_begin(u32 unit, bool pre_expansion, u32 drive, u64 bad_block) {
  if (unit > MAX_UNIT || !drive_index_valid(drive)) return false;
  mrv_guard g;
  const ris_rec_view r = record();
  if (!r.p) return false;
  r.set<ris_arr::remap_in_progress>(1);
  r.set<ris_arr::remap_unit>(static_cast<u8>(unit));
  r.set<ris_arr::remap_old_cfg>(pre_expansion ? 1 : 0);
  r.set<ris_arr::remap_drive>(static_cast<u8>(drive));
  r.set<ris_arr::remap_blocks_a>(0, bad_block);
  r.set<ris_arr::remap_blocks_b>(0, bad_block);
  // Zero makes remap_listed_sectors take the list as one block long, with its data not yet saved.
  r.set<ris_arr::remap_count>(0);
  return true;
}

u8 remap_listed_sectors(u8 opcode, u32 unit, u8* cfg, u64 first_block, u64 last_block,
                        u8 parity_group) {
  const ris_rec_view r = record();
  if (!r.p) return REMAP_FAILED;
  // The drive byte is checked before anything uses it (the record may come from a drive).
  const u32 d = r.get<ris_arr::remap_drive>();
  const drive_parms* dp = drive_record(d);
  if (!dp || !cfg || !take_recovery_buffers()) return clear_record_and_fail();
  logical_request* l = get_thread_logical();
  if (!l) return clear_record_and_fail();

  remap_run run{};
  run.drive = d;
  run.unit = unit;
  run.cfg = cfg;
  run.first = first_block;
  run.last = last_block;
  run.group = parity_group;
  run.opcode = opcode;
  run.l = l;
  const pal_device_info* e = pal_entry(d);
  // A drive without an entry is handled as SATA and gets no REASSIGN BLOCKS.
  const u8 type = e ? e->DeviceType : PAL_DEV_SATA;
  run.sas = type == 0 || type == PAL_DEV_SAS;
  const u32 shift =
      std::min<u32>(dp->physical_block_size_shift_factor, 9);  // the buffer's 512 sectors
  run.pblock_sectors = 1u << shift;
  const bool long_form = dp->blocks > LBA_LIMIT_32;
  const bool read = is_read(opcode);

  u32 saved = saved_count(r);
  // A count of 3 from the record means three listed blocks whose data is already in scratch, so
  // the first pass goes past the save. A count of 0 means one block, not yet saved.
  u32 n = saved ? saved : 1;
  bool resuming = saved != 0;
  // Every listed block must lie in the allowed range before anything is written.
  for (u32 i = 0; i < n; ++i)
    if (!in_range(run, r.get<ris_arr::remap_blocks_a>(i))) return finish(run, REMAP_FAILED, n);

  u8 result = RESULT_WORKING;
  bool stopped = false;
  u64 being_saved = r.get<ris_arr::remap_blocks_a>(n - 1);
  while (n <= REMAP_LIST_MAX && result == RESULT_WORKING) {
    if (!resuming && read) {
      const u64 B = r.get<ris_arr::remap_blocks_b>(n - 1);
      being_saved = B;
      if (!in_range(run, B) || !save_block(run, B, n - 1)) {
        stopped = true;
        break;
      }
      {
        mrv_guard g;
        // The count is raised only after the scratch write succeeded, and the record is saved
        // before REASSIGN or the rewrite can destroy the old contents. In another order a restart
        // could restore a scratch sector that was never filled, or find no record of the saved
        // data.
        r.set<ris_arr::remap_count>(static_cast<u16>(n));
      }
      saved = n;
      ris_io.save_ris();
    }
    resuming = false;
    if (!run.sas) {
      result = REMAP_DONE;  // the rewrite itself makes a SATA drive reallocate
      break;
    }
    const remap_answer a = reassign(run, n, long_form);
    if (a.good()) {
      result = REMAP_DONE;
      break;
    }
    if (!(a.check_condition_key(hw::SK_MEDIUM_ERROR) && remappable(a.asc)) || n >= REMAP_LIST_MAX) {
      result = REMAP_FAILED;
      break;
    }
    const u64 U = long_form ? a.info : (a.info & 0xFFFFFFFFull);
    if (!a.info_valid || !in_range(run, U))
      result = REMAP_FAILED;  // the entry is still added
    else
      bkgnd_pal.delete_media_errors(d, U, 1);
    if (!insert_block(U, n, read)) result = REMAP_FAILED;
    ++n;
  }

  if (result == REMAP_DONE) {
    write_back(run, saved);
    if (run.marking_failed) result = REMAP_FAILED;
  } else if (stopped) {
    // If the third block cannot be saved, saved is still 2: the first two went through an earlier
    // REASSIGN, so their data goes back before the third is given up.
    write_back(run, saved);
    bkgnd_pal.mark_media_error_unfixable(d, being_saved);
    result = run.marking_failed ? REMAP_FAILED : REMAP_DATA_LOST;
  }
  return finish(run, result, n);
}

void finish_remap() {
  const ris_rec_view r = record();
  if (!r.p) return;
  const u32 unit = r.get<ris_arr::remap_unit>();
  const u32 d = r.get<ris_arr::remap_drive>();
  const bool pre_expansion = r.get<ris_arr::remap_old_cfg>() != 0;
  u8* cfg = nullptr;
  if (unit <= MAX_UNIT && drive_index_valid(d)) {
    // The configuration is taken only after the drive proves to be a member of that unit. A remap
    // begun before an expansion uses the old layout; if the drive is not in the old unit, the
    // current one is tried.
    if (pre_expansion && drive_in_old_unit(d, unit))
      cfg = get_old_logical_data(unit);
    else if (drive_in_unit(d, unit))
      cfg = get_current_logical_data(unit);
  }
  const drive_parms* dp = drive_record(d);
  const u8 group = cfg ? map_drive_to_parity_group(static_cast<u8>(d), cfg) : PARITY_NO_GROUP;
  if (!cfg || !dp || !dp->drive_present || group == PARITY_NO_GROUP) {
    {
      mrv_guard g;
      r.set<ris_arr::remap_in_progress>(0);
    }
    ris_io.save_ris();
    return;
  }
  const u64 first = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 blocks = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
  // The record keeps no opcode, so READ(10) is passed: a block whose data was not yet saved is
  // then saved first. The range is inclusive: first 2048 with 1000 blocks ends at 3047, and a zero
  // count does not wrap.
  const u8 result = remap_listed_sectors(hw::SCSI_READ_10, unit, cfg, first,
                                         first + (blocks ? blocks - 1 : 0), group);
  // REMAP_DATA_LOST does not fail the drive; only a failed remap does.
  if (result == REMAP_FAILED) {
    diag_io.mp_add(d, MP_REMAP_FAILURES, 1);
    ris_pal.fail_drive(d, nullptr, FAIL_REASON_FINISH_REMAP);
  }
}

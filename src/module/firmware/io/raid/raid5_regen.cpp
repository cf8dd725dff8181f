// RAID 5 regeneration: what a failed drive request of a parity unit can be recovered from. The
// checks that decide before any I/O whether the data can be rebuilt are made here; the rebuild
// reads run on the error task's reserved requests and buffers (io/raid/regen_resources.h): one
// read per other member of the row, each XORed into the zeroed recovery buffer as it completes,
// which then holds the lost data.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "firmware/hal/hal_dma.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/io/recovery/error_task.h"
#include "firmware/io/sg_list.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/scsi_status.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

u32 recovery_read_buffer_size = MAX_SAFE_PARITY_STRIPE_BLOCKS;

namespace {

using hw::SCSI_READ_10;
using hw::SCSI_READ_16;
using hw::SCSI_WRITE_10;
using hw::SCSI_WRITE_16;
// physical_transfer::flags bit 2: a read into the request's own staging buffer (its data is the
// old data of a write's parity update, not the host's).
constexpr u32 XFER_STAGING_READ = 0x4;
// The transfer flags of the rebuild reads (controller buffers).
constexpr u32 XFER_REGEN_READ = 0x6;
// A host read is attempted twice (once more when every member stayed good), a staging read once.
constexpr u32 HOST_READ_ATTEMPTS = 2;
// The sector services' statuses: 3 or less is good.
constexpr u8 DRIVER_STATUS_GOOD_MAX = 3;
// DMA_SimpleMove attributes: XOR into the destination; the source is a physical address.
constexpr u32 DMA_XOR = 0x08;
constexpr u32 DMA_SOURCE_PHYSICAL = 0x20;
// logical_request::request_type bit 2: the request's data sits at physical addresses.
constexpr u32 RT_PHYSICAL_SOURCE = 0x4;
// A failed XOR of a sector's new data stops the controller.
constexpr u32 LU_XOR_DMA = 22;

// The drive that serves a member: the member while it is OK and its spare is not, else the spare.
u32 addressed_drive(const u8* cfg, u32 member) {
  const u32 s = parity_active_spare(cfg, member);
  const bool member_serves = ld_member_state(cfg, member) == member_state::good &&
                             ld_member_state(cfg, s) != member_state::good;
  return member_serves ? member : s;
}

u8 finish(physical_request* f, u8 status) {
  f->driver_status = status;
  return status;
}

u64 address_of(const void* p) { return reinterpret_cast<u64>(p); }

u32 zero_fill_now(void* dst, u32 bytes) {
  wcxc_transfer_status done{};
  done.sequence_count = 1;
  if (XOR_ZeroFill(dst, bytes, &done, 0) != HAL_DMA_OK) return 1;
  return done.status;
}

u32 move_now(u64 src, u64 dst, u32 bytes) {
  wcxc_transfer_status done{};
  done.sequence_count = 1;
  if (DMA_SimpleMove(0, src, dst, bytes, &done) != HAL_DMA_OK) return 1;
  return done.status;
}

// The read of one other member of the row at the failed request's blocks, into its own slice of
// the recovery read area; its data is XORed into the recovery buffer when it completes.
void aim_member_read(physical_request* r, const physical_request* f, u32 member, u32 drive,
                     u32 index, u32 n) {
  regen_copy_request(r, f, drive);
  r->drive = static_cast<u8>(member);
  r->xor_read = PREQ_XOR_READ_PENDING;
  r->parity_buffer_address = RegenResources.buffer;
  // The read keeps the failed request's form, which holds its blocks; the 16-byte form holds any,
  // so the copy never keeps the failed request's own command.
  const bool wide = f->cdb[0] == SCSI_READ_16 || f->cdb[0] == SCSI_WRITE_16;
  if (!preq_set_rw_cdb(r, wide ? SCSI_READ_16 : SCSI_READ_10, f->block, n))
    (void)preq_set_rw_cdb(r, SCSI_READ_16, f->block, n);
  physical_transfer& t = r->physical_transfer;
  t.buffer_index = nullptr;
  t.datum_staging_buffer_index = nullptr;
  t.sg_ptr = nullptr;
  t.PAL_sg_ptr = nullptr;
  t.host_sg_flags = 0;
  t.sg_offset = 0;
  t.flags = (f->physical_transfer.flags & ~XFER_STAGING_READ) | XFER_REGEN_READ;
  t.sg_array[0] = {address_of(RegenResources.read_area + u64{index} * n * LREQ_BLOCK_BYTES),
                   n * LREQ_BLOCK_BYTES, 0};
  t.sg_count = 1;
  t.buffer_size = n;
  t.bytes_to_transfer = n * LREQ_BLOCK_BYTES;
}

// The new sector a write chain holds at `at` (low, high word) XORed into the recovery buffer.
// A DMA failure stops the controller.
bool xor_new_sector(const u32 at[2], const logical_request* l) {
  const u64 src = u64{at[0]} | (u64{at[1]} << 32);
  const u32 flags =
      DMA_XOR | ((l && (l->request_type & RT_PHYSICAL_SOURCE)) ? DMA_SOURCE_PHYSICAL : 0);
  wcxc_transfer_status done{};
  done.sequence_count = 1;
  const u32 started =
      DMA_SimpleMove(flags, src, address_of(RegenResources.buffer), LREQ_BLOCK_BYTES, &done);
  const u32 dma = started != HAL_DMA_OK ? DRIVER_STATUS_FAILED : done.status;
  if (dma > DRIVER_STATUS_GOOD_MAX) {
    UART_Print(0, "XOR DMA error. Status: %X\n", dma);
    HAL_LockUp(LU_XOR_DMA, dma, nullptr, __func__, __FILE__, __LINE__);
    return false;
  }
  return true;
}

// A chain that holds at least one data write (the parity writes hold no drive's new data).
bool has_data_write(const physical_request* chain) {
  for (const physical_request* r = chain; r; r = r->next_request)
    if (r->drive != r->parity_drive && r->operation_type == DISK_OPERATION &&
        (r->cdb[0] == SCSI_WRITE_10 || r->cdb[0] == SCSI_WRITE_16))
      return true;
  return false;
}

bool unit_is_failed(const u8* cfg) { return ld_byte(cfg, LD_VOLUME_STATE) == VOLUME_STATE_FAILED; }

// A medium error among the rebuild reads.
bool medium_error(const physical_request* r) {
  if (r->iop_error != IOP_ERR_CHECK || !scsi_status_is_check_condition(r->iop_scsi_status))
    return false;
  u8 key = 0;
  get_sense_info(r, &key, nullptr, nullptr, nullptr, nullptr);
  return key == hw::SK_MEDIUM_ERROR;
}

}  // namespace

u8 regen_request_parity(physical_request* f, u8 unit, u8* cfg, u8* complete_ok) {
  const u8 code = cfg[LD_FAULT_TOLERANCE_MODE];
  if (code != FT_RAID4 && code != FT_RAID5) return finish(f, DRIVER_STATUS_FAILED);
  const u8 op = f->cdb[0];
  if (op != SCSI_READ_10 && op != SCSI_READ_16) {
    // A failed write: its data is covered by parity once its drive is out of the unit.
    if (ld_byte(cfg, LD_VOLUME_STATE) != VOLUME_STATE_FAILED && f->actual_drive < MAP_MAX_MEMBERS &&
        ld_member_state(cfg, f->actual_drive) == member_state::failed)
      return finish(f, DRIVER_STATUS_DATA);
    *complete_ok = 1;
    return finish(f, DRIVER_STATUS_FAILED);
  }
  const u32 n = f->block_count;
  const u32 p = cfg[LD_PRIMARY_DRIVE_COUNT];
  const u64 need = u64{n} * p;
  if (need > recovery_read_buffer_size) {
    UART_Print(0, "RRP: Insufficient recovery buffer size for RAID 5 regen! (%u > %u)\n",
               static_cast<u32>(need), recovery_read_buffer_size);
    return finish(f, DRIVER_STATUS_FAILED);
  }
  if (!parity_geometry_usable(cfg)) return finish(f, DRIVER_STATUS_FAILED);
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  const u32 group = f->parity_group_number;
  if (group >= cfg[LD_NUM_PARITY_GROUPS]) return finish(f, DRIVER_STATUS_FAILED);
  // A staging read is rebuilt only when it was never sent (its member had failed): its buffer
  // holds the old data a parity update needs.
  const bool staging = (f->physical_transfer.flags & XFER_STAGING_READ) != 0;
  if (staging && f->iop_error != IOP_ERR_NO_PATH) return finish(f, DRIVER_STATUS_FAILED);
  // Every other member of the group must serve: one more unusable member and the data is gone.
  const regen_resources& res = RegenResources;
  u32 members[MAP_MAX_MEMBERS] = {};
  u32 drives[MAP_MAX_MEMBERS] = {};
  u32 reads = 0;
  for (u32 x = 0; x < dpg; ++x) {
    const u32 member = cfg[LD_DRIVE_MAP + group * dpg + x];
    if (member == f->drive) continue;
    const u32 a = addressed_drive(cfg, member);
    if (ld_member_state(cfg, a) != member_state::good) return finish(f, DRIVER_STATUS_FAILED);
    if (reads >= MAP_MAX_MEMBERS || reads >= res.request_count)
      return finish(f, DRIVER_STATUS_FAILED);
    members[reads] = member;
    drives[reads] = a;
    ++reads;
  }
  // The buffers and requests the reads use, and the host copy, must hold the whole transfer.
  const physical_transfer& ft = f->physical_transfer;
  if (!recover_logical || !res.requests || !res.buffer || !res.read_area || n == 0 ||
      n > res.buffer_sectors || reads == 0 || u64{n} * reads > recovery_read_buffer_size ||
      (staging && (ft.sg_count == 0 || ft.sg_array[0].length < n * LREQ_BLOCK_BYTES)))
    return finish(f, DRIVER_STATUS_FAILED);
  for (u32 i = 0; i < reads; ++i)
    if (!res.requests[i]) return finish(f, DRIVER_STATUS_FAILED);

  const u32 attempts = staging ? 1 : HOST_READ_ATTEMPTS;
  bool medium = false;
  bool rebuilt = false;
  for (u32 attempt = 0; attempt < attempts && !rebuilt; ++attempt) {
    physical_request* head = nullptr;
    physical_request* tail = nullptr;
    for (u32 i = 0; i < reads; ++i) {
      physical_request* r = res.requests[i];
      aim_member_read(r, f, members[i], drives[i], i, n);
      if (tail)
        tail->next_request = r;
      else
        head = r;
      tail = r;
    }
    if (zero_fill_now(res.buffer, n * LREQ_BLOCK_BYTES) != 0) break;
    logical_request* L = recover_logical;
    L->physical_count = reads;
    L->unit = unit;
    L->request_type = (f->logical ? f->logical->request_type : 0) | REGEN_REQUEST_TYPE_OWN;
    L->wake_id = static_cast<u16>(current_task_id());
    L->status = 0;
    // Straight to the drives: the error task holds the range's stripe lock.
    for (physical_request* r = head; r;) {
      physical_request* next = r->next_request;
      queue_elevator_request(r, 0);
      r = next;
    }
    suspend_until_complete();
    rebuilt = true;
    bool members_good = true;
    for (u32 i = 0; i < reads; ++i) {
      const physical_request* r = res.requests[i];
      if (!driver_status_ok(r->driver_status)) {
        rebuilt = false;
        medium = medium || medium_error(r);
      }
      if (ld_member_state(cfg, drives[i]) != member_state::good) members_good = false;
    }
    if (!members_good) break;
  }
  if (rebuilt) {
    const u32 bytes = n * LREQ_BLOCK_BYTES;
    u32 moved = 1;
    if (staging)
      moved = move_now(address_of(res.buffer), ft.sg_array[0].address, bytes);
    else if (f->logical)
      moved = MEM_SGHostCopy(f->logical, address_of(res.buffer), bytes, ft.sg_offset,
                             SGCOPY_TO_HOST, nullptr);
    if (moved == 0) return finish(f, DRIVER_STATUS_DATA);
  }
  if (medium) {
    if (res.status) *res.status |= REGEN_STATUS_DATA_LOST;
    // The unreadable old data of a write that is about to overwrite it: the write goes ahead as
    // a recover operation, which sends the chain's parity first.
    physical_request* w = f->sequence;
    const drive_parms* dp = drive_record(f->drive);
    if (f->iop_error == IOP_ERR_NO_PATH && dp && !dp->drive_present && w && w != f &&
        w->cdb[0] == SCSI_WRITE_10) {
      w->operation_type = RECOVER_OPERATION;
      UART_Print(0, "RRP: URE overwrite handling triggered\n");
    }
  }
  return finish(f, DRIVER_STATUS_FAILED);
}

u8 regen_sector_parity(u8 drive, u64 drive_block, u8 group, u8* cfg, physical_request* sequence) {
  if (!cfg) return DRIVER_STATUS_FAILED;
  const u64 first = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 blocks = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
  if (drive_block < first || drive_block - first >= blocks) return DRIVER_STATUS_FAILED;
  const regen_resources& res = RegenResources;
  if (!res.buffer || !res.read_sector || !parity_geometry_usable(cfg)) return DRIVER_STATUS_FAILED;
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  if (group >= cfg[LD_NUM_PARITY_GROUPS] || dpg == 0 || u32{group} * dpg + dpg > MAP_MAX_MEMBERS)
    return DRIVER_STATUS_FAILED;
  const u8* group_map = cfg + LD_DRIVE_MAP + u32{group} * dpg;
  // The member the drive serves: itself, or the member it stands in for as the active spare.
  u32 member = drive;
  for (u32 x = 0; x < dpg; ++x)
    if (group_map[x] != drive && parity_active_spare(cfg, group_map[x]) == drive)
      member = group_map[x];
  // Another device that holds the member's data (the member's active spare while the member is
  // the drive asked for) serves the sector as it stands.
  const u32 spare = parity_active_spare(cfg, member);
  const bool spare_in_place =
      spare != member && !(ld_member_state(cfg, member) == member_state::good &&
                           ld_member_state(cfg, spare) != member_state::good);
  const u32 other = spare_in_place ? spare : drive;
  if (!sequence && other != drive && ld_member_state(cfg, other) == member_state::good) {
    const u8 s = res.read_sector(other, drive_block, 0, 0);
    if (s <= DRIVER_STATUS_GOOD_MAX) return s;
  }
  // The XOR of the row's other strips: the new data of a write sequence where it writes them,
  // else what the drives hold.
  if (zero_fill_now(res.buffer, LREQ_BLOCK_BYTES) != 0) return DRIVER_STATUS_FAILED;
  u8 status = DRIVER_STATUS_GOOD;
  for (u32 x = 0; x < dpg; ++x) {
    const u32 m = group_map[x];
    const u32 a = addressed_drive(cfg, m);
    if (a == drive || m == member) continue;
    u32 at[2] = {};
    if (sequence && is_block_in_write_sequence(m, drive_block, sequence, at)) {
      if (!xor_new_sector(at, sequence->logical)) return DRIVER_STATUS_FAILED;
      status = DRIVER_STATUS_GOOD;
      continue;
    }
    if (ld_member_state(cfg, a) != member_state::good) return DRIVER_STATUS_FAILED;
    status = res.read_sector(a, drive_block, 0, 1);
    if (status > DRIVER_STATUS_GOOD_MAX) return status;
  }
  return status;
}

u8 regenerate_parity_sector_using_bow(u8 drive, u64 drive_block, u8 group, u8* cfg,
                                      physical_request* chain) {
  const regen_resources& res = RegenResources;
  if (!cfg || !res.buffer || !res.read_sector || !parity_geometry_usable(cfg))
    return DRIVER_STATUS_FAILED;
  const u64 first = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 blocks = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  if (drive_block < first || drive_block - first >= blocks || group >= cfg[LD_NUM_PARITY_GROUPS] ||
      u32{group} * dpg + dpg > MAP_MAX_MEMBERS)
    return DRIVER_STATUS_FAILED;
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  const u64 row = (drive_block - first) >> std::countr_zero(df);
  const u8* group_map = cfg + LD_DRIVE_MAP + u32{group} * dpg;
  const u32 parity_position = get_parity_drive_index(cfg, row);
  bool found = false;
  for (u32 k = 0; k < cfg[LD_PARITY_DRIVE_COUNT] && !found; ++k) {
    const u32 x = next_parity_drive_index(cfg, parity_position, k);
    if (x >= dpg) continue;
    const u32 m = group_map[x];
    found = m == drive || parity_active_spare(cfg, m) == drive;
  }
  if (!found) {
    UART_Print(0, "RPSUBOW: Didn't find drive in volume!!\n");
    HAL_LockUp(LU_WRITE_SEQUENCE, drive, nullptr, __func__, __FILE__, __LINE__);
    return DRIVER_STATUS_FAILED;
  }
  u8 status = DRIVER_STATUS_FAILED;
  for (u32 attempt = 0; attempt < 2; ++attempt) {
    status = res.read_sector(drive, drive_block, 0, 0);
    for (const physical_request* r = chain; r && status <= DRIVER_STATUS_GOOD_MAX;
         r = r->next_request) {
      u32 at[2] = {};
      if (!write_request_sector(r, drive_block, at)) continue;
      u32 d = r->drive;
      if (d >= MAP_MAX_MEMBERS) {
        status = DRIVER_STATUS_FAILED;
        break;
      }
      if (ld_member_state(cfg, d) != member_state::good) d = parity_active_spare(cfg, d);
      if (d >= MAP_MAX_MEMBERS || ld_member_state(cfg, d) != member_state::good) {
        status = DRIVER_STATUS_FAILED;
        break;
      }
      if (!xor_new_sector(at, r->logical)) return DRIVER_STATUS_FAILED;
      status = res.read_sector(d, drive_block, 0, 1);
    }
    if (status <= DRIVER_STATUS_GOOD_MAX) return status;
  }
  return status;
}

u8 regen_parity_strip(physical_request* f, u8* cfg) {
  const u8 op = f->cdb[0];
  if ((op != SCSI_WRITE_10 && op != SCSI_WRITE_16) || f->drive != f->parity_drive || !cfg)
    return f->driver_status;
  const regen_resources& res = RegenResources;
  const u64 first = f->block;
  const u32 count = f->block_count;
  const u32 drive = f->actual_drive;
  UART_Print(0, "RPS: Regenerating parity, D%03u phys-strip=0x%llX\n", drive,
             static_cast<unsigned long long>(first));
  const u8 ft = cfg[LD_FAULT_TOLERANCE_MODE];
  const auto regenerate = ft < RAID_API_ROWS ? raid_api[ft].regenerate_sector : nullptr;
  // The chain's data writes: from the parity write's sequence head on. A parity write that names
  // no data write (its own head) has no new data to go by: its parity is rebuilt from what the
  // members hold.
  physical_request* chain = f->sequence;
  if (!has_data_write(chain)) chain = nullptr;
  const u8 group = f->parity_group_number;
  if (drive >= MAP_MAX_MEMBERS || !regenerate || !res.write_sector || !res.mark_bad ||
      !res.fail_drive)
    return finish(f, DRIVER_STATUS_FAILED);
  for (u32 i = 0; i < count && !unit_is_failed(cfg); ++i) {
    const u64 block = first + i;
    u32 at[2] = {};
    if (chain && !is_block_in_write_sequence(WRITE_SEQUENCE_ANY_DRIVE, block, chain, at)) continue;
    u8 s = regenerate(static_cast<u8>(drive), block, group, cfg, chain);
    if (s > DRIVER_STATUS_GOOD_MAX)
      s = regenerate_parity_sector_using_bow(static_cast<u8>(drive), block, group, cfg, chain);
    if (unit_is_failed(cfg)) break;
    const u8 put =
        s > DRIVER_STATUS_GOOD_MAX ? res.mark_bad(drive, block) : res.write_sector(drive, block);
    if (put > DRIVER_STATUS_GOOD_MAX) {
      res.fail_drive(drive, f, FAIL_REMAP_FAILED);
      // The drive is out of the unit and its parity is rebuilt with it: nothing more is written.
      break;
    }
  }
  const u8 status = unit_is_failed(cfg) ? DRIVER_STATUS_FAILED : DRIVER_STATUS_DATA;
  UART_Print(0, "RPS: Status: %X\n", status);
  return finish(f, status);
}

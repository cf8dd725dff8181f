// RAID 5 regeneration: what a failed drive request of a parity unit can be recovered from. The
// checks that decide before any I/O whether the data can be rebuilt are made here; the rebuild
// reads run on the error task's reserved requests and buffers.
#include <algorithm>

#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

u32 recovery_read_buffer_size = MAX_SAFE_PARITY_STRIPE_BLOCKS;

namespace {

constexpr u8 CDB_READ_10 = 0x28;
constexpr u8 CDB_READ_16 = 0x88;
constexpr u8 DRIVE_FAILED = 1;

// The transfer length of a request's command.
u32 block_count_of(const physical_request* p) {
  switch (p->cdb_length) {
    case 6:
      return p->cdb[4];
    case 10:
      return zbytes::be16(p->cdb + 7);
    case 12:
      return zbytes::be32(p->cdb + 6);
    case 16:
      return zbytes::be32(p->cdb + 10);
    default:
      return 0;
  }
}

// The drive that serves a member: the member while it is OK and its spare is not, else the spare.
u32 addressed_drive(const u8* cfg, u32 member) {
  const u32 s = parity_active_spare(cfg, member);
  return cfg[LD_DRIVE_STATE + member] == 0 && cfg[LD_DRIVE_STATE + s] != 0 ? member : s;
}

u8 finish(physical_request* f, u8 status) {
  f->driver_status = status;
  return status;
}

}  // namespace

u8 regen_request_parity(physical_request* f, u8, u8* cfg, u8* complete_ok) {
  const u8 code = cfg[LD_FAULT_TOLERANCE_MODE];
  if (code != FT_RAID4 && code != FT_RAID5) return finish(f, DRIVER_STATUS_FAILED);
  const u8 op = f->cdb[0];
  if (op != CDB_READ_10 && op != CDB_READ_16) {
    // A failed write: its data is covered by parity once its drive is out of the unit.
    if (cfg[LD_VOLUME_STATE] != VOLUME_STATE_FAILED && f->actual_drive < MAP_MAX_MEMBERS &&
        cfg[LD_DRIVE_STATE + f->actual_drive] == DRIVE_FAILED)
      return finish(f, DRIVER_STATUS_DATA);
    *complete_ok = 1;
    return finish(f, DRIVER_STATUS_FAILED);
  }
  const u32 n = block_count_of(f);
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
  // Every other member of the group must serve: one more unusable member and the data is gone.
  for (u32 x = 0; x < dpg; ++x) {
    const u32 member = cfg[LD_DRIVE_MAP + group * dpg + x];
    if (member == f->drive) continue;
    if (cfg[LD_DRIVE_STATE + addressed_drive(cfg, member)] != 0)
      return finish(f, DRIVER_STATUS_FAILED);
  }
  // The rebuild reads need the error task's reserved requests and recovery buffers, which this
  // controller's error recovery does not hand out yet: the read stays failed (never reported as
  // recovered without its data).
  return finish(f, DRIVER_STATUS_FAILED);
}

u8 regen_sector_parity(u8, u64 drive_block, u8, u8* cfg, physical_request*) {
  const u64 first = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 blocks = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
  if (drive_block < first || drive_block - first >= blocks) return DRIVER_STATUS_FAILED;
  // The sector services of media-error recovery are not on this controller yet: nothing rebuilt.
  return DRIVER_STATUS_FAILED;
}

// Regeneration of mirrored units: a failed read served from another copy, one sector read from
// another copy for remapping, and what a failed write to one copy means for the unit. Runs in the
// error task, on its reserved requests and buffers (io/raid/regen_resources.h).
#include "firmware/io/map_request.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/pal/io_engine.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 NO_POSITION = 0xFFFFFFFF;
// A copy that fails once is read once more while it stays good.
constexpr u32 READS_PER_COPY = 2;

member_state state_of(const u8* cfg, u32 d) {
  return d < MIRROR_MAX_DRIVES ? ld_member_state(cfg, d) : member_state::failed;
}

u8 finish(physical_request* f, u8 status) {
  f->driver_status = status;
  return status;
}

// The position whose member is the drive, or whose active drive it is (a spare standing in).
u32 position_of(const u8* cfg, const mirror_shape& s, u32 drive) {
  for (u32 p = 0; p < s.positions; ++p)
    if (cfg[LD_DRIVE_MAP + p] == drive) return p;
  for (u32 p = 0; p < s.positions; ++p)
    if (mirror_active_drive(cfg, p) == drive) return p;
  return NO_POSITION;
}

// Sends the copy straight to its drive (no stripe lock: the error task holds the range) and
// sleeps until it completes.
u8 read_copy(physical_request* r, const physical_request* f, u8 unit) {
  logical_request* L = recover_logical;
  L->physical_count = 1;
  L->unit = unit;
  L->request_type = (f->logical ? f->logical->request_type : 0) | REGEN_REQUEST_TYPE_OWN;
  L->wake_id = static_cast<u16>(current_task_id());
  L->status = 0;
  queue_elevator_request(r, 0);
  suspend_until_complete();
  return r->driver_status;
}

}  // namespace

u8 regen_request_raid1(physical_request* failed, u8 unit, u8* cfg, u8* complete_ok) {
  *complete_ok = 0;
  const logical_request* L = failed->logical;
  const bool read = L && (L->command == CMD_READ || L->command == hw::SCSI_READ_10);
  if (!read) {
    // The copy on a member that has left the unit is dropped; the others carry the data.
    if (ld_byte(cfg, LD_VOLUME_STATE) != VOLUME_STATE_FAILED &&
        state_of(cfg, failed->actual_drive) == member_state::failed)
      return finish(failed, DRIVER_STATUS_DATA);
    *complete_ok = 1;
    return finish(failed, DRIVER_STATUS_FAILED);
  }
  const regen_resources& res = RegenResources;
  physical_request* r = res.requests && res.request_count ? res.requests[0] : nullptr;
  mirror_shape s{};
  if (!r || !recover_logical || !mirror_shape_read(cfg, &s))
    return finish(failed, DRIVER_STATUS_FAILED);
  u32 p = position_of(cfg, s, failed->drive);
  if (p == NO_POSITION) p = position_of(cfg, s, failed->actual_drive);
  if (p == NO_POSITION) return finish(failed, DRIVER_STATUS_FAILED);
  for (u32 i = 1; i < s.copies; ++i) {
    const u32 a = mirror_active_drive(cfg, (p + i * s.primary) % s.positions);
    for (u32 attempt = 0; attempt < READS_PER_COPY && state_of(cfg, a) == member_state::good;
         ++attempt) {
      regen_copy_request(r, failed, a);
      if (driver_status_ok(read_copy(r, failed, unit))) return finish(failed, DRIVER_STATUS_DATA);
    }
  }
  return finish(failed, DRIVER_STATUS_FAILED);
}

u8 regen_sector_raid1(u8 drive, u64 block, u8, u8* cfg, physical_request*) {
  const u64 first = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 blocks = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
  if (block < first || block - first >= blocks) return DRIVER_STATUS_FAILED;
  mirror_shape s{};
  const regen_resources& res = RegenResources;
  if (!res.read_sector || !mirror_shape_read(cfg, &s)) return DRIVER_STATUS_FAILED;
  // A spare standing in for member m: m's own drive first, when it is another drive and good.
  u32 p = position_of(cfg, s, drive);
  if (p == NO_POSITION) return DRIVER_STATUS_FAILED;
  const u32 member = cfg[LD_DRIVE_MAP + p];
  if (member != drive) {
    const u32 a = mirror_active_drive(cfg, p);
    if (a != drive && state_of(cfg, a) == member_state::good) {
      const u8 st = res.read_sector(a, block, 0, 0);
      if (st <= 3) return st;
    }
  }
  for (u32 i = 1; i < s.copies; ++i) {
    const u32 a = mirror_active_drive(cfg, (p + i * s.primary) % s.positions);
    if (state_of(cfg, a) != member_state::good) continue;
    const u8 st = res.read_sector(a, block, 0, 0);
    if (st <= 3) return st;
  }
  return DRIVER_STATUS_FAILED;
}

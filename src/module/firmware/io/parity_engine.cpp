// The parity engine: generate or check a parity group's XOR over a drive block range.
#include "firmware/io/parity_engine.h"

#include <bit>

#include "firmware/io/engine_run.h"
#include "firmware/io/geometry.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

// Builds and runs the request chain that computes a RAID 4 or 5 group's XOR over a range of drive
// blocks, either to write it to one target member or to check that it is zero.
// generate_or_check_parity_build_ios makes one read per source, all into a shared buffer, and a
// final request that uses the result. The blocking and non-blocking entry points pack their
// arguments into an engine_job and hand it to the engine with build_job, which unpacks it again.
member_state state_of(const u8* cfg, u32 d) { return ld_member_state(cfg, d); }

// The drive that serves a member: its active spare when the member is not OK or the spare is.
u32 addressed_drive(const u8* cfg, u32 member) {
  const u32 s = parity_active_spare(cfg, member);
  return (state_of(cfg, member) != member_state::good || state_of(cfg, s) == member_state::good)
             ? s
             : member;
}

// The stripe-lock length of a range: one group row when it stays within one row, else every
// row it touches across the groups.
u32 lock_length(const u8* cfg, u64 b, u32 n) {
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  const u32 R = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  const u32 groups = cfg[LD_NUM_PARITY_GROUPS];
  const u64 first = (b - zbytes::le64(cfg + LD_OFFSET_TO_DATA)) % df;
  // With a distribution factor of 128, a start at 100 and 50 blocks touch (100 + 50 + 127) / 128 =
  // 2 rows, and with 2 groups the lock covers 3 * R. A start at 0 with 128 blocks stays in one row
  // and locks R.
  const u64 rows = (first + n + df - 1) / df;
  return rows <= 1 ? R : static_cast<u32>(R * ((rows - 1) * groups + 1));
}

u32 build_job(const engine_job& j, logical_request* L, coc_chain* out) {
  return generate_or_check_parity_build_ios(j.unit, j.target, j.second_half, j.block, j.count,
                                            j.cfg, j.mode, j.flags, L, out);
}

}  // namespace

u32 generate_or_check_parity_build_ios(u8 unit, u8 T, u8 second_half, u64 b, u32 n, const u8* cfg,
                                       u32 mode, u32 flags, logical_request* L, coc_chain* out) {
  *out = {};
  if (!cfg || !L || n == 0 || n > get_xrram_max_alloc_size_in_sectors() || T >= MAP_MAX_MEMBERS)
    return COC_NOT_POSSIBLE;
  const u8 code = cfg[LD_FAULT_TOLERANCE_MODE];
  if ((code != FT_RAID5 && code != FT_RAID4) || !parity_geometry_usable(cfg))
    return COC_NOT_POSSIBLE;
  const u64 offset = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 per_drive = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
  // The range lies in the members' data area.
  if (b < offset || b - offset > per_drive || n > per_drive - (b - offset)) return COC_NOT_POSSIBLE;
  const u8 g = map_drive_to_parity_group(T, cfg);
  if (g == PARITY_NO_GROUP) return COC_NOT_POSSIBLE;
  const bool check = mode != PARITY_MODE_GENERATE;
  const u32 p = cfg[LD_PRIMARY_DRIVE_COUNT];
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  const u32 R = zbytes::le32(cfg + LD_BLOCKS_PER_ROW);
  // In a group of 4 with p = 3, generating reads the 3 members other than the target, and checking
  // reads all 4.
  const u32 sources = check ? p + 1 : p;
  const u32 first_position = (second_half ? cfg[LD_PHYSICAL_DRIVE_COUNT] / 2 : 0) + g * dpg;
  if (first_position + dpg > MAP_MAX_MEMBERS) return COC_NOT_POSSIBLE;

  L->unit = unit;
  L->status = 0;
  L->physical_count = sources + 1;
  L->request_type = flags;
  L->block = map_physical_block_to_stripe_logical_block(b, cfg) + u64{g} * R;
  const u32 stripe_length = lock_length(cfg, b, n);

  void* buffer = engine_final_request(L, T, b, n, g, L->block, stripe_length, sources, out);
  if (!buffer) return COC_NOT_POSSIBLE;
  physical_request* F = out->final_request;

  u32 status = 0;
  u32 reads = 0;
  bool target_seen = false;
  physical_request* last = nullptr;
  for (u32 k = 0; k < dpg && status == 0; ++k) {
    const u32 member = cfg[LD_DRIVE_MAP + first_position + k];
    if (member >= MAP_MAX_MEMBERS) {
      status = COC_NOT_POSSIBLE;
      break;
    }
    u32 drive = addressed_drive(cfg, member);
    // The target may also be a spare that stands in for this member. A check reads the target
    // itself, whatever addressed_drive chose.
    if (member == T || parity_active_spare(cfg, member) == T) {
      target_seen = true;
      if (!check) continue;  // the target receives the XOR of the others
      drive = T;
    } else if (state_of(cfg, drive) != member_state::good) {
      status = COC_NOT_POSSIBLE;
      break;
    }
    physical_request* r = alloc_physical_request();
    if (!r) {
      status = COC_NOT_POSSIBLE;
      break;
    }
    engine_shape(r, L, F, static_cast<u8>(drive), b, n, g, L->block, stripe_length);
    build_cdb(hw::SCSI_READ_10, r, b, n, 0);
    if (!engine_xor_read(r, buffer, n)) {
      // Not yet linked into the chain, so it must be freed here; linked requests stay reachable
      // through out->head.
      free_physical_request(r);
      status = COC_NOT_POSSIBLE;
      break;
    }
    if (last)
      last->next_request = r;
    else
      out->head = r;
    last = r;
    ++reads;
    SurfaceScan.drive_scan_block[drive].store(b, std::memory_order_relaxed);
    // The reads accumulate in one buffer, so it has to start as zeros; the fill is started once,
    // with the first read.
    if (r == out->head && !engine_start_zero_fill(r, buffer, n)) status = COC_NOT_POSSIBLE;
  }
  // A missing or extra source would give a wrong XOR, so a group that does not contain the target
  // or yields another number of reads is refused.
  if (status == 0 && (!target_seen || reads != sources)) status = COC_NOT_POSSIBLE;
  if (out->head) {
    preq_set_stripe_operation(out->head, 1);
    out->head->unlock_count = 1;
  }
  // The final request writes the accumulated XOR to the target, or checks it for zero.
  build_cdb(hw::SCSI_WRITE_10, F, b, n, 0);
  // Data 5 and 3 with parity 6 XOR to 0, so a nonzero result means that the group does not match.
  if (check)
    F->operation_type = mode == PARITY_MODE_CHECK_FIND_MISMATCH ? ZERO_CHECK_OPERATION_FIND_MM
                                                                : ZERO_CHECK_OPERATION;
  if ((flags & COC_FLAG_REBUILD) && state_of(cfg, T) != member_state::rebuild)
    status = COC_NOT_POSSIBLE;
  // The fill may still be writing to the buffer; it has to end before the caller gets the failed
  // chain back.
  if (status != 0) engine_wait_zero_fill(out->head);
  return status;
}

u32 generate_or_check_parity(u8 unit, u8 T, u8 second_half, u64 b, u32 n, const u8* cfg, u32 mode,
                             u32 flags) {
  return engine_run_blocking(engine_job{unit, T, T, second_half, b, n, cfg, mode, flags},
                             build_job);
}

// Builds the same chain as the blocking form, but passes generate_or_check_parity_callback to the
// engine for the completion.
u32 generate_or_check_parity_non_blocking(u8 unit, u8 T, u8 second_half, u64 b, u32 n,
                                          const u8* cfg, u32 mode, u32 flags) {
  return engine_run_non_blocking(engine_job{unit, T, T, second_half, b, n, cfg, mode, flags},
                                 build_job, generate_or_check_parity_callback);
}

u32 generate_or_check_parity_callback(logical_request* L, void* context, u32 status) {
  return engine_complete(L, context, status);
}

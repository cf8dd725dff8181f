// The copy-or-compare engine and the completion of zero checks.
#include "firmware/io/copy_compare.h"

#include <cstdint>

#include "firmware/io/completion.h"
#include "firmware/io/engine_run.h"
#include "firmware/io/geometry.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

// Copies a block range from one drive to another, or compares the two, by building a chain of
// physical requests around one shared buffer. A copy reads the source into the buffer and the
// final request writes it to the target. A compare XORs both drives' data into a zeroed buffer,
// and the final request checks that the result is zero. The blocking and non-blocking entry points
// pack the same arguments into a job and hand it to the engine with build_job as its builder.
surface_scan_state SurfaceScan;

namespace {

constexpr u32 XFER_XOR_BUFFER_BUSY = 0x4;
constexpr u32 ZERO_CHECK_CLEAN_BELOW = 2;

member_state drive_state(const u8* cfg, u8 d) { return ld_member_state(cfg, d); }

u32 build_job(const engine_job& j, logical_request* L, coc_chain* out) {
  return copy_or_compare_build_ios(j.unit, j.target, j.source, j.block, j.count, j.cfg, j.mode,
                                   j.flags, L, out);
}

engine_job job_of(u8 unit, u8 target, u8 source, u64 b, u32 n, const u8* cfg, u32 mode, u32 flags) {
  return engine_job{unit, target, source, 0, b, n, cfg, mode, flags};
}

}  // namespace

// Turns the DMA status of a zero check into a driver status: 0 and 1 count as good, 2 and above as
// failed. The request then takes the ordinary completion path.
void complete_zero_check(void* v) {
  auto* p = static_cast<physical_request*>(v);
  p->driver_status = p->wcxc_transfer_status.status < ZERO_CHECK_CLEAN_BELOW ? DRIVER_STATUS_GOOD
                                                                             : DRIVER_STATUS_FAILED;
  to_completion_task(p);
}

u32 copy_or_compare_build_ios(u8 unit, u8 target, u8 source, u64 b, u32 n, const u8* cfg, u32 mode,
                              u32 flags, logical_request* L, coc_chain* out) {
  *out = {};
  static_assert(COC_MAX_DRIVES > UINT8_MAX, "every drive number has its scan slot");
  // The output is cleared first, so a rejected call leaves an empty chain. The whole range must
  // fit a single buffer allocation.
  if (!cfg || !L || n == 0 || n > get_xrram_max_alloc_size_in_sectors()) return COC_NOT_POSSIBLE;
  const bool compare = mode != COC_MODE_COPY;
  const u8 group = map_drive_to_parity_group(source, cfg);
  const u32 reads = compare ? 2 : 1;
  L->unit = unit;
  L->status = 0;
  // Counts the reads plus the final request: 2 for a copy, 3 for a compare.
  L->physical_count = reads + 1;
  L->request_type = flags;
  L->block = map_physical_block_to_stripe_logical_block(b, cfg);
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  u32 stripe_length = n;
  // The offset within the distribution factor is the remainder, so block 1000 with a factor of 128
  // gives 104. A factor of 0 uses offset 0 and avoids dividing by zero.
  const u64 stripe = drive_to_lba_in_stripe(source, cfg, L->block, df ? b % df : 0, &stripe_length);

  // Made before the reads, because each read is shaped around the final request and points at its
  // buffer.
  void* buffer = engine_final_request(L, target, b, n, group, stripe, stripe_length, reads, out);
  if (!buffer) return COC_NOT_POSSIBLE;
  physical_request* F = out->final_request;
  if (compare) F->physical_transfer.flags |= XFER_XOR_BUFFER_BUSY;

  u32 status = 0;
  physical_request* last = nullptr;
  const u8 drives[2] = {source, target};
  for (u32 i = 0; i < reads; ++i) {
    physical_request* r = alloc_physical_request();
    if (!r) {
      status = COC_NOT_POSSIBLE;
      break;
    }
    engine_shape(r, L, F, drives[i], b, n, group, stripe, stripe_length);
    build_cdb(hw::SCSI_READ_10, r, b, n, 0);
    if (compare) {
      if (!engine_xor_read(r, buffer, n)) {
        // This read is not linked into the chain yet, so it has to be freed here.
        free_physical_request(r);
        status = COC_NOT_POSSIBLE;
        break;
      }
    } else {
      engine_point_at(r, buffer, n);
    }
    if (last)
      last->next_request = r;
    else
      out->head = r;
    last = r;
    SurfaceScan.drive_scan_block[drives[i]].store(b, std::memory_order_relaxed);
    // Done once, with the source read. The buffer must start as zeros because the reads XOR into
    // it: equal bytes 5A and 5A leave 00, while 5A and 5B leave 01. A failure here is only noted,
    // and the loop goes on.
    if (i == 0) {
      if (drive_state(cfg, source) != member_state::good) status = COC_NOT_POSSIBLE;
      if (compare && !engine_start_zero_fill(r, buffer, n)) status = COC_NOT_POSSIBLE;
    }
  }
  // The head is null when not even the first read could be built.
  if (out->head) {
    preq_set_stripe_operation(out->head, 1);
    out->head->unlock_count = 1;
  }
  // The final request writes the buffer to the target, or checks the XOR buffer.
  build_cdb(hw::SCSI_WRITE_10, F, b, n, 0);
  if (compare)
    F->operation_type =
        mode == COC_MODE_FIND_MISMATCH ? ZERO_CHECK_OPERATION_FIND_MM : ZERO_CHECK_OPERATION;
  // A rebuild may only write to a target that is in the rebuild state. Without the flag, the
  // target's state is not checked.
  if ((flags & COC_FLAG_REBUILD) && drive_state(cfg, target) != member_state::rebuild)
    status = COC_NOT_POSSIBLE;
  // On failure the zero fill may already be running, so it is waited for before the caller gets
  // the partial chain back.
  if (status != 0) engine_wait_zero_fill(out->head);
  return status;
}

u32 copy_or_compare_drives(u8 unit, u8 target, u8 source, u64 b, u32 n, const u8* cfg, u32 mode,
                           u32 flags) {
  // The builder does not test the parity group, so both entry points turn away a source without
  // one before a job is made.
  if (!cfg || map_drive_to_parity_group(source, cfg) == PARITY_NO_GROUP) return COC_NOT_POSSIBLE;
  return engine_run_blocking(job_of(unit, target, source, b, n, cfg, mode, flags), build_job);
}

u32 copy_or_compare_non_blocking(u8 unit, u8 target, u8 source, u64 b, u32 n, const u8* cfg,
                                 u32 mode, u32 flags) {
  if (!cfg || map_drive_to_parity_group(source, cfg) == PARITY_NO_GROUP) return COC_NOT_POSSIBLE;
  return engine_run_non_blocking(job_of(unit, target, source, b, n, cfg, mode, flags), build_job,
                                 copy_or_compare_callback);
}

// Passed to the engine by the non-blocking path only; the result is the engine's own.
u32 copy_or_compare_callback(logical_request* L, void* context, u32 status) {
  return engine_complete(L, context, status);
}

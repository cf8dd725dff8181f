// Running the chains of the copy-or-compare and parity engines: blocking with retries, or
// started and finished in the completion path.
#include "firmware/io/engine_run.h"

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/io/completion.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/io_standins.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/map_request.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "kernel/sync.h"

namespace {

constexpr u8 READ_STATUS_RETRY = 0x80;
// This counts the first run too: tries goes 3, 2, 1, and a run made with 1 left is the last, so a
// job is sent at most three times.
constexpr u32 RUN_RETRIES = 3;
constexpr u32 MONITOR_REBUILD_READ_ERRORS = 16;
// The wake id of a blocking run (a rebuild or a surface-analysis range): one that makes a failed
// read recoverable, so that the error task retries it and remaps (rewrites from redundancy) an
// unreadable block before the run sees the read's end; what it could not recover comes back with
// the resubmit bit, which repeats the run. The run ends through its callback, which wakes nobody.
constexpr u16 BLOCKING_RUN_WAKE_ID = TASK_BKGND;

// COC_NOT_POSSIBLE absorbs the other bits: if one read fails on a missing drive and another with a
// source read error, the caller gets COC_NOT_POSSIBLE alone.
u32 status_of(u32 bits) { return (bits & COC_NOT_POSSIBLE) ? COC_NOT_POSSIBLE : bits; }

// Buffers the completion path did not free: the chain was never sent.
void release_unsent(physical_request* head, physical_request* final_request) {
  // Only the buffers go here; the requests stay linked, so free_reads can still walk the chain
  // afterwards. Clearing each buffer_index makes a second release of the same request do nothing.
  for (physical_request* r = head; r; r = r->next_request) {
    if (r->physical_transfer.buffer_index)
      XRRAM_Free(static_cast<mem_block_desc*>(r->physical_transfer.buffer_index));
    r->physical_transfer.buffer_index = nullptr;
  }
  if (final_request && final_request->physical_transfer.buffer_index) {
    XRRAM_Free(static_cast<mem_block_desc*>(final_request->physical_transfer.buffer_index));
    final_request->physical_transfer.buffer_index = nullptr;
  }
}

void free_reads(physical_request* head) {
  for (physical_request* r = head; r;) {
    // The link is read before the request is returned to the pool, because it must not be touched
    // after that.
    physical_request* next = r->next_request;
    free_physical_request(r);
    r = next;
  }
}

// A blocking run waits here for its logical request.
struct run_wait {
  completion done;
};
u32 run_done(logical_request* L, void*, u32) {
  complete(&static_cast<run_wait*>(L->notify_argument)->done);
  // The logical request is kept because engine_run_blocking still reads its status, may build the
  // next run on it, and frees it itself.
  return CALLBACK_RESULT_KEPT;
}

// Carries the chain from the starter to the completion: the coc_chain is a local of
// engine_run_non_blocking and is gone once that returns.
struct nb_context {
  physical_request* head;
  physical_request* final_request;
  u32 mode;
  void* buffer;
};
static_assert(sizeof(nb_context) == 32);

}  // namespace

void engine_shape(physical_request* p, logical_request* L, physical_request* final_request,
                  u8 drive, u64 block, u32 count, u8 group, u64 stripe, u32 stripe_length) {
  p->logical = L;
  p->originator_code = ORIG_INTERNAL_COMMAND;
  p->operation_type = DISK_OPERATION;
  preq_set_stripe_operation(p, 0);
  p->unlock_count = 0;
  p->stripe_lock_id = PREQ_STRIPE_LOCK_NONE;
  // Each read points at the final request it feeds. The final request passes itself here, and its
  // count of reads is set only after shaping, since sequence_count is cleared below.
  p->sequence = final_request;
  p->sequence_count = 0;
  p->next_request = nullptr;
  p->parity_group_number = group;
  p->stripe = stripe;
  p->stripe_length = stripe_length;
  p->drive = drive;
  p->actual_drive = drive;
  p->block = block;
  p->driver_status = DRIVER_STATUS_GOOD;
  p->iop_error = 0;
  p->xor_multiply_count = 0;
  p->xor_read = 0;
  p->parity_buffer_address = nullptr;
  p->wcxc_transfer_status.sequence_count = 0;
  physical_transfer& t = p->physical_transfer;
  // A null buffer_index means the request owns no buffer, which is what release_unsent tests.
  // Shape a request before giving it a buffer, or the buffer is lost.
  t.buffer_index = nullptr;
  t.datum_staging_buffer_index = nullptr;
  t.sg_offset = 0;
  t.host_sg_flags = 0;  // controller memory
  t.buffer_size = count;
  // buffer_size is in blocks and this is in bytes, so both must come from the same count.
  t.bytes_to_transfer = count * LREQ_BLOCK_BYTES;
}

void* engine_final_request(logical_request* L, u8 drive, u64 b, u32 n, u8 group, u64 stripe,
                           u32 stripe_length, u32 reads, coc_chain* out) {
  physical_request* F = get_physical_from_logical(L);
  engine_shape(F, L, F, drive, b, n, group, stripe, stripe_length);
  F->sequence_count = reads;
  // Stored before the buffer is allocated, so that when this returns null the runner still finds
  // the final request and gives it back.
  out->final_request = F;
  mem_block_desc* desc = nullptr;
  void* buffer = XRRAM_Alloc(n, &desc, 1);
  if (!buffer) return nullptr;
  F->physical_transfer.buffer_index = desc;
  engine_point_at(F, buffer, n);
  out->buffer = buffer;
  return buffer;
}

void engine_point_at(physical_request* p, void* buffer, u32 count) {
  physical_transfer& t = p->physical_transfer;
  t.sg_array[0] = {reinterpret_cast<u64>(buffer), count * LREQ_BLOCK_BYTES, 0};
  t.sg_count = 1;
}

void engine_wait_zero_fill(physical_request* head) {
  if (!head) return;
  for (;;) {
    {
      // The guard's scope ends before the sleep, so the lock is released between two looks at the
      // count.
      mrv_guard lock;
      if (head->wcxc_transfer_status.sequence_count == 0) return;
    }
    (void)OS_sleep(1);
  }
}

bool engine_xor_read(physical_request* r, void* accumulation, u32 n) {
  mem_block_desc* own = nullptr;
  void* data = XRRAM_Alloc(n, &own, 1);
  // On failure the read is left as it was shaped, with no buffer of its own and no XOR pending.
  if (!data) return false;
  r->physical_transfer.buffer_index = own;
  engine_point_at(r, data, n);
  r->xor_read = PREQ_XOR_READ_PENDING;
  r->parity_buffer_address = accumulation;
  return true;
}

bool engine_start_zero_fill(physical_request* head, void* accumulation, u32 n) {
  // Set before the fill starts, so that a fill which ends at once does not have its end
  // overwritten by this 1.
  head->wcxc_transfer_status.sequence_count = 1;
  if (XOR_ZeroFill(accumulation, n * LREQ_BLOCK_BYTES, &head->wcxc_transfer_status, 0) == 0)
    return true;
  // No fill is running, so the count goes back to 0; left at 1 it would keep engine_wait_zero_fill
  // looping.
  head->wcxc_transfer_status.sequence_count = 0;
  return false;
}

u32 engine_run_blocking(const engine_job& job, engine_build build) {
  logical_request* L = alloc_logical_request();
  if (!L) return COC_NOT_POSSIBLE;
  // A private copy, because a retry adds COC_FLAG_RETRY to the flags that the next build sees,
  // while the caller's job stays unchanged.
  engine_job run = job;
  const bool check = job.mode != COC_MODE_COPY;
  u32 tries = RUN_RETRIES;
  u32 status = 0;
  for (;;) {
    // Errors of an earlier run are dropped: only the last run decides the result. The chain is
    // also built anew each time, on the same logical request.
    status = 0;
    bool retry = false;
    coc_chain c;
    run_wait wait;
    init_completion(&wait.done);
    L->retry_count = static_cast<u8>(tries);
    const u32 built = build(run, L, &c);
    if (built != 0) {
      // The buffers are released first, since this walks the requests that free_reads then
      // returns. retry is still false here, so a failed build ends the loop.
      release_unsent(c.head, c.final_request);
      free_reads(c.head);
      status = COC_NOT_POSSIBLE;
    } else {
      L->wake_id = BLOCKING_RUN_WAKE_ID;
      L->callback = run_done;
      L->notify_argument = &wait;
      schedule_drive_request(c.head, 1);
      // wait lives on this stack frame and run_done writes to it, so the frame must not be left
      // before the completion arrives.
      wait_for_completion(&wait.done);
      L->callback = nullptr;
      L->notify_argument = nullptr;
      for (physical_request* r = c.head; r; r = r->next_request) {
        const u8 ds = r->driver_status;
        if (ds <= DRIVER_STATUS_DATA) continue;
        if (ds & READ_STATUS_RETRY) {
          retry = true;
          run.flags |= COC_FLAG_RETRY;
        }
        const drive_parms* d = drive_record(r->drive);
        // Tested before the read-error cases, so a drive that has gone is reported as not possible
        // and is not marked with a rebuild read error.
        if (!d || !d->drive_present) {
          status |= COC_NOT_POSSIBLE;
        } else if (check && r->drive == job.target) {
          status |= COC_TARGET_READ_ERROR;
        } else {
          bkgnd_drive.rebuild_set_read_error(r->drive);
          status |= COC_SOURCE_READ_ERROR;
          if (!check && (run.flags & COC_FLAG_REBUILD))
            diag_io.mp_add(r->drive, MONITOR_REBUILD_READ_ERRORS, 1);
        }
      }
      free_reads(c.head);
      // The final request is judged only when no read failed; otherwise a bad read could be
      // reported as a mismatch or a failed write.
      if (status == 0 && c.final_request->driver_status > DRIVER_STATUS_DATA)
        status = check ? COC_DIFFERENT : COC_WRITE_FAILED;
    }
    // Comes after the last look at the final request's driver_status, because this gives that
    // request back.
    if (c.final_request) finished_with_physical(L);
    if (!retry || tries <= 1) break;
    --tries;
    // Allows just one more run: with 3 tries, a first run that ends with this status bit is
    // repeated once instead of twice.
    if (L->status & LREQ_STATUS_RETRY_ONCE) tries = 1;
  }
  free_logical_request(L);
  return status_of(status);
}

u32 engine_run_non_blocking(const engine_job& job, engine_build build,
                            u32 (*callback)(logical_request*, void*, u32)) {
  logical_request* L = alloc_logical_request();
  if (!L) return COC_NOT_POSSIBLE;
  L->status = 0;
  L->retry_count = 0;
  coc_chain c;
  const u32 built = build(job, L, &c);
  // Allocated even when the build failed, because the callback needs it to find and free the
  // requests.
  auto* ctx = static_cast<nb_context*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(nb_context)));
  if (ctx) *ctx = {c.head, c.final_request, job.mode, c.buffer};
  L->private_data = ctx;
  if (built == 0 && ctx) {
    L->wake_id = LREQ_WAKE_NONE;
    L->callback = callback;
    schedule_drive_request(c.head, 1);
    // Once scheduled, the chain may already have completed and been freed, so neither L nor the
    // requests may be touched after the call.
    return 0;
  }
  // Refused: nothing was sent, so nothing but this path frees what the build took.
  release_unsent(c.head, c.final_request);
  // Without a context the callback could not find the chain, so it is not run and everything is
  // freed here.
  if (!ctx) {
    free_reads(c.head);
    if (c.final_request) finished_with_physical(L);
    free_logical_request(L);
    return COC_NOT_POSSIBLE;
  }
  // The callback is called directly, so its answer is ignored and L is freed below. With
  // engine_complete as the callback, the reads, the final request and the context are freed there.
  L->status = COC_DIFFERENT;
  (void)callback(L, ctx, COC_DIFFERENT);
  free_logical_request(L);
  return COC_NOT_POSSIBLE;
}

u32 engine_complete(logical_request* L, void* context, u32 status) {
  auto* ctx = static_cast<nb_context*>(context);
  const bool surface = (L->request_type & COC_FLAG_SURFACE) != 0;
  // The modulo keeps the index below COC_MAX_UNITS. The slot is used only for surface runs.
  surface_scan_slot& slot = SurfaceScan.unit[L->unit % COC_MAX_UNITS];
  if (surface) {
    if (status != 0)
      slot.consecutive_clean.store(0, std::memory_order_relaxed);
    else
      slot.consecutive_clean.fetch_add(1, std::memory_order_relaxed);
  }
  bool failed = false;
  if (ctx) {
    for (physical_request* r = ctx->head; r; r = r->next_request)
      if (r->driver_status > DRIVER_STATUS_DATA) failed = true;
    // The statuses are collected in the loop above first, because the reads are gone after this.
    free_reads(ctx->head);
    if (ctx->final_request) {
      if (ctx->final_request->driver_status > DRIVER_STATUS_DATA) failed = true;
      finished_with_physical(L);
    }
  }
  if (surface) {
    // The error is only ever set here, not cleared, and it is stored before the unit's handler is
    // called.
    if (status != 0 || failed) slot.error.store(1, std::memory_order_relaxed);
    bkgnd_drive.handle_completing_non_blocking_surface_io(L->unit);
  }
  if (ctx) __mem_free(MEM_POOL_LPRAM, ctx);
  L->callback = nullptr;
  L->private_data = nullptr;
  // Asks the caller of the callback to free L, so nothing here frees it; its pointers are cleared
  // first because the context no longer exists.
  return CALLBACK_RESULT_FREE;
}

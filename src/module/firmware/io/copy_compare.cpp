// The copy-or-compare engine and the completion of zero checks.
#include "firmware/io/copy_compare.h"

#include <cstring>

#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/io/completion.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/geometry.h"
#include "firmware/io/io_standins.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "kernel/sync.h"

surface_scan_state SurfaceScan;

namespace {

constexpr u32 BLOCK_BYTES = MAP_BLOCK_BYTES;
constexpr u8 NO_GROUP = 255;
constexpr u8 DRIVE_GOOD = 0;
constexpr u8 DRIVE_REBUILD = 2;
constexpr u8 READ_STATUS_RETRY = 0x80;
constexpr u8 XOR_READ_PENDING = 1;
constexpr u32 XFER_XOR_BUFFER_BUSY = 0x4;
constexpr u32 RUN_RETRIES = 3;
constexpr u32 MONITOR_REBUILD_READ_ERRORS = 16;
constexpr u32 ZERO_CHECK_CLEAN_BELOW = 2;

u8 drive_state(const u8* cfg, u8 d) { return cfg[LD_DRIVE_STATE + d]; }

u32 status_of(u32 bits) { return (bits & COC_NOT_POSSIBLE) ? COC_NOT_POSSIBLE : bits; }

// The fields every request of the chain shares.
void shape(physical_request* p, logical_request* L, physical_request* final_request, u8 drive,
           u64 block, u32 count, u8 group, u64 stripe, u32 stripe_length) {
  p->logical = L;
  p->originator_code = ORIG_INTERNAL_COMMAND;
  p->operation_type = DISK_OPERATION;
  preq_set_stripe_operation(p, 0);
  p->unlock_count = 0;
  p->stripe_lock_id = PREQ_STRIPE_LOCK_NONE;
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
  t.buffer_index = nullptr;
  t.datum_staging_buffer_index = nullptr;
  t.sg_offset = 0;
  t.host_sg_flags = 0;  // controller memory
  t.buffer_size = count;
  t.bytes_to_transfer = count * BLOCK_BYTES;
}

void point_at(physical_request* p, void* buffer, u32 count) {
  physical_transfer& t = p->physical_transfer;
  t.sg_array[0] = {reinterpret_cast<u64>(buffer), count * BLOCK_BYTES, 0};
  t.sg_count = 1;
}

// Waits (a tick at a time) until the zero fill that read 0 runs has ended.
void wait_zero_fill(physical_request* head) {
  if (!head) return;
  for (;;) {
    {
      mrv_guard lock;
      if (head->wcxc_transfer_status.sequence_count == 0) return;
    }
    (void)OS_sleep(1);
  }
}

// Buffers the completion path did not free: the chain was never sent.
void release_unsent(physical_request* head, physical_request* final_request) {
  for (physical_request* r = head; r; r = r->next_request) {
    if (r->physical_transfer.buffer_index) XRRAM_Free(static_cast<mem_block_desc*>(r->physical_transfer.buffer_index));
    r->physical_transfer.buffer_index = nullptr;
  }
  if (final_request && final_request->physical_transfer.buffer_index) {
    XRRAM_Free(static_cast<mem_block_desc*>(final_request->physical_transfer.buffer_index));
    final_request->physical_transfer.buffer_index = nullptr;
  }
}

void free_reads(physical_request* head) {
  for (physical_request* r = head; r;) {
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
  return CALLBACK_RESULT_KEPT;
}

struct nb_context {
  physical_request* head;
  physical_request* final_request;
  u32 mode;
  void* buffer;
};
static_assert(sizeof(nb_context) == 32);

}  // namespace

void complete_zero_check(void* v) {
  auto* p = static_cast<physical_request*>(v);
  p->driver_status = p->wcxc_transfer_status.status < ZERO_CHECK_CLEAN_BELOW ? DRIVER_STATUS_GOOD
                                                                             : DRIVER_STATUS_FAILED;
  to_completion_task(p);
}

u32 copy_or_compare_build_ios(u8 unit, u8 target, u8 source, u64 b, u32 n, const u8* cfg,
                              u32 mode, u32 flags, logical_request* L, coc_chain* out) {
  *out = {};
  if (!cfg || !L || n == 0 || n > get_xrram_max_alloc_size_in_sectors() || target >= COC_MAX_DRIVES ||
      source >= COC_MAX_DRIVES)
    return COC_NOT_POSSIBLE;
  const bool compare = mode != COC_MODE_COPY;
  const u8 group = map_drive_to_parity_group(source, cfg);
  const u32 reads = compare ? 2 : 1;
  L->unit = unit;
  L->status = 0;
  L->physical_count = reads + 1;
  L->request_type = flags;
  L->block = map_physical_block_to_stripe_logical_block(b, cfg);
  const u32 df = zbytes::le16(cfg + LD_DISTRIBUTION_FACTOR);
  u32 stripe_length = n;
  const u64 stripe = drive_to_lba_in_stripe(source, cfg, L->block, df ? b % df : 0, &stripe_length);

  physical_request* F = get_physical_from_logical(L);
  shape(F, L, F, target, b, n, group, stripe, stripe_length);
  F->sequence_count = reads;
  mem_block_desc* desc = nullptr;
  void* buffer = XRRAM_Alloc(n, &desc, 1);
  if (!buffer) return COC_NOT_POSSIBLE;
  F->physical_transfer.buffer_index = desc;
  point_at(F, buffer, n);
  if (compare) F->physical_transfer.flags |= XFER_XOR_BUFFER_BUSY;
  out->final_request = F;
  out->buffer = buffer;

  u32 status = 0;
  physical_request* last = nullptr;
  const u8 drives[2] = {source, target};
  for (u32 i = 0; i < reads; ++i) {
    physical_request* r = alloc_physical_request();
    if (!r) {
      status = COC_NOT_POSSIBLE;
      break;
    }
    shape(r, L, F, drives[i], b, n, group, stripe, stripe_length);
    build_cdb(MAP_CMD_READ_10, r, b, n, 0);
    if (compare) {
      mem_block_desc* own = nullptr;
      void* data = XRRAM_Alloc(n, &own, 1);
      if (!data) {
        free_physical_request(r);
        status = COC_NOT_POSSIBLE;
        break;
      }
      r->physical_transfer.buffer_index = own;
      point_at(r, data, n);
      r->xor_read = XOR_READ_PENDING;
      r->parity_buffer_address = buffer;
    } else {
      point_at(r, buffer, n);
    }
    if (last)
      last->next_request = r;
    else
      out->head = r;
    last = r;
    SurfaceScan.drive_scan_block[drives[i]].store(b, std::memory_order_relaxed);
    if (i == 0) {
      if (drive_state(cfg, source) != DRIVE_GOOD) status = COC_NOT_POSSIBLE;
      if (compare) {
        r->wcxc_transfer_status.sequence_count = 1;
        if (XOR_ZeroFill(buffer, n * BLOCK_BYTES, &r->wcxc_transfer_status, 0) != 0) {
          r->wcxc_transfer_status.sequence_count = 0;
          status = COC_NOT_POSSIBLE;
        }
      }
    }
  }
  if (out->head) {
    preq_set_stripe_operation(out->head, 1);
    out->head->unlock_count = 1;
  }
  // The final request writes the buffer to the target, or checks the XOR buffer.
  build_cdb(MAP_CMD_WRITE_10, F, b, n, 0);
  if (compare) F->operation_type = mode == COC_MODE_FIND_MISMATCH ? ZERO_CHECK_OPERATION_FIND_MM : ZERO_CHECK_OPERATION;
  if ((flags & COC_FLAG_REBUILD) && drive_state(cfg, target) != DRIVE_REBUILD) status = COC_NOT_POSSIBLE;
  if (status != 0) wait_zero_fill(out->head);
  return status;
}

u32 copy_or_compare_drives(u8 unit, u8 target, u8 source, u64 b, u32 n, const u8* cfg,
                           u32 mode, u32 flags) {
  if (!cfg || map_drive_to_parity_group(source, cfg) == NO_GROUP) return COC_NOT_POSSIBLE;
  logical_request* L = alloc_logical_request();
  if (!L) return COC_NOT_POSSIBLE;
  const bool compare = mode != COC_MODE_COPY;
  u32 tries = RUN_RETRIES;
  u32 status = 0;
  for (;;) {
    status = 0;
    bool retry = false;
    coc_chain c;
    run_wait wait;
    init_completion(&wait.done);
    L->retry_count = static_cast<u8>(tries);
    const u32 built = copy_or_compare_build_ios(unit, target, source, b, n, cfg, mode, flags, L, &c);
    if (built != 0) {
      release_unsent(c.head, c.final_request);
      free_reads(c.head);
      status = COC_NOT_POSSIBLE;
    } else {
      L->wake_id = LREQ_WAKE_NONE;
      L->callback = run_done;
      L->notify_argument = &wait;
      schedule_drive_request(c.head, 1);
      wait_for_completion(&wait.done);
      L->callback = nullptr;
      L->notify_argument = nullptr;
      for (physical_request* r = c.head; r; r = r->next_request) {
        const u8 ds = r->driver_status;
        if (ds <= DRIVER_STATUS_DATA) continue;
        if (ds & READ_STATUS_RETRY) {
          retry = true;
          flags |= COC_FLAG_RETRY;
        }
        const drive_parms* d = drive_record(r->drive);
        if (!d || !d->drive_present) {
          status |= COC_NOT_POSSIBLE;
        } else if (compare && r->drive == target) {
          status |= COC_TARGET_READ_ERROR;
        } else {
          rebuild_set_read_error(r->drive);
          status |= COC_SOURCE_READ_ERROR;
          if (!compare && (flags & COC_FLAG_REBUILD)) mp_add(r->drive, MONITOR_REBUILD_READ_ERRORS, 1);
        }
      }
      free_reads(c.head);
      if (status == 0 && c.final_request->driver_status > DRIVER_STATUS_DATA)
        status = compare ? COC_DIFFERENT : COC_WRITE_FAILED;
    }
    if (c.final_request) finished_with_physical(L);
    if (!retry || tries <= 1) break;
    --tries;
    if (L->status & LREQ_STATUS_RETRY_ONCE) tries = 1;
  }
  free_logical_request(L);
  return status_of(status);
}

u32 copy_or_compare_non_blocking(u8 unit, u8 target, u8 source, u64 b, u32 n, const u8* cfg,
                                 u32 mode, u32 flags) {
  if (!cfg || map_drive_to_parity_group(source, cfg) == NO_GROUP) return COC_NOT_POSSIBLE;
  logical_request* L = alloc_logical_request();
  if (!L) return COC_NOT_POSSIBLE;
  L->status = 0;
  coc_chain c;
  const u32 built = copy_or_compare_build_ios(unit, target, source, b, n, cfg, mode, flags, L, &c);
  auto* ctx = static_cast<nb_context*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(nb_context)));
  if (ctx) *ctx = {c.head, c.final_request, mode, c.buffer};
  L->private_data = ctx;
  if (built == 0 && ctx) {
    L->wake_id = LREQ_WAKE_NONE;
    L->callback = copy_or_compare_callback;
    schedule_drive_request(c.head, 1);
    return 0;
  }
  // Refused: nothing was sent, so nothing but this path frees what the build took.
  release_unsent(c.head, c.final_request);
  if (!ctx) {
    free_reads(c.head);
    if (c.final_request) finished_with_physical(L);
    free_logical_request(L);
    return COC_NOT_POSSIBLE;
  }
  L->status = COC_DIFFERENT;
  (void)copy_or_compare_callback(L, ctx, COC_DIFFERENT);
  free_logical_request(L);
  return COC_NOT_POSSIBLE;
}

u32 copy_or_compare_callback(logical_request* L, void* context, u32 status) {
  auto* ctx = static_cast<nb_context*>(context);
  const bool surface = (L->request_type & COC_FLAG_SURFACE) != 0;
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
    free_reads(ctx->head);
    if (ctx->final_request) {
      if (ctx->final_request->driver_status > DRIVER_STATUS_DATA) failed = true;
      finished_with_physical(L);
    }
  }
  if (surface) {
    if (status != 0 || failed) slot.error.store(1, std::memory_order_relaxed);
    handle_completing_non_blocking_surface_io(L->unit);
  }
  if (ctx) __mem_free(MEM_POOL_LPRAM, ctx);
  L->callback = nullptr;
  L->private_data = nullptr;
  return CALLBACK_RESULT_FREE;
}

// The parity mapper: each planned piece becomes one chain of drive requests. Reads go straight to
// host memory; a write's new parity is computed in a parity buffer from the new data (moved in
// before anything is scheduled) and the old data or parity its READs bring (XORed in as each READ
// completes); the chain's WRITEs go out only after every READ of it has completed.
#include <algorithm>
#include <atomic>

#include "firmware/hal/hal_dma.h"
#include "firmware/hal/io_complete.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/io/sg_list.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"

u32 parity_mapper_requests = 0;
u32 parity_degraded_read_optimization_hits = 0;

namespace {

constexpr u32 RT_XOR_FROM_HOST = 0x40;
constexpr u32 XFER_STAGING = 0x6;
// A READ of an XOR follow-up that also copies part of its buffer (inline element 2) to the host.
constexpr u32 XFER_HOST_PART = 0x8000;
constexpr u32 XOR_SOURCE = 0;
constexpr u32 XOR_TARGET = 1;
constexpr u32 HOST_PART = 2;

u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

// Whether a write's new data goes into the parity buffer and to its drives straight from the
// request's own buffers, with no staging copy: when the caller asks for it, and for every write
// the host sent whose data lies in the host's buffers. The host keeps such a buffer unchanged
// until the command completes (the transfer rule every plain volume already depends on: RAID 0
// and both copies of a RAID 1 are written from the same buffers), so the parity made from it
// when the chain is built matches what the drives read from it later. Data in controller
// memory (the cache's lines, which new host writes may change while a flush runs) keeps the
// staged copy unless its owner asks otherwise.
bool writes_from_host(const logical_request* L) {
  if (L->request_type & RT_XOR_FROM_HOST) return true;
  return (L->request_type & LREQ_RT_HOST) && !(L->flags & LREQ_FLAG_CONTROLLER_DATA);
}

// A built chain, scheduled by the mapper (the last one only after the count is complete).
struct chain {
  physical_request* head;
  u32 requests;
};

struct piece_context {
  logical_request* L;
  const u8* cfg;
  const unit_geometry& g;
  const parity_call& call;
  bool participate;
  const parity_plan& plan;
  u32 dpg;
};

u32 zero_fill(void* dst, u32 bytes) {
  wcxc_transfer_status done{};
  done.sequence_count = 1;
  if (XOR_ZeroFill(dst, bytes, &done, 0) != HAL_DMA_OK) return 1;
  return done.status;
}

// A request of the piece for one planned op.
physical_request* new_request(const piece_context& c, const parity_op& o) {
  mapped_request_entry e{};
  e.position = c.plan.group * c.dpg + o.position;
  e.member_block = c.plan.row * c.g.strip + o.first;
  e.block_count = o.count;
  e.sg_offset = o.host_offset;
  e.first_strip_count = o.count;
  const u64 stripe = (c.plan.row * std::max<u32>(1, c.cfg[LD_NUM_PARITY_GROUPS]) + c.plan.group) *
                     u64{c.g.blocks_per_row};
  physical_request* p = build_physical_request(e, stripe, c.g, c.L, 0);
  if (!p) return nullptr;
  p->parity_drive = c.g.drive_map[c.plan.group * c.dpg + c.plan.parity_position];
  p->parity_group_number = static_cast<u8>(c.plan.group);
  p->unrotated_drive_index = static_cast<u8>(o.position);
  p->physical_transfer.buffer_size = o.count;
  p->physical_transfer.host_sg_flags = 0;
  p->xor_read = 0;
  build_cdb(o.kind == parity_op_kind::read ? CMD_READ : CMD_WRITE, p, p->block, o.count, 0);
  return p;
}

// The transfer of a request from a controller buffer.
void from_buffer(physical_request* p, void* buffer, u32 blocks) {
  physical_transfer& t = p->physical_transfer;
  t.sg_array[XOR_SOURCE] = {addr(buffer), blocks * LREQ_BLOCK_BYTES, 0};
  t.sg_count = 1;
  t.bytes_to_transfer = blocks * LREQ_BLOCK_BYTES;
  t.flags = (t.flags & (XFER_DATA_IN | XFER_DATA_OUT)) | XFER_STAGING;
}

// A READ into its own staging buffer whose data is XORed into `target` when it completes, as an
// XOR follow-up with one target (which also frees the staging buffer once the XOR is done); the
// plain read-XOR step is left off, or the data would be XORed in twice.
bool xor_read_into(physical_request* p, u32 blocks, u8* target) {
  mem_block_desc* desc = nullptr;
  void* staging = XRRAM_Alloc(blocks, &desc, 1);
  if (!staging) return false;
  physical_transfer& t = p->physical_transfer;
  from_buffer(p, staging, blocks);
  t.datum_staging_buffer_index = desc;
  t.sg_array[XOR_TARGET] = {addr(target), blocks * LREQ_BLOCK_BYTES, 0};
  p->parity_buffer_address = target;
  p->xor_read = 0;
  p->xor_multiply_count = 1;
  return true;
}

void mark_recovered(logical_request* L) {
  mrv_guard g;
  L->status = static_cast<u8>(L->status | LREQ_STATUS_RECOVERED);
}

// Fails every request of a chain that was built but never sent.
void fail_chain(physical_request* head) {
  while (head) {
    physical_request* next = head->next_request;
    head->next_request = nullptr;
    fail_unsent_physical(head);
    head = next;
  }
}

void link(physical_request*& head, physical_request*& tail, physical_request* p) {
  if (tail)
    tail->next_request = p;
  else
    head = p;
  tail = p;
}

chain build_direct(const piece_context& c, const parity_op& o) {
  physical_request* p = new_request(c, o);
  if (!p) return {nullptr, 0};
  mapped_request_entry e{};
  e.block_count = o.count;
  e.sg_offset = o.host_offset;
  e.first_strip_count = o.count;
  p->physical_transfer.flags &= XFER_DATA_IN | XFER_DATA_OUT;
  const bool sliced = build_physical_sgl(p, e, c.g, c.L, 1);
  p->stripe = c.L->block + o.host_offset;
  p->stripe_length = o.count;
  if (c.participate) {
    preq_set_stripe_operation(p, 1);
    p->unlock_count = 1;
    p->sequence = p;
  }
  if (!sliced) {
    fail_unsent_physical(p);
    return {nullptr, 1};
  }
  return {p, 1};
}

// The missing range rebuilt from the other strips' READs into a result buffer, which a host-buffer
// request copies to the host once every READ has contributed.
chain build_rebuilt_read(const piece_context& c) {
  const parity_plan& plan = c.plan;
  mem_block_desc* desc = nullptr;
  auto* result = static_cast<u8*>(XRRAM_Alloc(plan.missing_count, &desc, 1));
  if (!result) return {nullptr, 0};
  (void)zero_fill(result, plan.missing_count * LREQ_BLOCK_BYTES);
  mark_recovered(c.L);
  parity_op copy{};
  copy.position = plan.missing_position;
  copy.first = plan.missing_first;
  copy.count = plan.missing_count;
  physical_request* h = new_request(c, copy);
  if (!h) return {nullptr, 0};
  h->operation_type = HOST_BUFFER_OPERATION;
  from_buffer(h, result, plan.missing_count);
  h->physical_transfer.buffer_index = desc;
  h->physical_transfer.sg_offset = plan.missing_host_offset * LREQ_BLOCK_BYTES;
  h->sequence_count = plan.ops;
  physical_request* head = nullptr;
  physical_request* tail = nullptr;
  u32 built = 1;
  for (u32 i = 0; i < plan.ops; ++i) {
    const parity_op& o = plan.op[i];
    physical_request* r = new_request(c, o);
    if (!r) return {nullptr, built};
    ++built;
    if (!xor_read_into(r, o.count, result + (o.first - plan.missing_first) * LREQ_BLOCK_BYTES)) {
      fail_unsent_physical(r);
      continue;
    }
    if (o.host_count) {
      // A strip the host asked for: its part goes to the host as well.
      physical_transfer& t = r->physical_transfer;
      t.flags |= XFER_HOST_PART;
      t.sg_array[HOST_PART] = {
          t.sg_array[XOR_SOURCE].address + u64{o.host_first} * LREQ_BLOCK_BYTES,
          o.host_count * LREQ_BLOCK_BYTES, 0};
      t.sg_offset = o.host_offset * LREQ_BLOCK_BYTES;
    }
    r->sequence = h;
    link(head, tail, r);
  }
  if (!head) return {nullptr, built};
  head->stripe_length =
      plan.way == parity_way::degraded_read_row ? c.g.blocks_per_row : plan.missing_count;
  if (c.participate) {
    preq_set_stripe_operation(head, 1);
    head->unlock_count = 1;
    h->sequence = h;
  }
  return {head, built};
}

chain build_write(const piece_context& c) {
  const parity_plan& plan = c.plan;
  u32 reads = 0;
  u32 data_writes = 0;
  for (u32 i = 0; i < plan.ops; ++i) {
    const parity_op& o = plan.op[i];
    if (o.kind == parity_op_kind::read)
      ++reads;
    else if (o.role == parity_op_role::data)
      ++data_writes;
  }
  mem_block_desc* pdesc = nullptr;
  auto* parity = static_cast<u8*>(XRRAM_Alloc(plan.parity_count, &pdesc, 1));
  if (!parity) return {nullptr, 0};
  bool zeroed = false;
  if (reads > 0 && data_writes > 1) {
    (void)zero_fill(parity, plan.parity_count * LREQ_BLOCK_BYTES);
    zeroed = true;
  }
  const bool from_host = writes_from_host(c.L);
  physical_request* rhead = nullptr;
  physical_request* rtail = nullptr;
  physical_request* whead = nullptr;
  physical_request* wtail = nullptr;
  physical_request* parity_write = nullptr;
  u32 built = 0;
  bool ok = true;
  bool first_contribution = !zeroed;
  for (u32 i = 0; i < plan.ops; ++i) {
    const parity_op& o = plan.op[i];
    physical_request* r = new_request(c, o);
    if (!r) return {nullptr, built};
    ++built;
    u8* at = parity + (o.first - plan.parity_first) * LREQ_BLOCK_BYTES;
    const u32 bytes = o.count * LREQ_BLOCK_BYTES;
    if (o.kind == parity_op_kind::read) {
      ok = xor_read_into(r, o.count, at) && ok;
      link(rhead, rtail, r);
      continue;
    }
    if (o.role == parity_op_role::parity) {
      from_buffer(r, parity, plan.parity_count);
      r->physical_transfer.buffer_index = pdesc;
      parity_write = r;
      continue;
    }
    const u8 mode = first_contribution ? 0 : SGCOPY_XOR;
    if (from_host) {
      ok = MEM_SGHostCopy(c.L, addr(at), bytes, o.host_offset * LREQ_BLOCK_BYTES, mode, nullptr) ==
               0 &&
           ok;
      mapped_request_entry e{};
      e.block_count = o.count;
      e.sg_offset = o.host_offset;
      e.first_strip_count = o.count;
      r->physical_transfer.flags &= XFER_DATA_IN | XFER_DATA_OUT;
      ok = build_physical_sgl(r, e, c.g, c.L, 1) && ok;
    } else {
      mem_block_desc* sdesc = nullptr;
      void* staging = XRRAM_Alloc(o.count, &sdesc, 1);
      if (!staging) {
        ok = false;
      } else {
        from_buffer(r, staging, o.count);
        r->physical_transfer.buffer_index = sdesc;
        // One pass over the host data stages it and feeds the parity buffer (a copy for the first
        // contribution, an XOR for the others), both from the same read, so the parity always
        // matches what the WRITE sends.
        ok = MEM_SGHostMulticast(
                 c.L, addr(staging), addr(at), bytes, o.host_offset * LREQ_BLOCK_BYTES,
                 first_contribution ? 0 : SGMULTI_XOR_SECOND, 0, nullptr, r, 0) == 0 &&
             ok;
      }
    }
    first_contribution = false;
    if (c.participate) r->sequence = r;
    link(whead, wtail, r);
  }
  if (parity_write) {
    if (c.participate) parity_write->sequence = parity_write;
    link(whead, wtail, parity_write);
  } else {
    XRRAM_Free(pdesc);  // a write without parity
  }
  if (!whead) {
    fail_chain(rhead);
    return {nullptr, built};
  }
  whead->sequence_count = reads;
  for (physical_request* r = rhead; r; r = r->next_request) r->sequence = whead;
  physical_request* head = rhead ? rhead : whead;
  const u64 stripe = whead->stripe;
  head->stripe = stripe;
  head->stripe_length = c.g.blocks_per_row;
  if (c.participate) {
    preq_set_stripe_operation(head, 1);
    head->unlock_count = static_cast<u8>(data_writes + (parity_write ? 1 : 0));
  }
  if (!ok) {
    // A buffer that could not be filled would write wrong data or parity: nothing is sent.
    fail_chain(rhead);
    fail_chain(whead);
    return {nullptr, built};
  }
  return {head, built};
}

}  // namespace

u32 parity_mapper(logical_request* L, const u8* cfg) {
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g)) return 0;
  const parity_call call = parity_call_of(L, cfg);
  const bool participate = call.write ? call.lock
                                      : call.lock && load_relaxed(IoPathVars.expand_running) &&
                                            L->unit == load_relaxed(IoPathVars.locked_io_unit);
  std::atomic_ref<u32>(L->physical_count).store(~0u, std::memory_order_release);
  std::atomic_ref<u32>(parity_mapper_requests).fetch_add(1, std::memory_order_relaxed);
  parity_cursor cursor{L->block, L->block_count, 0};
  const u32 dpg = cfg[LD_DRIVES_PER_PARITY_GROUP];
  u32 built = 0;
  parity_plan plan;
  // Each chain is scheduled once the next one is built, the last one only after the count holds
  // every request: were it sent first, its requests could all complete before the count was
  // added, which would then bring the count to zero with no one left to complete the request.
  chain pending{nullptr, 0};
  while (cursor.remaining > 0) {
    parity_plan_piece(cfg, call, &cursor, &plan);
    // Requests are mapped in PARSE and, for an expansion's windows, in BKGND: the hint is one
    // word written and read whole.
    if (L->unit < IO_MAX_UNITS)
      std::atomic_ref<u64>(ldd[L->unit].last_parity_stripe).store(plan.row, std::memory_order_relaxed);
    if (plan.blocks == 0) break;  // a geometry the checks let through would never advance
    const piece_context c{L, cfg, g, call, participate, plan, dpg};
    chain built_now{nullptr, 0};
    switch (plan.way) {
      case parity_way::read:
        built_now = build_direct(c, plan.op[0]);
        break;
      case parity_way::write_without_parity:
        mark_recovered(L);
        built_now = build_direct(c, plan.op[0]);
        break;
      case parity_way::degraded_read_row:
        std::atomic_ref<u32>(parity_degraded_read_optimization_hits)
            .fetch_add(1, std::memory_order_relaxed);
        built_now = build_rebuilt_read(c);
        break;
      case parity_way::regenerated_read:
        built_now = build_rebuilt_read(c);
        break;
      case parity_way::backed_out_write:
      case parity_way::reconstruct_write:
        built_now = build_write(c);
        break;
    }
    built += built_now.requests;
    if (pending.head) schedule_drive_request(pending.head, call.lock ? 1 : 0);
    pending = built_now;
  }
  const u32 before =
      std::atomic_ref<u32>(L->physical_count).fetch_add(built + 1, std::memory_order_acq_rel);
  if (pending.head)
    schedule_drive_request(pending.head, call.lock ? 1 : 0);
  else if (before + built + 1 == 0)
    logical_request_complete(L);  // every request it built has completed already
  return 0;
}

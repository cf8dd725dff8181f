// Mirrored units: the mapper. A read piece goes to one copy chosen by the balancing; a write
// piece goes to every copy, the copies chained behind the piece's own request so that one stripe
// lock covers them all.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "firmware/io/drive_schedule.h"
#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/sg_list.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/os_services.h"

namespace {

constexpr u32 PIECE_BLOCKS_PER_PRIMARY = 1024;
constexpr u32 TAIL_BLOCKS_PER_PRIMARY = 16;
constexpr u8 STRIPE_OPERATION_MASK = 3;

bool is_read(u8 command) { return command == CMD_READ || command == hw::SCSI_READ_10; }

bool round_robin(const u8* cfg) {
  const u8 mix = cfg[LD_DRIVE_TYPE_MIX_ALLOWANCE];
  return mix == MIRROR_MIX_ROUND_ROBIN_A || mix == MIRROR_MIX_ROUND_ROBIN_B;
}

u32 choose_copy(const mapped_request_entry& e, const u8* cfg) {
  return round_robin(cfg) ? rr_load_balance(e.position, cfg)
                          : hdd_load_balance(e.position, e.member_block, e.block_count, cfg);
}

// Ends a chain that cannot be sent. It never took a stripe lock, so none of its requests may
// release one.
void fail_chain(physical_request* head) {
  for (physical_request* r = head; r;) {
    physical_request* next = r->next_request;
    r->next_request = nullptr;
    r->sequence = nullptr;
    preq_set_stripe_operation(r, 0);
    fail_unsent_physical(r);
    r = next;
  }
}

// A staging buffer shared by `users` requests (each completion frees it once); null when the
// transfer memory cannot hold it, and the piece then goes from host memory.
void* stage_buffer(u32 blocks, u32 users, mem_block_desc** desc) {
  if (blocks == 0 || blocks > get_xrram_max_alloc_size_in_sectors()) return nullptr;
  return XRRAM_Alloc(blocks, desc, users);
}

void point_at_buffer(physical_request* p, mem_block_desc* desc, u32 bytes) {
  physical_transfer& t = p->physical_transfer;
  t.bytes_to_transfer = bytes;
  t.host_sg_flags = 0;  // controller memory: the drive layer translates the addresses
  t.buffer_index = desc;
}

// Copies the host data into the buffer; the head's transfer status hears the end, and the
// scheduler holds the chain until then. A copy that could not be started whole is waited out
// (the buffer must not be freed under a running transfer) and the chain fails.
bool start_stage_copy(logical_request* L, void* buffer, u32 blocks, u32 sg_offset_blocks,
                      physical_request* head) {
  wcxc_transfer_status& st = head->wcxc_transfer_status;
  st.sequence_count = 0;
  st.sequence_num = 0;
  const u16 r = MEM_SGHostCopy(L, reinterpret_cast<u64>(buffer), blocks * LREQ_BLOCK_BYTES,
                               sg_offset_blocks * LREQ_BLOCK_BYTES, SGCOPY_ASYNC, &st);
  if (r == 0) return true;
  for (;;) {
    {
      mrv_guard lock;
      if (st.sequence_count == 0) break;
    }
    (void)OS_sleep(1);
  }
  return false;
}

// The elements of one member's blocks inside a multi-row staging buffer, which holds the piece
// as the host sent it: the member's strips lie a row apart. Answers the element count, or 0 when
// they do not fit the request's inline list.
u32 staged_elements(const mapped_request_entry& e, u32 piece_offset, const unit_geometry& g,
                    u64 buffer, sg_descriptor* out) {
  const u32 o = static_cast<u32>(e.member_block & (g.strip - 1));
  const u32 k = e.block_count;
  const u64 start = buffer + static_cast<u64>(e.sg_offset - piece_offset) * LREQ_BLOCK_BYTES;
  if (o + k <= g.strip) {
    if (out) out[0] = {start, k * LREQ_BLOCK_BYTES, 0};
    return 1;
  }
  u32 n = 0;
  u32 left = k;
  u64 at = start;
  u32 length = g.strip - o;
  u64 step = static_cast<u64>(g.blocks_per_row - o) * LREQ_BLOCK_BYTES;
  while (left > 0) {
    if (n == PREQ_SG_INLINE) return 0;
    length = std::min(length, left);
    if (out) out[n] = {at, length * LREQ_BLOCK_BYTES, 0};
    ++n;
    left -= length;
    at += step;
    step = static_cast<u64>(g.blocks_per_row) * LREQ_BLOCK_BYTES;
    length = g.strip;
  }
  return n;
}

}  // namespace

u32 raid1_first_piece_blocks(u32 primary, u32 copies, u32 blocks_per_row, u32 count, bool read,
                             bool stage) {
  u32 piece = count;
  // A large read is shared between the copies.
  if (read && count > blocks_per_row && copies > 1) piece = std::max<u32>(count / copies, 1);
  const u32 cap = primary * PIECE_BLOCKS_PER_PRIMARY;
  if (piece > cap + MAP_FIRST_PIECE_SLACK_BLOCKS) piece = cap;
  if (!read && stage) {
    const u32 safe = get_max_safe_parity_stripe_blocks();
    if (safe != 0) piece = std::min(piece, safe);
  }
  return piece;
}

u32 raid1_next_piece_blocks(u32 primary, u32 previous, u32 remaining) {
  return remaining <= previous + primary * TAIL_BLOCKS_PER_PRIMARY ? remaining : previous;
}

physical_request* chain_mirrored_write(physical_request* r, u8 stripe_operation, const u8* cfg,
                                       u32 position) {
  const bool had_successor = r->next_request != nullptr;
  physical_request* end = nullptr;
  constexpr size_t from = offsetof(physical_request, originator_code);
  constexpr size_t to = offsetof(physical_request, iop_sense_byte_0);
  u32 p = position;
  while (raid1_next_drive_in_mirror(&p, cfg) == 0) {
    physical_request* c = alloc_physical_request();
    if (!c) break;  // only when the firmware is stopping
    std::memcpy(reinterpret_cast<u8*>(c) + from, reinterpret_cast<const u8*>(r) + from, to - from);
    physical_transfer& t = c->physical_transfer;
    if (t.sg_count > PREQ_SG_INLINE) {
      // The firmware's list is shared (its last user frees it); the drive layer's is per request.
      (void)OS_AtomicDwordIncrement(static_cast<u32*>(t.sg_ptr));
      t.PAL_sg_ptr = __mem_alloc(
          MEM_POOL_SHRAM, 1,
          (t.sg_count - (PREQ_SG_INLINE - 1)) * static_cast<u32>(sizeof(sg_descriptor)));
    }
    // Only the chain's head waits for staged host data; a copy carries no transfer of its own.
    c->wcxc_transfer_status = {};
    c->drive = cfg[LD_DRIVE_MAP + p];
    c->next_request = r->next_request;
    r->next_request = c;
    c->sequence = stripe_operation ? c : r->sequence;
    if (!end) end = c;
  }
  return had_successor || !end ? r : end;
}

void sched_one_stripe_raid1(const mapped_request* m, u64 logical_block, const u8* cfg,
                            logical_request* L, u8 stripe_operation, u8 use_lock, u8 stage) {
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g)) return;
  const u32 copies = cfg[LD_RAID1];
  const bool read = is_read(L->command);
  u64 block = logical_block;
  for (u32 i = 0; i < m->count; ++i) {
    const mapped_request_entry& e = m->entry[i];
    physical_request* p = build_physical_request(e, block, g, L, stripe_operation);
    if (!p) return;  // only when the firmware is stopping: nothing is served any more
    block += e.block_count;
    mem_block_desc* desc = nullptr;
    void* buffer = stage ? stage_buffer(e.block_count, copies, &desc) : nullptr;
    bool sliced = true;
    if (buffer) {
      point_at_buffer(p, desc, e.block_count * LREQ_BLOCK_BYTES);
      p->physical_transfer.sg_array[0] = {reinterpret_cast<u64>(buffer),
                                          e.block_count * LREQ_BLOCK_BYTES, 0};
      p->physical_transfer.sg_count = 1;
    } else {
      sliced = build_physical_sgl(p, e, g, L, 1);
    }
    build_cdb(L->command, p, p->block, e.block_count, 0);
    if (read) {
      p->drive = cfg[LD_DRIVE_MAP + choose_copy(e, cfg)];
      p->unlock_count = 1;
    } else {
      (void)chain_mirrored_write(p, stripe_operation, cfg, e.position);
      p->unlock_count = static_cast<u8>(copies);
    }
    preq_set_stripe_operation(p, stripe_operation & STRIPE_OPERATION_MASK);
    if (!sliced || (buffer && !start_stage_copy(L, buffer, e.block_count, e.sg_offset, p))) {
      fail_chain(p);
      continue;
    }
    schedule_drive_request(p, use_lock);
  }
}

void sched_multi_stripe_raid1(const mapped_request* m, u64 logical_block, const u8* cfg,
                              logical_request* L, u8 stripe_operation, u32 piece_count, u8 use_lock,
                              u32 piece_offset, u8 stage) {
  unit_geometry g;
  if (!unit_geometry_read(cfg, &g)) return;
  const u32 copies = cfg[LD_RAID1];
  const bool read = is_read(L->command);
  const u32 unlock_total = read ? m->count : copies * m->count;
  // Staged only when every member's part of the buffer fits one inline list.
  bool fits = stage != 0;
  for (u32 i = 0; fits && i < m->count; ++i)
    fits = staged_elements(m->entry[i], piece_offset, g, 0, nullptr) != 0;
  mem_block_desc* desc = nullptr;
  void* buffer = fits ? stage_buffer(piece_count, unlock_total, &desc) : nullptr;
  physical_request* head = nullptr;
  physical_request* end = nullptr;
  bool sliced = true;
  for (u32 i = 0; i < m->count; ++i) {
    const mapped_request_entry& e = m->entry[i];
    physical_request* p = build_physical_request(e, logical_block, g, L, stripe_operation);
    if (!p) return;  // only when the firmware is stopping
    p->stripe_length = piece_count;
    if (end)
      end->next_request = p;
    else
      head = p;
    if (buffer) {
      physical_transfer& t = p->physical_transfer;
      point_at_buffer(p, desc, e.block_count * LREQ_BLOCK_BYTES);
      t.sg_count = staged_elements(e, piece_offset, g, reinterpret_cast<u64>(buffer), t.sg_array);
    } else {
      sliced = build_physical_sgl(p, e, g, L, 0) && sliced;
    }
    build_cdb(L->command, p, p->block, e.block_count, 0);
    if (read) {
      p->drive = cfg[LD_DRIVE_MAP + choose_copy(e, cfg)];
      end = p;
    } else {
      end = chain_mirrored_write(p, stripe_operation, cfg, e.position);
    }
  }
  if (!head) return;
  preq_set_stripe_operation(head, stripe_operation & STRIPE_OPERATION_MASK);
  head->unlock_count = static_cast<u8>(unlock_total);
  if (!sliced || (buffer && !start_stage_copy(L, buffer, piece_count, piece_offset, head))) {
    fail_chain(head);
    return;
  }
  schedule_drive_request(head, use_lock);
}

u32 multiblock_mapper_raid1(logical_request* L, const u8* cfg) {
  unit_geometry g;
  mirror_shape s;
  if (!unit_geometry_read(cfg, &g) || !mirror_shape_read(cfg, &s)) return 0;
  const bool read = is_read(L->command);
  const bool lockless = (L->request_type & REQUEST_NO_LOCK) != 0;
  u8 stripe_operation = 0;
  u8 stage = 0;
  u32 multiplier = 1;
  if (read) {
    stripe_operation = !lockless && load_relaxed(IoPathVars.expand_running) &&
                               load_relaxed(IoPathVars.locked_io_unit) == L->unit
                           ? 1
                           : 0;
  } else {
    stripe_operation = lockless ? 0 : 1;
    multiplier = s.copies;
    stage = (L->request_type & LREQ_RT_HOST_DATA) &&
                    (load_relaxed(IoPathVars.misc_cfg_flags) & MISC_CFG_STAGE_MIRROR_WRITES)
                ? 1
                : 0;
  }
  const u8 use_lock = lockless ? 0 : 1;
  const u32 total = L->block_count;
  u32 piece = raid1_first_piece_blocks(s.primary, s.copies, g.blocks_per_row, total, read, stage);
  auto schedule = [&](const mapped_request& m, u64 block, u32 blocks, u32 offset) {
    if (m.one_stripe)
      sched_one_stripe_raid1(&m, block, cfg, L, stripe_operation, use_lock, stage);
    else
      sched_multi_stripe_raid1(&m, block, cfg, L, stripe_operation, blocks, use_lock, offset,
                               stage);
  };
  mapped_request m;
  if (piece >= total) {
    map_logical_request(&m, L->block, total, 0, g);
    L->physical_count = multiplier * m.count;
    schedule(m, L->block, total, 0);
    return 0;
  }
  // Completions of earlier pieces may run while later ones are mapped: the count stays far from
  // zero until the last piece adds the true total plus one.
  L->physical_count = ~0u;
  u32 done = 0;
  u32 requests = 0;
  for (;;) {
    map_logical_request(&m, L->block + done, piece, done, g);
    requests += multiplier * m.count;
    if (total - done == piece)
      std::atomic_ref<u32>(L->physical_count).fetch_add(requests + 1, std::memory_order_acq_rel);
    schedule(m, L->block + done, piece, done);
    if (total - done <= piece) break;
    done += piece;
    piece = raid1_next_piece_blocks(s.primary, piece, total - done);
  }
  return 0;
}

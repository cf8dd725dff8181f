#include "firmware/io/map_request.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "firmware/io/drive_schedule.h"
#include "firmware/io/io_path.h"
#include "firmware/io/sg_list.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/io_engine.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

bool is_read(u8 c) { return c == CMD_READ || c == hw::SCSI_READ_10; }
bool is_write(u8 c) { return c == hw::SCSI_WRITE_10 || c == CMD_WRITE || c == CMD_WRITE_THROUGH; }

// Host lists carry bus addresses on this platform, as firmware buffers do: the drive layer takes
// every element's address as it is.
constexpr u64 SG_ALL_BUS_ADDRESSES = ~0ull;

// Where a block lies in its row.
struct row_position {
  u32 position;
  u64 member_block;
  u64 row_base;
};

row_position locate(u64 block, const unit_geometry& g) {
  const u64 row = block / g.blocks_per_row;
  const u64 r = block % g.blocks_per_row;
  row_position p;
  p.row_base = row * g.strip;
  p.position = static_cast<u32>(r >> g.strip_shift);
  p.member_block = p.row_base + r - static_cast<u64>(p.position) * g.strip;
  return p;
}

// How the drive layer takes the addresses of the request's list.
u64 list_address_flags(const logical_request* L) {
  return (L->flags & LREQ_FLAG_CONTROLLER_DATA) ? 0 : SG_ALL_BUS_ADDRESSES;
}

// The inline element of a request whose host list is one plain element.
bool single_host_element(const logical_request* L) {
  return host_sg_elements(L) == 1 && L->sg[0].address != SG_DISCARD_ADDRESS;
}

// The slice [done, done + blocks) of the request's host data into `p`.
bool slice_contiguous(physical_request* p, logical_request* L, u64 done_blocks, u32 blocks) {
  physical_transfer& t = p->physical_transfer;
  t.bytes_to_transfer = blocks * LREQ_BLOCK_BYTES;
  t.host_sg_flags = list_address_flags(L);
  // Where the slice starts in the host data, also when one inline element carries it: recovery
  // copies rebuilt data to the host from there.
  t.sg_offset = static_cast<u32>(done_blocks * LREQ_BLOCK_BYTES);
  if (single_host_element(L)) {
    const sg_descriptor& e = L->sg[0];
    if (e.length < (done_blocks + blocks) * LREQ_BLOCK_BYTES) return false;
    t.sg_array[0] = {e.address + done_blocks * LREQ_BLOCK_BYTES, t.bytes_to_transfer, 0};
    t.sg_count = 1;
    return true;
  }
  return build_sg(p, SG_CONTIGUOUS_FIRST, SG_CONTIGUOUS_STRIP, 0);
}

}  // namespace

bool unit_io_takes_lock(const logical_request* L) {
  return L->unit == load_relaxed(IoPathVars.locked_io_unit) && !(L->request_type & REQUEST_NO_LOCK);
}

const u8* request_layout(const logical_request* L) {
  return L->layout ? L->layout : get_logical_data(L->unit);
}

bool unit_geometry_read(const u8* ld, unit_geometry* g) {
  if (!ld || !g) return false;
  g->primary = ld[LD_PRIMARY_DRIVE_COUNT];
  g->physical = ld[LD_PHYSICAL_DRIVE_COUNT];
  g->strip = zbytes::le16(ld + LD_DISTRIBUTION_FACTOR);
  g->blocks_per_row = zbytes::le32(ld + LD_BLOCKS_PER_ROW);
  g->offset_to_data = zbytes::le64(ld + LD_OFFSET_TO_DATA);
  g->blocks_per_drive = zbytes::le64(ld + LD_BLOCKS_PER_DRIVE);
  g->fault_tolerance = ld[LD_FAULT_TOLERANCE_MODE];
  g->drive_map = ld + LD_DRIVE_MAP;
  if (g->primary == 0 || g->physical == 0 || g->primary > g->physical ||
      g->physical > MAP_MAX_MEMBERS)
    return false;
  if (g->strip == 0 || !std::has_single_bit(g->strip)) return false;
  g->strip_shift = static_cast<u32>(std::countr_zero(g->strip));
  for (u32 m = 0; m < g->physical; ++m)
    if (g->drive_map[m] >= MAP_MAX_MEMBERS) return false;
  return true;
}

u32 unit_strip_skip_bytes(const unit_geometry& g) {
  return (g.primary - 1) * g.strip * LREQ_BLOCK_BYTES;
}

void map_logical_request(mapped_request* m, u64 block, u32 count, u32 sg_offset,
                         const unit_geometry& g) {
  const u32 n = g.primary;
  const u32 strip = g.strip;
  row_position at = locate(block, g);
  m->count = 1;
  m->one_stripe = 1;
  mapped_request_entry& first = m->entry[0];
  first.position = at.position;
  first.member_block = at.member_block;
  first.sg_offset = sg_offset;
  if (n == 1 || (count < strip && at.member_block + count <= at.row_base + strip)) {
    first.block_count = count;
    first.first_strip_count = count;
    return;
  }
  first.block_count = static_cast<u32>(at.row_base + strip - at.member_block);
  first.first_strip_count = first.block_count;
  u32 left = count - first.block_count;
  u32 position = at.position;
  u64 base = at.row_base;
  while (left > 0 && m->count < n) {
    const mapped_request_entry& prev = m->entry[m->count - 1];
    if (++position == n) {
      position = 0;
      base += strip;
      m->one_stripe = 0;
    }
    mapped_request_entry& e = m->entry[m->count];
    e.position = position;
    e.member_block = base;
    e.block_count = std::min(left, strip);
    e.sg_offset = prev.sg_offset + prev.block_count;
    e.first_strip_count = strip;
    left -= e.block_count;
    ++m->count;
  }
  if (left > 0) {
    m->one_stripe = 0;
    for (u32 i = 0; left > 0; i = (i + 1) % n) {
      const u32 take = std::min(left, strip);
      m->entry[i].block_count += take;
      left -= take;
    }
  }
}

void prepare_physical_request(physical_request* p, logical_request* L) {
  p->logical = L;
  p->originator_code = ORIG_HOST_IO;
  p->operation_type = DISK_OPERATION;
  p->xor_multiply_count = 0;
  p->wcxc_transfer_status.sequence_count = 0;
  p->next_request = nullptr;
  p->sequence = nullptr;
  p->driver_status = DRIVER_STATUS_GOOD;
  p->iop_error = IOP_ERR_DONE;
  p->stripe_reject = 0;
  p->unlock_count = 0;
  p->stripe_lock_id = STRIPE_LOCK_NONE;
  physical_transfer& t = p->physical_transfer;
  t.buffer_index = nullptr;
  t.sg_offset = 0;
  t.sg_ptr = nullptr;
  t.PAL_sg_ptr = nullptr;
  t.sg_count = 0;
}

physical_request* build_physical_request(const mapped_request_entry& entry, u64 logical_block,
                                         const unit_geometry& g, logical_request* L,
                                         u8 with_sequence) {
  physical_request* p = alloc_or_get_physical_request(L);
  if (!p) return nullptr;
  prepare_physical_request(p, L);
  p->drive = g.drive_map[entry.position];
  p->stripe = logical_block;
  p->block = entry.member_block + g.offset_to_data;
  p->stripe_length = entry.block_count;
  p->sequence = with_sequence ? p : nullptr;
  return p;
}

bool build_physical_sgl(physical_request* p, const mapped_request_entry& entry,
                        const unit_geometry& g, logical_request* L, u8 inline_allowed) {
  physical_transfer& t = p->physical_transfer;
  t.buffer_index = nullptr;
  t.bytes_to_transfer = entry.block_count * LREQ_BLOCK_BYTES;
  t.host_sg_flags = list_address_flags(L);
  // Where the entry starts in the host data, also when one inline element carries it: a failed
  // read's rebuilt data is copied to the host from there.
  t.sg_offset = entry.sg_offset * LREQ_BLOCK_BYTES;
  if (inline_allowed && single_host_element(L)) {
    const sg_descriptor& e = L->sg[0];
    const u64 from = static_cast<u64>(entry.sg_offset) * LREQ_BLOCK_BYTES;
    if (e.length < from + t.bytes_to_transfer) return false;
    t.sg_array[0] = {e.address + from, t.bytes_to_transfer, 0};
    t.sg_count = 1;
    return true;
  }
  return build_sg(p, entry.first_strip_count, static_cast<u16>(g.strip), unit_strip_skip_bytes(g));
}

void build_cdb(u8 command, physical_request* p, u64 lba, u32 count, u32 flags) {
  const bool read = is_read(command);
  if (!read && !is_write(command)) {
    sob_alert("build_cdb: Command not supported. command 0x%X\n", command);
    return;
  }
  // The 10-byte form while the range and the block after it are addressable in 32 bits; the
  // 16-byte form takes every other range, so the build cannot fail.
  (void)preq_set_rw_cdb_smallest(p, read ? hw::scsi_rw_kind::read : hw::scsi_rw_kind::write,
                                 hw::SCSI_FORM_10 | hw::SCSI_FORM_16, lba, count);
  p->physical_transfer.flags = flags | (read ? XFER_DATA_IN : XFER_DATA_OUT);
}

void fail_unsent_physical(physical_request* p) {
  p->driver_status = DRIVER_STATUS_FAILED;
  p->iop_error = IOP_ERR_NO_PATH;
  p->physical_transfer.sg_count = 0;
  physical_request_complete(p);
}

u32 direct_mapper(logical_request* L, const u8* ld) {
  unit_geometry g;
  if (!unit_geometry_read(ld, &g) || g.blocks_per_drive == 0) return 0;
  const bool take_lock = unit_io_takes_lock(L);
  const bool moving = take_lock && load_relaxed(IoPathVars.expand_running);
  // A write to a two-way mirror goes to the member and to its mirror, the member p positions on.
  const u32 copies =
      (g.fault_tolerance == RIS_FT_RAID1 && is_write(L->command) && g.physical >= 2 * g.primary)
          ? 2
          : 1;
  u64 member = L->block / g.blocks_per_drive;
  u64 in_member = L->block % g.blocks_per_drive;
  // Every piece is counted before the first is scheduled, so that no completion can find the
  // count reached while pieces are still to come.
  u32 pieces = 0;
  for (u64 c = in_member, left = L->block_count; left > 0; c = 0) {
    const u64 piece = std::min<u64>(left, g.blocks_per_drive - c);
    left -= piece;
    ++pieces;
  }
  if (member + pieces > g.primary) return 0;
  L->physical_count = pieces * copies;
  u64 done = 0;
  for (u32 i = 0; i < pieces; ++i, ++member, in_member = 0) {
    const u32 piece =
        static_cast<u32>(std::min<u64>(L->block_count - done, g.blocks_per_drive - in_member));
    for (u32 copy = 0; copy < copies; ++copy) {
      physical_request* p = alloc_or_get_physical_request(L);
      if (!p) return 0;  // only when the firmware is stopping: nothing is served any more
      prepare_physical_request(p, L);
      const bool sliced = slice_contiguous(p, L, done, piece);
      build_cdb(L->command, p, in_member + g.offset_to_data, piece, 0);
      p->block = in_member + g.offset_to_data;
      p->stripe = in_member;
      p->stripe_length = piece;
      preq_set_stripe_operation(p, moving ? 1 : 0);
      if (moving) {
        p->unlock_count = 1;
        p->sequence = p;
      }
      p->drive = g.drive_map[member + copy * g.primary];
      if (!sliced) {
        fail_unsent_physical(p);
        continue;
      }
      schedule_drive_request(p, take_lock ? 1 : 0);
    }
    done += piece;
  }
  return 0;
}

mapped_block_layout* no_req_multiblock_mapper(const u8* ld, u64 block, u32 count) {
  unit_geometry g;
  if (!unit_geometry_read(ld, &g)) return nullptr;
  auto* out = static_cast<mapped_block_layout*>(
      __mem_alloc(MEM_POOL_LPRAM, 1, static_cast<u32>(sizeof(mapped_block_layout))));
  if (!out) return nullptr;
  std::memset(out, 0, sizeof *out);
  row_position at = locate(block, g);
  const u32 n = g.primary;
  auto add = [&](u32 position, u64 start, u32 blocks) {
    const u8 d = g.drive_map[position];
    if (out->count[d] == 0) out->start[d] = start + g.offset_to_data;
    out->count[d] += blocks;
  };
  u32 first = count;
  if (n != 1 && !(count < g.strip && at.member_block + count <= at.row_base + g.strip))
    first = static_cast<u32>(at.row_base + g.strip - at.member_block);
  add(at.position, at.member_block, first);
  u32 left = count - first;
  u32 position = at.position;
  u64 base = at.row_base;
  while (left > 0) {
    if (++position == n) {
      position = 0;
      base += g.strip;
    }
    const u32 take = std::min(left, g.strip);
    add(position, base, take);
    left -= take;
  }
  if (g.fault_tolerance == RIS_FT_RAID1 || g.fault_tolerance == RIS_FT_NWAY) {
    // Copy k of position i is the member at i + k x primary.
    for (u32 i = 0; i < n; ++i) {
      const u8 d = g.drive_map[i];
      for (u32 mirror = i + n; mirror < g.physical; mirror += n) {
        const u8 md = g.drive_map[mirror];
        out->start[md] = out->start[d];
        out->count[md] = out->count[d];
      }
    }
  }
  return out;
}

void print_mapped_request(const mapped_request* m) {
  UART_Print(0, "Mapped Request (%p)\n", static_cast<const void*>(m));
  UART_Print(0, "  Drive count = %u\n", m->count);
  UART_Print(0, "  One Stripe  = %u\n", m->one_stripe);
  const u32 shown = std::min(m->count, MAP_MAX_MEMBERS);
  for (u32 i = 0; i < shown; ++i) {
    const mapped_request_entry& e = m->entry[i];
    UART_Print(0, "  Drive Data %u\n", i);
    UART_Print(0, "    Drive                = D%03u\n", e.position);
    UART_Print(0, "    Block Address        = 0x%llx\n",
               static_cast<unsigned long long>(e.member_block));
    UART_Print(0, "    Block Count          = %u\n", e.block_count);
    UART_Print(0, "    SG Offset            = %u\n", e.sg_offset);
    UART_Print(0, "    Initial strip offset = %u\n", e.first_strip_count);
  }
}

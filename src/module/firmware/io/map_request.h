// Mapping logical requests to drive requests: the position of a block in a striped unit, the
// per-member pieces of a block range (map_logical_request), the builders every mapper uses
// (build_physical_request, build_physical_sgl, build_cdb), the mapper of units without striping
// (direct_mapper) and the mapper that only reports the drive ranges (no_req_multiblock_mapper).
//
// Unit geometry comes from the configuration record (`logical_data`); unit_geometry_usable
// checks every field a mapper divides by or indexes with before any mapper runs.
//
// Locking: none of its own; the mappers run in the task executing the request, without
// spinlocks held (the request pools may wait).
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

inline constexpr u32 MAP_MAX_MEMBERS = 32;
inline constexpr u32 MAP_FIRST_PIECE_SLACK_BLOCKS = 16;  // a first piece may pass its cap by this

// Commands of build_cdb: the logical codes CMD_READ, CMD_WRITE and CMD_WRITE_THROUGH
// (runtime/logical_request.h), and hw::SCSI_READ_10 and hw::SCSI_WRITE_10.
// physical_transfer.flags
inline constexpr u32 XFER_DATA_OUT = 0x1;
inline constexpr u32 XFER_DATA_IN = 0x2;

// request_type bit of a request that needs no stripe lock.
inline constexpr u32 REQUEST_NO_LOCK = 0x8000;

struct mapped_request_entry {
  u32 position;      // member position, 0..n-1
  u64 member_block;  // block in the member's data area (without offset_to_data)
  u32 block_count;
  u32 sg_offset;          // blocks from the start of the logical request's data
  u32 first_strip_count;  // blocks of the entry in its first strip
};

struct mapped_request {
  u32 count;
  u8 one_stripe;  // 1 while every entry lies in the first row touched
  mapped_request_entry entry[MAP_MAX_MEMBERS];
};

// Per drive index: the first drive block and the block count (0: not touched).
struct mapped_block_layout {
  u64 start[MAP_MAX_MEMBERS];
  u32 count[MAP_MAX_MEMBERS];
};
static_assert(sizeof(mapped_block_layout) == 384);

// The geometry of one unit configuration, read once.
struct unit_geometry {
  u32 primary;      // members holding data
  u32 physical;     // all members
  u32 strip;        // distribution_factor, blocks
  u32 strip_shift;  // log2(strip)
  u32 blocks_per_row;
  u64 offset_to_data;
  u64 blocks_per_drive;
  u8 fault_tolerance;
  const u8* drive_map;
};

// Reads the geometry; false when a field the mappers rely on is out of range (member counts
// 1..32 with data members no more than members, a power-of-two strip, a row of primary strips,
// members' device indexes below 32).
bool unit_geometry_read(const u8* logical_data, unit_geometry* out);

// A request of the unit whose I/O must take stripe locks (a rebuild, expansion or media check
// works on it), unless it asks for none.
bool unit_io_takes_lock(const logical_request* request);
// The layout a volume request was mapped with (the one chosen while the unit's data moves),
// else the unit's.
const u8* request_layout(const logical_request* request);

// The bytes of host data between two strips of one member: the other data members' strips.
u32 unit_strip_skip_bytes(const unit_geometry& g);

void map_logical_request(mapped_request* m, u64 block, u32 count, u32 sg_offset,
                         const unit_geometry& g);

// The fields every physical request of a host read or write starts with: its logical request,
// host I/O to a disk, no sequence, no XOR, no stripe lock, an empty transfer.
void prepare_physical_request(physical_request* preq, logical_request* request);

// A physical request for one entry: from the logical request's own record first, then the pool.
physical_request* build_physical_request(const mapped_request_entry& entry, u64 logical_block,
                                         const unit_geometry& g, logical_request* request,
                                         u8 with_sequence);

// The entry's slice of the host list (strided when it spans several strips). false: the host
// list does not cover it.
[[nodiscard]] bool build_physical_sgl(physical_request* preq, const mapped_request_entry& entry,
                                      const unit_geometry& g, logical_request* request,
                                      u8 inline_allowed);

// READ/WRITE(10) when the range fits 32 bits and the count 16, else READ/WRITE(16); the request's
// block and block_count are set with it.
void build_cdb(u8 command, physical_request* preq, u64 lba, u32 count, u32 flags);

// Maps a request of a unit without striping (data_distribution_mode 1). A RAID 1 write also
// writes every piece to the piece's mirror member.
u32 direct_mapper(logical_request* request, const u8* logical_data);

// The drive ranges of a block range, allocated from the byte pool (the caller frees it); null
// when the unit's geometry is unusable.
mapped_block_layout* no_req_multiblock_mapper(const u8* logical_data, u64 block, u32 count);

void print_mapped_request(const mapped_request* m);

// Ends a physical request that cannot be sent (its host list falls short) through the
// completion road, as failed.
void fail_unsent_physical(physical_request* preq);

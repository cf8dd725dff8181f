// Drive command blocks and the per-member pieces of a block range, against values worked out by
// hand from the striping rules.
#include <cstring>
#include <vector>

#include "firmware/io/map_request.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "mem_test.h"

namespace {

struct map_test : memtest::mem_test {};

// Reads n bytes most significant first, as SCSI command blocks store their fields: 12 34 gives
// 0x1234. With n above 8 the leading bytes would be shifted out of the result.
u64 be(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The ten-byte form holds a 32-bit block and a 16-bit count, so the rows sit on both sides of each
// limit. Block 0xFFFFFFFE plus 1 ends at 0xFFFFFFFF and still fits, while one block further ends
// at 2^32 and takes sixteen bytes although the start itself would fit. Likewise 65535 blocks fit
// and 65536 do not.
TEST_F(map_test, build_cdb_takes_the_ten_byte_form_only_while_block_and_count_fit_it) {
  struct row {
    u8 command;
    u64 lba;
    u32 count;
    u8 opcode;
    u8 length;
    u32 flags;
  };
  const row rows[] = {
      {CMD_READ, 0xFFFFFFFE, 1, 0x28, 10, XFER_DATA_IN},
      {CMD_READ, 0xFFFFFFFF, 1, 0x88, 16, XFER_DATA_IN},  // the end reaches 2^32
      {CMD_WRITE, 0x1000, 65535, 0x2A, 10, XFER_DATA_OUT},
      {CMD_WRITE, 0x1000, 65536, 0x8A, 16, XFER_DATA_OUT},
      {CMD_WRITE_THROUGH, 0x123456789A, 8, 0x8A, 16, XFER_DATA_OUT},
      {hw::SCSI_READ_10, 0, 1, 0x28, 10, XFER_DATA_IN},
      {hw::SCSI_WRITE_10, 7, 3, 0x2A, 10, XFER_DATA_OUT},
  };
  for (const row& r : rows) {
    physical_request p{};
    // Filling with a nonzero byte makes the zero checks below mean something: a reserved or
    // control byte that build_cdb left unwritten would still read 0xEE.
    std::memset(p.cdb, 0xEE, sizeof p.cdb);
    build_cdb(r.command, &p, r.lba, r.count, 0x4);
    SCOPED_TRACE(testing::Message() << "lba " << r.lba << " count " << r.count);
    EXPECT_EQ(p.cdb[0], r.opcode);
    EXPECT_EQ(p.cdb_length, r.length);
    EXPECT_EQ(p.cdb[1], 0);
    // The direction bit is added to the caller's flags, so the 0x4 passed in has to survive.
    EXPECT_EQ(p.physical_transfer.flags, 0x4u | r.flags);
    if (r.length == 10) {
      EXPECT_EQ(be(p.cdb + 2, 4), r.lba);
      EXPECT_EQ(p.cdb[6], 0);
      EXPECT_EQ(be(p.cdb + 7, 2), r.count);
      EXPECT_EQ(p.cdb[9], 0);
    } else {
      EXPECT_EQ(be(p.cdb + 2, 8), r.lba);
      EXPECT_EQ(be(p.cdb + 10, 4), r.count);
      EXPECT_EQ(p.cdb[14], 0);
      EXPECT_EQ(p.cdb[15], 0);
    }
  }
}

TEST_F(map_test, build_cdb_refuses_other_commands_and_leaves_the_block_alone) {
  physical_request p{};
  std::memset(p.cdb, 0xEE, sizeof p.cdb);
  // A length that neither form uses, so that a write to cdb_length on the refusal path would show.
  p.cdb_length = 6;
  build_cdb(0x35, &p, 0, 1, 0);
  for (u8 b : p.cdb) EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(p.cdb_length, 6);
  EXPECT_EQ(p.physical_transfer.flags, 0u);
  EXPECT_TRUE(log_has("build_cdb: Command not supported. command 0x35"));
}

// A unit configuration with `primary` data members, strip `strip` and the given member count.
std::vector<u8> unit_config(u32 primary, u32 strip, u32 physical = 0, u8 ft = 0) {
  std::vector<u8> ld(LOGICAL_DATA_SIZE, 0);
  // A physical count of 0 stands for a unit without copies or parity, where each member holds
  // data.
  if (!physical) physical = primary;
  ld[LD_PRIMARY_DRIVE_COUNT] = static_cast<u8>(primary);
  ld[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(physical);
  ld[LD_FAULT_TOLERANCE_MODE] = ft;
  ld[LD_DATA_DISTRIBUTION_MODE] = 2;
  zbytes::put_le16(ld.data() + LD_DISTRIBUTION_FACTOR, static_cast<u16>(strip));
  zbytes::put_le32(ld.data() + LD_BLOCKS_PER_ROW, primary * strip);
  zbytes::put_le64(ld.data() + LD_OFFSET_TO_DATA, 2048);
  zbytes::put_le64(ld.data() + LD_BLOCKS_PER_DRIVE, 1u << 20);
  zbytes::put_le64(ld.data() + LD_BLOCKS_ON_VOLUME, static_cast<u64>(primary) << 20);
  ld[LD_NUM_PARITY_GROUPS] = 1;
  // Member m is device 10 + m, so a position can't be mistaken for a device number: position 1
  // must show up as device 11 wherever devices are reported.
  for (u32 m = 0; m < physical; ++m) ld[LD_DRIVE_MAP + m] = static_cast<u8>(10 + m);
  return ld;
}

unit_geometry geometry(const std::vector<u8>& ld) {
  unit_geometry g{};
  // ASSERT_TRUE can't be used in a function that returns a value, so a refusal is recorded here
  // and the caller goes on with g.
  EXPECT_TRUE(unit_geometry_read(ld.data(), &g));
  return g;
}

// The expected values follow from row = block / (members * strip), position = (block mod row size)
// / strip and member block = row * strip + block mod strip. For block 100 on 4 members of strip
// 16: row 1, position 36 / 16 = 2, member block 16 + 4 = 20, with 12 blocks left in that strip.
TEST_F(map_test, map_logical_request_splits_a_range_into_member_pieces_in_rotation_order) {
  struct piece {
    // member_block is relative to the unit's data area: the 2048 blocks of data offset are not in
    // it. count adds up a member's strips from all rows, as they are adjacent on the drive, while
    // first_strip is how much of it comes before the host data jumps to the next row. sg_offset is
    // the block in the host's list where the piece starts.
    u32 position;
    u64 member_block;
    u32 count, sg_offset, first_strip;
  };
  struct row {
    u32 members, strip;
    u64 block;
    u32 count, sg_offset;
    // Set when the range stays in one row, or when a single member holds it all. Blocks 8 to 63 of
    // a 64-block row give 1; eight more blocks wrap to position 0 again and give 0.
    u8 one_stripe;
    std::vector<piece> pieces;
  };
  const row rows[] = {
      // 8 blocks of row 0 and 8 of row 1 on position 0.
      {4,
       16,
       8,
       64,
       0,
       0,
       {{0, 8, 16, 0, 8}, {1, 0, 16, 8, 16}, {2, 0, 16, 24, 16}, {3, 0, 16, 40, 16}}},
      {4,
       16,
       8,
       56,
       0,
       1,
       {{0, 8, 8, 0, 8}, {1, 0, 16, 8, 16}, {2, 0, 16, 24, 16}, {3, 0, 16, 40, 16}}},
      // Inside one strip, with an SG offset carried through.
      {4, 16, 37, 5, 9, 1, {{2, 5, 5, 9, 5}}},
      // From position 2 of row 1 across into row 2: positions 2, 3, 0, 1.
      {4,
       16,
       64 + 32 + 4,
       50,
       0,
       0,
       {{2, 20, 12, 0, 12}, {3, 16, 16, 12, 16}, {0, 32, 16, 28, 16}, {1, 32, 6, 44, 16}}},
      // A whole strip exactly.
      {3, 128, 128, 128, 0, 1, {{1, 0, 128, 0, 128}}},
      // One member takes everything.
      {1, 64, 100, 300, 0, 1, {{0, 100, 300, 0, 300}}},
      // Three rows of three members: each member gets three strips.
      {3, 8, 0, 72, 0, 0, {{0, 0, 24, 0, 8}, {1, 0, 24, 8, 8}, {2, 0, 24, 16, 8}}},
  };
  for (const row& r : rows) {
    const std::vector<u8> ld = unit_config(r.members, r.strip);
    mapped_request m{};
    map_logical_request(&m, r.block, r.count, r.sg_offset, geometry(ld));
    SCOPED_TRACE(testing::Message() << r.members << " members, strip " << r.strip << ", " << r.count
                                    << " blocks from " << r.block);
    EXPECT_EQ(m.one_stripe, r.one_stripe);
    // Must stop the test on a mismatch, since the loop indexes r.pieces by m.count.
    ASSERT_EQ(m.count, r.pieces.size());
    for (u32 i = 0; i < m.count; ++i) {
      EXPECT_EQ(m.entry[i].position, r.pieces[i].position) << i;
      EXPECT_EQ(m.entry[i].member_block, r.pieces[i].member_block) << i;
      EXPECT_EQ(m.entry[i].block_count, r.pieces[i].count) << i;
      EXPECT_EQ(m.entry[i].sg_offset, r.pieces[i].sg_offset) << i;
      EXPECT_EQ(m.entry[i].first_strip_count, r.pieces[i].first_strip) << i;
    }
  }
}

// Each row spoils one field of an otherwise good unit of 4 members and strip 16, so a refusal can
// only come from that field.
TEST_F(map_test, unusable_geometry_is_refused_before_any_mapper_divides_or_indexes_by_it) {
  struct row {
    const char* what;
    u32 at, width;
    u64 value;
  };
  const row rows[] = {
      {"no data members", LD_PRIMARY_DRIVE_COUNT, 1, 0},
      {"more data members than members", LD_PRIMARY_DRIVE_COUNT, 1, 5},
      {"more than 32 members", LD_PHYSICAL_DRIVE_COUNT, 1, 33},
      {"strip 0", LD_DISTRIBUTION_FACTOR, 2, 0},
      {"strip not a power of two", LD_DISTRIBUTION_FACTOR, 2, 96},
      {"member device index 32", LD_DRIVE_MAP + 2, 1, 32},
      {"member device index 255", LD_DRIVE_MAP, 1, 255},
  };
  for (const row& r : rows) {
    std::vector<u8> ld = unit_config(4, 16);
    if (r.width == 1)
      ld[r.at] = static_cast<u8>(r.value);
    else
      zbytes::put_le16(ld.data() + r.at, static_cast<u16>(r.value));
    unit_geometry g{};
    EXPECT_FALSE(unit_geometry_read(ld.data(), &g)) << r.what;
    // The mapper has to make the same check itself, as it is handed the raw configuration rather
    // than a geometry already read.
    EXPECT_EQ(no_req_multiblock_mapper(ld.data(), 0, 1), nullptr) << r.what;
  }
}

TEST_F(map_test, the_no_request_mapper_reports_each_drive_range_and_every_mirror_copy) {
  {
    const std::vector<u8> ld = unit_config(4, 16);
    // Block 84 is 20 blocks into row 1: position 20 / 16 = 1, block 4 of the strip. Unlike
    // map_logical_request, this mapper indexes its result by device number and includes the data
    // offset in start.
    mapped_block_layout* l = no_req_multiblock_mapper(ld.data(), 64 + 20, 1);
    ASSERT_NE(l, nullptr);
    for (u32 d = 0; d < MAP_MAX_MEMBERS; ++d) {
      EXPECT_EQ(l->count[d], d == 11 ? 1u : 0u) << d;  // row 1, position 1, block 4 of its strip
    }
    EXPECT_EQ(l->start[11], 2048u + 16 + 4);
    // The layout comes from the LPRAM pool and belongs to the caller, who has to give it back
    // there.
    __mem_free(MEM_POOL_LPRAM, l);
  }
  {
    // 40 blocks from block 8 on 4 members of strip 16: 8 on position 0, 16 on 1, 16 on 2.
    const std::vector<u8> ld = unit_config(4, 16);
    mapped_block_layout* l = no_req_multiblock_mapper(ld.data(), 8, 40);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count[10], 8u);
    EXPECT_EQ(l->start[10], 2048u + 8);
    EXPECT_EQ(l->count[11], 16u);
    EXPECT_EQ(l->start[11], 2048u);
    EXPECT_EQ(l->count[12], 16u);
    EXPECT_EQ(l->count[13], 0u);
    __mem_free(MEM_POOL_LPRAM, l);
  }
  {
    // RAID 1+0 of 2 x 2: the copy of position i is member i + 2.
    const std::vector<u8> ld = unit_config(2, 16, 4, 2);
    // Block 19 is block 3 of position 1 in row 0, so it lies on member 1 (device 11) and its copy
    // on member 3 (device 13), at the same drive block.
    mapped_block_layout* l = no_req_multiblock_mapper(ld.data(), 16 + 3, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count[11], 1u);
    EXPECT_EQ(l->count[13], 1u);
    EXPECT_EQ(l->start[13], l->start[11]);
    EXPECT_EQ(l->start[11], 2048u + 3);
    EXPECT_EQ(l->count[10], 0u);
    EXPECT_EQ(l->count[12], 0u);
    __mem_free(MEM_POOL_LPRAM, l);
  }
}

TEST_F(map_test, a_mapped_request_prints_its_entries) {
  const std::vector<u8> ld = unit_config(4, 16);
  mapped_request m{};
  // The same 56 blocks as in the mapping test above: four pieces within one row, the last at SG
  // offset 8 + 16 + 16 = 40.
  map_logical_request(&m, 8, 56, 0, geometry(ld));
  print_mapped_request(&m);
  // The address differs from run to run, so only its form is matched.
  EXPECT_TRUE(log_has("^Mapped Request \\(0x[0-9a-f]+\\)$"));
  EXPECT_TRUE(log_has("^  Drive count = 4$"));
  EXPECT_TRUE(log_has("^  One Stripe  = 1$"));
  EXPECT_TRUE(log_has("^  Drive Data 3$"));
  // The number printed is the position, 3, and not the device behind it, which is 13 in this
  // configuration.
  EXPECT_TRUE(log_has("^    Drive                = D003$"));
  EXPECT_TRUE(log_has("^    Block Address        = 0x8$"));
  EXPECT_TRUE(log_has("^    SG Offset            = 40$"));
  EXPECT_TRUE(log_has("^    Initial strip offset = 8$"));
}

}  // namespace

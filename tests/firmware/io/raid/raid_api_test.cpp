// The RAID operations table after start-up and the RAID 0 operations: the piece sizes of the
// mapper, the unit state, the reverse lookup and the constants.
#include <cstring>
#include <memory>
#include <vector>

#include "firmware/io/map_request.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "interface/byteorder.h"
#include "mem_test.h"

namespace {

// Each test gets a freshly built table, because init_raid runs in SetUp over a deliberately
// dirtied one.
struct raid_api_test : memtest::mem_test {
  void SetUp() override {
    mem_test::SetUp();
    // With a non-zero fill, a row that init_raid neither fills nor clears still holds 0xA5 bytes
    // and fails the row_empty check. Starting from zeroes would hide that.
    std::memset(raid_api, 0xA5, sizeof raid_api);  // whatever a previous start left
    init_raid();
  }
};

// Compares the whole row bytewise with a zeroed one, so an operation added to the struct later is
// covered without a change here.
bool row_empty(const raid_level_api& r) {
  const raid_level_api zero{};
  return std::memcmp(&r, &zero, sizeof r) == 0;
}

TEST_F(raid_api_test, after_start_up_only_the_rows_of_levels_with_operations_are_filled) {
  for (u32 code : {1u, 4u, 5u, 7u}) EXPECT_TRUE(row_empty(raid_api[code])) << "row " << code;
  EXPECT_EQ(std::memcmp(&raid_api[2], &raid_api[6], sizeof raid_api[2]), 0)
      << "two-way and N-way mirrors share one template";
  EXPECT_EQ(raid_api[3].pba_to_lba, nullptr);
  EXPECT_EQ(get_max_safe_parity_stripe_blocks(), 8192u);

  const raid_level_api& r0 = raid_api[0];
  EXPECT_NE(r0.no_req_mapper, nullptr);
  EXPECT_NE(r0.multiblock_mapper, nullptr);
  EXPECT_NE(r0.unit_state, nullptr);
  EXPECT_NE(r0.pba_to_lba, nullptr);
  // No expected answer is -1, so an output the operation leaves unwritten fails the comparison.
  s32 a = -1, b = -1, c = -1, d = -1;
  // The unit argument is null here and in the calls below, so the RAID 0 answers must come without
  // reading a configuration.
  r0.ddr_transfers(nullptr, &a, &b, &c, &d);
  EXPECT_EQ(std::vector<s32>({a, b, c, d}), std::vector<s32>({2, 0, 2, 0}));
  r0.drive_transfers(nullptr, &a, &b);
  EXPECT_EQ(std::vector<s32>({a, b}), std::vector<s32>({1, 1}));
  EXPECT_EQ(r0.num_surface_operations(nullptr), 1u);
  EXPECT_EQ(r0.supports_non_blocking_background(), 0u);
  EXPECT_EQ(r0.surface_iteration(0, 0, 128, 1), 4u) << "nothing can be checked";
  for (u8 drive : {0, 5, 31}) EXPECT_EQ(r0.drive_redundancy(drive, nullptr), 0) << "do not remove";
  // Zeroed first, so the status 4 checked below must have been written by the call.
  physical_request p{};
  EXPECT_EQ(r0.regenerate_request(&p, 0, nullptr, nullptr), 4);
  EXPECT_EQ(p.driver_status, 4);
  EXPECT_EQ(r0.regenerate_sector(0, 0, 0, nullptr, nullptr), 4);
}

TEST_F(raid_api_test, a_level_without_a_mapper_is_refused_without_a_call) {
  // Codes 1, 4, 5, 7 and above 7, and a distribution mode no mapper serves.
  std::vector<u8> ld(LOGICAL_DATA_SIZE, 0);
  struct row {
    u8 distribution, code;
  };
  for (const row& r : {row{2, 1}, row{2, 3}, row{2, 4}, row{7, 5}, row{2, 7}, row{2, 8},
                       row{2, 255}, row{3, 0}, row{0, 0}}) {
    ld[LD_DATA_DISTRIBUTION_MODE] = r.distribution;
    ld[LD_FAULT_TOLERANCE_MODE] = r.code;
    // The request starts with no physical requests, so a count still at 0 shows that none were
    // added before the refusal.
    logical_request L{};
    L.block_count = 1;
    EXPECT_EQ(map_volume_request(&L, ld.data()), 1u) << int(r.distribution) << "/" << int(r.code);
    EXPECT_EQ(L.status, LREQ_STATUS_INVALID);
    EXPECT_EQ(L.physical_count, 0u) << "no mapper ran";
  }
}

TEST_F(raid_api_test, the_raid0_mapper_cuts_large_requests_into_pieces_of_1024_blocks_a_member) {
  struct row {
    u32 members, total;
    std::vector<u32> pieces;
  };
  // A full piece is members x 1,024 blocks, 4,096 for four members. The whole request may exceed
  // that by 16 blocks, a later remainder by 64. So 8,250 gives 4,096 and leaves 4,154, which is 58
  // over and stays whole, while 8,257 leaves 4,161, which is 65 over and is cut again.
  const row rows[] = {
      {4, 4112, {4112}},  // 4 x 1,024 + 16: one piece
      {4, 4113, {4096, 17}},
      {4, 9000, {4096, 4096, 808}},
      {4, 8250, {4096, 4154}},  // the 58-block tail joins the last piece
      {4, 8256, {4096, 4160}},
      {4, 8257, {4096, 4096, 65}},
      {4, 4120, {4096, 24}},  // over by 16 blocks only for the whole request
      {3, 1, {1}},
      {1, 2000, {1024, 976}},
  };
  for (const row& r : rows) {
    std::vector<u32> got;
    for (u32 left = r.total; left > 0;) {
      // The last argument is true only on the first pass, while nothing has been taken off yet. It
      // selects the tighter 16-block allowance, which is why 4,120 is cut although it is only 24
      // over.
      const u32 piece = raid0_piece_blocks(r.members, left, left == r.total);
      // A piece of 0 would leave the remainder unchanged and the loop would never end, hence the
      // assertion that stops the test.
      ASSERT_GT(piece, 0u);
      got.push_back(piece);
      left -= piece;
    }
    EXPECT_EQ(got, r.pieces) << r.members << " members, " << r.total << " blocks";
  }
}

// Strips of 16 blocks on two members give rows of 32. The members are devices 10 and 11 rather
// than 0 and 1, so code that confuses a member's position with its device number gives wrong
// results.
std::vector<u8> two_members() {
  std::vector<u8> ld(LOGICAL_DATA_SIZE, 0);
  ld[LD_PRIMARY_DRIVE_COUNT] = 2;
  ld[LD_PHYSICAL_DRIVE_COUNT] = 2;
  ld[LD_DRIVE_MAP] = 10;
  ld[LD_DRIVE_MAP + 1] = 11;
  zbytes::put_le16(ld.data() + LD_DISTRIBUTION_FACTOR, 16);
  zbytes::put_le32(ld.data() + LD_BLOCKS_PER_ROW, 32);
  // A device mapped to itself has no spare, so the record starts without any.
  for (u32 i = 0; i < 256; ++i) ld[LD_SPARE_MAP + i] = static_cast<u8>(i);
  return ld;
}

TEST_F(raid_api_test, raid0_unit_state_follows_members_and_their_spares) {
  struct row {
    const char* what;
    std::vector<std::pair<u32, u8>> states;  // device, drive_state
    std::vector<std::pair<u32, u8>> spares;  // member device, spare
    u8 pfa_on_10;
    u8 state;
    u8 restored;
  };
  // State 17 appears where a rebuild has a good source: a member reading from its good spare, or a
  // spare reading from a member with a predicted failure. A member rebuilding with no usable spare
  // entry has nothing to copy from, so it is marked good again, giving state 0 and restored 1.
  const row rows[] = {
      {"all good", {}, {}, 0, 0, 0},
      {"a failed member", {{11, 1}}, {}, 0, 1, 0},
      {"a spare rebuilding from a good member with a predicted failure",
       {{20, 2}},
       {{10, 20}},
       1,
       17,
       0},
      {"a spare rebuilding from a member without one", {{20, 2}}, {{10, 20}}, 0, 1, 0},
      {"a member rebuilding from its good spare", {{10, 2}}, {{10, 20}}, 0, 17, 0},
      {"a member rebuilding from a failed spare", {{10, 2}, {20, 1}}, {{10, 20}}, 0, 1, 0},
      {"a member rebuilding without a spare", {{11, 2}}, {}, 0, 0, 1},
      {"a spare index out of range counts as none", {{11, 2}}, {{11, 200}}, 0, 0, 1},
  };
  for (const row& r : rows) {
    // The record is built anew for each row because unit_state_raid0 can change it: it may clear a
    // drive state and set a bit in the replaced map.
    std::vector<u8> ld = two_members();
    for (auto [d, s] : r.states) ld[LD_DRIVE_STATE + d] = s;
    for (auto [m, s] : r.spares) ld[LD_SPARE_MAP + m] = static_cast<u8>(s);
    // drive_params is shared by all rows, so the flag is written every time, also when it is 0.
    drive_params[10].predictive_failure_logged = r.pfa_on_10;
    u8 restored = 0xEE;
    EXPECT_EQ(unit_state_raid0(ld.data(), &restored), r.state) << r.what;
    EXPECT_EQ(restored, r.restored) << r.what;
    // Both rows that restore a member use device 11, so its state and its bit in the map can be
    // named directly.
    if (r.restored) {
      EXPECT_EQ(ld[LD_DRIVE_STATE + 11], 0) << r.what;
      EXPECT_EQ(zbytes::le16(ld.data() + LD_REPLACED_MARKED_OK_MAP), 1u << 11) << r.what;
    }
  }
  drive_params[10].predictive_failure_logged = 0;
}

TEST_F(raid_api_test, raid0_reverse_lookup_finds_the_logical_block_of_a_member_block) {
  std::vector<u8> ld = two_members();
  zbytes::put_le64(ld.data() + LD_OFFSET_TO_DATA, 2048);
  // 4,096 blocks per drive are 256 strips of 16, and 256 rows of 32 make up the 8,192 blocks of
  // the volume.
  zbytes::put_le64(ld.data() + LD_BLOCKS_PER_DRIVE, 4096);
  zbytes::put_le64(ld.data() + LD_BLOCKS_ON_VOLUME, 8192);
  ld[LD_NUM_PARITY_GROUPS] = 1;
  struct row {
    u32 position;
    u64 drive_block;
    int rc;
    u64 lba;
  };
  // The logical block is row x 32 + position x 16 + offset in the strip. Position 1 at data offset
  // 5 gives 0 + 16 + 5 = 21; at offset 4,095 it is row 255, offset 15, giving 8,191, the last
  // block of the volume.
  const row rows[] = {
      {0, 2048, 0, 0},
      {1, 2048 + 5, 0, 21},           // row 0, second strip
      {0, 2048 + 16 + 3, 0, 32 + 3},  // row 1
      {1, 2048 + 4095, 0, 255 * 32 + 16 + 15},
      {0, 2047, -1, 0},         // below the data area
      {0, 2048 + 4096, -1, 0},  // past it
      {2, 2048, -1, 0},         // no such position
  };
  for (const row& r : rows) {
    u64 lba = 0xEE;
    EXPECT_EQ(pba_to_lba_raid0(ld.data(), r.position, r.drive_block, &lba), r.rc) << r.drive_block;
    // The zero in the refused rows is a filler: the output is compared only on success.
    if (r.rc == 0) {
      EXPECT_EQ(lba, r.lba) << r.drive_block;
    }
  }
}

TEST_F(raid_api_test, a_record_whose_rows_overrun_the_members_data_area_is_refused) {
  // Two members of strip 16 with 64 blocks each hold 128 blocks; a capacity of 160 would put the
  // last rows past each member's data area (into what lies behind it on the drive).
  std::vector<u8> ld = two_members();
  ld[LD_DATA_DISTRIBUTION_MODE] = 2;
  zbytes::put_le64(ld.data() + LD_OFFSET_TO_DATA, 2048);
  zbytes::put_le64(ld.data() + LD_BLOCKS_PER_DRIVE, 64);
  struct row {
    const char* what;
    u64 block;
    u32 count;
    u32 blocks_per_row;
  };
  // Block 128 opens row 4, whose strips would start at member block 64, just past the area. Blocks
  // 120 to 135 begin inside and end outside. The last case starts at block 0, so only its row
  // width of 48, against two strips of 16, can cause the refusal.
  for (const row& r : {row{"the row past the area", 128, 1, 32}, row{"ending past it", 120, 16, 32},
                       row{"a row wider than the members' strips", 0, 1, 48}}) {
    zbytes::put_le32(ld.data() + LD_BLOCKS_PER_ROW, r.blocks_per_row);
    logical_request L{};
    L.block = r.block;
    L.block_count = r.count;
    EXPECT_EQ(map_volume_request(&L, ld.data()), 1u) << r.what;
    EXPECT_EQ(L.status, LREQ_STATUS_INVALID) << r.what;
    EXPECT_EQ(L.physical_count, 0u) << r.what;
  }
  // Direct units: members x blocks_per_drive.
  ld[LD_DATA_DISTRIBUTION_MODE] = 1;
  logical_request L{};
  L.block = 100;
  // Blocks 100 to 128 need 129 blocks where the members hold 2 x 64 = 128, so the request is over
  // by exactly one.
  L.block_count = 29;
  EXPECT_EQ(map_volume_request(&L, ld.data()), 1u);
  EXPECT_EQ(L.physical_count, 0u);
}

TEST_F(raid_api_test, a_transfer_of_4_gib_is_refused_before_its_byte_offsets_would_wrap) {
  std::vector<u8> ld = two_members();
  ld[LD_DATA_DISTRIBUTION_MODE] = 2;
  // The members' areas are made far larger than the transfer, so the capacity check of the
  // previous test cannot be what refuses it.
  zbytes::put_le64(ld.data() + LD_BLOCKS_PER_DRIVE, u64{1} << 32);
  auto L = std::make_unique<logical_request>();
  L->sg = L->simple_array;
  // A list that claims the 4 GiB; nothing may be read from it.
  L->simple_array[0] = {0x7000'0000'0000ull, 0x80000000u, 0};
  // Starts where the first entry ends; the two halves of 2 GiB add up to 2^32 bytes, which a
  // 32-bit sum would turn into 0.
  L->simple_array[1] = {0x7000'8000'0000ull, 0x80000000u, 0};
  L->sg_count = 2;
  // 2^23 blocks of 512 bytes are the same 4 GiB, so the block count and the list agree and a
  // mismatch cannot explain the refusal.
  L->block_count = 1u << 23;
  EXPECT_EQ(map_volume_request(L.get(), ld.data()), 1u);
  EXPECT_EQ(L->status, LREQ_STATUS_INVALID);
  EXPECT_EQ(L->physical_count, 0u);
}

}  // namespace

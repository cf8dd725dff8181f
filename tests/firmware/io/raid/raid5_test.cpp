// RAID 5 without a machine: the drive commands each kind of write and read is planned into, the
// rotation of parity and data over the members (against the test's own model), the unit state
// rule, the redundancy query, the row of the operations table and the regeneration checks.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "firmware/io/map_request.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid5.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "mem_test.h"
#include "parity_unit.h"

namespace {

// What the firmware printed since the last call.
std::string console() {
  std::string out;
  char buf[512];
  for (u32 n; (n = sob_consume_message(0, buf, sizeof buf)) != 0;) out.append(buf, n);
  return out;
}

struct raid5_test : memtest::mem_test {
  void SetUp() override {
    mem_test::SetUp();
    init_raid();
  }
};

std::string describe(const parity_plan& plan) {
  std::string s;
  for (u32 i = 0; i < plan.ops; ++i) {
    const parity_op& o = plan.op[i];
    if (!s.empty()) s += " ";
    s += o.role == parity_op_role::parity ? "P" : "D";
    s += o.kind == parity_op_kind::read ? "r" : "w";
    s += std::to_string(o.position) + "[" + std::to_string(o.first) + "+" +
         std::to_string(o.count) + "]";
  }
  return s;
}

// The drive commands of the first piece of a request.
parity_plan first_piece(const std::vector<u8>& ld, bool write, u64 block, u32 count,
                        bool consistent, u8 bow = 0) {
  std::vector<u8> cfg = ld;
  if (consistent) cfg[ris_ld::surface_flags::offset] = 1;
  cfg[ris_ld::backed_out_write_drives::offset] = bow;
  logical_request L{};
  L.unit = 0;
  L.command = write ? CMD_WRITE : CMD_READ;
  L.block = block;
  L.block_count = count;
  parity_call call = parity_call_of(&L, cfg.data());
  parity_cursor c{block, count, 0};
  parity_plan plan;
  parity_plan_piece(cfg.data(), call, &c, &plan);
  return plan;
}

TEST_F(raid5_test, each_kind_of_write_is_planned_into_its_drive_commands) {
  // Positions of row 0 on 5 members: data 0..3 on positions 0..3, parity on 4.
  const std::vector<u8> five = parity_unit(5, 128);
  const std::vector<u8> three = parity_unit(3, 16);
  struct row {
    const char* what;
    const std::vector<u8>& ld;
    u64 block;
    u32 count;
    bool consistent;
    parity_way way;
    const char* commands;
  };
  const row rows[] = {
      {"full row: p data writes and the parity write, nothing read", five, 0, 512, true,
       parity_way::reconstruct_write, "Dw0[0+128] Dw1[0+128] Dw2[0+128] Dw3[0+128] Pw4[0+128]"},
      {"8 blocks in a strip, parity consistent: backed-out write", five, 8, 8, true,
       parity_way::backed_out_write, "Pr4[8+8] Pw4[8+8] Dw0[8+8] Dr0[8+8]"},
      {"the same with parity not known consistent: reconstruct", five, 8, 8, false,
       parity_way::reconstruct_write, "Dw0[8+8] Dr1[8+8] Dr2[8+8] Dr3[8+8] Pw4[8+8]"},
      {"a write crossing a strip with weight: full-strip parity range", five, 100, 100, false,
       parity_way::reconstruct_write,
       "Dr0[0+100] Dw0[100+28] Dw1[0+72] Dr1[72+56] Dr2[0+128] Dr3[0+128] Pw4[0+128]"},
      {"a tiny write crossing a strip: its own range only", five, 120, 16, false,
       parity_way::reconstruct_write, "Dw0[120+8] Dr1[120+8] Dr2[120+8] Dr3[120+8] Pw4[120+8]"},
      {"two strips of a backed-out write", five, 64, 128, true, parity_way::backed_out_write,
       "Pr4[0+128] Pw4[0+128] Dw0[64+64] Dr0[64+64] Dw1[0+64] Dr1[0+64]"},
      {"3 members never back out (too few per group)", three, 0, 4, true,
       parity_way::reconstruct_write, "Dw0[0+4] Dr1[0+4] Pw2[0+4]"},
      {"row 1 of 3 members: parity on position 1", three, 32, 32, true,
       parity_way::reconstruct_write, "Dw0[0+16] Dw2[0+16] Pw1[0+16]"},
  };
  for (const row& r : rows) {
    const parity_plan plan = first_piece(r.ld, true, r.block, r.count, r.consistent);
    EXPECT_EQ(plan.way, r.way) << r.what;
    EXPECT_EQ(describe(plan), r.commands) << r.what;
  }
}

TEST_F(raid5_test, backed_out_writes_follow_the_threshold_and_the_rest_of_the_row) {
  const std::vector<u8> five = parity_unit(5, 128);  // T = 2 strips = 256 by default
  struct row {
    u64 block;
    u32 count;
    u8 bow;
    bool backed_out;
  };
  for (const row& r : {row{0, 256, 0, true}, row{0, 257, 0, false}, row{300, 400, 0, true},
                       row{0, 128, 1, true}, row{0, 129, 1, false}, row{384, 128, 1, true}}) {
    const parity_plan plan = first_piece(five, true, r.block, r.count, true, r.bow);
    EXPECT_EQ(plan.way == parity_way::backed_out_write, r.backed_out)
        << r.block << "+" << r.count << " bow " << int(r.bow) << ": " << describe(plan);
  }
}

TEST_F(raid5_test, degraded_reads_and_writes_take_the_other_members) {
  std::vector<u8> ld = parity_unit(4, 16);
  ld[LD_VOLUME_STATE] = 3;
  ld[LD_DRIVE_STATE + 1] = 1;  // row 0: data 1 on position 1 is gone
  parity_plan plan = first_piece(ld, false, 16, 8, false);
  EXPECT_EQ(plan.way, parity_way::regenerated_read);
  EXPECT_EQ(describe(plan), "Dr0[0+8] Dr2[0+8] Pr3[0+8]");
  EXPECT_EQ(plan.missing_position, 1u);
  plan = first_piece(ld, false, 0, 8, false);
  EXPECT_EQ(plan.way, parity_way::read) << "a readable member is read as it is";
  // Row 2 has parity on position 1: a write there goes without parity.
  plan = first_piece(ld, true, 2 * 48, 8, false);
  EXPECT_EQ(plan.way, parity_way::write_without_parity);
  EXPECT_EQ(describe(plan), "Dw0[0+8]");
  // A write to the missing member's strip: reconstruct from the others, no backed-out write.
  plan = first_piece(ld, true, 16, 8, true);
  EXPECT_EQ(plan.way, parity_way::reconstruct_write);
  EXPECT_EQ(describe(plan), "Dr0[0+8] Dw1[0+8] Dr2[0+8] Pw3[0+8]");
  // A write that would have to read the gone member backs its own range out of its target and
  // the parity instead, parity known consistent or not; one to the gone member's strip that runs
  // on reconstructs only its own strip.
  plan = first_piece(ld, true, 0, 8, false);
  EXPECT_EQ(plan.way, parity_way::backed_out_write);
  EXPECT_EQ(describe(plan), "Pr3[0+8] Pw3[0+8] Dw0[0+8] Dr0[0+8]");
  plan = first_piece(ld, true, 4, 30, false);
  EXPECT_EQ(describe(plan), "Pr3[4+12] Pw3[4+12] Dw0[4+12] Dr0[4+12]");
  plan = first_piece(ld, true, 20, 30, false);
  EXPECT_EQ(plan.way, parity_way::reconstruct_write);
  EXPECT_EQ(describe(plan), "Dr0[4+12] Dw1[4+12] Dr2[4+12] Pw3[4+12]");
}

TEST_F(raid5_test, a_multi_group_unit_takes_groups_in_turn_row_by_row) {
  // Two groups of 3: stripe 0 is row 0 of group 0 (blocks 0..31) then row 0 of group 1.
  std::vector<u8> ld = parity_unit(3, 16, 2);
  struct row {
    u64 block;
    u32 group;
    u64 drive_row;
  };
  for (const row& r : {row{0, 0, 0}, row{32, 1, 0}, row{64, 0, 1}, row{100, 1, 1}}) {
    const parity_plan plan = first_piece(ld, false, r.block, 1, false);
    EXPECT_EQ(plan.group, r.group) << r.block;
    EXPECT_EQ(plan.row, r.drive_row) << r.block;
  }
  // A spare that serves nobody keeps the data.
  ld[LD_SPARE_MAP + 3] = 9;
  EXPECT_EQ(drive_redundancy_parity(12, ld.data()), 1);
  ld[LD_DRIVE_STATE + 4] = 1;
  EXPECT_EQ(drive_redundancy_parity(5, ld.data()), 0) << "its group already lost a member";
  EXPECT_EQ(drive_redundancy_parity(0, ld.data()), 1) << "the other group is whole";
}

TEST_F(raid5_test, the_unit_state_follows_the_members_of_each_group) {
  struct row {
    const char* what;
    u32 groups;
    std::vector<std::pair<u32, u8>> states;
    std::vector<std::pair<u32, u32>> spares;
    u8 expected;
    u8 restored;
  };
  const row rows[] = {
      {"all good", 1, {}, {}, 0, 0},
      {"one failed member", 1, {{1, 1}}, {}, 3, 0},
      {"one member in rebuild", 1, {{2, 2}}, {}, 4, 0},
      {"two failed members", 1, {{0, 1}, {3, 1}}, {}, 1, 0},
      {"a failed member with its spare rebuilding", 1, {{1, 1}, {9, 2}}, {{1, 9}}, 4, 0},
      {"predictive replacement: OK member, spare rebuilding", 1, {{1, 0}, {9, 2}}, {{1, 9}}, 17, 0},
      {"failed in group 0 and failed in group 1", 2, {{0, 1}, {5, 1}}, {}, 3, 0},
      {"group 0 failed is never downgraded by group 1", 2, {{0, 1}, {1, 1}, {5, 1}}, {}, 1, 0},
      {"group 0 needs a rebuild, group 1 degraded", 2, {{0, 2}, {5, 1}}, {}, 4, 0},
      {"two in rebuild, no spare: taken back as good", 1, {{0, 2}, {1, 2}}, {}, 0, 1},
      {"two failed members rebuilding onto spares: failed",
       1,
       {{0, 1}, {1, 1}, {8, 2}, {9, 2}},
       {{0, 8}, {1, 9}},
       1,
       0},
  };
  for (const row& r : rows) {
    std::vector<u8> ld = parity_unit(4, 16, r.groups);
    for (auto [d, s] : r.states) ld[LD_DRIVE_STATE + d] = s;
    for (auto [m, s] : r.spares) ld[LD_SPARE_MAP + m] = static_cast<u8>(s);
    u8 restored = 9;
    EXPECT_EQ(raid_api[FT_RAID5].unit_state(ld.data(), &restored), r.expected) << r.what;
    EXPECT_EQ(restored, r.restored) << r.what;
  }
  // Taken back as good: the members are OK, flagged, and the parity is initialised again.
  std::vector<u8> ld = parity_unit(4, 16);
  ld[LD_DRIVE_STATE + 0] = 2;
  ld[LD_DRIVE_STATE + 1] = 2;
  ld[ris_ld::surface_flags::offset] = 1;
  u8 restored = 0;
  EXPECT_EQ(unit_state_parity(ld.data(), &restored), 0);
  EXPECT_EQ(ld[LD_DRIVE_STATE + 0], 0);
  EXPECT_EQ(ld[LD_DRIVE_STATE + 1], 0);
  EXPECT_EQ(zbytes::le16(ld.data() + LD_REPLACED_MARKED_OK_MAP), 0x3);
  EXPECT_EQ(ld[ris_ld::surface_flags::offset] & 1, 0);
  EXPECT_EQ(ld[ris_ld::surface::offset + 2], 1);
  EXPECT_EQ(zbytes::le64(ld.data() + ris_ld::surface_position::offset), 2048u);
}

TEST_F(raid5_test, the_raid5_row_holds_its_constants) {
  const raid_level_api& r5 = raid_api[FT_RAID5];
  ASSERT_NE(r5.multiblock_mapper, nullptr);
  EXPECT_EQ(r5.pba_to_lba, nullptr);
  EXPECT_EQ(r5.rebuild_init, rebuild_init_parity);
  EXPECT_EQ(r5.rebuild_iteration, rebuild_iteration_parity);
  EXPECT_EQ(r5.surface_iteration, surface_iteration_parity);
  s32 a = -1, b = -1, c = -1, d = -1;
  r5.ddr_transfers(nullptr, &a, &b, &c, &d);
  EXPECT_EQ(std::vector<s32>({a, b, c, d}), std::vector<s32>({11, 11, 6, 6}));
  r5.drive_transfers(nullptr, &a, &b);
  EXPECT_EQ(std::vector<s32>({a, b}), std::vector<s32>({4, 2}));
  std::vector<u8> ld = parity_unit(3, 16, 2);
  EXPECT_EQ(r5.num_surface_operations(ld.data()), 2u);
  EXPECT_EQ(r5.supports_non_blocking_background(), 1u);
}

// The member ranges of a logical range without requests. The test's rotation: row r of a group
// of n keeps its parity at position n-1-(r mod n), data strip d at position d below it, d+1 from
// it on; drive block 2048 + r x strip + offset.
TEST_F(raid5_test, the_no_request_mapper_gives_the_data_strips_and_their_row_s_parity) {
  const raid_level_api& r5 = raid_api[FT_RAID5];
  ASSERT_EQ(r5.no_req_mapper, no_req_parity_mapper);
  const auto parity_at = [](u32 n, u64 r) { return n - 1 - static_cast<u32>(r % n); };
  const auto data_at = [&](u32 n, u64 r, u32 d) { return d < parity_at(n, r) ? d : d + 1; };
  struct expect {
    u32 drive;
    u64 start;
    u32 count;
  };
  struct map_case {
    const char* what;
    u32 dpg, groups;
    u16 strip;
    u64 block;
    u32 count;
    std::vector<expect> ranges;  // every other drive has count 0
  };
  const map_case CASES[] = {
      // Row 1 of 4 members: parity at position 2, data strip 0 at position 0.
      {"one_block",
       4,
       1,
       16,
       48 + 5,
       1,
       {{data_at(4, 1, 0), 2048 + 16 + 5, 1}, {parity_at(4, 1), 2048 + 16 + 5, 1}}},
      // Row 0: data 0, 1 on positions 0, 1 (parity at 3); 10 blocks of strip 0 from 6, 16 of
      // strip 1.
      {"two_strips_of_a_row", 4, 1, 16, 6, 26, {{0, 2048 + 6, 10}, {1, 2048, 16}, {3, 2048, 16}}},
      // Row 2 of 3 members: parity at position 0, data 0 on 1, data 1 on 2.
      {"last_strip_of_a_row",
       3,
       1,
       16,
       64 + 16 + 2,
       3,
       {{2, 2048 + 32 + 2, 3}, {0, 2048 + 32 + 2, 3}}},
      // Two groups of 3 (drives 0-2, 3-5), R = 32: logical 32 + 4 is group 1, row 0, parity at
      // position 2 (drive 5), data 0 at drive 3.
      {"second_group", 3, 2, 16, 32 + 4, 2, {{3, 2048 + 4, 2}, {5, 2048 + 4, 2}}},
  };
  for (const map_case& c : CASES) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> ld = parity_unit(c.dpg, c.strip, c.groups);
    mapped_block_layout* l = r5.no_req_mapper(ld.data(), c.block, c.count);
    ASSERT_NE(l, nullptr);
    for (u32 d = 0; d < MAP_MAX_MEMBERS; ++d) {
      const auto it = std::find_if(c.ranges.begin(), c.ranges.end(),
                                   [&](const expect& e) { return e.drive == d; });
      if (it == c.ranges.end()) {
        EXPECT_EQ(l->count[d], 0u) << "drive " << d;
        continue;
      }
      EXPECT_EQ(l->count[d], it->count) << "drive " << d;
      EXPECT_EQ(l->start[d], it->start) << "drive " << d;
    }
    __mem_free(MEM_POOL_LPRAM, l);
  }
  std::vector<u8> broken = parity_unit(4, 16);
  broken[LD_DRIVES_PER_PARITY_GROUP] = 0;
  EXPECT_EQ(r5.no_req_mapper(broken.data(), 0, 1), nullptr);
}

TEST_F(raid5_test, regeneration_refuses_what_it_cannot_rebuild_before_any_read) {
  std::vector<u8> ld = parity_unit(5, 16);
  ld[LD_VOLUME_STATE] = 3;
  physical_request f{};
  ASSERT_TRUE(preq_set_rw_cdb(&f, hw::SCSI_READ_10, 0, 8));
  f.drive = 1;
  f.actual_drive = 1;
  ld[LD_DRIVE_STATE + 3] = 1;  // another member of the group is gone
  u8 ok = 0;
  EXPECT_EQ(regen_request_parity(&f, 0, ld.data(), &ok), 4);
  EXPECT_EQ(f.driver_status, 4);
  // A failed write to a member already failed is covered by parity.
  f.cdb[0] = 0x2A;
  f.actual_drive = 3;
  EXPECT_EQ(regen_request_parity(&f, 0, ld.data(), &ok), 2);
  // A failed write to a good member: failed, to be completed once its drive is failed.
  f.actual_drive = 2;
  ok = 0;
  EXPECT_EQ(regen_request_parity(&f, 0, ld.data(), &ok), 4);
  EXPECT_EQ(ok, 1);
  // A read larger than the recovery area: refused with its line.
  ASSERT_TRUE(preq_set_rw_cdb(&f, hw::SCSI_READ_10, 0, 4096));
  console();
  EXPECT_EQ(regen_request_parity(&f, 0, ld.data(), &ok), 4);
  EXPECT_NE(
      console().find("RRP: Insufficient recovery buffer size for RAID 5 regen! (16384 > 8192)"),
      std::string::npos);
}

// The error task's regeneration services replaced by the test's own drives for the life of the
// object: a one-sector recovery buffer and the sector reads; the rest as the test sets them.
struct regen_hooks {
  regen_hooks(std::vector<u8>& buffer, u8 (*read)(u32, u64, u32, u8)) : saved(RegenResources) {
    RegenResources.buffer = buffer.data();
    RegenResources.buffer_sectors = 1;
    RegenResources.read_sector = read;
  }
  ~regen_hooks() { RegenResources = saved; }
  regen_hooks(const regen_hooks&) = delete;
  regen_hooks& operator=(const regen_hooks&) = delete;
  const regen_resources saved;
};

// One sector rebuilt from the rest of its row. The drives' sectors are the test's own (a byte
// pattern of drive and block), read through the sector service the error task supplies; the
// expected content is the XOR the test computes from them and from the new data of a write.
namespace sector_regen {

constexpr u32 SECTOR = 512;
u8 byte_of(u32 drive, u64 block, u32 i) {
  return static_cast<u8>(drive * 37 + block * 11 + i * 3 + 1);
}
std::vector<u8> buffer(SECTOR);
std::vector<u32> reads;   // drives read, in order
std::vector<bool> xored;  // each read XORed into the buffer
u32 failing_drive = 99;

u8 read_sector(u32 drive, u64 block, u32 offset, u8 use_read_buffer) {
  reads.push_back(drive);
  xored.push_back(use_read_buffer != 0);
  if (drive == failing_drive) return 4;
  for (u32 i = 0; i < SECTOR; ++i) {
    const u8 b = byte_of(drive, block, i);
    buffer[offset + i] = use_read_buffer ? static_cast<u8>(buffer[offset + i] ^ b) : b;
  }
  return 0;
}

}  // namespace sector_regen

TEST_F(raid5_test,
       one_sector_is_rebuilt_from_the_rest_of_its_row_or_from_the_device_that_holds_it) {
  namespace sr = sector_regen;
  const regen_hooks hooks(sr::buffer, sr::read_sector);
  constexpr u64 B = 2048 + 77;
  std::vector<u8> fresh(sr::SECTOR);
  for (u32 i = 0; i < sr::SECTOR; ++i) fresh[i] = static_cast<u8>(0xA5 ^ i);
  // The write sequence: new data for drive 2's block B (its parity on drive 3).
  physical_request w{};
  w.drive = 2;
  w.parity_drive = 3;
  w.operation_type = DISK_OPERATION;
  ASSERT_TRUE(preq_set_rw_cdb(&w, hw::SCSI_WRITE_10, B, 1));
  w.physical_transfer.sg_array[0] = {reinterpret_cast<u64>(fresh.data()), sr::SECTOR, 0};
  w.physical_transfer.sg_count = 1;

  struct row {
    const char* what;
    u32 drive;
    u64 block;
    bool with_sequence;
    u32 failed_member;  // in state 1; 99: none
    u32 spare;          // drive 1's active spare (OK); 1: none
    u32 failing_read;   // 99: none
    u8 status;
    std::vector<u32> reads;
    std::vector<u32> xor_of;  // the drives whose sectors make the result
    bool with_fresh;          // and the write's new data
  };
  const row rows[] = {
      {"the other members", 1, B, false, 99, 1, 99, 0, {0, 2, 3}, {0, 2, 3}, false},
      {"the write's new data in place of drive 2", 1, B, true, 99, 1, 99, 0, {0, 3}, {0, 3}, true},
      {"another member failed", 1, B, false, 3, 1, 99, 4, {0, 2}, {}, false},
      {"a read that fails", 1, B, false, 99, 1, 2, 4, {0, 2}, {}, false},
      {"a block outside the data area", 1, 100, false, 99, 1, 99, 4, {}, {}, false},
      {"the member's spare holds it", 1, B, false, 99, 5, 99, 0, {5}, {5}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<u8> ld = parity_unit(4, 16);
    if (r.failed_member != 99) ld[LD_DRIVE_STATE + r.failed_member] = 1;
    ld[LD_SPARE_MAP + 1] = static_cast<u8>(r.spare);
    sr::reads.clear();
    sr::xored.clear();
    sr::failing_drive = r.failing_read;
    std::fill(sr::buffer.begin(), sr::buffer.end(), 0xEE);
    const u8 status = regen_sector_parity(static_cast<u8>(r.drive), r.block, 0, ld.data(),
                                          r.with_sequence ? &w : nullptr);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(sr::reads, r.reads);
    if (r.status != 0) continue;
    std::vector<u8> want(sr::SECTOR, 0);
    for (u32 d : r.xor_of)
      for (u32 i = 0; i < sr::SECTOR; ++i) want[i] ^= sr::byte_of(d, r.block, i);
    if (r.with_fresh)
      for (u32 i = 0; i < sr::SECTOR; ++i) want[i] ^= fresh[i];
    EXPECT_EQ(sr::buffer, want);
  }
}

// The parity of a failed parity write of a recover operation, rewritten sector by sector. The
// drives are the test's own sectors (a byte pattern of drive and block until written); what each
// rewritten parity sector must hold is computed here from the row's rules: the XOR of every data
// member's sector, the chain's new data where the chain writes it, or, when a member cannot be
// read, old parity XOR old data XOR new data.
namespace strip_regen {

constexpr u32 SECTOR = 512;
constexpr u64 FIRST = 2048 + 4;  // row 0 (parity on drive 3), 4 blocks into the strip
std::map<std::pair<u32, u64>, std::vector<u8>> disk;
std::vector<u8> buffer(SECTOR);
std::vector<u32> failing;  // drives whose reads fail
bool write_fails = false;
std::vector<u64> written;
std::vector<u64> marked;
std::vector<std::pair<u32, u8>> failed;

// What a sector held before anything was written.
std::vector<u8> old_sector(u32 drive, u64 block) {
  std::vector<u8> v(SECTOR);
  for (u32 i = 0; i < SECTOR; ++i) v[i] = static_cast<u8>(drive * 53 + block * 7 + i * 5 + 3);
  return v;
}
std::vector<u8> sector_now(u32 drive, u64 block) {
  const auto at = disk.find({drive, block});
  return at != disk.end() ? at->second : old_sector(drive, block);
}
std::vector<u8> new_sector(u32 drive, u64 block) {
  std::vector<u8> v(SECTOR);
  for (u32 i = 0; i < SECTOR; ++i) v[i] = static_cast<u8>(0x5A ^ (drive * 17 + block * 29 + i));
  return v;
}
void xor_into(std::vector<u8>& into, const std::vector<u8>& v) {
  for (u32 i = 0; i < SECTOR; ++i) into[i] ^= v[i];
}

u8 read_sector(u32 drive, u64 block, u32 offset, u8 use_read_buffer) {
  if (std::find(failing.begin(), failing.end(), drive) != failing.end()) return 4;
  const std::vector<u8> v = sector_now(drive, block);
  for (u32 i = 0; i < SECTOR; ++i)
    buffer[offset + i] = use_read_buffer ? static_cast<u8>(buffer[offset + i] ^ v[i]) : v[i];
  return 0;
}
u8 write_sector(u32 drive, u64 block) {
  if (write_fails) return 4;
  disk[{drive, block}] = std::vector<u8>(buffer.begin(), buffer.begin() + SECTOR);
  written.push_back(block);
  return 0;
}
u8 mark_bad(u32, u64 block) {
  marked.push_back(block);
  return 0;
}
void fail_drive(u32 drive, physical_request*, u8 reason) { failed.emplace_back(drive, reason); }

// A WRITE(10) of `count` blocks from `data` (count sectors).
void aim_write(physical_request& r, u32 drive, u64 block, u32 count, std::vector<u8>& data) {
  r = {};
  r.drive = static_cast<u8>(drive);
  r.actual_drive = static_cast<u16>(drive);
  r.parity_drive = 3;
  r.operation_type = DISK_OPERATION;
  (void)preq_set_rw_cdb(&r, hw::SCSI_WRITE_10, block, count);
  r.physical_transfer.sg_array[0] = {reinterpret_cast<u64>(data.data()), count * SECTOR, 0};
  r.physical_transfer.sg_count = 1;
}

}  // namespace strip_regen

TEST_F(raid5_test, a_failed_parity_write_of_a_recover_operation_is_rewritten_from_its_chain) {
  namespace sr = strip_regen;
  const regen_hooks hooks(sr::buffer, sr::read_sector);
  RegenResources.write_sector = sr::write_sector;
  RegenResources.mark_bad = sr::mark_bad;
  RegenResources.fail_drive = sr::fail_drive;
  // The chain as the parity mapper links it: drive 0 writes FIRST, drive 1 FIRST and FIRST + 1,
  // and the row's parity write of 4 blocks on drive 3 follows the last data write.
  std::vector<u8> d0 = sr::new_sector(0, sr::FIRST);
  std::vector<u8> d1 = sr::new_sector(1, sr::FIRST);
  const std::vector<u8> d1b = sr::new_sector(1, sr::FIRST + 1);
  d1.insert(d1.end(), d1b.begin(), d1b.end());
  std::vector<u8> parity(4 * sr::SECTOR);
  auto new_data = [&](u32 drive, u64 block) -> const std::vector<u8>* {
    static std::vector<u8> v;
    if (drive == 0 && block == sr::FIRST) return &d0;
    if (drive == 1 && (block == sr::FIRST || block == sr::FIRST + 1)) {
      const auto at = d1.begin() + static_cast<std::ptrdiff_t>((block - sr::FIRST) * sr::SECTOR);
      v.assign(at, at + sr::SECTOR);
      return &v;
    }
    return nullptr;
  };

  enum class expect { members, bow };
  struct row {
    const char* what;
    std::vector<u32> failing;
    bool write_fails;
    bool unit_failed;
    bool no_data_writes;  // the parity write heads its own sequence
    u8 status;
    std::vector<u64> written;
    expect parity;
    std::vector<u64> marked;
    bool drive_failed;
  };
  const row rows[] = {
      {"the chain's new data and the untouched members' data",
       {},
       false,
       false,
       false,
       2,
       {sr::FIRST, sr::FIRST + 1},
       expect::members,
       {},
       false},
      {"a member unreadable: old parity, old and new data",
       {2},
       false,
       false,
       false,
       2,
       {sr::FIRST, sr::FIRST + 1},
       expect::bow,
       {},
       false},
      {"nothing to rebuild from: the sectors are marked bad",
       {2, 3},
       false,
       false,
       false,
       2,
       {},
       expect::members,
       {sr::FIRST, sr::FIRST + 1},
       false},
      {"the parity drive refuses the rewrite: failed with reason 5",
       {},
       true,
       false,
       false,
       2,
       {},
       expect::members,
       {},
       true},
      {"a FAILED unit", {}, false, true, false, 4, {}, expect::members, {}, false},
      {"no data write in the chain: the members' data as it stands",
       {},
       false,
       false,
       true,
       2,
       {sr::FIRST, sr::FIRST + 1, sr::FIRST + 2, sr::FIRST + 3},
       expect::members,
       {},
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<u8> ld = parity_unit(4, 16);
    if (r.unit_failed) ld[LD_VOLUME_STATE] = VOLUME_STATE_FAILED;
    sr::disk.clear();
    sr::written.clear();
    sr::marked.clear();
    sr::failed.clear();
    sr::failing = r.failing;
    sr::write_fails = r.write_fails;
    physical_request w0{}, w1{}, p{};
    sr::aim_write(w0, 0, sr::FIRST, 1, d0);
    sr::aim_write(w1, 1, sr::FIRST, 2, d1);
    sr::aim_write(p, 3, sr::FIRST, 4, parity);
    w0.next_request = &w1;
    w1.next_request = &p;
    w0.sequence = &w0;
    w1.sequence = &w1;
    p.operation_type = RECOVER_OPERATION;
    p.driver_status = 4;
    p.sequence = r.no_data_writes ? &p : &w0;
    console();
    EXPECT_EQ(regen_parity_strip(&p, ld.data()), r.status);
    EXPECT_EQ(p.driver_status, r.status);
    const std::string out = console();
    EXPECT_NE(out.find("RPS: Regenerating parity, D003 phys-strip=0x804"), std::string::npos)
        << out;
    EXPECT_NE(out.find("RPS: Status: " + std::to_string(r.status)), std::string::npos) << out;
    EXPECT_EQ(sr::written, r.written);
    EXPECT_EQ(sr::marked, r.marked);
    if (r.drive_failed) {
      // The first refused sector fails the drive; nothing more is sent to it.
      ASSERT_EQ(sr::failed.size(), 1u);
      EXPECT_EQ(sr::failed[0], (std::pair<u32, u8>{3, 5}));
    } else {
      EXPECT_TRUE(sr::failed.empty());
    }
    for (u64 b : r.written) {
      SCOPED_TRACE(b);
      std::vector<u8> want(sr::SECTOR, 0);
      if (r.parity == expect::members) {
        for (u32 m = 0; m < 3; ++m) {
          const std::vector<u8>* fresh = r.no_data_writes ? nullptr : new_data(m, b);
          sr::xor_into(want, fresh ? *fresh : sr::old_sector(m, b));
        }
      } else {
        want = sr::old_sector(3, b);
        for (u32 m = 0; m < 3; ++m)
          if (const std::vector<u8>* fresh = new_data(m, b)) {
            sr::xor_into(want, *fresh);
            sr::xor_into(want, sr::old_sector(m, b));
          }
      }
      EXPECT_EQ(sr::disk[(std::pair<u32, u64>{3, b})], want);
    }
  }

  // Only a parity write is rewritten: a data write of a recover operation stays failed, unsent.
  std::vector<u8> ld = parity_unit(4, 16);
  physical_request w{};
  sr::aim_write(w, 0, sr::FIRST, 1, d0);
  w.operation_type = RECOVER_OPERATION;
  w.driver_status = 4;
  w.sequence = &w;
  sr::written.clear();
  sr::failing.clear();
  sr::write_fails = false;
  EXPECT_EQ(regen_parity_strip(&w, ld.data()), 4);
  EXPECT_EQ(w.driver_status, 4);
  EXPECT_TRUE(sr::written.empty());
}

}  // namespace

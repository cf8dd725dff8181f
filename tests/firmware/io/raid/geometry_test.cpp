// Volume geometry over unit records built here: strip-size validity, the block mapping between
// stripes and drive blocks, the copy engine's start in a stripe, the owner of a drive block,
// transfer lengths, stripe limits, member lookups, box ordering of a new unit and the names of
// levels and states. Expected values come from the striping rules, worked by hand.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/io/geometry.h"
#include "firmware/io/geometry_limits.h"
#include "firmware/io/io_path.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/physical_request.h"
#include "interface/byteorder.h"
#include "mem_test.h"

namespace {

// The defaults give a RAID 5 unit of four drives: rows of three 16-block data strips plus one
// parity strip, on blocks 1000 to 100999 of each member. A test overrides just the fields it cares
// about. `primary` counts the data members of one parity group, not of the whole unit, so a change
// to `groups` needs a matching change to `drives`.
struct unit {
  u8 code = RIS_FT_RAID5;
  u8 ddm = RIS_DDM_STRIPED;
  std::vector<u8> drives = {0, 1, 2, 3};
  u8 primary = 3;
  u8 groups = 1;
  u16 df = 16;
  u64 offset = 1000;
  u64 per_drive = 100000;
};

// Writes the unit into the raw record bytes at `ld`, deriving the parity and total counts.
// `drives.size()` must divide evenly by `groups`, and `primary` must not exceed that quotient,
// because the parity count is narrowed to a u8 and would wrap: 8 drives in 2 groups with 3
// primaries give 8 / 2 - 3 = 1.
void fill(u8* ld, const unit& u) {
  ris_ld_view v{ld};
  const u8 n = static_cast<u8>(u.drives.size());
  v.set<ris_ld::volume_state>(VOLUME_STATE_OK);
  v.set<ris_ld::fault_tolerance_mode>(u.code);
  v.set<ris_ld::data_distribution_mode>(u.ddm);
  v.set<ris_ld::physical_drive_count>(n);
  v.set<ris_ld::primary_drive_count>(u.primary);
  v.set<ris_ld::num_parity_groups>(u.groups);
  v.set<ris_ld::drives_per_parity_group>(static_cast<u8>(n / u.groups));
  v.set<ris_ld::parity_drive_count>(static_cast<u8>(n / u.groups - u.primary));
  v.set<ris_ld::distribution_factor>(u.df);
  // The row length covers one parity group only, 3 x 16 = 48 by default. A stripe over two groups
  // is therefore twice this field.
  v.set<ris_ld::blocks_per_row>(u32{u.primary} * u.df);
  v.set<ris_ld::offset_to_data>(u.offset);
  v.set<ris_ld::blocks_per_drive>(u.per_drive);
  // This total does count the groups: 100000 x 3 x 1 = 300000 blocks for the default unit.
  v.set<ris_ld::blocks_on_volume>(u.per_drive * u.primary * u.groups);
  for (u32 m = 0; m < n; ++m) (void)v.set<ris_ld::drive_map>(m, u.drives[m]);
  // An entry equal to its own index means that no spare stands in for that drive. A test activates
  // a spare by overwriting one entry after this call.
  for (u32 d = 0; d < 256; ++d) (void)v.set<ris_ld::spare_map>(d, static_cast<u8>(d));
}

// Builds a free-standing configuration for the functions that take its bytes directly, so no
// record has to be installed. The buffer starts zeroed, which leaves any field that `fill` does
// not set at 0.
std::vector<u8> layout(const unit& u) {
  std::vector<u8> ld(LOGICAL_DATA_SIZE, 0);
  fill(ld.data(), u);
  return ld;
}

// Owns a configuration record that a test fills through `cfg()` and then hands over with
// `ris_install`. Nothing is installed by SetUp, so functions that look units up by number see no
// configuration until the test does so.
struct geometry_test : memtest::mem_test {
  void SetUp() override {
    mem_test::SetUp();
    rec = std::make_unique<ris_record>();
    // State 0 is the one named OK, so an entry left at zero would pass for a volume in use.
    // Marking every unit UNUSED leaves only those that a test fills.
    for (u32 u = 0; u < RIS_UNITS; ++u) cfg(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
    // `drive_params` is global and `box()` overwrites it, so the original boxes are saved here and
    // put back in TearDown.
    for (u32 d = 0; d < boxes.size(); ++d) boxes[d] = drive_params[d].box_index;
  }
  void TearDown() override {
    for (u32 d = 0; d < boxes.size(); ++d) drive_params[d].box_index = boxes[d];
    // Has to run while `rec` is still alive: `ris_install` was given its raw pointer, and the
    // record is freed only when the fixture is destroyed, after TearDown.
    ris_uninstall();
    mem_test::TearDown();
  }
  u8* entry(u32 unit) { return rec->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE; }
  u8* cfg(u32 unit) { return entry(unit) + LOGICAL_CFG; }
  // The layout a unit had before an expansion, kept in the same entry as the current one.
  // `get_old_logical_data` is expected to find it here.
  u8* old_cfg(u32 unit) { return entry(unit) + LOGICAL_OLD_CFG; }
  // The drive record's box (what the box ordering reads).
  void box(u8 drive, u8 b) { drive_params[drive].box_index = b; }
  std::unique_ptr<ris_record> rec;
  // One saved box per drive 0 to 31. A test that calls `box()` on a higher drive number would
  // leave its change behind.
  std::array<u8, 32> boxes{};
};

// The 1024 limit applies here to RAID 4, 5 and 51, while RAID 6 accepts 2048 just as RAID 0 and 1
// do. The rejected sizes 96 (64 + 32) and 1536 (1024 + 512) have two bits set, and 0 has none.
TEST_F(geometry_test, strip_sizes_are_powers_of_two_and_parity_levels_stop_at_1024) {
  const struct {
    u16 df, code;
    u8 valid;
  } rows[] = {
      {1024, RIS_FT_RAID5, 1},  {2048, RIS_FT_RAID5, 0}, {2048, RIS_FT_RAID4, 0},
      {2048, RIS_FT_RAID51, 0}, {2048, RIS_FT_RAID0, 1}, {2048, RIS_FT_RAID1, 1},
      {2048, RIS_FT_RAID6, 1},  {1, RIS_FT_RAID5, 1},    {0, RIS_FT_RAID0, 0},
      {0, RIS_FT_RAID5, 0},     {96, RIS_FT_RAID0, 0},   {96, RIS_FT_RAID5, 0},
      {32768, RIS_FT_RAID0, 1}, {1536, RIS_FT_RAID0, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(valid_distribution_factor(r.df, r.code), r.valid)
        << "df " << r.df << " code " << r.code;
}

// The row is (drive block - 1000) / 16, and the stripe's first logical block is row x 48 x groups.
// Drive block 1121 lies 121 into the data area, so it is in row 7, and 7 x 48 = 336.
TEST_F(geometry_test, stripes_and_drive_blocks_map_both_ways_over_every_group) {
  // One group of 3 data strips of 16: a stripe holds 48 logical blocks; two groups hold 96.
  const struct {
    u8 groups;
    u64 drive_block, stripe_first;
  } rows[] = {
      {1, 1000, 0},
      {1, 1015, 0},
      {1, 1016, 48},
      {1, 1000 + 16 * 7 + 9, 48 * 7},
      {2, 1000, 0},
      {2, 1016, 96},
      {2, 1000 + 16 * 5 + 1, 96 * 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << unsigned(r.groups) << " groups, drive block " << r.drive_block);
    unit u;
    u.groups = r.groups;
    // Eight drives keep each of the two groups at four members, three data and one parity.
    if (r.groups == 2) u.drives = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<u8> ld = layout(u);
    EXPECT_EQ(map_physical_block_to_stripe_logical_block(r.drive_block, ld.data()), r.stripe_first);
    // Every logical block of the stripe comes back to the row's first drive block.
    const u64 row_first = r.drive_block - (r.drive_block - 1000) % 16;
    const u64 stripe = 48ull * r.groups;
    // The first and last logical blocks of the stripe stand for all of it. For drive block 1121
    // these are 336 and 383, and both must give 1112, the start of row 7.
    EXPECT_EQ(map_stripe_logical_block_to_physical_block(r.stripe_first, ld.data()), row_first);
    EXPECT_EQ(map_stripe_logical_block_to_physical_block(r.stripe_first + stripe - 1, ld.data()),
              row_first);
  }
  // Block 999 is one short of the data area. The arithmetic is unsigned, so the subtraction of the
  // offset would wrap to a huge row if the case were not caught first.
  const std::vector<u8> ld = layout(unit{});
  EXPECT_EQ(map_physical_block_to_stripe_logical_block(999, ld.data()), GEOMETRY_NO_BLOCK)
      << "below the data area";
}

// A RAID 0 range that fits in the member's strip keeps its length and maps to base + position x 16
// + offset: drive 5 is at position 1, so 480 + 16 + 3 = 499. Offset 0 with 16 blocks still fits.
// Otherwise the start falls back to the stripe base and the count grows to whole rows, as 40
// blocks become three rows of 48, or 144.
TEST_F(geometry_test, the_copy_engine_starts_at_the_member_s_strip_or_widens_to_whole_rows) {
  const struct {
    const char* what;
    u8 code;
    u8 drive;
    u64 offset;
    u32 count, count_after;
    u64 result;
  } rows[] = {
      // RAID 0 over drives 4, 5, 6 (df 16, 48 blocks a stripe), stripe base 480.
      {"inside the second member's strip", RIS_FT_RAID0, 5, 3, 8, 8, 480 + 3 + 16},
      {"inside the third member's strip", RIS_FT_RAID0, 6, 0, 16, 16, 480 + 32},
      {"past one strip: rows of whole stripes", RIS_FT_RAID0, 5, 10, 10, 48, 480},
      {"past two strips", RIS_FT_RAID0, 5, 0, 40, 48 * 2 + 48, 480},
      {"a drive that is not a member", RIS_FT_RAID0, 9, 3, 8, 48, 480},
      {"parity levels always take the row", RIS_FT_RAID5, 5, 3, 8, 48, 480},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    unit u;
    u.code = r.code;
    u.drives = {4, 5, 6};
    u.primary = 3;
    const std::vector<u8> ld = layout(u);
    // The count is both input and output, so the call works on a copy and the table row stays as
    // it was.
    u32 count = r.count;
    EXPECT_EQ(drive_to_lba_in_stripe(r.drive, ld.data(), 480, r.offset, &count), r.result);
    EXPECT_EQ(count, r.count_after);
  }
}

TEST_F(geometry_test, a_drive_block_belongs_to_the_unit_whose_data_area_holds_it) {
  unit a;  // drives 0..3, blocks 1000 .. 100999
  unit b;
  b.drives = {0, 1};
  b.primary = 2;
  b.code = RIS_FT_RAID0;
  // 1000 + 100000, the first block after unit 0's area. Drives 0 and 1 belong to both units, so
  // there only the block number decides the owner, and blocks 100999 and 101000 test the boundary
  // from both sides.
  b.offset = 101000;
  b.per_drive = 5000;
  fill(cfg(0), a);
  fill(cfg(1), b);
  // Comes before the table because its expected pointers are read from the installed record.
  ASSERT_TRUE(ris_install(rec.get()));
  const struct {
    u8 drive;
    u64 block;
    const u8* expect_cfg;
    u8 expect_unit;
  } rows[] = {
      {0, 1000, get_current_logical_data(0), 0},
      {0, 100999, get_current_logical_data(0), 0},
      {0, 101000, get_current_logical_data(1), 1},
      {1, 105999, get_current_logical_data(1), 1},
      {0, 106000, nullptr, 0},
      {2, 101000, nullptr, 0},  // drive 2 is not a member of unit 1
      {0, 999, nullptr, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "D" << unsigned(r.drive) << " block " << r.block);
    // A value that is no unit number used here, so a call that finds an owner but does not store
    // its number fails. With no owner the output is not checked, and the 0 in those rows is only a
    // filler.
    u8 got = 0xEE;
    EXPECT_EQ(map_physical_block_to_logical_unit(r.drive, r.block, &got), r.expect_cfg);
    if (r.expect_cfg) {
      EXPECT_EQ(got, r.expect_unit);
    }
  }
}

// Unit 0 grows from RAID 0 over drives 0 and 1 to RAID 0 over drives 0, 1 and 2 (strip 16, data
// from block 1000, 10,000 blocks a member). The record says so the way the configuration command
// queues it (expansion queue of one, the running byte, the unit's direction); the window now
// moving is logical blocks 960 to 1055: old rows 30 to 32 (drive blocks 1480 to 1527), new rows
// 20 and 21 (drive blocks 1320 to 1351).
TEST_F(geometry_test, while_an_expansion_moves_a_window_its_blocks_belong_to_no_layout) {
  unit before;
  before.code = RIS_FT_RAID0;
  before.drives = {0, 1};
  before.primary = 2;
  before.per_drive = 10000;
  // Offset and blocks per member stay the same; only the members change, so a row grows from 32 to
  // 48 logical blocks.
  unit after = before;
  after.drives = {0, 1, 2};
  after.primary = 3;
  fill(old_cfg(0), before);
  fill(cfg(0), after);
  // Test-side encoding of the expansion fields of the record.
  rec->bytes[25392] = 1;  // queued expansions
  rec->bytes[25393] = 1;  // one runs
  rec->bytes[25400] = 0;  // the queue's first unit
  ASSERT_TRUE(ris_install(rec.get()));
  const u8* now = get_current_logical_data(0);
  const u8* old = get_old_logical_data(0);
  // A marker compared by address, distinct from both layouts and from null. The unit number is
  // still reported with it.
  const u8* moving = GEOMETRY_IN_MOTION;
  IoPathVars.expand_running.store(1);
  xp = expand_progress{};
  xp.unit = 0;
  // Both ends are inclusive. 960 / 32 = 30 puts the old start at 1000 + 30 x 16 = 1480, and 960 /
  // 48 = 20 puts the new one at 1320. The 96 blocks are exactly three old rows or two new ones, so
  // the window cuts no row in either layout.
  xp.window_start = 960;
  xp.window_end = 1055;
  struct probe {
    u8 drive;
    u64 block;
    const u8* owner;
  };
  const struct {
    const char* what;
    u8 direction;
    std::vector<probe> probes;
  } cases[] = {
      {"windows moving up: the new layout below, the old above",
       EXPAND_UPWARD,
       {{0, 999, nullptr},
        {0, 1000, now},
        {0, 1319, now},
        {0, 1320, moving},
        {0, 1351, moving},
        {0, 1352, nullptr},  // moved out of the old rows, not yet written in the new ones
        {0, 1479, nullptr},
        {0, 1480, moving},
        {0, 1527, moving},
        {0, 1528, old},
        {0, 10999, old},
        {0, 11000, nullptr},
        {2, 1000, now},
        {2, 1335, moving},
        {2, 1352, nullptr},
        {2, 5000, nullptr}}},
      {"windows moving down: the old layout below, the new above",
       EXPAND_DOWNWARD,
       {{0, 1000, old},
        {0, 1320, old},
        {0, 1479, old},
        {0, 1480, moving},
        {0, 1527, moving},
        {0, 1528, now},
        {0, 10999, now},
        {2, 1000, nullptr},
        {2, 1319, nullptr},
        {2, 1320, moving},
        {2, 1351, moving},
        {2, 1352, now},
        {2, 11000, nullptr}}},
  };
  // Drive 2 has no old rows, so where only the old layout applies it has no owner. Moving down,
  // block 1320 of drive 0 is still old data although it also lies in the window's new rows, and
  // the old layout wins; on drive 2 the same block is in motion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xp.direction = c.direction;
    for (const probe& p : c.probes) {
      SCOPED_TRACE(testing::Message() << "D" << unsigned(p.drive) << " block " << p.block);
      u8 got = 0xEE;
      EXPECT_EQ(map_physical_block_to_logical_unit(p.drive, p.block, &got), p.owner);
      if (p.owner) {
        EXPECT_EQ(got, 0);
      }
    }
  }
  // Queued but not running, or running on another unit: the old layout holds everything.
  for (const u8 other : {u8{0}, u8{1}}) {
    SCOPED_TRACE(other ? "running on another unit" : "queued only");
    IoPathVars.expand_running.store(other);
    // The one value sets both fields: 0 means nothing runs, with unit 0 named, and 1 means an
    // expansion runs, on unit 1. In neither case is unit 0 moving, so block 1500, in motion above,
    // is old again.
    xp.unit = other;
    u8 got = 0xEE;
    EXPECT_EQ(map_physical_block_to_logical_unit(0, 1500, &got), old);
    EXPECT_EQ(map_physical_block_to_logical_unit(1, 1000, &got), old);
    EXPECT_EQ(map_physical_block_to_logical_unit(2, 1000, &got), nullptr);
  }
  // These are globals, so the test returns them to idle for the tests that follow. The checks
  // after they were set are all non-fatal, so this point is reached even when one fails.
  IoPathVars.expand_running.store(0);
  xp = expand_progress{};
}

// The CDB length picks the field, which is read high byte first: 0x12 and 0x34 at bytes 7 and 8
// give 0x1234. A length with no known form, such as 8, gives 0.
TEST_F(geometry_test, transfer_lengths_come_from_each_cdb_form) {
  const struct {
    u8 length;
    std::vector<std::pair<u32, u8>> bytes;
    u32 blocks;
  } rows[] = {
      {6, {{4, 0x80}}, 0x80},
      {10, {{7, 0x12}, {8, 0x34}}, 0x1234},
      {12, {{6, 0x01}, {7, 0x02}, {8, 0x03}, {9, 0x04}}, 0x01020304},
      {16, {{10, 0xA0}, {11, 0x0B}, {12, 0x0C}, {13, 0x0D}}, 0xA00B0C0D},
      {8, {{4, 0x80}, {8, 1}}, 0},
  };
  for (const auto& r : rows) {
    physical_request p{};
    p.cdb_length = r.length;
    // The filler makes a read of a wrong byte change the result.
    std::memset(p.cdb, 0x55, sizeof p.cdb);  // bytes outside the length field
    for (auto [at, v] : r.bytes) p.cdb[at] = v;
    if (r.length == 6) p.cdb[3] = p.cdb[5] = 0;
    EXPECT_EQ(get_block_count(&p), r.blocks) << unsigned(r.length) << "-byte cdb";
  }
}

// The result is the data blocks plus one strip for each parity member: 64 + (6 - 4) x 16 = 96 for
// the RAID 6 case.
TEST_F(geometry_test, a_parity_stripe_counts_its_data_and_parity_blocks) {
  EXPECT_EQ(parity_stripe_blocks(RIS_FT_RAID5, 48, 4, 3, 16), 64u);
  EXPECT_EQ(parity_stripe_blocks(RIS_FT_RAID6, 64, 6, 4, 16), 96u);
  EXPECT_EQ(parity_stripe_blocks(RIS_FT_RAID4, 512, 5, 4, 128), 640u);
  EXPECT_EQ(parity_stripe_blocks(RIS_FT_RAID51, 96, 4, 3, 32), 128u);
  for (u8 code : {RIS_FT_RAID0, RIS_FT_RAID1, RIS_FT_NWAY, u8{7}})
    EXPECT_EQ(parity_stripe_blocks(code, 48, 4, 3, 16), 0u) << unsigned(code);
  // Code 8 gives all ones, not the 0 of the levels without parity and of code 7, so a caller must
  // not take every nonzero result for a size.
  EXPECT_EQ(parity_stripe_blocks(8, 48, 4, 3, 16), 0xFFFFFFFFu);
}

TEST_F(geometry_test, only_used_parity_units_have_parity_drives) {
  EXPECT_EQ(unit_has_parity_drives(0), 0) << "no configuration";
  unit r5;
  unit r0;
  r0.code = RIS_FT_RAID0;
  fill(cfg(0), r5);
  fill(cfg(1), r0);
  fill(cfg(2), r5);
  // `fill` sets the state to OK, so this has to follow it. The unit keeps its RAID 5 code, which
  // shows that the state alone rules it out.
  cfg(2)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
  ASSERT_TRUE(ris_install(rec.get()));
  EXPECT_EQ(unit_has_parity_drives(0), 1);
  EXPECT_EQ(unit_has_parity_drives(1), 0);
  EXPECT_EQ(unit_has_parity_drives(2), 0);
  EXPECT_EQ(unit_has_parity_drives(64), 0);
}

TEST_F(geometry_test, a_member_or_its_active_spare_names_the_position) {
  unit u;
  u.drives = {7, 3, 9, 1};
  std::vector<u8> ld = layout(u);
  // The map is indexed by the member's drive number, 9, and not by its position, 2. The replaced
  // drive 9 still resolves to position 2, as its spare does.
  ld[LD_SPARE_MAP + 9] = 12;  // drive 12 stands in for the member at position 2
  EXPECT_EQ(drive_from_physical_drive(3, ld.data()), 1u);
  EXPECT_EQ(drive_from_physical_drive(12, ld.data()), 2u);
  EXPECT_EQ(drive_from_physical_drive(9, ld.data()), 2u);
  EXPECT_EQ(drive_from_physical_drive(5, ld.data()), GEOMETRY_NO_MEMBER);
}

TEST_F(geometry_test, a_new_unit_s_members_are_ordered_by_box_fewest_members_first) {
  // Boxes: drives 0, 1, 4 in box 1; 2 in box 0; 3 in box 2; 5 in no box (bucket 16).
  for (auto [d, b] :
       std::vector<std::pair<u8, u8>>{{0, 1}, {1, 1}, {2, 0}, {3, 2}, {4, 1}, {5, 255}})
    box(d, b);
  unit u;
  u.drives = {0, 1, 2, 3, 4, 5};
  u.primary = 5;
  std::vector<u8> ld = layout(u);
  // Boxes 0 and 2 and the bucket of drive 5 hold one member each and come first, in box order; box
  // 1 with its three members comes last.
  reorder_drive_map(ld.data());
  EXPECT_EQ(std::vector<u8>(ld.begin() + LD_DRIVE_MAP, ld.begin() + LD_DRIVE_MAP + 6),
            (std::vector<u8>{2, 3, 5, 0, 1, 4}));

  // Two parity groups of three: consecutive members of the box order go to different groups.
  unit g = u;
  // The box order 2, 3, 5, 0, 1, 4 is dealt out in turn: 2, 5, 1 to the first group and 3, 0, 4 to
  // the second. The map then lists the first group's members before the second's.
  g.ddm = RIS_DDM_MULTI_GROUP;
  g.groups = 2;
  g.primary = 2;
  // Built afresh because the previous call reordered the map in place.
  ld = layout(g);
  reorder_drive_map(ld.data());
  EXPECT_EQ(std::vector<u8>(ld.begin() + LD_DRIVE_MAP, ld.begin() + LD_DRIVE_MAP + 6),
            (std::vector<u8>{2, 5, 1, 3, 0, 4}));
}

TEST_F(geometry_test, a_box_too_full_to_order_leaves_the_host_s_order) {
  std::vector<u8> drives;
  // All 32 drives share one box, and the map runs from drive 31 down to 0, so sorting by drive
  // number would show up as a change.
  for (u8 d = 0; d < 32; ++d) {
    box(d, 3);
    drives.push_back(static_cast<u8>(31 - d));
  }
  unit u;
  u.drives = drives;
  u.primary = 31;
  std::vector<u8> ld = layout(u);
  reorder_drive_map(ld.data());
  EXPECT_EQ(std::vector<u8>(ld.begin() + LD_DRIVE_MAP, ld.begin() + LD_DRIVE_MAP + 32), drives);
}

TEST_F(geometry_test, every_volume_state_has_its_name_and_others_are_invalid) {
  // The position in this array is the state's value, so the order matters: 27 names cover states 0
  // to 26, and 27 is the first invalid one.
  const char* names[] = {"OK",
                         "FAILED",
                         "UNUSED",
                         "DEGRADED",
                         "NEEDS_REBUILD",
                         "REBUILDING",
                         "WRONG_REPLACE",
                         "LOOSE_CABLE",
                         "OVERHEATING",
                         "OVERHEATED",
                         "EXPANDING",
                         "NOT_AVAILABLE",
                         "NEEDS_EXPAND",
                         "SCSI_ID_CONFLICT",
                         "EJECTED",
                         "ERASING",
                         "RESERVED",
                         "NEEDS_PS_REBUILD",
                         "RPI_ONGOING",
                         "RPI_PENDING",
                         "NEED_CRYPTO_KEY",
                         "PLAINTEXT_LOCKOUT",
                         "PLAINTEXT_CONVERTING",
                         "DEK_REKEYING",
                         "CIPHERTEXT_LOCKOUT",
                         "PLAINTEXT_CONVERSION_QUEUED",
                         "DEK_REKEY_QUEUED"};
  for (size_t s = 0; s < std::size(names); ++s)
    EXPECT_EQ(std::string(volume_state_ascii(static_cast<u8>(s))), names[s]);
  for (u8 s : {u8{27}, u8{28}, u8{255}}) EXPECT_EQ(std::string(volume_state_ascii(s)), "INVALID");
  const struct {
    u8 code, ddm;
    const char* name;
  } levels[] = {{0, 2, "0"},   {1, 2, "4"},   {2, 2, "1"},   {3, 2, "5"},
                {4, 2, "5+1"}, {5, 2, "6"},   {6, 2, "1-N"}, {7, 2, "??"},
                {1, 7, "40"},  {3, 7, "50"},  {5, 7, "60"},  {0, 7, "??"},
                {0, 1, "0-D"}, {2, 1, "1-D"}, {3, 1, "??"},  {0, 0, "??"}};
  for (const auto& l : levels)
    EXPECT_EQ(std::string(raid_level_ascii(l.code, l.ddm)), l.name)
        << unsigned(l.code) << "/" << unsigned(l.ddm);
}

// The lookup prints its answer, so the checks search the log. Each expected text differs from the
// earlier ones, so an old line cannot satisfy a later check.
TEST_F(geometry_test, the_console_reverse_lookup_names_the_unit_block_or_why_not) {
  init_raid();
  unit r0;
  r0.code = RIS_FT_RAID0;
  r0.drives = {4, 5};
  r0.primary = 2;
  unit r5;
  r5.drives = {6, 7, 8};
  r5.primary = 2;
  fill(cfg(0), r0);
  fill(cfg(1), r5);
  ASSERT_TRUE(ris_install(rec.get()));
  // Row 3 of the RAID 0 unit: strips of 16 on two members, 32 logical blocks a row.
  print_pba_to_lba(4, 1000 + 16 * 3 + 5);
  EXPECT_TRUE(log_has("= U00 LBA 0x65")) << "3 x 32 + 5";
  print_pba_to_lba(5, 1000 + 16 * 3 + 5);
  EXPECT_TRUE(log_has("= U00 LBA 0x75")) << "3 x 32 + 16 + 5";
  print_pba_to_lba(9, 1000);
  EXPECT_TRUE(log_has("not mapped to any volume"));
  // Block 1000 is the first data block of the RAID 5 unit, so the drive does belong to a volume
  // here and the refusal comes from the level alone.
  print_pba_to_lba(6, 1000);
  EXPECT_TRUE(log_has("reverse lookup is not supported in RAID-5"));
}

}  // namespace

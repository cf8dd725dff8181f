// The configuration's queries and table updates over installed records built with the test-side
// model: membership through active spares, data ranges, array numbers, volume-state changes,
// reported states and I/O permission, the device table and the redundant-path flags; the
// recomputation of unit states and whether a drive may be failed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "firmware/board/board.h"
#include "firmware/host/event_log.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/io/io_path.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_queries.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/ris/ris_host_neighbours.h"
#include "firmware/ris/ris_states.h"
#include "firmware/io/raid/raid_api.h"
#include "kernel/mem.h"
#include "ris_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace ris_model;

// Each test describes its units in the byte image m_, then install() makes them the live record.
// After that an edit of m_ no longer reaches the firmware: tests change the record through
// live_cfg() or global_ris.
class ris_queries : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = empty_record();
    // The event log must be set up before a state change can log.
    init_event_notifier();  // as the start-up does before any event
  }
  void TearDown() override {
    // This also runs after tests that installed nothing or have uninstalled already, so
    // ris_uninstall has to accept having no record.
    ris_uninstall();
    // drive_params is global, and a drive left present would change the next test's results.
    for (u32 d = 0; d < 32; ++d) std::memset(&drive_params[d], 0, sizeof drive_params[d]);
    if (pal_table_) {
      // The global pointer is cleared before the table is freed, so that it does not point at
      // freed memory.
      PALMGR.PALDeviceInfo = nullptr;
      vfree(pal_table_);
    }
    // The state tests switch this global on; the next test expects it off.
    IoPathVars.encryption_enabled = 0;
  }
  void install() {
    auto r = std::make_unique<ris_record>();
    std::memcpy(r->bytes, m_.data(), RIS_SIZE);
    ASSERT_TRUE(ris_install(r.get()));
  }
  // Points into m_, so writes through it count only before install(); live_cfg() is its
  // counterpart afterwards.
  uint8_t* cfg(uint32_t u) { return m_.data() + cfg_at(u); }
  // Drive `spare` stands in for member `member` of unit u.
  void stand_in(uint32_t u, uint8_t member, uint8_t spare) {
    // The spare map holds, for each member, the drive that serves it now. An entry equal to its
    // own index means that the member serves itself.
    cfg(u)[ld::SPARE_MAP + member] = spare;
  }
  void assign_spare(uint32_t u, uint8_t d) {
    // The map is a row of 16-bit words, low byte first. Drive 9 gives word 0, byte 1, bit 1; drive
    // 48 gives word 3, so byte 6, bit 0.
    cfg(u)[ld::SPARE_ASSIGNMENT_MAP + 2 * (d / 16) + (d % 16) / 8] |= uint8_t(1u << (d % 8));
  }
  pal_device_info* pal(u32 d) {
    // The table is made at the first use and starts zeroed, so a device that a test does not touch
    // is absent and has no paths. Tests that never call this leave PALDeviceInfo as it was.
    if (!pal_table_) {
      pal_table_ =
          static_cast<pal_device_info*>(vzalloc(sizeof(pal_device_info) * PAL_MAX_DEVICES));
      PALMGR.PALDeviceInfo = pal_table_;
    }
    return &pal_table_[d];
  }
  u8* live_cfg(u32 u) { return get_current_logical_data(u); }

  bytes m_;
  pal_device_info* pal_table_ = nullptr;
};

TEST_F(ris_queries, an_active_spare_serves_the_unit_it_stands_in_for) {
  add_unit(m_, 2, {.ft = 2, .members = {0, 1}});
  stand_in(2, 1, 7);
  // Drive 9 is assigned but stands in for nobody. The checks below keep the two apart: it is a
  // spare for the unit and counts as configured, yet does not serve the unit.
  assign_spare(2, 9);
  install();
  EXPECT_TRUE(drive_in_unit(0, 2));
  EXPECT_TRUE(drive_in_unit(7, 2)) << "the spare standing in for member 1";
  // RIS_UNITS in place of a unit number asks about all units together.
  EXPECT_TRUE(drive_in_unit(7, RIS_UNITS));
  EXPECT_FALSE(drive_in_unit(7, 1));
  EXPECT_FALSE(drive_in_unit(9, 2)) << "an assigned spare is not serving";
  EXPECT_TRUE(spare_for_unit(9, 2));
  EXPECT_TRUE(configured(9));
  EXPECT_FALSE(configured(3));
  // An index far above the drives in use gets a plain no.
  EXPECT_FALSE(drive_in_unit(200, RIS_UNITS));
}

TEST_F(ris_queries, the_unit_holding_a_block_of_a_drive) {
  // 2000 blocks over two RAID 0 drives take 1000 on each, so unit 0 holds blocks 0 to 999 and unit
  // 1 holds 1000 to 1999. Drive 1 carries both, which makes 999 and 1000 the boundary to test.
  add_unit(m_, 0, {.members = {0, 1}, .blocks = 2000, .offset_to_data = 0});  // 1000 per drive
  add_unit(m_, 1, {.members = {1, 2}, .blocks = 2000, .offset_to_data = 1000});
  // Drive 5 is in no drive map; block 1500 on it belongs to unit 1 only because it serves member
  // 2.
  stand_in(1, 2, 5);
  install();
  struct {
    u32 drive;
    u64 block;
    u32 unit;
  } cases[] = {{0, 0, 0},
               {0, 999, 0},
               {0, 1000, RIS_NO_UNIT},
               {1, 999, 0},
               {1, 1000, 1},
               {1, 1999, 1},
               {1, 2000, RIS_NO_UNIT},
               {5, 1500, 1},
               {3, 10, RIS_NO_UNIT},
               {40, 10, RIS_NO_UNIT},
               {1, ~u64{0}, RIS_NO_UNIT}};
  for (const auto& c : cases)
    EXPECT_EQ(ris_get_volume_id(c.drive, c.block), c.unit)
        << "D" << c.drive << " block " << c.block;
}

TEST_F(ris_queries, overlaps_of_ranges_and_units) {
  add_unit(m_, 0, {.members = {0, 1}, .blocks = 2000, .offset_to_data = 100});  // [100, 1100)
  add_unit(m_, 1, {.members = {2, 3}, .blocks = 2000, .offset_to_data = 0});
  install();
  const u8* ld = live_cfg(0);
  // Ranges are half open. Unit 0 holds [100, 1100) on each drive, so 0 + 101 reaches block 100,
  // while 0 + 100 stops just before it.
  EXPECT_TRUE(overlapping_sectors(ld, 0, 101));
  EXPECT_FALSE(overlapping_sectors(ld, 0, 100));
  EXPECT_TRUE(overlapping_sectors(ld, 1099, 5));
  EXPECT_FALSE(overlapping_sectors(ld, 1100, 5));
  EXPECT_FALSE(overlapping_sectors(ld, 500, 0));
  // 1000 + (2^64 - 1) wraps to 999 in 64 bits; the range must be cut at the top instead.
  EXPECT_TRUE(overlapping_sectors(ld, 1000, ~u64{0})) << "a count running past 2^64 ends there";
  // 0x000A has bits 1 and 3 set. Drive 1 belongs to unit 0, and [50, 150) meets its data from
  // block 100 on, while [0, 100) does not.
  const u16 drives_1_and_3[2] = {0x000A, 0};
  EXPECT_TRUE(overlapping_volumes(0, drives_1_and_3, 50, 100)) << "drive 1 serves unit 0";
  EXPECT_FALSE(overlapping_volumes(0, drives_1_and_3, 0, 100));
  const u16 drive_2[2] = {0x0004, 0};
  EXPECT_FALSE(overlapping_volumes(0, drive_2, 0, 5000)) << "no drive of the map is in unit 0";
}

TEST_F(ris_queries, an_expanding_unit_overlaps_a_unit_on_its_old_drives) {
  add_unit(m_, 0, {.members = {0, 1}, .blocks = 2000, .offset_to_data = 0});
  add_unit(m_, 1, {.members = {2, 3}, .blocks = 2000, .offset_to_data = 5000});
  // Unit 1's pre-expansion layout lay on drives 1 and 2 from block 500.
  uint8_t* old = m_.data() + old_cfg_at(1);
  // The old layout is written by hand: in use, two drives, D1 and D2. It shares D1 with unit 0,
  // and its blocks 500 to 599 lie inside unit 0's 0 to 999.
  old[ld::VOLUME_STATE] = 0, old[ld::PHYSICAL_DRIVE_COUNT] = 2, old[ld::DRIVE_MAP] = 1,
  old[ld::DRIVE_MAP + 1] = 2;
  // Each entry names its own drive, so no spare stands in within the old layout.
  for (uint32_t d = 0; d < 256; ++d) old[ld::SPARE_MAP + d] = uint8_t(d);
  put_le64(old + ld::OFFSET_TO_DATA, 500);
  put_le64(old + ld::BLOCKS_PER_DRIVE, 100);
  // Without this queue entry old_cfg would not count as a pending expansion. The current layout of
  // unit 1, on D2 and D3 from block 5000, touches no drive of unit 0.
  m_[EXPAND_COUNT] = 1, m_[EXPAND_LIST] = 1;
  install();
  const u8* other = nullptr;
  EXPECT_TRUE(overlaps_expanding_volumes(0, &other));
  // The caller is told which layout is in the way: the old one of unit 1, not its current one.
  EXPECT_EQ(other, get_old_logical_data(1));
  EXPECT_FALSE(overlaps_expanding_volumes(1)) << "a unit does not overlap itself";
  EXPECT_TRUE(drive_in_old_unit(1, 1));
  EXPECT_FALSE(drive_in_old_unit(3, 1));
  // get_logical_data gives the old layout while the unit's expansion is pending, and the current
  // one for other units.
  EXPECT_EQ(get_logical_data(1), get_old_logical_data(1)) << "the layout the data has now";
  EXPECT_EQ(get_logical_data(0), get_current_logical_data(0));
}

TEST_F(ris_queries, an_expansion_may_start_unless_a_good_old_member_has_a_spare_standing_in) {
  add_unit(m_, 1, {.members = {2, 3, 4}});
  uint8_t* old = m_.data() + old_cfg_at(1);
  // The old layout covers D2 and D3, and the unit grows by D4. All states and spare entries start
  // out good and unreplaced.
  old[ld::VOLUME_STATE] = 0, old[ld::PHYSICAL_DRIVE_COUNT] = 2, old[ld::DRIVE_MAP] = 2,
  old[ld::DRIVE_MAP + 1] = 3;
  for (uint32_t d = 0; d < 256; ++d)
    old[ld::SPARE_MAP + d] = uint8_t(d), old[ld::DRIVE_STATE + d] = 0;
  install();
  EXPECT_FALSE(can_expand(1)) << "not queued";
  // The unit is queued in the live record, since m_ has already been copied.
  global_ris->bytes[EXPAND_COUNT] = 1, global_ris->bytes[EXPAND_LIST] = 1;
  EXPECT_TRUE(can_expand(1));
  u8* o = get_old_logical_data(1);
  o[LD_SPARE_MAP + 3] = 9;  // a spare stands in for a good old member
  EXPECT_FALSE(can_expand(1));
  o[LD_DRIVE_STATE + 3] = 1;  // the member it stands in for has failed
  EXPECT_TRUE(can_expand(1));
  EXPECT_FALSE(can_expand(64));
}

TEST_F(ris_queries, array_numbers_follow_matching_drive_maps) {
  add_unit(m_, 0, {.members = {0, 1, 2, 3}});
  add_unit(m_, 1, {.members = {3, 2, 1, 0}});  // the same drives in another order
  add_unit(m_, 2, {.members = {4, 5}});
  add_unit(m_, 3, {.members = {4, 5}});
  add_unit(m_, 5, {.members = {6, 7}});
  install();
  update_unit_to_array();
  // Numbers are given in unit order, one for each new set of drives. Units 0 and 1 share array 0
  // because member order does not matter, and the unused unit 4 uses up no number, so unit 5 gets
  // 2.
  EXPECT_EQ(unit_to_array[0], 0);
  EXPECT_EQ(unit_to_array[1], 0);
  EXPECT_EQ(unit_to_array[2], 1);
  EXPECT_EQ(unit_to_array[3], 1);
  EXPECT_EQ(unit_to_array[4], RIS_NO_ARRAY);
  EXPECT_EQ(unit_to_array[5], 2);
  EXPECT_EQ(drive_to_array[3], 0);
  EXPECT_EQ(drive_to_array[5], 1);
  EXPECT_EQ(drive_to_array[7], 2);
  // A drive outside the units has no array number.
  EXPECT_EQ(drive_to_array[8], RIS_NO_ARRAY);
}

TEST_F(ris_queries, a_reordered_map_matches_only_when_every_member_is_below_32) {
  add_unit(m_, 0, {.members = {0, 1, 2, 3}});
  add_unit(m_, 1, {.members = {3, 2, 1, 0}});
  add_unit(m_, 2, {.members = {0, 1, 2, 3}});
  install();
  EXPECT_TRUE(matching_drive_map(0, 1));
  EXPECT_TRUE(matching_drive_map(0, 2));
  // Indexes above 31 (a record from elsewhere): only an identical map matches.
  live_cfg(0)[LD_DRIVE_MAP + 3] = 40;
  // In unit 1 the 40 replaces the 3 as well, so both units still hold the drives 0, 1, 2 and 40.
  // The mismatch comes from the order alone, which unit 2 shares with unit 0.
  live_cfg(1)[LD_DRIVE_MAP + 0] = 40;
  live_cfg(2)[LD_DRIVE_MAP + 3] = 40;
  EXPECT_FALSE(matching_drive_map(0, 1));
  EXPECT_TRUE(matching_drive_map(0, 2));
}

TEST_F(ris_queries, a_volume_state_change_logs_and_clears_the_unit_flags_a_repeat_does_nothing) {
  add_unit(m_, 4, {.ft = 2});
  install();
  live_cfg(4)[LD_UNIT_FLAGS] = 0x07;
  // The counter is global and keeps running, so the checks compare against its value at the start.
  const u32 events = host_events_logged.load();
  // The return value is the state before the change, here 0 for OK.
  EXPECT_EQ(change_volume_state(4, 3), 0) << "DEGRADED keeps bits 0..1";
  EXPECT_EQ(live_cfg(4)[LD_UNIT_FLAGS], 0x07);
  EXPECT_EQ(host_events_logged.load(), events + 1);
  // Asking for the state that the unit already has returns it and logs nothing.
  EXPECT_EQ(change_volume_state(4, 3), 3);
  EXPECT_EQ(host_events_logged.load(), events + 1) << "the same state logs nothing";
  EXPECT_EQ(change_volume_state(4, 1), 3);
  EXPECT_EQ(live_cfg(4)[LD_VOLUME_STATE], 1);
  // The change to FAILED clears bits 0 and 1: 0x07 becomes 0x04. The earlier change to DEGRADED
  // left them set.
  EXPECT_EQ(live_cfg(4)[LD_UNIT_FLAGS], 0x04);
  disable_vol_state_change_log = 1;
  // With the log switched off the state still changes; only the event is missing. The flag is
  // global, so it is set back at once.
  EXPECT_EQ(change_volume_state(4, 0), 1);
  disable_vol_state_change_log = 0;
  EXPECT_EQ(host_events_logged.load(), events + 2);
  // A unit number past the table is answered as UNUSED.
  EXPECT_EQ(change_volume_state(70, 0), VOLUME_STATE_UNUSED) << "no unit 70";
}

TEST_F(ris_queries, reported_state_and_host_io_with_encryption_flags) {
  add_unit(m_, 0, {});
  install();
  u8* ld = live_cfg(0);
  // Each row gives the stored state, the encryption flags and the global switch, then the state
  // shown to the host and whether I/O may run. The same flag can turn with the switch: 0x10
  // reports 24 without I/O when it is off, and 25 with I/O when it is on. A state such as 15 is
  // reported as it stands in spite of flag 0x01.
  struct {
    u8 state, flags, encryption_on;
    u8 reported;
    bool io;
  } cases[] = {
      {0, 0x00, 0, 0, true},    {3, 0x00, 0, 3, true},  {1, 0x02, 0, 1, false},
      {0, 0x02, 1, 20, false},  {0, 0x04, 1, 26, true}, {0, 0x08, 1, 23, true},
      {0, 0x10, 0, 24, false},  {0, 0x10, 1, 25, true}, {0, 0x20, 1, 22, true},
      {0, 0x01, 0, 24, false},  {0, 0x01, 1, 0, true},  {15, 0x01, 0, 15, false},
      {10, 0x00, 0, 10, false}, {5, 0x08, 1, 23, true},
  };
  for (const auto& c : cases) {
    ld[LD_VOLUME_STATE] = c.state;
    ld[LD_UNIT_ENCRYPTION_FLAGS] = c.flags;
    IoPathVars.encryption_enabled = c.encryption_on;
    EXPECT_EQ(encryption_pseudo_unit_state(ld), c.reported)
        << "state " << int(c.state) << " flags " << int(c.flags) << " on " << int(c.encryption_on);
    EXPECT_EQ(valid_unit_state_for_io(ld), c.io)
        << "state " << int(c.state) << " flags " << int(c.flags) << " on " << int(c.encryption_on);
  }
  // State and encryption flags go back to zero first, so that only the unsupported-configuration
  // bit can refuse the I/O.
  ld[LD_VOLUME_STATE] = 0, ld[LD_UNIT_ENCRYPTION_FLAGS] = 0;
  put_le32(ld + LD_MISCELLANEOUS_UNIT_FLAGS, MUF_CONFIG_NOT_SUPPORTED);
  EXPECT_FALSE(valid_unit_state_for_io(ld)) << "a configuration the board cannot run";
}

TEST_F(ris_queries, last_unit_in_use_and_consistency) {
  add_unit(m_, 0, {});
  add_unit(m_, 6, {});
  install();
  // With unit 6 gone the search has to fall back past the unused units 1 to 5 to unit 0.
  live_cfg(6)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
  update_last_unit_in_use();
  EXPECT_EQ(global_ris->bytes[LAST_UNIT_IN_USE], 0);
  // Unit 9 is put in use directly in the live record, and the field must rise as well as fall.
  live_cfg(9)[LD_VOLUME_STATE] = 0;
  update_last_unit_in_use();
  EXPECT_EQ(global_ris->bytes[LAST_UNIT_IN_USE], 9);

  auto a = std::make_unique<ris_record>(), b = std::make_unique<ris_record>();
  std::memcpy(a->bytes, global_ris->bytes, RIS_SIZE);
  std::memcpy(b->bytes, global_ris->bytes, RIS_SIZE);
  // Bytes 0, 1 and 3 may differ between two copies of the same configuration.
  b->bytes[0] = 7, b->bytes[1] = 1, b->bytes[3] = 9;  // drive_id and its neighbours
  EXPECT_TRUE(consistent(a.get(), b.get()));
  EXPECT_TRUE(consistent(a.get(), a.get()));
  b->bytes[RIS_SIZE - 1] ^= 1;
  EXPECT_FALSE(consistent(a.get(), b.get()));
  // The last byte is flipped back, so the next difference is byte 4 alone, the nearest one that
  // counts.
  b->bytes[RIS_SIZE - 1] ^= 1;
  b->bytes[4] ^= 1;
  EXPECT_FALSE(consistent(a.get(), b.get()));
  EXPECT_FALSE(consistent(a.get(), nullptr));
}

TEST_F(ris_queries, member_and_spare_indexes_above_31_are_reported_with_their_position) {
  add_unit(m_, 0, {.members = {0, 1, 2}});
  install();
  u8* ld = live_cfg(0);
  // The 999 shows that the position reported below was really written.
  u32 at = 999;
  EXPECT_TRUE(valid_drive_index_for_configured_drives(ld, &at));
  ld[LD_DRIVE_MAP + 2] = 32;
  EXPECT_FALSE(valid_drive_index_for_configured_drives(ld, &at));
  EXPECT_EQ(at, 2u);
  // The member is made valid again so that only the spare bit can fail the next call.
  ld[LD_DRIVE_MAP + 2] = 2;
  // Word 3 of the assignment map covers devices 48 to 63, and its bit 0 is device 48.
  ld[LD_SPARE_ASSIGNMENT_MAP + 2 * 3] = 0x01;  // spare bit for device index 48
  EXPECT_FALSE(valid_drive_index_for_configured_drives(ld, &at));
  // Spare positions are reported from 128 on, so device 48 comes back as 176 and cannot be taken
  // for a place in the drive map.
  EXPECT_EQ(at, 128u + 48);
}

TEST_F(ris_queries, the_device_table_keeps_a_missing_members_entry_and_rewrites_the_rest) {
  add_unit(m_, 0, {.members = {0, 1}});
  assign_spare(0, 2);
  install();
  // D1 is left out and so counts as missing. D0 is a member, D2 an assigned spare, and D3 belongs
  // to no unit.
  for (u32 d : {0u, 2u, 3u}) {
    drive_params[d].drive_present = 1;
    // Each drive gets its own letter, so an entry filled from the wrong drive shows at once.
    std::memset(drive_params[d].serial_number, 'A' + d, sizeof drive_params[d].serial_number);
    drive_params[d].box_index = 1;
    drive_params[d].phys_bay_in_box = static_cast<u8>(d + 10);
    pal(d)->DeviceType = 2;
  }
  drive_params[4].non_disk_device_present = 1;
  pal(4)->ActivePath = 1;
  // The address goes on path 1, the active one, because a device that is no disk is named by the
  // address of its active path.
  for (u32 i = 0; i < 8; ++i) pal(4)->Path[1].WWN[i] = static_cast<u8>(0x50 + i);
  // Member 1 is missing: its entry still names the drive it was.
  u8* e1 = global_ris->bytes + 16416 + 28 * 1;
  // This stands for the entry of an earlier run. It has to survive the update, as it still tells
  // which drive is missing.
  std::memset(e1, 'Z', 20);
  e1[23] = 0x05;
  update_dev_tbl_in_ris(RIS_ALL_DRIVES);
  auto entry = [](u32 d) { return global_ris->bytes + 16416 + 28 * d; };
  EXPECT_EQ(entry(0)[0], 'A');
  EXPECT_EQ(entry(0)[19], 'A');
  EXPECT_EQ(entry(0)[20], 2);
  EXPECT_EQ(entry(0)[21], 1);
  EXPECT_EQ(entry(0)[22], 10);
  // In byte 23, bit 0x01 means present, 0x02 a non-disk device, 0x04 configured and 0x08 assigned
  // spare. The spare D2 therefore gets 0x01 + 0x04 + 0x08 = 0x0D.
  EXPECT_EQ(entry(0)[23], 0x05) << "present, configured";
  EXPECT_EQ(entry(1)[0], 'Z');
  EXPECT_EQ(entry(1)[23], 0x05) << "a missing member's entry is left as it was";
  EXPECT_EQ(entry(2)[23], 0x0D) << "present, configured, assigned spare";
  EXPECT_EQ(entry(3)[23], 0x01);
  EXPECT_EQ(entry(4)[0], 0x50);
  EXPECT_EQ(entry(4)[7], 0x57);
  // The address fills bytes 0 to 7, and the rest of the name stays zero.
  EXPECT_EQ(entry(4)[8], 0);
  EXPECT_EQ(entry(4)[23], 0x02) << "a non-disk device";
  EXPECT_EQ(entry(5)[23], 0x00);
  clear_dev_entry_in_ris(0);
  // Clearing the entry takes away the present bit but keeps configured: 0x05 becomes 0x04.
  EXPECT_EQ(entry(0)[23], 0x04);
  clear_dev_entry_in_ris(300);  // ignored
}

TEST_F(ris_queries, redundant_path_flags_follow_the_paths_of_members_and_spares) {
  add_unit(m_, 0, {.ft = 2, .members = {0, 1}});
  assign_spare(0, 2);
  add_unit(m_, 1, {.members = {3}});
  install();
  for (u32 d = 0; d < 4; ++d) {
    drive_params[d].drive_present = 1;
    pal(d)->PathsPresent = 2;
  }
  // Unit 1 has its single drive on one path, so it is not redundant, while unit 0 has two paths on
  // both members and its spare.
  pal(3)->PathsPresent = 1;
  // The save request is global; it starts from zero so that a request found later belongs to the
  // calls below.
  save_ris_needed.store(0);
  // True as the first argument forces an evaluation. With false the call works only after a path
  // has gone away.
  EXPECT_TRUE(update_logical_unit_redundant_path_flags(true, RIS_UNITS));
  // Byte 479 of the layout holds 1 when all drives have a redundant path, 2 when one lacks it, and
  // 0 when the field has been cleared.
  EXPECT_EQ(live_cfg(0)[479], 1);
  EXPECT_EQ(live_cfg(1)[479], 2);
  EXPECT_FALSE(update_logical_unit_redundant_path_flags(false, RIS_UNITS))
      << "no path went away since: nothing to do";
  // The spare loses a path.
  EXPECT_EQ(save_ris_needed.load(), 0) << "the initial evaluation asks for no save";
  pal(2)->PathsPresent = 1;
  // This bit tells the update that a path went away. The call uses it up, which is checked below,
  // so a second call would find nothing to do.
  PALMGR.Flags |= 0x80;
  EXPECT_TRUE(update_logical_unit_redundant_path_flags(false, RIS_UNITS));
  EXPECT_EQ(save_ris_needed.load(), 1) << "a later change is saved";
  save_ris_needed.store(0);
  // The members still have both paths; the assigned spare alone takes redundancy from the unit.
  EXPECT_EQ(live_cfg(0)[479], 2);
  EXPECT_EQ(PALMGR.Flags & 0x80, 0);
  EXPECT_FALSE(all_have_redundant_path(live_cfg(0)));
  pal(2)->PathsPresent = 2;
  // This reads the drives' present paths and not the stored byte, which no update has changed from
  // 2 since.
  EXPECT_TRUE(all_have_redundant_path(live_cfg(0)));
  ris_clear_redundant_path_fields();
  EXPECT_EQ(live_cfg(0)[479], 0);
  EXPECT_EQ(live_cfg(1)[479], 0);
}

TEST_F(ris_queries, the_box_table_names_present_boxes_by_their_first_present_expander) {
  install();
  auto exp = std::make_unique<pal_exp_info>();
  exp->enclosure_id = 0x5000C50012345678ull;
  // The fixture does not reset the enclosure table, so the test keeps a copy and puts it back at
  // the end.
  SAS_ENCLOSURE_DATA saved[SAS_ENCLOSURE_RECORDS];
  std::memcpy(saved, sas_enclosure, sizeof saved);
  SAS_ENCLOSURE_DATA& a = sas_enclosure[3];
  a.present = 1, a.external = 1, a.protocol = 3, a.box_on_port = 2, a.first_bay_index = 4;
  a.num_drive_entries = 8, a.num_expanders = 2;
  // The literal has seven characters and its closing zero, which makes the eight bytes copied.
  std::memcpy(a.connector_name, "P2E\0\0\0\0", 8);
  // Device 11 stays zeroed in the PAL table, so the search has to go on to the second expander,
  // device 10.
  a.exp_dev_index[0] = 11;  // not present: skipped
  a.exp_dev_index[1] = 10;
  pal(10)->DevPresStatus = 1, pal(10)->DeviceType = PAL_DEV_EXPANDER;
  // With this flag the box is named by the enclosure identifier from the expander information.
  // Device 12 lacks it, so box 4 takes the address of its active path.
  pal(10)->Flags = DEVFLAG_ENCLOSURE_ID_VALID;
  PALMGR.PALExpInfo[10] = exp.get();
  SAS_ENCLOSURE_DATA& b = sas_enclosure[4];
  b.present = 1, b.num_expanders = 1, b.exp_dev_index[0] = 12;
  pal(12)->DevPresStatus = 1, pal(12)->DeviceType = PAL_DEV_EXPANDER, pal(12)->ActivePath = 0;
  for (u32 i = 0; i < 8; ++i) pal(12)->Path[0].WWN[i] = static_cast<u8>(0x60 + i);
  // Old contents in an absent box's entry must be wiped, and 0xEE would show any byte left behind.
  std::memset(global_ris->bytes + 24160 + 24 * 5, 0xEE, 24);  // box 5 is absent: zeroed
  update_box_tbl_in_ris(RIS_ALL_BOXES);
  const u8* e = global_ris->bytes + 24160 + 24 * 3;
  const u8 id[8] = {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(std::memcmp(e, id, 8), 0) << "the identifier, most significant byte first";
  EXPECT_EQ(e[8], 3);
  // Bytes 10 and 11 take the second and third characters of the connector name P2E.
  EXPECT_EQ(e[10], '2');
  EXPECT_EQ(e[11], 'E');
  EXPECT_EQ(e[12], 2);
  // Box 3 is external and has a valid identifier, so 0x02 and 0x08 join the 0x01; box 4 has
  // neither and keeps 0x01 alone.
  EXPECT_EQ(e[14], 0x01 | 0x02 | 0x08);
  EXPECT_EQ(e[18], 4);
  EXPECT_EQ(e[19], 8);
  const u8* f = global_ris->bytes + 24160 + 24 * 4;
  EXPECT_EQ(f[0], 0x60);
  EXPECT_EQ(f[7], 0x67);
  EXPECT_EQ(f[14], 0x01) << "a SAS address: no identifier flag";
  for (u32 i = 0; i < 24; ++i) EXPECT_EQ(global_ris->bytes[24160 + 24 * 5 + i], 0) << i;
  update_box_tbl_in_ris(17);  // above 16: ignored
  // The manager holds a plain pointer to exp, which is freed at the end of the test, so the
  // pointer is taken out first.
  PALMGR.PALExpInfo[10] = nullptr;
  std::memcpy(sas_enclosure, saved, sizeof saved);
}

TEST_F(ris_queries, a_board_without_advanced_raid_marks_n_way_mirrors_unsupported) {
  add_unit(m_, 0, {.ft = 6, .members = {0, 1, 2}, .primary = 1});
  add_unit(m_, 1, {.ft = 2, .members = {3, 4}});
  install();
  // Unit 1 starts with the mark set although its mirror is supported, together with an unrelated
  // bit 0x10.
  put_le32(live_cfg(1) + LD_MISCELLANEOUS_UNIT_FLAGS, MUF_CONFIG_NOT_SUPPORTED | 0x10);
  // The board information is global, so its mask is put back at the end.
  const u32 saved = info.restriction_mask;
  info.restriction_mask = 0;
  EXPECT_TRUE(controller_supports_unit_cfg(0));
  info.restriction_mask = BOARD_RESTRICT_NO_ADVANCED_RAID;
  EXPECT_FALSE(controller_supports_fault_tolerance(RIS_FT_RAID6));
  EXPECT_FALSE(controller_supports_fault_tolerance(RIS_FT_NWAY));
  EXPECT_TRUE(controller_supports_fault_tolerance(RIS_FT_RAID5));
  EXPECT_FALSE(controller_supports_unit_cfg(0));
  EXPECT_TRUE(controller_supports_unit_cfg(1));
  EXPECT_FALSE(controller_supports_unit_cfg(64));
  // The pass works both ways: it marks the N-way mirror and takes the stale mark from unit 1.
  set_unsupported_configs();
  EXPECT_EQ(le32(live_cfg(0) + LD_MISCELLANEOUS_UNIT_FLAGS), MUF_CONFIG_NOT_SUPPORTED);
  EXPECT_EQ(le32(live_cfg(1) + LD_MISCELLANEOUS_UNIT_FLAGS), 0x10u) << "other bits kept";
  EXPECT_FALSE(valid_unit_state_for_io(live_cfg(0)));
  info.restriction_mask = saved;
}

// ---- unit-state recomputation -------------------------------------------------------------

TEST_F(ris_queries, a_unit_leaving_an_attention_state_raises_not_ready_to_ready) {
  // The recomputation relies on the RAID levels to propose a unit's state, so they are set up
  // first.
  init_raid();
  struct row {
    uint8_t stored;
    uint8_t now;
    bool attention;
  };
  // RAID 0 over two present good drives: the level proposes OK.
  const row rows[] = {
      {1, 0, true},   // FAILED
      {6, 0, true},   // WRONG_REPLACE
      {11, 0, true},  // NOT_AVAILABLE
      {14, 0, true},  // EJECTED
      {15, 0, true},  // ERASING with no erase pending
      {0, 0, false},  // OK
      {3, 0, false},  // DEGRADED
      {4, 0, false},  // NEEDS_REBUILD
  };
  for (const row& r : rows) {
    SCOPED_TRACE("stored state " + std::to_string(r.stored));
    // SetUp runs once for the test, so each row starts from a fresh image with its own stored
    // state.
    m_ = empty_record();
    add_unit(m_, 0, {.state = r.stored});
    install();
    for (u32 d : {0u, 1u}) drive_params[d].drive_present = 1;
    (void)ClearPendingUAconditions(0);
    update_logical_unit_state(0);
    EXPECT_EQ(live_cfg(0)[LD_VOLUME_STATE], r.now);
    // Only the bit for a usable unit is compared, so other pending conditions do not disturb the
    // check. Conditions are cleared before the update, which ties the bit to this change.
    EXPECT_EQ(ldd[0].pending_ua.load() & UA_UNIT_USABLE, r.attention ? UA_UNIT_USABLE : 0u);
    (void)ClearPendingUAconditions(0);
    ris_uninstall();
  }
}

TEST_F(ris_queries, a_pending_expansion_recomputes_the_old_layout_first_without_an_event) {
  init_raid();
  // Unit 1 grows from RAID 0 over D1, D2 to RAID 0 over D1, D3, D4; D2 is gone.
  add_unit(m_, 1, {.members = {1, 3, 4}, .blocks = 3000});
  uint8_t* old = m_.data() + old_cfg_at(1);
  // One layout is 976 bytes, the distance from cfg to old_cfg. The copy gives the old layout valid
  // contents, and the lines below change only what differs before the expansion.
  std::memcpy(old, cfg(1), old_cfg_at(1) - cfg_at(1));
  old[ld::PHYSICAL_DRIVE_COUNT] = 2, old[ld::PRIMARY_DRIVE_COUNT] = 2;
  old[ld::DRIVE_MAP] = 1, old[ld::DRIVE_MAP + 1] = 2;
  // D2 is recorded as good, so the failed state found afterwards must come from the recomputation.
  old[ld::DRIVE_STATE + 2] = 0;
  put_le64(old + ld::BLOCKS_ON_VOLUME, 2000);
  put_le64(old + ld::BLOCKS_PER_DRIVE, 1000);
  m_[EXPAND_COUNT] = 1, m_[EXPAND_LIST] = 1;
  install();
  // D2 is left absent on purpose: the old layout needs it, the new one does not.
  for (u32 d : {1u, 3u, 4u}) drive_params[d].drive_present = 1;
  const u32 events = host_events_logged.load();
  update_logical_unit_state(1);
  EXPECT_EQ(get_old_logical_data(1)[LD_VOLUME_STATE], 1) << "the old layout lost D2";
  EXPECT_EQ(get_old_logical_data(1)[LD_DRIVE_STATE + 2], 1);
  EXPECT_EQ(live_cfg(1)[LD_VOLUME_STATE], 0) << "the new layout has all its drives";
  // The old layout did go from OK to FAILED, yet its pass logs nothing, and the new layout stayed
  // OK.
  EXPECT_EQ(host_events_logged.load(), events) << "neither pass changed a logged state";
}

TEST_F(ris_queries, a_drive_may_be_failed_only_where_a_good_spare_holds_its_data) {
  add_unit(m_, 0, {.ft = 2, .members = {0, 1}});
  add_unit(m_, 1, {.members = {4, 5}, .offset_to_data = 1 << 21});
  install();
  // 1 means that the drive may be failed, 0 that it may not. D0 holds data that no spare has taken
  // over.
  EXPECT_EQ(can_mark_drive_failed(0), 0) << "a good member without a spare";
  EXPECT_EQ(can_mark_drive_failed(9), 1) << "a drive of no unit";
  // An index past the drives gets the same answer as a drive without data.
  EXPECT_EQ(can_mark_drive_failed(40), 1) << "no such drive";
  u8* c = live_cfg(0);
  c[ld::SPARE_MAP + 0] = 2;   // D2 stands in for D0 ...
  c[LD_DRIVE_STATE + 2] = 2;  // ... still being filled
  EXPECT_EQ(can_mark_drive_failed(0), 0);
  // Going from 2 to 0 marks the spare as filled; only then can the unit do without D0.
  c[LD_DRIVE_STATE + 2] = 0;
  EXPECT_EQ(can_mark_drive_failed(0), 1) << "the filled spare holds the data";
  // Nothing is lost by failing a drive that its unit already counts as failed.
  c[LD_DRIVE_STATE + 1] = 1;
  EXPECT_EQ(can_mark_drive_failed(1), 1) << "a member already failed in its unit";
}

TEST_F(ris_queries, without_a_record_there_are_no_units) {
  // No install() here. Each query has to give its empty answer, and each update has to return
  // without touching a record.
  EXPECT_EQ(get_logical_data(0), nullptr);
  EXPECT_EQ(ris_get_volume_id(0, 0), RIS_NO_UNIT);
  EXPECT_FALSE(configured(0));
  EXPECT_FALSE(update_logical_unit_redundant_path_flags(true, RIS_UNITS));
  update_dev_tbl_in_ris(RIS_ALL_DRIVES);
  update_last_unit_in_use();
  EXPECT_EQ(change_volume_state(0, 1), VOLUME_STATE_UNUSED);
  update_unit_to_array();
  // The map is still rewritten, so no array numbers from an earlier record remain.
  EXPECT_EQ(unit_to_array[0], RIS_NO_ARRAY);
}

// Spare choice for a failed member of a mirror over D0 and D1, with spares D4 (box 2) and D9
// (box 1) assigned and D1 in box 1: a failed drive behind an external connector keeps its box
// first; an internal one takes the lowest usable spare.
struct same_box_case {
  const char* name;
  bool failed_external;
  bool same_box_spare_present;
  // 2 asks for a spare in the failed drive's box, 0 accepts any box.
  u32 mode;
  u32 expected;  // 32: none
};
TEST_F(ris_queries, the_same_box_rule_holds_only_for_a_failed_drive_behind_an_external_connector) {
  const same_box_case cases[] = {
      {"external: same box first", true, true, 2, 9},
      {"internal: the box is not asked for", false, true, 2, 4},
      {"external: any box", true, true, 0, 4},
      {"external, same-box spare gone: none in the box", true, false, 2, 32},
      {"external, same-box spare gone: any box", true, false, 0, 4},
  };
  add_unit(m_, 0, {.ft = 2, .members = {0, 1}});
  assign_spare(0, 4);
  assign_spare(0, 9);
  install();
  // D1 is the failed drive in each case. In the fourth case D4 is present and usable, but lies in
  // box 2, so a request for the same box still finds none.
  for (const same_box_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (u32 d : {0u, 1u, 4u, 9u}) {
      // The entries are reset each time because an earlier case may have left D9 absent.
      drive_params[d] = {};
      drive_params[d].drive_present = 1;
    }
    drive_params[0].box_index = 1;
    drive_params[1].box_index = 1;
    drive_params[4].box_index = 2;
    drive_params[9].box_index = 1;
    drive_params[9].drive_present = c.same_box_spare_present ? 1 : 0;
    pal(1)->External = c.failed_external ? 1 : 0;
    EXPECT_EQ(find_available_spare(live_cfg(0), 1, c.mode), c.expected);
  }
  // Without a failed drive there is no box to keep.
  pal(1)->External = 1;
  drive_params[9].drive_present = 1;
  // A failed index of 32 means no drive, so even mode 2 takes the lowest usable spare, D4,
  // although D9 is present again.
  EXPECT_EQ(find_available_spare(live_cfg(0), 32, 2), 4u);
}

TEST_F(ris_queries, a_spare_answers_the_member_it_stands_in_for_and_is_inactive_while_it_serves_none) {
  add_unit(m_, 0, {.ft = 2, .members = {0, 1}});
  add_unit(m_, 1, {.ft = 0, .members = {5}, .offset_to_data = 1u << 21});
  assign_spare(0, 4);
  assign_spare(0, 9);
  // D5 is on unit 0's spare list and also holds unit 1's data, so being assigned is not enough to
  // call a spare inactive.
  assign_spare(0, 5);  // also a member of unit 1
  stand_in(0, 1, 9);
  install();
  // 32 is the answer for no drive here too; member 1 is found because its spare map entry names
  // D9.
  EXPECT_EQ(spare_to_replaced_drive(live_cfg(0), 9), 1u);
  EXPECT_EQ(spare_to_replaced_drive(live_cfg(0), 4), 32u) << "an idle spare serves nobody";
  EXPECT_EQ(spare_to_replaced_drive(live_cfg(0), 0), 32u) << "a member serving itself";
  EXPECT_EQ(spare_to_replaced_drive(live_cfg(0), 40), 32u);
  EXPECT_EQ(spare_to_replaced_drive(nullptr, 9), 32u);
  EXPECT_TRUE(inactive_spare(4));
  EXPECT_FALSE(inactive_spare(9)) << "it stands in for D1";
  EXPECT_FALSE(inactive_spare(5)) << "it holds unit 1's data";
  EXPECT_FALSE(inactive_spare(0)) << "no spare at all";
  EXPECT_FALSE(inactive_spare(32));
}

// The cache NVRAM's error counts and log, copied into the controller area: the counts into the
// fifth and sixth cache configuration words (bytes 4,616 and 4,618), the 96-byte log from byte
// 4,624; the words and bytes around them keep what they held. Nothing without a record.
TEST_F(ris_queries, the_cache_error_counts_and_log_go_into_the_controller_area) {
  // Eight 16-bit words run from 4608 to 4623, right before the log. The fifth word starts at 4608
  // + 8 and the sixth at 4608 + 10.
  constexpr u32 WORDS = 4608, LOG = 4624, LOG_BYTES = 96;
  // The fill runs four bytes past the log's end at 4720, so a write that goes too far shows.
  for (u32 i = WORDS; i < LOG + LOG_BYTES + 4; ++i) m_[i] = 0xC3;
  install();
  u8 log[LOG_BYTES];
  // Steps of 7 give 96 different byte values, so a log copied with a shift cannot match.
  for (u32 i = 0; i < LOG_BYTES; ++i) log[i] = static_cast<u8>(i * 7 + 1);
  ris_nvram.ris_set_cache_errors(0x0102, 0x0304, log);
  const u8* r = ris_current()->bytes;
  // The words are little-endian in the live record: 0x0102 is stored as 02 01.
  EXPECT_EQ(r[WORDS + 8] | r[WORDS + 9] << 8, 0x0102);
  EXPECT_EQ(r[WORDS + 10] | r[WORDS + 11] << 8, 0x0304);
  for (u32 i = 0; i < LOG_BYTES; ++i) EXPECT_EQ(r[LOG + i], log[i]) << "log byte " << i;
  // Three ranges have to keep the fill: the first four words, the last two, and the four bytes
  // behind the log.
  for (u32 i = WORDS; i < WORDS + 8; ++i) EXPECT_EQ(r[i], 0xC3) << "byte " << i;
  for (u32 i = WORDS + 12; i < LOG; ++i) EXPECT_EQ(r[i], 0xC3) << "byte " << i;
  for (u32 i = LOG + LOG_BYTES; i < LOG + LOG_BYTES + 4; ++i) EXPECT_EQ(r[i], 0xC3) << "byte " << i;
  ris_uninstall();
  ris_nvram.ris_set_cache_errors(1, 2, log);  // no record: nothing to write, nothing breaks
}

// A drive taken back as a new one forgets its remapped-block count (the 16-bit word of its index
// at byte 25,656); the other drives keep theirs, and an index past the table changes nothing.
TEST_F(ris_queries, a_drive_forgets_its_remapped_block_count_and_only_it) {
  constexpr u32 REMAP_WORDS = 25656;
  for (u32 d = 0; d < 256; ++d) {
    // Word d is 0x8000 plus the low byte of d + 1. The high byte keeps it from being zero even for
    // drive 255, where the low byte wraps to 0, so a cleared count stands out.
    m_[REMAP_WORDS + 2 * d] = static_cast<u8>(d + 1);
    m_[REMAP_WORDS + 2 * d + 1] = 0x80;
  }
  install();
  ris_drive.ris_clear_remapped_sector_count(3);
  // The first index past the table: its word would lie at 25656 + 512 = 26168, where the
  // remap-in-progress byte is.
  ris_drive.ris_clear_remapped_sector_count(256);
  const u8* r = ris_current()->bytes;
  for (u32 d = 0; d < 256; ++d) {
    const u32 word = r[REMAP_WORDS + 2 * d] | r[REMAP_WORDS + 2 * d + 1] << 8;
    // Drive 3 alone reads 0; drive 4, for example, keeps 0x8005.
    EXPECT_EQ(word, d == 3 ? 0u : (0x8000u | ((d + 1) & 0xFFu))) << "drive " << d;
  }
  EXPECT_EQ(r[REMAP_WORDS + 512], m_[REMAP_WORDS + 512]) << "the remap-in-progress byte";
}

}  // namespace

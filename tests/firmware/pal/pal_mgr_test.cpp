// The device table: where reported devices land, paths, removal, persistent expander records and
// box numbers.
#include <cstring>

#include "firmware/board/board.h"
#include "hw/pci_ids.h"
#include "pal_test.h"

namespace {

using paltest::pal_test;
using namespace scripted;

// Feeds scripted devices to the table and checks the index, paths, flags and box number they end
// up with. A typical case sets any board limits, calls boot(), which sizes the table from them,
// then puts devices on the scan, runs scan() and looks the indices up by handle. Devices reported
// with report_added() after the scan follow the hot-plug rules, under which an expander reserves a
// run of positions for its phys. PAL_FEI records carry those positions over a removal that clears
// the entry.
constexpr u64 EXP_A = 0x5000000000000100;
constexpr u64 EXP_B = 0x5000000000000200;

// Handles start at 0x100, so drive 3 has handle 0x103, index 3 and phy map 0x08. Lookups are per
// slot: 0x100 is found on slot 0 but not on slot 1. DevCount leaves out the controller's own
// entry.
TEST_F(pal_test, six_sata_drives_on_a_six_port_root_sit_at_their_logical_phys) {
  board(6, 6);
  boot();
  sata_drives_on_scan(6);
  ASSERT_EQ(scan(), 0u);
  for (u32 i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const pal_device_info& e = dev(i);
    EXPECT_EQ(e.DevPresStatus, 1u);
    EXPECT_EQ(e.DeviceType, PAL_DEV_SATA);
    EXPECT_EQ(e.PathsPresent, 1);
    EXPECT_EQ(e.Path[0].NumHops, 1);
    EXPECT_EQ(e.Path[0].ParentDevIndex, PAL_PARENT_CTLR);
    EXPECT_EQ(e.Path[0].CtlrPhyMap, 1u << i);
    EXPECT_EQ(e.Path[0].Handle, 0x100u + i);
    EXPECT_TRUE(e.Flags & DEVFLAG_AT_PERSISTENT_POS);
    EXPECT_TRUE(e.Flags & DEVFLAG_DIRECT_END_DEVICE);
    EXPECT_EQ(PAL_API_DevHandleToIndex(0x100 + i, 0), i);
  }
  EXPECT_EQ(PALMGR.DevCount, 6u);
  EXPECT_EQ(dev(PAL_CTLR_INDEX).DeviceType, PAL_DEV_CONTROLLER);
  EXPECT_EQ(PALRoot[0].DevIndex, PAL_CTLR_INDEX);
  EXPECT_TRUE(PALMGR.Flags & MGRFLAG_DISCOVERY_COMPLETE);
  ASSERT_EQ(pl(0).sgpio_updates.size(), 1u);
  EXPECT_EQ(pl(0).sgpio_updates[0], PAL_HANDLE_NONE);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x999, 0), PAL_INVALID_INDEX);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x100, 1), PAL_INVALID_INDEX);
}

// The drives arrive with handles 0x105 down to 0x100, yet handle 0x100 + p still lands at index p,
// so the phy decides the index and not the order of arrival.
TEST_F(pal_test, on_the_six_port_board_each_drive_takes_the_index_of_its_logical_phy) {
  info = {};  // the bench tables are not the board layer's to free
  ASSERT_EQ(board_api_init(hw::BOARD_ID_TOLVAN_AHCI_1, 0), 0u);
  board_init();
  ASSERT_EQ(board_get_number_of_phys(), 6);
  ASSERT_EQ(board_get_max_da_devices(), 6u);
  boot();
  // The physical layer reports the drive's port as its parent phy, in reverse order here.
  for (u8 p = 6; p-- > 0;) on_scan(0, sata_drive(0, board_logical_to_physical_phy(p), 0x100 + p));
  ASSERT_EQ(scan(), 0u);
  for (u8 p = 0; p < 6; ++p) {
    EXPECT_EQ(PAL_API_DevHandleToIndex(0x100 + p, 0), p);
    EXPECT_EQ(dev(p).Path[0].ParentDevIndex, PAL_PARENT_CTLR);
  }
  EXPECT_TRUE(log_has("^NumMgmtDevices=8 MgmtDeviceStartIndex=20$"));
}

struct mgmt_split {
  u32 max_da;
  const char* line;
  u32 start;
};

// Runs once per row of the ratios table; the board must be set before boot(), which works out the
// split.
class mgmt_split_test : public pal_test, public ::testing::WithParamInterface<mgmt_split> {};

TEST_P(mgmt_split_test, the_first_init_splits_the_table_by_the_ratio) {
  board(8, GetParam().max_da);
  boot();
  EXPECT_TRUE(log_has(GetParam().line));
  EXPECT_EQ(PALMGR.ExpInfoStartIndex, GetParam().start);
  EXPECT_EQ(PALMGR.PersistentEntries, GetParam().max_da);
  // Every lower index shares one spare block; the private ones are distinct.
  EXPECT_EQ(PALMGR.PALExpInfo[0], PALMGR.PALExpInfo[GetParam().start - 1]);
  EXPECT_NE(PALMGR.PALExpInfo[GetParam().start], PALMGR.PALExpInfo[31]);
}

// Two more direct-attached drives cost one management entry: 6, 8 and 10 drives leave 8, 7 and 6
// entries. Start plus count is 28 in these rows, as in 21 + 7.
INSTANTIATE_TEST_SUITE_P(
    ratios, mgmt_split_test,
    ::testing::Values(mgmt_split{8, "^NumMgmtDevices=7 MgmtDeviceStartIndex=21$", 21},
                      mgmt_split{6, "^NumMgmtDevices=8 MgmtDeviceStartIndex=20$", 20},
                      mgmt_split{10, "^NumMgmtDevices=6 MgmtDeviceStartIndex=22$", 22}));

// With no positions at all the add itself refuses the drive: the caller gets PAL_INVALID_INDEX,
// and the drop is logged, counted and flagged.
TEST_F(pal_test, without_direct_attached_positions_every_drive_is_refused) {
  board(4, 0);
  boot();
  EXPECT_EQ(PALMGR.MaxDrivesOnCtlr, 0u);
  EXPECT_EQ(PALMGR.MaxDriveIndex, 0u);
  auto b = sata_drive(0, 0, 0x100);
  EXPECT_EQ(PAL_MGR_AddDevice(&b), PAL_INVALID_INDEX);
  EXPECT_TRUE(log_has("^Dev Tbl OverFlow: New Device\\(dev_type=0x1\\) dropped!$"));
  EXPECT_EQ(PALMGR.NumDevDropped, 1u);
  EXPECT_TRUE(PALMGR.Flags & MGRFLAG_DEVICE_DROPPED);
}

TEST_F(pal_test, expanders_count_down_from_26_and_their_drives_take_free_positions) {
  boot();
  on_scan(0, expander(0, EXP_A, 12, 0x200, 0x0F));
  on_scan(0, expander(0, EXP_B, 12, 0x201, 0xF0));
  on_scan(0, sas_drive(0, 0x5000C50000000010, 0x200, 0, 0x300));
  on_scan(0, sas_drive(0, 0x5000C50000000020, 0x200, 1, 0x301));
  ASSERT_EQ(scan(), 0u);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x200, 0), 26);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x201, 0), 25);
  // Expander indices grow downwards, so the end index is the lowest one in use.
  EXPECT_EQ(PALMGR.MgmtDevEndIndex, 25u);
  EXPECT_TRUE(PALMGR.AddnlFlags & MGRADDNL_EXPANDER_ADDED);
  // Before discovery ends, drives behind expanders take the first free general positions.
  const pal_dev_index d0 = PAL_API_DevHandleToIndex(0x300, 0);
  const pal_dev_index d1 = PAL_API_DevHandleToIndex(0x301, 0);
  EXPECT_EQ(d0, 8);
  EXPECT_EQ(d1, 9);
  EXPECT_EQ(dev(d0).Path[0].ParentDevIndex, 26);
  EXPECT_EQ(dev(d0).Path[0].CtlrPhyMap, 0x0Fu);
  EXPECT_EQ(dev(26).PhytoIndex[0], d0);
  EXPECT_EQ(dev(26).PhytoIndex[1], d1);
  EXPECT_EQ(dev(d0).PhytoIndex[0], 26);  // the drive's own phy faces its parent

  // After discovery a hot-added expander gets persistent positions for its direct phys, and a
  // drive behind it lands at the position of its phy.
  auto* c = keep(0, expander(0, 0x5000000000000300, 12, 0x202, 0x100));
  report_added(0, c);
  const pal_dev_index ci = PAL_API_DevHandleToIndex(0x202, 0);
  ASSERT_EQ(ci, 24);
  const pal_exp_info* cx = pal_exp(ci);
  EXPECT_EQ(cx->assigned_phy_count, 12);
  EXPECT_EQ(cx->phy_to_index[0], 10);  // one above the highest present drive
  EXPECT_EQ(cx->phy_to_index[11], 21);
  auto* d = keep(0, sas_drive(0, 0x5000C50000000030, 0x202, 3, 0x302));
  report_added(0, d);
  // Phy 0 of this expander owns position 10, so phy 3 leads to 10 + 3 = 13.
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x302, 0), 13);
  EXPECT_TRUE(dev(13).Flags & DEVFLAG_AT_PERSISTENT_POS);
}

// The last argument of PAL_MGR_RemoveDevice decides what is left behind: 0 keeps the address, so
// the same WWN is recognised under the new handle 0x210, and 1 wipes it. Index 26 is the highest
// free one both times, so the index alone proves nothing; DEVFLAG_AT_PERSISTENT_POS tells a
// remembered slot from a fresh one.
TEST_F(pal_test, an_expander_back_with_its_old_wwn_gets_its_old_index_and_clearing_forgets_it) {
  boot();
  on_scan(0, expander(0, EXP_A, 12, 0x200, 0x0F));
  on_scan(0, expander(0, EXP_B, 12, 0x201, 0xF0));
  ASSERT_EQ(scan(), 0u);
  PAL_MGR_RemoveDevice(26, PAL_ACTIVE_PATH, 0);
  EXPECT_EQ(dev(26).DevPresStatus, 0u);
  EXPECT_EQ(dev(26).PathFailureMap, 1);
  auto again = expander(0, EXP_A, 12, 0x210, 0x0F);
  EXPECT_EQ(PAL_MGR_AddDevice(&again), 26);
  EXPECT_TRUE(dev(26).Flags & DEVFLAG_AT_PERSISTENT_POS);

  PAL_MGR_RemoveDevice(26, PAL_ACTIVE_PATH, 1);
  EXPECT_EQ(dev(26).DeviceType, PAL_DEV_CLEARED);
  for (const auto& p : dev(26).Path) {
    const u8 zero[8] = {};
    EXPECT_EQ(std::memcmp(p.WWN, zero, 8), 0);
  }
  auto third = expander(0, EXP_A, 12, 0x211, 0x0F);
  EXPECT_EQ(PAL_MGR_AddDevice(&third), 26);  // highest free again, but not a remembered slot
  EXPECT_FALSE(dev(26).Flags & DEVFLAG_AT_PERSISTENT_POS);
}

TEST_F(pal_test, both_ports_of_a_drive_share_one_entry_and_active_paths_rotate) {
  boot();
  on_scan(0, expander(0, EXP_A, 12, 0x200, 0x0F));
  on_scan(0, expander(0, EXP_B, 12, 0x201, 0xF0));
  // Port A behind one expander, port B behind the other: addresses differ in the low bits.
  on_scan(0, sas_drive(0, 0x5000C50000000010, 0x200, 2, 0x300, 1));
  on_scan(0, sas_drive(0, 0x5000C50000000011, 0x201, 2, 0x301, 2));
  on_scan(0, sas_drive(0, 0x5000C50000000020, 0x200, 3, 0x302, 1));
  on_scan(0, sas_drive(0, 0x5000C50000000021, 0x201, 3, 0x303, 2));
  ASSERT_EQ(scan(), 0u);
  const pal_dev_index a = PAL_API_DevHandleToIndex(0x300, 0);
  const pal_dev_index b = PAL_API_DevHandleToIndex(0x302, 0);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x301, 0), a);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x303, 0), b);
  EXPECT_EQ(dev(a).PathsPresent, 2);
  EXPECT_EQ(dev(b).PathsPresent, 2);
  // Six devices were reported, but the drives' second ports add paths and not entries: 2 expanders
  // + 2 drives = 4.
  EXPECT_EQ(PALMGR.DevCount, 4u);
  // One rotation for all devices: the first takes path 1, the next wraps round to path 0.
  EXPECT_EQ(PAL_API_GetDevicePath(a), 1);
  EXPECT_EQ(PAL_API_GetDevicePath(b), 0);
  EXPECT_EQ(dev(a).NegLinkRate[0], 9);  // port A rate from its parent's phy
  EXPECT_EQ(dev(a).NegLinkRate[1], 9);

  // Losing path 1 leaves the drive present on its other path, so the next path choice can only be
  // 0.
  PAL_MGR_RemoveDevice(a, 1, 0);
  EXPECT_EQ(dev(a).PathsPresent, 1);
  EXPECT_EQ(PAL_API_GetDevicePath(a), 0);
  EXPECT_EQ(dev(a).DevPresStatus, 1u);
}

// All records are made valid so that none is free. Records 17 and 40 tie for the lowest counter,
// 5, and the lower index is the one replaced. The new record takes the current counter, 500, and
// the global one moves on to 501.
TEST_F(pal_test, a_full_set_of_persistent_records_gives_up_the_oldest) {
  boot();
  on_scan(0, expander(0, EXP_A, 12, 0x200, 0x0F));
  ASSERT_EQ(scan(), 0u);
  for (u32 i = 0; i < PAL_FEI_RECORDS; ++i) {
    PAL_FEI[i].valid = FEI_VALID;
    PAL_FEI[i].update_counter = 100 + i;
  }
  PAL_FEI[17].update_counter = 5;
  PAL_FEI[40].update_counter = 5;
  PAL_FEI_UpdateCntr = 500;
  pal_exp(26)->box_index = 3;
  PAL_API_SavePersistentExpInfo(26);
  EXPECT_EQ(pal_wwn_to_u64(PAL_FEI[17].WWN), EXP_A);
  EXPECT_EQ(PAL_FEI[17].update_counter, 500u);
  EXPECT_EQ(PAL_FEI[17].box_index, 3);
  EXPECT_EQ(PAL_FEI[40].update_counter, 5u);
  EXPECT_EQ(PAL_FEI_UpdateCntr, 501u);
}

// Four phys take positions 8 to 11. They are saved before the removal, which clears the entry, and
// on the first return they come from the record even though PersistentEntries says 20.
TEST_F(pal_test, a_returning_expander_gets_its_saved_positions_unless_a_live_drive_holds_one) {
  boot();
  ASSERT_EQ(scan(), 0u);
  auto* x = keep(0, expander(0, EXP_A, 4, 0x200, 0x0F));
  report_added(0, x);
  ASSERT_EQ(PAL_API_DevHandleToIndex(0x200, 0), 26);
  EXPECT_EQ(pal_exp(26)->phy_to_index[0], 8);
  EXPECT_EQ(pal_exp(26)->phy_to_index[3], 11);
  PAL_API_SavePersistentExpInfo(26);
  PAL_MGR_RemoveDevice(26, PAL_ACTIVE_PATH, 1);
  PALMGR.PersistentEntries = 20;  // new positions would come from here

  auto* back = keep(0, expander(0, EXP_A, 4, 0x210, 0x0F));
  report_added(0, back);
  EXPECT_EQ(pal_exp(26)->phy_to_index[0], 8);
  EXPECT_EQ(pal_exp(26)->phy_to_index[3], 11);
  EXPECT_FALSE(PAL_FEI[0].valid & FEI_VALID);  // a record is used once

  // The same again while a live drive sits at one of the saved positions.
  PAL_API_SavePersistentExpInfo(26);
  PAL_MGR_RemoveDevice(26, PAL_ACTIVE_PATH, 1);
  // Fakes a live drive at position 9, inside the saved 8 to 11. One clash discards the whole
  // range: phy 0 gets 12 although its old position 8 is free, and phy 3 gets 12 + 3 = 15.
  dev(9).DevPresStatus = 1;
  dev(9).DeviceType = PAL_DEV_SAS;
  PALMGR.PersistentEntries = 12;
  auto* third = keep(0, expander(0, EXP_A, 4, 0x211, 0x0F));
  report_added(0, third);
  EXPECT_EQ(pal_exp(26)->phy_to_index[0], 12);
  EXPECT_EQ(pal_exp(26)->phy_to_index[3], 15);
}

struct box_id_case {
  u64 sas;
  u32 phys;
  u64 box;
};

// More phys clear more low bits: 3 phys drop two (0x37 to 0x34), 40 drop seven (0x12F4 to 0x1280)
// and 100 drop eight (0x13F4 to 0x1300). At 128 phys the result is 0 instead of a masked address.
TEST(pal_box_id, the_phy_count_chooses_how_many_low_bits_go) {
  const box_id_case cases[] = {
      {0x5000000000001234, 1, 0x5000000000001234},
      {0x5000000000001235, 1, 0x5000000000001234},
      {0x5000000000001237, 3, 0x5000000000001234},
      {0x5000000000001237, 7, 0x5000000000001230},
      {0x5000000000001234, 12, 0x5000000000001230},
      {0x5000000000001234, 20, 0x5000000000001200},
      {0x50000000000012F4, 40, 0x5000000000001280},
      {0x50000000000013F4, 100, 0x5000000000001300},
      {0x5000000000001234, 128, 0},
  };
  for (const auto& c : cases) {
    u8 wwn[8];
    set_wwn(wwn, c.sas);
    EXPECT_EQ(PAL_API_GenerateBoxID(wwn, c.phys), c.box)
        << std::hex << c.sas << " " << std::dec << c.phys;
  }
}

// Boxes go by enclosure id: a and b report the same id and share box 1, while c has another and
// takes 2. The signal group count must be set before boot(), which then starts NextBoxIndex at 1.
TEST_F(pal_test, expanders_of_one_enclosure_share_a_box_and_a_17th_box_is_refused) {
  info.cfg.internal_signal_group_count = 1;  // box 0 belongs to the internal cage
  boot();
  EXPECT_EQ(PALMGR.NextBoxIndex, 1);
  on_scan(0, expander(0, EXP_A, 12, 0x200, 0x0F));
  // Expanders behind the first; a and b report an enclosure id that matches their addresses.
  auto a = expander(0, 0x5000000000000A10, 12, 0x201, 0, 2, 0x200, 4);
  a.BoxID = 0x5000000000000A00;
  auto b = expander(0, 0x5000000000000A20, 12, 0x202, 0, 2, 0x200, 5);
  b.BoxID = 0x5000000000000A00;
  auto c = expander(0, 0x5000000000000B10, 12, 0x203, 0, 2, 0x200, 6);
  c.BoxID = 0x1234;  // does not match its address: the enclosure id is generated
  on_scan(0, a);
  on_scan(0, b);
  on_scan(0, c);
  ASSERT_EQ(scan(), 0u);
  const pal_dev_index ia = PAL_API_DevHandleToIndex(0x201, 0);
  const pal_dev_index ib = PAL_API_DevHandleToIndex(0x202, 0);
  const pal_dev_index ic = PAL_API_DevHandleToIndex(0x203, 0);
  ASSERT_EQ(ia, 25);
  ASSERT_EQ(ib, 24);
  ASSERT_EQ(ic, 23);
  EXPECT_EQ(pal_exp(ia)->enclosure_id, 0x5000000000000A00u);
  // The generated id equals c's address: for 12 phys the low hex digit is masked off, and in 0xB10
  // that digit is already 0.
  EXPECT_EQ(pal_exp(ic)->enclosure_id, 0x5000000000000B10u);
  // In arrival order, as hot plug numbers them.
  PAL_API_AssignBoxIndex(26, 0);
  PAL_API_AssignBoxIndex(ia, 0);
  PAL_API_AssignBoxIndex(ib, 0);
  PAL_API_AssignBoxIndex(ic, 0);
  EXPECT_EQ(pal_exp(26)->box_index, 0);  // the internal connector it hangs on
  EXPECT_EQ(pal_exp(ia)->box_index, 1);
  EXPECT_EQ(pal_exp(ib)->box_index, 1);
  EXPECT_EQ(pal_exp(ic)->box_index, 2);
  EXPECT_EQ(PALMGR.NextBoxIndex, 3);

  // Box 15 is the last valid number. An id not seen before takes it and moves NextBoxIndex to 16;
  // the next new id finds none left, and the expander's box becomes PAL_BOX_NONE instead of
  // keeping 15.
  PALMGR.NextBoxIndex = 15;
  pal_exp(ic)->enclosure_id = 0x77;
  PAL_API_AssignBoxIndex(ic, 0);
  EXPECT_EQ(pal_exp(ic)->box_index, 15);
  EXPECT_FALSE(log_has("^Exceeded number of supported enclosures!!$"));
  pal_exp(ic)->enclosure_id = 0x78;
  PAL_API_AssignBoxIndex(ic, 0);
  EXPECT_TRUE(log_has("^Exceeded number of supported enclosures!!$"));
  EXPECT_EQ(pal_exp(ic)->box_index, PAL_BOX_NONE);
  EXPECT_EQ(PALMGR.NextBoxIndex, 16);
}

// The expander claims 250 phys but the tables hold 128, so walks and lookups must be bounded by
// the tables and not by the claim. Phy 127 is the last entry; phy 200 is within the claim but past
// the table and gives PAL_HANDLE_NONE.
TEST_F(pal_test, an_expander_reporting_more_than_128_phys_is_held_to_its_tables) {
  boot();
  auto x = expander(0, EXP_A, 250, 0x200, 0x0F);
  std::memset(x.NegLinkRate, 1, sizeof x.NegLinkRate);
  on_scan(0, x);
  ASSERT_EQ(scan(), 0u);
  const pal_exp_info* b = pal_exp(26);
  EXPECT_EQ(b->routing[127], EXP_ROUTE_EXCLUDED);  // direct phys without a link are excluded
  PAL_API_AssignPhyToIndex(26);
  PAL_API_UpdateDevPhyToIndex(&dev(26), PAL_ACTIVE_PATH);
  EXPECT_EQ(PAL_API_GetAttachedDevHandle(26, 200, 0), PAL_HANDLE_NONE);
  EXPECT_EQ(PAL_API_GetAttachedDevHandle(PAL_PARENT_CTLR, 40, 0), PAL_HANDLE_NONE);
}

}  // namespace

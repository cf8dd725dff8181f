// Boxes behind an upstream switch expander, on the drive bench's scripted physical layer: a
// switch at the top, a box expander on its phy 8 and a drive in that box. Whether a device sits
// behind the switch, the switch connector a device is reached through, and the box number in
// both namings (the count of boxes below the switch, or the switch's group number); the cabling
// checks on the same topology (wide ports of the expander on the controller, and the mixed-box,
// controller-loop and port-loop warnings with their pacing).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drive_bench.h"
#include "firmware/board/board.h"
#include "firmware/drive/device_info.h"
#include "firmware/encl/box_numbers.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/rtos.h"

namespace {

using drivetest::drive_test;
using namespace scripted;

constexpr u64 SWITCH_HANDLE = 0x200, BOX_HANDLE = 0x300, DRIVE_HANDLE = 0x400;
constexpr u32 SWITCH = 26, BOX_EXPANDER = 25;
constexpr u32 SWITCH_PHY = 8;  // the switch's phy the box hangs on
constexpr u8 BOX = 2, GROUP = 5;
constexpr u8 ACTIVE_PATH = 4;

class switch_names : public drive_test {
 protected:
  void SetUp() override {
    drive_test::SetUp();
    boot();
    on_scan(0, expander(0, 0x5000000000000100, 12, SWITCH_HANDLE, 0x0F));
    on_scan(0, expander(0, 0x5000000000000200, 12, BOX_HANDLE, 0, 2, SWITCH_HANDLE, SWITCH_PHY));
    on_scan(0, sas_drive(0, 0x5000000000000300, BOX_HANDLE, 3, DRIVE_HANDLE));
    ASSERT_EQ(scan(), 0u);
    ASSERT_TRUE(pal_present(&dev(SWITCH)));
    ASSERT_TRUE(pal_present(&dev(BOX_EXPANDER)));
    for (u32 i = 0; i < SWITCH && drive_ == NO_DRIVE; ++i)
      if (pal_present(&dev(i)) && dev(i).DeviceType == PAL_DEV_SAS) drive_ = i;
    ASSERT_NE(drive_, NO_DRIVE) << "the drive was found";
    pal_exp(BOX_EXPANDER)->box_index = BOX;
    pal_exp(SWITCH)->box_index = PAL_BOX_NONE;
    pal_exp(SWITCH)->default_bay = GROUP;  // the group number the switch's DISCOVER answer gave
    dev(SWITCH).Flags |= DEVFLAG_SWITCH_EXP;
    // The box is cabled to the switch outside the server.
    for (u32 i : {SWITCH, BOX_EXPANDER, drive_}) dev(i).External = 1;
  }
  void TearDown() override {
    info.report_switch_group = 0;
    info.report_switch_connector = 0;
    drive_test::TearDown();
  }
  static constexpr u32 NO_DRIVE = 0xFFFF;
  u32 drive_ = NO_DRIVE;
};

TEST_F(switch_names, devices_behind_the_switch_and_broken_chains) {
  struct row {
    const char* what;
    u32 index;  // 0: the drive
    bool want;
  };
  const row rows[] = {
      {"the switch itself", SWITCH, true},     {"the box expander below it", BOX_EXPANDER, true},
      {"the drive two levels below", 0, true}, {"a device index past the table", 29, false},
      {"an absent device", 20, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(is_switch_exp_upstream(r.index == 0 ? drive_ : r.index), r.want);
  }
  // Without the switch's mark nothing is behind a switch.
  dev(SWITCH).Flags &= ~DEVFLAG_SWITCH_EXP;
  EXPECT_FALSE(is_switch_exp_upstream(drive_));
  EXPECT_FALSE(is_switch_exp_upstream(SWITCH));
  dev(SWITCH).Flags |= DEVFLAG_SWITCH_EXP;
  // A box expander that names itself as its parent: the walk ends, nothing found.
  pal_device_info& b = dev(BOX_EXPANDER);
  const u16 parent = b.Path[b.ActivePath].ParentDevIndex;
  b.Path[b.ActivePath].ParentDevIndex = BOX_EXPANDER;
  EXPECT_FALSE(is_switch_exp_upstream(drive_));
  // A parent below the expanders' range is refused with its line.
  b.Path[b.ActivePath].ParentDevIndex = 3;
  EXPECT_FALSE(is_switch_exp_upstream(BOX_EXPANDER));
  EXPECT_TRUE(log_has("is_switch_exp_upstream: D025 has invalid parent D003"));
  b.Path[b.ActivePath].ParentDevIndex = parent;
  EXPECT_TRUE(is_switch_exp_upstream(drive_));
}

TEST_F(switch_names, the_connector_is_the_switch_phy_the_box_hangs_on) {
  const pal_device_info& d = dev(drive_);
  const u8 connector = d.Path[d.ActivePath].connector_number;
  const board_connector* board = board_get_connector_name(connector, d.External);
  // The switch names none for the box's phy: the board's record.
  EXPECT_EQ(get_switch_connector_name(drive_, connector), board);
  // Named: the switch's name for phy 8, for the drive and for the box expander alike.
  std::memcpy(pal_exp(SWITCH)->switch_connector_name[SWITCH_PHY], "CN5     ", 8);
  std::memcpy(pal_exp(SWITCH)->switch_connector_name[0], "WRONG   ", 8);
  for (u32 index : {drive_, BOX_EXPANDER}) {
    const board_connector* c = get_switch_connector_name(index, connector);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->name, 8), "CN5     ") << "D" << index;
  }
  // Without a switch above, the board's record; the switch itself has nothing below a switch.
  EXPECT_EQ(get_switch_connector_name(SWITCH, connector), nullptr);
  dev(SWITCH).Flags &= ~DEVFLAG_SWITCH_EXP;
  EXPECT_EQ(get_switch_connector_name(drive_, connector), board);
  EXPECT_EQ(get_switch_connector_name(29, connector), nullptr);
  // A board that names switch connectors gives the drive's path the switch's name.
  dev(SWITCH).Flags |= DEVFLAG_SWITCH_EXP;
  info.report_switch_connector = 1;
  const char* name = get_connector_name_for_device(drive_, ACTIVE_PATH);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name, 8), "CN5     ");
  info.report_switch_connector = 0;
  EXPECT_EQ(get_connector_name_for_device(drive_, ACTIVE_PATH), board ? board->name : nullptr);
}

TEST_F(switch_names, the_box_number_counts_boxes_below_the_switch_or_names_its_group) {
  // Box-on-port: one box between the device and the switch.
  EXPECT_EQ(get_box_number_for_device(drive_, ACTIVE_PATH), 1);
  EXPECT_EQ(get_box_number_for_device(BOX_EXPANDER, ACTIVE_PATH), 1);
  // Switch-group naming: the switch's group number, for every device behind it.
  info.report_switch_group = 1;
  ASSERT_EQ(board_reports_switch_group_instead_of_box_on_port(), 1u);
  EXPECT_EQ(get_box_number_for_device(drive_, ACTIVE_PATH), GROUP);
  EXPECT_EQ(get_box_number_for_device(BOX_EXPANDER, ACTIVE_PATH), GROUP);
  EXPECT_EQ(get_box_number_for_device(SWITCH, ACTIVE_PATH), GROUP);
  // No switch on the chain: the count again.
  dev(SWITCH).Flags &= ~DEVFLAG_SWITCH_EXP;
  pal_exp(SWITCH)->box_index = BOX + 1;
  EXPECT_EQ(get_box_number_for_device(drive_, ACTIVE_PATH), 2) << "two boxes up to the port";
}

}  // namespace

// ---- cabling checks on the same topology: the switch is the expander on the controller ----

namespace {

// The cabling warnings logged from event number `from` on: (box, connector characters, value).
struct cabling_warning {
  u32 box, name, value;
  bool operator==(const cabling_warning&) const = default;
};
std::vector<cabling_warning> cabling_warnings_since(u32 from) {
  std::vector<cabling_warning> out;
  for (u32 i = from; i < host_events_logged.load(); ++i) {
    host_event_entry e{};
    if (host_recent_event(i, &e) && e.event_class == 2 && e.subclass == 7 && e.detail == 0)
      out.push_back({e.args[0], e.args[1], e.args[2]});
  }
  return out;
}

TEST_F(switch_names, a_wide_port_over_two_controller_phy_groups_or_two_direct_paths_is_refused) {
  struct row {
    const char* what;
    u32 maps[2];  // the controller phys of paths 0 and 1 (0: no second path)
    bool valid;
  };
  const row rows[] = {
      {"one path on phys 0 to 3", {0x0000000F, 0}, true},
      {"one path on phys 7 and 8", {0x00000180, 0}, false},
      {"two paths, both within phys 0 to 7", {0x00000003, 0x0000000C}, false},
      {"one path on phys 16 to 19", {0x000F0000, 0}, true},
  };
  pal_device_info& s = dev(SWITCH);
  const pal_device_info saved = s;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    s = saved;
    s.Path[0].CtlrPhyMap = r.maps[0];
    if (r.maps[1]) {
      s.Path[1] = s.Path[0];
      s.Path[1].CtlrPhyMap = r.maps[1];
      s.PathPresentMap |= 2;
    }
    const u64 mark = klog_last_seq();
    EXPECT_EQ(SAS_cabling_is_valid(), r.valid);
    const bool header = klog_contains(
        "invalid cabling configuration - unsupported wide port comprised of multiple OSSP HW "
        "blocks$",
        mark);
    EXPECT_EQ(header, !r.valid);
    char line[80];
    std::snprintf(line, sizeof line, "   D%03u wide port connection is not valid \\(map=0x%08X\\)$",
                  SWITCH, r.maps[0] | r.maps[1]);
    EXPECT_EQ(klog_contains(line, mark), !r.valid) << line;
  }
  s = saved;
}

TEST_F(switch_names, cabling_warnings_are_logged_until_cleared_and_then_only_after_a_quiet_spell) {
  constexpr u32 NO_BOX = 255, MIX = 1, PORT_LOOP = 2, CONTROLLER_LOOP = 4;
  constexpr u32 QUIET = 60000;
  // External connector 0 by its two characters ("??" when the board has none).
  const u32 ext0 = [] {
    const board_connector* c = board_get_connector_name(0, 1);
    return c ? static_cast<u32>(static_cast<u8>(c->name[1])) << 8 | static_cast<u8>(c->name[2])
             : u32{'?'} << 8 | '?';
  }();
  // Box 0 with two I/O modules on the switch and the box expander, box 1 with one: a mix of
  // external boxes, and both modules of box 0 reach the controller through one connector.
  for (u32 b = 0; b < 2; ++b) {
    SAS_ENCLOSURE_DATA& e = sas_enclosure[b];
    e = SAS_ENCLOSURE_DATA{};
    e.present = 1;
    e.external = 1;
    e.num_io_module = static_cast<u8>(2 - b);
  }
  std::memcpy(sas_enclosure[0].connector_name, "PAB", 3);
  sas_enclosure[0].io_module[0].parent_dev_index = SWITCH;
  sas_enclosure[0].io_module[1].parent_dev_index = BOX_EXPANDER;
  const u32 name0 = 'A' << 8 | 'B';
  // The switch reached over a second direct path: a port loop.
  pal_device_info& s = dev(SWITCH);
  const pal_device_info saved = s;
  s.Path[1] = s.Path[0];
  s.PathPresentMap |= 2;
  auto evaluate = [&] {
    const u32 from = host_events_logged.load();
    update_box_cabling_status();
    return cabling_warnings_since(from);
  };
  const std::vector<cabling_warning> all = {
      {NO_BOX, name0, MIX}, {0, name0, CONTROLLER_LOOP}, {NO_BOX, ext0, PORT_LOOP}};
  // Never cleared: every evaluation logs every warning.
  EXPECT_EQ(evaluate(), all);
  EXPECT_NE(sas_enclosure[0].flags & 0x0800, 0) << "the controller-loop box is marked";
  EXPECT_EQ(evaluate(), all);
  // All three go away (one module per box, one path): cleared, nothing logged, mark dropped.
  sas_enclosure[0].num_io_module = 1;
  s = saved;
  EXPECT_TRUE(evaluate().empty());
  EXPECT_EQ(sas_enclosure[0].flags & 0x0800, 0);
  // Back within the quiet spell: not logged, but active again.
  sas_enclosure[0].num_io_module = 2;
  s.Path[1] = s.Path[0];
  s.PathPresentMap |= 2;
  EXPECT_TRUE(evaluate().empty());
  // Still present long after: active, so still not logged.
  total_time.fetch_add(QUIET + 1);
  EXPECT_TRUE(evaluate().empty());
  // Cleared, and found again more than the quiet spell after the clear: logged once more.
  sas_enclosure[0].num_io_module = 1;
  s = saved;
  EXPECT_TRUE(evaluate().empty());
  total_time.fetch_add(QUIET + 1);
  sas_enclosure[0].num_io_module = 2;
  s.Path[1] = s.Path[0];
  s.PathPresentMap |= 2;
  EXPECT_EQ(evaluate(), all);
  s = saved;
  for (u32 b = 0; b < 2; ++b) sas_enclosure[b] = SAS_ENCLOSURE_DATA{};
}

}  // namespace

// REPORT PHYSICAL LUNS over a stand-in device table: the basic, extended and topology lists,
// the allocation rules and the refused formats; the console command.
#include <map>

#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/console.h"
#include "firmware/host/report_phys_luns.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/io_path.h"
#include "target_harness.h"

namespace {

using tgt::command;
using tgt::expect_check_condition;

// Sends REPORT PHYSICAL LUNS (opcode 0xC3) to the controller LUN and compares the reply byte by
// byte, with drives and expanders taken from a map instead of hardware. A fixture test fills the
// map, builds the CDB from a flags byte and an allocation length, and reads the reply as an 8-byte
// header followed by entries. The provider is global state: SetUp installs it over an emptied map
// and TearDown withdraws it, so devices have to be added in the test body. The last test checks
// the firmware's own provider instead.
std::map<u32, rpl_device> devices;
u8 sep_mode_of_box[16] = {};

// An index without an entry answers false and leaves *out untouched, so a test can place devices
// at sparse indexes such as 2 and 22.
bool device(u32 i, rpl_device* out) {
  auto it = devices.find(i);
  if (it == devices.end()) return false;
  *out = it->second;
  return true;
}
u8 sep_mode(u8 box) { return box < 16 ? sep_mode_of_box[box] : 0; }

rpl_settings settings() { return {10, 20, 32, 0, 0}; }
constexpr rpl_provider provider = {device, sep_mode, settings};

// `paths` is a bit map, so 0x03 means paths 0 and 1. Each path gets its own name and handle, which
// lets a test see the path an entry was built from: path 1 has a name ending in 0x10 and handle
// 0x101.
rpl_device sas_drive(u8 paths, u8 active_path) {
  rpl_device d{};
  d.pal_present = 1;
  d.device_type = PAL_DEVICE_SAS;
  d.drive_present = 1;
  d.inquiry_byte0 = 0;
  d.lun_cnt = 1;
  d.path_present_map = paths;
  d.active_path = active_path;
  d.box_index = RPL_NO_BOX;
  for (u32 k = 0; k < RPL_PATHS; ++k) {
    d.path[k].wwn = 0x5000C50000000000ull + 0x10 * k;
    d.path[k].handle = 0x100 + k;
  }
  return d;
}

rpl_device expander() {
  rpl_device x{};
  x.pal_present = 1;
  x.non_disk_device_present = 1;
  x.device_type = PAL_DEVICE_EXPANDER;
  x.inquiry_byte0 = 0x1F;
  x.box_index = RPL_NO_BOX;
  // The zero left by the initializer would be a valid device index on every phy. 0xFFFF matches no
  // key in the map, so a phy leads nowhere until a test sets it.
  for (u32 j = 0; j < RPL_MAX_PHYS; ++j) x.phy_to_index[j] = 0xFFFF;
  return x;
}

class report_physical_luns : public tgt::target_test {
 protected:
  void SetUp() override {
    tgt::target_test::SetUp();
    devices.clear();
    rpl_set_provider(&provider);
  }
  void TearDown() override {
    rpl_set_provider(nullptr);
    tgt::target_test::TearDown();
  }
  // The allocation length goes big-endian into CDB bytes 6 to 9. A `buffer` of 0 makes the host
  // buffer exactly as long as the allocation.
  std::unique_ptr<command> rpl(u8 flags, u32 allocation, u32 buffer = 0) {
    auto c = std::make_unique<command>(buffer ? buffer : allocation);
    c->controller().cdb({0xC3, flags, 0, 0, 0, 0, static_cast<u8>(allocation >> 24),
                         static_cast<u8>(allocation >> 16), static_cast<u8>(allocation >> 8),
                         static_cast<u8>(allocation), 0, 0, 0, 0, 0, 0});
    c->run();
    return c;
  }
  // The range must lie inside the host buffer, because the iterators are not checked.
  static std::vector<u8> at(const command& c, size_t from, size_t n) {
    return std::vector<u8>(c.data.begin() + from, c.data.begin() + from + n);
  }
};

TEST_F(report_physical_luns, no_devices_gives_an_empty_list_in_every_format) {
  for (u8 flags : {0x00, 0x01, 0x02, 0x03, 0x0B}) {
    auto c = rpl(flags, 64);
    EXPECT_EQ(c->status(), CISS_CMD_DATA_UNDERRUN) << +flags;
    // Only the header is sent: 64 - 8 = 56 bytes stay unused.
    EXPECT_EQ(c->residual(), 56u);
    // Bytes 0 to 3 are the big-endian length of the entries, without the header, and byte 4
    // repeats the flags.
    EXPECT_EQ(at(*c, 0, 8),
              (std::vector<u8>{0, 0, 0, 0, static_cast<u8>(flags ? flags : 0), 0, 0, 0}));
  }
}

TEST_F(report_physical_luns, refused_formats_send_nothing) {
  for (u8 flags : {0x04, 0x05, 0x07}) {
    auto c = rpl(flags, 64);
    // The flags are nonzero here, so even a bare header would show up in byte 4.
    for (u8 b : c->data) ASSERT_EQ(b, 0);
    expect_check_condition(*c, 5, 0x24, 0, CISS_CMD_INVALID);
  }
}

TEST_F(report_physical_luns, an_unconfigured_drive_gets_one_entry_per_present_path) {
  devices[3] = sas_drive(0x03, 0);
  auto c = rpl(0x00, 1000);
  EXPECT_EQ(c->status(), CISS_CMD_DATA_UNDERRUN);
  // Two paths give two 8-byte entries, 16 bytes of list and 24 with the header.
  EXPECT_EQ(c->residual(), 1000u - 24);
  EXPECT_EQ(at(*c, 0, 8), (std::vector<u8>{0, 0, 0, 16, 0, 0, 0, 0}));
  // Peripheral type 0 not exposed to the host: masked addressing.
  EXPECT_EQ(at(*c, 8, 8), (std::vector<u8>{0, 0, 0, 0xC0, 0, 0x80, 0x03, 0x01}));
  // Byte 5 is 0x80 plus the path number and byte 6 is the device index, so this is path 1 of drive
  // 3.
  EXPECT_EQ(at(*c, 16, 8), (std::vector<u8>{0, 0, 0, 0xC0, 0, 0x81, 0x03, 0x01}));

  // The length field still gives the full 16 bytes when the list is cut, so a host can learn the
  // size it needs from a short request.
  auto cut = rpl(0x00, 4);
  EXPECT_FALSE(cut->error_written()) << "a cut list is no error";
  EXPECT_EQ(at(*cut, 0, 4), (std::vector<u8>{0, 0, 0, 16}));
}

TEST_F(report_physical_luns, extended_format_2_lists_the_active_path_first) {
  devices[3] = sas_drive(0x03, 1);
  devices[3].exposed_to_host = 1;
  // The allocation fits the header and two 24-byte entries exactly, so there is no underrun to
  // report.
  auto c = rpl(0x02, 8 + 48);
  EXPECT_FALSE(c->error_written());
  EXPECT_EQ(at(*c, 0, 8), (std::vector<u8>{0, 0, 0, 48, 0x02, 0, 0, 0}));
  const u8* e0 = c->data.data() + 8;
  const u8* e1 = e0 + 24;
  EXPECT_EQ(e0[3], 0x00) << "exposed: direct addressing";
  EXPECT_EQ(e0[5], 0x81);
  EXPECT_EQ(at(*c, 8 + 8, 8), (std::vector<u8>{0x50, 0x00, 0xC5, 0, 0, 0, 0, 0x10}));
  EXPECT_EQ(e0[16], PAL_DEVICE_SAS);
  EXPECT_EQ(e0[17], 0x06) << "disk, belongs to no unit";
  EXPECT_EQ(e0[18], 1);
  EXPECT_EQ(e0[19], 0x03);
  // The handle is little-endian, unlike the list length and the name. 0x101 belongs to path 1, the
  // active one.
  EXPECT_EQ(zbytes::le32(e0 + 20), 0x101u);
  EXPECT_EQ(e1[5], 0x80);
  EXPECT_EQ(e1[15], 0x00);
  EXPECT_EQ(zbytes::le32(e1 + 20), 0x100u);
}

TEST_F(report_physical_luns, a_configured_drive_has_one_entry_and_tapes_are_addressed_directly) {
  tgt::fixture_ris f;
  f.volume(0, 1000, 3);  // drives 0..2
  f.install();
  // Two paths are present, but a member of a volume is listed once, with 0x00 in byte 5 where an
  // unconfigured drive has 0x80 plus its path.
  devices[1] = sas_drive(0x03, 0);
  devices[4] = sas_drive(0x01, 0);
  devices[4].non_disk_device_present = 1;
  devices[4].drive_present = 0;
  devices[4].inquiry_byte0 = 1;  // tape
  devices[4].device_type = PAL_DEVICE_SAS;
  auto c = rpl(0x00, 64);
  EXPECT_EQ(at(*c, 0, 4), (std::vector<u8>{0, 0, 0, 16}));
  EXPECT_EQ(at(*c, 8, 8), (std::vector<u8>{0, 0, 0, 0xC0, 0, 0x00, 0x01, 0x01}));
  EXPECT_EQ(at(*c, 16, 8), (std::vector<u8>{0, 0, 0, 0x00, 0, 0x80, 0x04, 0x01}));
}

TEST_F(report_physical_luns, expanders_follow_the_index_walk_in_format_1) {
  devices[2] = sas_drive(0x01, 0);
  rpl_device x = expander();
  x.path[0].wwn = 0x500605B000000001ull;
  devices[22] = x;
  auto c = rpl(0x01, 8 + 48);
  EXPECT_EQ(at(*c, 0, 8), (std::vector<u8>{0, 0, 0, 48, 0x01, 0, 0, 0}));
  EXPECT_EQ(c->data[8 + 7], 0x01);
  // The second entry starts at 8 + 24 = 32.
  EXPECT_EQ(c->data[32 + 6], 22) << "the expander comes last";
  EXPECT_EQ(at(*c, 32 + 8, 8), std::vector<u8>(8, 0)) << "node identifier";
  EXPECT_EQ(at(*c, 32 + 16, 8), (std::vector<u8>{0x50, 0x06, 0x05, 0xB0, 0, 0, 0, 1}));
}

TEST_F(report_physical_luns, topology_basic_form_lists_drives_behind_expanders) {
  devices[1] = sas_drive(0x01, 0);
  rpl_device x = expander();
  x.num_phys = 200;  // more than a record holds: only 128 are walked
  x.phy_to_index[5] = 12;
  devices[22] = x;
  rpl_device far = sas_drive(0x01, 0);
  far.phys_bay_in_box = 7;
  // The link is set in both directions: phy 5 of the expander names device 12, and the drive names
  // 22 as its parent.
  far.path[0].parent_dev_index = 22;
  devices[12] = far;
  auto c = rpl(0x0B, 64);
  EXPECT_EQ(at(*c, 0, 8), (std::vector<u8>{0, 0, 0, 24, 0x0B, 0, 0, 0}));
  EXPECT_EQ(at(*c, 8, 8), (std::vector<u8>{0, 0, 0, 0xC0, 1, 0, 0x01, 0x01})) << "direct drive";
  EXPECT_EQ(c->data[16 + 6], 22) << "then the expander";
  // Device 12 follows device 22, so this list is ordered by topology and not by index.
  EXPECT_EQ(at(*c, 24, 8), (std::vector<u8>{0, 0, 0, 0xC0, 7, 0, 12, 0x01})) << "its drive by bay";
}

TEST_F(report_physical_luns, the_console_command_checks_its_argument) {
  const cli_cmd* r = cli_find_command("show", nullptr, "report_physical_luns");
  // The command may not be registered yet; scsi_init runs only when the first lookup finds
  // nothing.
  if (!r) {
    scsi_init();
    r = cli_find_command("show", nullptr, "report_physical_luns");
  }
  ASSERT_NE(r, nullptr);
  char name[] = "report_physical_luns", four[] = "4", two[] = "2";
  char* bad[] = {name, four};
  EXPECT_EQ(r->handler(2, bad), 0);
  EXPECT_TRUE(klog_contains("  ExtFlag 4 must be <= 3", log_mark_));
  // The handler returns 0 for a bad argument too, so the log has to show that no list was built.
  EXPECT_FALSE(klog_contains("buflen:", log_mark_));
  devices[3] = sas_drive(0x01, 0);
  char* good[] = {name, two};
  EXPECT_EQ(r->handler(2, good), 0);
  // One path in format 2 takes 8 + 24 = 32 bytes.
  EXPECT_TRUE(klog_contains("buflen:32", log_mark_));
  EXPECT_TRUE(klog_contains(R"(\[M\]    bay 00: D003)", log_mark_));
  EXPECT_EQ(report_physical_luns_debug_output_verbosity, 0u);
}

// The firmware's provider asks the enclosure layer for the sep_mode of a box record, and answers 0
// for a box index past the records without asking.
u32 sep_mode_asks = 0;
// Answers 1 for every box, so a 0 seen while it is installed cannot have come from here.
u8 every_box_exposed(u32) {
  ++sep_mode_asks;
  return 1;
}

TEST(report_physical_luns_firmware, sep_mode_comes_from_the_enclosure_rows_within_the_records) {
  // encl_drive is global, so the hook is put back at the end for later tests.
  const auto saved = encl_drive.sep_mode;
  EXPECT_EQ(rpl_firmware_provider.enclosure_sep_mode(3), 0) << "no enclosure processor exposed";
  encl_drive.sep_mode = every_box_exposed;
  EXPECT_EQ(rpl_firmware_provider.enclosure_sep_mode(0), 1);
  // The last valid record is still asked for; the next index, checked below, is the first one
  // refused.
  EXPECT_EQ(rpl_firmware_provider.enclosure_sep_mode(SAS_ENCLOSURE_RECORDS - 1), 1);
  EXPECT_EQ(sep_mode_asks, 2u);
  EXPECT_EQ(rpl_firmware_provider.enclosure_sep_mode(SAS_ENCLOSURE_RECORDS), 0);
  EXPECT_EQ(rpl_firmware_provider.enclosure_sep_mode(254), 0);
  EXPECT_EQ(sep_mode_asks, 2u) << "a box past the records is read from no table";
  encl_drive.sep_mode = saved;
}

}  // namespace

// A booted server with one carrier cage and one backplane-PIC cage, watched from outside: the
// boxes and bays the controller's listing shows, the bay LEDs in the device models after a
// console failure, the failure records in the carriers' tray EEPROMs (decoded here), and the
// background polling that finds a seated drive which never links.
#include <algorithm>
#include <array>
#include <numeric>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "controller_access.h"
#include "host_clock.h"
#include "emu/machine/machine.h"
#include "firmware/diag/monitor_params.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/io/io_tasks.h"
#include "black_box_decoder.h"
#include "ris_fixture_record.h"
#include "sampling_decoder.h"
#include "i2c_test.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/time.h"

namespace {

using i2ctest::i2c_machine;

constexpr u8 BUS_CARRIERS = 5;  // signal group 0: drives 0..3
constexpr u8 BUS_PIC = 6;       // signal group 1: drives 4..7
// Box numbers the cages report (written into the models before the controller starts).
constexpr u8 CARRIER_BOX = 3;
constexpr u8 PIC_BOX = 6;
// What the carrier models hold in their firmware-version register.
constexpr u8 CARRIER_FW = 0x20;
// The last bay of each cage senses a drive (the carrier answers, the PIC's install bit is set)
// whose link never comes up: no drive is attached to that port.
constexpr u32 UNLINKED_CARRIER_DRIVE = 3;
constexpr u32 UNLINKED_PIC_DRIVE = 7;
// Sections of the host's periodic snapshot.
constexpr u32 SAMPLE_CONTROLLER = 1u << 16;
constexpr u32 SAMPLE_INTERNAL_DRIVES = 1u << 20;

// The board's drive index d sits on connector d / 4, port d % 4.
std::string port_of(u32 d) { return std::to_string(d / 4) + ":" + std::to_string(d % 4); }

// The bay number printed on the cage for drive d: the virtual backplanes' bay tables number
// their four positions 1..4 in order.
u32 model_bay(u32 d) { return d % 4 + 1; }

// A tray-data record as a service centre reads it.
struct tray_record {
  std::vector<u8> raw;
  u8 version() const { return raw[0]; }
  u8 carrier_fw() const { return raw[1]; }
  u8 info_type() const { return raw[2]; }
  u8 save_reason() const { return raw[3]; }
  u8 failure_reason() const { return raw[45]; }
  u8 enclosure_type() const { return raw[121]; }
  u16 backplane_id() const { return static_cast<u16>(raw[122] << 8 | raw[123]); }
  u8 target_type() const { return raw[153]; }
  std::string serial() const {
    std::string s(raw.begin() + 170, raw.begin() + 190);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  u32 ctrl_id() const {
    return static_cast<u32>(raw[4]) << 24 | raw[5] << 16 | raw[6] << 8 | raw[7];
  }
  std::string ctrl_firmware() const { return std::string(raw.begin() + 8, raw.begin() + 12); }
  u8 connection_rate() const { return raw[46]; }
  std::string port() const { return std::string(raw.begin() + 206, raw.begin() + 208); }
  u8 hops() const { return raw[211]; }
  u8 phy_rate() const { return raw[235]; }
  u8 box() const { return raw[208]; }
  u8 bay() const { return raw[209]; }
  bool sealed() const { return std::accumulate(raw.begin(), raw.begin() + 250, 0u) % 256 == 0; }
  std::string server_serial() const { return std::string(raw.begin() + 12, raw.begin() + 28); }
  // A big-endian number of the controller block.
  u64 be(u32 at, u32 width) const {
    u64 v = 0;
    for (u32 i = 0; i < width; ++i) v = v << 8 | raw[at + i];
    return v;
  }
};

// The drive's monitor counters in the controller block: where, how wide, which counter, and a
// value the test plants in it.
struct tray_counter {
  u32 at, width, item;
  u64 planted;
};
const tray_counter kTrayCounters[] = {
    {47, 2, 22, 2},                  // hot plugs
    {49, 4, 3, 0x01020304},          // reference time: minutes of service
    {53, 8, 4, 0x0102030405060708},  // sectors read
    {61, 4, 7, 11},                  // reads recovered by retries
    {65, 8, 8, 0x1122334455},        // reads recovered with ECC
    {73, 4, 6, 13},                  // hard read errors
    {77, 8, 5, 0x0A0B0C0D0E},        // sectors written
    {85, 4, 10, 15},                 // recovered writes
    {89, 4, 9, 16},                  // hard write errors
    {93, 2, 14, 17},                 // timeouts
    {97, 2, 16, 18},                 // reads failed in a rebuild
    {99, 2, 17, 19},                 // writes failed in a rebuild
    {101, 4, 20, 0x20212223},        // not-ready failures
    {105, 2, 25, 21},                // hardware errors
    {107, 2, 27, 22},                // aborted commands
};

class cage_server : public i2c_machine {
 protected:
  void boot() {
    std::vector<std::string> lines = {"cage = carrier 4", "cage = pic 4",
                                      "i2c.local_nvram = formatted"};
    for (u32 d = 0; d < 8; ++d)
      if (d != UNLINKED_CARRIER_DRIVE && d != UNLINKED_PIC_DRIVE)
        lines.push_back("drive = " + port_of(d) + " size=64M memory serial=CAGE" +
                        std::to_string(d));
    ASSERT_EQ(start({.lines = lines, .before_i2c = [](emu::machine& m) {
                       emu::i2c_fabric& f = m.adapter()->fabric;
                       for (unsigned s = 0; s < 4; ++s)
                         f.carrier(BUS_CARRIERS, s)->dev->regs[9] = CARRIER_BOX;
                       f.backplane_pic(BUS_PIC)->dev->regs[6] = PIC_BOX;
                     }}),
              0u);
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
  }
  void console(const std::string& line) { ASSERT_EQ(ztest::console_line(line), 0u) << line; }
  // The host sets the controller's clock, as at every boot.
  void set_clock() { EXPECT_EQ(ztest::set_controller_clock(), 0); }
  u8 carrier_reg(unsigned slot, u32 reg) {
    auto l = fabric().lock();
    return fabric().carrier(BUS_CARRIERS, slot)->dev->regs[reg];
  }
  u8 pic_reg(u32 reg) {
    auto l = fabric().lock();
    return fabric().backplane_pic(BUS_PIC)->dev->regs[reg];
  }
  // A BMIC command through the host's pass-through, its data as the controller returns it.
  std::vector<u8> bmic_cmd(u8 op, bool to_host, std::vector<u8> data) {
    file* dev = ztest::wait_for_controller_device();
    EXPECT_NE(dev, nullptr);
    if (!dev) return {};
    const ztest::passthru_answer a =
        ztest::passthru(dev, {}, bmic::cdb(op, to_host, 0, static_cast<u16>(data.size())),
                        to_host ? CISS_XFER_READ : CISS_XFER_WRITE, std::move(data));
    chrdev_release(dev);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.command_status, 0) << "BMIC 0x" << std::hex << int{op};
    return a.data;
  }
  // The host's periodic snapshot with the sections of `mask`.
  pt::sample sample(u32 mask) {
    file* dev = ztest::wait_for_controller_device();
    EXPECT_NE(dev, nullptr);
    if (!dev) return {};
    constexpr u16 BUFFER = 12500;
    const ztest::passthru_answer a = ztest::passthru(
        dev, {}, bmic::cdb(0x1A, true, mask, BUFFER), CISS_XFER_READ, std::vector<u8>(BUFFER));
    chrdev_release(dev);
    return pt::decode_sample(a.data);
  }
  tray_record tray(unsigned slot) {
    auto l = fabric().lock();
    return {fabric().carrier(BUS_CARRIERS, slot)->tray};
  }
};

TEST_F(cage_server, the_listing_numbers_boxes_and_bays_and_shows_authenticated_carriers) {
  boot();
  if (HasFatalFailure()) return;
  const std::string out = output();
  // "D000 p0|0x1 [00]P1I:03:01,HDD ..." : device, box index, connector, box number, bay.
  const std::regex line(R"(D00(\d) p\d\|0x\d \[(\d\d)\]P(\d)I:(\d\d):(\d\d),([^\n]*))");
  std::map<u32, std::smatch> seen;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    if ((*it)[6].str().find("HDD") == 0 && !seen.count(std::stoul((*it)[1])))
      seen[static_cast<u32>(std::stoul((*it)[1]))] = *it;
  for (u32 d = 0; d < 8; ++d) {
    SCOPED_TRACE("D00" + std::to_string(d));
    if (d == UNLINKED_CARRIER_DRIVE || d == UNLINKED_PIC_DRIVE) {
      EXPECT_FALSE(seen.count(d)) << "a drive without a link is not listed";
      continue;
    }
    ASSERT_TRUE(seen.count(d)) << out;
    const std::smatch& m = seen[d];
    EXPECT_EQ(std::stoul(m[2]), d / 4) << "box index";
    EXPECT_EQ(std::stoul(m[3]), d / 4 + 1) << "connector";
    // The box's number on its port is the one the cage's controller reports.
    EXPECT_EQ(std::stoul(m[4]), d < 4 ? CARRIER_BOX : PIC_BOX) << "box on port";
    EXPECT_EQ(std::stoul(m[5]), model_bay(d)) << "bay";
    // An authenticated carrier shows its firmware and type; a PIC bay has no carrier.
    const bool carrier = m[6].str().find(",DTFW=" + std::to_string(CARRIER_FW) + ",DTTYPE=1") !=
                         std::string::npos;
    EXPECT_EQ(carrier, d < 4) << m[6];
  }
  // The backplane listing: connector, the box number each cage reports, its kind.
  EXPECT_NE(out.find("P1I[0" + std::to_string(CARRIER_BOX) + "]:ZQX 4-bay SFF,0x0101,RT=1,v1,6G,4 "
                     "bays,0xA0,type:DTCage, checksum OK"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("P2I[0" + std::to_string(PIC_BOX) + "]:ZQX 4-bay SFF,0x0101,RT=1,v1,6G,4 "
                     "bays,0xA0,type:Brisq , checksum OK"),
            std::string::npos);
}

TEST_F(cage_server, a_console_failure_lights_the_fault_led_and_seals_a_failure_record) {
  boot();
  if (HasFatalFailure()) return;
  for (unsigned s = 0; s < 4; ++s) EXPECT_EQ(carrier_reg(s, 3) & 0x03, 0) << s;
  // The server's serial number as the host set it, and the failing drive's monitor counters.
  const std::string server = "SRV-0000-7731-QZ";
  {
    mrv_guard g;
    std::memcpy(lnv_host_serial_number(), server.data(), 16);
  }
  for (const tray_counter& c : kTrayCounters) {
    const u64 now = c.width == 8 ? mp_get64(1, c.item, 1) : mp_get(1, c.item, 1);
    if (c.width == 8)
      mp_add64(1, c.item, c.planted - now);
    else
      mp_add(1, c.item, static_cast<u32>(c.planted - now));
  }
  console("test fail_drive 1 19");
  // Fault lights fault and predictive failure (0x03) on the failed drive's carrier only.
  EXPECT_TRUE(ztest::wait_for([&] { return carrier_reg(1, 3) == 0x03; }, 10 * HZ))
      << int(carrier_reg(1, 3));
  EXPECT_EQ(carrier_reg(0, 3) & 0x03, 0);
  EXPECT_EQ(carrier_reg(2, 3) & 0x03, 0);
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_reg(1, 11) != 0; }, 10 * HZ));
  const tray_record t = tray(1);
  EXPECT_EQ(t.version(), 1);
  EXPECT_EQ(t.carrier_fw(), CARRIER_FW);
  EXPECT_EQ(t.info_type(), 0xEC);
  EXPECT_EQ(t.save_reason(), 1);
  EXPECT_EQ(t.failure_reason(), 0x13);
  EXPECT_EQ(t.enclosure_type(), 2);
  EXPECT_EQ(t.backplane_id(), 0x0101);
  EXPECT_EQ(t.target_type(), 4);
  EXPECT_EQ(t.serial(), "CAGE1");
  EXPECT_EQ(t.box(), CARRIER_BOX);
  EXPECT_EQ(t.bay(), model_bay(1));
  // The controller and the link as the host sees them: the board id (subsystem device << 16 |
  // subsystem vendor) big-endian, the firmware revision text, the drive's connector in its
  // two-character form, no hop past the controller's own port, and the drive's link rate (one
  // port: the second nibble is empty) in both rate bytes. The failed drive is gone from the
  // host's list; its neighbour on the same controller shows the rate both links negotiated.
  const pt::sample host = sample(SAMPLE_CONTROLLER | SAMPLE_INTERNAL_DRIVES);
  ASSERT_TRUE(host.has_controller) << host.error;
  EXPECT_EQ(t.ctrl_id(), host.controller.subsystem);
  EXPECT_EQ(t.ctrl_firmware(), host.controller.firmware.substr(0, 4));
  EXPECT_EQ(t.port(), "1I");
  EXPECT_EQ(t.hops(), 0);
  u8 link = 0;
  for (const pt::sampled_drive& d : host.drive_entries)
    if (d.number == 0) link = static_cast<u8>((d.link_rate0 & 0xF) | (d.link_rate1 & 0xF) << 4);
  EXPECT_NE(link, 0);
  EXPECT_EQ(t.connection_rate(), link);
  EXPECT_EQ(t.phy_rate(), link);
  EXPECT_TRUE(t.sealed());
  EXPECT_EQ(t.server_serial(), server);
  for (const tray_counter& c : kTrayCounters)
    EXPECT_EQ(t.be(c.at, c.width), c.planted) << "monitor counter " << c.item << " at " << c.at;
  EXPECT_EQ(t.be(95, 2), 0u) << "the two bytes no counter names";
  EXPECT_EQ(t.raw[31], 0) << "no expander reports link errors on a direct-attached drive";
  // The sealed record is protected: a second failure of the drive leaves it as it is.
  console("test fail_drive 1 19");
  (void)ztest::wait_for([] { return false; }, 2 * HZ);
  EXPECT_EQ(tray(1).raw, t.raw);

  // The PIC cage lights the bay LED register of the failed drive's position.
  console("test fail_drive 5 19");
  EXPECT_TRUE(ztest::wait_for([&] { return pic_reg(40 + 1) == 0x03; }, 10 * HZ))
      << int(pic_reg(41));
  EXPECT_EQ(pic_reg(40) & 0x03, 0);
}

// A predictive-failure record names the qualifier of the drive's oldest failure-prediction
// sense event (additional sense code 0x5D) still in its 64-entry ring; the test's model walks
// the ring from its newest entry back as far as it holds entries.
TEST_F(cage_server, a_predictive_failure_record_names_the_oldest_prediction_in_the_ring) {
  boot();
  if (HasFatalFailure()) return;
  struct planted {
    u32 slot;
    u8 code, qualifier;
  };
  struct ring_case {
    const char* what;
    u32 logged;  // errors logged so far
    std::vector<planted> entries;
  };
  const ring_case cases[] = {
      {"three events, two predictions", 3, {{0, 0x5D, 0x10}, {1, 0x04, 0x77}, {2, 0x5D, 0x12}}},
      // 70 logged: slot 5 is the newest, slot 6 the oldest still held.
      {"a ring that wrapped", 70, {{5, 0x5D, 0x33}, {6, 0x5D, 0x22}, {40, 0x5D, 0x44}}},
      // Slot 9 lies past the three entries written so far: left from before, not an event.
      {"a stale slot past the entries", 3, {{1, 0x11, 0x01}, {9, 0x5D, 0x55}}},
  };
  auto model = [](const ring_case& c) {
    std::array<std::pair<u8, u8>, 64> ring{};
    for (const planted& e : c.entries) ring[e.slot] = {e.code, e.qualifier};
    u8 ascq = 0;
    for (u32 k = 0; k < std::min<u32>(c.logged, 64); ++k) {
      const auto& [code, qualifier] = ring[(c.logged - 1 - k) % 64];
      if (code == 0x5D) ascq = qualifier;
    }
    return ascq;
  };
  for (u32 d = 0; d < std::size(cases); ++d) {
    const ring_case& c = cases[d];
    SCOPED_TRACE(c.what);
    {
      mrv_guard g;
      drive_error_log& log = drive_params[d].error_log;
      log.errors_logged = c.logged;
      for (const planted& e : c.entries) {
        log.entries[e.slot].sense_code = e.code;
        log.entries[e.slot].qualifier = e.qualifier;
      }
    }
    console("dt_test write_tray " + std::to_string(d) + " 0 2");
    ASSERT_TRUE(ztest::wait_for([&] { return carrier_reg(d, 11) != 0; }, 10 * HZ));
    const tray_record t = tray(d);
    EXPECT_EQ(t.save_reason(), 2);
    EXPECT_TRUE(t.sealed());
    EXPECT_EQ(t.raw[231], model(c));
  }
  EXPECT_EQ(model(cases[0]), 0x10);
  EXPECT_EQ(model(cases[1]), 0x22);
  EXPECT_EQ(model(cases[2]), 0);
}

TEST_F(cage_server, the_polling_reports_a_seated_drive_that_never_links) {
  boot();
  if (HasFatalFailure()) return;
  set_clock();
  if (HasFatalFailure()) return;
  // Two background passes: the first starts the bay's debounce, the next confirms it.
  ASSERT_TRUE(klog_wait_for("Found drive installed but no SAS link: Connector=.*box= " +
                                std::to_string(CARRIER_BOX) + " bay= 4 drive= D003",
                            400 * HZ))
      << output();
  ASSERT_TRUE(klog_wait_for("Found drive installed but no SAS link: Connector=.*box= " +
                                std::to_string(PIC_BOX) + " bay= 4 drive= D007",
                            400 * HZ));
  // The carrier keeps a record of a drive seated without a link, protected.
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_reg(3, 11) != 0; }, 10 * HZ));
  const tray_record t = tray(3);
  EXPECT_EQ(t.info_type(), 0xEC);
  EXPECT_EQ(t.save_reason(), 1);
  EXPECT_EQ(t.failure_reason(), 0x43);
  EXPECT_EQ(t.target_type(), 3);
  EXPECT_EQ(t.box(), CARRIER_BOX);
  EXPECT_EQ(t.bay(), 4);
  // Of the controller block a record of a drive that never linked keeps the identity and
  // counts only: no link rate; its target block names no port, hops or rate.
  EXPECT_NE(t.ctrl_id(), 0u);
  EXPECT_EQ(t.connection_rate(), 0);
  EXPECT_EQ(t.port(), std::string(2, '\0'));
  EXPECT_EQ(t.phy_rate(), 0);
  EXPECT_TRUE(t.sealed());
  // A bay reported so has failed its drive: both cages light the bay's fault LED.
  EXPECT_TRUE(ztest::wait_for([&] { return carrier_reg(3, 3) == 0x03; }, 30 * HZ))
      << int(carrier_reg(3, 3));
  EXPECT_TRUE(ztest::wait_for([&] { return pic_reg(40 + 3) == 0x03; }, 30 * HZ))
      << int(pic_reg(43));
  // Seated bays with a linked drive are left alone.
  EXPECT_EQ(carrier_reg(0, 11), 0);
  EXPECT_EQ(tray(0).info_type() == 0xEC, false);
}


// A server whose test installs a configuration: the record goes once the firmware has stopped.
class configured_cage_server : public cage_server {
 protected:
  void TearDown() override {
    cage_server::TearDown();
    ris_uninstall();
  }
};

// With a configuration loaded, the drive found seated without a link is marked in it: the host's
// snapshot reads its failure reason (67, no link) from the configuration.
TEST_F(configured_cage_server, a_drive_seated_without_a_link_is_marked_in_the_configuration) {
  boot();
  if (HasFatalFailure()) return;
  // One unit stripes drive 2 and drive 3, whose bay holds a carrier but no linked drive.
  ASSERT_TRUE(ris_install(ztest::raid0_record({2, UNLINKED_CARRIER_DRIVE}, 1, 1u << 15).get()));
  const auto reason_of = [&](u32 drive) -> int {
    const pt::sample s = sample(SAMPLE_INTERNAL_DRIVES);
    for (const pt::sampled_drive& d : s.drive_entries)
      if (d.number == drive) return d.failure_reason;
    return -1;
  };
  EXPECT_EQ(reason_of(UNLINKED_CARRIER_DRIVE), 0) << "configured, not yet found";
  const u64 mark = klog_last_seq();
  set_clock();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      klog_wait_for("Found drive installed but no SAS link: .* drive= D003", 400 * HZ, mark))
      << output();
  EXPECT_TRUE(ztest::wait_for([&] { return reason_of(UNLINKED_CARRIER_DRIVE) == 67; }, 30 * HZ))
      << reason_of(UNLINKED_CARRIER_DRIVE);
  // The linked member keeps its record.
  EXPECT_EQ(reason_of(2), 0);
}

// A failure record names the units the drive belongs to: how many, and of the one with the
// most blocks its number, member count and strip size (big-endian in the controller block).
TEST_F(configured_cage_server, a_failure_record_names_the_drives_units) {
  boot();
  if (HasFatalFailure()) return;
  // Unit 0 stripes drives 0 and 1 over 2^15 blocks in 128-block strips; unit 1, the larger,
  // drives 0, 1 and 2 over 2^16 blocks in 64-block strips.
  auto r = ztest::raid0_record({0, 1}, 1, 1u << 15);
  ris_view_of(r.get()).set<ris_arr::logical_unit_count>(2);
  ztest::set_raid0_unit(r.get(), 1, {0, 1, 2}, 1u << 16, 64);
  ASSERT_TRUE(ris_install(r.get()));
  console("test fail_drive 1 19");
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_reg(1, 11) != 0; }, 10 * HZ));
  const tray_record t = tray(1);
  EXPECT_EQ(t.raw[28], 2) << "units holding the drive";
  EXPECT_EQ(t.raw[29], 3) << "members of the larger unit";
  EXPECT_EQ(t.raw[30], 0x0C) << "direct-attached, not in a boot unit";
  EXPECT_EQ(t.be(36, 2), 1u) << "the larger unit's number";
  EXPECT_EQ(t.be(40, 4), 64u * 512) << "its strip in bytes";
  EXPECT_EQ(std::string(t.raw.begin() + 34, t.raw.begin() + 36), "00")
      << "its level: RAID 0, striped";
  EXPECT_TRUE(t.sealed());
}

// The two characters of the largest unit's RAID level follow its data distribution mode and
// fault-tolerance mode: direct RAID 0 and RAID 1, striped RAID 1 and RAID 6; a combination the
// record has no characters for reads "??".
TEST_F(configured_cage_server, a_failure_record_names_the_units_raid_level) {
  boot();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return drive_params[1].authentic_qx_dovetail_carrier == 1;
      },
      60 * HZ));
  struct level {
    u8 distribution, fault_tolerance;
    const char* text;
  };
  const level levels[] = {{1, 0, "0D"}, {1, 2, "1D"}, {2, 2, "01"}, {2, 5, "06"}, {2, 6, "??"}};
  for (const level& l : levels) {
    auto r = ztest::raid0_record({0, 1}, 1, 1u << 15);
    const ris_ld_view ld = ris_cfg(ris_unit(ris_view_of(r.get()), 0));
    ld.set<ris_ld::data_distribution_mode>(l.distribution);
    ld.set<ris_ld::fault_tolerance_mode>(l.fault_tolerance);
    ASSERT_TRUE(ris_install(r.get()));
    const u64 mark = klog_last_seq();
    console("dt_test clear_wp 1");
    console("dt_test write_tray 1 32 1");
    ASSERT_TRUE(klog_wait_for("^Done$", 30 * HZ, mark));
    const tray_record t = tray(1);
    EXPECT_EQ(t.raw[28], 1);
    EXPECT_EQ(std::string(t.raw.begin() + 34, t.raw.begin() + 36), l.text)
        << "distribution " << int(l.distribution) << " fault tolerance " << int(l.fault_tolerance);
    ris_uninstall();
  }
}

// With every connector in HBA mode a failure record is of the HBA kind (0xED) and names neither
// the drive's units nor its counters; with the drives also exposed (the local NVRAM flag for
// drive certification) nothing is written. Back in RAID mode the record names them again.
TEST_F(configured_cage_server, all_hba_mode_leaves_units_and_counters_out_or_holds_the_record) {
  boot();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ris_install(ztest::raid0_record({0, 1}, 1, 1u << 15).get()));
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return drive_params[1].authentic_qx_dovetail_carrier == 1;
      },
      60 * HZ))
      << "drive 1's carrier was never authenticated";
  constexpr u32 SECTORS_READ_ITEM = 4;
  mp_add64(1, SECTORS_READ_ITEM, 0x0102030405);  // a counter that cannot read 0
  struct hba_mode {
    hba_mode() { CtrlrModeVars.all_connectors_hba.store(1); }
    ~hba_mode() { CtrlrModeVars.all_connectors_hba.store(0); }
  };
  // A console line, until it has printed its last line.
  const auto save = [&](const std::string& line) {
    const u64 mark = klog_last_seq();
    console(line);
    EXPECT_TRUE(klog_wait_for("^(Done|ret_val = 1)$", 30 * HZ, mark)) << line;
  };
  std::vector<u8> held;
  {
    const hba_mode hba;
    save("dt_test write_tray 1 19 1");
    const tray_record t = tray(1);
    EXPECT_EQ(t.info_type(), 0xED);
    EXPECT_EQ(t.failure_reason(), 0x13);
    EXPECT_TRUE(t.sealed());
    EXPECT_EQ(t.raw[28], 0) << "units named in all-HBA mode";
    EXPECT_EQ(t.raw[34] | t.raw[35], 0) << "a level named in all-HBA mode";
    EXPECT_TRUE(std::all_of(t.raw.begin() + 47, t.raw.begin() + 109, [](u8 b) { return b == 0; }))
        << "counters named in all-HBA mode";
    EXPECT_EQ(carrier_reg(1, 11), 1);

    save("dt_test clear_wp 1");
    {
      mrv_guard g;
      lnv_set_flag(lnv::nvram_flags, lnv::NVF_EXPOSE_DRIVES, true);
    }
    save("dt_test write_tray 1 32 1");
    {
      mrv_guard g;
      lnv_set_flag(lnv::nvram_flags, lnv::NVF_EXPOSE_DRIVES, false);
    }
    held = tray(1).raw;
    EXPECT_EQ(held[45], 0x13) << "a record was written with the drives exposed";
    EXPECT_EQ(held, t.raw);
    EXPECT_EQ(carrier_reg(1, 11), 0);
  }
  save("dt_test write_tray 1 32 1");
  const tray_record t = tray(1);
  EXPECT_EQ(t.info_type(), 0xEC);
  EXPECT_EQ(t.failure_reason(), 0x20);
  EXPECT_EQ(t.raw[28], 1);
  EXPECT_EQ(std::string(t.raw.begin() + 34, t.raw.begin() + 36), "00");
  EXPECT_NE(t.be(53, 8), 0u) << "the sectors read";
}

// The host's locate command reaches the bays through the cages: a duration of 50 tenths lights
// the locate bit (0x08) of the LED byte of drive 0's carrier (register 3) and of drive 5's
// position in the backplane controller (register 40 + 1) for about 500 ticks, leaving the
// bay's other LEDs as they were and the other bays dark; SENSE_BLINKING reads 50 back while it
// runs and 0 once the locate has ended by itself.
TEST_F(cage_server, a_locate_lights_the_bays_locate_led_for_its_duration) {
  boot();
  if (HasFatalFailure()) return;
  constexpr u8 BLINK = 0x16, SENSE_BLINK = 0x17, LOCATE = 0x08;
  constexpr u32 CARRIER_DRIVE = 0, PIC_DRIVE = 5;
  const auto carrier_leds = [&] { return carrier_reg(CARRIER_DRIVE, 3); };
  const auto pic_leds = [&] { return pic_reg(40 + PIC_DRIVE % 4); };
  const auto lit = [&] { return (carrier_leds() & LOCATE) && (pic_leds() & LOCATE); };
  const auto dark = [&] { return !(carrier_leds() & LOCATE) && !(pic_leds() & LOCATE); };
  ASSERT_TRUE(dark()) << int(carrier_leds()) << " " << int(pic_leds());
  const u8 carrier_before = carrier_leds(), pic_before = pic_leds();
  const u8 neighbours_before[2] = {carrier_reg(1, 3), pic_reg(40)};

  // The 276-byte locate request: duration (u32 little-endian, tenths of a second), the legacy
  // per-drive bytes from byte 8 (bit 0: locate).
  std::vector<u8> rq(276, 0);
  zbytes::put_le32(rq.data(), 50);
  rq[8 + CARRIER_DRIVE] = 1;
  rq[8 + PIC_DRIVE] = 1;
  const u64 sent = jiffies_get();
  (void)bmic_cmd(BLINK, false, rq);
  ASSERT_TRUE(ztest::wait_for(lit, 100)) << int(carrier_leds()) << " " << int(pic_leds());
  EXPECT_EQ(carrier_leds(), carrier_before | LOCATE);
  EXPECT_EQ(pic_leds(), pic_before | LOCATE);
  EXPECT_EQ(carrier_reg(1, 3), neighbours_before[0]);
  EXPECT_EQ(pic_reg(40), neighbours_before[1]);

  // The 308-byte record: duration and elapsed in tenths, the per-drive bytes in force at 276.
  std::vector<u8> sense = bmic_cmd(SENSE_BLINK, true, std::vector<u8>(308));
  ASSERT_EQ(sense.size(), 308u);
  EXPECT_EQ(zbytes::le32(sense.data()), 50u);
  EXPECT_LE(zbytes::le32(sense.data() + 4), 50u);
  EXPECT_EQ(sense[276 + CARRIER_DRIVE], 1);
  EXPECT_EQ(sense[276 + PIC_DRIVE], 1);
  EXPECT_EQ(sense[276 + 1], 0);

  // Still lit well inside the five seconds (100 ticks a second), out not long after them.
  EXPECT_FALSE(ztest::wait_for(dark, 400));
  EXPECT_TRUE(lit());
  ASSERT_TRUE(ztest::wait_for(dark, 1500)) << int(carrier_leds()) << " " << int(pic_leds());
  const u64 lit_for = jiffies_get() - sent;
  EXPECT_GE(lit_for, 500u);
  EXPECT_LE(lit_for, 1500u);
  EXPECT_EQ(carrier_leds(), carrier_before);
  EXPECT_EQ(pic_leds(), pic_before);
  sense = bmic_cmd(SENSE_BLINK, true, std::vector<u8>(308));
  ASSERT_EQ(sense.size(), 308u);
  EXPECT_EQ(zbytes::le32(sense.data()), 0u);
  EXPECT_EQ(sense[276 + CARRIER_DRIVE], 0);
}

// The black box's static inventory has a Drive Enclosure Information record per cage: the box
// index, the connector's two characters (second first), the number the cage reports, the
// backplane's name, four bays and the cage's protocol (4 carriers, 5 backplane PIC).
TEST_F(cage_server, the_black_box_inventory_describes_both_cages) {
  boot();
  if (HasFatalFailure()) return;
  file* dev = ztest::wait_for_controller_device();
  ASSERT_NE(dev, nullptr);
  constexpr u16 BUFFER = 12500;
  std::vector<bbt::data_record> boxes;
  for (u32 n = 0; n < 60; ++n) {
    const ztest::passthru_answer a = ztest::passthru(
        dev, {}, bmic::cdb(0x1A, true, 1u << 22, BUFFER), CISS_XFER_READ, std::vector<u8>(BUFFER));
    ASSERT_EQ(a.command_status, 0);
    const bbt::section s = bbt::decode_section(a.data, pt::decode_sample(a.data).black_box_at);
    ASSERT_EQ(s.error, "");
    bool inventory = false;
    for (const bbt::data_record& r : s.data) {
      inventory |= r.source == 92;
      if (r.source == 92 && r.record_id == 7) boxes.push_back(r);
    }
    if (!inventory && s.descriptors.empty() && n > 3) break;
  }
  chrdev_release(dev);
  ASSERT_EQ(boxes.size(), 2u);
  for (u32 b = 0; b < 2; ++b) {
    SCOPED_TRACE("box " + std::to_string(b));
    const std::vector<u8>& p = boxes[b].payload;
    ASSERT_EQ(p.size(), 66u);
    EXPECT_EQ(zbytes::le16(p.data() + 1), b) << "Enclosure Handle";
    const char connector = static_cast<char>('1' + b);
    EXPECT_EQ(zbytes::le16(p.data() + 3), 'I' | connector << 8) << "P1I / P2I, second first";
    EXPECT_EQ(zbytes::le16(p.data() + 5), b == 0 ? CARRIER_BOX : PIC_BOX) << "box number";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 8), 13), "ZQX 4-bay SFF");
    EXPECT_EQ(zbytes::le16(p.data() + 55), 4) << "bays";
    EXPECT_EQ(p[65], b == 0 ? 4 : 5) << "protocol";
  }
}

}  // namespace

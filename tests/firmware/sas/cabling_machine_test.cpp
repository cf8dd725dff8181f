// The cabling checks of discovery on a booted machine: the SAS domain's first box (the one on the
// controller's port) cabled as it should be, with no connector types at all, with its upstream
// port on a drive backplane connector, or with its bays on an external connector. What discovery
// said is read from the kernel log, which drives it kept from the firmware's device table; the
// expected lines are made here from the model's topology.
#include <algorithm>
#include <regex>
#include <set>

#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/host_services.h"
#include "sas_fixture.h"

namespace {

using sas_test::BAYS;
using sas_test::sas_machine;

struct cabling_case {
  const char* kind;  // the machine line's cabling option
  bool valid;
};

class cabling_machine : public sas_machine, public ::testing::WithParamInterface<cabling_case> {
 protected:
  // The log lines of this machine matching `pattern`, with their first two captures as numbers.
  std::vector<std::pair<u32, u32>> lines_matching(const std::string& pattern) const {
    const std::regex re(pattern);
    std::vector<std::pair<u32, u32>> out;
    for (const klog_line& l : klog_lines_since(log_mark_)) {
      std::smatch m;
      if (!std::regex_search(l.text, m, re)) continue;
      const u32 a = m.size() > 1 && m[1].matched ? static_cast<u32>(std::stoul(m[1])) : 0;
      const u32 b = m.size() > 2 && m[2].matched ? static_cast<u32>(std::stoul(m[2])) : 0;
      out.emplace_back(a, b);
    }
    return out;
  }

  // The model's box on the controller's port: its expander, its port width, its disks.
  struct first_box {
    u64 expander = 0;
    u32 port_width = 0;
    std::vector<u64> disks;
  };
  first_box model_first_box() const {
    first_box f;
    const std::vector<emu::sas_dev_entry> all = emu::sas_domain_devices(domain_.get());
    for (const emu::sas_dev_entry& e : all)
      if (e.kind == emu::sas_dev_kind::expander && e.parent_address == 0) {
        f.expander = e.sas_address;
        f.port_width = e.port_width;
      }
    for (const emu::sas_dev_entry& e : all)
      if (e.kind == emu::sas_dev_kind::disk && e.parent_address == f.expander)
        f.disks.push_back(e.sas_address);
    return f;
  }
};

const std::string WIDE_PORT = "unsupported wide port comprised of multiple OSSP HW blocks$";
const std::string CTLR_UNSPECIFIED =
    "Expander D([0-9]{3}) failed to specify connector type for controller-attached PHY$";
const std::string DRIVE_UNSPECIFIED =
    "Expander D([0-9]{3}) failed to specify connector type for D([0-9]{3})$";
const std::string CTLR_WRONG =
    "controller attached to wrong connector on D([0-9]{3}) \\(connType=0x20\\)$";
const std::string DRIVE_WRONG = "D([0-9]{3}) not cabled correctly to D([0-9]{3}) \\(connType 0x03\\)$";
const std::string ANY_CABLING_LINE =
    "connector type|wrong connector|not cabled correctly|invalid cabling|wide port";

TEST_P(cabling_machine, discovery_judges_the_cabling_of_the_box_on_the_controller_port) {
  const cabling_case c = GetParam();
  sas_options_ = std::string(" cabling=") + c.kind;
  const u32 events_before = host_events_logged.load();  // the event list outlives a machine
  start_sas();
  if (HasFatalFailure()) return;
  const first_box f = model_first_box();
  ASSERT_NE(f.expander, 0u);
  ASSERT_EQ(f.disks.size(), BAYS);
  ASSERT_EQ(f.port_width, 4u);

  EXPECT_TRUE(lines_matching(WIDE_PORT).empty());
  EXPECT_EQ(lines_matching("^SAS cabling: OK$").size(), c.valid ? 1u : 0u);
  EXPECT_EQ(lines_matching("Disabled all devices because SAS cabling is invalid").size(),
            c.valid ? 0u : 1u);
  // No cabling warning event: every box has one I/O module, none reaches a switch.
  for (u32 i = events_before; i < host_events_logged.load(); ++i) {
    host_event_entry e{};
    if (host_recent_event(i, &e)) {
      EXPECT_FALSE(e.event_class == 2 && e.subclass == 7) << i;
    }
  }

  const std::string kind = c.kind;
  if (kind == "good") {
    EXPECT_TRUE(lines_matching(ANY_CABLING_LINE).empty());
  } else if (kind == "unlabelled") {
    // Warnings only: one per controller phy of the port and one per disk, naming the expander.
    const int x = index_of(f.expander);
    ASSERT_GE(x, 0);
    const auto ctlr = lines_matching(CTLR_UNSPECIFIED);
    EXPECT_EQ(ctlr.size(), f.port_width);
    for (const auto& [e, unused] : ctlr) EXPECT_EQ(e, static_cast<u32>(x));
    std::set<u32> want, got;
    for (u64 d : f.disks) {
      const int i = index_of(d);
      ASSERT_GE(i, 0);
      want.insert(static_cast<u32>(i));
    }
    for (const auto& [e, d] : lines_matching(DRIVE_UNSPECIFIED)) {
      EXPECT_EQ(e, static_cast<u32>(x));
      EXPECT_TRUE(got.insert(d).second) << "D" << d << " reported twice";
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(lines_matching("not cabled correctly|wrong connector").empty());
  } else if (kind == "wrong_port") {
    // One error per controller phy of the port, all naming the same expander.
    const auto ctlr = lines_matching(CTLR_WRONG);
    EXPECT_EQ(ctlr.size(), f.port_width);
    for (const auto& [e, unused] : ctlr) EXPECT_EQ(e, ctlr.front().first);
    EXPECT_TRUE(lines_matching("not cabled correctly").empty());
  } else if (kind == "bay_external") {
    // One error per disk of the first box only, each naming a distinct drive on one expander.
    const auto drives = lines_matching(DRIVE_WRONG);
    EXPECT_EQ(drives.size(), BAYS);
    std::set<u32> seen;
    for (const auto& [d, e] : drives) {
      EXPECT_EQ(e, drives.front().second);
      EXPECT_NE(d, e);
      EXPECT_TRUE(seen.insert(d).second) << "D" << d << " reported twice";
    }
    EXPECT_TRUE(lines_matching("wrong connector").empty());
  }

  // Refused cabling leaves no device in use; accepted cabling keeps every disk.
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::disk) {
      EXPECT_EQ(index_of(e.sas_address) >= 0, c.valid) << std::hex << e.sas_address;
    }
  if (c.valid) {
    EXPECT_TRUE(encl_drive.SAS_cabling_is_valid());
  }
}

INSTANTIATE_TEST_SUITE_P(kinds, cabling_machine,
                         ::testing::Values(cabling_case{"good", true},
                                           cabling_case{"unlabelled", true},
                                           cabling_case{"wrong_port", false},
                                           cabling_case{"bay_external", false}),
                         [](const ::testing::TestParamInfo<cabling_case>& i) {
                           return std::string(i.param.kind);
                         });

// A machine whose cabling was refused held hot-plug events off and ended discovery without its
// devices; the next machine of the process, cabled well, starts afresh: a disk pulled from it goes
// through the hot-plug removal.
using cabling_restart = sas_machine;

TEST_F(cabling_restart, a_machine_after_refused_cabling_takes_hot_plug_events) {
  sas_options_ = " cabling=wrong_port";
  start_sas();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(klog_wait_for("Disabled all devices because SAS cabling is invalid", 30 * HZ,
                            log_mark_));
  stop();
  if (HasFatalFailure()) return;

  sas_options_.clear();
  log_mark_ = klog_last_seq();  // the second machine's start-up lines only
  start_sas();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(klog_wait_for("^SAS cabling: OK$", 30 * HZ, log_mark_));
  u64 address = 0;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::disk) address = e.sas_address;
  ASSERT_NE(address, 0u);
  const int drive = index_of(address);
  ASSERT_GE(drive, 0);
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[drive].drive_present == 1;
      },
      60 * HZ));
  const u64 mark = klog_last_seq();
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, false));
  EXPECT_TRUE(klog_wait_for(fmt("^Fail device: D%03d PR=.* - reason code 0x14 ", drive), 30 * HZ,
                            mark))
      << "the pulled disk did not go through the hot-plug removal";
  EXPECT_TRUE(ztest::wait_for([&] { return index_of(address) < 0; }, 60 * HZ))
      << "the pulled disk stayed in the table";
}

}  // namespace

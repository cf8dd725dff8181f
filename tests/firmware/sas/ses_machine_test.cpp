// SES boxes on a booted machine: two chained expanders, each with an enclosure processor. The
// firmware sets each box up from its SES pages, shows the box numbers on the displays, drives the
// bay element of a failed drive, turns a power-supply failure at the enclosure processor into
// events, fails an enclosure processor that stops answering status reads and keeps the bay maps
// through a drive's removal and return. What the firmware sent is read back from the enclosure
// processor model; what it logged from its event list.
#include <algorithm>
#include <array>

#include "ses_fixture.h"

namespace {

using sas_test::BAYS;
using sas_test::BOXES;
using sas_test::box_of_model;
using sas_test::RQST_ACTIVE;
using sas_test::RQST_FAULT;
using sas_test::RQST_OK;
using sas_test::ses_machine;

// Each box's display shows its place in the chain (01 for the box cabled to the controller, 02
// below it); both enclosure processors took the host-mode page and control pages. A member of a
// RAID 5 unit failed from the console asks for fault in its own bay only; the other members'
// bays ask for OK.
TEST_F(ses_machine, displays_show_box_numbers_and_a_failed_members_bay_shows_fault) {
  start_ses();
  if (HasFatalFailure()) return;
  for (u32 k = 0; k < BOXES; ++k) {
    const std::string want = fmt("%02u", k + 1);
    EXPECT_TRUE(ztest::wait_for([&] { return sep_state(model_[k].sep).display == want; }, 30 * HZ))
        << "box " << k + 1 << " shows '" << sep_state(model_[k].sep).display << "'";
    const emu::sas_sep_state s = sep_state(model_[k].sep);
    EXPECT_EQ(s.host_mode, 1) << "box " << k + 1;
    EXPECT_GE(s.control_pages, 2u) << "box " << k + 1;
    // Two distinct boxes.
    const u8 box = box_index_of(index_of(model_[k].sep));
    EXPECT_LT(box, 16) << "box " << k + 1;
    // The model's own product is on no list of enclosures that report sub-component versions.
    EXPECT_TRUE(sub_components(index_of(model_[k].sep)).empty()) << "box " << k + 1;
  }
  EXPECT_NE(box_index_of(index_of(model_[0].sep)), box_index_of(index_of(model_[1].sep)));

  // Members: bays 1 and 2 of box 1, bays 1 and 3 of box 2.
  struct member {
    u32 box, bay;
  };
  const member members[] = {{1, 1}, {1, 2}, {2, 1}, {2, 3}};
  record rec;
  std::vector<u8> drives;
  for (const member& m : members) {
    const int i = index_of(model_[m.box - 1].disks[m.bay - 1]);
    ASSERT_GE(i, 0);
    drives.push_back(static_cast<u8>(i));
  }
  rec.add({0, 2, 3, drives, 3, sas_test::UNIT_STRIP, sas_test::UNIT_OFFSET,
           sas_test::UNIT_PER_DRIVE, 3 * sas_test::UNIT_PER_DRIVE});
  install(rec);
  if (HasFatalFailure()) return;
  auto bay_bytes = [&](u32 box, u32 bay) {
    const emu::sas_sep_state s = sep_state(model_[box - 1].sep);
    std::array<u8, 3> b{};
    if (s.bay_control.size() >= 3 * bay) std::copy_n(s.bay_control.begin() + 3 * (bay - 1), 3, b.begin());
    return b;
  };
  (void)run(fmt("test fail_drive %u 19", drives[3]));
  EXPECT_TRUE(ztest::wait_for([&] { return (bay_bytes(2, 3)[2] & RQST_FAULT) != 0; }, 60 * HZ))
      << "the failed member's bay never asked for fault";
  // The recomputation that showed the fault asks for OK on the members still in service.
  for (const member& m : members) {
    if (m.box == 2 && m.bay == 3) continue;
    EXPECT_NE(bay_bytes(m.box, m.bay)[0] & RQST_OK, 0) << "box " << m.box << " bay " << m.bay;
  }
  for (u32 box = 1; box <= BOXES; ++box)
    for (u32 bay = 1; bay <= BAYS; ++bay) {
      if (box == 2 && bay == 3) continue;
      EXPECT_EQ(bay_bytes(box, bay)[2] & RQST_FAULT, 0) << "box " << box << " bay " << bay;
    }
  // The failed bay no longer asks for OK; with no activity kind of its own it asks for active.
  const std::array<u8, 3> failed = bay_bytes(2, 3);
  EXPECT_EQ(failed[0] & RQST_OK, 0);
  EXPECT_NE(failed[1] & RQST_ACTIVE, 0);
}

// A supply that fails at the enclosure processor raises the critical-supply event with its number
// (from 1) and its box on the next status check; back to OK, the recovery event follows.
TEST_F(ses_machine, a_power_supply_failure_raises_its_event_and_its_recovery_another) {
  start_ses();
  if (HasFatalFailure()) return;
  const u64 sep = model_[1].sep;
  const u8 box = box_index_of(index_of(sep));
  ASSERT_LT(box, 16);
  u32 from = host_events_logged.load();
  emu::sas_domain_set_psu_failed(domain_.get(), sep, 1, true);
  host_event_entry e{};
  ASSERT_TRUE(wait_event(from, 3, 1, 0, &e, 180 * HZ)) << "no critical-supply event";
  EXPECT_EQ(e.args[0], 2u) << "supply number";
  EXPECT_EQ(e.args[1], box);
  // Nothing about the other box's supplies, and only one event for the change.
  from = host_events_logged.load();
  (void)ztest::wait_for([] { return false; }, 130 * HZ);
  EXPECT_FALSE(find_event(from, 3, 1, 0, nullptr)) << "the unchanged failure was reported again";

  from = host_events_logged.load();
  emu::sas_domain_set_psu_failed(domain_.get(), sep, 1, false);
  ASSERT_TRUE(wait_event(from, 3, 1, 2, &e, 180 * HZ)) << "no supply-recovered event";
  EXPECT_EQ(e.args[0], 2u);
  EXPECT_EQ(e.args[1], box);
}

// Two failed status reads in a row are forgiven after a good one; the third in a row fails the
// enclosure processor (its event names it) and leaves the box without SEP management.
TEST_F(ses_machine, a_sep_is_failed_after_three_bad_status_reads_in_a_row) {
  start_ses();
  if (HasFatalFailure()) return;
  const u64 sep = model_[0].sep;
  const int index = index_of(sep);
  ASSERT_GE(index, 0);
  u32 from = host_events_logged.load();
  const u32 failed_before = sep_state(sep).failed_reads;
  emu::sas_domain_fail_sep_reads(domain_.get(), sep, 2);
  ASSERT_TRUE(
      ztest::wait_for([&] { return sep_state(sep).failed_reads == failed_before + 2; }, 300 * HZ));
  // A good read or two, then two more failures: never three in a row.
  (void)ztest::wait_for([] { return false; }, 130 * HZ);
  emu::sas_domain_fail_sep_reads(domain_.get(), sep, 2);
  ASSERT_TRUE(
      ztest::wait_for([&] { return sep_state(sep).failed_reads == failed_before + 4; }, 300 * HZ));
  (void)ztest::wait_for([] { return false; }, 70 * HZ);
  EXPECT_FALSE(find_event(from, 2, 9, 1, nullptr)) << "failed without three bad reads in a row";

  const u64 mark = klog_last_seq();
  from = host_events_logged.load();
  emu::sas_domain_fail_sep_reads(domain_.get(), sep, 3);
  host_event_entry e{};
  ASSERT_TRUE(wait_event(from, 2, 9, 1, &e, 400 * HZ)) << "the SEP was never failed";
  EXPECT_EQ(e.args[0], static_cast<u32>(index));
  EXPECT_TRUE(klog_wait_for("^Enclosure [0-9]+ has no SEP management$", 10 * HZ, mark));
  EXPECT_TRUE(find_event(from, 2, 9, 2, nullptr));
}

// A drive pulled from a bay behind both expanders leaves its bay's bit in the box's maps; put
// back, its bay, box and element are assigned again and the bits return.
TEST_F(ses_machine, the_bay_maps_follow_a_drive_out_and_back) {
  start_ses();
  if (HasFatalFailure()) return;
  const u64 address = model_[1].disks[1];  // box 2, bay 2
  const u8 box = box_index_of(index_of(model_[1].sep));
  ASSERT_LT(box, 16);
  auto maps = [&] {
    mrv_guard lock;
    return std::pair<u64, u64>{sas_enclosure[box].drive_present_map,
                               sas_enclosure[box].drive_installed_map};
  };
  const u64 bay2 = u64{1} << 1;  // element 1 (counted from 0) of the model's bays
  ASSERT_TRUE(ztest::wait_for([&] { return (maps().first & bay2) && (maps().second & bay2); },
                              120 * HZ))
      << std::hex << maps().first << " " << maps().second;
  const int before = index_of(address);
  ASSERT_GE(before, 0);
  {
    mrv_guard lock;
    EXPECT_EQ(drive_params[before].box_index, box);
    EXPECT_EQ(drive_params[before].phys_bay_in_box, 2);
    EXPECT_EQ(drive_params[before].ses_array_elem_index, 1);
  }
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, false));
  EXPECT_TRUE(ztest::wait_for([&] { return !(maps().first & bay2) && !(maps().second & bay2); },
                              120 * HZ))
      << std::hex << maps().first << " " << maps().second;
  EXPECT_TRUE(maps().first & 1u) << "bay 1 left the map";

  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, true));
  ASSERT_TRUE(ztest::wait_for([&] { return index_of(address) >= 0; }, 120 * HZ));
  const int after = index_of(address);
  EXPECT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[after].drive_present == 1 && drive_params[after].box_index == box &&
               drive_params[after].phys_bay_in_box == 2;
      },
      120 * HZ))
      << "the disk put back was not given its bay";
  EXPECT_TRUE(ztest::wait_for([&] { return (maps().first & bay2) && (maps().second & bay2); },
                              120 * HZ))
      << std::hex << maps().first << " " << maps().second;
}

// An enclosure processor of a listed SES model names the firmware versions of its
// sub-components in its element descriptor page: each power supply's and controller's
// descriptor and the fans' overall descriptor carry the enclosure processor's revision (the
// controllers twice). The firmware keeps one message per sub-component, in the order of the
// configuration's element types.
TEST_F(ses_machine, a_listed_sep_reports_its_sub_component_versions) {
  sas_options_ = " sep_product=ZSES-EMU";
  start_ses();
  if (HasFatalFailure()) return;
  const emu::sas_sep_config model_sep;  // the counts and revision every box's SEP is built with
  const std::string rev = "," + model_sep.revision;
  std::vector<std::string> want;
  for (u32 i = 0; i < model_sep.power_supplies; ++i)
    want.push_back("PWR" + std::to_string(i) + " " + rev);
  if (model_sep.fans) want.push_back("FAN1 " + rev);
  want.push_back("IOM1 " + rev + rev);
  for (const box_of_model& b : model_) {
    const int sep = index_of(b.sep);
    ASSERT_GE(sep, 0) << std::hex << b.sep;
    EXPECT_EQ(sub_components(sep), want) << "SEP D" << sep;
  }
  ASSERT_FALSE(model_.empty());
  for (const box_of_model& b : model_) {
    // A disk is no enclosure processor: nothing is asked of it.
    const int disk = index_of(b.disks.front());
    EXPECT_TRUE(sub_components(disk).empty()) << "D" << disk;
  }
}

}  // namespace

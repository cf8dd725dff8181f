// Drive carriers behind enclosure processors on a booted machine: two chained SES boxes whose
// processors reach a carrier in every bay. The tray data a console line writes through the
// processor lands in the model's carrier and is read back; a transfer that would leave the
// EEPROM is refused. A drive seated in its bay without a link is reported once, its bay asks
// for fault, and its carrier gets a protected record of it, decoded here from the record's byte
// layout.
#include <regex>
#include <string>
#include <vector>

#include "firmware/pal/encl_services.h"
#include "host_clock.h"
#include "sas_fixture.h"

namespace {

using sas_test::sas_machine;

constexpr u32 TRAY_BYTES = 256, RECORD_BYTES = 250, PROTECT_REGISTER = 11;
constexpr u8 RQST_FAULT = 0x20;  // byte 3 of an array-device control element

class ses_carriers : public sas_machine {
 protected:
  void SetUp() override {
    sas_options_ = " carriers=1";
    sas_machine::SetUp();
    if (HasFatalFailure()) return;
    start_sas();
    if (HasFatalFailure()) return;
    for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get())) {
      if (e.kind == emu::sas_dev_kind::expander && e.hops == 1) expander_ = e.sas_address;
    }
    for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get())) {
      if (e.parent_address != expander_) continue;
      if (e.kind == emu::sas_dev_kind::sep) sep_ = e.sas_address;
      if (e.kind == emu::sas_dev_kind::disk) disks_.push_back(e.sas_address);
    }
    ASSERT_NE(sep_, 0u);
    ASSERT_GE(disks_.size(), 2u);
  }

  std::vector<u8> tray(u32 bay, std::vector<u8>* registers = nullptr) const {
    std::vector<u8> t;
    EXPECT_TRUE(emu::sas_domain_sep_carrier(domain_.get(), sep_, bay, &t, registers));
    return t;
  }
  u8 carrier_register(u32 bay, u32 reg) const {
    std::vector<u8> r;
    (void)tray(bay, &r);
    return reg < r.size() ? r[reg] : 0xFF;
  }

  u64 expander_ = 0, sep_ = 0;
  std::vector<u64> disks_;  // by bay
};

// Console transfers of a drive behind the processor, by drive index: the pattern bytes reach the
// model's carrier of the drive's bay at the offset given; a range past the 256-byte EEPROM is
// refused with the command's failed status and changes nothing.
TEST_F(ses_carriers, tray_transfers_through_the_processor_stay_inside_the_eeprom) {
  const int drive = index_of(disks_[1]);
  ASSERT_GE(drive, 0);
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[drive].drive_installed != 0 && drive_params[drive].phys_bay_in_box == 2;
      },
      120 * HZ));
  const std::vector<u8> erased = tray(2);
  ASSERT_EQ(erased.size(), TRAY_BYTES);
  struct row {
    u32 offset, count, pattern;
    bool taken;
  };
  // Pattern 4 writes i, pattern 2 offset + i (the byte's own address).
  const row rows[] = {{16, 8, 4, true}, {200, 56, 2, true}, {250, 8, 4, false},
                      {0, 257, 4, false}};
  std::vector<u8> want = erased;
  for (const row& r : rows) {
    const std::string line = "dt_test writed " + std::to_string(drive) + " " +
                             std::to_string(r.offset) + " " + std::to_string(r.count) + " " +
                             std::to_string(r.pattern);
    const auto out = run(line);
    if (r.taken) {
      EXPECT_TRUE(has(out, "Done. status = 0")) << line << "\n" << joined(out);
      for (u32 i = 0; i < r.count; ++i)
        want[r.offset + i] = static_cast<u8>(r.pattern == 2 ? r.offset + i : i);
    } else {
      EXPECT_TRUE(has(out, "   status = (0x4)")) << line << "\n" << joined(out);
    }
    EXPECT_EQ(tray(2), want) << line;
  }
  // Read back through the processor: the dump shows the bytes the model holds.
  const std::string dump = joined(run("dt_test readd " + std::to_string(drive) + " 16 8"));
  EXPECT_TRUE(std::regex_search(dump, std::regex("00 01 02 03 04 05 06 07", std::regex::icase)))
      << dump;
  EXPECT_TRUE(has(run("dt_test readd " + std::to_string(drive) + " 255 2"), "   status = (0x4)"));
}

// A drive pulled and then seated again without a link: once the clock is set, the background
// pass reports it, marks it failed with reason 0x43, asks for its bay's fault LED and writes the
// carrier's record of a drive seated without a link, then protects it. Once the bay reports the
// slot empty, it is no longer counted as sensed.
TEST_F(ses_carriers, a_drive_seated_without_a_link_gets_its_carriers_record) {
  const u64 address = disks_[1];  // bay 2
  const int drive = index_of(address);
  ASSERT_GE(drive, 0);
  u8 box = 0xFF;
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        box = drive_params[drive].box_index;
        return drive_params[drive].drive_installed != 0 && box < 16;
      },
      120 * HZ));
  u8 box_number = 0;
  {
    mrv_guard lock;
    box_number = sas_enclosure[box].box_on_port;
  }
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, false));
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[drive].drive_installed == 0 && !pal_present(pal_entry(drive));
      },
      120 * HZ))
      << "the pulled drive was not forgotten";
  const u64 mark = klog_last_seq();
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, false, true));
  ASSERT_EQ(ztest::set_controller_clock(), 0);
  ASSERT_TRUE(klog_wait_for("Found drive installed but no SAS link: Connector=.*box= " +
                                std::to_string(box_number) + " bay= 2 drive= " +
                                fmt("D%03d", drive),
                            400 * HZ, mark));
  {
    mrv_guard lock;
    EXPECT_EQ(drive_params[drive].init_failure_reason, 0x43);
    EXPECT_EQ(drive_params[drive].drive_installed, 1);
  }
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_register(2, PROTECT_REGISTER) != 0; }, 30 * HZ));
  emu::sas_sep_state s;
  ASSERT_TRUE(emu::sas_domain_sep_state(domain_.get(), sep_, &s));
  ASSERT_GE(s.bay_control.size(), 6u);
  EXPECT_TRUE(s.bay_control[3 + 2] & RQST_FAULT) << "bay 2 did not ask for fault";

  // The record, field by field from its byte layout.
  const std::vector<u8> t = tray(2);
  ASSERT_EQ(t.size(), TRAY_BYTES);
  u32 sum = 0;
  for (u32 i = 0; i < RECORD_BYTES; ++i) sum += t[i];
  EXPECT_EQ(sum % 256, 0u) << "the record does not sum to 0";
  struct field {
    const char* name;
    u32 at;
    u8 value;
  };
  const field fields[] = {
      {"record_version", 0, 1},      {"carrier firmware (register 2)", 1, carrier_register(2, 2)},
      {"info_type: event", 2, 0xEC}, {"save_reason: failure", 3, 1},
      {"failure reason", 45, 0x43},  {"connection rate", 46, 0},
      {"enclosure block type 1", 121, 1}, {"target block: seated without a link", 153, 3},
      {"model number", 154, 0},      {"port", 206, 0},
      {"box number", 208, box_number}, {"bay number", 209, 2},
      {"year - 2000", 225, 26},      {"month", 226, 12},
      {"day", 227, 31},
  };
  for (const field& f : fields) EXPECT_EQ(t[f.at], f.value) << f.name << " at " << f.at;
  EXPECT_NE(t[4] | t[5] | t[6] | t[7], 0) << "no controller id";
  // The enclosure block names the processor: its product identification, then its revision as
  // the SEP of module A.
  EXPECT_EQ(std::string(t.begin() + 122, t.begin() + 138), "SAS SEP         ");
  EXPECT_EQ(std::string(t.begin() + 138, t.begin() + 142), "E001");

  // Reported once: another pass leaves the record and the report alone.
  EXPECT_FALSE(klog_wait_for("Found drive installed but no SAS link", 130 * HZ, klog_last_seq()));
  EXPECT_EQ(tray(2), t);

  // Once the bay reports something else, it is no longer counted as sensed.
  const auto sensed = [&] {
    mrv_guard lock;
    return (sas_enclosure[box].bay_sensed_map & 0x2) != 0;
  };
  EXPECT_TRUE(sensed());
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, false));
  EXPECT_TRUE(ztest::wait_for([&] { return !sensed(); }, 200 * HZ));
}

}  // namespace

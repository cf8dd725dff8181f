// Drive carriers behind enclosure processors on a booted machine: two chained SES boxes whose
// processors reach a carrier in every bay. The tray data a console line writes through the
// processor lands in the model's carrier and is read back; a transfer that would leave the
// EEPROM is refused. A drive seated in its bay without a link is reported once, its bay asks
// for fault, and its carrier gets a protected record of it, decoded here from the record's byte
// layout. The processors vouch for their carriers: at set-up and on insertion a drive's carrier
// is authentic as its bay's status says, an authentic one gets its identity record and a failed
// drive its failure record through the processor; provisioning sends the host's challenge to
// every processor and stores the answer they give, and the stored values' check reaches every
// processor.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "emu/machine/machine.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/encl_services.h"
#include "host_clock.h"
#include "interface/ciss_codes.h"
#include "sas_fixture.h"

namespace {

using sas_test::sas_machine;

constexpr u32 TRAY_BYTES = 256, RECORD_BYTES = 250, PROTECT_REGISTER = 11;
constexpr u8 RQST_FAULT = 0x20;  // byte 3 of an array-device control element
constexpr u8 CARRIER_AUTHENTIC = 1, CARRIER_COMM_ERROR = 2, CARRIER_FAILED = 255;

// A carrier's record as its byte table lays it out, the fields these tests look at: the record
// version (0), the carrier firmware (1), the information type (2: 0xEB identity, 0xEC event),
// the save reason (3: 1 failure, 4 identity), the failure reason (45) and whether the 250 bytes
// sum to 0.
struct tray_record {
  u8 version, firmware, info, save_reason, failure_reason;
  bool sums_to_zero;
};
tray_record decode_record(const std::vector<u8>& t) {
  u32 sum = 0;
  for (u32 i = 0; i < RECORD_BYTES && i < t.size(); ++i) sum += t[i];
  if (t.size() < RECORD_BYTES) return {};
  return {t[0], t[1], t[2], t[3], t[45], sum % 256 == 0};
}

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

  // The carrier byte and firmware fields of a drive's record, read under the lock.
  struct carrier_fields {
    u8 authentic, firmware, type;
  };
  static carrier_fields carrier_of(int drive) {
    mrv_guard lock;
    const drive_parms& d = drive_params[drive];
    return {d.authentic_qx_dovetail_carrier, d.dt_fw_version, d.carrier_type};
  }
  // Waits until the disk with this address is on a link again under a drive index; -1 if never.
  int wait_linked(u64 address) {
    int drive = -1;
    EXPECT_TRUE(ztest::wait_for(
        [&] {
          drive = index_of(address);
          if (drive < 0 || drive >= 32) return false;
          mrv_guard lock;
          return drive_params[drive].drive_present != 0 && drive_params[drive].drive_installed != 0;
        },
        120 * HZ));
    return drive;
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

namespace {

// The diagnostic pass-through of the carrier code (0x81): sub-function, the data, the direction.
ztest::passthru_answer carrier_api(file* dev, u8 sub, std::vector<u8> data, bool to_host) {
  const u16 n = static_cast<u16>(data.size());
  const std::vector<u8> cdb = {static_cast<u8>(to_host ? 0x26 : 0x27), 0, 0, 0, 0, 0, 0x42, 0,
                               0x81, sub, static_cast<u8>(n), static_cast<u8>(n >> 8)};
  return ztest::passthru(dev, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE, std::move(data),
                         600);
}

}  // namespace

// At set-up every drive's carrier is authentic as the processor's bay status says (OK), its
// firmware fields come from the carrier's registers and it gets its identity record. A drive
// inserted into a bay whose carrier the processor could not reach or found failed takes that
// verdict (2 or 255) and no record; an authentic one takes 1 again.
TEST_F(ses_carriers, the_processor_vouches_for_the_carriers_in_its_bays) {
  for (u32 bay = 1; bay <= disks_.size(); ++bay) {
    SCOPED_TRACE(bay);
    const int drive = wait_linked(disks_[bay - 1]);
    ASSERT_GE(drive, 0);
    const carrier_fields c = carrier_of(drive);
    EXPECT_EQ(c.authentic, CARRIER_AUTHENTIC);
    EXPECT_EQ(c.firmware, carrier_register(bay, 2));
    EXPECT_EQ(c.type, carrier_register(bay, 1));
    const tray_record r = decode_record(tray(bay));
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.firmware, carrier_register(bay, 2));
    EXPECT_EQ(r.info, 0xEB);
    EXPECT_EQ(r.save_reason, 4);
    EXPECT_TRUE(r.sums_to_zero);
    EXPECT_EQ(carrier_register(bay, PROTECT_REGISTER), 0) << "an identity record is not protected";
  }

  const u32 bay = static_cast<u32>(disks_.size());
  const u64 address = disks_[bay - 1];
  struct row {
    u8 bay_code;  // how the carrier answered the processor
    u8 authentic;
  };
  const row rows[] = {{emu::SEP_CARRIER_COUNTERFEIT, CARRIER_FAILED},
                      {emu::SEP_CARRIER_UNREACHABLE, CARRIER_COMM_ERROR},
                      {emu::SEP_CARRIER_AUTHENTIC, CARRIER_AUTHENTIC}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.bay_code);
    ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, false));
    ASSERT_TRUE(ztest::wait_for([&] { return index_of(address) < 0; }, 120 * HZ));
    const std::vector<u8> before = tray(bay);
    ASSERT_TRUE(emu::sas_domain_set_sep_carrier_auth(domain_.get(), sep_, bay, r.bay_code));
    ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), address, true));
    const int drive = wait_linked(address);
    ASSERT_GE(drive, 0);
    ASSERT_TRUE(ztest::wait_for([&] { return carrier_of(drive).authentic == r.authentic; }, 60 * HZ))
        << "carrier byte " << int(carrier_of(drive).authentic);
    const carrier_fields c = carrier_of(drive);
    if (r.authentic != CARRIER_AUTHENTIC) {
      // The insertion forgot the last carrier's fields and read nothing of this one.
      EXPECT_EQ(c.firmware, 0);
      EXPECT_EQ(c.type, 0);
      EXPECT_EQ(tray(bay), before) << "a carrier that is not authentic got a record";
    } else {
      EXPECT_EQ(c.firmware, carrier_register(bay, 2));
      EXPECT_EQ(c.type, carrier_register(bay, 1));
      const tray_record t = decode_record(tray(bay));
      EXPECT_EQ(t.info, 0xEB);
      EXPECT_EQ(t.save_reason, 4);
      EXPECT_TRUE(t.sums_to_zero);
    }
  }
}

// A drive failed from the console gets its failure record through the processor: the record of
// a failure with the reason given, its checksum, and the EEPROM write-protected behind it.
TEST_F(ses_carriers, a_failed_drive_gets_its_failure_record_through_the_processor) {
  const int drive = wait_linked(disks_[0]);
  ASSERT_GE(drive, 0);
  ASSERT_EQ(carrier_of(drive).authentic, CARRIER_AUTHENTIC);
  constexpr u8 REASON = 0x25;
  (void)run("test fail_drive " + std::to_string(drive) + " " + std::to_string(REASON));
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_register(1, PROTECT_REGISTER) != 0; }, 60 * HZ))
      << "the record was not protected";
  const tray_record r = decode_record(tray(1));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.firmware, carrier_register(1, 2));
  EXPECT_EQ(r.info, 0xEC);
  EXPECT_EQ(r.save_reason, 1);
  EXPECT_EQ(r.failure_reason, REASON);
  EXPECT_TRUE(r.sums_to_zero);
}

// Provisioning without a direct-attached drive 0: the host's challenge and key index go to every
// processor serving carriers, and the answer of the first whose reply is for these values lands
// in the stored table. The check of the stored values then reaches every processor; one with a
// failed carrier in a bay that holds a drive is an entry of its own (its device index).
TEST_F(ses_carriers, provisioning_goes_through_the_processors_and_their_check_is_reported) {
  {
    mrv_guard lock;
    ASSERT_EQ(drive_params[0].drive_present, 0) << "drive 0 would answer over I2C";
  }
  std::vector<u64> seps;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::sep) seps.push_back(e.sas_address);
  ASSERT_EQ(seps.size(), 2u);
  std::vector<u8> request(17);
  for (u32 i = 0; i < 16; ++i) request[i] = static_cast<u8>(0xC3 - 5 * i);
  request[16] = 3;
  std::vector<u8> want(16);
  emu::i2c_carrier_response(emu::i2c_carrier_maker_key, request.data(), 3, want.data());

  const u64 mark = klog_last_seq();
  ASSERT_EQ(carrier_api(dev_, 2, request, false).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(klog_wait_for("diag_dt_generate_auth_data: saving authentication data", HZ, mark));
  for (u64 sep : seps) {
    emu::sas_sep_auth_state a;
    ASSERT_TRUE(emu::sas_domain_sep_auth(domain_.get(), sep, &a));
    EXPECT_EQ(a.sent, request) << std::hex << sep;
  }
  u32 length = 0;
  const s32 at = offset_to_table(PLATFORM_TABLE_CARRIER, &length);
  ASSERT_GE(at, 0);
  ASSERT_EQ(length, 36u);
  std::vector<u8> table;
  {
    emu::i2c_fabric& f = machine_->adapter()->fabric;
    auto l = f.lock();
    for (emu::i2c_eeprom& e : f.eeproms)
      if (e.dev.name == "bootstrap nvram") table.assign(e.mem.begin() + at, e.mem.begin() + at + 36);
  }
  ASSERT_EQ(table.size(), 36u);
  EXPECT_EQ(table[1], 10);
  EXPECT_EQ(table[3], 3) << "key index";
  EXPECT_EQ(std::vector<u8>(table.begin() + 4, table.begin() + 20),
            std::vector<u8>(request.begin(), request.begin() + 16));
  EXPECT_EQ(std::vector<u8>(table.begin() + 20, table.end()), want);
  u32 sum = 0;
  for (u8 c : table) sum += c;
  EXPECT_EQ(sum % 256, 0u);

  // The check: clean while every carrier is authentic, then one entry for the processor whose
  // bay 2 holds a failed carrier.
  const ztest::passthru_answer clean = carrier_api(dev_, 5, std::vector<u8>(1024, 0xEE), true);
  EXPECT_EQ(clean.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(clean.data, std::vector<u8>(1024, 0));
  ASSERT_TRUE(emu::sas_domain_set_sep_carrier_auth(domain_.get(), sep_, 2,
                                                   emu::SEP_CARRIER_COUNTERFEIT));
  const ztest::passthru_answer v = carrier_api(dev_, 5, std::vector<u8>(1024, 0xEE), true);
  EXPECT_NE(v.command_status, CISS_CMD_SUCCESS);
  const int sep_index = index_of(sep_);
  ASSERT_GE(sep_index, 0);
  std::vector<u8> reply(1024, 0);
  reply[3] = 1;
  reply[6] = static_cast<u8>(sep_index >> 8);
  reply[7] = static_cast<u8>(sep_index);
  EXPECT_EQ(v.data, reply);
  for (u64 sep : seps) {
    emu::sas_sep_auth_state a;
    ASSERT_TRUE(emu::sas_domain_sep_auth(domain_.get(), sep, &a));
    EXPECT_EQ(a.checks, 2u) << std::hex << sep;
  }
  const ztest::passthru_answer e = carrier_api(dev_, 0xEF, std::vector<u8>(1, 0xEE), true);
  EXPECT_EQ(e.data, std::vector<u8>{5});
}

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
#include <ostream>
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

// The enclosure processor's log record as a record's enclosure block holds it (bytes 121..152),
// decoded from the record's byte table.
struct enclosure_block {
  u8 type;
  std::string product, sep_a, sep_b;
  u8 validity;
  u16 fan_speed;
  u8 temperature, temperature_bits, power_bits, display;
  bool operator==(const enclosure_block&) const = default;
};

enclosure_block decode_enclosure_block(const std::vector<u8>& tray) {
  const auto text = [&](u32 at, u32 n) { return std::string(tray.begin() + at, tray.begin() + at + n); };
  return {tray[121], text(122, 16), text(138, 4), text(142, 4), tray[146],
          static_cast<u16>(tray[147] << 8 | tray[148]), tray[149], tray[150], tray[151], tray[152]};
}

std::ostream& operator<<(std::ostream& o, const enclosure_block& b) {
  return o << "type " << int(b.type) << " pid '" << b.product << "' A '" << b.sep_a << "' validity 0x"
           << std::hex << int(b.validity) << " fan 0x" << b.fan_speed << " temp 0x"
           << int(b.temperature) << " temp bits 0x" << int(b.temperature_bits) << " power 0x"
           << int(b.power_bits) << " display 0x" << int(b.display) << std::dec;
}

// What the first box's processor keeps, from its settings (the model's defaults: product "SAS
// SEP", revision "E001" in the first box, one module, two supplies, two fans at the speed value
// 520, one sensor with its limits) and its present state.
enclosure_block expected_log_record(const emu::sas_sep_state& s) {
  const emu::sas_sep_config c;
  enclosure_block b{3, "SAS SEP         ", "E001", std::string(4, '\0'), 0x0F, c.fan_speed,
                    0,  0,                  0,      0};
  for (u8 t : s.temperatures) b.temperature = std::max(b.temperature, t);
  if (b.temperature >= c.hot_warning_c) b.temperature_bits |= 0x04 | 0x20;
  if (b.temperature >= c.hot_failure_c) b.temperature_bits |= 0x08 | 0x10;
  for (bool failed : s.psu_failed) b.power_bits |= failed ? 0x90 : 0x20;
  // The display as a number: two digits, a blank counting 0; anything else 0xFF.
  u32 shown = 0;
  for (size_t i = 0; i < 2; ++i) {
    const char ch = i < s.display.size() ? s.display[i] : ' ';
    if (ch != ' ' && (ch < '0' || ch > '9')) {
      shown = 0xFF;
      break;
    }
    shown = shown * 10 + (ch == ' ' ? 0 : static_cast<u32>(ch - '0'));
  }
  b.display = static_cast<u8>(shown);
  return b;
}

class ses_carriers : public sas_machine {
 protected:
  void SetUp() override {
    sas_options_ = " carriers=1" + more_options_;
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

  emu::sas_sep_state sep_state() const {
    emu::sas_sep_state s;
    EXPECT_TRUE(emu::sas_domain_sep_state(domain_.get(), sep_, &s));
    return s;
  }

  // The drive in bay `bay` (from 1) of the first box, once it is installed there, with its
  // carrier taken as authentic: the SES set-up does not check carriers behind the processor, so
  // the test stands in for it.
  int carrier_drive(u32 bay) {
    const int drive = index_of(disks_[bay - 1]);
    EXPECT_GE(drive, 0);
    if (drive < 0) return drive;
    EXPECT_TRUE(ztest::wait_for(
        [&] {
          mrv_guard lock;
          return drive_params[drive].drive_installed != 0 &&
                 drive_params[drive].phys_bay_in_box == bay;
        },
        120 * HZ));
    mrv_guard lock;
    drive_params[drive].authentic_qx_dovetail_carrier = CARRIER_AUTHENTIC;
    return drive;
  }

  std::string more_options_;  // of the SAS line, set by a fixture before SetUp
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
      {"target block: seated without a link", 153, 3},
      {"model number", 154, 0},      {"port", 206, 0},
      {"box number", 208, box_number}, {"bay number", 209, 2},
      {"year - 2000", 225, 26},      {"month", 226, 12},
      {"day", 227, 31},
  };
  for (const field& f : fields) EXPECT_EQ(t[f.at], f.value) << f.name << " at " << f.at;
  EXPECT_NE(t[4] | t[5] | t[6] | t[7], 0) << "no controller id";
  // The enclosure block is the processor's own log record: its product identification, its
  // revision as the SEP of module A, its supplies, fans, temperature and display.
  EXPECT_EQ(decode_enclosure_block(t), expected_log_record(s));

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

// A member of a RAID 5 unit fails in an SES box: its carrier's failure record carries the
// processor's own enclosure log record as its enclosure block, as the model's state gives it
// (here with a hot sensor and a failed supply), the unit's RAID level as two characters, and is
// protected.
TEST_F(ses_carriers, a_failed_drive_records_the_processors_enclosure_log) {
  std::vector<u8> drives;
  for (u32 bay = 1; bay <= 3; ++bay) {
    const int d = carrier_drive(bay);
    ASSERT_GE(d, 0);
    drives.push_back(static_cast<u8>(d));
  }
  record rec;
  rec.add({0, 2, 3, drives, 2, sas_test::UNIT_STRIP, sas_test::UNIT_OFFSET,
           sas_test::UNIT_PER_DRIVE, 2 * sas_test::UNIT_PER_DRIVE});
  install(rec);
  if (HasFatalFailure()) return;
  emu::sas_domain_set_temperature(domain_.get(), sep_, 0, 57);
  emu::sas_domain_set_psu_failed(domain_.get(), sep_, 1, true);
  (void)run(fmt("test fail_drive %u 19", drives[1]));
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_register(2, PROTECT_REGISTER) != 0; }, 60 * HZ))
      << "no protected record on the failed drive's carrier";
  const std::vector<u8> t = tray(2);
  u32 sum = 0;
  for (u32 i = 0; i < RECORD_BYTES; ++i) sum += t[i];
  EXPECT_EQ(sum % 256, 0u);
  EXPECT_EQ(t[2], 0xEC);
  EXPECT_EQ(t[3], 1);
  EXPECT_EQ(t[45], 0x13) << "failure reason";
  EXPECT_EQ(t[28], 1) << "units holding the drive";
  EXPECT_EQ(t[29], 3) << "members of the largest";
  EXPECT_EQ(std::string(t.begin() + 34, t.begin() + 36), "05") << "RAID 5, striped";
  EXPECT_EQ(t[153], 4) << "standard target block";
  EXPECT_EQ(t[209], 2) << "bay";
  const emu::sas_sep_state now = sep_state();
  const enclosure_block want = expected_log_record(now);
  EXPECT_EQ(want.temperature_bits, 0x24) << "57 C is a warning in the model's limits";
  EXPECT_EQ(want.power_bits, 0xB0) << "one failed supply, one on";
  EXPECT_EQ(decode_enclosure_block(t), want);

  // The display shows the block's fields by their names.
  const std::string shown = joined(run(fmt("dt_test show_tray %u", drives[1])));
  EXPECT_NE(shown.find("exp_encl_info.info_type = 3"), std::string::npos) << shown;
  EXPECT_NE(shown.find("exp_encl_info.pid = SAS SEP"), std::string::npos) << shown;
  EXPECT_NE(shown.find("exp_encl_info.ot_warning =  1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("exp_encl_info.dc_fail =  1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ctrl_info.fault_tolerance = 05"), std::string::npos) << shown;
}

// Identity records in an SES box: one that is already this controller's, with the processor's
// log record unchanged, is left as it is (a mark the save does not write stays); a supply that
// failed since makes it stale, and the save rewrites it with the new record; a processor that
// cannot give its record leaves the block "not read" (type 0xFF, zeros) in a rewritten record.
TEST_F(ses_carriers, an_identity_record_is_rewritten_only_when_the_enclosure_log_changed) {
  const int drive = carrier_drive(1);
  ASSERT_GE(drive, 0);
  const std::string save = fmt("dt_test write_tray %d 0 4", drive);
  (void)run(save);
  std::vector<u8> t = tray(1);
  ASSERT_EQ(t[2], 0xEB) << "no identity record";
  EXPECT_EQ(t[3], 4);
  EXPECT_EQ(decode_enclosure_block(t), expected_log_record(sep_state()));
  EXPECT_EQ(carrier_register(1, PROTECT_REGISTER), 0) << "an identity record stays open";

  // Bytes of the target block, which an identity record leaves 0, marked so that the record
  // still sums to 0: a save that writes nothing leaves them.
  const std::vector<u8> mark = {0x5A, 0xA6};
  ASSERT_TRUE(emu::sas_domain_put_sep_carrier_tray(domain_.get(), sep_, 1, 160, mark));
  const auto marked = [&] {
    const std::vector<u8> now = tray(1);
    return now[160] == mark[0] && now[161] == mark[1];
  };
  (void)run(save);
  EXPECT_TRUE(marked()) << "a current identity record was rewritten";

  emu::sas_domain_set_psu_failed(domain_.get(), sep_, 0, true);
  (void)run(save);
  EXPECT_FALSE(marked()) << "a stale identity record was kept";
  t = tray(1);
  EXPECT_EQ(t[2], 0xEB);
  EXPECT_EQ(decode_enclosure_block(t), expected_log_record(sep_state()));
  EXPECT_EQ(t[151] & 0x90, 0x90) << "the failed supply is not in the record";

  // The processor refuses its log record once: the record is rewritten without it.
  ASSERT_TRUE(emu::sas_domain_put_sep_carrier_tray(domain_.get(), sep_, 1, 160, mark));
  emu::sas_domain_fail_sep_log_records(domain_.get(), sep_, 1);
  (void)run(save);
  EXPECT_FALSE(marked());
  t = tray(1);
  EXPECT_EQ(t[121], 0xFF);
  EXPECT_TRUE(std::all_of(t.begin() + 122, t.begin() + 153, [](u8 b) { return b == 0; }));
  u32 sum = 0;
  for (u32 i = 0; i < RECORD_BYTES; ++i) sum += t[i];
  EXPECT_EQ(sum % 256, 0u);
  EXPECT_TRUE(has(run(fmt("dt_test show_tray %d", drive)),
                  "no enclosure data: encl_info info_type = 255"));
  // Readable again: the "not read" block is stale, and the record gets the log record back.
  (void)run(save);
  EXPECT_EQ(decode_enclosure_block(tray(1)), expected_log_record(sep_state()));
}

// Enclosure processors whose log record has type 1: they keep none of their own.
class ses_carriers_without_own_log : public ses_carriers {
 protected:
  ses_carriers_without_own_log() { more_options_ = " encl_log=1"; }
};

// The enclosure block is then the controller's own description of the box: type 1, the
// processor's product identification and its revision as the SEP of module A, nothing else; an
// identity record holding it is current and is left alone.
TEST_F(ses_carriers_without_own_log, the_block_describes_the_box_and_stays_current) {
  const int drive = carrier_drive(3);
  ASSERT_GE(drive, 0);
  const std::string save = fmt("dt_test write_tray %d 0 4", drive);
  (void)run(save);
  const std::vector<u8> t = tray(3);
  ASSERT_EQ(t[2], 0xEB);
  const enclosure_block described{1, "SAS SEP         ", "E001", std::string(4, '\0'), 0, 0, 0, 0,
                                  0, 0};
  EXPECT_EQ(decode_enclosure_block(t), described);
  const std::vector<u8> mark = {0x11, 0xEF};
  ASSERT_TRUE(emu::sas_domain_put_sep_carrier_tray(domain_.get(), sep_, 3, 170, mark));
  (void)run(save);
  const std::vector<u8> again = tray(3);
  EXPECT_EQ(again[170], mark[0]) << "a current identity record was rewritten";
  EXPECT_EQ(again[171], mark[1]);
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

// The carriers' reset (0x81 sub 3) behind the processors: every processor that says it serves
// carriers takes the reset once, and its carriers restart (activity test, latched one-shots,
// control 3 and slot status cleared; LEDs and write protection kept); a processor that does not
// say so gets nothing. A processor that fails the reset is named in the console line with the
// command's status and the request fails with the processor error; the others still get theirs.
TEST_F(ses_carriers, the_carriers_reset_reaches_every_processor_serving_carriers) {
  std::vector<u64> seps;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::sep) seps.push_back(e.sas_address);
  ASSERT_EQ(seps.size(), 2u);
  for (u64 sep : seps) ASSERT_GE(index_of(sep), 0);
  const auto resets = [&](u64 sep) {
    emu::sas_sep_auth_state a;
    EXPECT_TRUE(emu::sas_domain_sep_auth(domain_.get(), sep, &a));
    return a.resets;
  };
  const auto registers = [&](u64 sep, u32 bay) {
    std::vector<u8> t, r;
    EXPECT_TRUE(emu::sas_domain_sep_carrier(domain_.get(), sep, bay, &t, &r));
    return r;
  };
  // Registers a running carrier may hold: LEDs (3), activity test (5), status with both
  // one-shots latched (6), write protection (11), control 3 (13), slot status (14).
  const std::vector<std::pair<u32, u8>> running = {{3, 0x11},  {5, 0x85},  {6, 0x1D},
                                                   {11, 0x01}, {13, 0x02}, {14, 0x02}};
  for (u64 sep : seps)
    for (const auto& [reg, value] : running)
      ASSERT_TRUE(emu::sas_domain_set_sep_carrier_register(domain_.get(), sep, 1, reg, value));
  std::vector<u8> after_reset = registers(seps[0], 1);
  after_reset[5] = 0, after_reset[6] = 0x05, after_reset[13] = 0, after_reset[14] = 0;

  // The second processor's INQUIRY data as the controller holds it no longer offers carriers.
  const int other = index_of(seps[1]);
  ASSERT_GE(other, 0);
  {
    mrv_guard lock;
    drive_params[other].inquiry_data[54] &= static_cast<u8>(~0x04);
  }
  const std::vector<u8> untouched = registers(seps[1], 1);
  u64 mark = klog_last_seq();
  ASSERT_EQ(carrier_api(dev_, 3, std::vector<u8>(1, 0xEE), true).command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(
      klog_wait_for("diag_dt_reset_carriers: Resetting all dovetail carriers attached to "
                    "the controller",
                    HZ, mark));
  EXPECT_EQ(resets(seps[0]), 1u);
  EXPECT_EQ(resets(seps[1]), 0u) << "a processor not serving carriers was reset";
  EXPECT_EQ(registers(seps[0], 1), after_reset);
  EXPECT_EQ(registers(seps[1], 1), untouched);
  EXPECT_EQ(carrier_api(dev_, 0xEF, std::vector<u8>(1, 0xEE), true).data, std::vector<u8>{0});

  // Both serve carriers again; the first fails every command for the moment.
  {
    mrv_guard lock;
    drive_params[other].inquiry_data[54] |= 0x04;
  }
  const int failing = index_of(seps[0]);
  ASSERT_GE(failing, 0);
  emu::sas_domain_set_sep_status(domain_.get(), seps[0], 2);
  mark = klog_last_seq();
  const ztest::passthru_answer a = carrier_api(dev_, 3, std::vector<u8>(1, 0xEE), true);
  emu::sas_domain_set_sep_status(domain_.get(), seps[0], 0);
  EXPECT_NE(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(klog_wait_for(
      "diag_dt_reset_carriers: status from internal_command = 0x(0[3-9A-F]|[1-9A-F][0-9A-F]) "
      "sep_index = " +
          std::to_string(failing),
      HZ, mark))
      << [&] {
           std::string all;
           for (const auto& l : klog_lines_since(mark)) all += l.text + "\n";
           return all;
         }();
  EXPECT_EQ(resets(seps[0]), 1u) << "a failed reset was counted";
  EXPECT_EQ(resets(seps[1]), 1u);
  EXPECT_EQ(carrier_api(dev_, 0xEF, std::vector<u8>(1, 0xEE), true).data, std::vector<u8>{6});
}

// The cage consoles typed on a booted server with one carrier cage (box 0, drives 0..3) and one
// backplane-PIC cage (box 1, drives 4..7): what the lines print is checked against the device
// models' own registers, and what the write lines leave in the models against a pattern model
// written here.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "console_lines.h"
#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/encl/box_console.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/host_services.h"
#include "firmware/runtime/rtos.h"
#include "i2c_test.h"

namespace {

constexpr u8 BUS_CARRIERS = 5;
constexpr u8 BUS_PIC = 6;
constexpr u8 CARRIER_BOX = 3;
constexpr u8 PIC_BOX = 6;
constexpr u32 FIRST_CARRIER_HANDLE = 8;  // group 0, slot 0 (its NVRAM answers at the primary)
constexpr u32 CHALLENGE = 16;            // carrier registers 16..31 take any byte

class cage_console : public console_on<i2ctest::i2c_machine> {
 protected:
  virtual std::string drive_flags(u32) const { return ""; }
  void SetUp() override {
    std::vector<std::string> lines = {"cage = carrier 4", "cage = pic 4",
                                      "i2c.local_nvram = formatted"};
    for (u32 d = 0; d < 8; ++d)
      lines.push_back("drive = " + std::to_string(d / 4) + ":" + std::to_string(d % 4) +
                      " size=64M memory serial=CON" + std::to_string(d) + drive_flags(d));
    ASSERT_EQ(start({.lines = lines, .before_i2c = [](emu::machine& m) {
                       emu::i2c_fabric& f = m.adapter()->fabric;
                       for (unsigned s = 0; s < 4; ++s)
                         f.carrier(BUS_CARRIERS, s)->dev->regs[9] = CARRIER_BOX;
                       f.backplane_pic(BUS_PIC)->dev->regs[6] = PIC_BOX;
                     }}),
              0u);
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ));
  }
  std::vector<u8> carrier_regs(unsigned slot) {
    auto l = fabric().lock();
    return fabric().carrier(BUS_CARRIERS, slot)->dev->regs;
  }
  std::vector<u8> pic_regs() {
    auto l = fabric().lock();
    return fabric().backplane_pic(BUS_PIC)->dev->regs;
  }
};

TEST_F(cage_console, sixteen_registers_from_offset_0_are_decoded_and_other_reads_dumped) {
  const struct {
    unsigned slot;
    const char* line;
  } reads[] = {{0, "dt_test readh 8 0 16"}, {1, "dt_test readh 9 0 16"}, {1, "dt_test read_regsh 9"}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.line);
    const std::vector<u8> r = carrier_regs(read.slot);
    const auto out = run(read.line);
    EXPECT_TRUE(has(out, fmt("Carrier Type: 0x%X", r[1]))) << joined(out);
    EXPECT_TRUE(has(out, fmt("Control 1 RW: 0x%X", r[3])));
    EXPECT_TRUE(has(out, fmt("\tFault: %u", r[3] & 1)));
    EXPECT_TRUE(has(out, fmt("\tConfigured: %u", (r[3] >> 4) & 1)));
    EXPECT_TRUE(has(out, fmt("Box Number R: 0x%X", CARRIER_BOX)));
    EXPECT_TRUE(has(out, fmt("\tStrap2 Taps: %u", r[8] >> 4)));
    EXPECT_TRUE(has(out, fmt("EEPROM WP RW: 0x%X", r[11])));
    EXPECT_TRUE(has(out, fmt("BL FW Version: 0x%X", r[12])));
  }
  // Any other count is a hex dump of the same bytes, not a decode.
  const std::vector<u8> r = carrier_regs(1);
  const auto dump = run("dt_test readh 9 0 15");
  EXPECT_FALSE(has_sub(dump, "Carrier Type:")) << joined(dump);
  std::string first;
  for (u32 i = 0; i < 4; ++i) first += fmt("%02X", r[i]);
  bool seen = false;
  for (const std::string& l : dump) {
    std::string compact;
    for (char c : l)
      if (c != ' ') compact += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (compact.find(first) != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen) << joined(dump);
}

TEST_F(cage_console, refusals_name_the_argument_and_touch_nothing) {
  const std::vector<u8> before = carrier_regs(0);
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"dt_test readh 7 0 16", "   Invalid device handle!"},
      {"dt_test readh 40 0 16", "   Invalid device handle!"},
      {"dt_test readh 8 0", "   Usage:  dt_test readh <handle#> <offset>  <#bytes>"},
      {"dt_test writeh 40 16 4 1", "   Invalid device handle!"},
      {"dt_test writeh 8 16 4 6", "   Bad pattern value!"},
      {"dt_test write_byteh 3 16 1", "   Invalid device handle!"},
      {"dt_test writed 0 16 4 9", "   Bad pattern value!"},
      {"dt_test writed 8 16 4 1", "   D008 is not present"},
      {"dt_test flash 8 2 1", "   Wrong selector!"},
      {"dt_test flash 8 1 1", "NULL pointer returned from ROM_layout_get_pointer()"},
      {"dt_test flash 8 0 1", "NULL pointer returned from ROM_layout_get_pointer()"},
      {"dt_test readd 30 0 4", "   D030 is not present"},
      {"brisq_test reg_write 8 16", "Usage:  dt_test reg_write <handle> <reg_offset> <value>"},
      {"brisq_test reg_write 44 16 1", "   register write failed"},
      {"brisq_test show_regs 4", "Invalid box index. box_index = 4"},
      {"brisq_test show_regs 0", "Invaid box protocol. box protocol = 4"},
      {"brisq_test bp_info 4", "Invalid box value. box = 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto out = run(c.line);
    EXPECT_TRUE(has(out, c.answer)) << joined(out);
  }
  EXPECT_EQ(carrier_regs(0), before);
}

// The pattern bytes, as the console's help describes them.
u8 pattern_byte(u32 pattern, u32 offset, u32 i) {
  switch (pattern) {
    case 1: return 0xFF;
    case 2: return static_cast<u8>(offset + i);
    case 3: return static_cast<u8>(256 - (offset + i + 1) % 256);
    case 4: return static_cast<u8>(i);
    case 5: return static_cast<u8>(255 - i % 256);
    default: return 0;
  }
}

TEST_F(cage_console, pattern_writes_land_in_the_carrier_registers) {
  for (u32 pattern : {1u, 2u, 3u, 4u, 5u, 0u}) {
    SCOPED_TRACE(pattern);
    const u32 offset = CHALLENGE + pattern, count = 9;
    const auto out = run(fmt("dt_test writeh 10 %u %u %u", offset, count, pattern));
    EXPECT_TRUE(has(out, fmt("Done. status = %u", count))) << joined(out);
    const std::vector<u8> r = carrier_regs(2);
    for (u32 i = 0; i < count; ++i) EXPECT_EQ(r[offset + i], pattern_byte(pattern, offset, i)) << i;
  }
  // A one-byte write stores the pattern number (writeh) or the value (write_byteh) itself; the
  // backplane console's register write takes a carrier handle too.
  (void)run("dt_test writeh 10 16 1 4");
  EXPECT_EQ(carrier_regs(2)[16], 4);
  (void)run("dt_test write_byteh 10 17 0xA7");
  EXPECT_EQ(carrier_regs(2)[17], 0xA7);
  (void)run("brisq_test reg_write 10 18 0x5C");
  EXPECT_EQ(carrier_regs(2)[18], 0x5C);
  // Through the drive index: drive 2 is the carrier in slot 2.
  (void)run("dt_test writed 2 20 4 4");
  const std::vector<u8> r = carrier_regs(2);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(r[20 + i], i);
}

TEST_F(cage_console, clearing_the_write_protection_reaches_the_carrier) {
  (void)run("test fail_drive 1 19");  // a failure record protects drive 1's tray data
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_regs(1)[11] != 0; }, 60 * HZ));
  const auto out = run("dt_test clear_wp 1");
  EXPECT_TRUE(has(out, "ret_val = 1")) << joined(out);
  EXPECT_EQ(carrier_regs(1)[11], 0);
  const auto shown = run("dt_test show_tray 1");
  EXPECT_TRUE(has(shown, "ctrl_info.info_type = 0xEC")) << joined(shown);
  EXPECT_TRUE(has(shown, "ctrl_info.drive_failure_reason_code = 0x13"));
  EXPECT_TRUE(has(shown, "Done"));
}

// The tray data as a service centre's decoder reads the 250 bytes: every field of the record, in
// its order, from the carrier model's own EEPROM.
std::vector<std::string> decoded_tray(const std::vector<u8>& t) {
  auto be = [&](u32 at, u32 width) {
    u64 v = 0;
    for (u32 i = 0; i < width; ++i) v = v << 8 | t[at + i];
    return v;
  };
  auto text = [&](u32 at, u32 n) {
    std::string s(t.begin() + at, t.begin() + at + n);
    return s.substr(0, s.find('\0'));
  };
  std::vector<std::string> out = {
      fmt("record_version = %u", t[0]),
      fmt("dt_firmware_version = %u", t[1]),
      fmt("ctrl_info.info_type = 0x%X", t[2]),
      fmt("ctrl_info.save_reason = 0x%X", t[3]),
      fmt("ctrl_info.ctrl_id = 0x%llX", static_cast<unsigned long long>(be(4, 4))),
      "ctrl_info.ctrl_firmware_version = " + text(8, 4),
      "ctrl_info.server_serial_number = " + text(12, 16)};
  struct field {
    const char* name;
    u32 at, width;
    char form;  // x: 0x%X, 2: 0x%02X, t: two characters
  };
  const field controller[] = {
      {"logical_drive_counter", 28, 1, 'x'},
      {"physical_drives_in_array", 29, 1, 'x'},
      {"ctrl_bit_field", 30, 1, '2'},
      {"link_event_bit_field", 31, 1, '2'},
      {"total_drives_present", 32, 2, 'x'},
      {"fault_tolerance", 34, 2, 't'},
      {"unit_number_of_largest_ld", 36, 2, 'x'},
      {"strip_size_of_largest_ld", 40, 4, 'x'},
      {"num_expanders", 44, 1, 'x'},
      {"drive_failure_reason_code", 45, 1, '2'},
      {"connection_rate", 46, 1, '2'},
      {"hot_plug_count", 47, 2, 'x'},
      {"mp_reference_time", 49, 4, 'x'},
      {"mp_sectors_read", 53, 8, 'x'},
      {"mp_recovered_read_errors", 61, 4, 'x'},
      {"mp_recovered_read_errors_with_ecc", 65, 8, 'x'},
      {"mp_hard_read_errors", 73, 4, 'x'},
      {"mp_number_of_writes", 77, 8, 'x'},
      {"mp_number_recoverd_writes", 85, 4, 'x'},
      {"mp_number_write_hard_errors", 89, 4, 'x'},
      {"mp_timeouts", 93, 2, 'x'},
      {"mp_recovers_failed_reads", 97, 2, 'x'},
      {"mp_recovers_failed_writes", 99, 2, 'x'},
      {"mp_not_ready_failures", 101, 4, 'x'},
      {"mp_hardware_errors", 105, 2, 'x'},
      {"mp_aborted_command_failures", 107, 2, 'x'},
  };
  auto show = [&](const char* prefix, const field& f) {
    const auto v = static_cast<unsigned long long>(be(f.at, f.width));
    if (f.form == 't') return std::string(prefix) + f.name + " = " + text(f.at, 2);
    return std::string(prefix) + f.name +
           (f.form == '2' ? fmt(" = 0x%02llX", v) : fmt(" = 0x%llX", v));
  };
  for (const field& f : controller) out.push_back(show("ctrl_info.", f));
  // A carrier cage's enclosure block.
  out.push_back(fmt("direct_encl_info.info_type = %u", t[121]));
  out.push_back(
      fmt("direct_encl_info.backplane_id = 0x%llX", static_cast<unsigned long long>(be(122, 2))));
  out.push_back(fmt("target_info.info_type = 0x%X", t[153]));
  out.push_back("target_info.drive_model_number = " + text(154, 12));
  out.push_back("target_info.firmware_version = " + text(166, 4));
  out.push_back("target_info.serial_number = " + text(170, 20));
  out.push_back("target_info.controller_port_number = " + text(206, 2));
  const field target[] = {{"box_number", 208, 1, 'x'},
                          {"bay_number", 209, 1, 'x'},
                          {"num_hops_to_target", 211, 1, 'x'},
                          {"target_bit_field", 220, 1, '2'}};
  for (const field& f : target) out.push_back(show("target_info.", f));
  const u32 minutes = t[221] | t[222] << 8 | t[223] << 16 | static_cast<u32>(t[224]) << 24;
  out.push_back(fmt("target_info.power_on_minutes = 0x%X", minutes));
  out.push_back(
      fmt("target_info.time_of_failure/exception (YR-MM-DD-HH-MM) = %02u-%02u-%02u-%02u-%02u",
          t[225], t[226], t[227], t[228], t[229]));
  out.push_back(fmt("target_info.last_temperature_read = 0x%X", t[230]));
  out.push_back(fmt("target_info.smart_trip_ascq = 0x%X", t[231]));
  out.push_back(fmt("target_info.phy_link_rate = 0x%02X", t[235]));
  out.push_back(fmt("check_sum = 0x%02X", t[249]));
  out.push_back("Size of DT_TRAY_DATA = 250");
  out.push_back("Size of controller_info = 119 and starts at 2");
  out.push_back("Size of encl_info = 32 and starts at 121");
  out.push_back("Size of drive_info = 96 and starts at 153");
  out.push_back("Done");
  return out;
}

TEST_F(cage_console, the_tray_display_shows_every_field_of_the_stored_record) {
  (void)run("test fail_drive 2 19");
  ASSERT_TRUE(ztest::wait_for([&] { return carrier_regs(2)[11] != 0; }, 60 * HZ));
  std::vector<u8> stored;
  {
    auto l = fabric().lock();
    stored = fabric().carrier(BUS_CARRIERS, 2)->tray;
  }
  ASSERT_GE(stored.size(), 250u);
  std::vector<std::string> shown;
  for (const std::string& line : run("dt_test show_tray 2"))
    if (!line.empty()) shown.push_back(line);
  EXPECT_EQ(shown, decoded_tray(stored)) << joined(shown);
  EXPECT_TRUE(has_sub(shown, "target_info.serial_number = CON2"));
  EXPECT_TRUE(has(shown, "ctrl_info.drive_failure_reason_code = 0x13"));
}

TEST_F(cage_console, the_handle_and_bay_listings_follow_the_cages) {
  const auto handles = run("dt_test show_handles");
  EXPECT_TRUE(has(handles, "Dovetail Carrier Handles -- these are NOT HAL I2C handles"));
  EXPECT_TRUE(has(handles, fmt("   I2C bus %u:", BUS_CARRIERS))) << joined(handles);
  EXPECT_TRUE(has(handles, fmt("     Bay 0 (0x%02X) handle = %u", hw::i2c_carrier_address(0),
                               FIRST_CARRIER_HANDLE)));
  EXPECT_TRUE(has(handles, fmt("     Bay 7 (0x%02X) handle = 39", hw::i2c_carrier_address(7))));
  EXPECT_TRUE(has(run("dt_test bay_count"), "DovetailCarrier direct-attached bay count is 8"));
  const auto pics = run("brisq_test show_handles");
  for (u32 g = 0; g < 4; ++g)
    EXPECT_TRUE(has(pics, fmt("For signal group %u PIC handle = %u", g, 40 + g)));
  EXPECT_TRUE(has(run("brisq_test show_brisq_bus_numbers"),
                  fmt("For signal group 1 PIC bus number  = %u", BUS_PIC)));

  // Without a box the report still covers every cage box, after the usage line.
  const auto all = run("dt_test bp_info");
  EXPECT_TRUE(has(all, "   Usage:  dt_test bp_info <box_index>"));
  EXPECT_TRUE(has_sub(all, "Box 0 Backplane Info (valid = true)")) << joined(all);
  EXPECT_TRUE(has_sub(all, "Box 1 Backplane Info (valid = true)"));
  EXPECT_FALSE(has_sub(all, "Box 2 Backplane Info"));
  const auto one = run("brisq_test bp_info 1");
  EXPECT_TRUE(has_sub(one, "Box 1 Backplane Info")) << joined(one);
  EXPECT_TRUE(has_sub(one, " Port descriptor info:"));
}

TEST_F(cage_console, the_pic_report_shows_its_registers_and_bay_leds) {
  (void)run("test fail_drive 5 19");
  ASSERT_TRUE(ztest::wait_for([&] { return pic_regs()[41] & 1; }, 60 * HZ));
  const std::vector<u8> r = pic_regs();
  const auto out = run("brisq_test show_regs 1");
  EXPECT_TRUE(has(out, fmt("Box Number ............... 0x%X", PIC_BOX))) << joined(out);
  EXPECT_TRUE(has(out, fmt("Drive Install Bits ....... 0x%X", r[8])));
  EXPECT_TRUE(has(out, fmt("Application Version ...... 0x%X", r[0])));
  // The bay LED lines in order: bay 1's fault is on, bay 0's is off.
  std::vector<std::string> faults;
  for (const std::string& l : out)
    if (l.rfind("      Fault ..............", 0) == 0) faults.push_back(l);
  ASSERT_EQ(faults.size(), 4u) << joined(out);
  EXPECT_EQ(faults[0], fmt("      Fault .............. %s", (r[40] & 1) ? "On" : "Off"));
  EXPECT_EQ(faults[1], "      Fault .............. On");
  std::string id(r.begin() + 16, r.begin() + 32);
  EXPECT_TRUE(has_sub(out, "ID String: " + id.substr(0, id.find('\0'))));
}

// ---- the box records as the console dumps them -------------------------------------------------

// One box record's dump, decoded: the record's fields (the dumper's "name = 0x.. = value" lines
// at the record's own depth), the bays' hot-plug counter lines, the connector name line and the
// alarm record's fields.
struct box_dump {
  std::map<std::string, u64> fields;
  std::map<std::string, u64> alarm;
  std::vector<std::string> hotplug;
  std::string connector;
  bool alarm_null = false;
};

// A decoded field, or a failure naming the missing one.
u64 field_of(const std::map<std::string, u64>& fields, const std::string& name) {
  const auto it = fields.find(name);
  if (it == fields.end()) {
    ADD_FAILURE() << "no field " << name;
    return ~0ull;
  }
  return it->second;
}

std::map<u32, box_dump> decode_box_dumps(const std::vector<std::string>& lines) {
  const std::regex head(R"(^E(\d{3}):$)");
  const std::regex field(R"(^  (\w+) *= 0x[0-9A-F]+ += (\d+)$)");
  const std::regex alarm_field(R"(^    (\w+) *= 0x[0-9A-F]+ += (\d+)$)");
  std::map<u32, box_dump> out;
  box_dump* at = nullptr;
  bool in_alarm = false;
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, head)) {
      at = &out[static_cast<u32>(std::stoul(m[1]))];
      in_alarm = false;
      continue;
    }
    if (!at) continue;
    if (l == "  alarm_data:") {
      in_alarm = true;
    } else if (in_alarm && l == "    NULL") {
      at->alarm_null = true;
    } else if (in_alarm && std::regex_match(l, m, alarm_field)) {
      at->alarm[m[1]] = std::stoull(m[2]);
    } else if (l.rfind("  bay_hotplug_cnt[", 0) == 0) {
      at->hotplug.push_back(l);
    } else if (l.rfind("  connector_name: ", 0) == 0) {
      const std::string name = l.substr(18);
      at->connector = name.substr(0, name.find('\0'));
    } else if (!in_alarm && std::regex_match(l, m, field)) {
      at->fields[m[1]] = std::stoull(m[2]);
    }
  }
  return out;
}

// The lines of one section of "show most": from its header to the next one.
std::vector<std::string> section_of(const std::vector<std::string>& out, const std::string& name) {
  std::vector<std::string> s;
  bool in = false;
  for (const std::string& l : out) {
    if (l.rfind("### 'show ", 0) == 0) {
      if (in) break;
      in = l == "### 'show " + name + "' ###";
      continue;
    }
    if (in) s.push_back(l);
  }
  return s;
}

// What the machine description makes of each cage: the box index is the signal group (the
// connector the drives hang on), each cage has four bays holding drives 4 g .. 4 g + 3, all
// seated and linked, and its number is the one the cage's own controller reports.
struct cage_expectation {
  u32 box;
  u8 protocol;  // 4 carriers, 5 backplane PIC
  u8 number;
  const char* connector;
};
constexpr cage_expectation cages[] = {{0, 4, CARRIER_BOX, "P1I"}, {1, 5, PIC_BOX, "P2I"}};

TEST_F(cage_console, show_most_dumps_every_cage_box_record_field_by_field) {
  const auto out = run("show most");
  const auto section = section_of(out, "box_info");
  ASSERT_FALSE(section.empty()) << joined(out);
  const std::map<u32, box_dump> boxes = decode_box_dumps(section);
  // Only the two cages exist: signal groups 2 and 3 have no backplane, and the record past the
  // sixteen boxes is never present.
  ASSERT_EQ(boxes.size(), 2u) << joined(section);
  for (const cage_expectation& c : cages) {
    SCOPED_TRACE("box " + std::to_string(c.box));
    ASSERT_TRUE(boxes.count(c.box));
    const box_dump& b = boxes.at(c.box);
    const std::map<std::string, u64> want = {
        {"present", 1},           {"external", 0},
        {"bay_count", 4},         {"protocol", c.protocol},
        {"drive_present_map", 0xF}, {"drive_installed_map", 0xF},
        {"bay_sensed_map", 0},    {"num_expanders", 0},
        {"box_on_port", c.number}, {"first_bay_index", 4 * c.box},
        // The virtual backplanes' NVRAM identity and 6 Gb/s links (rate code 0xA); an I2C cage
        // names device index 28 as its enclosure device.
        {"i2c_drive_bp_id", 0x0101}, {"i2c_box_phy_rate", 0xA},
        {"drive", 28},
    };
    for (const auto& [name, value] : want) EXPECT_EQ(field_of(b.fields, name), value) << name;
    EXPECT_EQ(b.connector, c.connector);
    ASSERT_EQ(b.hotplug.size(), 4u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(b.hotplug[i], fmt("  bay_hotplug_cnt[%u]:0", i));
    // Nothing has run hot: the alarm record is there and clear.
    EXPECT_FALSE(b.alarm_null);
    EXPECT_EQ(field_of(b.alarm, "alarm_status"), 0u);
    EXPECT_EQ(field_of(b.alarm, "alarm_count"), 0u);
  }
  // The PIC cage's record carries the application version its controller reports.
  EXPECT_EQ(field_of(boxes.at(1).fields, "brisq_pic_application_firmware_version"), pic_regs()[0]);
  // The section can be left out like every other.
  EXPECT_TRUE(section_of(run("show most -box_info"), "box_info").empty());
}

TEST_F(cage_console, show_devices_names_each_drives_box_on_port_and_bay) {
  const auto out = run("show devices");
  // "D000 p0|0x1 [00]P1I:03:01," : device, box index, connector, box on its port, bay.
  const std::regex line(R"(^D00(\d) p\d\|0x\d \[(\d\d)\](P\dI):(\d\d):(\d\d),.*)");
  std::map<u32, std::smatch> seen;
  for (const std::string& l : out) {
    std::smatch m;
    if (std::regex_match(l, m, line)) seen[static_cast<u32>(std::stoul(m[1]))] = m;
  }
  for (u32 d = 0; d < 8; ++d) {
    SCOPED_TRACE("D00" + std::to_string(d));
    ASSERT_TRUE(seen.count(d)) << joined(out);
    const cage_expectation& c = cages[d / 4];
    EXPECT_EQ(std::stoul(seen[d][2]), c.box);
    EXPECT_EQ(seen[d][3], c.connector);
    EXPECT_EQ(std::stoul(seen[d][4]), c.number);
    EXPECT_EQ(std::stoul(seen[d][5]), d % 4 + 1);
  }
}

// Start-up leaves the box console unregistered; registered, it dumps one box, all of them, or
// names the range.
TEST_F(cage_console, the_box_console_dumps_one_box_or_names_the_range) {
  EXPECT_FALSE(has_sub(run("show box_info 1"), "E001:"));
  encl_cli_init();
  const struct {
    const char* line;
    std::vector<u32> boxes;
    const char* answer;
  } cases[] = {
      {"show box_info 1", {1}, nullptr},
      {"show box_info 0x0", {0}, nullptr},
      {"show box_info all", {0, 1}, nullptr},
      {"show box_info 2", {2}, nullptr},  // an absent box is dumped as it stands
      {"show box_info 17", {}, "Invalid enclosure specified E017 (MAX E017)"},
      {"show box_info", {}, "   Usage: encl show <encl>"},
      {"show box_info 1 2", {}, "   Usage: encl show <encl>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto out = run(c.line);
    std::vector<u32> dumped;
    for (const auto& [box, dump] : decode_box_dumps(out)) dumped.push_back(box);
    EXPECT_EQ(dumped, c.boxes) << joined(out);
    if (c.answer) {
      EXPECT_TRUE(has(out, c.answer)) << joined(out);
    }
  }
  const std::map<u32, box_dump> absent = decode_box_dumps(run("show box_info 2"));
  EXPECT_EQ(field_of(absent.at(2).fields, "present"), 0u);
  EXPECT_TRUE(absent.at(2).alarm_null);
  EXPECT_TRUE(absent.at(2).hotplug.empty());
}

// Drive 1 of the carrier cage runs hot (above the 65 C limit of its form factor).
class hot_cage : public cage_console {
 protected:
  std::string drive_flags(u32 d) const override { return d == 1 ? " temp=70" : ""; }
  static std::vector<host_event_entry> box_events(u16 detail) {
    std::vector<host_event_entry> out;
    for (u32 n = 0; n < host_events_logged.load(); ++n) {
      host_event_entry e{};
      if (host_recent_event(n, &e) && e.event_class == 3 && e.subclass == 0 && e.detail == detail)
        out.push_back(e);
    }
    return out;
  }
};

// The alarm record as the box keeps it: status bytes 0 and 1, the alarm count at 4 and the
// temperature entry of the per-kind counts at 8.
struct alarm_view {
  u8 alarm_status, temp_status;
  u16 count, temperature_count;
};
alarm_view alarm_of(u32 box) {
  mrv_guard g;
  const u8* a = sas_enclosure[box].alarm_data;
  if (!a) return {};
  return {a[0], a[1], static_cast<u16>(a[4] | a[5] << 8), static_cast<u16>(a[8] | a[9] << 8)};
}

TEST_F(hot_cage, an_overheated_drive_raises_its_boxs_temperature_alarm_once) {
  ASSERT_TRUE(ztest::wait_for([] { return !box_events(0).empty(); }, 300 * HZ));
  {
    mrv_guard g;
    EXPECT_TRUE(sas_enclosure[0].flags & 0x0002);
    EXPECT_FALSE(sas_enclosure[1].flags & 0x0002);  // the PIC cage has no hot drive
  }
  const auto ev = box_events(0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].args[0], 0u);  // box 0
  const alarm_view a = alarm_of(0);
  EXPECT_EQ(a.alarm_status & 0x02, 0x02);
  EXPECT_EQ(a.temp_status & 0x02, 0x02);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.temperature_count, 1);
  // The console's box dump shows the same record and flag; the PIC cage's stays clear.
  const std::map<u32, box_dump> dumped =
      decode_box_dumps(section_of(run("show most"), "box_info"));
  ASSERT_EQ(dumped.size(), 2u);
  EXPECT_EQ(field_of(dumped.at(0).fields, "flags") & 0x0002, 0x0002u);
  EXPECT_EQ(field_of(dumped.at(0).alarm, "alarm_status") & 0x02, 0x02u);
  EXPECT_EQ(field_of(dumped.at(0).alarm, "temp_status") & 0x02, 0x02u);
  EXPECT_EQ(field_of(dumped.at(0).alarm, "alarm_count"), 1u);
  EXPECT_EQ(field_of(dumped.at(1).alarm, "alarm_count"), 0u);
  EXPECT_EQ(field_of(dumped.at(1).fields, "flags") & 0x0002, 0u);
  // Later passes keep the alarm without raising it again.
  (void)ztest::wait_for([] { return false; }, 130 * HZ);
  EXPECT_EQ(box_events(0).size(), 1u);
  EXPECT_EQ(alarm_of(0).count, 1);

  // The drive cools: the next pass clears the alarm bits and the flag, with one clearing event.
  emu::sata_drive_set_temperature(emu::machine_sata_drive(*machine_, 0, 1), 30);
  {
    mrv_guard g;
    drive_params[1].overheated = 0;
  }
  ASSERT_TRUE(ztest::wait_for([] { return !box_events(2).empty(); }, 130 * HZ));
  const alarm_view c = alarm_of(0);
  EXPECT_EQ(c.alarm_status & 0x02, 0);
  EXPECT_EQ(c.temp_status & 0x02, 0);
  mrv_guard g;
  EXPECT_FALSE(sas_enclosure[0].flags & 0x0002);
}

}  // namespace

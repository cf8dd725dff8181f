// A test board with managed cables in its four external connectors (the cable memories on buses
// 5 to 8, the CPLD on the chip's GPIO pins), watched from outside: what discovery finds and
// writes into each cable's memory, the CPLD's power registers, the console table, unplugging,
// and the diagnostic pass-through's managed-cable interface answering from the CPLD model.
// Expected values come from the cable and CPLD rules written out here, not from the firmware.
#include <cstring>
#include <string>
#include <vector>

#include "cable_machine.h"
#include "controller_access.h"
#include "emu/machine/machine.h"
#include "firmware/board/board.h"
#include "firmware/encl/managed_cable.h"
#include "firmware/pal/host_services.h"
#include "i2c_test.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/chrdev.h"
#include "kernel/time.h"

namespace {

// The board's external connectors: 0 an active copper cable, 1 a passive one with flat memory,
// 2 nothing plugged, 3 an optical cable of another vendor at 6 Gb/s offering pages 01 and 02.
const std::vector<std::string> kCables = {"i2c.cable0 = active", "i2c.cable1 = passive,flat",
                                          "i2c.cable2 = empty",
                                          "i2c.cable3 = optical,foreign,6g,pages"};

struct expected_cable {
  u32 connector;
  const char* name;  // the board block names the external connectors 1E..4E in order
  u8 type;           // 1 passive, 2 active, 3 optical, 4 none
  u32 status;        // bit 0 installed, bit 1 not authentic
  u8 rate;           // 0xB 12 Gb/s, 0xA 6 Gb/s
  bool masks;        // active cables get the alarm masks
  bool powered;
};
const expected_cable kExpected[] = {
    {0, "P1E", 2, 0x1, 0xB, true, true},
    {1, "P2E", 1, 0x1, 0xB, false, false},
    {2, "P3E", 4, 0x0, 0, false, false},
    {3, "P4E", 3, 0x3, 0xA, true, true},
};

constexpr u8 BMIC_READ = 0x26, BMIC_WRITE = 0x27, DIAGS = 0x42;
constexpr u16 CABLE_API = 0x82;

class cable_board : public cabletest::cable_machine {
 protected:
  void boot() { boot_cables(kCables); }
  emu::i2c_cable_cpld cpld() {
    auto l = fabric().lock();
    return fabric().cpld;
  }
  ztest::passthru_answer cable_api(u8 function, u16 argument, bool to_host, u32 length) {
    file* dev = ztest::wait_for_controller_device();
    EXPECT_NE(dev, nullptr);
    if (!dev) return {};
    const std::vector<u8> cdb = {to_host ? BMIC_READ : BMIC_WRITE,
                                 0,
                                 static_cast<u8>(argument),
                                 static_cast<u8>(argument >> 8),
                                 0,
                                 0,
                                 DIAGS,
                                 0,
                                 static_cast<u8>(CABLE_API),
                                 function};
    // A request with data from the host carries a few bytes (the interface reads none).
    ztest::passthru_answer a =
        ztest::passthru(dev, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                        std::vector<u8>(to_host ? length : 4, 0xEE));
    chrdev_release(dev);
    return a;
  }
};

std::string text(const u8* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST_F(cable_board, discovery_reads_each_cable_sets_its_masks_powers_active_ones_and_checks_the_maker) {
  boot();
  if (HasFatalFailure()) return;
  const emu::i2c_cable_cpld c = cpld();
  for (const expected_cable& e : kExpected) {
    SCOPED_TRACE(e.name);
    const managed_cable* r = cable_info_for_connector(e.connector);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(text(reinterpret_cast<const u8*>(r->connector_name), 3), e.name);
    EXPECT_EQ(r->port_index, e.connector) << "every group is external: records in group order";
    EXPECT_EQ(r->cable_type, e.type);
    EXPECT_EQ(managed_cable_type(e.connector), e.type);
    EXPECT_EQ(r->status, e.status);
    EXPECT_EQ((c.power >> e.connector) & 1u, e.powered ? 1u : 0u) << "CPLD power register";
    if (e.status == 0) continue;
    const emu::i2c_cable_model m = cable_copy(e.connector);
    // The record holds the cable's pages as the cable serves them (masks as written below).
    EXPECT_EQ(0, std::memcmp(r->page_00, m.pages[0], 128));
    const bool flat = m.lower[2] & 0x04;
    const bool p01 = m.pages[0][195 - 128] & 0x40, p02 = m.pages[0][195 - 128] & 0x80;
    const u8 zeros[128] = {};
    EXPECT_EQ(0, std::memcmp(r->page_01, p01 ? m.pages[1] : zeros, 128));
    EXPECT_EQ(0, std::memcmp(r->page_02, p02 ? m.pages[2] : zeros, 128));
    EXPECT_EQ(0, std::memcmp(r->page_03, flat ? zeros : m.pages[3], 128));
    // Masks: 100 <- FF, 101 <- 0F, 102 kept, 103 <- F0, 104 <- F0, 105 and 106 kept; upper page
    // 03 bytes 242-245 <- FF, 246-253 kept. The model starts them at 00 with 33, 44, 55 and 66
    // in the kept bytes.
    const u8 common[7] = {0xFF, 0x0F, 0x33, 0xF0, 0xF0, 0x44, 0x55};
    const u8 untouched[7] = {0x00, 0x00, 0x33, 0x00, 0x00, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(m.lower + 100, e.masks ? common : untouched, 7));
    if (!flat) {
      for (u32 i = 242; i < 254; ++i) {
        const u8 want = e.masks && i < 246 ? 0xFF : i == 248 ? 0x66 : 0x00;
        EXPECT_EQ(m.pages[3][i - 128], want) << "page 03 byte " << i;
      }
    }
    if (!e.masks) {
      EXPECT_EQ(m.mask_writes, 0u) << "a passive cable's masks are left alone";
    }
    char added[96];
    std::snprintf(added, sizeof added, "Managed cable attached to %s was added (%s rate=0x%X)",
                  e.name, e.type == 1 ? "PASSIVE," : "ACTIVE, ", e.rate);
    EXPECT_TRUE(printed(added)) << added;
  }
  EXPECT_TRUE(printed("The cable attached to P4E is not an authentic QX cable"));
  EXPECT_FALSE(printed("The cable attached to P1E is not an authentic"));
  // The foreign cable's event: class 2, code 0, detail 0, with the connector.
  bool found = false;
  host_event_entry ev{};
  for (u32 i = 0; host_recent_event(i, &ev); ++i)
    if (ev.event_class == 2 && ev.subclass == 0 && ev.detail == 0 && ev.args[0] == 3) found = true;
  EXPECT_TRUE(found);

  // The console table: one line per connector from the cable's own bytes.
  forget_output();
  display_managed_cable_info();
  const emu::i2c_cable_model m0 = cable_copy(0);
  const u8* p = m0.pages[0];
  const std::string line0 = "P1E Vendor:" + text(p + 20, 16) + " PN:" + text(p + 40, 16) +
                            " rev " + text(p + 56, 2) + "   SN:" + text(p + 68, 16) +
                            " Length=002 meters";
  EXPECT_TRUE(printed("***** Managed Cable Info *****"));
  EXPECT_TRUE(printed(line0)) << line0 << "\n" << output();
  EXPECT_TRUE(printed("P3E has no cable attached"));
}

TEST_F(cable_board, a_stuck_mask_write_fails_the_configuration_and_an_unplugged_cable_is_removed) {
  boot();
  if (HasFatalFailure()) return;
  // Pull connector 0's cable and wait until the background task removed it; then plug in one
  // whose masks cannot be written (cleared, and mask writes are dropped).
  fabric().set_cable_plugged(0, false);
  ASSERT_TRUE(ztest::wait_for([this] { return printed("Managed cable attached to P1E was removed"); },
                              300 * HZ));
  // Switching the pulled active cable's power off ends the removal.
  EXPECT_TRUE(ztest::wait_for([this] { return (cpld().power & 1u) == 0; }, 60 * HZ))
      << "an active cable's power goes off when it is pulled";
  {
    auto l = fabric().lock();
    emu::i2c_cable_model* m = fabric().cable(0);
    m->masks_stick = true;
    m->lower[100] = m->lower[101] = m->lower[103] = m->lower[104] = 0;
    for (u32 i = 242; i < 246; ++i) m->pages[3][i - 128] = 0;
  }
  fabric().set_cable_plugged(0, true);
  ASSERT_TRUE(ztest::wait_for(
      [this] {
        return printed(
            "cable attached to P1E failed configuration -- can't set masks in common page!");
      },
      300 * HZ));
  ASSERT_TRUE(ztest::wait_for(
      [this] {
        return printed(
            "cable attached to P1E failed configuration -- can't set masks in upper page 03!");
      },
      60 * HZ));
  EXPECT_EQ(cable_info_for_connector(0)->status, MANCAB_STATUS_INSTALLED | MANCAB_STATUS_CONFIG_FAILED);
  bool found = false;
  host_event_entry ev{};
  for (u32 i = 0; host_recent_event(i, &ev); ++i)
    if (ev.event_class == 2 && ev.detail == 3 && ev.args[0] == 0) found = true;
  EXPECT_TRUE(found) << "configuration-failed event";
  forget_output();
  display_managed_cable_info();
  EXPECT_TRUE(printed("P1E cable is failed"));
}

TEST_F(cable_board, the_diagnostic_cable_interface_answers_from_the_cpld) {
  boot();
  if (HasFatalFailure()) return;
  // Function 0: the four register maps and the interrupt line as the CPLD model holds them.
  const emu::i2c_cable_cpld c = cpld();
  ztest::passthru_answer a = cable_api(0x00, 0, true, 32);
  ASSERT_EQ(a.rc, 0);
  EXPECT_TRUE(a.command_status == CISS_CMD_SUCCESS || a.command_status == CISS_CMD_DATA_UNDERRUN);
  ASSERT_GE(a.data.size(), 16u);
  EXPECT_EQ(a.data[0], c.external);
  EXPECT_EQ(a.data[1], c.plugged);
  EXPECT_EQ(a.data[2], c.interrupt);
  EXPECT_EQ(a.data[3], c.power);
  EXPECT_EQ(a.data[4], 1) << "the line is high: no interrupt latched";
  for (u32 i = 5; i < 16; ++i) EXPECT_EQ(a.data[i], 0) << i;
  EXPECT_EQ(a.data[0], 0x0F);
  EXPECT_EQ(a.data[1], 0x0B);
  EXPECT_EQ(a.data[3], 0x09);

  // The requests and what the error byte says after each, in order.
  struct step {
    u8 function;
    u16 argument;
    bool to_host;
    bool refused;
    int error_after;  // -1: not read
  };
  const step steps[] = {
      {0x00, 0, false, true, -1},     // function 0 needs data to the host
      {0x01, 16, false, true, 1},     // register 16 does not exist
      {0xFE, 0, true, false, -1},     // the read above cleared it
      {0x01, 0x010C, false, false, 0},  // the low byte: register 12, cable 0's power
      {0x02, 7, false, true, 1},      // no connector 7
      {0x02, 2, false, false, 0},     // an external connector without a cable re-reads nothing
      {0x33, 0, false, true, -1},
  };
  u64 power_strobes = cpld().strobes[12];
  for (const step& s : steps) {
    SCOPED_TRACE(testing::Message() << "function 0x" << std::hex << int{s.function} << " arg 0x"
                                    << s.argument);
    a = cable_api(s.function, s.argument, s.to_host, 1);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.command_status == CISS_CMD_INVALID, s.refused) << a.command_status;
    if (s.error_after >= 0) {
      const ztest::passthru_answer e = cable_api(0xFE, 0, true, 1);
      ASSERT_EQ(e.data.size(), 1u);
      EXPECT_EQ(e.data[0], s.error_after);
    }
  }
  EXPECT_EQ(cpld().strobes[12], power_strobes + 1);
  EXPECT_EQ(cpld().power & 1u, 0u) << "register 12 toggled: cable 0's power off";
  // The second 0xFE after an error returns 0.
  (void)cable_api(0x01, 16, false, 0);
  EXPECT_EQ(cable_api(0xFE, 0, true, 1).data.at(0), 1);
  EXPECT_EQ(cable_api(0xFE, 0, true, 1).data.at(0), 0);
  EXPECT_EQ(cable_api(0xFF, 0, true, 4).data.at(0), 1) << "revision";
  // 0xFFFF toggles registers 0 to 14 once each; register 15 (cable 3's power) is left.
  const emu::i2c_cable_cpld before = cpld();
  a = cable_api(0x01, 0xFFFF, false, 0);
  EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
  const emu::i2c_cable_cpld after = cpld();
  for (u32 r = 0; r < 16; ++r)
    EXPECT_EQ(after.strobes[r], before.strobes[r] + (r < 15 ? 1 : 0)) << "register " << r;
  EXPECT_EQ(after.power, static_cast<u8>(before.power ^ 0x07));
  EXPECT_EQ(after.external, before.external) << "the group registers follow the connectors";
  // Resetting every connector re-reads the three cables: all answer.
  a = cable_api(0x02, 0xFFFF, false, 0);
  EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
  EXPECT_EQ(cable_api(0xFE, 0, true, 1).data.at(0), 0);
}

// The console's "mancab": register reads against the CPLD model, the connector map, a console
// removal and re-addition of a cable (taken up by the background task), and the usage answer.
TEST_F(cable_board, the_console_command_reads_the_cpld_and_disables_and_enables_a_connector) {
  boot();
  if (HasFatalFailure()) return;
  // The background task's pass (about once a minute) takes up a removal or an addition.
  auto console = [this](const std::string& line, const std::string& answer) {
    forget_output();
    EXPECT_EQ(ztest::console_line(line), 0u) << line;
    EXPECT_TRUE(ztest::wait_for([&] { return printed(answer); }, 150 * HZ))
        << line << " -> " << answer << "\n" << output();
  };
  const emu::i2c_cable_cpld c = cpld();
  // Register 5: plugged bit of connector 1; register 14: power of connector 2 (nothing plugged).
  console("mancab reg_read addr=5", "   " + std::to_string((c.plugged >> 1) & 1u));
  console("mancab reg_read addr=14", "   " + std::to_string((c.power >> 2) & 1u));
  console("mancab intr_status", "  HAL_GPIO_MANCAB_INTERRUPT: 1");
  console("mancab show_conn_map", "  3           P4E");
  console("mancab remove_cable conn=1", "Managed cable attached to P2E was removed");
  console("mancab remove_cable conn=1", "Ignoring command: connector 1 already disabled");
  console("mancab add_cable conn=1", "Managed cable attached to P2E was added (PASSIVE, rate=0xB)");
  console("mancab add_cable conn=1", "Ignoring command: connector 1 is not disabled");
  console("mancab remove_cable conn=9", "   invalid connector given (9)");
  console("mancab dump_data conn=2", "   cable is not present");
  console("mancab dump_data", "P4E cable data: state=0x00000003");
  EXPECT_TRUE(printed("Cable install map : 0xB      Cable dbg mask    : 0x0")) << output();
  console("mancab reg_read conn=1", "   invalid argument");
  console("mancab", "   Usage:  mancab show_conn_map");
}

// A re-read through the diagnostic reset decodes what the cable now holds: technology nibbles and
// the length byte 255 (longer than 254 m); the host event texts name the connector.
TEST_F(cable_board, a_reread_decodes_the_technology_and_length_the_cable_now_holds) {
  boot();
  if (HasFatalFailure()) return;
  struct row {
    u8 technology, length;
    u8 type;          // 0xA/0xB passive, 0xC-0xF active, anything else optical or other
    const char* metres;
  };
  const row rows[] = {{0x90, 255, 3, "Length=65535 meters"},
                      {0xB0, 7, 1, "Length=007 meters"},
                      {0xF0, 0, 2, "Length=000 meters"}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "technology 0x" << std::hex << int{r.technology});
    {
      auto l = fabric().lock();
      emu::i2c_cable_model* m = fabric().cable(0);
      m->pages[0][146 - 128] = r.length;
      m->pages[0][147 - 128] = r.technology;
    }
    EXPECT_EQ(cable_api(0x02, 0, false, 0).command_status, CISS_CMD_SUCCESS);
    EXPECT_EQ(cable_api(0xFE, 0, true, 1).data.at(0), 0) << "the re-read succeeded";
    EXPECT_EQ(managed_cable_type(0), r.type);
    forget_output();
    display_managed_cable_info();
    EXPECT_TRUE(printed(r.metres)) << output();
  }
  char text[80];
  ASSERT_TRUE(mancab_event_text(0, 3, text, sizeof text));
  EXPECT_STREQ(text, "The cable attached to P4E is not an authentic QX cable");
  ASSERT_TRUE(mancab_event_text(3, 0, text, sizeof text));
  EXPECT_STREQ(text, "The cable attached to P1E configuration has failed");
  EXPECT_FALSE(mancab_event_text(4, 0, text, sizeof text));
  EXPECT_TRUE(printed("Invalid Managed Cable async host event (detail=4)"));
}

}  // namespace

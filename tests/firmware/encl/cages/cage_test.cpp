// Drive cages over I2C on the virtual board: carriers authenticated against a test-side model of
// the exchange, the LED byte a failed drive shows in its carrier, the failure record in the tray
// EEPROM and its write protection, failed authentication as a refused or broken exchange, the
// PIC cage's bays; and device data that lies refused by the bounded reader.
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>

#include "emu/machine/machine.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/bounded_reader.h"
#include "firmware/runtime/rtos.h"
#include "i2c_test.h"

namespace {

using i2ctest::i2c_machine;

const std::vector<std::string> kCages = {"cage = carrier 4", "cage = pic 4",
                                         "i2c.local_nvram = formatted"};
constexpr u8 BUS_CARRIERS = 5;
constexpr u8 BUS_PIC = 6;

// The answer a carrier holding `key` gives, computed here from the exchange's rule.
std::vector<u8> expected_response(const u8* key, const u8* challenge, u8 index) {
  std::vector<u8> out(16);
  for (unsigned i = 0; i < 16; ++i) out[i] = static_cast<u8>((challenge[i] ^ key[i]) + index * 0x11 + i);
  return out;
}

class cages : public i2c_machine {
 protected:
  emu::i2c_carrier_model& carrier(unsigned slot) {
    emu::i2c_carrier_model* m = fabric().carrier(BUS_CARRIERS, slot);
    EXPECT_NE(m, nullptr);
    return *m;
  }
  u8 carrier_reg(unsigned slot, u32 reg) {
    auto l = fabric().lock();
    return carrier(slot).dev->regs[reg];
  }
  std::vector<u8> tray(unsigned slot) {
    auto l = fabric().lock();
    return carrier(slot).tray;
  }
  // The drive in bay `slot` of the carrier cage, seen as the cage set-up leaves it.
  void seat(u32 drive, unsigned slot) {
    mrv_guard g;
    drive_params[drive].authentic_qx_dovetail_carrier =
        authenticate_dovetail_carrier(I2C_BP_CARRIER_FIRST + slot, &authentication_data, 0);
    drive_params[drive].i2c_device_id = static_cast<u8>(I2C_BP_CARRIER_FIRST + slot);
  }
};

TEST_F(cages, the_default_values_match_a_genuine_carrier_and_authenticate_it) {
  ASSERT_EQ(start({.lines = kCages}), 0u);
  i2c_backplane_init();
  const dt_auth_values& v = encl_secret_defaults.default_auth;
  EXPECT_EQ(expected_response(emu::i2c_carrier_maker_key, v.challenge, v.key_index),
            std::vector<u8>(v.response, v.response + 16));
  EXPECT_EQ(authenticate_dovetail_carrier(I2C_BP_CARRIER_FIRST, &authentication_data, 0),
            DT_AUTHENTIC);
}

TEST_F(cages, failed_authentication_is_reported_by_what_went_wrong) {
  ASSERT_EQ(start({.lines = kCages}), 0u);
  i2c_backplane_init();
  {
    auto l = fabric().lock();
    carrier(1).key[0] ^= 1;         // not the maker's key: a wrong answer
    carrier(2).echo_wrong = true;   // the challenge comes back altered
  }
  emu::i2c_set_faults(fabric(), BUS_CARRIERS, hw::i2c_carrier_address(3), {.removed = true});
  EXPECT_EQ(authenticate_dovetail_carrier(I2C_BP_CARRIER_FIRST + 1, &authentication_data, 0),
            DT_REJECTED);
  EXPECT_EQ(authenticate_dovetail_carrier(I2C_BP_CARRIER_FIRST + 2, &authentication_data, 0),
            DT_REJECTED);
  // A carrier that cannot be reached is an exchange that failed, never a counterfeit.
  EXPECT_EQ(authenticate_dovetail_carrier(I2C_BP_CARRIER_FIRST + 3, &authentication_data, 0),
            DT_NOT_CHECKED);
  EXPECT_EQ(authenticate_dovetail_carrier(7, &authentication_data, 0), DT_NOT_CHECKED);
}

TEST_F(cages, a_failed_drive_lights_fault_and_predictive_in_its_carrier) {
  ASSERT_EQ(start({.lines = kCages}), 0u);
  i2c_backplane_init();
  seat(1, 1);
  struct row {
    u8 control;
    u8 do_not_remove;
    u8 led;
  } rows[] = {
      {LED_CTL_FAULT | LED_CTL_ACTIVITY_NONE, 0, 0x03},
      {LED_CTL_FAULT | LED_CTL_ACTIVITY_NONE, 1, 0x23},
      {LED_CTL_ACTIVITY_ONLINE, 0, 0x10},
      {LED_CTL_ACTIVITY_BUSY, 0, 0x40},
      {LED_CTL_IDENTIFY | LED_CTL_ACTIVITY_NONE, 0, 0x08},
  };
  for (const row& r : rows) {
    {
      mrv_guard g;
      drive_params[1].led.DriveControlLed = r.control;
      drive_params[1].led.do_not_remove = r.do_not_remove;
    }
    EXPECT_EQ(dovetail_carrier_set_led_state(1, i2c_led_byte(1)), 1u);
    EXPECT_EQ(carrier_reg(1, 3), r.led) << int(r.control);
  }
}

TEST_F(cages, a_failure_record_is_written_sealed_and_protected) {
  ASSERT_EQ(start({.lines = kCages}), 0u);
  i2c_backplane_init();
  seat(1, 1);
  save_dovetail_carrier_tray_data(1, 0x13, TRAY_SAVE_FAILURE);
  std::vector<u8> t = tray(1);
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[2], 0xEC);
  EXPECT_EQ(t[3], 1);
  EXPECT_EQ(t[45], 0x13);
  EXPECT_EQ(t[121], 2);  // the carrier-cage enclosure block
  EXPECT_EQ(std::accumulate(t.begin(), t.begin() + 250, 0u) % 256, 0u);
  EXPECT_NE(carrier_reg(1, 11), 0);
  // The same reason again keeps the record; an identity save never replaces it.
  save_dovetail_carrier_tray_data(1, 0x13, TRAY_SAVE_FAILURE);
  save_dovetail_carrier_tray_data(1, 0, TRAY_SAVE_IDENTITY);
  EXPECT_EQ(tray(1), t);
  // Writes that reach a protected EEPROM are refused by the part.
  const u8 junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(put_tray_data(1, junk, 0, 4), 1u);  // the bus acknowledges
  EXPECT_EQ(tray(1), t);
  // A later failure whose stored reason may be overwritten replaces it (0x43 -> another).
  {
    auto l = fabric().lock();
    carrier(1).dev->regs[11] = 0;
  }
  save_dovetail_carrier_tray_data(1, 0x43, TRAY_SAVE_FAILURE);
  save_dovetail_carrier_tray_data(1, 0x13, TRAY_SAVE_FAILURE);
  t = tray(1);
  EXPECT_EQ(t[45], 0x13);
  EXPECT_EQ(std::accumulate(t.begin(), t.begin() + 250, 0u) % 256, 0u);
}

TEST_F(cages, the_pic_cage_numbers_its_bays_and_drives_their_leds) {
  ASSERT_EQ(start({.lines = kCages}), 0u);
  i2c_backplane_init();
  u8 regs[BQ_REGISTERS] = {};
  ASSERT_EQ(get_brisq_pic_registers(I2C_BP_PIC_FIRST + 1, regs, BQ_REGISTERS), 1u);
  EXPECT_EQ(regs[BQ_REG_INSTALL], 0x0F);
  EXPECT_STREQ(reinterpret_cast<const char*>(regs + BQ_REG_ID), "Brisq Backplane");
  {
    mrv_guard g;
    drive_params[5].i2c_device_id = static_cast<u8>(I2C_BP_PIC_FIRST + 1);
    drive_params[5].led.DriveControlLed = LED_CTL_FAULT | LED_CTL_ACTIVITY_NONE;
  }
  brisq_set_led_state(5, i2c_led_byte(5));
  auto l = fabric().lock();
  EXPECT_EQ(fabric().backplane_pic(BUS_PIC)->dev->regs[BQ_REG_LED + 1], 0x03);
}

// A transfer never reaches past the device: the NVRAM's 256 bytes, a carrier's 256 registers
// (its tray window at the top), a backplane PIC's 96 (a programming record of 32 bytes written to
// its flash port at 58 runs to 89).
TEST_F(cages, transfers_stop_at_the_end_of_each_device) {
  ASSERT_EQ(start({.lines = kCages}), 0u);
  struct row {
    u32 handle, offset, length, moved;
  } rows[] = {
      {0, 248, 8, 8},  {0, 250, 8, 0},   {0, 257, 0, 0},
      {I2C_BP_CARRIER_FIRST, 248, 8, 8}, {I2C_BP_CARRIER_FIRST, 249, 8, 0},
      {I2C_BP_PIC_FIRST + 1, 0, BQ_REGISTERS, BQ_REGISTERS}, {I2C_BP_PIC_FIRST + 1, 88, 8, 8},
      {I2C_BP_PIC_FIRST + 1, 89, 8, 0},
      {I2C_BP_PIC_FIRST + 1, 8, 0xFFFFFFF9u, 0},
  };
  for (const row& r : rows) {
    // Rows longer than the buffer must be refused before a byte moves.
    u8 buf[BQ_REGISTERS] = {};
    EXPECT_EQ(i2c_backplane_read_device(r.handle, r.offset, r.length, buf), r.moved)
        << r.handle << " " << r.offset;
  }
}

// Lying device data: every read is checked against the bytes held.
TEST(bounded_reader_cases, lying_lengths_sums_and_images_are_refused) {
  u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 0xE4};
  struct row {
    const char* name;
    u32 offset;
    u32 length;
    bool fits;
  } rows[] = {
      {"inside", 0, 8, true},
      {"one past the end", 1, 8, false},
      {"length wraps u32", 4, 0xFFFFFFFF, false},
      {"offset past the end", 9, 0, false},
      {"empty at the end", 8, 0, true},
  };
  for (const row& r : rows) {
    bounded_reader b(data, sizeof data);
    u8 out[16] = {0xAA};
    EXPECT_EQ(b.fits(r.offset, r.length), r.fits) << r.name;
    if (r.length <= sizeof out) {
      EXPECT_EQ(b.copy(r.offset, r.length, out), r.fits) << r.name;
      EXPECT_EQ(b.failed(), !r.fits) << r.name;
    }
  }
  bounded_reader b(data, sizeof data);
  EXPECT_EQ(b.sum8(0, 8), 0);        // a record whose checksum holds
  EXPECT_EQ(b.sum8(0, 7) != 0, true);  // and one cut short does not
  EXPECT_EQ(b.be16_at(7), 0);
  EXPECT_TRUE(b.failed());
  // An image record that runs off the end of its text is not followed.
  const char hex[] = ":10180";
  bounded_reader h(reinterpret_cast<const u8*>(hex), sizeof hex - 1);
  u8 v = 0;
  EXPECT_TRUE(h.hex_byte(1, &v));
  EXPECT_EQ(v, 0x10);
  EXPECT_FALSE(h.hex_byte(5, &v));
  EXPECT_EQ(h.find(1, ':'), h.size());
  bounded_reader none(nullptr, 100);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.u8_at(0), 0);
}

// Backplane and PIC data that lies, read by the controller's own start-up: each row changes the
// virtual devices before the controller starts and names what the controller must say and keep.
struct lie_row {
  const char* name;
  void (*lie)(std::vector<u8>& nvram, emu::i2c_regdev& pic);
  const char* alert;
  u8 carrier_bays;    // the carrier cage's bay count the controller keeps
  u8 carrier_bay_2;   // the bay number of the carrier cage's third slot
  u8 pic_box_number;  // the box number the PIC cage keeps
};
// The virtual backplane NVRAM sums to 0 through byte 127; each lie that is not about the sum
// keeps it.
const lie_row kLies[] = {
    {"a checksum that does not hold", [](std::vector<u8>& n, emu::i2c_regdev&) { n[127] ^= 1; },
     "discover_sas_backplanes: group 0 backplane checksum not valid.  Assuming 6G SAS", 4, 3, 2},
    {"a bay count of 9",
     [](std::vector<u8>& n, emu::i2c_regdev&) {
       n[5] = 9;
       n[127] = static_cast<u8>(n[127] - 5);
     },
     "init_i2c_enclosure: Bad bay count -- internal_sig_grp_index = 0 bay_count = 9", 4, 3, 2},
    {"a backplane ID below the valid range",
     [](std::vector<u8>& n, emu::i2c_regdev&) {
       n[2] = 0;
       n[3] = 0x10;
       n[127] = static_cast<u8>(n[127] - 14);
     },
     "discover_sas_backplanes: group 0 backplane ID not valid.  Assuming 6G SAS", 4, 3, 2},
    {"a bay table that numbers the third slot 7",
     [](std::vector<u8>& n, emu::i2c_regdev&) {
       n[38] = 7;
       n[127] = static_cast<u8>(n[127] - 4);
     },
     nullptr, 4, 7, 2},
    {"a PIC box number of 9", [](std::vector<u8>&, emu::i2c_regdev& p) { p.regs[6] = 9; },
     "Backplane PIC for box index 1 reports an invalid box number of 9", 4, 3, 0},
    {"a PIC ID string without its end",
     [](std::vector<u8>&, emu::i2c_regdev& p) {
       for (u32 i = 16; i < 32; ++i) p.regs[i] = 'Q';
     },
     nullptr, 4, 3, 2},
};

class lying_cages : public i2c_machine, public ::testing::WithParamInterface<size_t> {};

TEST_P(lying_cages, degrade_the_cage_and_are_never_followed) {
  const lie_row& r = kLies[GetParam()];
  SCOPED_TRACE(r.name);
  ASSERT_EQ(start({.lines = {"cage = carrier 4", "cage = pic 4", "i2c.local_nvram = formatted"},
                   .before_i2c =
                       [&](emu::machine& m) {
                         emu::i2c_fabric& f = m.adapter()->fabric;
                         auto* nv = static_cast<emu::i2c_eeprom*>(f.find(BUS_CARRIERS, 0xA0)->self);
                         r.lie(nv->mem, *f.backplane_pic(BUS_PIC)->dev);
                       }}),
            0u);
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return sas_enclosure[0].present && sas_enclosure[1].present;
      },
      120 * HZ));
  if (r.alert) {
    EXPECT_TRUE(printed(r.alert)) << output();
  }
  mrv_guard g;
  EXPECT_EQ(sas_enclosure[0].bay_count, r.carrier_bays);
  EXPECT_EQ(drive_params[2].phys_bay_in_box, r.carrier_bay_2);
  EXPECT_EQ(sas_enclosure[1].box_on_port, r.pic_box_number);
  EXPECT_EQ(sas_enclosure[1].brisq_pic_product_string[BQ_ID_SIZE - 1], 0) << "the copy keeps its end";
}

INSTANTIATE_TEST_SUITE_P(rows, lying_cages, ::testing::Range<size_t>(0, std::size(kLies)));

}  // namespace

// The I2C start on the virtual boards: engine set-up, topology, discovery of a populated bus,
// recovery of a stuck line at set-up, the legacy interrupt route, and the board without a chip.
#include <regex>

#include "emu/machine/machine.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_ktz.h"
#include "hw/i2c_addresses.h"
#include "hw/platform_chip.h"
#include "i2c_test.h"

namespace {

using i2ctest::i2c_machine;

const std::vector<std::string> kPopulated = {"i2c.bus5 = carriers:2", "i2c.bus6 = nvram",
                                             "i2c.local_nvram = formatted"};

TEST_F(i2c_machine, virtual_board_starts_i2c_and_discovers_every_device) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  EXPECT_TRUE(printed("Init KTZ Orv device\n"));
  EXPECT_TRUE(printed("I2C using Wexil KTZ\n"));
  EXPECT_TRUE(printed("Update topology: Platform uses in-band MUX\n"));
  EXPECT_TRUE(printed("\nBegin discovering i2c devices...\n"));
  EXPECT_TRUE(printed("Including Orv downstream device discovery:\n"));
  // Bus 0: bootstrap, cache NVRAM, SPD, local NVRAM, PIC, two power devices, sensor, mux; bus 5
  // its backplane NVRAM and two carriers, bus 6 a backplane NVRAM.
  EXPECT_TRUE(printed("13 total i2c devices were discovered on i2c bus\n")) << output();
  const std::string out = output();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("Local: Bus=0 Addr=a4 V=N/A Data=([0-9a-f]{2} ){7}[0-9a-f]{2}\n")));
  EXPECT_TRUE(printed("Boot:  Bus=0 Addr=ac V=N/A "));
  EXPECT_TRUE(printed("MUX:   Bus=0 Addr=e0 V=N/A Data=00 00 00 00 00 00 00 00\n"));
  // The SPD's version byte (96, the module kind of the DDR3 fixture) is fetched on its own.
  EXPECT_TRUE(printed("SPD:   Bus=0 Addr=aa V=106   Data="));
  EXPECT_TRUE(printed("DDRT:  Bus=0 Addr=9a V=N/A Data=23 "));  // 35 degrees
  EXPECT_TRUE(printed("Orv:   Bus=5 Addr=d0 "));
  EXPECT_TRUE(printed("Orv:   Bus=5 Addr=d2 "));
  EXPECT_TRUE(printed("Orv:   Bus=6 Addr=a0 V=01-01 "));
  EXPECT_FALSE(printed("Orv:   Bus=7"));
  EXPECT_FALSE(printed("DEBUG ASSERT")) << output();
  EXPECT_FALSE(printed("DBGBREAKPOINT")) << output();
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, SW_RAID_I2C_WORKING);
  EXPECT_EQ(i2c_params2[I2C_DEV_LOCAL_NVRAM].present, 1);
  EXPECT_EQ(i2c_params2[I2C_DEV_MUX].present, 1);
  // Set-up programmed the clock and left the interrupt disabled and the multiplexer released.
  EXPECT_EQ(adapter().chip.divider(), hw::I2C_DIVIDER_100KHZ);
  EXPECT_EQ(adapter().chip.interrupt_enable(), hw::KTZ_ORV_INTERRUPT_DISABLE);
  EXPECT_FALSE(fabric().downstream_joined(5));
  EXPECT_FALSE(fabric().downstream_joined(6));
}

TEST_F(i2c_machine, the_chip_interrupt_also_works_over_the_legacy_line) {
  ASSERT_EQ(start({.lines = kPopulated, .legacy_interrupt = true}), 0u);
  EXPECT_TRUE(printed("13 total i2c devices were discovered on i2c bus\n")) << output();
  EXPECT_FALSE(printed("I2C ACK timed out!"));
  EXPECT_FALSE(adapter().msix_in_use());
}

TEST_F(i2c_machine, a_stuck_data_line_at_set_up_is_freed_by_clock_pulses) {
  const u32 r = start({.lines = kPopulated, .before_i2c = [](emu::machine& m) {
                         emu::i2c_stuck_line s;
                         s.sda = true;
                         s.pulses_to_free = 3;
                         s.freed_by_engine_reset = false;
                         s.freed_by_bus_reset = false;
                         emu::i2c_set_stuck(m.adapter()->fabric, 0, s);
                       }});
  EXPECT_EQ(r, 0u);
  EXPECT_TRUE(printed("I2C lines in use at init!  SDA/SCL = 1. Attempting reset...\n")) << output();
  EXPECT_TRUE(printed("I2C recovered.  whatFixedIt?=4. tryMap=0xf\n")) << output();
  EXPECT_TRUE(printed("i2c regs before: "));
  EXPECT_EQ(transfers().empty(), false);
  EXPECT_TRUE(printed("13 total i2c devices were discovered on i2c bus\n"));
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, SW_RAID_I2C_WORKING);
}

TEST_F(i2c_machine, a_line_that_nothing_frees_fails_the_start) {
  const u32 r = start({.lines = kPopulated, .before_i2c = [](emu::machine& m) {
                         emu::i2c_stuck_line s;
                         s.scl = true;
                         s.pulses_to_free = 0;
                         s.freed_by_engine_reset = false;
                         s.freed_by_bus_reset = false;
                         emu::i2c_set_stuck(m.adapter()->fabric, 0, s);
                       }});
  EXPECT_EQ(r, 1u);
  EXPECT_TRUE(printed("I2C reset did not work! SDA/SCL = ")) << output();
  EXPECT_TRUE(printed("!!! I2C initialization Failed\n"));
  EXPECT_TRUE(printed("I2C initialization failure .. disabling I2C.\n"));
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, 0);
  // Requests after a failed start are refused before any bus activity.
  const nv_device_params p = i2ctest::row(0, hw::I2C_ADDR_LOCAL_NVRAM, 8192, 32, true, 2);
  u8 b[4] = {1, 2, 3, 4};
  log_mark();
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 4, b), 0u);
  EXPECT_TRUE(printed("i2c_err: I2C Has Not Been Initialized Yet!!!\n"));
  EXPECT_TRUE(transfers().empty());
}

TEST_F(i2c_machine, fet_switching_reaches_bus_5_through_the_output_register) {
  ASSERT_EQ(start({.lines = {"i2c.switch = fet", "i2c.bus5 = nvram", "i2c.bus6 = nvram"}}), 0u);
  EXPECT_TRUE(printed("Update topology: Platform uses FET/GPO\n"));
  // Bus 6 has no switch in this topology: its NVRAM is never seen.
  EXPECT_TRUE(printed("Orv:   Bus=5 Addr=a0 "));
  EXPECT_FALSE(printed("Orv:   Bus=6 Addr=a0 "));
  EXPECT_EQ(adapter().chip.output_register(), hw::GPO_IDLE);

  log_mark();
  const nv_device_params p = i2ctest::row(5, hw::I2C_ADDR_BACKPLANE_NVRAM, 256, 8);
  u8 b[4] = {};
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 4, b), 4u);
  EXPECT_EQ(b[0], 1);  // record type of the backplane image
  bool saw_bus5 = false;
  for (const auto& t : transfers()) {
    EXPECT_NE(t.address, hw::I2C_ADDR_MUX);
    if (t.read && t.address == hw::i2c_read_address(hw::I2C_ADDR_BACKPLANE_NVRAM))
      saw_bus5 = t.bus == 5;
  }
  EXPECT_TRUE(saw_bus5);
  EXPECT_EQ(adapter().chip.output_register(), hw::GPO_IDLE);

  // Bus 6: the selection only opens the switch; the device does not answer.
  const nv_device_params q = i2ctest::row(6, hw::I2C_ADDR_BACKPLANE_NVRAM, 256, 8);
  u8 c[4] = {9, 9, 9, 9};
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&q, 0, 4, c), 0u);
  EXPECT_EQ(std::vector<u8>(c, c + 4), std::vector<u8>(4, 0));
}

TEST_F(i2c_machine, stand_alone_ahci_board_runs_without_i2c_and_says_so) {
  ASSERT_EQ(start({.lines = {"board = ahci-6", "ahci = ports=6 subsystem=0xE7A1:0x3C06"}}), 0u);
  EXPECT_TRUE(printed("Error! Unknown HAL device!\n"));
  EXPECT_TRUE(printed("I2C using Wexil KTZ\n"));
  EXPECT_TRUE(printed("HAL I2C bus not detected. \n"));
  EXPECT_EQ(gen_hal_reg.kind, HAL_KIND_NONE);
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, 0);
  forget_output();
  // Every NV access answers "not up" with zeroes, without a debug break each time.
  u8 b[16];
  std::fill(std::begin(b), std::end(b), 0x5A);
  EXPECT_EQ(board_get_local_nv_data(b, 0, 16), 0u);
  EXPECT_EQ(std::vector<u8>(b, b + 16), std::vector<u8>(16, 0));
  EXPECT_TRUE(printed("i2c_err: i2c not up yet. addr=a4, bus=0, rdCnt=16\n")) << output();
  EXPECT_FALSE(printed("Has Not Been Initialized"));
  EXPECT_FALSE(printed("DBGBREAKPOINT"));
  EXPECT_EQ(HAL_API_I2C_ReDiscover(), 0u);
  EXPECT_EQ(printed_count("HAL I2C bus not detected. \n"), 1u);
  u32 pin12 = 0;
  EXPECT_EQ(HAL_API_GPIO_Read_Pin(GPIO_PIN_PLATFORM, &pin12), 0);
  EXPECT_EQ(pin12, GPIO_PLATFORM_NO_CHIP);
}

TEST_F(i2c_machine, chip_stop_forgets_the_engine) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  ASSERT_NE(gen_hal_reg.stop_adapter, nullptr);
  gen_hal_reg.stop_adapter(&gen_hal_reg);
  EXPECT_TRUE(printed("Stopping KTZ... "));
  EXPECT_TRUE(printed("Done\n"));
  EXPECT_EQ(adapter().chip.interrupt_enable(), hw::KTZ_ORV_INTERRUPT_DISABLE);
  forget_output();
  log_mark();
  u8 b[2];
  EXPECT_EQ(board_get_local_nv_data(b, 0, 2), 0u);
  EXPECT_TRUE(printed("i2c_err: i2c not up yet. addr=a4, bus=0, rdCnt=2\n")) << output();
  EXPECT_TRUE(transfers().empty());
}

}  // namespace

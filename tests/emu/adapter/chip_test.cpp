// The platform chip driven through its registers: engine protocol, EEPROM behaviour seen on the
// bus, the multiplexer, line recovery, the block-transfer unit and the host interrupt.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "chip_driver.h"
#include "emu/i2c/images.h"

namespace {

using namespace hw;
using emu::i2c_event;

struct chip_fixture : ::testing::Test {
  emu::i2c_fabric fabric;
  emu::platform_chip chip{fabric};
  chiptest::driver drv{chip};
  emu::i2c_eeprom* local = nullptr;
  emu::i2c_eeprom* cache_nv = nullptr;
  emu::i2c_eeprom* backplane = nullptr;
  emu::i2c_regdev* sensor = nullptr;

  void SetUp() override {
    emu::i2c_eeprom_config big{LOCAL_NVRAM_SIZE, LOCAL_NVRAM_PAGE, 2, 3, 0, 0};
    local = &fabric.add_eeprom(0, I2C_ADDR_LOCAL_NVRAM, big, emu::erased_image(LOCAL_NVRAM_SIZE),
                               "local");
    emu::i2c_eeprom_config small{CACHE_NVRAM_SIZE,     CACHE_NVRAM_PAGE, 1, 3,
                                 CACHE_NVRAM_WRITABLE, CACHE_NVRAM_SIZE};
    cache_nv = &fabric.add_eeprom(0, I2C_ADDR_CACHE_NVRAM, small, emu::build_cache_nvram_image(),
                                  "cache nvram");
    emu::i2c_eeprom_config bp{BACKPLANE_NVRAM_SIZE, BACKPLANE_NVRAM_PAGE, 1, 3, 0, 0};
    backplane = &fabric.add_eeprom(6, I2C_ADDR_BACKPLANE_NVRAM, bp, emu::build_backplane_nvram(),
                                   "backplane nvram");
    sensor = &fabric.add_regdev(0, I2C_ADDR_CACHE_SENSOR, CACHE_SENSOR_SIZE, "sensor");
    sensor->regs[0] = 41;
    drv.setup();
  }

  std::vector<emu::i2c_log_entry> log() { return fabric.log_since(0); }
};

TEST_F(chip_fixture, PageSplitWriteReachesTheDeviceAsTwoChunks) {
  std::vector<u8> data(10);
  std::iota(data.begin(), data.end(), 0x40);
  u64 mark = fabric.log_last_seq();
  ASSERT_EQ(drv.write(I2C_ADDR_LOCAL_NVRAM, 28, 1, LOCAL_NVRAM_PAGE, data), 10u);

  auto writes = emu::i2c_data_writes(fabric.log_since(mark), I2C_ADDR_LOCAL_NVRAM);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, (std::vector<u8>{0x00, 0x1C, 0x40, 0x41, 0x42, 0x43}));
  EXPECT_EQ(writes[1].bytes, (std::vector<u8>{0x00, 0x20, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49}));
  EXPECT_EQ(writes[0].bus, 0);
  // Between the chunks the write cycle refused the configured number of probes.
  auto all = emu::i2c_transfers(fabric.log_since(mark));
  size_t refused = 0;
  for (const auto& t : all) refused += !t.acked;
  EXPECT_EQ(refused, 2u * 3u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), local->mem.begin() + 28));
  EXPECT_EQ(local->commits, 2u);
}

TEST_F(chip_fixture, UnsplitWriteAcrossAPageBoundaryWrapsInsideThePage) {
  std::vector<u8> data(10, 0x5A);
  unsigned probes = 0;
  ASSERT_EQ(drv.write_chunk(I2C_ADDR_LOCAL_NVRAM, 28, 1, data, &probes), 10u);
  EXPECT_EQ(probes, 3u);
  // Bytes 4..9 landed at the start of the page (0..5), not at 32..37.
  for (u32 a = 28; a < 32; ++a) EXPECT_EQ(local->mem[a], 0x5A) << a;
  for (u32 a = 0; a < 6; ++a) EXPECT_EQ(local->mem[a], 0x5A) << a;
  for (u32 a = 32; a < 38; ++a) EXPECT_EQ(local->mem[a], 0xFF) << a;
}

TEST_F(chip_fixture, WritesAndReadsPastTheEndWrapToTheStart) {
  const u8 data[2] = {0x11, 0x22};
  // Offset 0x2003 of an 8 KiB part: the high address bit is not decoded.
  ASSERT_EQ(drv.write(I2C_ADDR_LOCAL_NVRAM, 0x2003, 1, LOCAL_NVRAM_PAGE, data), 2u);
  EXPECT_EQ(local->mem[3], 0x11);
  EXPECT_EQ(local->mem[4], 0x22);
  // A sequential read from the last byte continues at byte 0.
  local->mem[0x1FFF] = 0x99;
  u8 out[3] = {};
  ASSERT_EQ(drv.read(I2C_ADDR_LOCAL_NVRAM, 0x1FFF, 1, out), 3u);
  EXPECT_EQ(out[0], 0x99);
  EXPECT_EQ(out[1], local->mem[0]);
  EXPECT_EQ(out[2], local->mem[1]);
}

TEST_F(chip_fixture, TwoByteOffsetGoesHighByteFirstAndOneByteReadUsesOnlyTheLastByteCommand) {
  local->mem[0x1234] = 0xC3;
  u64 mark = fabric.log_last_seq();
  u8 out[1] = {};
  ASSERT_EQ(drv.read(I2C_ADDR_LOCAL_NVRAM, 0x1234, 1, out), 1u);
  EXPECT_EQ(out[0], 0xC3);
  auto t = emu::i2c_transfers(fabric.log_since(mark));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].bytes, (std::vector<u8>{0x12, 0x34}));
  EXPECT_FALSE(t[0].stopped);  // ended by the repeated start
  EXPECT_EQ(t[1].address, 0xA5);
  ASSERT_EQ(t[1].bytes.size(), 1u);
  EXPECT_FALSE(t[1].byte_acks[0]);  // last byte not acknowledged
}

TEST_F(chip_fixture, AbsentAddressIsNotAcknowledgedAndEveryStepLatchesTheInterrupt) {
  EXPECT_TRUE(drv.cmd(I2C_CMD_START, 0x50));
  EXPECT_FALSE(drv.acked());
  EXPECT_FALSE(drv.errors());
  drv.stop();
  EXPECT_EQ(drv.busy_wait(), 0u);
  EXPECT_EQ(drv.lines(), I2C_LINES_IDLE);
  EXPECT_EQ(drv.timeouts, 0u);  // the start and the stop each raised the completion
  // The removed device behaves the same; a device busy for N probes comes back after N.
  ASSERT_TRUE(emu::i2c_set_faults(fabric, 0, I2C_ADDR_LOCAL_NVRAM, {.removed = true}));
  EXPECT_TRUE(drv.cmd(I2C_CMD_PROBE, I2C_ADDR_LOCAL_NVRAM));
  EXPECT_FALSE(drv.acked());
  drv.stop();
  ASSERT_TRUE(emu::i2c_set_faults(fabric, 0, I2C_ADDR_LOCAL_NVRAM, {.nack_address = 2}));
  for (bool expect : {false, false, true}) {
    drv.cmd(I2C_CMD_PROBE, I2C_ADDR_LOCAL_NVRAM);
    EXPECT_EQ(drv.acked(), expect);
    drv.stop();
  }
}

TEST_F(chip_fixture, LinesReadTwoAfterAnAcknowledgedAddressAndThreeWhenIdle) {
  EXPECT_EQ(drv.lines(), I2C_LINES_IDLE);
  drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_TRUE(drv.acked());
  EXPECT_EQ(drv.lines(), I2C_LINES_HELD);
  EXPECT_TRUE(drv.status() & I2C_STATUS_BUSY);
  drv.stop();
  EXPECT_EQ(drv.lines(), I2C_LINES_IDLE);
  EXPECT_FALSE(drv.status() & I2C_STATUS_BUSY);
}

TEST_F(chip_fixture, NackOfTheLowOffsetByteFailsTheWriteWithoutAStop) {
  ASSERT_TRUE(emu::i2c_set_faults(fabric, 0, I2C_ADDR_LOCAL_NVRAM,
                                  {.nack_write_index = 1, .nack_write_times = 1}));
  const u8 b[1] = {7};
  EXPECT_EQ(drv.write_chunk(I2C_ADDR_LOCAL_NVRAM, 0x10, 1, b), 0u);
  EXPECT_TRUE(fabric.held());  // the HAL leaves the bus held in this case
  EXPECT_EQ(local->mem[0x10], 0xFF);
  // The next start is a repeated start and works.
  EXPECT_EQ(drv.write(I2C_ADDR_LOCAL_NVRAM, 0x10, 1, 32, b), 1u);
  EXPECT_EQ(local->mem[0x10], 7);
}

TEST_F(chip_fixture, NackOfTheReadAddressEndsTheReadBeforeAnyData) {
  ASSERT_TRUE(emu::i2c_set_faults(fabric, 0, I2C_ADDR_LOCAL_NVRAM, {.nack_read_address = 1}));
  u64 mark = fabric.log_last_seq();
  u8 out[2] = {};
  EXPECT_EQ(drv.read(I2C_ADDR_LOCAL_NVRAM, 0, 1, out), 0u);
  auto t = emu::i2c_transfers(fabric.log_since(mark));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].acked);   // write address and offset went through
  EXPECT_FALSE(t[1].acked);  // the repeated start with the read bit did not
  EXPECT_TRUE(t[1].bytes.empty());
  drv.stop();
  EXPECT_EQ(drv.read(I2C_ADDR_LOCAL_NVRAM, 0, 1, out), 2u);  // once only
}

TEST_F(chip_fixture, TwoDevicesOnOneAddressCombineAsTheWiresDo) {
  // A backplane NVRAM on bus 5 answering 0xA8 too, once bus 5 is joined: both acknowledge and
  // the data read is the AND of both parts.
  emu::i2c_eeprom_config cfg{256, 8, 1, 0, 0, 0};
  std::vector<u8> other(256, 0x0F);
  fabric.add_eeprom(5, I2C_ADDR_CACHE_NVRAM, cfg, other, "conflict");
  emu::i2c_device_fill(fabric, 0, I2C_ADDR_CACHE_NVRAM, 0, std::vector<u8>{0x3C});
  u8 out[1];
  ASSERT_EQ(drv.read(I2C_ADDR_CACHE_NVRAM, 0, 0, out), 1u);
  EXPECT_EQ(out[0], 0x3C);
  ASSERT_TRUE(drv.mux_write(MUX_CONNECT_BUS5));
  ASSERT_EQ(drv.read(I2C_ADDR_CACHE_NVRAM, 0, 0, out), 1u);
  EXPECT_EQ(out[0], 0x3C & 0x0F);
}

TEST_F(chip_fixture, WriteCycleOfOneHundredFiftyProbes) {
  ASSERT_TRUE(emu::i2c_set_write_cycle(fabric, 0, I2C_ADDR_LOCAL_NVRAM, 150));
  EXPECT_FALSE(emu::i2c_set_write_cycle(fabric, 0, I2C_ADDR_CACHE_SENSOR, 1));  // not an EEPROM
  const u8 b[1] = {1};
  unsigned probes = 0;
  EXPECT_EQ(drv.write_chunk(I2C_ADDR_LOCAL_NVRAM, 0, 1, b, &probes), 1u);
  EXPECT_EQ(probes, 150u);
}

TEST_F(chip_fixture, CommandsOutOfSequenceSetTheSequenceError) {
  drv.cmd(I2C_CMD_SEND, 0x12);  // no address phase
  EXPECT_TRUE(drv.status() & I2C_STATUS_ERR_SEQUENCE);
  EXPECT_FALSE(drv.acked());
  drv.wr8(I2C_REG_ERR_CLEAR, 0);
  EXPECT_FALSE(drv.errors());
  drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM);
  drv.cmd1(I2C_CMD_RECV);  // receive after a write address
  EXPECT_TRUE(drv.status() & I2C_STATUS_ERR_SEQUENCE);
  drv.stop();
  drv.wr8(I2C_REG_ERR_CLEAR, 0);
  drv.cmd(0x55, 0);  // unknown code
  EXPECT_TRUE(drv.status() & I2C_STATUS_ERR_SEQUENCE);
}

TEST_F(chip_fixture, CacheNvramUpperHalfIsWriteProtected) {
  std::vector<u8> data(8, 0x33);
  EXPECT_EQ(drv.write(I2C_ADDR_CACHE_NVRAM, 0x80, 0, CACHE_NVRAM_PAGE, data), 8u);
  EXPECT_EQ(cache_nv->mem[0x80], 0xFF);  // acknowledged, not stored
  EXPECT_EQ(cache_nv->protected_bytes, 8u);
  EXPECT_EQ(drv.write(I2C_ADDR_CACHE_NVRAM, 0x78, 0, CACHE_NVRAM_PAGE, data), 8u);
  EXPECT_EQ(cache_nv->mem[0x78], 0x33);
}

// ---- multiplexer and FET switch ----

TEST_F(chip_fixture, ReadThroughTheMultiplexerSelectsTheBusAndReleasesIt) {
  u8 out[4] = {};
  // Not selected: the backplane NVRAM on bus 6 does not answer.
  EXPECT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM, 0, 0, out), 0u);
  u64 mark = fabric.log_last_seq();
  ASSERT_TRUE(drv.mux_write(MUX_DISCONNECT_ALL));
  ASSERT_TRUE(drv.mux_write(MUX_CONNECT_BUS6));
  EXPECT_TRUE(fabric.downstream_joined(6));
  EXPECT_FALSE(fabric.downstream_joined(5));
  ASSERT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM, 2, 0, out), 4u);
  ASSERT_TRUE(drv.mux_write(MUX_DISCONNECT_ALL));
  EXPECT_FALSE(fabric.downstream_joined(6));
  EXPECT_EQ(out[0], 0x01);  // backplane id, big-endian
  EXPECT_EQ(out[1], 0x01);

  auto t = emu::i2c_transfers(fabric.log_since(mark));
  std::vector<std::vector<u8>> mux_writes;
  bool read_on_bus6 = false;
  for (const auto& x : t) {
    if (x.address == I2C_ADDR_MUX && !x.bytes.empty()) mux_writes.push_back(x.bytes);
    if (x.address == i2c_read_address(I2C_ADDR_BACKPLANE_NVRAM) && x.acked)
      read_on_bus6 = x.bus == 6;
  }
  EXPECT_EQ(mux_writes, (std::vector<std::vector<u8>>{{0x00}, {0x02}, {0x00}}));
  EXPECT_TRUE(read_on_bus6);
  // Reading the multiplexer back starts directly with the repeated start (no offset).
  u8 ctl[1] = {0xEE};
  EXPECT_EQ(drv.read(I2C_ADDR_MUX, 0, 2, ctl), 1u);
  EXPECT_EQ(ctl[0], 0);
}

TEST_F(chip_fixture, MultiplexerNeedsItsAddressPhase) {
  // A control byte sent without the start and address is a sequence error and changes nothing.
  drv.cmd(I2C_CMD_SEND, MUX_CONNECT_BUS6);
  EXPECT_TRUE(drv.status() & I2C_STATUS_ERR_SEQUENCE);
  drv.stop();
  EXPECT_FALSE(fabric.downstream_joined(6));
  drv.wr8(I2C_REG_ERR_CLEAR, 0);
  EXPECT_TRUE(drv.mux_write(MUX_CONNECT_BUS6));
  EXPECT_TRUE(fabric.downstream_joined(6));
}

TEST_F(chip_fixture, MultiplexerResetLineDisconnectsAndSilencesIt) {
  ASSERT_TRUE(drv.mux_write(MUX_CONNECT_BUS6));
  drv.wr32(CHIP_GPO_CONTROL, GPO_MUX_RESET_LINE);
  EXPECT_FALSE(fabric.downstream_joined(6));
  drv.cmd(I2C_CMD_PROBE, I2C_ADDR_MUX);
  EXPECT_FALSE(drv.acked());
  drv.stop();
  drv.wr32(CHIP_GPO_CONTROL, GPO_IDLE);
  EXPECT_FALSE(fabric.downstream_joined(6));  // comes out of reset with control 0
  EXPECT_TRUE(drv.mux_write(MUX_CONNECT_BUS6));
}

TEST(chip_fet, FetSwitchJoinsOnlyBusFive) {
  emu::i2c_fabric fabric;
  fabric.set_topology(emu::i2c_topology::fet);
  emu::i2c_eeprom_config bp{BACKPLANE_NVRAM_SIZE, BACKPLANE_NVRAM_PAGE, 1, 0, 0, 0};
  fabric.add_eeprom(5, I2C_ADDR_BACKPLANE_NVRAM, bp, emu::build_backplane_nvram(), "bp5");
  fabric.add_eeprom(6, I2C_ADDR_BACKPLANE_NVRAM_ALT, bp, emu::build_backplane_nvram(), "bp6");
  emu::platform_chip chip{fabric};
  chiptest::driver drv{chip};
  drv.setup();
  u8 out[1];
  EXPECT_EQ(drv.read(I2C_ADDR_MUX, 0, 2, out), 0u);  // no multiplexer in this topology
  EXPECT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM, 0, 0, out), 0u);
  drv.wr32(CHIP_GPO_CONTROL, GPO_FET_CONNECT_BUS5);
  EXPECT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM, 0, 0, out), 1u);
  EXPECT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM_ALT, 0, 0, out), 0u);  // bus 6 is unreachable
  drv.wr32(CHIP_GPO_CONTROL, GPO_IDLE);
  EXPECT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM, 0, 0, out), 0u);
}

// ---- stuck lines and recovery ----

TEST_F(chip_fixture, StuckSdaIsFreedByThePulseSequence) {
  emu::i2c_set_stuck(fabric, 0,
                     {.sda = true,
                      .pulses_to_free = 5,
                      .freed_by_engine_reset = false,
                      .freed_by_bus_reset = false});
  EXPECT_EQ(drv.lines(), I2C_LINES_SCL);  // SDA low
  EXPECT_TRUE(drv.status() & I2C_STATUS_BUSY);
  drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_TRUE(drv.status() & I2C_STATUS_ERR_BUS);
  EXPECT_FALSE(drv.acked());

  u64 mark = fabric.log_last_seq();
  unsigned map = drv.recover();
  EXPECT_EQ(map, 0x0Fu);  // stop, engine reset, clear, pulses: the pulses fixed it
  EXPECT_EQ(drv.lines(), I2C_LINES_IDLE);
  EXPECT_FALSE(drv.errors());
  size_t pulses = 0;
  for (const auto& e : fabric.log_since(mark)) pulses += e.kind == i2c_event::clock_pulse;
  EXPECT_EQ(pulses, 5u);
  const u8 b[1] = {0x42};
  EXPECT_EQ(drv.write(I2C_ADDR_LOCAL_NVRAM, 0, 1, 32, b), 1u);
}

TEST_F(chip_fixture, StuckDownstreamBusIsFreedByItsResetLine) {
  ASSERT_TRUE(drv.mux_write(MUX_CONNECT_BUS6));
  fabric.bus(6).stuck = {
      .sda = true, .pulses_to_free = 0, .freed_by_engine_reset = false, .freed_by_bus_reset = true};
  EXPECT_NE(drv.lines(), I2C_LINES_IDLE);
  EXPECT_EQ(drv.recover(), 0x1Fu);  // stage 5, the downstream bus resets
  EXPECT_EQ(drv.lines(), I2C_LINES_IDLE);
  EXPECT_TRUE(fabric.downstream_joined(6));
}

TEST_F(chip_fixture, StuckDownstreamBusIsIsolatedByTheMultiplexerReset) {
  ASSERT_TRUE(drv.mux_write(MUX_CONNECT_BUS7));
  fabric.bus(7).stuck = {.scl = true,
                         .pulses_to_free = 0,
                         .freed_by_engine_reset = false,
                         .freed_by_bus_reset = false};
  EXPECT_EQ(drv.recover(), 0x3Fu);
  EXPECT_EQ(drv.lines(), I2C_LINES_IDLE);  // bus 7 is cut off, bus 0 works
  EXPECT_TRUE(fabric.bus(7).stuck.scl);
}

TEST_F(chip_fixture, HealthyBusRecoversInStageOne) { EXPECT_EQ(drv.recover(), 0x01u); }

TEST_F(chip_fixture, EngineResetFreesALineWhenTheFaultSaysSo) {
  fabric.bus(0).stuck = {
      .sda = true, .pulses_to_free = 0, .freed_by_engine_reset = true, .freed_by_bus_reset = false};
  EXPECT_EQ(drv.recover(), 0x03u);
}

// ---- faults of the engine ----

TEST_F(chip_fixture, InjectedErrorsStayUntilCleared) {
  chip.error_on_next_command(I2C_STATUS_ERR_TIMEOUT);
  drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_EQ(drv.status() & I2C_STATUS_ERR_MASK, I2C_STATUS_ERR_TIMEOUT);
  drv.stop();
  EXPECT_TRUE(drv.errors());
  drv.wr8(I2C_REG_ERR_CLEAR, 0);
  EXPECT_FALSE(drv.errors());
  chip.inject_status_errors(I2C_STATUS_ERR_ARB | I2C_STATUS_BUSY);  // only error bits are taken
  EXPECT_EQ(drv.status() & (I2C_STATUS_ERR_MASK | I2C_STATUS_BUSY), I2C_STATUS_ERR_ARB);
}

TEST_F(chip_fixture, BusyHeldForNPollsAfterAStop) {
  chip.hold_busy_after_stop(12000);
  drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM);
  drv.stop();
  EXPECT_EQ(drv.busy_wait(), 12000u);
  EXPECT_EQ(drv.busy_wait(), 0u);
}

TEST_F(chip_fixture, EngineInResetRefusesCommands) {
  drv.wr8(I2C_REG_LINES, I2C_LINE_RESET_ASSERT);
  drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_TRUE(drv.status() & I2C_STATUS_ERR_RESET);
  drv.wr8(I2C_REG_LINES, I2C_LINE_RELEASE);
  drv.wr8(I2C_REG_ERR_CLEAR, 0);
  drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_TRUE(drv.acked());
}

// ---- host interrupt ----

TEST_F(chip_fixture, InterruptLatchedBeforeEnableIsDeliveredWhenEnabledAndStatusReadClears) {
  EXPECT_EQ(drv.rd32(CHIP_HOST_INT_ENABLE), 0u);  // 0 at reset
  unsigned before = drv.messages;
  drv.wr16(I2C_REG_COMMAND, i2c_command_word(I2C_ADDR_LOCAL_NVRAM, I2C_CMD_START));
  EXPECT_EQ(drv.messages, before);  // nothing while disabled
  EXPECT_FALSE(drv.intx);
  EXPECT_EQ(chip.interrupt_status_peek(), KTZ_ORV_I2C_INT);
  drv.wr32(CHIP_HOST_INT_ENABLE, 1);
  EXPECT_EQ(drv.messages, before + 1);
  EXPECT_EQ(drv.last_vector, CHIP_MSIX_VECTOR);
  EXPECT_TRUE(drv.intx);
  EXPECT_EQ(drv.rd32(CHIP_HOST_INT_STATUS), KTZ_ORV_I2C_INT);
  EXPECT_FALSE(drv.intx);  // the read cleared it
  EXPECT_EQ(drv.rd32(CHIP_HOST_INT_STATUS), 0u);
  // While enabled, the next step is a new edge.
  drv.wr16(I2C_REG_COMMAND, i2c_command_word(I2C_ADDR_LOCAL_NVRAM, I2C_CMD_PROBE));
  EXPECT_EQ(drv.messages, before + 2);
  drv.wr32(CHIP_HOST_INT_ENABLE, 0);
  EXPECT_FALSE(drv.intx);
  EXPECT_EQ(drv.rd32(CHIP_HOST_INT_STATUS), KTZ_ORV_I2C_INT);
}

TEST_F(chip_fixture, StopRaisesNoInterruptSoNothingIsLeftLatched) {
  // Every step the firmware waits for raises the interrupt; the stop it only polls for does
  // not, enabled or not, so a transfer ends with the status clear.
  EXPECT_TRUE(drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM));
  const unsigned before = drv.messages;
  drv.wr8(I2C_REG_COMMAND, I2C_CMD_STOP);
  EXPECT_EQ(chip.interrupt_status_peek(), 0u);
  drv.wr32(CHIP_HOST_INT_ENABLE, KTZ_ORV_INTERRUPT_ENABLE);
  drv.wr8(I2C_REG_COMMAND, I2C_CMD_STOP);
  EXPECT_EQ(drv.messages, before);
  EXPECT_FALSE(drv.intx);
  drv.wr32(CHIP_HOST_INT_ENABLE, KTZ_ORV_INTERRUPT_DISABLE);
  EXPECT_EQ(drv.busy_wait(), 0u);
  EXPECT_EQ(drv.rd32(CHIP_HOST_INT_STATUS), 0u);
}

TEST_F(chip_fixture, SwallowedInterruptTimesOutOnceThenWorks) {
  chip.swallow_interrupts(1);
  EXPECT_FALSE(drv.cmd(I2C_CMD_START, I2C_ADDR_LOCAL_NVRAM));
  EXPECT_EQ(chip.stats().swallowed, 1u);
  EXPECT_TRUE(drv.acked());  // the step itself happened
  EXPECT_EQ(drv.rd32(CHIP_HOST_INT_STATUS), KTZ_ORV_I2C_INT);
  drv.stop();
  drv.wr16(I2C_REG_COMMAND, i2c_command_word(I2C_ADDR_LOCAL_NVRAM, I2C_CMD_PROBE));  // latched
  EXPECT_TRUE(drv.wait());
  EXPECT_EQ(chip.stats().interrupts, 1u);
}

// ---- block-transfer unit and engine 1 ----

TEST_F(chip_fixture, BlockTransferReadsAndWritesOneSensorRegister) {
  auto bte = [&](u8 op, u8 dir, u8 offset, u8 value) {
    drv.wr8(CHIP_BTE_DATA + BTE_DATA_OFFSET, offset);
    drv.wr8(CHIP_BTE_DATA + BTE_DATA_VALUE, value);
    drv.wr8(CHIP_BTE_CONTROL + BTE_CTRL_OP, op);
    drv.wr8(CHIP_BTE_CONTROL + BTE_CTRL_DIRECTION, dir);
    drv.wr8(CHIP_BTE_CONTROL + BTE_CTRL_ADDRESS, i2c_read_address(I2C_ADDR_CACHE_SENSOR));
    EXPECT_TRUE(drv.wait());
    u8 st = drv.rd8(CHIP_BTE_CONTROL + BTE_CTRL_STATUS);
    drv.wr8(CHIP_BTE_CONTROL + BTE_CTRL_STATUS, BTE_STATUS_ACK_CLEAR);
    return st;
  };
  EXPECT_EQ(bte(BTE_OP_READ, BTE_DIRECTION_READ, 0, 0), 0);
  EXPECT_EQ(drv.rd8(CHIP_BTE_DATA + BTE_DATA_OFFSET), 41);
  EXPECT_EQ(bte(BTE_OP_WRITE, BTE_DIRECTION_WRITE, 5, 0x77), 0);
  EXPECT_EQ(sensor->regs[5], 0x77);
  EXPECT_EQ(drv.rd8(CHIP_BTE_CONTROL + BTE_CTRL_STATUS) & BTE_STATUS_BUSY, 0);
  emu::i2c_set_faults(fabric, 0, I2C_ADDR_CACHE_SENSOR, {.removed = true});
  EXPECT_EQ(bte(BTE_OP_READ, BTE_DIRECTION_READ, 0, 0) & BTE_STATUS_NACK, BTE_STATUS_NACK);
  EXPECT_EQ(drv.rd8(CHIP_BTE_CONTROL + BTE_CTRL_STATUS) & BTE_STATUS_NACK, 0);  // cleared by 2
  emu::i2c_set_faults(fabric, 0, I2C_ADDR_CACHE_SENSOR, {});
  chip.bte_error_on_next(false);
  EXPECT_EQ(bte(BTE_OP_READ, BTE_DIRECTION_READ, 0, 0) & BTE_STATUS_ERROR, BTE_STATUS_ERROR);
}

TEST_F(chip_fixture, EngineOneRecoveryIsHarmless) {
  // Engine 1's block overlaps the block-transfer data bytes; its recovery sequence must neither
  // touch the bus nor leave the chip in a state that fails engine 0 or the BTE.
  const u32 e1 = CHIP_I2C_ENGINE_BASE + CHIP_I2C_ENGINE_STRIDE;
  u64 mark = fabric.log_last_seq();
  drv.wr8(e1 + I2C_REG_COMMAND, I2C_CMD_STOP);
  EXPECT_EQ(drv.rd16(e1 + I2C_REG_STATUS) & (I2C_STATUS_BUSY | I2C_STATUS_ERR_MASK), 0);
  drv.wr8(e1 + I2C_REG_LINES, I2C_LINE_RESET_ASSERT);
  drv.wr8(e1 + I2C_REG_LINES, I2C_LINE_RELEASE);
  drv.wr8(e1 + I2C_REG_ERR_CLEAR, 0);
  EXPECT_EQ(drv.rd8(e1 + I2C_REG_LINES), I2C_LINES_IDLE);
  EXPECT_TRUE(fabric.log_since(mark).empty());
  EXPECT_EQ(chip.interrupt_status_peek(), 0u);
  EXPECT_GT(chip.stats().engine1_accesses, 0u);
  EXPECT_EQ(chip.stats().bad_accesses, 0u);
  u8 out[1];
  EXPECT_EQ(drv.read(I2C_ADDR_LOCAL_NVRAM, 0, 1, out), 1u);
}

TEST_F(chip_fixture, UndecodedAccessesAreCounted) {
  EXPECT_EQ(chip.mmio_read(0x800, 4), 0u);
  chip.mmio_write(CHIP_HOST_INT_STATUS, 1, 4);  // read-only
  chip.mmio_write(I2C_REG_STATUS, 0, 2);
  EXPECT_EQ(chip.mmio_read(CHIP_HOST_INT_ENABLE, 2), 0u);
  EXPECT_EQ(chip.stats().bad_accesses, 4u);
}

TEST_F(chip_fixture, SetUpValuesReadBackAndDividerIsKept) {
  EXPECT_EQ(chip.divider(), I2C_DIVIDER_100KHZ);
  EXPECT_EQ(drv.rd8(I2C_REG_SETUP_13), I2C_SETUP_13_VALUE);
  EXPECT_EQ(drv.rd8(I2C_REG_SETUP_11), I2C_SETUP_11_VALUE);
}

}  // namespace

namespace {

// Register traffic on one thread while a test thread reads the log, the contents and the
// statistics and flips device faults: the locks must keep both consistent (run under TSan).
TEST(chip_threads, TrafficAndInspectionConcurrently) {
  emu::i2c_fabric fabric;
  emu::i2c_eeprom_config cfg{hw::LOCAL_NVRAM_SIZE, hw::LOCAL_NVRAM_PAGE, 2, 1, 0, 0};
  fabric.add_eeprom(0, hw::I2C_ADDR_LOCAL_NVRAM, cfg, {}, "local");
  emu::platform_chip chip{fabric};
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    chiptest::driver drv{chip};
    drv.setup();
    std::vector<u8> data(40, 0xA5);
    for (int i = 0; i < 50; ++i) drv.write(hw::I2C_ADDR_LOCAL_NVRAM, 64u * i, 1, 32, data);
    done = true;
  });
  size_t seen = 0;
  while (!done) {
    seen += fabric.log_since(fabric.log_last_seq() > 50 ? fabric.log_last_seq() - 50 : 0).size();
    (void)emu::i2c_device_contents(fabric, 0, hw::I2C_ADDR_LOCAL_NVRAM);
    (void)chip.stats();
    (void)chip.engine_status_peek();
    std::this_thread::yield();
  }
  traffic.join();
  auto mem = emu::i2c_device_contents(fabric, 0, hw::I2C_ADDR_LOCAL_NVRAM);
  EXPECT_EQ(mem[64 * 49 + 39], 0xA5);
  EXPECT_GT(chip.stats().commands, 0u);
}

}  // namespace

// Transfers through the HAL I2C device layer on the virtual board: page splitting, the engine's
// byte protocol as the bus sees it, absent and failing devices, the multiplexer around downstream
// transfers, clipping at the device end, write cycles, the block-transfer unit, lost interrupts,
// and the NVRAM writes deferred under the global lock (also the lockup record's).
#include <cstring>
#include <numeric>

#include "emu/machine/machine.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"
#include "hw/i2c_addresses.h"
#include "hw/platform_chip.h"
#include "i2c_test.h"
#include "kernel/thread.h"
#include "kernel/time.h"

namespace {

using namespace hw;
using i2ctest::i2c_machine;
using i2ctest::row;

const std::vector<std::string> kPopulated = {"i2c.bus5 = carriers:2", "i2c.bus6 = nvram",
                                             "i2c.local_nvram = formatted"};

std::vector<u8> pattern(size_t n, u8 first) {
  std::vector<u8> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<u8> slice(const std::vector<u8>& v, size_t at, size_t n) {
  return std::vector<u8>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

TEST_F(i2c_machine, a_local_nvram_write_is_split_at_its_32_byte_pages) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  log_mark();
  const std::vector<u8> data = pattern(10, 0x40);
  EXPECT_EQ(board_write_local_nv_data(data.data(), 28, 10), 10u);
  const auto writes = data_writes(I2C_ADDR_LOCAL_NVRAM);
  ASSERT_EQ(writes.size(), 2u);
  const auto& a = writes[0].bytes;
  const auto& b = writes[1].bytes;
  // Two offset bytes, high first, then 4 bytes up to the page end and 6 from offset 32.
  EXPECT_EQ(a, (std::vector<u8>{0x00, 28, 0x40, 0x41, 0x42, 0x43}));
  EXPECT_EQ(b, (std::vector<u8>{0x00, 32, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49}));
  const auto image = emu::i2c_device_contents(fabric(), 0, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_EQ(slice(image, 28, 10), data);
  u8 back[10] = {};
  EXPECT_EQ(board_get_local_nv_data(back, 28, 10), 10u);
  EXPECT_EQ(std::vector<u8>(back, back + 10), data);
}

TEST_F(i2c_machine, reads_show_the_byte_protocol_on_the_bus) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  // A one-byte read of a two-offset-byte device at 0x1234: offset bytes 0x12, 0x34, then the
  // repeated start and a single not-acknowledged byte.
  log_mark();
  u8 one = 0;
  EXPECT_EQ(board_get_local_nv_data(&one, 0x1234, 1), 1u);
  std::vector<emu::i2c_transfer> t = transfers();
  size_t i = 0;
  while (i + 1 < t.size() &&
         !(t[i].address == I2C_ADDR_LOCAL_NVRAM && t[i].bytes.size() == 2 && t[i + 1].read))
    ++i;
  ASSERT_LT(i + 1, t.size());
  EXPECT_EQ(t[i].bytes, (std::vector<u8>{0x12, 0x34}));
  EXPECT_FALSE(t[i].stopped);
  ASSERT_EQ(t[i + 1].bytes.size(), 1u);
  EXPECT_FALSE(t[i + 1].byte_acks[0]);
  EXPECT_TRUE(t[i + 1].stopped);

  // The multiplexer is read without an offset: the read address comes first.
  log_mark();
  const nv_device_params mux = row(0, I2C_ADDR_MUX, 1, 1, false);
  u8 control = 0xFF;
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&mux, 0, 1, &control), 1u);
  EXPECT_EQ(control, 0);
  bool read_first = false;
  for (const auto& x : transfers())
    if (x.address == i2c_read_address(I2C_ADDR_MUX))
      read_first = true;
    else if (x.address == I2C_ADDR_MUX && !x.bytes.empty())
      read_first = false;
  EXPECT_TRUE(read_first);
}

TEST_F(i2c_machine, register_devices_take_one_chunk_and_the_multiplexer_one_byte_at_a_time) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  log_mark();
  const std::vector<u8> regs = pattern(40, 1);
  EXPECT_EQ(board_write_cache_pic_nv_data(regs.data(), 10, 40), 40u);
  const auto pic = data_writes(I2C_ADDR_CACHE_PIC);
  ASSERT_EQ(pic.size(), 1u);
  EXPECT_EQ(pic[0].bytes.size(), 41u);  // offset + 40 bytes, no page split

  log_mark();
  const nv_device_params mux = row(0, I2C_ADDR_MUX, 2, 1, false);
  const u8 two[2] = {MUX_CONNECT_BUS5, MUX_DISCONNECT_ALL};
  EXPECT_EQ(HAL_API_I2C_Direct_Write(&mux, 0, 2, two), 2u);
  std::vector<std::vector<u8>> seen;
  for (const auto& t : data_writes(I2C_ADDR_MUX)) seen.push_back(t.bytes);
  // Each control byte right after the address phase, with no offset byte.
  EXPECT_EQ(seen, (std::vector<std::vector<u8>>{{MUX_CONNECT_BUS5}, {MUX_DISCONNECT_ALL}}));
}

TEST_F(i2c_machine, a_downstream_read_selects_the_multiplexer_channel_and_releases_it) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  log_mark();
  const nv_device_params p = row(6, I2C_ADDR_BACKPLANE_NVRAM, 256, 8);
  u8 b[8] = {};
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 8, b), 8u);
  const auto image = emu::i2c_device_contents(fabric(), 6, I2C_ADDR_BACKPLANE_NVRAM);
  EXPECT_EQ(std::vector<u8>(b, b + 8), slice(image, 0, 8));
  std::vector<std::vector<u8>> mux;
  for (const auto& t : data_writes(I2C_ADDR_MUX)) mux.push_back(t.bytes);
  // Select: all off, then bus 6; deselect (bus 0): all off only.
  EXPECT_EQ(mux, (std::vector<std::vector<u8>>{{0}, {MUX_CONNECT_BUS6}, {0}}));
  bool on_bus6 = false;
  for (const auto& t : transfers())
    if (t.read && t.address == i2c_read_address(I2C_ADDR_BACKPLANE_NVRAM)) on_bus6 = t.bus == 6;
  EXPECT_TRUE(on_bus6);
  EXPECT_FALSE(fabric().downstream_joined(6));
}

TEST_F(i2c_machine, an_absent_device_reads_as_zeroes_without_a_transfer) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  ASSERT_TRUE(emu::i2c_set_faults(fabric(), 0, I2C_ADDR_DDR_POWER_A, {.removed = true}));
  forget_output();
  log_mark();
  const nv_device_params p = row(0, I2C_ADDR_DDR_POWER_A, 256, 8);
  u8 b[6];
  std::memset(b, 0xA5, sizeof b);
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 6, b), 0u);
  EXPECT_EQ(std::vector<u8>(b, b + 6), std::vector<u8>(6, 0));
  // One presence check of three probes, nothing else.
  size_t probes = 0;
  for (const auto& t : transfers()) {
    EXPECT_EQ(t.address, I2C_ADDR_DDR_POWER_A);
    EXPECT_TRUE(t.bytes.empty());
    ++probes;
  }
  EXPECT_EQ(probes, 3u);
  EXPECT_EQ(i2c_params2[9].present, 0);
  EXPECT_FALSE(printed("I2C not working!"));
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, SW_RAID_I2C_WORKING);
}

TEST_F(i2c_machine, the_local_nvram_is_tried_even_when_absent_and_i2c_recovers_later) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  ASSERT_TRUE(emu::i2c_set_faults(fabric(), 0, I2C_ADDR_LOCAL_NVRAM, {.removed = true}));
  forget_output();
  u8 b[4];
  EXPECT_EQ(board_get_local_nv_data(b, 0, 4), 0u);
  EXPECT_EQ(printed_count("Enter i2c_reset_engine."), 1u) << output();  // attempted once
  EXPECT_TRUE(
      printed("I2C not working! Handle= 0x7. Address= 0xa4. RetLength=0. wrCnt=0. rdCnt=4.\n"))
      << output();
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, 0);
  ASSERT_TRUE(emu::i2c_set_faults(fabric(), 0, I2C_ADDR_LOCAL_NVRAM, {}));
  EXPECT_EQ(board_get_local_nv_data(b, 0, 4), 4u);
  EXPECT_TRUE(printed("Re-enabling i2c_working feature\n"));
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, SW_RAID_I2C_WORKING);
}

TEST_F(i2c_machine, a_refused_offset_byte_ends_the_write_without_a_stop) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  // Index 1 = the low offset byte of the two-byte-offset local NVRAM, refused three times.
  ASSERT_TRUE(emu::i2c_set_faults(fabric(), 0, I2C_ADDR_LOCAL_NVRAM,
                                  {.nack_write_index = 1, .nack_write_times = 3}));
  forget_output();
  log_mark();
  const u8 data[2] = {1, 2};
  EXPECT_EQ(board_write_local_nv_data(data, 100, 2), 0u);
  size_t refused = 0;
  for (const auto& t : transfers()) {
    if (t.read || t.address != I2C_ADDR_LOCAL_NVRAM || t.bytes.size() != 2) continue;
    EXPECT_FALSE(t.byte_acks[1]);
    EXPECT_FALSE(t.stopped);
    ++refused;
  }
  EXPECT_EQ(refused, 3u);  // three attempts
  EXPECT_TRUE(printed("i2c_err: bad write to device 0xa4\n"));
  EXPECT_TRUE(printed("I2C not working! Handle= 0x7."));
}

TEST_F(i2c_machine, writes_past_the_device_end_are_clipped_never_wrapped) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  const auto before = emu::i2c_device_contents(fabric(), 0, I2C_ADDR_CACHE_NVRAM);
  const nv_device_params p = row(0, I2C_ADDR_CACHE_NVRAM, 256, 8);
  const std::vector<u8> data = pattern(10, 0x70);
  // A pass-through request straight to the HAL, past the end of the part (its upper half is
  // write-protected, so only the wrap to offset 0 could change anything).
  forget_output();
  EXPECT_EQ(HAL_API_I2C_Direct_Write(&p, 250, 10, data.data()), 6u);
  EXPECT_TRUE(
      printed("Attempt to write beyond device for handle 3! Request=10. offset=250. Actual=256\n"))
      << output();
  const auto after = emu::i2c_device_contents(fabric(), 0, I2C_ADDR_CACHE_NVRAM);
  EXPECT_EQ(slice(after, 0, 8), slice(before, 0, 8));  // nothing wrapped to the start
  EXPECT_FALSE(printed("I2C not working!"));

  log_mark();
  EXPECT_EQ(HAL_API_I2C_Direct_Write(&p, 256, 4, data.data()), 0u);
  for (const auto& t : transfers()) EXPECT_TRUE(t.bytes.empty());  // probes only
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, SW_RAID_I2C_WORKING);
}

TEST_F(i2c_machine, a_slow_write_cycle_is_reported_and_one_that_never_ends_fails) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  const u8 v = 0x33;
  ASSERT_TRUE(emu::i2c_set_write_cycle(fabric(), 0, I2C_ADDR_LOCAL_NVRAM, 150));
  forget_output();
  EXPECT_EQ(board_write_local_nv_data(&v, 40, 1), 1u);
  EXPECT_TRUE(
      printed("I2C write exited after 150 iterations of 10 usec. location= 0x28, status=0\n"))
      << output();
  EXPECT_TRUE(printed("DBGBREAKPOINT"));
  EXPECT_FALSE(printed("I2C not working!"));

  // 200 failed probes: the data may not have been stored, so the write does not count.
  ASSERT_TRUE(emu::i2c_set_write_cycle(fabric(), 0, I2C_ADDR_CACHE_NVRAM, 260));
  forget_output();
  EXPECT_EQ(board_write_i2c_device(NV_HANDLE_CACHE_NVRAM, &v, 5, 1), 0u);
  EXPECT_TRUE(
      printed("I2C write exited after 200 iterations of 10 usec. location= 0x5, status=1\n"))
      << output();
  EXPECT_TRUE(printed("I2C not working! Handle= 0x3."));
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, 0);
}

TEST_F(i2c_machine, the_sensor_goes_through_the_block_transfer_unit) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  const nv_device_params p = row(0, I2C_ADDR_CACHE_SENSOR, 256, 1, false);
  u8 t = 0;
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 1, &t), 1u);
  EXPECT_EQ(t, 35);
  const u8 limit = 70;
  EXPECT_EQ(HAL_API_I2C_Direct_Write(&p, 2, 1, &limit), 1u);
  EXPECT_EQ(emu::i2c_device_contents(fabric(), 0, I2C_ADDR_CACHE_SENSOR)[2], limit);
  u8 two[2];
  forget_output();
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 2, two), 0u);
  EXPECT_TRUE(printed("BTE hasn't implemented multi byte read!\n"));

  // A failed block transfer recovers engine 1, whose registers overlap the block-transfer data:
  // those accesses are harmless (engine 1 reads idle and has no bus), and the retry succeeds.
  const u64 bad = adapter().chip.stats().bad_accesses;
  adapter().chip.bte_error_on_next(false);
  forget_output();
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 1, &t), 1u);
  EXPECT_TRUE(printed("BTE error on read! ack=0x0. status=0x4\n")) << output();
  EXPECT_TRUE(printed("I2C recovered.  whatFixedIt?=1. tryMap=0x1\n"));
  EXPECT_EQ(t, 35);
  EXPECT_EQ(adapter().chip.stats().bad_accesses, bad);
  EXPECT_GT(adapter().chip.stats().engine1_accesses, 0u);
}

TEST_F(i2c_machine, a_lost_interrupt_costs_one_500_tick_wait_and_the_transfer_goes_on) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  adapter().chip.swallow_interrupts(1);
  forget_output();
  const u64 t0 = jiffies_get();
  u8 b[4] = {};
  EXPECT_EQ(board_get_local_nv_data(b, 0, 4), 4u);
  EXPECT_GE(jiffies_get() - t0, 500u);
  EXPECT_LT(jiffies_get() - t0, 600u);
  EXPECT_TRUE(printed("I2C ACK timed out!\n"));
  EXPECT_TRUE(
      printed("DEBUG ASSERT: OS_ReadRegisterUlong(NULL, pHal->hint.ints.host_int_enable) == "
              "KTZ_ORV_INTERRUPT_DISABLE"));
  const auto image = emu::i2c_device_contents(fabric(), 0, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_EQ(std::vector<u8>(b, b + 4), slice(image, 0, 4));
}

TEST_F(i2c_machine, a_local_nvram_write_under_the_global_lock_is_deferred_then_flushed) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  // A pattern in the phy-settings area, which nothing reads while the test runs (the firmware's
  // threads read other fields of the live image meanwhile).
  for (u32 i = lnv::sas_phy_settings.offset;
       i < lnv::sas_phy_settings.offset + lnv::sas_phy_settings.size; ++i)
    local_nvram_contents[i] = static_cast<u8>(i * 7);
  forget_output();
  log_mark();
  OS_int_global_disable();
  EXPECT_EQ(I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), LOCAL_NVRAM_IMAGE_SIZE);
  EXPECT_EQ(i2c_writes_pending.total_count, 1);
  EXPECT_EQ(i2c_writes_pending.local_pending, 1);
  EXPECT_EQ(I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), LOCAL_NVRAM_IMAGE_SIZE);
  EXPECT_EQ(i2c_writes_pending.total_count, 1);
  u8 b[2];
  EXPECT_EQ(board_get_local_nv_data(b, 0, 2), 0u);
  // Neither another device nor a drive cage is reachable under the lock.
  const u8 v = 1;
  EXPECT_EQ(board_write_i2c_device(NV_HANDLE_SPD, &v, 200, 1), 0u);
  const nv_device_params cage = row(5, I2C_ADDR_CARRIER_FIRST, 32, 32, false);
  EXPECT_EQ(HAL_API_I2C_Direct_Write(&cage, 0, 1, &v), 0u);
  OS_int_global_enable();
  EXPECT_TRUE(printed("DONT CALL I2C READ WITH INTS DISABLED!\n"));
  EXPECT_TRUE(printed("i2c_err: bad deferral. status = 2\n"));
  EXPECT_TRUE(printed("Dovetail carrier access called with INTS disabled! addr=0xd0\n"));
  EXPECT_TRUE(transfers().empty());  // nothing touched the bus under the lock

  // A read with interrupts enabled does not swallow the pending write.
  EXPECT_EQ(board_get_local_nv_data(b, 0, 2), 2u);
  EXPECT_EQ(i2c_writes_pending.local_pending, 1);

  process_deferred_i2c_writes();
  EXPECT_TRUE(printed("Background/flush local i2c...\n"));
  EXPECT_TRUE(printed("processing deferred i2c write for addr 0xa4. total_count=1\n"));
  EXPECT_EQ(i2c_writes_pending.total_count, 0);
  EXPECT_EQ(i2c_writes_pending.local_pending, 0);
  const auto image = emu::i2c_device_contents(fabric(), 0, I2C_ADDR_LOCAL_NVRAM);
  // The image is stored from byte 6 on (the first six bytes are the device's own), with its
  // checksums filled into the caller's copy.
  constexpr size_t kStored = 6;
  EXPECT_EQ(slice(image, kStored, LOCAL_NVRAM_IMAGE_SIZE - kStored),
            std::vector<u8>(local_nvram_contents + kStored,
                            local_nvram_contents + LOCAL_NVRAM_IMAGE_SIZE));
  forget_output();
  process_deferred_i2c_writes();
  EXPECT_FALSE(printed("Background/flush"));
}

TEST_F(i2c_machine, a_cache_nvram_write_under_the_lock_is_flushed_by_the_bus_reset) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  for (u32 i = 0; i < NVRAM_SIZE_CACHE_USABLE; ++i)
    cache_nvram_contents[i] = static_cast<u8>(0x80 + i);
  OS_int_global_disable();
  EXPECT_EQ(I2C_WriteDevice(NV_DEVICE_CACHE_NVRAM, cache_nvram_contents), NVRAM_SIZE_CACHE_USABLE);
  OS_int_global_enable();
  EXPECT_EQ(i2c_writes_pending.cache_pending, 1);
  forget_output();
  HAL_API_I2C_Reset_Bus(7, 500);
  EXPECT_TRUE(printed("Background/flush cache i2c...\n"));
  EXPECT_EQ(i2c_writes_pending.total_count, 0);
  const auto image = emu::i2c_device_contents(fabric(), 0, I2C_ADDR_CACHE_NVRAM);
  EXPECT_EQ(slice(image, 0, NVRAM_SIZE_CACHE_USABLE),
            std::vector<u8>(cache_nvram_contents, cache_nvram_contents + NVRAM_SIZE_CACHE_USABLE));
  EXPECT_FALSE(printed("DEBUG ASSERT"));
}

TEST_F(i2c_machine, the_lockup_record_reaches_the_local_nvram) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  nvram_init_complete = 1;
  startup_complete = 1;
  EXPECT_FALSE(run_may_lock_up([] { HAL_LockUp(0x42, 7, nullptr, "fn", "file.cpp", 1); }));
  // The stopper flushes the write that the save made under the lock once it has dropped it.
  const u32 code_at = lnv::last_lockup_context.offset + lnv::LOCKUP_CODE_AT;
  (void)ztest::wait_for(
      [&] { return emu::i2c_device_contents(fabric(), 0, I2C_ADDR_LOCAL_NVRAM)[code_at] == 0x42; },
      30 * HZ);
  const auto image = emu::i2c_device_contents(fabric(), 0, I2C_ADDR_LOCAL_NVRAM);
  EXPECT_EQ(image[code_at], 0x42);
  EXPECT_EQ(image[lnv::error_log.offset + ERRLOG_CODE], 0x42);
  EXPECT_TRUE(printed("Background/flush local i2c...\n"));
  EXPECT_EQ(i2c_writes_pending.total_count, 0);
}

TEST_F(i2c_machine, a_row_outside_the_table_is_tried_through_a_temporary_record) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  forget_output();
  const nv_device_params p = row(3, 0x50, 256, 8);
  u8 b[2] = {7, 7};
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&p, 0, 2, b), 0u);
  EXPECT_TRUE(printed("No match found in table.  Attempting to talk to device anyways..\n"));
  EXPECT_EQ(b[0], 0);
  // Bus 0 / 0xA4 resolves to the table entry itself.
  forget_output();
  const nv_device_params q = row(0, I2C_ADDR_LOCAL_NVRAM, 8192, 32, true, 2);
  i2c_params2[I2C_DEV_LOCAL_NVRAM].present = 0;
  EXPECT_EQ(HAL_API_I2C_Direct_Read(&q, 0, 2, b), 2u);
  EXPECT_FALSE(printed("No match"));
  EXPECT_EQ(i2c_params2[I2C_DEV_LOCAL_NVRAM].present, 1);
}

TEST_F(i2c_machine, bus_reset_pulses_the_line_for_the_asked_time) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  log_mark();
  // Idle and 5 ms (one tick), the pulse of 500 ms (51 ticks), idle and 5 ms again.
  // (The start-up resets the buses of the drive cages itself: only this reset is counted.)
  const u64 seq = fabric().log_last_seq();
  const u64 t0 = jiffies_get();
  HAL_API_I2C_Reset_Bus(7, 500);
  EXPECT_EQ(jiffies_get() - t0, 1u + 51u + 1u);
  size_t resets = 0;
  for (const auto& e : fabric().log_since(seq))
    if (e.kind == emu::i2c_event::bus_reset && e.bus == 7) ++resets;
  EXPECT_EQ(resets, 1u);
  EXPECT_EQ(adapter().chip.output_register(), GPO_IDLE);
  // A bus the multiplexer topology does not reset: the register only goes idle.
  const u64 t1 = jiffies_get();
  HAL_API_I2C_Reset_Bus(3, 500);
  EXPECT_EQ(jiffies_get() - t1, 1u);
}

TEST_F(i2c_machine, console_scan_lists_the_devices_of_the_current_bus) {
  ASSERT_EQ(start({.lines = kPopulated}), 0u);
  forget_output();
  EXPECT_EQ(HAL_API_I2C_Scan(), 0u);
  EXPECT_TRUE(printed("\nBegin SCANNING for i2c devices...\n"));
  EXPECT_TRUE(printed("Other: Bus=255 Addr=a4 "));
  EXPECT_TRUE(printed("9 total i2c devices were discovered on this i2c bus\n\n")) << output();
  forget_output();
  EXPECT_EQ(HAL_API_I2C_ReDiscover(), 0u);
  EXPECT_TRUE(printed("13 total i2c devices were discovered on i2c bus\n"));
}

}  // namespace

// The local NVRAM on the virtual board: start-up reads, the factory default and upgrades, the
// write rules (skip unchanged, checksums, byte 4095, redundant copy, deferral, retry after a
// failed write), the console group and the lockup record across a restart.
#include <string>
#include <vector>

#include "firmware/nvram/lockup_log.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"
#include "firmware/runtime/utils.h"
#include "nvram_fixture.h"

namespace nvtest {
namespace {

using local_nvram_test = nvram_test;

TEST_F(local_nvram_test, erased_part_boots_with_a_fixup_and_the_next_boot_reads_it_cleanly) {
  local_device() = emu::erased_image(hw::LOCAL_NVRAM_SIZE);
  ASSERT_EQ(I2C_Init_Tolvan(), 0u);
  std::string out = fresh();
  EXPECT_NE(out.find("I2C_Init: Local NVRAM not accessible!!!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Updating slot.  Was 0\n"), std::string::npos) << out;
  // The fix-up stored a checksummed image; the bytes the firmware never writes stay erased.
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), 1u);
  expect_sealed(local_device());
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(local_device()[i], 0xFF);
  EXPECT_EQ(local_device()[644], 31);
  EXPECT_EQ(local_device()[647], 7);

  restart();
  ASSERT_EQ(I2C_Init_Tolvan(), 0u);
  out = fresh();
  EXPECT_EQ(out.find("not accessible"), std::string::npos) << out;
  EXPECT_EQ(out.find("Updating slot"), std::string::npos) << out;
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), 1u);
  EXPECT_EQ(lnv_pci_slot(), 31);
}

TEST_F(local_nvram_test, unreadable_image_is_rebuilt_to_the_factory_default_once) {
  local_device() = emu::erased_image(hw::LOCAL_NVRAM_SIZE);
  local_nvram_init();
  std::string out = fresh();
  EXPECT_NE(out.find("Unable to real Local NVRAM.  Returning to factory default state\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(lnv_version_major(), 2);
  EXPECT_EQ(lnv_version_minor(), 0);
  EXPECT_EQ(local_device()[1613], 0xDE);
  EXPECT_EQ(local_device()[644], 31);
  expect_sealed(local_device());
  const u32 writes = device_writes(NV_HANDLE_LOCAL_NVRAM);
  EXPECT_GE(writes, 1u);

  restart();
  local_nvram_init();
  out = fresh();
  EXPECT_EQ(out.find("Unable to real"), std::string::npos) << out;
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), writes);
  EXPECT_EQ(local_nvram_moved_pci_slot(), 0u);
}

// Images that fail the read check: the caller's buffer keeps bytes 0..5 and is zero from byte 6.
struct bad_image {
  const char* name;
  void (*spoil)(std::vector<u8>& device);
  const char* message;  // or null
};
void PrintTo(const bad_image& b, std::ostream* os) { *os << b.name; }

class local_nvram_bad_read : public nvram_test, public ::testing::WithParamInterface<bad_image> {};

TEST_P(local_nvram_bad_read, fails_and_zeroes_from_byte_6) {
  GetParam().spoil(local_device());
  const std::vector<u8> before = local_device();
  u8 buffer[LOCAL_NVRAM_IMAGE_SIZE];
  std::memset(buffer, 0x5A, sizeof buffer);
  EXPECT_EQ(I2C_ReadDevice(NV_DEVICE_LOCAL_NVRAM, buffer), 0u);
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(buffer[i], before.size() > i ? before[i] : 0x5A) << i;
  for (u32 i = 6; i < LOCAL_NVRAM_IMAGE_SIZE; ++i) ASSERT_EQ(buffer[i], 0) << i;
  const std::string out = fresh();
  if (GetParam().message) {
    EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
  }
}

const bad_image bad_images[] = {
    {"byte_4095_not_zero", [](std::vector<u8>& d) { d[4095] = 1; }, nullptr},
    {"image_sum_wrong", [](std::vector<u8>& d) { d[2000] ^= 0x10; }, nullptr},
    {"hal_sum_wrong", [](std::vector<u8>& d) { d[100] ^= 0x01; },
     "local nvram HAL area checksum is bad\n"},
    {"short_device", [](std::vector<u8>& d) { d.resize(4000); }, nullptr},
};
INSTANTIATE_TEST_SUITE_P(images, local_nvram_bad_read, ::testing::ValuesIn(bad_images),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(local_nvram_test, redundant_copy_is_written_and_stands_in_for_a_bad_primary) {
  info.redundant_local_nvram = 1;
  ASSERT_EQ(I2C_ReadDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), LOCAL_NVRAM_IMAGE_SIZE);
  lnv_set_global_config_sig(0x12345678);
  EXPECT_EQ(I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents),
            2 * LOCAL_NVRAM_IMAGE_SIZE);
  expect_sealed(local_device(), 0);
  expect_sealed(local_device(), LOCAL_NVRAM_IMAGE_SIZE);
  EXPECT_EQ(nv_le32(local_device().data() + 4096 + 260), 0x12345678u);

  // A primary with a bad HAL block reads from the copy, with the primary's first six bytes.
  local_device()[0] = 0xA1;
  local_device()[20] ^= 0xFF;
  restart();
  EXPECT_EQ(I2C_ReadDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), LOCAL_NVRAM_IMAGE_SIZE);
  EXPECT_EQ(local_nvram_contents[0], 0xA1);
  EXPECT_EQ(local_nvram_contents[20], local_device()[4096 + 20]);
  EXPECT_EQ(lnv_global_config_sig(), 0x12345678u);
  EXPECT_NE(fresh().find("local nvram HAL area checksum is bad\n"), std::string::npos);
}

TEST_F(local_nvram_test, same_setting_twice_writes_once_and_every_write_is_sealed) {
  I2C_Init_Tolvan();
  const u32 base = device_writes(NV_HANDLE_LOCAL_NVRAM);
  EXPECT_EQ(cli("set_forced_qnr_mode", {"1"}), 0);
  EXPECT_EQ(cli("set_forced_qnr_mode", {"1"}), 0);
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), base + 1);
  EXPECT_TRUE(lnv_forced_qnr_mode());
  EXPECT_EQ(nv_le32(local_device().data() + 12) & lnv::MORE_FORCED_QNR, lnv::MORE_FORCED_QNR);
  expect_sealed(local_device());
  EXPECT_NE(fresh().find("   Force QNR Mode is ON.\n"), std::string::npos);

  // Byte 4095 of the working image is forced back to 0 by the write.
  local_nvram_contents[4095] = 0x77;
  EXPECT_EQ(cli("set_override_sas_speed", {"1"}), 0);
  EXPECT_EQ(local_nvram_contents[4095], 0);
  expect_sealed(local_device());
  EXPECT_EQ(cli("set_override_sas_speed", {}), -1);
  EXPECT_NE(fresh().find("   Usage: local_nvram set_override_sas_speed <0|1>\n"),
            std::string::npos);
}

TEST_F(local_nvram_test, failed_write_is_retried_by_an_identical_write) {
  I2C_Init_Tolvan();
  const u32 base = device_writes(NV_HANDLE_LOCAL_NVRAM);
  const u8 level = 3;
  fail_next_writes(NV_HANDLE_LOCAL_NVRAM, 1);
  lnv_set8(lnv::tdp_level, level);
  EXPECT_EQ(I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), 0u);
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), base);
  EXPECT_EQ(I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), LOCAL_NVRAM_IMAGE_SIZE);
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), base + 1);
  EXPECT_EQ(local_device()[30], level);

  // The same through local_nvram_write: -1 first, then the retry reaches the device.
  const u8 flags = 0x21;
  fail_next_writes(NV_HANDLE_LOCAL_NVRAM, 1);
  EXPECT_EQ(local_nvram_write(&flags, lnv::nvram_flags.offset, 1), -1);
  lnv_set_nvram_flags(0);
  EXPECT_EQ(local_nvram_write(&flags, lnv::nvram_flags.offset, 1), 0);
  EXPECT_EQ(local_device()[10], flags);
}

TEST_F(local_nvram_test, writes_under_the_lock_are_deferred_and_flushed_once) {
  I2C_Init_Tolvan();
  const u32 base = device_writes(NV_HANDLE_LOCAL_NVRAM);
  {
    mrv_guard g;
    lnv_set_global_config_sig(0xCAFE0001);
    EXPECT_EQ(I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), LOCAL_NVRAM_IMAGE_SIZE);
  }
  EXPECT_EQ(i2c_writes_pending.local_pending, 1);
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), base);
  // The shadow already matches, yet the pending mark makes the flush write.
  process_deferred_i2c_writes();
  EXPECT_EQ(i2c_writes_pending.local_pending, 0);
  EXPECT_EQ(device_writes(NV_HANDLE_LOCAL_NVRAM), base + 1);
  EXPECT_EQ(nv_le32(local_device().data() + 260), 0xCAFE0001u);
  expect_sealed(local_device());
}

TEST_F(local_nvram_test, device_ids_without_an_image_move_nothing) {
  u8 buffer[LOCAL_NVRAM_IMAGE_SIZE] = {};
  EXPECT_EQ(I2C_ReadDevice(0, buffer), 0u);
  EXPECT_EQ(I2C_WriteDevice(0, buffer), 0u);
  std::string out = fresh();
  EXPECT_NE(out.find("Detected an attempt to read from I2C index 0\n"), std::string::npos);
  EXPECT_NE(out.find("Detected an attempt to write to I2C index 0\n"), std::string::npos);
  for (u32 id : {1u, 5u, 6u, 8u, 9u, 200u}) {
    const std::vector<u8> before = device(id);
    EXPECT_EQ(I2C_ReadDevice(id, buffer), 0u) << id;
    EXPECT_EQ(I2C_WriteDevice(id, buffer), 0u) << id;
    EXPECT_EQ(device(id), before) << id;
  }
  // The manufacturing NVRAM is absent on this board; the SPD image is its first 80 bytes.
  EXPECT_EQ(I2C_ReadDevice(NV_DEVICE_MANUFACTURING, buffer), 0u);
  EXPECT_EQ(I2C_ReadDevice(NV_DEVICE_SPD, buffer), NV_SPD_IMAGE_SIZE);
  EXPECT_EQ(buffer[2], 0x0B);
  // Ranges outside the image are refused.
  EXPECT_EQ(local_nvram_write(buffer, 4090, 7), -1);
  EXPECT_EQ(local_nvram_write(buffer, 5000, 1), -1);
}

TEST_F(local_nvram_test, format_1_is_upgraded_and_a_newer_format_is_kept) {
  std::vector<u8>& d = local_device();
  d[6] = 1;
  d[10] = 0xFF;
  reseal(d);
  local_nvram_init();
  EXPECT_EQ(lnv_version_major(), 2);
  EXPECT_EQ(lnv_nvram_flags(), 0xF3);
  EXPECT_EQ(d[6], 2);

  d[6] = 3;
  d[8] = 5;
  reseal(d);
  restart();
  fresh();
  local_nvram_init();
  EXPECT_NE(fresh().find("Local NVRAM HAL data format 3.5 is higher than the currently supported "
                         "version (2.0)\n"),
            std::string::npos);
  EXPECT_EQ(lnv_version_major(), 3);
}

TEST_F(local_nvram_test, boot_volume_ids_need_32_hex_digits) {
  I2C_Init_Tolvan();
  fresh();
  EXPECT_EQ(cli("pri_boot_vol_id", {"0123456789ABCDEF0123456789ABCDE"}), -1);
  EXPECT_EQ(cli("sec_boot_vol_id", {"0123456789ABCDEF0123456789ABCDEG"}), -1);
  std::string out = fresh();
  EXPECT_NE(out.find("  Usage:  local_nvram pri_boot_vol_id <vol_unique_id>\n"
                     "         (vol_unique_id must be 32 hex digits)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" Primary boot LUN unique_ID        = Unspecified: 0000"), std::string::npos);
  EXPECT_TRUE(is_buffer_zero(lnv_secondary_boot_unit_id(), 16));

  // Set under the lock: the write is deferred until the flush.
  EXPECT_EQ(cli("pri_boot_vol_id", {"00112233445566778899aabbccddeeff"}), 0);
  EXPECT_EQ(lnv_primary_boot_unit_id()[15], 0xFF);
  EXPECT_EQ(i2c_writes_pending.local_pending, 1);
  process_deferred_i2c_writes();
  EXPECT_EQ(local_device()[522 + 1], 0x11);
  EXPECT_NE(fresh().find(" Primary boot LUN unique_ID        = 00112233445566778899AABBCCDDEEFF\n"),
            std::string::npos);
}

TEST_F(local_nvram_test, moved_pci_slot_follows_serial_and_slot) {
  local_nvram_init();
  local_nvram_cli_init();
  EXPECT_EQ(local_nvram_moved_pci_slot(), 0u);
  lnv_host_serial_number()[3] = 'X';
  EXPECT_EQ(local_nvram_moved_pci_slot(), 1u);
  cli("moved_pci_slot");
  EXPECT_NE(fresh().find("Controller has moved PCI slots\n"), std::string::npos);
}

TEST_F(local_nvram_test, a_lockup_record_is_read_back_after_a_restart) {
  I2C_Init_Tolvan();
  startup_complete = 1;
  log_in_local_nvram(0xB5, 0, 0x00012345);
  startup_complete = 0;
  restart();
  ASSERT_EQ(I2C_ReadDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents), LOCAL_NVRAM_IMAGE_SIZE);
  EXPECT_EQ(lnv_last_lockup_code(), 0xB5);
  EXPECT_EQ(nv_le16(lnv_error_log_entry(0) + ERRLOG_CODE), 0xB5);
  EXPECT_EQ(nv_le16(lnv_error_log_entry(0) + ERRLOG_DETAIL_LO), 0x2345);
  EXPECT_EQ(get_last_lockup(), 0xB5);
}

TEST_F(local_nvram_test, complete_start_prints_the_settings_and_registers_the_console) {
  nvram_init_complete = 0;
  nvram_init();
  const std::string out = fresh();
  EXPECT_NE(out.find("Local NVRAM: nv_flags=0x00/0x00000000, cfg_sig=0x00000000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Board Manufacturing Data:\n"), std::string::npos);
  EXPECT_EQ(nvram_init_complete.load(), 1);
  EXPECT_NE(cli_find_command("local_nvram", nullptr, "show_all"), nullptr);
  EXPECT_EQ(cli("show_hal"), 0);
  EXPECT_NE(fresh().find("HAL Local NVRAM:\n"), std::string::npos);
  EXPECT_EQ(cli("show_all"), 0);
  EXPECT_NE(fresh().find("Local NVRAM:\n"), std::string::npos);
}

}  // namespace
}  // namespace nvtest

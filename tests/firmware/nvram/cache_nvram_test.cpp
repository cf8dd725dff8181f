// The cache NVRAM: load with its failures, the one-transfer write rule and its checksum, the
// error log ring, updates, reads under the lock and the console command.
#include <string>
#include <vector>

#include "firmware/runtime/console.h"
#include "firmware/runtime/rtos.h"
#include "nvram_fixture.h"

namespace nvtest {
namespace {

class cache_nvram_test : public nvram_test {
 protected:
  void SetUp() override {
    nvram_test::SetUp();
    std::vector<u8> upper(128);
    for (u32 i = 0; i < upper.size(); ++i) upper[i] = static_cast<u8>(0x80 + i);
    device(NV_HANDLE_CACHE_NVRAM) = emu::build_cache_nvram_image(upper);
    cm.has_nvram = 1;
  }
  std::vector<u8>& dev() { return device(NV_HANDLE_CACHE_NVRAM); }
};

TEST_F(cache_nvram_test, two_writes_of_the_same_contents_make_one_transfer) {
  ASSERT_EQ(cache_nvram_load(), 0);
  cnv_set16(cnv::read_errors, 7);
  cache_nvram_contents[cnv::perm_disabled] = 1;
  EXPECT_EQ(cache_nvram_write(), CACHE_NVRAM_WRITTEN_SIZE);
  EXPECT_EQ(cache_nvram_write(), CACHE_NVRAM_WRITTEN_SIZE);
  EXPECT_EQ(device_writes(NV_HANDLE_CACHE_NVRAM), 1u);
  EXPECT_EQ(sum8(dev(), 0, 128), 0);
  EXPECT_EQ(dev()[0], 7);
  for (u32 i = 128; i < 256; ++i) ASSERT_EQ(dev()[i], static_cast<u8>(0x80 + i - 128)) << i;
}

TEST_F(cache_nvram_test, a_failed_write_is_not_skipped_when_retried) {
  ASSERT_EQ(cache_nvram_load(), 0);
  cache_nvram_contents[cnv::test_flags] = 0x42;
  fail_next_writes(NV_HANDLE_CACHE_NVRAM, 1);
  EXPECT_EQ(cache_nvram_write(), 0u);
  EXPECT_EQ(cache_nvram_write(), CACHE_NVRAM_WRITTEN_SIZE);
  EXPECT_EQ(dev()[cnv::test_flags], 0x42);
}

TEST_F(cache_nvram_test, bad_checksum_loads_zeros_and_keeps_the_upper_half) {
  dev()[5] = 0x33;
  fresh();
  EXPECT_EQ(cache_nvram_load(), 0);
  EXPECT_EQ(cache_nvram_load_status_get(), cnv::LOAD_CHECKSUM_FAILED);
  for (u32 i = 0; i < 128; ++i) ASSERT_EQ(cache_nvram_contents[i], 0) << i;
  EXPECT_EQ(cache_nvram_contents[128], 0x80);
  EXPECT_NE(fresh().find("FAILED: cache NVRAM Checksum Error - NVRAM zeroed out, status:64\n"),
            std::string::npos);
  // The zeroed image goes back with a fresh checksum at the next write.
  EXPECT_EQ(cache_nvram_write(), CACHE_NVRAM_WRITTEN_SIZE);
  EXPECT_EQ(dev()[5], 0);
  EXPECT_EQ(sum8(dev(), 0, 128), 0);
}

TEST_F(cache_nvram_test, unreadable_device_fails_the_load) {
  fail_reads(NV_HANDLE_CACHE_NVRAM, true);
  cache_nvram_contents[cnv::ram_drive_mb] = 9;
  EXPECT_EQ(cache_nvram_load(), -1);
  EXPECT_EQ(cache_nvram_load_status_get() & cnv::LOAD_READ_FAILED, cnv::LOAD_READ_FAILED);
  EXPECT_NE(fresh().find("FAILED: cache NVRAM Read Error, status:0x1\n"), std::string::npos);
  EXPECT_EQ(cnv_get16(cnv::ram_drive_mb), 0);
}

TEST_F(cache_nvram_test, the_log_ring_keeps_one_empty_slot_after_the_newest) {
  std::vector<u32> next;
  for (u32 i = 1; i <= 13; ++i) next.push_back(cache_nvram_log_in({i << 3, i}));
  const std::vector<u32> want{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1};
  EXPECT_EQ(next, want);
  EXPECT_EQ(cnv_log_entry(0).transfer_count, 13u);
  EXPECT_EQ(cnv_log_entry(0).address, 13u << 3);
  EXPECT_EQ(cnv_log_entry(1).transfer_count, 0u);
  EXPECT_EQ(cnv_log_entry(11).transfer_count, 12u);
  EXPECT_EQ(cache_nvram_contents_updated, 1);
}

TEST_F(cache_nvram_test, update_writes_only_what_was_logged) {
  ASSERT_EQ(cache_nvram_load(), 0);
  cache_nvram_update();
  EXPECT_EQ(device_writes(NV_HANDLE_CACHE_NVRAM), 0u);
  cache_nvram_log_in({0x1000, 8});
  cache_nvram_update();
  EXPECT_EQ(device_writes(NV_HANDLE_CACHE_NVRAM), 1u);
  EXPECT_EQ(nv_le32(dev().data() + cnv::error_log + 4), 8u);
  EXPECT_EQ(cache_nvram_contents_updated, 0);

  cache_nvram_clear_error_log();
  EXPECT_EQ(nv_le32(dev().data() + cnv::error_log + 4), 0u);
  EXPECT_EQ(nv_le32(dev().data() + cnv::error_log), 0x1000u);  // addresses stay
}

TEST_F(cache_nvram_test, without_a_module_nvram_nothing_is_written) {
  cm.has_nvram = 0;
  cache_nvram_log_in({0x1000, 8});
  cache_nvram_update();
  EXPECT_EQ(cache_nvram_write(), 0u);
  EXPECT_EQ(device_writes(NV_HANDLE_CACHE_NVRAM), 0u);
}

TEST_F(cache_nvram_test, a_read_under_the_lock_returns_the_last_image_read) {
  ASSERT_EQ(cache_nvram_load(), 0);
  dev()[0] = 0x11;  // changed on the device, not read again
  u8 buffer[CACHE_NVRAM_IMAGE_SIZE];
  {
    mrv_guard g;
    EXPECT_EQ(I2C_ReadDevice(NV_DEVICE_CACHE_NVRAM, buffer), 0u);
  }
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[128], 0x80);
  const std::string out = fresh();
  EXPECT_NE(out.find("Recovering cached cache i2c\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DBGBREAKPOINT at file"), std::string::npos) << out;
}

TEST_F(cache_nvram_test, a_write_under_the_lock_is_deferred_and_flushed) {
  ASSERT_EQ(cache_nvram_load(), 0);
  {
    mrv_guard g;
    cache_nvram_contents[cnv::charging_hours] = 5;
    EXPECT_EQ(cache_nvram_write(), CACHE_NVRAM_WRITTEN_SIZE);
  }
  EXPECT_EQ(i2c_writes_pending.cache_pending, 1);
  EXPECT_EQ(device_writes(NV_HANDLE_CACHE_NVRAM), 0u);
  // The flush of the HAL layer carries it out (not skipped although the shadow matches).
  EXPECT_EQ(cache_nvram_write(), CACHE_NVRAM_WRITTEN_SIZE);
  EXPECT_EQ(i2c_writes_pending.cache_pending, 0);
  EXPECT_EQ(dev()[cnv::charging_hours], 5);
}

TEST_F(cache_nvram_test, show_nvram_dumps_the_image) {
  cache_nvram_cli_init();
  const cli_cmd* c = cli_find_command("cache", nullptr, "show_nvram");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->help, "Show the cache nvram");
  cnv_set16(cnv::write_errors, 3);
  char name[] = "show_nvram";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(c->handler(1, argv), 0);
  const std::string out = fresh();
  EXPECT_NE(out.find("Cache NVRAM:\n"), std::string::npos);
  EXPECT_NE(out.find("write_errors"), std::string::npos);
}

}  // namespace
}  // namespace nvtest

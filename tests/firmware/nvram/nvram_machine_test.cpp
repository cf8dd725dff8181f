// The local NVRAM across restarts of the virtual board: the loaded module reads and seals the part
// through the HAL's real I2C transfers, and the adapter model keeps the part between boots.
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "emu/machine/machine.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/runtime/lockup.h"
#include "hw/i2c_addresses.h"
#include "kernel/log.h"
#include "ztest.h"

namespace {

using ztest::module_symbol;

constexpr u32 kSumStart = 6;     // the first six bytes belong to the part, not the image
constexpr u32 kHalSumEnd = 256;  // bytes 6..255 sum to 0
constexpr u32 kImageEnd = 4096;  // bytes 6..4095 sum to 0, byte 4095 is 0

class nvram_machine : public ztest::machine_test {
 protected:
  // Boots the virtual board with its NV parts kept in the test's folder, so that a second boot
  // finds what the first one wrote.
  emu::machine& boot_board(std::vector<std::string> lines = {}) {
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    lines.push_back("i2c.persist = yes");
    std::string err;
    for (const std::string& l : lines) EXPECT_TRUE(emu::parse_machine_line(l, &d, &err)) << err;
    mark_ = klog_last_seq();
    return boot(std::move(d));
  }

  void restart() {
    machine_.reset();  // unloads the module and saves the NV parts
    boot_board();
  }

  bool logged(const std::string& text) { return klog_contains(text, mark_); }

  std::vector<u8> local_nvram() {
    return emu::i2c_device_contents(machine_->adapter()->fabric, 0, hw::I2C_ADDR_LOCAL_NVRAM);
  }

  static u8 sum(const std::vector<u8>& v, u32 from, u32 to) {
    u8 s = 0;
    for (u32 i = from; i < to && i < v.size(); ++i) s = static_cast<u8>(s + v[i]);
    return s;
  }

  ztest::temp_dir dir_;
  u64 mark_ = 0;
};

TEST_F(nvram_machine, an_erased_part_is_sealed_at_the_first_boot_and_read_cleanly_after_a_restart) {
  boot_board({"i2c.local_nvram = erased"});
  EXPECT_TRUE(logged("I2C_Init: Local NVRAM not accessible!!!"));
  EXPECT_TRUE(logged("Start Up Complete"));
  const std::vector<u8> sealed = local_nvram();
  ASSERT_GE(sealed.size(), kImageEnd);
  EXPECT_EQ(sum(sealed, kSumStart, kHalSumEnd), 0);
  EXPECT_EQ(sum(sealed, kSumStart, kImageEnd), 0);
  EXPECT_EQ(sealed[kImageEnd - 1], 0);

  restart();
  EXPECT_TRUE(logged("Start Up Complete"));
  EXPECT_FALSE(logged("Local NVRAM not accessible"));
  EXPECT_EQ(local_nvram(), sealed);
  // Reading a sound image writes nothing back.
  const auto log = machine_->adapter()->fabric.log_since(0);
  EXPECT_TRUE(emu::i2c_data_writes(log, hw::I2C_ADDR_LOCAL_NVRAM).empty());
}

TEST_F(nvram_machine, a_lockup_recorded_in_the_local_nvram_is_read_back_after_a_restart) {
  boot_board({"i2c.local_nvram = formatted"});
  auto* record = module_symbol<void(u32, u32, u32)>("_Z18log_in_local_nvramjjj");
  ASSERT_NE(record, nullptr);
  record(0xB5, 0, 0x00012345);

  restart();
  const std::vector<u8> image = local_nvram();
  ASSERT_GE(image.size(), kImageEnd);
  const u32 entry = lnv::error_log.offset;
  EXPECT_EQ(image[entry + ERRLOG_CODE] | image[entry + ERRLOG_CODE + 1] << 8, 0xB5);
  EXPECT_EQ(image[entry + ERRLOG_DETAIL_LO] | image[entry + ERRLOG_DETAIL_LO + 1] << 8, 0x2345);
  auto* last = module_symbol<u8()>("_Z15get_last_lockupv");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last(), 0xB5);
}

}  // namespace

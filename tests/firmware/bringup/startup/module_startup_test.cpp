// Start-up and stop of the firmware as the driver module runs them on a booted machine: the
// start-up lines, the readiness wait, the driver's copy of the CISS configuration table, the
// option-ROM block, and the stop at module removal.

#include <cstring>
#include <string>
#include <vector>

#include "glue/zorva.h"
#include "kernel/hostmem.h"
#include "ztest.h"

namespace {

using ztest::module_symbol;

constexpr u32 CFG_TABLE_SIZE = 196;
constexpr u32 OROM_SIZE = 1024;

u32 le32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

u8* region_backing(u64 phys) {
  for (const hostmem_region_info& r : hostmem_regions())
    if (r.phys == phys) return static_cast<u8*>(r.backing);
  return nullptr;
}

class module_startup : public ztest::machine_test {
 protected:
  // Boots the default machine; `fill_region0` runs on the transfer buffer before the module loads.
  emu::machine& boot_with(std::function<void(u8*)> fill_region0 = {}) {
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    if (fill_region0) {
      emu::device_desc pre;
      pre.model = "test: option-ROM hand-off";
      pre.build = [fill_region0](emu::machine&, std::string*) {
        u8* b = region_backing(emu::DEFAULT_XFER_BUFFER_PHYS);
        if (!b) return false;
        fill_region0(b);
        return true;
      };
      d.devices.push_back(pre);
    }
    return boot(d);
  }

  // A symbol of the loaded module.

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(log_mark_)) out.push_back(l.text);
    return out;
  }

  ztest::temp_dir dir_;
};

TEST_F(module_startup, load_prints_the_start_up_in_order_and_ends_with_start_up_complete) {
  boot_with();
  const std::vector<std::string> expected = {
      "Operating System: Linux",
      "PASSED: HAL API Initialization",
      "PASSED: Memory Initialization",
      "Physical Requests supported  =     2150",
      "Logical Requests supported   =     1053",
      "Command Lists supported      =     1025",
      "PASSED: Command I/O initialization",
      "Start Up Complete",
  };
  const std::vector<std::string> got = lines();
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < got.size() && got[at] != want) ++at;
    ASSERT_LT(at, got.size()) << "missing or out of order: " << want;
  }
  EXPECT_FALSE(klog_contains("FAILED", log_mark_));
  EXPECT_FALSE(klog_contains("LOCKUP|lockup code", log_mark_));
}

TEST_F(module_startup, the_probe_stops_waiting_as_soon_as_parse_is_ready) {
  boot_with();
  klog_line found;
  ASSERT_TRUE(klog_wait_for("^wait_for_lm_start: i= [0-9]+\\.$", 0, log_mark_, &found));
  const int left = std::stoi(found.text.substr(std::strlen("wait_for_lm_start: i= ")));
  EXPECT_GT(left, 50);  // a second or so, not the full minute
  EXPECT_LT(left, 60);
}

TEST_F(module_startup, the_driver_copy_of_the_configuration_table_matches_field_by_field) {
  boot_with();
  u8** fw_table = module_symbol<u8*>("HAL_cfg_table");
  ASSERT_NE(fw_table, nullptr);
  ASSERT_NE(*fw_table, nullptr);
  zorva_ctlr_info** disk = module_symbol<zorva_ctlr_info*>("disk_h_ptr");
  ASSERT_NE(disk, nullptr);
  ASSERT_NE(*disk, nullptr);
  const u8* driver_copy = (*disk)->cfgtable;
  ASSERT_NE(driver_copy, nullptr);
  struct field {
    u32 offset;
    u32 value;
  };
  const field fields[] = {
      {4, 3},      {8, 0x86000042},  {12, 0},           {16, 0},           {24, 0},  {28, 0},
      {32, 1024},  {36, 0x00200000}, {64, 0x20},        {68, 32},          {72, 10}, {76, 32},
      {80, 32},    {92, 9},          {100, 0x000383DF}, {112, 0x017F0000}, {116, 0}, {120, 0x1BF},
      {156, 2048}, {176, 272},       {188, 0},          {192, 0},
  };
  const u8* t = *fw_table;
  EXPECT_EQ(std::memcmp(t, "CISS", 4), 0);
  for (const field& f : fields) {
    EXPECT_EQ(le32(t + f.offset), f.value) << "offset " << f.offset;
    EXPECT_EQ(le32(driver_copy + f.offset), f.value) << "driver copy, offset " << f.offset;
  }
  EXPECT_EQ(std::memcmp(driver_copy, t, CFG_TABLE_SIZE), 0);
  // Lengths other than the table's own.
  using copy_fn = void (*)(void*, u32);
  auto* copy = module_symbol<void>("_Z21get_ciss_config_tablePvj");
  ASSERT_NE(copy, nullptr);
  u8 mine[CFG_TABLE_SIZE + 8];
  std::memset(mine, 0xEE, sizeof mine);
  reinterpret_cast<copy_fn>(copy)(mine, 300);
  EXPECT_EQ(std::memcmp(mine, t, CFG_TABLE_SIZE), 0);
  EXPECT_EQ(mine[CFG_TABLE_SIZE], 0xEE) << "never more than 196 bytes";
  std::memset(mine, 0xEE, sizeof mine);
  reinterpret_cast<copy_fn>(copy)(mine, 100);
  EXPECT_EQ(std::memcmp(mine, t, 100), 0);
  EXPECT_EQ(mine[100], 0xEE);
}

TEST_F(module_startup, an_option_rom_block_without_its_signature_is_zeroed) {
  boot_with([](u8* b) { std::memset(b, 0x5A, OROM_SIZE + 16); });
  const u8* b = region_backing(emu::DEFAULT_XFER_BUFFER_PHYS);
  ASSERT_NE(b, nullptr);
  for (u32 i = 0; i < OROM_SIZE; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
  EXPECT_EQ(b[OROM_SIZE], 0x5A) << "only the block itself is cleared";
  u16* flags = module_symbol<u16>("sw_raid_feature_flags");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(*flags & 0x0010, 0);
  EXPECT_EQ(*flags & 0x0008, 0x0008);
}

TEST_F(module_startup, a_signed_option_rom_block_with_the_backup_bit_is_kept_and_reported) {
  boot_with([](u8* b) {
    b[0] = 0xFE;
    b[1] = 0xCA;
    b[2] = 0xD1;
    b[3] = 0xBA;
    b[6] = 0x04;
    b[100] = 0x77;
  });
  const u8* b = region_backing(emu::DEFAULT_XFER_BUFFER_PHYS);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(le32(b), 0xBAD1CAFEu);
  EXPECT_EQ(b[100], 0x77);
  u16* flags = module_symbol<u16>("sw_raid_feature_flags");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(*flags & 0x0010, 0x0010);
}

TEST_F(module_startup, unload_stops_the_nine_threads_frees_the_runtime_and_leaves_nothing) {
  boot_with();
  ASSERT_TRUE(klog_contains("^Start Up Complete$", log_mark_));
  const u64 mark = klog_last_seq();
  std::vector<std::string> leftovers;
  EXPECT_EQ(machine_->shutdown(&leftovers), 0);
  machine_.reset();
  for (const std::string& l : leftovers) ADD_FAILURE() << l;
  EXPECT_TRUE(klog_contains(
      "^calling stop_background_ios, stop_all_threads, and stop_hal_adapter\\.\\.\\.$", mark));
  EXPECT_TRUE(klog_contains("^stop_background_ios: cache flush succeeded!$", mark));
  EXPECT_EQ(klog_count("^Exiting thread\\.\\.\\. thread ID = 0x[0-8]$", mark), 9u);
  EXPECT_TRUE(klog_contains("free_os_resources: exiting\\.", mark));
  // The stop is asked from PARSE (the flush's power action), which is not waited for: the
  // threads are gone long before the 21 x 100 ticks the stop would allow.
  u64 asked = 0, last_exit = 0;
  for (const klog_line& l : klog_lines_since(mark)) {
    if (l.text.find("stop_all_threads: Calling OS_thread_stop") == 0) asked = l.jiffies;
    if (l.text.find("Exiting thread... thread ID = 0x") == 0) last_exit = l.jiffies;
  }
  ASSERT_NE(asked, 0u);
  EXPECT_LT(last_exit - asked, 2100u);
  EXPECT_TRUE(klog_contains("zorva: Controller cache flushed", mark));
}

}  // namespace

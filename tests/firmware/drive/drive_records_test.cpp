// Drive records: resets, key names, queue depths and the known-drive firmware check.
#include <cstdio>
#include <cstring>
#include <string>

#include "drive_bench.h"
#include "firmware/runtime/console.h"
#include "firmware/drive/drive_cli.h"
#include "firmware/pal/host_services.h"
#include "firmware/runtime/mem_alloc.h"

namespace drivetest {
namespace {

class drive_records : public drive_test {};

// The space fill comes before the copy, so a short product name ends in blanks, as INQUIRY data
// does. The product starts at byte 16 and must stay within 16 characters, because the firmware
// revision follows at byte 32. That revision is left blank, so a test that needs one writes it
// after this call.
void fill_identity(drive_parms& d, const char* product, const char* serial) {
  std::memset(d.inquiry_data, ' ', sizeof d.inquiry_data);
  // Byte 0 must not keep the space: 0x20 has a peripheral qualifier bit set, which marks a
  // position without a device.
  d.inquiry_data[0] = 0;
  std::memcpy(d.inquiry_data + 16, product, std::strlen(product));
  std::memset(d.serial_number, 0, sizeof d.serial_number);
  std::memcpy(d.serial_number, serial, std::strlen(serial));
}

TEST_F(drive_records, start_up_reports_the_record_size_and_registers_the_drive_commands) {
  // The two numbers belong together: 70912 / 32 gives 2216 bytes per record, so a change to the
  // size of a record or to the number of entries changes this line.
  EXPECT_TRUE(log_has("^Initializing drive parameters \\(entries=32 size=70912\\)\\.\\.\\.$"));
  EXPECT_TRUE(log_has("PASSED.*Drive parameter initialization"));
  for (const char* c : {"show_drive_params", "show_temp", "show_errlog", "show_errlog_all",
                        "clear_errlog", "show_phy_rates", "is_attached"}) {
    EXPECT_NE(cli_find_command("drive", nullptr, c), nullptr) << c;
  }
}

TEST_F(drive_records, key_names_follow_capacity_speed_product_and_serial) {
  boot_with_sata(1);
  ASSERT_EQ(scan(), 0u);
  struct row {
    u64 bytes;
    u32 rpm;
    const char* capacity_speed;
  } rows[] = {
      {480103981056ull, 1, "___480GB_00K_"},
      {480103981056ull, 7200, "___480GB_07K_"},
      {4000787030016ull, 15000, "__4000GB_15K_"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.capacity_speed);
    drive_parms& d = drive_params[0];
    // The serial has a leading space and one in the middle: the first is dropped, the second
    // becomes an underscore, and the seven characters left are padded to 20. With 12 characters of
    // kind, 13 of capacity and speed and 17 of product, the key has 62.
    fill_identity(d, "ZEMU SATA DISK", " 12AB 34 ");
    d.block_size = 512;
    // 480103981056 / 512 is 937703088 blocks. The name counts in units of 10^9 bytes, giving
    // 480GB, and shows the speed in thousands, so 7200 becomes 07K and the SSD's 1 becomes 00K.
    d.blocks = r.bytes / 512;
    d.rpm = r.rpm;
    build_drive_key_name(0);
    const std::string key = d.drive_key_name;
    const std::string kind = r.rpm == 1 ? "QX_SSD_SATA_" : "QX_HDD_SATA_";
    EXPECT_EQ(key, kind + r.capacity_speed + "ZEMU_SATA_DISK___" + "12AB_34_____________");
    EXPECT_EQ(key.size(), 62u);
    EXPECT_EQ(std::string(d.short_drive_key_name), "QX_ZEMU_SATA_DISK___12AB_34_____________");
  }
  // No device behind the position (peripheral qualifier set): no names.
  drive_params[0].inquiry_data[0] = 0x3F;
  build_drive_key_name(0);
  // The loop left a full name in this record, so an empty string here shows that the old name is
  // cleared.
  EXPECT_EQ(drive_params[0].drive_key_name[0], 0);
}

TEST_F(drive_records, queue_depth_follows_the_cache_state_limits) {
  struct row {
    u16 wcd, wce;
    u8 cache_on, present;
    u32 rpm;
    // The rows show the reported depth as the limit less 4, so 32 gives 28; a limit of 8 stays 8,
    // and 0 counts as 65535 and gives 65531. The used depth differs only in the row of a present
    // hard disk without a limit.
    u16 reported, used;
  } rows[] = {
      {32, 2, 0, 1, 7200, 28, 28},    // cache off: wcd
      {32, 16, 1, 1, 7200, 12, 12},   // cache on: wce
      {0, 0, 0, 1, 7200, 65531, 32},  // no limit: the hard disk is held to 32
      {0, 0, 0, 1, 1, 65531, 65531},  // an SSD is not
      {8, 8, 0, 1, 7200, 8, 8},       // small limits are used as they are
      {64, 64, 0, 0, 7200, 60, 60},   // not present: not held to 32
  };
  for (const row& r : rows) {
    drive_parms& d = drive_params[3];
    d.wcd_queue_depth_limit = r.wcd;
    d.wce_queue_depth_limit = r.wce;
    d.write_cache_is_enabled = r.cache_on;
    d.drive_present = r.present;
    d.rpm = r.rpm;
    configure_queue_depth(3);
    EXPECT_EQ(d.bmic_qdepth_limit, r.reported) << r.wcd << "/" << r.wce;
    EXPECT_EQ(d.qdepth_limit, r.used) << r.wcd << "/" << r.wce;
  }
  configure_queue_depth(32);  // ignored
}

TEST_F(drive_records, a_known_model_with_old_firmware_is_reported_once_per_start) {
  const u32 before = host_events_logged.load();
  for (u32 i : {4u, 5u}) {
    drive_parms& d = drive_params[i];
    fill_identity(d, "ZEMU OLD DISK", "S");
    d.drive_present = 1;
    std::memcpy(d.inquiry_data + 32, "ZF01", 4);
    check_device_fw_update_needed(i);
    EXPECT_EQ(d.bad_drive_fw_flags & DRIVE_FW_UPDATE_NEEDED, DRIVE_FW_UPDATE_NEEDED);
    EXPECT_EQ(std::string(d.min_fw, 4), "ZF02");
  }
  EXPECT_EQ(host_events_logged.load(), before + 1);
  // Drive 4 still carries the flag from the loop, so the 0 expected below shows that a check with
  // the minimum revision itself, ZF02, clears it.
  std::memcpy(drive_params[4].inquiry_data + 32, "ZF02", 4);
  check_device_fw_update_needed(4);
  EXPECT_EQ(drive_params[4].bad_drive_fw_flags, 0);
  fill_identity(drive_params[6], "OTHER", "S");
  drive_params[6].drive_present = 1;
  check_device_fw_update_needed(6);
  EXPECT_EQ(drive_params[6].bad_drive_fw_flags | drive_params[6].bad_drive_model_flags, 0);
}

TEST_F(drive_records, resets_keep_what_survives_and_a_moved_inquiry_block_is_freed_once) {
  drive_parms& d = drive_params[2];
  int marker = 0;
  d.monitor_data_ptr = &marker;
  d.i2c_multipath_bp = 1;
  d.blocks = 99;
  d.hot_added = 1;
  std::strcpy(d.serial_number, "SERIAL");
  sanitize_drive_params_entry(2, 0);
  EXPECT_EQ(d.inquiry_data[0], INQUIRY_UNSET_PERIPHERAL);
  EXPECT_EQ(d.qdepth_limit, DRIVE_QDEPTH_UNSET);
  EXPECT_EQ(d.serial_number[0], 0);
  EXPECT_EQ(d.hot_added, 0);
  EXPECT_EQ(d.blocks, 99u);  // the partial reset keeps the capacity
  sanitize_drive_params_entry(2, 1);
  EXPECT_EQ(d.blocks, 0u);
  EXPECT_EQ(d.monitor_data_ptr, &marker);
  EXPECT_EQ(d.i2c_multipath_bp, 1);

  // A move copies the record and then resets the old position fully: the block stays with the
  // new position and is freed when that one is reset.
  auto* block = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, 8));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 8);
  drive_params[7].addnl_inq_data = block;
  drive_params[7].addnl_inq_len = 8;
  // Assignment copies the pointer and not the eight bytes, so until the reset of 7 both records
  // name the same block.
  drive_params[8] = drive_params[7];
  sanitize_drive_params_entry(7, 1);
  EXPECT_EQ(drive_params[8].addnl_inq_data, block);
  EXPECT_EQ(block[0], 0xAB);
  sanitize_drive_params_entry(8, 0);
  EXPECT_EQ(drive_params[8].addnl_inq_data, nullptr);
  sanitize_drive_params_entry(40, 1);  // outside the table: nothing
}

TEST_F(drive_records, is_attached_and_show_drive_params_check_their_arguments) {
  boot_with_sata(1);
  drive_params[0].drive_present = 1;
  // The words are taken by value, so the argv pointers refer to storage that lasts until the
  // handler returns. The command must be registered, since the handler is called through the
  // looked-up entry.
  auto run = [](const char* cmd, std::vector<std::string> words) {
    const cli_cmd* c = cli_find_command("drive", nullptr, cmd);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return c->handler(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(run("is_attached", {"is_attached", "0"}), 0);
  EXPECT_TRUE(log_has("^D000 is direct-attached\\.$"));
  EXPECT_EQ(run("is_attached", {"is_attached", "40"}), -1);
  EXPECT_TRUE(log_has("^drive is not valid$"));
  EXPECT_EQ(run("is_attached", {"is_attached", "5"}), -1);
  EXPECT_TRUE(log_has("^drive is not present$"));
  EXPECT_EQ(run("is_attached", {"is_attached"}), -1);
  EXPECT_EQ(run("show_drive_params", {"show_drive_params", "33"}), -1);
  EXPECT_TRUE(log_has("^Invalid drive specified D033 \\(MAX D032\\)$"));
  // 32 lies one past the last position but is taken, and the listing contains D000; 33 is refused.
  // clear_errlog does not take 32.
  EXPECT_EQ(run("show_drive_params", {"show_drive_params", "32"}), 0);
  EXPECT_TRUE(log_has("^D000:$"));
  EXPECT_EQ(run("clear_errlog", {"clear_errlog", "32"}), -1);
}

TEST_F(drive_records, an_error_log_past_its_size_lists_the_oldest_entry_first) {
  drive_error_log& log = drive_params[1].error_log;
  // The log has 64 slots, so 70 errors have wrapped it: 70 - 64 = 6 makes slot 6 the oldest. Slots
  // 6 to 63 are the first 58 lines, and 0 to 5 follow.
  log.errors_logged = 70;
  for (u32 k = 0; k < DRIVE_ERROR_LOG_ENTRIES; ++k) log.entries[k].block = k;
  drive_params[1].drive_present = 1;
  std::string arg0 = "show_errlog", arg1 = "1";
  char* argv[] = {arg0.data(), arg1.data()};
  ASSERT_EQ(cli_show_drv_errlog(2, argv), 0);
  const auto lines = klog_lines_since(log_mark_);
  std::vector<u32> blocks;
  for (const auto& l : lines) {
    unsigned b = 0, time = 0;
    char mark = 0;
    // Only a line with all three values counts, which skips headings. The zeros are matched
    // literally, because the test filled in nothing but the block number.
    if (std::sscanf(l.text.c_str(), "%c %u  00  00 00 00  00:00:00 00 %x", &mark, &time, &b) == 3)
      blocks.push_back(b);
  }
  ASSERT_EQ(blocks.size(), 64u);
  EXPECT_EQ(blocks.front(), 6u);
  EXPECT_EQ(blocks[57], 63u);
  EXPECT_EQ(blocks[58], 0u);
  EXPECT_EQ(blocks.back(), 5u);
}

}  // namespace
}  // namespace drivetest

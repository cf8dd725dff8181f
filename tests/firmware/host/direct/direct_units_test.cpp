// The pieces of the direct roads that need no machine: the pass-through time-out, which command
// blocks count as media writes for configured drives, and the PCI Express link report's lines
// and bandwidth for each speed code.
#include <string>

#include "firmware/host/direct_access.h"
#include "kernel/log.h"
#include "target_harness.h"

namespace {

struct timeout_case {
  u16 host;
  bool scale;
  u32 seconds;
};

TEST(pass_through_timeout, host_values_become_seconds_or_hours_with_the_scale_mode) {
  // 0 is no time-out (the largest signed 32-bit value); above 64,799 with the scale mode on each
  // step is an hour, so 64,800 is one hour and 65,535 is 736 hours.
  const timeout_case cases[] = {
      {0, false, 0x7FFFFFFF}, {0, true, 0x7FFFFFFF},     {1, true, 1},
      {64799, true, 64799},   {64800, true, 3600},       {65000, true, 201 * 3600},
      {65000, false, 65000},  {65535, true, 736 * 3600}, {65535, false, 65535},
  };
  for (const timeout_case& c : cases)
    EXPECT_EQ(pass_through_timeout_seconds(c.host, c.scale), c.seconds)
        << c.host << " scale " << c.scale;
}

struct cdb_case {
  const char* what;
  std::vector<u8> cdb;
  bool writes;
};

TEST(member_protection, media_writing_command_blocks_are_told_from_reads_and_information) {
  const cdb_case cases[] = {
      {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false},
      {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, false},
      {"LOG SENSE", {0x4D, 0, 0x2F, 0, 0, 0, 0, 0, 64, 0}, false},
      {"WRITE BUFFER (drive firmware)", {0x3B, 0x05, 0, 0, 0, 0, 0, 2, 0, 0}, false},
      {"WRITE(10)", {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, true},
      {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, true},
      {"WRITE SAME(10)", {0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0}, true},
      {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}, true},
      {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, true},
      {"SANITIZE", {0x48, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      // ATA PASS-THROUGH: data-in and non-data information commands pass, data-out and the
      // commands that change the medium do not; a microcode download is a firmware command.
      {"ATA IDENTIFY", {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}, false},
      {"ATA READ LOG EXT", {0x85, 0x09, 0x0E, 0, 0, 0, 1, 0, 0x30, 0, 0, 0, 0, 0, 0x2F, 0}, false},
      {"ATA CHECK POWER MODE", {0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE5, 0}, false},
      {"ATA WRITE DMA EXT", {0x85, 0x0D, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x35, 0}, true},
      {"ATA SANITIZE", {0x85, 0x06, 0x20, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB4, 0}, true},
      {"ATA DOWNLOAD MICROCODE",
       {0x85, 0x0B, 0x06, 0, 0x0E, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x92, 0},
       false},
      {"ATA(12) WRITE SECTORS", {0xA1, 0x0A, 0x06, 0, 1, 0, 0, 0, 0x40, 0x30, 0, 0}, true},
      {"ATA(12) IDENTIFY", {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0, 0xEC, 0, 0}, false},
      // The ATA command decides, not T_DIR: a write that says "in" still writes, and the
      // subcommands of SMART, SANITIZE and DEVICE CONFIGURATION OVERLAY are told apart.
      {"ATA WRITE DMA EXT, T_DIR in",
       {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x35, 0},
       true},
      {"ATA(12) WRITE DMA, T_DIR in", {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0x40, 0xCA, 0, 0}, true},
      {"ATA SET FEATURES", {0x85, 0x06, 0x20, 0, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0}, true},
      {"ATA SECURITY ERASE UNIT",
       {0x85, 0x0B, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xF4, 0},
       true},
      {"ATA SMART READ DATA",
       {0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0},
       false},
      {"ATA SMART WRITE LOG",
       {0x85, 0x0A, 0x06, 0, 0xD6, 0, 1, 0, 0x80, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0},
       true},
      {"ATA SMART ENABLE",
       {0x85, 0x06, 0x20, 0, 0xD8, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0},
       true},
      {"ATA SANITIZE STATUS",
       {0x85, 0x06, 0x20, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB4, 0},
       false},
      {"ATA DCO IDENTIFY", {0x85, 0x08, 0x0E, 0, 0xC2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xB1, 0}, false},
      {"ATA DCO SET", {0x85, 0x0A, 0x06, 0, 0xC3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xB1, 0}, true},
      {"ATA READ DMA EXT", {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x25, 0}, false},
      {"ATA FLUSH CACHE EXT", {0x85, 0x06, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEA, 0}, false},
      {"ATA vendor command with data out", {0xA1, 0x0A, 0x06, 0, 1, 0, 0, 0, 0, 0xF0, 0, 0}, true},
      {"ATA vendor command with data in", {0xA1, 0x08, 0x0E, 0, 1, 0, 0, 0, 0, 0xF0, 0, 0}, false},
  };
  for (const cdb_case& c : cases) {
    std::vector<u8> cdb = c.cdb;
    cdb.resize(16, 0);
    EXPECT_EQ(cdb_writes_medium(cdb.data()), c.writes) << c.what;
  }
}

class pci_link_report : public tgt::target_test {};

struct link_case {
  u32 lanes, speed, de_emphasis;
  const char* line;
  u32 bandwidth;
};

// The per-lane rates: speed 1 is 2.500 GT/s with 250 raw and 200 data MB/s, 2 is 5.0 with 500
// and 400, 3 is 8.0 with 985 and 790; other codes are unknown, 0.
TEST_F(pci_link_report, each_speed_code_prints_its_rate_and_sets_the_bandwidth) {
  const link_case cases[] = {
      {8, 3, 1, "PCI device rev=0x2 lanes=8 rate=8\\.0 GT/s \\(7880 MB/sec\\) de-emphasis=-3\\.5dB",
       6320},
      {4, 1, 0,
       "PCI device rev=0x2 lanes=4 rate=2\\.500 GT/s \\(1000 MB/sec\\) de-emphasis=-6\\.0dB", 800},
      {4, 4, 0,
       "PCI device rev=0x2 lanes=4 rate=unknown \\(4\\) 0\\.0 GT/s \\(0 MB/sec\\) "
       "de-emphasis=-6\\.0dB",
       0},
      {1, 2, 1, "PCI device rev=0x2 lanes=1 rate=5\\.0 GT/s \\(500 MB/sec\\) de-emphasis=-3\\.5dB",
       400},
  };
  for (const link_case& c : cases) {
    const u64 mark = klog_last_seq();
    show_pci_settings(2, c.lanes, c.speed, c.de_emphasis);
    EXPECT_TRUE(klog_contains(c.line, mark)) << c.line;
    EXPECT_TRUE(klog_contains("pci_bandwidth_MBs = " + std::to_string(c.bandwidth), mark));
    EXPECT_EQ(pci_bandwidth_get_MBs(), c.bandwidth);
  }
}

}  // namespace

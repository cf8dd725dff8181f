// The cache on the booted default (product) board: it lays itself out over the read-cache region
// the board has, and the console's cache views answer through the controller's /proc entry.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "kernel/log.h"
#include "kernel/procfs.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

constexpr const char* PROC = "driver/zorva/zorva0";
constexpr unsigned BKGND_SETTLE_MS = 500;
constexpr u64 CACHE_AREA_PHYS = 0x50000000ull;
constexpr u64 CACHE_AREA_MIB = 64;

class cache_machine : public ztest::machine_test {
 protected:
  void SetUp() override {
    ztest::machine_test::SetUp();
    emu::machine_desc board;
    board.module_path = ztest::module_path("zorva.so");
    board.var_dir = dir_.path();
    // The server reserves a cache area for the controller beside the transfer buffer: the
    // board's read-cache region.
    board.host_regions.push_back(
        {"cache area", CACHE_AREA_PHYS, CACHE_AREA_MIB << 20, "$RAC", true});
    boot(board);
    ASSERT_TRUE(klog_wait_for("Start Up Complete", 60 * 100, log_mark_)) << "the firmware started";
  }
  // The first capture of `re` in the log since boot.
  std::string find(const std::string& re) const {
    const std::regex rx(re);
    for (const klog_line& l : klog_lines_since(log_mark_)) {
      std::smatch m;
      if (std::regex_search(l.text, m, rx)) return m.size() > 1 ? m[1].str() : m[0].str();
    }
    return {};
  }
  std::vector<std::string> run(const std::string& line) {
    const u64 mark = klog_last_seq();
    EXPECT_EQ(proc_write(PROC, line + "\n"), static_cast<long>(line.size() + 1)) << line;
    msleep(BKGND_SETTLE_MS);
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(mark)) out.push_back(l.text);
    return out;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& re) {
    const std::regex rx(re);
    for (const std::string& l : lines)
      if (std::regex_search(l, rx)) return true;
    return false;
  }
  ztest::temp_dir dir_;
};

TEST_F(cache_machine, the_product_board_lays_out_a_read_cache_of_its_region) {
  // The board's memory as the HAL reports it: no backed memory, a read-cache region.
  const std::string wc = find("wcxc_size = 0x([0-9a-f]+)");
  const std::string rc = find("rc_size = 0x([0-9a-f]+)");
  ASSERT_FALSE(rc.empty()) << "the pre-initialisation reports the read-cache region";
  EXPECT_EQ(std::stoul(wc, nullptr, 16), 0u);
  const unsigned long read_mib = std::stoul(rc, nullptr, 16) >> 20;
  EXPECT_EQ(read_mib, CACHE_AREA_MIB);
  EXPECT_FALSE(find("Initializing cache: Write=0 MiB, Read=" + std::to_string(read_mib) +
                    " MiB$")
                   .empty());

  const std::vector<std::string> table = run("show cache_table");
  EXPECT_TRUE(has(table, "^ total_cache_lines +  = " + std::to_string(read_mib * 64 + 128) + "$"))
      << "real lines 64 per MiB and 128 virtual ones";
  EXPECT_TRUE(has(table, "^ available\\(cln\\)_write_lines = 0 +\\(of 0\\)$"));
  // The last real line is never a read line.
  char range[96];
  std::snprintf(range, sizeof range, "^ read_cache_line indices    = 0x0 - 0x%lX,",
                read_mib * 64 - 2);
  EXPECT_TRUE(has(table, range));
  EXPECT_TRUE(has(table, "Checking cache integrity\\.\\.\\. OK"));

  const std::vector<std::string> check = run("show cache_check");
  EXPECT_TRUE(has(check, "^Checking cache integrity\\.\\.\\. OK$"));
  // The cache record, then (with a configuration) the volume tables, and the set statistics of
  // the laid-out tables: every line is either in a set or in none.
  const std::vector<std::string> rec = run("show cache");
  char total[96];
  std::snprintf(total, sizeof total, "^  total_cache_lines += 0x%08lX = %lu$", read_mib * 64 + 128,
                read_mib * 64 + 128);
  EXPECT_TRUE(has(rec, total));
  EXPECT_TRUE(has(rec, "^  tables_allocated +=  ?0x01 += 1$"));
  if (has(rec, "^NUM_SETS")) {
    EXPECT_TRUE(has(rec, "^NUM_SETS +  = 131072$"));
    EXPECT_TRUE(has(rec, "^lines_without_set +  = " + std::to_string(read_mib * 64 + 128) + "$"))
        << "an idle cache holds no line in a set";
    EXPECT_TRUE(has(rec, "^total_lines_in_sets +  = 0 \\(of " +
                             std::to_string(read_mib * 64 + 128) + " total lines\\)$"));
    EXPECT_TRUE(has(rec, "^busiest_set +  = 65535 \\[4 hash table\\] \\(0 lines\\)$"));
    EXPECT_FALSE(has(rec, "Inconsistent # of lines in sets"));
  }

  // An argument the view does not know: the complaint, then the default view.
  const std::vector<std::string> odd = run("show cache_table nosuch");
  EXPECT_TRUE(has(odd, "^\\[all \\| LBA=# \\| UNIT=#\\] not specified$"));
  EXPECT_TRUE(has(odd, "^ total_cache_lines"));
}

// The test board with 512 MiB of backed memory: the restart tests the memory before it lays the
// cache out; the platform's copy engine has no LFSR operations, so the test fails at its first fill
// and the cache stays off with reason 18, the memory unwritten.
class cache_test_board : public ztest::machine_test {
 protected:
  void SetUp() override {
    ztest::machine_test::SetUp();
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    std::string err;
    for (const char* l : {"cache = backed 512", "backup_power = charged"})
      ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
    mark_ = klog_last_seq();
    boot(d);
    ASSERT_TRUE(klog_wait_for("Start Up Complete", 60 * 100, mark_)) << "the firmware started";
    // The restart runs with the drives' discovery, after start-up.
    ASSERT_TRUE(klog_wait_for("Initializing cache: ", 60 * 100, mark_)) << "the cache laid out";
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(mark_)) out.push_back(l.text);
    return out;
  }
  ztest::temp_dir dir_;
  u64 mark_ = 0;
};

TEST_F(cache_test_board, the_memory_test_fails_and_leaves_the_backed_cache_off_with_reason_18) {
  const std::vector<std::string> want = {
      "Found 512 MiB of cache memory",
      "Pre-initializing Cache...",
      "Starting Cache Mem Test (start=0x80000000, size=0x20000000)...",
      "FAILED: Cache Mem Test: LFSR Fill",
      "Initializing cache: Write=512 MiB, Read=0 MiB",
  };
  const std::vector<std::string> got = lines();
  size_t at = 0;
  for (const std::string& w : want) {
    while (at < got.size() && got[at] != w) ++at;
    EXPECT_LT(at, got.size()) << "missing, or out of order: " << w;
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), "PASSED: Cache Mem Test"), 0);
  auto reason = ztest::module_symbol<u16()>("_Z32cache_status_reason_unconfiguredv");
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason(), 18u);
}

}  // namespace

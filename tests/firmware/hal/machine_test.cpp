// The board layer and the HAL on booted machines: the module's own start-up identifies the board,
// starts the HAL and the cache memory; the console's "hw board info" and the HAL's region
// enumeration are called in the loaded module.

#include <string>
#include <vector>

#include "firmware/hal/hal_init.h"
#include "ztest.h"

namespace {

using ztest::module_symbol;

// Boots an emulated machine with zorva.so and a chosen board, then checks what start-up logged and
// what functions inside the loaded module answer. boot_board has to run first, because the symbol
// lookups need the loaded module. Start-up lines are searched from log_mark_, while
// board_info_lines takes its own mark just before the call, so only lines logged from then on are
// compared. The expectations for each board sit in board_cases, and every row runs as its own
// test.
class hal_machine : public ztest::machine_test {
 protected:
  emu::machine& boot_board(const char* variant) {
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    d.board = variant;
    return boot(d);
  }

  std::vector<std::string> lines_since(u64 mark) {
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(mark)) out.push_back(l.text);
    return out;
  }

  // Runs "hw board info" in the module and answers the lines it printed.
  std::vector<std::string> board_info_lines() {
    using handler = int(int, char**);
    // The mangled name encodes the parameter types, so the alias and the string must change
    // together. A failed lookup gives an empty list, which the caller's ASSERT_FALSE reports.
    handler* info = module_symbol<handler>("_Z14cli_board_infoiPPc");
    if (!info) return {};
    const u64 mark = klog_last_seq();
    char name[] = "info";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(info(1, argv), 0);
    return lines_since(mark);
  }

  // Compares whole lines, so leading spaces and trailing padding count.
  static bool has(const std::vector<std::string>& lines, const std::string& want) {
    for (const std::string& l : lines)
      if (l == want) return true;
    return false;
  }

  // gtest builds a new fixture object for each test, so each machine gets a directory of its own.
  ztest::temp_dir dir_;
};

struct board_case {
  const char* variant;
  // Goes unescaped into an anchored pattern, so it must hold no pattern characters; product is
  // compared literally, which is why its star is harmless.
  const char* mode;
  const char* product;
  const char* phys;
  // Empty means that no connector line is checked, not that none may be printed.
  std::vector<std::string> connectors;
};

void PrintTo(const board_case& c, std::ostream* os) { *os << c.variant; }

// In the virtual rows the connector maps do not overlap and their set bits add up to the Phys
// count: 0xF, 0xF0, 0x100 and 0x200 give 4+4+1+1 = 10, and the first two alone give 8.
const board_case board_cases[] = {
    {"virtual-6-4",
     "6-4 Split",
     "Tarnc",
     "Phys: 10",
     {" Internal Connector 0: name=P1I l_phy_map=0x0000000F p_phy_map=0x0000000F mode=0 "
      "onboard_expander_id=0 group_id=0",
      " Internal Connector 1: name=P2I l_phy_map=0x000000F0 p_phy_map=0x000000F0 mode=0 "
      "onboard_expander_id=0 group_id=0",
      " Internal Connector 2: name=P3I l_phy_map=0x00000100 p_phy_map=0x00000100 mode=0 "
      "onboard_expander_id=0 group_id=0",
      " Internal Connector 3: name=P4I l_phy_map=0x00000200 p_phy_map=0x00000200 mode=0 "
      "onboard_expander_id=0 group_id=0"}},
    {"virtual-8-0",
     "8-0 Split",
     "Tarnc",
     "Phys: 8",
     {" Internal Connector 0: name=P1I l_phy_map=0x0000000F p_phy_map=0x0000000F mode=0 "
      "onboard_expander_id=0 group_id=0",
      " Internal Connector 1: name=P2I l_phy_map=0x000000F0 p_phy_map=0x000000F0 mode=0 "
      "onboard_expander_id=0 group_id=0"}},
    {"ahci-6", "6 Single", "Tarnc-6*", "Phys: 10", {}},
};

struct board_on_machine : hal_machine, ::testing::WithParamInterface<board_case> {};

TEST_P(board_on_machine, start_up_prints_the_board_mode_and_hw_board_info_describes_it) {
  const board_case& c = GetParam();
  boot_board(c.variant);
  EXPECT_TRUE(klog_contains(std::string("^Board mode is: ") + c.mode + "$", log_mark_));
  const std::vector<std::string> info = board_info_lines();
  ASSERT_FALSE(info.empty()) << "hw board info printed nothing";
  EXPECT_TRUE(has(info, "Vendor ID:        QX      "));
  // The product is padded to 16 characters: "Tarnc" has 5, so 11 spaces follow. A name longer than
  // 16 would wrap the unsigned subtraction and make the string constructor throw.
  EXPECT_TRUE(has(info, "Product ID:       " + std::string(c.product) +
                            std::string(16 - std::string(c.product).size(), ' ')));
  EXPECT_TRUE(has(info, c.phys));
  for (const std::string& line : c.connectors) EXPECT_TRUE(has(info, line)) << line;
  EXPECT_TRUE(has(info, " Logical-Physical Phy Map"));
  EXPECT_TRUE(has(info, "Sensor Count:0"));
}

INSTANTIATE_TEST_SUITE_P(boards, board_on_machine, ::testing::ValuesIn(board_cases),
                         [](const auto& i) {
                           // gtest names allow only letters, digits and underscores, so
                           // "virtual-6-4" becomes "virtual_6_4".
                           std::string n = i.param.variant;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST_F(hal_machine, cache_memory_start_and_the_region_list) {
  boot_board("virtual-6-4");
  EXPECT_TRUE(klog_contains("^Initializing XRRAM, DMA/XOR Engine, FBWC\\.\\.\\.$", log_mark_));
  EXPECT_TRUE(klog_contains("XOR Verify: ", log_mark_));
  EXPECT_TRUE(klog_contains("PASSED!$", log_mark_));
  EXPECT_FALSE(klog_contains("XOR Verify: FAILED", log_mark_));
  EXPECT_TRUE(klog_contains("^HAL RAM Not Found$", log_mark_));
  using get_mem_info = u32(u8, u8*, hal_mem_region*);
  auto* query = module_symbol<get_mem_info>("_Z22HAL_API_RAM_GetMemInfohPhP14hal_mem_region");
  ASSERT_NE(query, nullptr);
  u8 count = 0;
  hal_mem_region r{};
  ASSERT_EQ(query(0, &count, &r), 0u);
  EXPECT_GE(count, 1);
  EXPECT_NE(r.virt, 0u) << "the transfer buffer";
  EXPECT_GE(r.size_kib, 64u * 1024) << "at least 64 MiB";
  EXPECT_EQ(r.bus_width, 64);
  // The first argument is passed by value before the call can overwrite count. Valid indexes run
  // from 0 to count - 1, so count itself is the first one past the end.
  EXPECT_EQ(query(count, &count, &r), 1u) << "past the list";
}

}  // namespace

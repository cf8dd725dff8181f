// The console's number grammar and the commands over named globals and memory: aton and atoh
// with every message, "calc", "set global", "show globals", "mem_dump" inside and outside the
// known records, and "host_mem_dump" through the bridge.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/cli/cli_console.h"
#include "firmware/host/ciss_host.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "fw_test.h"

namespace {

// Fixture for the tests that follow. They drive the console two ways: whole lines through run, and
// single words through number, which also catches the message text. Results are read back from the
// log, counted from a mark taken just before the call.
class numbers_test : public fwtest::runtime_test {
 protected:
  // The named globals outlive a test, and calc leaves its answer in one of them, so they are
  // zeroed before the base class tears down.
  void TearDown() override {
    cli_scratch_variable_0 = cli_scratch_variable_1 = cli_calc_result = 0;
    fwtest::runtime_test::TearDown();
  }
  // Runs a console line as the poll would.
  static void run(const std::string& text) {
    // cli_run_line takes a writable buffer, so the text is copied into a local string that lives
    // until the call returns.
    std::string line = text;
    cli_run_line(line.data(), static_cast<u32>(line.size()));
  }
  // The value of `word` and the message it printed (messages without a newline are ended here).
  std::pair<u64, std::string> number(const char* word) {
    // The mark has to be taken before aton runs, or the message would fall outside the lines
    // collected below.
    const u64 mark = klog_last_seq();
    const u64 v = aton(word);
    UART_Print(0, "\n");
    std::string text;
    // Lines are joined with no separator. The bare line end sent above adds no characters, so a
    // word that prints nothing yields "".
    for (const auto& l : klog_lines_since(mark)) text += l.text;
    return {v, text};
  }
  // Gives the "0x" form with lower-case digits. The case matters to callers that pass it to aton,
  // which refuses upper-case digits: "0xAB" reads as 0.
  static std::string hex_addr(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return b;
  }
};

// Copies the first four bytes in the machine's own byte order, which avoids alignment and aliasing
// trouble on an arbitrary record, and widens them to u64 to match what aton returns.
u64 load_le32_of(const void* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct number_case {
  const char* word;
  u64 value;
  const char* message;  // the whole text printed, "" for none
};

TEST_F(numbers_test, aton_reads_every_form_and_names_every_failure) {
  // Digits alone are decimal, while a hex letter or a trailing h makes the word hex: "10" is 10,
  // "10h" is 16, "12ab" is 0x12AB. A leading d is dropped in "d005", giving 5, but "d0005" is one
  // digit longer and reads as hex 0xD0005. Seventeen hex digits need more than 64 bits and are
  // refused.
  const std::vector<number_case> cases = {
      {"", 0, ""},
      {"10", 10, ""},
      {"10h", 16, ""},
      {"0x10", 16, ""},
      {"1f", 0x1F, ""},
      {"f1", 0xF1, ""},
      {"12ab", 0x12AB, ""},
      {"ffh", 0xFF, ""},
      {"hh", 0, ""},
      {"0x", 0, "(invalid numeric value '0x' treated as 0)"},
      {"12x", 0, "(invalid numeric value '12x' treated as 0)"},
      {"0x1g", 0, "(hex value '1g' treated as 0)"},
      {"0xAB", 0, "(hex value 'AB' treated as 0)"},
      {"1gh", 0, "(hex value '1gh' treated as 0)"},
      {"d005", 5, "(drive & unit numbers don't require leading D/U, treating as 005)"},
      {"u07", 7, "(drive & unit numbers don't require leading D/U, treating as 07)"},
      {"d0005", 0xD0005, ""},
      {"u7", 0, "(invalid numeric value 'u7' treated as 0)"},
      {"0xffffffffffffffff", ~0ull, ""},
      {"0x11111111111111111", 0, "(hex value '11111111111111111' too large, treating as 0)"},
      {"18446744073709551615", ~0ull, ""},
      // 2^64 is one step past the largest value; it must not wrap to 0 silently.
      {"18446744073709551616", 0,
       "(decimal value '18446744073709551616' too large, treating as 0)"},
      {"18446744073709551619", 0,
       "(decimal value '18446744073709551619' too large, treating as 0)"},
      {"99999999999999999999", 0,
       "(decimal value '99999999999999999999' too large, treating as 0)"},
      {"&nosuch", 0, "(unrecognized global 'nosuch', treated as 0)"},
      {"rand%0", 0, "(invalid numeric value 'rand%0' treated as 0)"},
  };
  for (const number_case& c : cases) {
    // Value and text are checked together because 0 alone is ambiguous: "hh" gives 0 silently,
    // while "0x" gives 0 with a message.
    const auto [v, text] = number(c.word);
    EXPECT_EQ(v, c.value) << c.word;
    EXPECT_EQ(text, c.message) << c.word;
  }
}

TEST_F(numbers_test, globals_give_values_and_ampersands_give_addresses) {
  // Both halves are non-zero, so a read cut to 32 bits would give 0x55667788 and fail.
  cli_scratch_variable_0 = 0x1122334455667788ull;
  EXPECT_EQ(number("scratch0").first, 0x1122334455667788ull);
  EXPECT_EQ(number("&scratch0").first, reinterpret_cast<uintptr_t>(&cli_scratch_variable_0));
  // TearDown does not reset this global, so the test puts it back itself.
  const u8 saved = PerformantMode;
  PerformantMode = 0xA5;
  EXPECT_EQ(number("performant_mode").first, 0xA5u) << "read at its width of one byte";
  PerformantMode = saved;
  // With the ampersand the result is where the pointer variable itself lives; without it, further
  // down, the result is the address the pointer holds.
  EXPECT_EQ(number("&cfg_table").first, reinterpret_cast<uintptr_t>(&HAL_cfg_table))
      << "the pointer variable";
  u8* const saved_table = HAL_cfg_table;
  HAL_cfg_table = ciss_cfg_tbl;
  // This makes the next check meaningful: below 4 GiB a pointer cut to 32 bits would still compare
  // equal.
  ASSERT_GT(reinterpret_cast<uintptr_t>(ciss_cfg_tbl), 0xFFFFFFFFull) << "a record above 4 GiB";
  EXPECT_EQ(number("cfg_table").first, reinterpret_cast<uintptr_t>(ciss_cfg_tbl))
      << "the whole pointer";
  HAL_cfg_table = saved_table;
  EXPECT_EQ(number("system_memory").first, load_le32_of(&System_Memory))
      << "a record's first 32 bits";
  // The draws are random, so only the range can be checked; repeating them gives an out-of-range
  // remainder more chances to show.
  for (int i = 0; i < 50; ++i) EXPECT_LT(number("rand%10").first, 10u);
  EXPECT_EQ(atoh("1f"), 0x1Fu);
  EXPECT_EQ(atoh("10h"), 0x10u);
  EXPECT_EQ(atoh("0x10"), 0u) << "no prefix forms";
  // The row count and this position are pinned because other tests index the table by number: row
  // 32 when setting globals, row 37 when listing them.
  EXPECT_EQ(cli_num_global_variables, 39u);
  EXPECT_STREQ(global_variables[36].name, "result");
}

struct calc_case {
  const char* line;
  const char* printed;
};

TEST_F(numbers_test, calc_answers_each_operation_and_each_refusal) {
  const char* usage =
      "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%,d*,d/)> <integer2>";
  // Arithmetic is unsigned modulo 2^64: 0 - 1 gives the largest value, and 0x8000000000000000 * 2
  // gives 0. A shift count is taken modulo 64, so 1 << 65 shifts by 1 and gives 2.
  const std::vector<calc_case> cases = {
      {"calc 7 + 5", "7(0x7) + 5(0x5) = 12(0xC)"},
      {"calc 0 - 1", "0(0x0) - 1(0x1) = 18446744073709551615(0xFFFFFFFFFFFFFFFF)"},
      {"calc 0x8000000000000000 * 2", "9223372036854775808(0x8000000000000000) * 2(0x2) = 0(0x0)"},
      {"calc 12 & 10", "12(0xC) & 10(0xA) = 8(0x8)"},
      {"calc 12 | 3", "12(0xC) | 3(0x3) = 15(0xF)"},
      {"calc 12 ^ 10", "12(0xC) ^ 10(0xA) = 6(0x6)"},
      {"calc 1 << 65", "1(0x1) << 65(0x41) = 2(0x2)"},
      {"calc 256 >> 4", "256(0x100) >> 4(0x4) = 16(0x10)"},
      {"calc 17 / 5", "17(0x11) / 5(0x5) = 3(0x3)"},
      {"calc 17 % 5", "17(0x11) % 5(0x5) = 2(0x2)"},
      {"calc 7 / 0", "7(0x7) / 0(0x0) = Div-by-0"},
      {"calc 7 % 0", "7(0x7) % 0(0x0) = Div-by-0"},
      {"calc 7 d* 2", "7(0x7) d* 2(0x2) = Unrecognized operation"},
      {"calc 1 +", usage},
      {"calc 1 + 2 3", usage},
  };
  for (const calc_case& c : cases) {
    const u64 mark = klog_last_seq();
    run(c.line);
    const auto lines = klog_lines_since(mark);
    // Stops before lines[0] is read from an empty list, and also holds the usage answer to a
    // single line.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].text, c.printed) << c.line;
  }
  run("calc 6 * 7");
  EXPECT_EQ(number("result").first, 42u) << "the last result is the global 'result'";
  run("calc 1 / 0");
  // Read straight from the variable, so the check does not depend on another console lookup.
  EXPECT_EQ(cli_calc_result, 42u) << "a refusal keeps the last result";
}

TEST_F(numbers_test, set_global_stores_at_the_width_and_refuses_bad_words) {
  struct set_case {
    const char* line;
    std::vector<std::string> printed;
  };
  const u8 saved = PerformantMode;
  // The printed number is what was stored, not what was typed. 0x1ff in one byte becomes 0xFF, and
  // 70000 is 0x11170, whose low 16 bits are 0x1170, or 4464.
  const std::vector<set_case> cases = {
      {"set global scratch1 0x1234", {" scratch1 = 0x0000000000001234 = 4660"}},
      {"set global performant_mode 0x1ff", {" performant_mode = 0xFF       = 255"}},
      {"set global max_drive_queue_depth 70000", {" max_drive_queue_depth = 0x1170     = 4464"}},
      {"set global scratch1",
       {"   Usage: set global <variable_name> <#>", "   Use 'show globals' for list"}},
      {"set global nosuch 1",
       {"  Unrecognized global variable 'nosuch', use 'show globals' for list"}},
  };
  // Row 32 is reached through the table, and its old value is kept so the store of 70000 can be
  // undone at the end.
  const u16 saved_depth =
      __atomic_load_n(static_cast<u16*>(global_variables[32].address), __ATOMIC_RELAXED);
  for (const set_case& c : cases) {
    std::string text = c.line;
    char* words[CLI_MAX_WORDS + 1] = {};
    u32 lens[CLI_MAX_WORDS + 1] = {};
    const u32 n = cli_tokenise(text.data(), static_cast<u32>(text.size()), words, lens);
    const u64 mark = klog_last_seq();
    // Drops the leading "set", so the handler sees "global" as its first argument, just as
    // cli_show_globals is handed "globals".
    cli_set_global(static_cast<int>(n - 1), words + 1);
    std::vector<std::string> got;
    for (const auto& l : klog_lines_since(mark)) got.push_back(l.text);
    // Comparing whole lists also fails on an extra or missing line.
    EXPECT_EQ(got, c.printed) << c.line;
  }
  EXPECT_EQ(cli_scratch_variable_1, 0x1234u);
  EXPECT_EQ(PerformantMode, 0xFFu);
  PerformantMode = saved;
  __atomic_store_n(static_cast<u16*>(global_variables[32].address), saved_depth, __ATOMIC_RELAXED);
}

TEST_F(numbers_test, show_globals_lists_every_row_in_field_format) {
  cli_scratch_variable_0 = 7;
  const u64 mark = klog_last_seq();
  char word[] = "globals";
  char* argv[] = {word};
  cli_show_globals(1, argv);
  const auto lines = klog_lines_since(mark);
  // Three heading lines come first, then one line per table row, so row r is at index 3 + r. The
  // check also guards the indexing below.
  ASSERT_EQ(lines.size(), 3u + cli_num_global_variables);
  // rfind with position 0 tests for a prefix; the number after it varies from run to run.
  EXPECT_EQ(lines[0].text.rfind("   Power-on minutes          = ", 0), 0u);
  EXPECT_EQ(lines[1].text, "   interrupts                = Enabled");
  EXPECT_EQ(lines[2].text.rfind("   logical_io_count          = ", 0), 0u);
  EXPECT_EQ(lines[3].text.rfind("   performant_mode           = 0x", 0), 0u);
  EXPECT_EQ(lines[3 + 37].text, "   scratch0                  = 0x0000000000000007 = 7");
}

TEST_F(numbers_test, mem_dump_reads_only_inside_known_records) {
  // Each byte differs, so the dump shows the order in memory: lowest byte 11 first on a
  // little-endian machine.
  cli_scratch_variable_0 = 0x8877665544332211ull;
  const std::string a = hex_addr(&cli_scratch_variable_0);
  u64 mark = klog_last_seq();
  run("mem_dump &scratch0 8");
  EXPECT_TRUE(klog_contains("11 22 33 44 55 66 77 88", mark));
  // Past the variable, at a small number and at any other address: refused, nothing read.
  for (const std::string& line :
       {std::string("mem_dump &scratch0 9"), std::string("mem_dump 0x10 4"),
        "mem_dump " + hex_addr(&mark) + " 8", std::string("mem_dump 0 1")}) {
    mark = klog_last_seq();
    run(line);
    EXPECT_TRUE(klog_contains("is not inside a known record$", mark)) << line;
    // Dumped bytes follow an offset and a colon, so the absence of ": " shows that no row was
    // printed.
    EXPECT_FALSE(klog_contains(": ", mark)) << line << ": nothing dumped";
  }
  mark = klog_last_seq();
  run("mem_dump");
  EXPECT_TRUE(klog_contains("^   Usage:  mem_dump <addr> <len> \\[next_ptr_offset\\]$", mark));
  EXPECT_TRUE(klog_contains("^  \\(use next_ptr_offset to dump an entire linked list\\)$", mark));
}

TEST_F(numbers_test, mem_dump_walks_a_list_and_stops_at_its_end_or_an_unknown_link) {
  // scratch0 -> scratch1 -> scratch0: the walk ends where it began.
  cli_scratch_variable_0 = reinterpret_cast<uintptr_t>(&cli_scratch_variable_1);
  // The links form a ring. The final 0 in the command is the offset of the next pointer, so each
  // variable's own eight bytes serve as its link.
  cli_scratch_variable_1 = reinterpret_cast<uintptr_t>(&cli_scratch_variable_0);
  u64 mark = klog_last_seq();
  run("mem_dump &scratch0 8 0");
  EXPECT_TRUE(
      klog_contains("^  Transversing linked list using next_ptr at the given offset 0x0$", mark));
  EXPECT_EQ(klog_count("^   \\(#2\\) NextPtr=0x", mark), 1u);
  EXPECT_TRUE(klog_contains("^   END OF LIST \\(maybe\\)$", mark));
  // A link out of the known records is not followed.
  u64 elsewhere[2] = {};
  // The array is a real, aligned address, so the refusal comes from its being outside the known
  // records.
  cli_scratch_variable_1 = reinterpret_cast<uintptr_t>(elsewhere);
  mark = klog_last_seq();
  run("mem_dump &scratch0 8 0");
  EXPECT_TRUE(klog_contains("is not inside a known record$", mark));
  // One link leads from scratch0 to scratch1, the other from scratch1 to the array.
  EXPECT_EQ(klog_count("NextPtr=", mark), 2u) << "the second link is shown, not dumped";
  // An unaligned link ends the walk.
  cli_scratch_variable_1 = reinterpret_cast<uintptr_t>(&cli_scratch_variable_0) + 1;
  mark = klog_last_seq();
  run("mem_dump &scratch0 8 0");
  EXPECT_TRUE(klog_contains("^   END OF LIST \\(maybe\\)$", mark));
}

TEST_F(numbers_test, host_mem_dump_reads_mapped_host_memory_and_greps_it) {
  std::vector<char> host(96, '.');
  const std::string needle = "Hello World";
  std::copy(needle.begin(), needle.end(), host.begin() + 40);
  // Declared after the buffer, so the mapping is destroyed before the memory it covers is freed.
  ztest::host_mapping mapped(host.data(), host.size());
  const std::string a = hex_addr(host.data());
  u64 mark = klog_last_seq();
  run("host_mem_dump " + a + " 16");
  EXPECT_TRUE(klog_contains("^ 0x0000: 2E 2E 2E", mark));
  mark = klog_last_seq();
  // The word reaches the search lower-cased; the host bytes are compared lower-cased too.
  run("host_mem_dump " + a + " 96 grep=WORLD");
  // "World" starts 6 bytes into the needle, at 40 + 6 = 46, or 0x2E. The row shows the bytes in
  // their original case, 57 being a capital W, although the match ignores case.
  EXPECT_EQ(klog_count("^ 0x002E: 57 6F 72 6C 64", mark), 1u);
  EXPECT_TRUE(klog_contains("^Search complete$", mark));
  // The length equals the word's: exactly one position.
  mark = klog_last_seq();
  run("host_mem_dump " + hex_addr(host.data() + 46) + " 5 grep=world");
  // Offsets count from the address given, so the same word is now at 0.
  EXPECT_EQ(klog_count("^ 0x0000: 57 6F 72 6C 64", mark), 1u);
  mark = klog_last_seq();
  run("host_mem_dump " + a + " 4 grep=world");
  EXPECT_TRUE(klog_contains("^   Search length must be >= grep string length$", mark));
  // Memory the host did not map is refused by the bridge.
  std::vector<char> unmapped(16, 'x');
  mark = klog_last_seq();
  // The test process could read this buffer directly, so the refusal depends on the missing
  // mapping, not on a bad pointer.
  run("host_mem_dump " + hex_addr(unmapped.data()) + " 16");
  EXPECT_TRUE(klog_contains("cannot be read$", mark));
  // 78 is the letter x that fills the buffer; seeing it would mean the contents had been dumped.
  EXPECT_FALSE(klog_contains("78 78 78", mark));
  mark = klog_last_seq();
  // An empty search word gets the usage text instead of matching at every position.
  run("host_mem_dump " + a + " 16 grep=");
  EXPECT_TRUE(klog_contains("^   Usage:  host_mem_dump <addr64> <len> \\[grep=word\\]$", mark));
}

}  // namespace

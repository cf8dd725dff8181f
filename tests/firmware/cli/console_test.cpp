// The console's input side in process: the tokeniser, the line editor and its CR/LF pairing as the
// poll feeds it, the pass-through entry (text and host data), the mode check and the keywords.

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/cli/cli_console.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"
#include "fw_test.h"

namespace {

// A stand-in HEARTBEAT task: it polls the console each time the test asks, until told to stop.
std::atomic<int> heartbeat_asked{0};
std::atomic<int> heartbeat_polled{0};
std::atomic<bool> heartbeat_stop{false};
void heartbeat_body() {
  while (!heartbeat_stop.load()) {
    if (heartbeat_polled.load() < heartbeat_asked.load()) {
      check_for_cli_input();
      heartbeat_polled.fetch_add(1);
    }
    msleep(10);
  }
}

class console_test : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    cli_console = {};
    cli_pass_through_command_ready = CLI_PASS_FREE;
  }
  void TearDown() override {
    UART_Print(0, "\n");  // ends an echo that a case left without its line end
    current_lockup_code = 0;
    cli_console = {};
    cli_pass_through_command_ready = CLI_PASS_FREE;
    fwtest::runtime_test::TearDown();
  }
  // Polls as BKGND does until the pass-through text is fed and no line waits.
  static void poll_all() {
    for (int i = 0; i < 64; ++i) {
      check_for_cli_input();
      if (cli_pass_through_command_ready.load() == CLI_PASS_FREE && !cli_console.cli_command_ready)
        return;
    }
  }
  static void feed(const std::string& keys) {
    for (unsigned char c : keys) cli_edit_char(c);
  }
};

struct token_case {
  const char* line;
  std::vector<std::string> words;
};

TEST_F(console_test, the_tokeniser_splits_folds_and_keeps_quoted_words) {
  std::string thirty_three;
  std::vector<std::string> thirty_two;
  for (int i = 0; i < 33; ++i) {
    // Appended, not "w" + std::to_string(i): GCC 12 warns (-Wrestrict) on a literal plus a
    // temporary string, a false alarm that -Werror would make fatal.
    const std::string word = std::string("w").append(std::to_string(i));
    thirty_three += word + " ";
    if (i < 32) thirty_two.push_back(word);
  }
  const std::vector<token_case> cases = {
      {"show  ,queues", {"show", "queues"}},
      {"SHOW Queues", {"show", "queues"}},
      {"set \"Ab, C\" X", {"set", "\"Ab, C\"", "x"}},
      {"!show queues", {"show", "queues"}},
      {"a!b,,c", {"a!b", "c"}},
      {"x\ty\rz\n", {"x", "y", "z"}},
      {"\"a\tb\"", {"\"a", "b\""}},
      {"   ", {}},
      {thirty_three.c_str(), thirty_two},
  };
  for (const token_case& c : cases) {
    std::string buf = c.line;
    char* words[CLI_MAX_WORDS + 1] = {};
    u32 lens[CLI_MAX_WORDS + 1] = {};
    const u32 n = cli_tokenise(buf.data(), static_cast<u32>(buf.size()), words, lens);
    ASSERT_EQ(n, c.words.size()) << c.line;
    for (u32 i = 0; i < n; ++i) {
      EXPECT_EQ(std::string(words[i]), c.words[i]) << c.line;
      EXPECT_EQ(lens[i], c.words[i].size()) << c.line;
    }
  }
}

struct line_end_case {
  const char* text;
  size_t runs;
  size_t extra_blank_lines;  // echoed new lines beyond one per line run
};

TEST_F(console_test, line_ends_pair_cr_with_lf_and_empty_lines_run_nothing) {
  const std::vector<line_end_case> cases = {
      {"calc 1 + 1\r\n", 1, 0},
      {"calc 1 + 1\n\r", 1, 0},
      {"calc 1 + 1\r\r", 1, 1},
      {"calc 1 + 1\n\n", 1, 1},
      {"calc 1 + 1\r\ncalc 1 + 1\n", 2, 0},
      {"\r\n\r\n", 0, 2},
  };
  for (const line_end_case& c : cases) {
    cli_console = {};
    const u64 mark = klog_last_seq();
    ASSERT_EQ(cli_pass_through(c.text, CLI_LINE_MAX), 0u) << c.text;
    poll_all();
    EXPECT_EQ(klog_count("^1\\(0x1\\) \\+ 1\\(0x1\\) = 2\\(0x2\\)$", mark), c.runs) << c.text;
    EXPECT_EQ(klog_count("^$", mark), c.extra_blank_lines) << c.text;
  }
}

TEST_F(console_test, the_editor_caps_lines_and_handles_keys) {
  // Up arrow with an empty history recalls the empty slot 19 and prints nothing.
  const u64 mark = klog_last_seq();
  feed("\x1b[A");
  EXPECT_EQ(cli_console.cmd_history_idx_scroll, CLI_HISTORY_LINES - 1);
  EXPECT_EQ(cli_console.cli_buf_idx, 0u);
  // Backspace on an empty line, TAB, other control characters and the right arrow do nothing.
  feed(
      "\x08\t\x01\x1b[C\x9b"
      "C");
  EXPECT_EQ(cli_console.cli_buf_idx, 0u);
  UART_Print(0, "\n");
  EXPECT_EQ(klog_count(".", mark), 0u) << "nothing was echoed";
  // 300 characters keep the first 255.
  feed(std::string(300, 'a'));
  EXPECT_EQ(cli_console.cli_buf_idx, CLI_LINE_MAX);
  EXPECT_EQ(std::strlen(cli_console.cli_command_buffers[0]), CLI_LINE_MAX);
  // Left arrow and DEL rub out, as backspace does.
  feed("\x1b[D\x7f\x1c");
  EXPECT_EQ(cli_console.cli_buf_idx, CLI_LINE_MAX - 3);
  feed("\r");
  EXPECT_EQ(cli_console.cli_command_ready, 1u);
  EXPECT_EQ(cli_console.cmd_history_idx_current, 1u);
}

TEST_F(console_test, history_recall_runs_an_earlier_line_again) {
  ASSERT_EQ(cli_pass_through("calc 2 + 2\r", CLI_LINE_MAX), 0u);
  poll_all();
  ASSERT_EQ(cli_pass_through("calc 3 + 3\r", CLI_LINE_MAX), 0u);
  poll_all();
  const u64 mark = klog_last_seq();
  // Two lines back, then one forward: the second line.
  ASSERT_EQ(cli_pass_through("\x1b[A\x1b[A\x1b[B\r", CLI_LINE_MAX), 0u);
  poll_all();
  EXPECT_EQ(klog_count("^3\\(0x3\\) \\+ 3\\(0x3\\) = 6\\(0x6\\)$", mark), 1u);
  EXPECT_EQ(klog_count("^2\\(0x2\\)", mark), 0u);
}

TEST_F(console_test, pending_text_refuses_every_producer_until_it_is_fed) {
  EXPECT_EQ(host_cli_pass_through("calc 1 + 1\n", 11), 0u);
  EXPECT_NE(host_cli_pass_through("calc 2 + 2\n", 11), 0u);
  EXPECT_EQ(cli_pass_through("calc 2 + 2\n", 11), 2u);
  EXPECT_EQ(cli_pass_through_vendor("calc 2 + 2\n"), 2u);
  poll_all();
  EXPECT_EQ(host_cli_pass_through("calc 2 + 2\n", 11), 0u);
  poll_all();
  EXPECT_NE(host_cli_pass_through(std::string(256, 'a').c_str(), 256), 0u) << "no partial copy";
  EXPECT_EQ(cli_pass_through_command_ready.load(), CLI_PASS_FREE);
  EXPECT_EQ(host_cli_pass_through(std::string(255, 'a').c_str(), 255), 0u);
}

TEST_F(console_test, pass_through_text_is_cut_at_its_length_its_nul_and_255) {
  const std::string text = "calc 4 * 4 " + std::string(300, 'z');
  struct cut_case {
    const char* text;
    u32 length;
    std::string kept;
  };
  const std::vector<cut_case> cases = {
      {text.c_str(), 400, text.substr(0, CLI_LINE_MAX)},
      {text.c_str(), 6, "calc 4"},
      {"calc\0 4 * 4", 12, "calc"},
      {"", 10, ""},
  };
  for (const cut_case& c : cases) {
    ASSERT_EQ(cli_pass_through(c.text, c.length), 0u) << c.kept;
    EXPECT_EQ(std::string(cli_console.cli_pass_through_command_buffer), c.kept);
    poll_all();
    cli_console = {};
  }
  EXPECT_EQ(cli_pass_through(nullptr, 10), 1u);
  EXPECT_EQ(cli_pass_through_command_ready.load(), CLI_PASS_FREE);
}

TEST_F(console_test, heartbeat_runs_bang_lines_and_prompts_once_for_a_line_bkgnd_left_waiting) {
  heartbeat_asked = heartbeat_polled = 0;
  heartbeat_stop = false;
  ASSERT_EQ(OS_thread_create(&task[TASK_HEARTBEAT], "HEARTBEAT", heartbeat_body, 0, nullptr, 0, 0,
                             0, 0, 0),
            OS_SUCCESS);
  OS_thread_resume(&task[TASK_HEARTBEAT]);
  auto heartbeat = [] {
    const int n = heartbeat_asked.fetch_add(1) + 1;
    return ztest::wait_for([n] { return heartbeat_polled.load() >= n; }, 100);
  };
  const char* prompt =
      "^\\*\\*Bkgnd hasn't started CLI command! \\(F\\)orce, \\(D\\)iscard, or keep waiting\\.$";
  const u64 mark = klog_last_seq();
  // A plain line is BKGND's: HEARTBEAT takes its characters but leaves it waiting.
  ASSERT_EQ(cli_pass_through("calc 9 + 9\n", CLI_LINE_MAX), 0u);
  ASSERT_TRUE(heartbeat());
  EXPECT_EQ(cli_console.cli_command_ready, 1u);
  EXPECT_EQ(klog_count(prompt, mark), 0u) << "not before 15 s";
  msleep(16000);
  ASSERT_TRUE(heartbeat());
  ASSERT_TRUE(heartbeat());
  EXPECT_EQ(klog_count(prompt, mark), 1u) << "printed once";
  EXPECT_FALSE(klog_contains("^9\\(0x9\\) \\+ 9", mark));
  check_for_cli_input();  // BKGND comes back and runs it
  EXPECT_TRUE(klog_contains("^9\\(0x9\\) \\+ 9\\(0x9\\) = 18\\(0x12\\)$", mark));
  // A '!' line is HEARTBEAT's, run forced: BKGND leaves it waiting.
  check_for_cli_input();  // the next poll reads the end of the text and frees the channel
  ASSERT_EQ(cli_pass_through("!calc 2 + 3\n", CLI_LINE_MAX), 0u);
  check_for_cli_input();
  EXPECT_EQ(cli_console.cli_command_ready, 1u);
  ASSERT_TRUE(heartbeat());
  EXPECT_TRUE(klog_contains("^2\\(0x2\\) \\+ 3\\(0x3\\) = 5\\(0x5\\)$", mark));
  EXPECT_EQ(cli_console.cli_command_forced, 0u) << "cleared after the command";
  heartbeat_stop = true;
  msleep(50);
}

TEST_F(console_test, the_mode_check_refuses_in_forced_and_lock_up_contexts) {
  const char* refusal = "^   Sorry that CLI command is disallowed in lock-up & forced contexts$";
  u64 mark = klog_last_seq();
  EXPECT_FALSE(cli_check_invalid_mode());
  EXPECT_EQ(klog_count(refusal, mark), 0u);
  cli_console.cli_command_forced = 1;
  EXPECT_TRUE(cli_check_invalid_mode());
  cli_console.cli_command_forced = 0;
  current_lockup_code = 239;
  EXPECT_TRUE(cli_check_invalid_mode());
  EXPECT_EQ(klog_count(refusal, mark), 2u);
}

TEST_F(console_test, keywords_match_whole_words_only) {
  const std::vector<std::pair<const char*, u32>> cases = {{"off", 0},
                                                          {"on", 1},
                                                          {"false", 0},
                                                          {"true", 1},
                                                          {"no", 0},
                                                          {"yes", 1},
                                                          {"disabled", 0},
                                                          {"enabled", 1},
                                                          {"0", 0},
                                                          {"1", 1},
                                                          {"byte", 1},
                                                          {"hword", 2},
                                                          {"dword", 4},
                                                          {"o", CLI_KEYWORD_NONE},
                                                          {"onn", CLI_KEYWORD_NONE},
                                                          {"ON", CLI_KEYWORD_NONE},
                                                          {"", CLI_KEYWORD_NONE},
                                                          {"2", CLI_KEYWORD_NONE}};
  for (const auto& [word, number] : cases) EXPECT_EQ(cli_arg_to_keyword_num(word), number) << word;
}

TEST_F(console_test, a_table_row_hands_all_its_words_to_its_handler_and_group_listings) {
  const u64 mark = klog_last_seq();
  // The managed-cable row takes every word: an unknown sub-command gets its usage.
  std::string line = "mancab show";
  cli_run_line(line.data(), static_cast<u32>(line.size()));
  EXPECT_TRUE(klog_contains("^invalid managed cable command$", mark));
  EXPECT_TRUE(klog_contains("^   Usage:  mancab trigger_isr$", mark));
  line = "lu_cache";
  cli_run_line(line.data(), static_cast<u32>(line.size()));
  EXPECT_TRUE(klog_contains("^Available Commands:$", mark));
}

}  // namespace

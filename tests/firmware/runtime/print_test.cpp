/*
 * Checks console printing from the calling side and the ring buffer underneath it. Text given to
 * UART_Print goes both to the serial output buffer, which drain_sob empties as reader 0, and to
 * the kernel log, which log_has searches; comparing the two shows what each switch holds back. The
 * fixture drains the buffer before a test body runs, so exact comparisons see that test's text
 * alone. The ring rules are tried on private rings from ring_fixture, which leave the shared
 * buffer untouched.
 */
#include <cstring>
#include <string>

#include "firmware/cli/cli_console.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/bringup/runtime_cli.h"
#include "fw_test.h"

namespace {

using fwtest::runtime_test;

// Everything reader 0 of the serial output buffer has not read yet, CR LF as handed out.
std::string drain_sob() {
  // A call may return less than the buffer holds, since each one stops at a line end; only a count
  // of 0 means there is nothing left to read.
  std::string out;
  char buf[512];
  for (;;) {
    const u32 n = sob_consume_message(0, buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The drain comes after the base set-up, so text printed by that set-up cannot turn up in a test's
// first comparison.
struct print_test : runtime_test {
  void SetUp() override {
    runtime_test::SetUp();
    drain_sob();
  }
};

// An unset clock gives an empty stamp, so the first line is bare. Once it is set, the two empty
// lines still get none and "word" does. "second piece" continues an open line and therefore gets
// no stamp of its own.
TEST_F(print_test, lines_are_stamped_once_at_their_start) {
  UART_Print(0, "unset clock\n");
  set_rtc(20, 24, 2, 29, 13, 5, 9);
  UART_Print(0, "\n\nword\n");
  UART_Print(0, "first piece ");
  UART_Print(0, "second piece\n");
  EXPECT_EQ(drain_sob(),
            "unset clock\r\n\r\n\r\n[2024-02-29 13:05:09] word\r\n"
            "[2024-02-29 13:05:09] first piece second piece\r\n");
  UART_disable_timestamps();
  EXPECT_EQ(UART_timestamps_enabled(), 0);
  UART_Print(0, "plain\n");
  EXPECT_EQ(drain_sob(), "plain\r\n");
  // The anchors show that the log received the two prints joined as one line.
  EXPECT_TRUE(log_has("^\\[2024-02-29 13:05:09\\] first piece second piece$"));
}

// The limit applies to the formatted text: 300 characters and the newline make 301, so the newline
// is lost along with 45 of the x's.
TEST_F(print_test, long_messages_are_cut_to_255_characters) {
  const std::string long_text(300, 'x');
  // The cut line has no line end: the next print ends it.
  EXPECT_EQ(UART_Print(0, "%s\n", long_text.c_str()), 255u);
  UART_Print(0, "\n");
  EXPECT_TRUE(log_has("^x{255}$"));
  EXPECT_EQ(drain_sob(), std::string(255, 'x') + "\r\n");
  // The prefix counts towards the limit: "ERROR: " takes 7 characters, which leaves 248 of the
  // 255.
  sob_error("%s", long_text.c_str());
  UART_Print(0, "\n");
  EXPECT_TRUE(log_has("^ERROR: x{248}$"));
}

TEST_F(print_test, muting_keeps_text_in_sob_and_status_reaches_the_log) {
  // The "uart" row of the console's table, as a typed line reaches it.
  auto uart = [](const char* text) {
    // The command is passed as a writable copy with its length, not as the literal itself.
    std::string line = text;
    cli_run_line(line.data(), static_cast<u32>(line.size()));
  };
  uart("uart mute");
  EXPECT_EQ(UART_mute_status(), 1u);
  UART_Print(0, "hidden line\n");
  EXPECT_FALSE(log_has("hidden line"));
  uart("uart status");
  EXPECT_TRUE(log_has("^The uart is currently muted$"));
  uart("uart toggle");
  EXPECT_EQ(UART_mute_status(), 0u);
  uart("uart status");
  EXPECT_TRUE(log_has("^The uart is not currently muted$"));
  // A first argument other than 0 keeps this one line out of the log and leaves the mute state
  // alone.
  UART_Print(1, "quiet line\n");
  EXPECT_FALSE(log_has("quiet line"));
  EXPECT_EQ(UART_mute_status(), 0u);
  const std::string text = drain_sob();
  EXPECT_NE(text.find("hidden line\r\n"), std::string::npos);
  EXPECT_NE(text.find("quiet line\r\n"), std::string::npos);
  uart("uart");
  EXPECT_TRUE(log_has("Usage: uart \\[mute\\|unmute\\|toggle\\|status\\|delay\\|counters\\]"));
  uart("uart delay 250");
  // 10001 is refused and 250 stays in force. Both commands report the delay in force, hence two
  // matching log lines.
  uart("uart delay 10001");
  EXPECT_EQ(uart_delay, 250u);
  EXPECT_EQ(log_count("^   uart delay=250$"), 2u);
}

TEST_F(print_test, counters_saturate_at_255) {
  // One error more than the counter can hold: it must stay at 255 and not wrap to 0.
  for (int i = 0; i < 256; ++i) sob_error("e%d\n", i);
  sob_alert("a\n");
  sob_warning("w\n");
  sob_info("i\n");
  sob_passfail(0, "p\n");
  // A status of 0 prints PASSED and any other, here 3, FAILED. Neither adds to alerts or warnings;
  // the error counter is already full, so it would not show an addition.
  sob_passfail(3, "f\n");
  sob_counters c{};
  ASSERT_EQ(get_sob_message_counters(&c), 0u);
  EXPECT_EQ(c.errors, 255);
  EXPECT_EQ(c.alerts, 1);
  EXPECT_EQ(c.warnings, 1);
  EXPECT_EQ(get_sob_message_counters(nullptr), 1u);
  EXPECT_TRUE(log_has("^ALERT: a$"));
  EXPECT_TRUE(log_has("^WARNING: w$"));
  EXPECT_TRUE(log_has("^INFO: i$"));
  EXPECT_TRUE(log_has("^PASSED: p$"));
  EXPECT_TRUE(log_has("^FAILED: f$"));
}

// A small ring shows the reader rules without 160 KiB of text.
struct ring_fixture {
  // The ring points into the two vectors, so neither may be resized and the fixture must not be
  // copied: the copy's ring would still use the first one's storage.
  explicit ring_fixture(u32 size, u32 readers, u32 crlf = 0) : buf(size), rd(readers) {
    for (auto& r : rd) r = {0, 0, crlf};
    ring = {1, 1, 1, 0, 0, 0, size, 0, readers, buf.data(), rd.data()};
  }
  std::vector<u8> buf;
  std::vector<output_ring_reader> rd;
  output_ring ring{};
};

TEST_F(print_test, ring_put_never_overwrites_unread_text) {
  {
    // Full ring, one reader with 100 unread bytes: a put of size - 40 writes only size - 100.
    ring_fixture f(SOB_BUFFER_SIZE, 1);
    std::string fill(SOB_BUFFER_SIZE, 'a');
    ob_put_data(&f.ring, SOB_BUFFER_SIZE, fill.data());
    // Both reader positions are moved by hand and must agree: consumed counts all bytes ever read,
    // read_offset is the same point inside the ring.
    f.rd[0].consumed = f.ring.total - 100;
    f.rd[0].read_offset = SOB_BUFFER_SIZE - 100;
    std::string big(163800, 'b');
    ob_put_data(&f.ring, 163800, big.data());
    // The ring holds 163840 bytes and 100 are unread, so 163740 of the 163800 fit. The reader then
    // has 100 + 163740 = 163840 bytes waiting, a full ring.
    EXPECT_EQ(f.ring.total, SOB_BUFFER_SIZE + 163740);
    EXPECT_EQ(ob_data_available(&f.ring, 0), 163840u);
  }
  {
    // Nothing unread: a put larger than the ring keeps its first `size` bytes.
    ring_fixture f(16, 1);
    const char* text = "0123456789abcdefXYZ";
    ob_put_data(&f.ring, 19, text);
    EXPECT_EQ(f.ring.used, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.buf.data()), 16), "0123456789abcdef");
  }
  {
    // Without overwrite a put that does not fit is dropped; a disabled ring drops everything.
    ring_fixture f(8, 0);
    f.ring.overwrite = 0;
    ob_put_data(&f.ring, 6, "abcdef");
    // Only 2 of 8 bytes are free; the put is dropped whole, not cut to 2.
    ob_put_data(&f.ring, 6, "ghijkl");
    EXPECT_EQ(f.ring.total, 6u);
    EXPECT_EQ(ob_data_available(&f.ring, 0), 6u);  // no readers: total
    f.ring.enabled = 0;
    ob_put_data(&f.ring, 1, "x");
    EXPECT_EQ(f.ring.total, 6u);
  }
}

TEST_F(print_test, consume_hands_out_one_line_per_call_with_cr_lf) {
  ring_fixture f(16, 2, 1);
  f.rd[1].crlf = 0;
  ob_put_data(&f.ring, 10, "abcd\nefg\nh");
  char out[5];
  // One byte of room is left after "abcd", too little for CR LF. The pair is not split but comes
  // out alone in the next call, which ends there although "efg" follows.
  EXPECT_EQ(ob_consume_message(&f.ring, 0, out, 5), 4u);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(ob_consume_message(&f.ring, 0, out, 5), 2u);
  EXPECT_EQ(std::string(out, 2), "\r\n");
  char one[1];
  EXPECT_EQ(ob_consume_message(&f.ring, 0, one, 1), 1u);  // 'e'
  EXPECT_EQ(ob_consume_message(&f.ring, 0, out, 5), 4u);
  EXPECT_EQ(std::string(out, 4), "fg\r\n");
  EXPECT_EQ(ob_consume_message(&f.ring, 1, out, 5), 5u);  // reader 1 is independent, bare LF
  EXPECT_EQ(std::string(out, 5), "abcd\n");
  // Reader 2 does not exist in a ring of two, and a buffer of size 0 takes nothing although "h" is
  // still unread.
  EXPECT_EQ(ob_consume_message(&f.ring, 2, out, 5), 0u);
  EXPECT_EQ(ob_consume_message(&f.ring, 0, out, 0), 0u);
  // A line that wraps the end of the ring comes out whole.
  ring_fixture w(8, 1);
  ob_put_data(&w.ring, 6, "123456");
  char six[8];
  EXPECT_EQ(ob_consume_message(&w.ring, 0, six, 8), 6u);
  // Writing resumes at offset 6: "ab" fills the last two bytes and "cd\n" goes to the start.
  ob_put_data(&w.ring, 5, "abcd\n");
  EXPECT_EQ(ob_consume_message(&w.ring, 0, six, 8), 5u);
  EXPECT_EQ(std::string(six, 5), "abcd\n");
  EXPECT_EQ(ob_consume_message(&w.ring, 0, six, 8), 0u);
}

TEST_F(print_test, replay_prints_the_stored_text_without_storing_it_again) {
  UART_Print(0, "remember me\n");
  drain_sob();
  // Taken before the replay: the banners and the repeated text would raise the total if they were
  // stored.
  const u32 total = sob.total;
  sob_replay();
  EXPECT_TRUE(log_has("\\*\\*\\*\\*\\*Dumping previous SOB output:\\*\\*\\*\\*\\*"));
  EXPECT_TRUE(log_has("^remember me$"));
  EXPECT_TRUE(log_has("\\*\\*\\*\\*\\*End of previous SOB output\\*\\*\\*\\*\\*"));
  EXPECT_EQ(sob.total, total);
  EXPECT_EQ(sob_enabled_status(), 1);
}

TEST_F(print_test, sob_logging_switch_keeps_lines_out_of_the_kernel_log) {
  raidstack_sob_logging = 0;
  UART_Print(0, "not logged\n");
  // The switch is global, so it is set back before anything is checked.
  raidstack_sob_logging = 1;
  EXPECT_FALSE(log_has("not logged"));
  EXPECT_EQ(drain_sob(), "not logged\r\n");
}

}  // namespace

// The enclosure processors' serial output on a booted machine whose SEPs keep it in READ BUFFER
// buffers 0 and 1: the background task's harvest puts both buffers' texts into the controller's
// serial output buffer between a start and an end line, without carriage returns and cut at
// 1,023 characters; a SEP that refuses buffer 1 is marked and never asked for it again, without
// an error; a SEP whose read fails otherwise gets one error counted and is left alone after it.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "firmware/encl/ses_boxes.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "ses_fixture.h"

namespace {

using sas_test::ses_machine;

// Device flags of a SEP as the PAL device table keeps them: serial output in buffers 0 and 1,
// and buffer 1 refused.
constexpr u32 FLAG_SOB = 1u << 11, FLAG_NO_BUFFER1 = 1u << 12;
constexpr size_t TEXT_CUT = 1023;
constexpr u32 HARVEST_WAIT = 120 * HZ;  // more than one harvest interval (9,000 ticks)

class sep_sob : public ses_machine {
 protected:
  // Everything the serial output buffer still holds, oldest first. The ring never overwrites what
  // its reader (the host's serial-text events, which no host takes here) has not consumed, so the
  // test consumes it first: the ring keeps room for new text, and consuming leaves the ring's
  // contents as they are.
  // From `mark` on (the ring's count of bytes ever written, as sob_mark gave it) when given.
  static std::string sob_contents(std::optional<u32> mark = std::nullopt) {
    char sink[256];
    while (sob_consume_message(0, sink, sizeof sink) != 0) {
    }
    std::string out;
    OS_AcquireSpinLock(&uart_spinlock);
    const u32 n = mark ? std::min(sob.used, sob.total - *mark) : sob.used;
    out.reserve(n);
    for (u32 i = sob.used - n; i < sob.used; ++i)
      out += static_cast<char>(sob.buffer[(sob.start + i) % sob.size]);
    OS_ReleaseSpinLock(&uart_spinlock);
    return out;
  }
  static u32 sob_mark() {
    (void)sob_contents();
    OS_AcquireSpinLock(&uart_spinlock);
    const u32 total = sob.total;
    OS_ReleaseSpinLock(&uart_spinlock);
    return total;
  }
  static std::string start_line(int device, u32 id) {
    char line[64];
    std::snprintf(line, sizeof line, "Start SEP SOB (device=D%03d buffer_id=%u)\n", device, id);
    return line;
  }
  // The text between the last start line of (device, buffer) and its end line; false when the
  // pair is not (yet) complete. The end line may carry the console's time stamp before it.
  static bool harvested(int device, u32 id, std::string* text) {
    const std::string all = sob_contents(), start = start_line(device, id);
    const size_t s = all.rfind(start);
    if (s == std::string::npos) return false;
    const size_t from = s + start.size();
    const size_t e = all.find("End SEP SOB\n", from);
    if (e == std::string::npos) return false;
    size_t end = e;  // back over the time stamp, which starts after the text's last byte
    const size_t stamp = all.rfind('[', e);
    if (stamp != std::string::npos && stamp >= from && e - stamp < 40 &&
        all.find('\n', stamp) >= e)
      end = stamp;
    *text = all.substr(from, end - from);
    return true;
  }
  // The start lines of (device, buffer) written from `mark` on.
  static size_t start_count(int device, u32 id, u32 mark) {
    const std::string all = sob_contents(mark), start = start_line(device, id);
    size_t n = 0;
    for (size_t p = all.find(start); p != std::string::npos; p = all.find(start, p + 1)) ++n;
    return n;
  }
  emu::sas_sep_state state(u64 sep) const { return sep_state(sep); }
  static u32 pal_flags(int device) {
    mrv_guard lock;
    const pal_device_info* e = pal_entry(static_cast<u32>(device));
    return e ? e->Flags : 0;
  }
  // The (box, module) whose enclosure processor is `device`.
  static bool module_of(int device, u32* box, u32* module) {
    mrv_guard lock;
    for (u32 b = 0; b < SES_BOXES; ++b)
      for (u32 m = 0; m < 2; ++m)
        if (sas_enclosure[b].present && (sas_enclosure[b].io_module_present_map & (1u << m)) &&
            sas_enclosure[b].io_module[m].sep_index == device) {
          *box = b;
          *module = m;
          return true;
        }
    return false;
  }
  static u32 fatal_errors(u32 box, u32 module) {
    mrv_guard lock;
    return ses_boxes[box].module[module].fatal_cmd_errors;
  }
  static std::string without_cr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  }
};

// Both buffers of the first box's SEP: the short text loses its carriage returns; the long one
// (no NUL in the 1,024 bytes read) is cut at 1,023 characters before they are taken out, so the
// output holds fewer. The other box's SEP, with nothing to say, gets no lines.
TEST_F(sep_sob, both_buffers_land_between_the_lines_without_carriage_returns_and_cut) {
  sas_options_ = " sep_sob=1";
  start_ses();
  if (HasFatalFailure()) return;
  const u64 sep = model_[0].sep;
  const int device = index_of(sep);
  ASSERT_GE(device, 0);
  EXPECT_NE(pal_flags(device) & FLAG_SOB, 0u) << "INQUIRY byte 52 bit 0 marks the SEP";
  const std::string short_text = "SEP boot 1.2\r\nfan ok\r\n";
  std::string long_text;
  for (u32 i = 0; long_text.size() < 1100; ++i)
    long_text += (i % 50 == 49) ? '\r' : static_cast<char>('a' + i % 26);
  const u32 mark = sob_mark();
  emu::sas_domain_set_sep_sob(domain_.get(), sep, 0, short_text);
  emu::sas_domain_set_sep_sob(domain_.get(), sep, 1, long_text);

  // Wait on the SEP's count of reads (cheap), then on the lines that follow the read.
  const u32 asked = state(sep).sob_reads[1];
  ASSERT_TRUE(ztest::wait_for([&] { return state(sep).sob_reads[1] > asked; }, HARVEST_WAIT));
  std::string got0, got1;
  ASSERT_TRUE(ztest::wait_for(
      [&] { return harvested(device, 0, &got0) && harvested(device, 1, &got1); }, 5 * HZ))
      << "no harvest of both buffers";
  EXPECT_EQ(got0, "SEP boot 1.2\nfan ok\n");
  const std::string want1 = without_cr(long_text.substr(0, TEXT_CUT));
  EXPECT_EQ(got1, want1);
  EXPECT_EQ(want1.size(), TEXT_CUT - TEXT_CUT / 50);
  EXPECT_EQ(got1.find('\r'), std::string::npos);

  const int other = index_of(model_[1].sep);
  ASSERT_GE(other, 0);
  EXPECT_GE(state(model_[1].sep).sob_reads[0], 1u) << "the silent SEP is asked too";
  EXPECT_EQ(start_count(other, 0, mark) + start_count(other, 1, mark), 0u) << "but prints nothing";
}

// A SEP refusing buffer 1 (illegal request) gets its flag, no error, and later harvests ask it
// only for buffer 0, whose text keeps coming.
TEST_F(sep_sob, a_refused_buffer_one_is_marked_and_never_asked_again) {
  sas_options_ = " sep_sob=1";
  start_ses();
  if (HasFatalFailure()) return;
  const u64 sep = model_[0].sep;
  const int device = index_of(sep);
  ASSERT_GE(device, 0);
  u32 box = 0, module = 0;
  ASSERT_TRUE(module_of(device, &box, &module));
  const u32 mark = sob_mark();
  emu::sas_domain_refuse_sep_sob_buffer1(domain_.get(), sep, true);
  emu::sas_domain_set_sep_sob(domain_.get(), sep, 0, "zero");
  emu::sas_domain_set_sep_sob(domain_.get(), sep, 1, "one");

  ASSERT_TRUE(ztest::wait_for([&] { return (pal_flags(device) & FLAG_NO_BUFFER1) != 0; },
                              HARVEST_WAIT))
      << "buffer 1 refused but never marked";
  const emu::sas_sep_state at_mark = state(sep);
  EXPECT_GE(at_mark.sob_reads[1], 1u);
  EXPECT_EQ(fatal_errors(box, module), 0u) << "a refusal is no error";
  ASSERT_TRUE(ztest::wait_for([&] { return state(sep).sob_reads[0] >= at_mark.sob_reads[0] + 2; },
                              3 * HARVEST_WAIT))
      << "the SEP was no longer harvested";
  EXPECT_EQ(state(sep).sob_reads[1], at_mark.sob_reads[1]) << "buffer 1 asked again";
  std::string got;
  EXPECT_TRUE(harvested(device, 0, &got));
  EXPECT_EQ(got, "zero");
  EXPECT_EQ(start_count(device, 1, mark), 0u);
  EXPECT_GE(start_count(device, 0, mark), 2u);
}

// A SEP that answers with its text alone (fewer bytes than asked for, no NUL after them): the
// short reply counts as a success, and the text is taken as far as it came.
TEST_F(sep_sob, a_short_reply_counts_as_success) {
  sas_options_ = " sep_sob=1";
  start_ses();
  if (HasFatalFailure()) return;
  const u64 sep = model_[0].sep;
  const int device = index_of(sep);
  ASSERT_GE(device, 0);
  u32 box = 0, module = 0;
  ASSERT_TRUE(module_of(device, &box, &module));
  emu::sas_domain_set_sep_sob_short(domain_.get(), sep, true);
  emu::sas_domain_set_sep_sob(domain_.get(), sep, 0, "short zero");
  emu::sas_domain_set_sep_sob(domain_.get(), sep, 1, "short one\r\n");
  const u32 asked = state(sep).sob_reads[1];
  ASSERT_TRUE(ztest::wait_for([&] { return state(sep).sob_reads[1] > asked; }, HARVEST_WAIT));
  std::string got0, got1;
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        return harvested(device, 0, &got0) && got0 == "short zero" &&
               harvested(device, 1, &got1) && got1 == "short one\n";
      },
      5 * HZ))
      << "buffer 0: \"" << got0 << "\", buffer 1: \"" << got1 << "\"";
  EXPECT_EQ(fatal_errors(box, module), 0u);
  EXPECT_EQ(pal_flags(device) & FLAG_NO_BUFFER1, 0u);
}

// In a box of two I/O modules, the second module's SEP fails one read of buffer 0 (hardware
// error): one error is counted against it, buffer 1 is not asked, and later harvests skip it
// while the first module's SEP keeps being asked. (The status check clears the errors of the
// active module only, so the second one keeps its count.)
TEST_F(sep_sob, another_failure_counts_one_error_and_the_sep_is_skipped_after) {
  sas_options_ = " boxes=1 modules=2 sep_sob=1";
  start_sas();
  if (HasFatalFailure()) return;
  std::vector<u64> seps;
  for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
    if (e.kind == emu::sas_dev_kind::sep) seps.push_back(e.sas_address);
  ASSERT_EQ(seps.size(), 2u);
  u64 second = 0, first = 0;
  u32 box = 0, module = 0;
  for (u64 s : seps) {
    u32 b = 0, m = 0;
    ASSERT_TRUE(module_of(index_of(s), &b, &m)) << std::hex << s;
    (m == 1 ? second : first) = s;
    if (m == 1) box = b, module = m;
  }
  ASSERT_NE(second, 0u);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(fatal_errors(box, module), 0u);
  emu::sas_domain_fail_sep_sob_reads(domain_.get(), second, 1);
  const u32 before = state(second).sob_reads[0];

  ASSERT_TRUE(ztest::wait_for([&] { return state(second).sob_reads[0] > before; }, HARVEST_WAIT));
  ASSERT_TRUE(ztest::wait_for([&] { return fatal_errors(box, module) != 0; }, 5 * HZ));
  const emu::sas_sep_state failed = state(second);
  const u32 first_reads = state(first).sob_reads[0];
  ASSERT_TRUE(ztest::wait_for([&] { return state(first).sob_reads[0] >= first_reads + 2; },
                              3 * HARVEST_WAIT))
      << "the first module's SEP was no longer harvested";
  EXPECT_EQ(fatal_errors(box, module), 1u);
  const emu::sas_sep_state later = state(second);
  EXPECT_EQ(later.sob_reads[0], failed.sob_reads[0]) << "the failed SEP was asked again";
  EXPECT_EQ(later.sob_reads[1], failed.sob_reads[1]) << "buffer 1 after buffer 0 failed";
  EXPECT_EQ(pal_flags(index_of(second)) & FLAG_NO_BUFFER1, 0u);
}

}  // namespace

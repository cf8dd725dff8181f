// Console lines typed on a booted machine through the pass-through channel, as an operator's
// would, with each line's answer read back from the kernel log: a mixin over any machine fixture.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/runtime/console.h"
#include "kernel/log.h"
#include "wait_for.h"

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
  char b[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

template <class Machine>
class console_on : public Machine {
 protected:
  void queue(const std::string& line) {
    const std::string text = line + "\n";
    u32 r = 2;
    (void)ztest::wait_for(
        [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
        60 * HZ);
    ASSERT_EQ(r, 0u) << line;
  }

  // The lines one console line printed: from its echo to the echo of a "calc" line queued after
  // it, whose answer marks that the first one ended.
  std::vector<std::string> run(const std::string& line) {
    const u64 mark = klog_last_seq();
    const u32 tag = ++tag_;
    const std::string sentinel = fmt("calc %u + 0", tag);
    queue(line);
    queue(sentinel);
    const std::string done = fmt("%u(0x%X) + 0(0x0) = %u(0x%X)", tag, tag, tag, tag);
    const bool ended = ztest::wait_for_on_both_clocks(
        [&] {
          for (const klog_line& l : klog_lines_since(mark))
            if (l.text == done) return true;
          return false;
        },
        120 * HZ, std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "no end of: " << line;
    std::vector<std::string> out;
    bool in = false;
    for (const klog_line& l : klog_lines_since(mark)) {
      const std::string& t = l.text;
      auto ends_with = [&](const std::string& s) {
        return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
      };
      if (!in) {
        in = ends_with(line);
        continue;
      }
      if (ends_with(sentinel)) break;
      out.push_back(t);
    }
    return out;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l == text) return true;
    return false;
  }
  static bool has_sub(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }

  u32 tag_ = 1000;
};

// A controller console line as an operator types it, sent through the console's pass-through
// on a running firmware: waits while the console is busy (answer 2) and answers what the line
// returned. Only tests that link the module's objects include this.
#pragma once

#include <string>

#include "firmware/runtime/console.h"
#include "kernel/time.h"
#include "wait_for.h"

namespace ztest {

inline u32 console_line(const std::string& line, u64 ticks = 10 * HZ) {
  const std::string text = line + "\n";
  u32 r = 2;
  (void)wait_for(
      [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
      ticks);
  return r;
}

}  // namespace ztest

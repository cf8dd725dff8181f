// The drive bench a fuzz target runs on: the tests' fixture (fake drives answering inline behind
// the scripted physical layer), opened once per process, and one PARSE task that runs the
// target's work once per input, for as long as the process lives. An input then costs one run of
// the work and no task of its own.
#pragma once

#include <atomic>
#include <functional>

#include "drive_bench.h"
#include "kernel/types.h"

namespace zfuzz {

class bench_loop : public drivetest::drive_test {
 public:
  void TestBody() override {}

 protected:
  // `target` names the fuzz target in what give_up prints.
  explicit bench_loop(const char* target) : target_(target) {}

  // Starts the task; `work` runs in it once per run_once().
  void start_loop(std::function<void()> work);
  // Runs the work once in the task and waits until it has finished; gives up when it does not
  // finish within a minute of the virtual clock.
  void run_once();
  // The bench cannot do its part: the process ends (a target without its bench finds nothing).
  [[noreturn]] void give_up(const char* why) const;

 private:
  const char* target_;
  std::function<void()> work_;
  u32 go_group_ = 0;
  std::atomic<u64> runs_done_{0};
};

}  // namespace zfuzz

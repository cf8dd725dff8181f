#include "bench_loop.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "firmware/runtime/rtos.h"
#include "wait_for.h"

namespace zfuzz {

namespace {
constexpr unsigned RUN_TICKS_MAX = 60000;
}

void bench_loop::start_loop(std::function<void()> work) {
  work_ = std::move(work);
  if (OS_event_flags_create(&go_group_, "FUZZ") != OS_SUCCESS) give_up("no event flags for the task");
  in_task(
      [this] {
        for (;;) {
          u32 actual = 0;
          (void)OS_event_flags_get(go_group_, 1, 1, &actual, OS_WAIT_FOREVER);
          work_();
          runs_done_.fetch_add(1);
        }
      },
      0, false);
}

void bench_loop::run_once() {
  const u64 target = runs_done_.load() + 1;
  (void)OS_event_flags_set(go_group_, 1, 0);
  if (!ztest::wait_for([&] { return runs_done_.load() == target; }, RUN_TICKS_MAX))
    give_up("the work did not finish");
}

void bench_loop::give_up(const char* why) const {
  std::fprintf(stderr, "%s fuzz: %s\n", target_, why);
  std::abort();
}

}  // namespace zfuzz

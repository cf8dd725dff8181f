// Helpers of the HAL and board tests: the firmware's console output, and a thread that runs a
// call which may end in a lockup (the lockup parks its caller until the module is removed).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware/bringup/fresh_state.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/bringup/startup.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "ztest.h"

namespace haltest {

// Everything reader 0 of the serial output buffer has not read yet, with plain LF line ends.
inline std::string drain_sob() {
  std::string out;
  char buf[512];
  for (;;) {
    const u32 n = sob_consume_message(0, buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  std::string plain;
  for (char c : out)
    if (c != '\r') plain += c;
  return plain;
}

class hal_test : public ztest::virtual_clock_test {
 protected:
  void SetUp() override {
    ztest::virtual_clock_test::SetUp();
    drain_sob();
  }
  void TearDown() override {
    // Module removal: contexts parked by a lockup leave.
    threads_should_stop = 1;
    for (kthread* t : threads_) kthread_stop(t);
    lockup_release_all();
    ztest::virtual_clock_test::TearDown();
    // The next case starts from a fresh load's firmware, as a separate process would: no lockup,
    // tasks allowed to run, no part's state of this case.
    lockup_forget();
    threads_should_stop = 0;
    firmware_reset_state();
  }

  // Runs call on a kernel thread and waits (on the virtual clock) until it returned or the
  // firmware is in its lockup state; answers whether it returned.
  bool run_may_lock_up(std::function<void()> call) {
    auto* job = new job_state{std::move(call)};
    jobs_.emplace_back(job);
    threads_.push_back(kthread_run(
        [](void* arg) -> int {
          auto* j = static_cast<job_state*>(arg);
          j->call();
          j->returned = true;
          while (!kthread_should_stop()) msleep(10);
          return 0;
        },
        job, "hal-job"));
    (void)ztest::wait_for([job] { return job->returned || in_lockup_state.load(); }, 5 * HZ);
    // The lockup path marks the state before it records the code: give it the moment to finish.
    (void)ztest::wait_for([] { return !in_lockup_state.load() || current_lockup_code.load() != 0; },
                          HZ);
    return job->returned;
  }

  std::string output() { return out_ += drain_sob(), out_; }

 private:
  struct job_state {
    std::function<void()> call;
    std::atomic<bool> returned{false};
  };
  std::vector<kthread*> threads_;
  std::vector<std::unique_ptr<job_state>> jobs_;
  std::string out_;
};

}  // namespace haltest

#include <cstring>

#include "firmware/board/board.h"
#include "firmware/runtime/console.h"
#include "firmware/hal/hal_init.h"
#include "interface/resource_info.h"
#include "hw/platform_chip.h"

namespace haltest {

inline void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// Writes the ids into a configuration image.
inline void set_config_ids(u8* cfg, u32 device_word, u32 board_id) {
  put16(cfg + 0x00, static_cast<u16>(device_word));
  put16(cfg + 0x02, static_cast<u16>(device_word >> 16));
  put16(cfg + 0x2C, static_cast<u16>(board_id));
  put16(cfg + 0x2E, static_cast<u16>(board_id >> 16));
}

// The resource record, as the HAL's copy, of a controller with this board id and these secondary
// adapters (tests without a machine skip the driver's collection).
inline void set_resources(u32 board_id, std::vector<u32> secondaries = {}) {
  raid_resource_info& r = raid_resource_inf;
  r = {};
  r.controller_count = 1;
  r.primary_adapter[0].board_id = board_id;
  r.primary_adapter[0].bar_count = 1;
  // Plain memory stands for the chip's register window: the HAL start programs the chip.
  static u8 chip_window[hw::CHIP_BAR_SIZE];
  r.primary_adapter[0].register_base = reinterpret_cast<u64>(chip_window);
  r.primary_adapter[0].register_phys = 0xF000'0000ull;
  set_config_ids(r.primary_adapter[0].pci_config, 0x0A51E7A0, board_id);
  set_config_ids(r.hal.pci_config, 0x0A51E7A0, board_id);
  r.secondary_adapter_count = static_cast<u8>(secondaries.size());
  for (size_t i = 0; i < secondaries.size() && i < RAID_RESOURCE_SECONDARY_MAX; ++i)
    r.secondary_adapter_ids[i] = secondaries[i];
}

// HAL start and the board layer's start-up, as the firmware's start-up runs them.
inline void start_board() {
  u32 chips = 0;
  hal_pal_params* params = nullptr;
  hal_start_from_resources(&chips, &params);
  board_api_init(GetPCISubsystemID(), 0);
  board_init();
}

// Runs a registered console command and answers its result.
inline int run_cli(const char* group, const char* subgroup, const char* command) {
  const cli_cmd* c = cli_find_command(group, subgroup, command);
  if (!c) return -1000;
  char name[] = "cmd";
  char* argv[] = {name, nullptr};
  return c->handler(1, argv);
}

}  // namespace haltest

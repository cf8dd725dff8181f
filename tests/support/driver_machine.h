// A machine with the driver module linked into the test and loaded in-process: the test boots
// the machine from description lines, then the driver's own probe runs the firmware's start-up.
// Only test programs that link the module's objects include this header.
#pragma once

#include <functional>

#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/bringup/fresh_state.h"
#include "ztest.h"

int init_module();
void cleanup_module();

namespace ztest {

class driver_machine_test : public machine_test {
 protected:
  // Boots the machine described by `lines` (in a folder of the test's own, or in `var_dir`) and
  // loads the driver. With the environment variable `echo_env` set the kernel log is echoed to
  // standard error. `adjust` may change what the lines cannot say before the boot.
  void boot_and_load(const std::vector<std::string>& lines, const char* echo_env,
                     const std::string& var_dir = "",
                     const std::function<void(emu::machine_desc&)>& adjust = {}) {
    emu::machine_desc d;
    d.var_dir = var_dir.empty() ? dir_.path() : var_dir;
    std::string err;
    for (const std::string& l : lines) ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << err;
    if (adjust) adjust(d);
    if (echo_env && std::getenv(echo_env)) klog_add_echo(stderr);
    boot(std::move(d));
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
  }

  void TearDown() override {
    if (loaded_) cleanup_module();
    loaded_ = false;
    machine_test::TearDown();
    // The next case starts from a fresh load's firmware, as a separate process would.
    firmware_reset_state();
  }

  temp_dir dir_;
  bool loaded_ = false;
};

}  // namespace ztest

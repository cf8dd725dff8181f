#include "i2c_test.h"

#include <atomic>

#include "emu/machine/machine.h"
#include "firmware/board/board.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/bringup/fresh_state.h"
#include "firmware/bringup/startup.h"
#include "glue/zorva.h"
#include "kernel/log.h"
#include "kernel/pci.h"
#include "kernel/thread.h"
#include "kernel/time.h"

namespace i2ctest {

u32 i2c_machine::start(const boot_options& o) {
  emu::machine_desc d;
  d.var_dir = dir_.path();
  std::string err;
  for (const std::string& l : o.lines) EXPECT_TRUE(emu::parse_machine_line(l, &d, &err)) << err;
  if (getenv("I2C_TEST_ECHO")) klog_add_echo(stderr);
  emu::machine& m = boot(std::move(d));
  if (o.legacy_interrupt && m.adapter()) {
    pci_faults f{};
    f.msix_available = 0;
    pci_function_set_faults(m.adapter()->fn.load(), f);
  }
  if (o.before_i2c) o.before_i2c(m);
  log_mark();
  // The driver's probe runs the firmware's start-up; the PARSE thread starts I2C.
  EXPECT_EQ(init_module(), 0);
  glue_loaded_ = true;
  EXPECT_TRUE(ztest::wait_for([] { return startup_complete.load() != 0; }, 60 * HZ)) << output();
  // The driver's device scan may still be running commands in PARSE: tests that touch firmware
  // state afterwards wait for its end (bounded: a machine without the scan just goes on).
  (void)klog_wait_for("zorva[0-9]+: (No )?device changes detected", 300);
  if (printed("PASSED: I2C Initialization")) return 0;
  return printed("FAILED: I2C Initialization") ? 1 : 2;
}

void i2c_machine::TearDown() {
  // Contexts parked by a lockup leave; a running firmware is stopped by the driver's own flush.
  if (!jobs_.empty() || in_lockup_state.load()) threads_should_stop = 1;
  for (auto& j : jobs_) kthread_stop(j->thread);
  lockup_release_all();
  if (glue_loaded_) cleanup_module();
  machine_test::TearDown();
  firmware_reset_state();
}

std::string i2c_machine::output() {
  char buf[512];
  for (;;) {
    const u32 n = sob_consume_message(0, buf, sizeof buf);
    if (n == 0) break;
    for (u32 i = 0; i < n; ++i)
      if (buf[i] != '\r') out_ += buf[i];
  }
  return out_.substr(forgotten_);
}

size_t i2c_machine::printed_count(const std::string& text) {
  const std::string all = output();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

void i2c_machine::forget_output() {
  output();
  forgotten_ = out_.size();
}

void i2c_machine::log_mark() {
  if (machine_->adapter()) log_seq_ = fabric().log_last_seq();
}

std::vector<emu::i2c_transfer> i2c_machine::transfers() {
  const auto log = fabric().log_since(log_seq_);
  return emu::i2c_transfers(log);
}

std::vector<emu::i2c_transfer> i2c_machine::data_writes(u8 address) {
  const auto log = fabric().log_since(log_seq_);
  return emu::i2c_data_writes(log, address);
}

bool i2c_machine::run_may_lock_up(std::function<void()> call) {
  auto* j = new job;
  j->call = std::move(call);
  jobs_.emplace_back(j);
  j->thread = kthread_run(
      [](void* arg) -> int {
        auto* self = static_cast<job*>(arg);
        self->call();
        self->returned = true;
        while (!kthread_should_stop()) msleep(10);
        return 0;
      },
      j, "i2c-job");
  (void)ztest::wait_for([j] { return j->returned || in_lockup_state.load(); }, 30 * HZ);
  // The lockup path marks the state before it records the code: give it the moment to finish.
  (void)ztest::wait_for([] { return !in_lockup_state.load() || current_lockup_code.load() != 0; },
                        HZ);
  return j->returned;
}

nv_device_params row(u8 bus, u8 address, u32 size, u32 page, bool eeprom, u8 address_width) {
  nv_device_params p{};
  p.device_type = eeprom ? NV_DEVICE_TYPE_EEPROM : 3;
  p.access.bus = bus;
  p.access.address = address;
  p.access.address_width = address_width;
  p.access.data_width = 1;
  p.access.timeout_ms = 1600;
  p.access.addressable_size = size;
  p.page_size = page;
  p.cli_access_permitted = 1;
  p.enabled = 1;
  return p;
}

}  // namespace i2ctest

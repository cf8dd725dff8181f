// Test bench of the HAL I2C layers: a machine with the software-RAID adapter and its populated
// I2C buses, and the driver loaded in-process, so the firmware starts as it does on a server
// (the probe runs start-up, the PARSE thread starts I2C) and the chip's interrupt reaches the HAL
// through the driver's handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "firmware/board/board.h"
#include "firmware/hal/hal_i2c.h"
#include "kernel/thread.h"
#include "kernel/types.h"
#include "ztest.h"

namespace i2ctest {

struct boot_options {
  std::vector<std::string> lines;  // machine description lines ("i2c.bus5 = nvram")
  bool legacy_interrupt = false;   // the adapter offers no MSI-X vector: the glue takes INTx
  // Runs after the machine is built, before the driver and the firmware start (faults at set-up).
  std::function<void(emu::machine&)> before_i2c;
};

class i2c_machine : public ztest::machine_test {
 protected:
  void TearDown() override;

  // Boots, loads the driver (whose probe starts the firmware) and waits for the start-up to
  // complete; answers 0 when the I2C start passed, 1 when it failed.
  u32 start(const boot_options& o = {});

  emu::swraid_adapter& adapter() { return *machine_->adapter(); }
  emu::i2c_fabric& fabric() { return adapter().fabric; }
  // Everything the firmware printed since the test began.
  std::string output();
  bool printed(const std::string& text) { return output().find(text) != std::string::npos; }
  size_t printed_count(const std::string& text);
  void forget_output();  // later printed() calls see only what follows

  // The transaction log since the last call of log_mark().
  void log_mark();
  std::vector<emu::i2c_transfer> transfers();
  // The write transfers since the mark that carried data to the address.
  std::vector<emu::i2c_transfer> data_writes(u8 address);

  // Runs a call that may end in a lockup on a kernel thread; answers whether it returned.
  bool run_may_lock_up(std::function<void()> call);

 private:
  ztest::temp_dir dir_;
  bool glue_loaded_ = false;
  std::string out_;
  size_t forgotten_ = 0;
  u64 log_seq_ = 0;
  struct job {
    std::function<void()> call;
    std::atomic<bool> returned{false};
    kthread* thread = nullptr;
  };
  std::vector<std::unique_ptr<job>> jobs_;
};

// A parameter row as the board layer or a console command hands it to the HAL.
nv_device_params row(u8 bus, u8 address, u32 size, u32 page, bool eeprom = true,
                     u8 address_width = 1);

}  // namespace i2ctest

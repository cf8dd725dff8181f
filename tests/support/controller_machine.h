// A booted machine with the driver loaded in-process and the controller's character device open,
// once the firmware takes host commands and the driver's scan has ended: the fixture of machine
// tests that talk to the controller through pass-throughs.
// Only test programs that link the module's objects include this header.
#pragma once

#include <string>
#include <vector>

#include "controller_access.h"
#include "driver_machine.h"
#include "firmware/bkgnd/drive_fw_update.h"
#include "firmware/io/io_tasks.h"
#include "firmware/runtime/run_flags.h"
#include "kernel/chrdev.h"
#include "kernel/time.h"

namespace ztest {

class controller_machine_test : public driver_machine_test {
 protected:
  // Boots `lines` and loads the driver (echo_env: see boot_and_load), then waits for the
  // firmware, the character device and the scan.
  void start_controller(const std::vector<std::string>& lines, const char* echo_env) {
    boot_and_load(lines, echo_env);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ))
        << "the firmware never took host commands";
    dev_ = wait_for_controller_device();
    ASSERT_NE(dev_, nullptr) << "no character device";
    Scsi_Host* h = first_scsi_host();
    if (h) (void)wait_for([h] { return scsi_scan_done(h); }, 30 * HZ);
    // The background task's start reads every drive's firmware-update area once: a case that
    // counts a drive's commands or arms a fault for its next one starts after that.
    (void)wait_for([] { return !ddff_busy_using_drives(); }, 120 * HZ);
  }

  void TearDown() override {
    RunFlags.diags_options.store(0);
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  file* dev_ = nullptr;
};

}  // namespace ztest

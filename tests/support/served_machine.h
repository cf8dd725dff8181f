// A driver machine whose test talks to the controller's character device: boots, waits until the
// host side serves, sends pass-through commands, and stops and restarts on the same drive images.
// Only test programs that link the module's objects include this header.
#pragma once

#include <string>
#include <vector>

#include "controller_access.h"
#include "driver_machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/ris/record/ris.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"

namespace ztest {

class served_machine_test : public driver_machine_test {
 protected:
  struct answer {
    int rc = 0;
    u16 status = 0xFFFF;
    std::vector<u8> data;
  };

  // Boots the machine described by `lines` and waits until the driver serves its host.
  void boot_and_serve(const std::vector<std::string>& lines, const char* echo_env) {
    boot_and_load(lines, echo_env);
    if (HasFatalFailure()) return;
    wait_until_serving(&dev_, &host_);
  }

  // Stops the driver and the machine, so that the images hold everything written; the firmware
  // is left as a fresh load finds it, so that the machine can boot again in this process.
  void stop() {
    release_device();
    if (loaded_) cleanup_module();
    loaded_ = false;
    shutdown_machine();
    firmware_reset_state();
    ris_uninstall();
  }

  void TearDown() override {
    release_device();
    driver_machine_test::TearDown();
    ris_uninstall();
  }

  // The image file of the drive on connector 0, port `port`.
  std::string image(u32 port) const {
    return std::string(dir_.path()) + "/d" + std::to_string(port) + ".img";
  }
  emu::sata_drive* drive(u32 port) { return emu::machine_sata_drive(*machine_, 0, port); }

  // A pass-through command to the controller itself with data to or from the host.
  answer send(const std::vector<u8>& cdb, std::vector<u8> data, bool to_host) {
    const passthru_answer p =
        passthru(dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE, std::move(data));
    return {p.rc, p.command_status, p.data};
  }

  file* dev_ = nullptr;
  Scsi_Host* host_ = nullptr;

 private:
  void release_device() {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
  }
};

}  // namespace ztest

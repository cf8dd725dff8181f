// The machine of the SAS tests: a SAS domain of chained expanders, each with an enclosure
// processor and SAS disks, behind the board's SAS controller, booted with the console attached.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../cli/console_lines.h"
#include "emu/sas/sas_domain.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "volume_io_fixture.h"

// In each test program's own unnamed namespace, as the machine fixtures it builds on.
namespace {
namespace sas_test {

constexpr u32 BOXES = 2, BAYS = 3;
constexpr u64 DISK_SECTORS = 1u << 18;  // 128 MiB
constexpr u16 UNIT_STRIP = 64;
constexpr u64 UNIT_OFFSET = 2048;
constexpr u64 UNIT_PER_DRIVE = 1u << 16;

class sas_machine : public console_on<raid5_io> {
 protected:
  std::string sas_line() const {
    return "device = sas boxes=" + std::to_string(BOXES) + " bays=" + std::to_string(BAYS) +
           " size=" + std::to_string(DISK_SECTORS) + " images=" + dir_.path() + sas_options_;
  }

  void start_sas() {
    emu::register_sas_device_model();
    boot_and_load({sas_line()}, "SAS_ECHO", dir_.path());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ))
        << "the firmware never took host commands";
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
    ASSERT_TRUE(klog_wait_for("^Start Up Complete$", 120 * HZ, log_mark_));
    domain_ = emu::machine_sas_domain(*machine_);
    ASSERT_NE(domain_, nullptr);
  }

  // The model's disks in box order, bay order.
  std::vector<emu::sas_dev_entry> model_disks() const {
    std::vector<emu::sas_dev_entry> out;
    for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
      if (e.kind == emu::sas_dev_kind::disk) out.push_back(e);
    return out;
  }

  // The drive index the firmware gave the device with this SAS address, or -1.
  static int index_of(u64 address) {
    mrv_guard lock;
    for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
      const pal_device_info* e = pal_entry(i);
      if (!pal_present(e)) continue;
      const pal_dev_path_info& p = e->Path[e->ActivePath & 3];
      if (zbytes::be64(p.WWN) == address) return static_cast<int>(i);
    }
    return -1;
  }

  // The image of the disk in box `box`, bay `bay` (from 1).
  std::string sas_image(u32 box, u32 bay) const {
    return std::string(dir_.path()) + "/sas-" + std::to_string(box) + "-" + std::to_string(bay) +
           ".img";
  }
  std::vector<u8> sas_blocks(u32 box, u32 bay, u64 block, u32 count) {
    std::vector<u8> out(u64{count} * BLOCK, 0);
    const int fd = ::open(sas_image(box, bay).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << sas_image(box, bay);
    if (fd < 0) return out;
    EXPECT_GE(::pread(fd, out.data(), out.size(), static_cast<off_t>(block * BLOCK)), 0);
    ::close(fd);
    return out;
  }

  emu::sas_domain_ptr domain_;
  std::string sas_options_;  // more options of the machine line, each with its leading blank
};

}  // namespace sas_test
}  // namespace

// The booted machine of the message and diagnostic tests: commands go in through the driver's
// pass-through ioctl on the controller's character device, as a host tool sends them, and come
// back with the 48-byte error record the driver fills.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "controller_access.h"
#include "controller_machine.h"
#include "driver_machine.h"
#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/io/io_tasks.h"
#include "firmware/runtime/run_flags.h"
#include "glue/ioctl.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "target_harness.h"
#include "ztest.h"

namespace msgtest {

inline const std::vector<std::string> kMachine = {
    "board = ahci-6",
    "drive = 0:0 size=1G memory",
    "drive = 0:1 size=1G memory",
    "drive = 0:2 size=1G memory",
    "drive = 0:3 size=1G memory",
};

using answer = ztest::passthru_answer;

// A physical LUN: the device index in bytes 6-7 (byte 7 = high byte + 1).
inline std::array<u8, 8> physical_lun(u32 index, u8 target_lun = 0, u8 path = 0) {
  return {0,
          0,
          0,
          0,
          target_lun,
          path,
          static_cast<u8>(index & 0xFF),
          static_cast<u8>((index >> 8) + 1)};
}
// A volume's LUN (logical unit addressing).
inline std::array<u8, 8> volume_lun(u32 volume) {
  return {
      static_cast<u8>(volume & 0xFF), static_cast<u8>((volume >> 8) & 0x3F), 0, 0x40, 0, 0, 0, 0};
}
inline constexpr std::array<u8, 8> kControllerLun{};

// A CISS message: message byte, type byte; bus in bytes 6-7 (big-endian), tag in 4-11.
inline std::vector<u8> message_cdb(u8 msg, u8 type, u16 bus = 0) {
  std::vector<u8> c(16, 0);
  c[0] = msg;
  c[1] = type;
  c[6] = static_cast<u8>(bus >> 8);
  c[7] = static_cast<u8>(bus);
  return c;
}

inline std::vector<u8> read10(u32 lba, u16 blocks) {
  return {0x28,
          0,
          static_cast<u8>(lba >> 24),
          static_cast<u8>(lba >> 16),
          static_cast<u8>(lba >> 8),
          static_cast<u8>(lba),
          0,
          static_cast<u8>(blocks >> 8),
          static_cast<u8>(blocks),
          0};
}
inline std::vector<u8> verify10(u32 lba, u16 blocks) {
  std::vector<u8> c = read10(lba, blocks);
  c[0] = 0x2F;
  return c;
}

class machine : public ztest::controller_machine_test {
 protected:
  void start(std::vector<std::string> lines = kMachine) {
    start_controller(lines, "MESSAGES_TEST_ECHO");
  }

  // One pass-through: type 0 a command, 1 a message.
  answer send(const std::array<u8, 8>& lun, const std::vector<u8>& cdb, u8 dir,
              std::vector<u8> data, u8 type = CISS_TYPE_CMD) {
    answer a = ztest::passthru(dev_, lun, cdb, dir, std::move(data), 0, type);
    EXPECT_EQ(a.rc, 0) << "the driver took the pass-through";
    return a;
  }
  answer message(const std::array<u8, 8>& lun, u8 msg, u8 type, u16 bus = 0) {
    return send(lun, message_cdb(msg, type, bus), CISS_XFER_NONE, {}, CISS_TYPE_MSG);
  }
  answer read_from(u32 index, const std::vector<u8>& cdb, u16 length) {
    return send(physical_lun(index), cdb, length ? CISS_XFER_READ : CISS_XFER_NONE,
                std::vector<u8>(length, 0xEE));
  }
  // A BMIC command to the controller: unit, opcode, block and count as the CDB carries them;
  // `byte9` is the CDB's last byte.
  answer bmic(u8 unit, u8 opcode, u32 block, u16 count, u8 dir, std::vector<u8> data, u8 byte9 = 0,
              u8 byte2_extra = 0) {
    const u8 op = dir == CISS_XFER_WRITE ? CISS_OP_BMIC_WRITE : CISS_OP_BMIC_READ;
    const std::vector<u8> cdb = {op,
                                 unit,
                                 static_cast<u8>((block >> 24) | byte2_extra),
                                 static_cast<u8>(block >> 16),
                                 static_cast<u8>(block >> 8),
                                 static_cast<u8>(block),
                                 opcode,
                                 static_cast<u8>(count >> 8),
                                 static_cast<u8>(count),
                                 byte9};
    return send(kControllerLun, cdb, dir, std::move(data));
  }

  emu::sata_drive* drive(unsigned port) { return emu::machine_sata_drive(*machine_, 0, port); }

  // Drives 0 and 1 become the members of volume 0.
  void configure_first_two() {
    fixture_.volume(0, 1u << 20, 2);
    fixture_.install();
  }

  tgt::fixture_ris fixture_;
};

}  // namespace msgtest

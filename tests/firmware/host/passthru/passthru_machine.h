// The booted machine of the sampling and pass-through tests: four memory drives on an AHCI
// controller, the driver loaded in-process, and BMIC commands sent through the driver's
// pass-through ioctl as a host tool sends them. Every host buffer is followed by guard bytes
// that the host did not hand in, so a test sees any byte written past the buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "controller_access.h"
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

namespace pt {

inline constexpr u8 GUARD = 0xA5;
inline constexpr size_t GUARD_BYTES = 64;

inline const std::vector<std::string> kMachine = {
    "board = virtual-6",
    "drive = 0:0 size=1G memory",
    "drive = 0:1 size=1G memory",
    "drive = 0:2 size=1G memory",
    // One line, cut in two. NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "drive = 0:3 size=1G memory model=\"ZEMU SAMPLED DISK\" serial=ZSAMPLE0000000000003 "
    "fw=ZF03ABCD",
};

// What the driver hands back for one command.
struct answer {
  int rc = 0;
  u8 scsi_status = 0;
  u8 sense_length = 0;
  u16 command_status = 0;
  std::vector<u8> sense;
  std::vector<u8> data;      // the host buffer as the command left it
  bool guard_intact = true;  // nothing was written past the host buffer
};

// The 10-byte BMIC command block (longer when `length` says so): the opcode in byte 6, the block
// field in bytes 2-5 and the count in bytes 7-8, big-endian.
inline std::vector<u8> bmic_cdb(u8 opcode, u32 block, u16 count, bool write = false,
                                size_t length = 10) {
  std::vector<u8> cdb(std::max<size_t>(length, 10), 0);
  cdb[0] = write ? CISS_OP_BMIC_WRITE : CISS_OP_BMIC_READ;
  for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<u8>(block >> (24 - 8 * i));
  cdb[6] = opcode;
  cdb[7] = static_cast<u8>(count >> 8);
  cdb[8] = static_cast<u8>(count);
  return cdb;
}

class passthru_machine : public ztest::driver_machine_test {
 protected:
  void start(const std::vector<std::string>& lines = kMachine) {
    boot_and_load(lines, "PASSTHRU_TEST_ECHO");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ))
        << "the firmware never took host commands";
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr) << "no character device";
    Scsi_Host* h = ztest::first_scsi_host();
    if (h) (void)ztest::wait_for([h] { return scsi_scan_done(h); }, 30 * HZ);
  }

  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  // A BMIC command to the controller LUN with the host buffer `data` (followed by guard bytes).
  answer bmic(u8 opcode, u32 block, u16 count, u8 dir, std::vector<u8> data, u8 cdb11 = 0) {
    std::vector<u8> cdb = bmic_cdb(opcode, block, count, dir == CISS_XFER_WRITE);
    if (cdb11) {
      cdb.resize(12, 0);
      cdb[11] = cdb11;
    }
    return send(cdb, dir, std::move(data));
  }

  answer send(const std::vector<u8>& cdb, u8 dir, std::vector<u8> data) {
    constexpr u64 REC = 0x10000, BUF = 0x200000;
    const size_t size = data.size();
    std::vector<u8> rec =
        ztest::passthru_record({}, cdb, dir, static_cast<u16>(size), size ? BUF : 0);
    data.resize(size + GUARD_BYTES, GUARD);
    cred_scope admin(cred{0, 0, true});
    user_memory_scope mem(
        {{REC, rec.data(), rec.size(), true}, {BUF, data.data(), size ? size : 1, true}});
    answer a;
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC, false);
    EXPECT_EQ(a.rc, 0) << "the driver took the pass-through";
    const u8* e = rec.data() + PT_ERROR;
    a.scsi_status = e[0];
    a.sense_length = e[1];
    a.command_status = static_cast<u16>(e[2] | e[3] << 8);
    a.sense.assign(e + 16, e + 16 + 24);
    for (size_t i = size; i < data.size(); ++i) a.guard_intact &= data[i] == GUARD;
    data.resize(size);
    a.data = std::move(data);
    return a;
  }

  emu::sata_drive* drive(unsigned port) { return emu::machine_sata_drive(*machine_, 0, port); }

  file* dev_ = nullptr;
};

inline u16 le16(const std::vector<u8>& b, size_t at) {
  return static_cast<u16>(b[at] | b[at + 1] << 8);
}
inline u32 le32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                          static_cast<u32>(b[at + 3]) << 24);
}
inline u64 le64(const std::vector<u8>& b, size_t at) {
  return static_cast<u64>(le32(b, at)) | static_cast<u64>(le32(b, at + 4)) << 32;
}
inline std::string text(const std::vector<u8>& b, size_t at, size_t n) {
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}
inline std::string padded(const std::string& s, size_t n, char pad = ' ') {
  std::string p = s.substr(0, n);
  p.resize(n, pad);
  return p;
}

}  // namespace pt

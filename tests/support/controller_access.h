// The controller as a host program reaches it: the SCSI host the driver registered, its devices,
// the management rescan, the pass-through record, volume reads and writes, and the drive images
// behind it, for machine tests that load the driver.
// Only tests that see the module's headers include this.
#pragma once

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/io/io_tasks.h"
#include "firmware/runtime/console.h"
#include "glue/ioctl.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "passthru_call.h"
#include "ztest.h"

namespace ztest {

// The controller's character device (zorva0 .. zorva7), opened; null while none exists.
inline file* open_controller_device() {
  file* f = nullptr;
  for (int n = 0; n < 8; ++n)
    if (chrdev_open("zorva" + std::to_string(n), &f) == 0) return f;
  return nullptr;
}

// Waits up to 30 s for the driver's bring-up to make the controller's character device.
inline file* wait_for_controller_device() {
  file* f = nullptr;
  (void)wait_for([&f] { return (f = open_controller_device()) != nullptr; }, 30 * HZ);
  return f;
}

// The host with the lowest number: the kernel numbers hosts on from the last one ever added, so a
// process that loads the driver case after case finds its host past the first few numbers.
inline Scsi_Host* first_scsi_host() {
  for (unsigned n = 0; n < 4096; ++n)
    if (Scsi_Host* h = scsi_host_lookup(n)) return h;
  return nullptr;
}

// Once the driver is loaded: waits (up to 120 s) for the firmware to take commands, opens the
// controller's character device and waits for the driver's first scan of its SCSI host.
inline void wait_until_serving(file** dev, Scsi_Host** host) {
  ASSERT_TRUE(wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ))
      << "the firmware never took host commands";
  *dev = wait_for_controller_device();
  ASSERT_NE(*dev, nullptr);
  *host = first_scsi_host();
  ASSERT_NE(*host, nullptr);
  Scsi_Host* h = *host;
  (void)wait_for([h] { return scsi_scan_done(h); }, 10 * HZ);
}

inline std::vector<scsi_device*> scsi_devices_of(Scsi_Host* h) {
  std::vector<scsi_device*> out(64);
  const int n = h ? scsi_host_devices(h, out.data(), static_cast<int>(out.size())) : 0;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The first disk (a volume) of the host, or null.
inline scsi_device* first_disk(Scsi_Host* h) {
  for (scsi_device* d : scsi_devices_of(h))
    if (d->type == 0) return d;
  return nullptr;
}

// The management rescan on the controller's character device, as an administrator asks for it,
// once the driver's own scan ended (a rescan asked meanwhile is turned away).
inline void revalidate_volumes(Scsi_Host* h, file* dev) {
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_for([h] { return scsi_scan_done(h); }, 10 * HZ))
      << "the driver's scan never ended";
  cred_scope admin(cred{0, 0, true});
  EXPECT_EQ(chrdev_ioctl(dev, ZORVA_IOCTL_REVALIDVOLS, 0, false), 0);
}

// A console line as an operator types it, queued until the console took the one before (up to
// 30 s): the console's answer, 0 when it took the line.
inline u32 console_line(const std::string& line) {
  const std::string text = line + "\n";
  u32 r = 2;
  (void)wait_for(
      [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
      30 * HZ);
  return r;
}

// Bytes of a drive's image file; zeros past its end.
inline std::vector<u8> read_image(const std::string& path, u64 offset, size_t length) {
  std::vector<u8> b(length, 0);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(length));
  return b;
}

// READ(10) or WRITE(10) of `buf` (whole blocks) at `lba` of the volume through the mid-layer: 0,
// or its result after a failure that names the sense key, ASC and ASCQ.
inline int volume_rw10(scsi_device* v, bool write, u32 lba, std::vector<u8>& buf) {
  const u32 blocks = static_cast<u32>(buf.size() / 512);
  const u8 cdb[10] = {static_cast<u8>(write ? 0x2A : 0x28),
                      0,
                      static_cast<u8>(lba >> 24),
                      static_cast<u8>(lba >> 16),
                      static_cast<u8>(lba >> 8),
                      static_cast<u8>(lba),
                      0,
                      static_cast<u8>(blocks >> 8),
                      static_cast<u8>(blocks),
                      0};
  scatterlist sg{};
  sg_set_buf(&sg, buf.data(), static_cast<u32>(buf.size()));
  u8 sense[96] = {};
  const int r =
      scsi_execute(v, cdb, 10, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &sg, 1,
                   static_cast<u32>(buf.size()), sense, nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0);
  if (r)
    ADD_FAILURE() << "sense " << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/"
                  << int(sense[13]);
  return r;
}

}  // namespace ztest

// The machine a fuzz target drives: the emulated server booted once per process on the virtual
// clock with the driver module linked in and loaded, its controller device open, and volumes
// made with SET_CONFIG as a host tool makes them. The fuzzer's own thread is adopted by the host
// kernel, so time moves only while it waits for the controller.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "config_buffer.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/types.h"

namespace emu {
class machine;
}

namespace zfuzz {

struct machine_setup {
  std::vector<std::string> lines;          // the machine description
  std::vector<bmic::volume_plan> volumes;  // created in order once the controller takes commands
};

// Four 64 MiB drives on one AHCI controller, memory-backed or on image files
// (var/drives/dN.img); with `volumes` a RAID 0 over drives 0-1 and a RAID 1 over drives 2-3.
machine_setup four_drives(bool volumes, bool images = false);
inline constexpr u64 DRIVE_BLOCKS = (64ull << 20) / 512;

// Boots the machine once per process; aborts the process when the boot itself fails (a fuzz
// target without its machine finds nothing). A lockup an input causes parks the firmware as it
// would on a server: later inputs then meet a controller that no longer answers, and the driver
// must still turn them away cleanly.
void boot(const machine_setup& setup);
// A fresh folder for a machine's files, removed when the process ends normally.
std::string temp_folder();
// Boots `setup` on the files of `var` in a child process, runs `work` there, shuts the machine
// down and ends the child: for inputs that act at start-up, each on a controller of its own. A
// child that crashes or hangs (beyond `seconds`) takes the fuzzer down with it, so its input is
// kept. Answers the child's exit status.
int in_child(const machine_setup& setup, const std::string& var, unsigned seconds, void (*work)());
// The image file of drive `n` of four_drives(.., true) under `var`.
std::string drive_image(const std::string& var, u32 n);

file* controller_device();
// The booted machine (its device models; hold their locks while the machine runs).
emu::machine& machine();
Scsi_Host* scsi_host();
// The host's devices of one peripheral type (0: disks, 0x0C: the controller), as scanned.
std::vector<scsi_device*> devices_of_type(u8 type);

// One command through the driver's pass-through ioctl as an administrator: the LUN, the CDB,
// the direction (CISS_XFER_*), the buffer. Answers the ioctl's result; `status` the command
// status the record carries back.
int passthru(const std::array<u8, 8>& lun, std::span<const u8> cdb, u8 direction,
             std::vector<u8>& buffer, u16* status = nullptr);

// Reads bytes of the fuzz input in order; past its end every read answers zero.
class input {
 public:
  input(const u8* data, size_t size) : p_(data), n_(size) {}
  u8 byte() { return at_ < n_ ? p_[at_++] : 0; }
  u16 u16_() { return static_cast<u16>(byte() | byte() << 8); }
  u32 u32_() { return static_cast<u32>(u16_()) | static_cast<u32>(u16_()) << 16; }
  // Up to `max` bytes (fewer when the input ends).
  std::vector<u8> bytes(size_t max) {
    const size_t k = std::min(max, n_ - at_);
    std::vector<u8> out(p_ + at_, p_ + at_ + k);
    at_ += k;
    return out;
  }
  std::vector<u8> rest() { return bytes(n_ - at_); }
  // The same bytes in place, without a copy (valid while the input is).
  std::span<const u8> view(size_t max) {
    const size_t k = std::min(max, n_ - at_);
    const std::span<const u8> out(p_ + at_, k);
    at_ += k;
    return out;
  }
  bool empty() const { return at_ >= n_; }

 private:
  const u8* p_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace zfuzz

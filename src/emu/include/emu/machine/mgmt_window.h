// The server's management processor, as far as its command window goes: a page of reserved host
// memory that the option ROM announces to the controller in its hand-off block, and the agent on
// the management processor that writes one CISS command into it, hands the window to the
// controller and waits for the controller to hand it back.
//
// Window layout (byte offsets from the window's start):
//   32   the 68-byte command (a CISS command list with at most one data element)
//   100  the reply: the error descriptor the command names, 16 bytes or up to 272 with sense data
//   108  the ownership word: low 16 bits the party whose turn it is, high 16 bits the other one.
//        It is the reply's word at byte 8, so the controller's reply rewrites it with its halves
//        exchanged and so names the agent again.
//   512  the data area the command's data element covers
//
// Description line: "mgmt_window = PHYS SIZE CONTROL" (SIZE a multiple of 4096, at least 4096;
// CONTROL the channel's control value, bits 0-15 the polling period in 1/256 s).
//
// Locking: none here. The window is shared memory that the controller reads and writes by DMA;
// callers that need their accesses ordered with the controller's take the controller's own lock
// around them.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

namespace emu {

class machine;
struct machine_desc;

struct mgmt_window_desc {
  u64 phys = 0;
  u32 size = 0;  // 0: the server has no window
  u32 control = 0;
};

inline constexpr u32 MGMT_WINDOW_COMMAND = 32;
inline constexpr u32 MGMT_WINDOW_COMMAND_BYTES = 68;
inline constexpr u32 MGMT_WINDOW_REPLY = 100;
inline constexpr u32 MGMT_WINDOW_REPLY_MAX = 272;
inline constexpr u32 MGMT_WINDOW_OWNERSHIP = 108;
inline constexpr u32 MGMT_WINDOW_DATA = 512;
inline constexpr u32 MGMT_WINDOW_MIN_SIZE = 4096;

// 1 when the key was the window's and was taken, 0 when its value is wrong (error set), -1 when
// the key is another.
int parse_mgmt_window_key(const std::string& key, const std::string& val, mgmt_window_desc* d,
                          std::string* error);
// At boot, after the memory is laid out: reserves the window and writes it into the option ROM's
// hand-off block at the start of the transfer buffer.
bool mgmt_window_attach(machine& m, std::string* error);

class mgmt_window_agent {
 public:
  static constexpr u16 AGENT_ID = 0x00A0;
  static constexpr u16 CONTROLLER_SLOT = 31;

  explicit mgmt_window_agent(const machine& m);
  bool present() const { return window_ != nullptr; }
  u64 bus_address() const { return phys_; }
  u32 size() const { return size_; }

  // Writes a command to the controller LUN: `cdb` (1 to 16 bytes), one data element over
  // `data_length` bytes of the data area in direction `dir` (CISS_XFER_*; no element when the
  // length is 0), the error descriptor over the reply area with `reply_length` bytes; then
  // hands the window to `owner`. The data area is filled with `fill` first.
  void post(const std::vector<u8>& cdb, u8 dir, u32 data_length, u32 reply_length = 16,
            u16 owner = CONTROLLER_SLOT, u8 fill = 0);
  // Writes the 68 command bytes as given (the error descriptor and data element included).
  void write_command(const std::vector<u8>& command);
  // Ownership word := other << 16 | owner.
  void hand_over(u16 owner, u16 other = AGENT_ID);
  u32 ownership() const;
  // The agent owns the window again.
  bool returned() const { return (ownership() & 0xFFFF) == AGENT_ID; }

  std::vector<u8> bytes(u32 offset, u32 n) const;
  void write(u32 offset, const std::vector<u8>& b);
  std::vector<u8> data(u32 n) const { return bytes(MGMT_WINDOW_DATA, n); }
  std::vector<u8> reply(u32 n) const { return bytes(MGMT_WINDOW_REPLY, n); }

 private:
  u8* window_ = nullptr;
  u64 phys_ = 0;
  u32 size_ = 0;
};

}  // namespace emu

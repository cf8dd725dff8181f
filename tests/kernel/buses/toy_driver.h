// The toy driver module's interface to the tests: its ioctls and its shared state record
// (found with dlsym on the loaded module).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kernel/chrdev.h"
#include "kernel/types.h"

namespace toydrv {

inline constexpr unsigned IOC_INFO = IOC(IOC_READ, 'T', 1, 16);
inline constexpr unsigned IOC_ECHO = IOC(IOC_READ | IOC_WRITE, 'T', 2, 16);
inline constexpr unsigned IOC_ECHO32 = IOC(IOC_READ | IOC_WRITE, 'T', 2, 12);

// IOC_INFO: 16 bytes out.
struct info_record {
  u32 ids;  // vendor | device << 16
  u32 vectors;
  u32 uid;
  u32 admin;
};
static_assert(sizeof(info_record) == 16);

// IOC_ECHO: the driver reverses len bytes of the user buffer in place (administrator only).
// 64-bit record: u64 buffer, u32 len, u32 reserved; 32-bit record: u32 buffer, u32 len, u32
// reserved.

inline constexpr u8 OPCODE_HANG = 0xC0;  // a command the toy never completes
inline constexpr unsigned DISK_BLOCKS = 2048;
inline constexpr unsigned BLOCK = 512;

struct state {
  std::mutex m;
  std::vector<std::string> events;  // probe, remove, eh steps, ...
  int host_no = -1;
  unsigned vectors = 0;
  int major = 0;
  bool abort_succeeds = false;
  bool device_reset_succeeds = false;
  bool bus_reset_succeeds = true;
  bool host_reset_succeeds = true;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
};

inline constexpr const char* STATE_SYMBOL = "toy_driver_state";

}  // namespace toydrv

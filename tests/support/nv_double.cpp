/*
 * Keeps one record per device handle in a map and serves the wrapped HAL reads and writes from it,
 * so the firmware's own NVRAM code runs against plain memory. Tests fill an image through device()
 * and arm failures, and both transfer functions consult that same record under devices_lock. A
 * write made with interrupts off stops at the pending mark and never reaches the record.
 */
#include "nv_double.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "firmware/board/board.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/nvram/nvram.h"
#include "firmware/runtime/rtos.h"

namespace nvtest {
namespace {

struct nv_device {
  std::vector<u8> bytes;
  u32 writes = 0;
  u32 failing_writes = 0;
  bool failing_reads = false;
};
std::mutex devices_lock;
std::map<u32, nv_device> devices;

// Null for a device without a pending mark; such a device cannot defer, so its write under the
// interrupt lock returns 0.
u8* mark_of(u32 handle) {
  if (handle == NV_HANDLE_LOCAL_NVRAM) return &i2c_writes_pending.local_pending;
  if (handle == NV_HANDLE_CACHE_NVRAM) return &i2c_writes_pending.cache_pending;
  return nullptr;
}

}  // namespace

void reset_devices() {
  std::lock_guard g(devices_lock);
  devices.clear();
  i2c_writes_pending = {};
}
std::vector<u8>& device(u32 handle) {
  std::lock_guard g(devices_lock);
  return devices[handle].bytes;
}
u32 device_writes(u32 handle) {
  std::lock_guard g(devices_lock);
  return devices[handle].writes;
}
void fail_next_writes(u32 handle, u32 count) {
  std::lock_guard g(devices_lock);
  devices[handle].failing_writes = count;
}
void fail_reads(u32 handle, bool on) {
  std::lock_guard g(devices_lock);
  devices[handle].failing_reads = on;
}

}  // namespace nvtest

using namespace nvtest;

// The name is __wrap_ plus the mangled C++ name, so changing the HAL function's parameters changes
// the name needed here.
extern "C" u32 __wrap__Z23HAL_API_I2C_Direct_ReadPK16nv_device_paramsjjPh(
    const nv_device_params* params, u32 offset, u32 length, u8* buffer) {
  if (!params || !buffer) return 0;
  if (OS_interrupt_status_get() == 0) return 0;  // the HAL refuses reads under the lock
  std::lock_guard g(devices_lock);
  nv_device& d = devices[params->handle];
  if (d.failing_reads || offset >= d.bytes.size()) return 0;
  const u32 n = std::min<u32>(length, static_cast<u32>(d.bytes.size()) - offset);
  std::memcpy(buffer, d.bytes.data() + offset, n);
  return n;
}

extern "C" u32 __wrap__Z24HAL_API_I2C_Direct_WritePK16nv_device_paramsjjPKh(
    const nv_device_params* params, u32 offset, u32 length, const u8* buffer) {
  if (!params || !buffer) return 0;
  u8* mark = mark_of(params->handle);
  if (OS_interrupt_status_get() == 0) {
    if (!mark) return 0;
    // total_count counts marked devices, not writes: two deferred writes to one device add 1.
    if (!*mark) {
      *mark = 1;
      ++i2c_writes_pending.total_count;
    }
    // The full length is reported although the data is not kept; the caller must write again.
    return length;
  }
  // The mark is cleared before the failure check, so a write that is made to fail also ends the
  // pending state.
  if (mark) {
    mrv_guard lock;
    if (*mark) {
      *mark = 0;
      --i2c_writes_pending.total_count;
    }
  }
  std::lock_guard g(devices_lock);
  nv_device& d = devices[params->handle];
  if (d.failing_writes) {
    --d.failing_writes;
    return 0;
  }
  if (offset >= d.bytes.size()) return 0;
  // A transfer past the end is cut short: 16 bytes at offset 4090 of a 4096-byte image move 6.
  const u32 n = std::min<u32>(length, static_cast<u32>(d.bytes.size()) - offset);
  std::memcpy(d.bytes.data() + offset, buffer, n);
  ++d.writes;
  return n;
}

// The monitor-and-performance parameter store: the control words, the two copies in the drive
// record (numbers little-endian at their offsets), saturating adds.
#include "firmware/diag/monitor_params.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "firmware/io/periodic_sampling.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "interface/lock_ranks.h"

u64 mp_read_number(const u8* at, u32 size) {
  switch (size) {
    case 2:
      return zbytes::le16(at);
    case 4:
      return zbytes::le32(at);
    case 8:
      return zbytes::le64(at);
    default:
      return 0;
  }
}

void mp_write_number(u8* at, u32 size, u64 v) {
  switch (size) {
    case 2:
      zbytes::put_le16(at, static_cast<u16>(v));
      break;
    case 4:
      zbytes::put_le32(at, static_cast<u32>(v));
      break;
    case 8:
      zbytes::put_le64(at, v);
      break;
    default:
      break;
  }
}

namespace {

// Counters are added from the I/O, error and heartbeat paths at once: one short lock keeps each
// read-modify-write of both copies whole.
os_spinlock monitor_lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_MONITOR);

struct param {
  u32 size = 0;
  u32 offset = MP_NOT_KEPT;
  bool bytes = false;
  bool kept() const { return size != 0 && offset != MP_NOT_KEPT; }
};

// Size and form are the firmware's bits of the control word, the same in every drive's words
// (the host may change only the others), so they are taken from the defaults: a drive record
// reset whole still counts.
param param_of(u32 drive, u32 p) {
  param out;
  if (drive >= DRIVE_PARAMS_COUNT || p >= MP_PARAMETERS) return out;
  const u16 control = mp_default_control[p];
  out.size = control & MP_CTL_SIZE_MASK;
  out.bytes = (control & MP_CTL_BYTE_ARRAY) != 0;
  out.offset = mp_offset[p];
  return out;
}

u8* copy_of(u32 drive, u32 which) { return drive_params[drive].monitor_data[which]; }

template <typename T>
T limited_add(T* field, T amount) {
  const T old = *field;
  T sum = static_cast<T>(old + amount);
  if (sum < old || sum == std::numeric_limits<T>::max()) sum = std::numeric_limits<T>::max() - 1;
  *field = sum;
  return old;
}


// Adds to one number of a copy with saturation by its size (the amount first cut to the size).
template <typename T>
void add_sized(u8* at, u64 amount) {
  T v = static_cast<T>(mp_read_number(at, sizeof(T)));
  (void)limited_add(&v, static_cast<T>(std::min<u64>(amount, std::numeric_limits<T>::max())));
  mp_write_number(at, sizeof(T), v);
}

void add_number(u8* at, u32 size, u64 amount) {
  switch (size) {
    case 2:
      add_sized<u16>(at, amount);
      break;
    case 4:
      add_sized<u32>(at, amount);
      break;
    case 8:
      add_sized<u64>(at, amount);
      break;
    default:
      break;
  }
}

void add_both(u32 drive, u32 p, u64 amount) {
  const param m = param_of(drive, p);
  if (!m.kept() || m.bytes) return;
  os_spin_guard g(&monitor_lock);
  for (u32 c : {MP_WORKING, MP_SAVED}) add_number(copy_of(drive, c) + m.offset, m.size, amount);
}

}  // namespace

u16 limited_add_hword(u16* field, u16 amount) { return limited_add(field, amount); }
u32 limited_add_dword(u32* field, u32 amount) { return limited_add(field, amount); }
u64 limited_add_qword(u64* field, u64 amount) { return limited_add(field, amount); }

void mp_add(u32 drive, u32 parameter, u32 amount) { add_both(drive, parameter, amount); }
void mp_add64(u32 drive, u32 parameter, u64 amount) { add_both(drive, parameter, amount); }

u32 mp_get(u32 drive, u32 parameter, u32 working) {
  const param m = param_of(drive, parameter);
  if (!m.kept()) return 0xFFFFFFFFu;
  if (m.bytes || (m.size != 2 && m.size != 4)) return 0;
  os_spin_guard g(&monitor_lock);
  return static_cast<u32>(
      mp_read_number(copy_of(drive, working ? MP_WORKING : MP_SAVED) + m.offset, m.size));
}

u64 mp_get64(u32 drive, u32 parameter, u32 working) {
  const param m = param_of(drive, parameter);
  if (!m.kept() || m.bytes || m.size != 8) return 0;
  os_spin_guard g(&monitor_lock);
  return mp_read_number(copy_of(drive, working ? MP_WORKING : MP_SAVED) + m.offset, m.size);
}

const u8* mp_bytes(u32 drive, u32 parameter, u32 working) {
  const param m = param_of(drive, parameter);
  if (!m.kept() || !m.bytes) return nullptr;
  return copy_of(drive, working ? MP_WORKING : MP_SAVED) + m.offset;
}

void mp_set(u32 drive, u32 parameter, bool working_only, u64 value, const u8* bytes) {
  const param m = param_of(drive, parameter);
  if (!m.kept() || (m.bytes && !bytes)) return;
  os_spin_guard g(&monitor_lock);
  for (u32 c : {MP_WORKING, MP_SAVED}) {
    if (c == MP_SAVED && working_only) break;
    u8* at = copy_of(drive, c) + m.offset;
    if (m.bytes)
      std::memcpy(at, bytes, m.size);
    else
      mp_write_number(at, m.size, value);
  }
}

void clear_monitor_data(u32 drive, bool error_log) {
  if (drive >= DRIVE_PARAMS_COUNT) return;
  drive_parms& d = drive_params[drive];
  {
    os_spin_guard g(&monitor_lock);
    d.monitor_saves = 0;
    for (u32 p = 0; p < MP_PARAMETERS; ++p) d.monitor_descriptors[p] = mp_default_control[p];
    std::memset(d.monitor_data, 0, sizeof d.monitor_data);
    for (u32 p = 0; p < MP_PARAMETERS; ++p) {
      const u16 control = mp_default_control[p];
      const u32 size = control & MP_CTL_SIZE_MASK;
      if (!(control & MP_CTL_NOT_AVAILABLE) || !size || mp_offset[p] == MP_NOT_KEPT) continue;
      if (control & MP_CTL_BYTE_ARRAY) continue;  // byte arrays stay zero
      for (u32 c : {MP_WORKING, MP_SAVED})
        std::memset(d.monitor_data[c] + mp_offset[p], 0xFF, size);
    }
  }
  if (error_log) {
    mrv_guard lock;  // the error history writes the ring under the global lock
    std::memset(&d.error_log, 0, sizeof d.error_log);
  }
}

void mp_copies_out(u32 drive, u8 (*out)[MP_COPY_SIZE]) {
  if (drive >= DRIVE_PARAMS_COUNT) return;
  os_spin_guard g(&monitor_lock);
  std::memcpy(out, drive_params[drive].monitor_data, sizeof drive_params[drive].monitor_data);
}

void mp_copies_in(u32 drive, const u8 (*in)[MP_COPY_SIZE]) {
  if (drive >= DRIVE_PARAMS_COUNT) return;
  os_spin_guard g(&monitor_lock);
  std::memcpy(drive_params[drive].monitor_data, in, sizeof drive_params[drive].monitor_data);
}

void mon_perf_init() {
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) clear_monitor_data(d, true);
}

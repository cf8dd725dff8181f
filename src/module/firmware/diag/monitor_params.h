// The drives' monitor-and-performance parameters: 64 slots, each described by a control word, and
// two copies of their values per drive in the drive record (`monitor_data[MP_WORKING]`, the one
// commands and analyses fill, and `monitor_data[MP_SAVED]`, the one written to disk). Counters
// saturate one below all ones: all ones means "not available".
//
// `mp_add` and `mp_get` are declared for the drive layer in drive/hot_plug_neighbours.h and
// drive/diag_entry.h; the I/O engine and the host command set reach them, and `mp_add64`, through
// `diag_io` (io/periodic_sampling.h), where bring-up installs them. This header adds the rest of
// the store.
#pragma once

#include <array>

#include "firmware/drive/diag_entry.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "kernel/types.h"

inline constexpr u32 MP_PARAMETERS = DRIVE_MONITOR_DESCRIPTORS;  // 64 slots
inline constexpr u32 MP_COPY_SIZE = DRIVE_MONITOR_DATA_SIZE;     // 172 bytes a copy
inline constexpr u32 MP_WORKING = 0;                             // index of the working copy
inline constexpr u32 MP_SAVED = 1;                               // index of the saved copy

u32 mp_get(u32 drive, u32 item, u32 copy);
void mp_add(u32 drive, u32 counter, u32 amount);
void mp_add64(u32 drive, u32 item, u64 amount);

// Control word bits.
inline constexpr u16 MP_CTL_SIZE_MASK = 0x003F;   // size in bytes; 0 = empty slot
inline constexpr u16 MP_CTL_BYTE_ARRAY = 0x0040;  // copied as bytes, not aligned
inline constexpr u16 MP_CTL_CATEGORY_MASK =
    0x0700;  // 0 identity, 1 counter, 2 refreshed identity, 5 defects
inline constexpr u16 MP_CTL_NOT_AVAILABLE = 0x0800;  // held as all ones
inline constexpr u16 MP_CTL_HOST_BITS = 0xF880;      // what the host may change
inline constexpr u16 MP_CTL_FIRMWARE_BITS = 0x077F;  // what it may not

// The default control words, copied into each drive's control words at start and on every clear.
inline constexpr std::array<u16, MP_PARAMETERS> mp_default_control = [] {
  std::array<u16, MP_PARAMETERS> c{};
  const u16 kept[] = {0x0054, 0x0248, 0x0268, 0x2104, 0x0108, 0x0108, 0x2104, 0x2104, 0x2108,
                      0x2104, 0x2104, 0x2104, 0x0A04, 0x2504, 0x2102, 0x2102, 0x2102, 0x2102,
                      0x2102, 0x2102, 0x2104, 0x2104, 0x2104, 0x2902, 0x2102, 0x2102, 0x2102,
                      0x2102, 0x2102, 0x2202, 0x2902, 0x2104, 0x0104, 0x0808, 0x0808, 0x0802,
                      0x0802, 0x0802, 0x0802, 0x0802, 0x0802, 0x0804, 0x0804, 0x0848};
  u32 i = 0;
  for (u16 w : kept) c[i++] = w;
  for (; i < MP_PARAMETERS; ++i) c[i] = MP_CTL_NOT_AVAILABLE;  // empty slots
  return c;
}();

// Where each parameter lies in a copy: offsets advance by size, a number is aligned to its own
// size, byte arrays are not; MP_NOT_KEPT from the first one that would reach past the copy.
inline constexpr u32 MP_NOT_KEPT = MP_COPY_SIZE;
inline constexpr std::array<u32, MP_PARAMETERS> mp_offsets_of(
    const std::array<u16, MP_PARAMETERS>& control) {
  std::array<u32, MP_PARAMETERS> off{};
  u32 at = 0;
  for (u32 i = 0; i < MP_PARAMETERS; ++i) {
    const u32 size = control[i] & MP_CTL_SIZE_MASK;
    if (size && !(control[i] & MP_CTL_BYTE_ARRAY)) at = (at + size - 1) / size * size;
    if (at >= MP_COPY_SIZE || at + size > MP_COPY_SIZE) at = MP_NOT_KEPT;
    off[i] = at;
    if (at != MP_NOT_KEPT) at += size;
  }
  return off;
}
inline constexpr std::array<u32, MP_PARAMETERS> mp_offset = mp_offsets_of(mp_default_control);
static_assert(mp_offset[2] == 28 && mp_offset[3] == 68 && mp_offset[4] == 72 && mp_offset[5] == 80);
static_assert(mp_offset[14] == 124 && mp_offset[20] == 136 && mp_offset[31] == 164);
static_assert(mp_offset[32] == 168 && mp_offset[33] == MP_NOT_KEPT && mp_offset[43] == MP_NOT_KEPT);

// Adds with saturation: on wrap-around, or when the sum is all ones, the field becomes all ones
// minus one. Answer the old value.
u16 limited_add_hword(u16* field, u16 amount);
u32 limited_add_dword(u32* field, u32 amount);
u64 limited_add_qword(u64* field, u64 amount);

// A number of a copy's parameter in its stored form (little-endian, 2, 4 or 8 bytes; another size
// reads 0 and writes nothing).
u64 mp_read_number(const u8* at, u32 size);
void mp_write_number(u8* at, u32 size, u64 v);

// Stores into the working copy, and into the saved copy as well unless `working_only`; byte
// arrays copy their size from `bytes`, numbers take `value`. Parameters not kept are ignored.
void mp_set(u32 drive, u32 parameter, bool working_only, u64 value, const u8* bytes = nullptr);
// A byte-array parameter of a copy (working != 0: the working copy), or null when the parameter
// is no byte array or not kept. (mp_get answers only numbers: a pointer does not fit its u32.)
const u8* mp_bytes(u32 drive, u32 parameter, u32 working);
// An 8-byte counter of a copy (mp_get answers 0 for those).
u64 mp_get64(u32 drive, u32 parameter, u32 working);

// Resets a drive's control words, zeroes both copies and the save counter, fills the parameters
// marked not available with all ones (byte arrays with zeros); with `error_log` also clears the
// drive's error log and its count.
void clear_monitor_data(u32 drive, bool error_log);

// Both copies of a drive's parameters at once (MP_WORKING, MP_SAVED), taken and stored whole
// under the store's lock, so that a copy is never seen half added to.
void mp_copies_out(u32 drive, u8 (*out)[MP_COPY_SIZE]);
void mp_copies_in(u32 drive, const u8 (*in)[MP_COPY_SIZE]);
// A parameter's size in bytes, whether it is a byte array, and its offset in a copy (MP_NOT_KEPT
// when it is not kept).
inline u32 mp_size_of(u32 p) { return p < MP_PARAMETERS ? mp_default_control[p] & MP_CTL_SIZE_MASK : 0; }
inline bool mp_is_bytes(u32 p) {
  return p < MP_PARAMETERS && (mp_default_control[p] & MP_CTL_BYTE_ARRAY) != 0;
}

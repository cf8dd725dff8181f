// One reader for data that came from a device or a disk (pages, NVRAM images, register images,
// tray records, firmware image text): every read names its offset and width and is checked
// against the bytes actually held, so a length or count inside the data can never carry a walk
// past the buffer. A failed read answers zeros and latches `failed()`.
#pragma once

#include <cstring>

#include "kernel/types.h"

class bounded_reader {
 public:
  bounded_reader(const u8* data, u32 size) : data_(data), size_(data ? size : 0) {}

  u32 size() const { return size_; }
  bool failed() const { return failed_; }
  // [offset, offset + length) lies inside the data.
  bool fits(u32 offset, u32 length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  u8 u8_at(u32 offset) {
    if (!fits(offset, 1)) return fail_zero();
    return data_[offset];
  }
  u16 be16_at(u32 offset) {
    if (!fits(offset, 2)) return fail_zero();
    return static_cast<u16>(data_[offset] << 8 | data_[offset + 1]);
  }
  u32 be32_at(u32 offset) {
    if (!fits(offset, 4)) return fail_zero();
    return static_cast<u32>(data_[offset]) << 24 | static_cast<u32>(data_[offset + 1]) << 16 |
           static_cast<u32>(data_[offset + 2]) << 8 | data_[offset + 3];
  }
  // Copies `length` bytes at `offset` into out; a range outside the data copies nothing (out is
  // zero-filled) and answers false.
  bool copy(u32 offset, u32 length, void* out) {
    if (!out) return false;
    if (!fits(offset, length)) {
      std::memset(out, 0, length);
      failed_ = true;
      return false;
    }
    std::memcpy(out, data_ + offset, length);
    return true;
  }
  // The 8-bit sum of [offset, offset + length), 0 for a range outside the data (failed() set).
  u8 sum8(u32 offset, u32 length) {
    if (!fits(offset, length)) return fail_zero();
    u8 s = 0;
    for (u32 i = 0; i < length; ++i) s = static_cast<u8>(s + data_[offset + i]);
    return s;
  }
  // The first offset at or after `from` holding `byte`, or size() when there is none.
  u32 find(u32 from, u8 byte) const {
    for (u32 i = from; i < size_; ++i)
      if (data_[i] == byte) return i;
    return size_;
  }
  // Two hexadecimal characters at `offset` as a byte; false (and failed()) when the range runs
  // past the data or a character is not hexadecimal.
  bool hex_byte(u32 offset, u8* out) {
    if (!fits(offset, 2)) {
      failed_ = true;
      return false;
    }
    const int hi = nibble(data_[offset]);
    const int lo = nibble(data_[offset + 1]);
    if (hi < 0 || lo < 0) {
      failed_ = true;
      return false;
    }
    if (out) *out = static_cast<u8>(hi << 4 | lo);
    return true;
  }

 private:
  static int nibble(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  u8 fail_zero() {
    failed_ = true;
    return 0;
  }

  const u8* data_;
  u32 size_;
  bool failed_ = false;
};

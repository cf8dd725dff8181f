// Intel HEX text built by the rules of its format, for tests and seed builders that make images
// of the cache PIC's firmware: two hexadecimal characters per byte, and one record of count,
// address, type, data and the two's complement of their sum.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace intel_hex {

inline std::string hex2(u32 v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

// One record, ended by CR LF.
inline std::string record(u8 type, u16 address, const std::vector<u8>& data) {
  std::vector<u8> bytes = {static_cast<u8>(data.size()), static_cast<u8>(address >> 8),
                           static_cast<u8>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  u8 sum = 0;
  for (u8 b : bytes) sum = static_cast<u8>(sum + b);
  bytes.push_back(static_cast<u8>(-sum));
  std::string s = ":";
  for (u8 b : bytes) s += hex2(b);
  return s + "\r\n";
}

}  // namespace intel_hex

// Explicit byte order for every record the module reads from or writes to memory whose layout
// someone else fixes: CDBs, sense data and SCSI replies, ATA and SMP replies, command and error
// blocks, user records, firmware tables, SMBIOS, stored NVRAM images.
//
// Part of the glue-firmware interface: header-only, included by both sides; neither side keeps a
// private copy of these helpers.
#pragma once

#include "kernel/types.h"

namespace zbytes {

inline u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 le32(const u8* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
inline u64 le64(const u8* p) { return le32(p) | (static_cast<u64>(le32(p + 4)) << 32); }
inline void put_le16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void put_le64(u8* p, u64 v) {
  put_le32(p, static_cast<u32>(v));
  put_le32(p + 4, static_cast<u32>(v >> 32));
}
inline u16 be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline u32 be32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}
inline void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

inline u64 be64(const u8* p) { return (static_cast<u64>(be32(p)) << 32) | be32(p + 4); }
inline void put_be16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
inline void put_be64(u8* p, u64 v) {
  put_be32(p, static_cast<u32>(v >> 32));
  put_be32(p + 4, static_cast<u32>(v));
}

}  // namespace zbytes

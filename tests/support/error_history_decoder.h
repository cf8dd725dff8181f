// A test-side decoder of the drive error history entry, written from its byte table (20 bytes,
// little-endian) and not from the firmware's struct: tests read the bytes the firmware stored
// and check each field.
#pragma once

#include <cstdint>
#include <cstring>

namespace error_history_model {

constexpr uint32_t ENTRY_BYTES = 20;
constexpr uint32_t RING_ENTRIES = 64;

struct entry {
  uint8_t kind;    // 1 check condition with sense, 2 any other error
  uint8_t opcode;  // CDB byte 0
  uint8_t scsi_status;
  uint8_t iop_error;
  uint8_t key;
  uint8_t ascq;    // byte 5
  uint8_t asc;     // byte 6
  uint8_t flags;   // byte 7: bit 0 information valid, bits 1-7 response code << 1
  uint64_t block;  // bytes 8-11 low, 16-17 bits 32-47
  uint32_t time;   // bytes 12-15
  uint16_t tail;   // bytes 18-19, always 0
};

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline entry decode(const uint8_t* b) {
  entry e{};
  e.kind = b[0];
  e.opcode = b[1];
  e.scsi_status = b[2];
  e.iop_error = b[3];
  e.key = b[4];
  e.ascq = b[5];
  e.asc = b[6];
  e.flags = b[7];
  e.block = uint64_t{le32(b + 8)} | uint64_t{le16(b + 16)} << 32;
  e.time = le32(b + 12);
  e.tail = le16(b + 18);
  return e;
}

}  // namespace error_history_model

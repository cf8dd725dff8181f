// The tests' own decoder of a black-box section (the section of a sampling reply): descriptor
// records, sample-rate records and data records, each checked against the lengths it announces.
#pragma once

#include <string>
#include <vector>

#include "interface/ciss_codes.h"
#include "passthru_call.h"
#include "sampling_decoder.h"

namespace bbt {

inline u16 le16(const std::vector<u8>& b, size_t at) { return pt::le16(b, at); }
inline u32 le32(const std::vector<u8>& b, size_t at) { return pt::le32(b, at); }

// ---- the test's decoder of a section ---------------------------------------------------------
struct descriptor {
  u8 kind, class_selector, record_id, field, value_type, size, count, controller;
  std::string name;
};
struct data_record {
  u8 class_byte;
  u32 source, record_id, controller;
  std::vector<u8> payload;
};
struct sample_rate {
  u8 class_byte;
  u32 class_selector, record_id;
};
struct section {
  std::string error;
  u32 used = 0;
  u32 first_code = 0;  // of the section's descriptor record, 0 without one
  std::vector<descriptor> descriptors;
  std::vector<data_record> data;
  std::vector<sample_rate> rates;
};

inline section decode_section(const std::vector<u8>& b, size_t at) {
  section s;
  if (at + 4 > b.size()) return s.error = "no size word", s;
  s.used = le32(b, at);
  if (s.used < 4 || s.used > 4096 || at + s.used > b.size()) return s.error = "bad size", s;
  size_t p = at + 4;
  const size_t end = at + s.used;
  while (p < end) {
    if (p + 8 > end) return s.error = "a record cut short", s;
    if (b[p] != 1) return s.error = "record byte 0 is not 1", s;
    const u32 size = le16(b, p + 2) + 4u;
    const u32 type = le32(b, p + 4);
    if (p + size > end) return s.error = "a record past the section", s;
    if (type == 17) {
      s.first_code = le32(b, p + 12);
      const u32 bytes = le32(b, p + 16);
      if (bytes + 20 != size || bytes % 44) return s.error = "descriptor record lengths", s;
      for (size_t d = p + 20; d < p + size; d += 44) {
        std::string name(b.begin() + static_cast<long>(d + 12),
                         b.begin() + static_cast<long>(d + 44));
        name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
        s.descriptors.push_back({b[d], b[d + 1], b[d + 2], b[d + 3], b[d + 8], b[d + 9],
                                 b[d + 10], b[d + 11], name});
      }
    } else if (type == 18) {
      const u32 length = le32(b, p + 16);
      if (68 + length != size) return s.error = "data record length", s;
      s.data.push_back({b[p + 1], le32(b, p + 20), le32(b, p + 24), le32(b, p + 48),
                        std::vector<u8>(b.begin() + static_cast<long>(p + 68),
                                        b.begin() + static_cast<long>(p + size))});
    } else if (type == 3) {
      if (size != 28 || le32(b, p + 12) != 8) return s.error = "sample-rate record", s;
      s.rates.push_back({b[p + 1], le32(b, p + 16), le32(b, p + 20)});
    } else {
      return s.error = "record type " + std::to_string(type), s;
    }
    p += size;
  }
  return s;
}

// The black-box section of one sampling reply; its error names what did not decode (the reply
// or the section).
inline section section_of_reply(const std::vector<u8>& reply) {
  const pt::sample smp = pt::decode_sample(reply);
  if (!smp.error.empty()) {
    section s;
    s.error = "reply: " + smp.error;
    return s;
  }
  return decode_section(reply, smp.black_box_at);
}

// The black-box section of the next sampling reply (OVK_INIT with the black-box bit, a 12,500-byte
// buffer) read from the controller device; a command that failed gives the section's error.
inline section next_black_box_section(file* dev) {
  constexpr u8 OVK_INIT = 0x1A;
  constexpr u32 BLACK_BOX = 1u << 22;
  constexpr u16 BUFFER = 12500;
  const std::vector<u8> cdb = {CISS_OP_BMIC_READ,
                               0,
                               static_cast<u8>(BLACK_BOX >> 24),
                               static_cast<u8>(BLACK_BOX >> 16),
                               static_cast<u8>(BLACK_BOX >> 8),
                               static_cast<u8>(BLACK_BOX),
                               OVK_INIT,
                               static_cast<u8>(BUFFER >> 8),
                               static_cast<u8>(BUFFER),
                               0};
  const ztest::passthru_answer a =
      ztest::passthru(dev, {}, cdb, CISS_XFER_READ, std::vector<u8>(BUFFER));
  if (a.command_status != CISS_CMD_SUCCESS) {
    section s;
    s.error = "command status " + std::to_string(a.command_status);
    return s;
  }
  return section_of_reply(a.data);
}

}  // namespace bbt

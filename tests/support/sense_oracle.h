// Sense data read the way a host reads it, written here from the SCSI layouts rather than from
// the firmware's decoder: fixed format (70h/71h) and descriptor format (72h/73h) with its
// information descriptor. And, when sg3_utils is installed, the text its sg_decode_sense prints
// for the same bytes, so a test can hold the firmware's bytes against a standard decoder too.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace ztest {

struct host_sense {
  bool known = false;  // a response code of either format
  bool descriptor = false;
  u8 key = 0, asc = 0, ascq = 0;
  bool info_valid = false;  // fixed: VALID bit; descriptor: an information descriptor with VALID
  u64 info = 0;
};

inline host_sense read_host_sense(const u8* s, size_t n) {
  host_sense h;
  if (n < 8) return h;
  const u8 code = s[0] & 0x7F;  // bit 7: VALID in the fixed format
  if ((code == 0x70 || code == 0x71) && n >= 14) {
    h.known = true;
    h.key = s[2] & 0x0F;
    h.asc = s[12];
    h.ascq = s[13];
    h.info_valid = (s[0] & 0x80) != 0;
    h.info = u64(s[3]) << 24 | u64(s[4]) << 16 | u64(s[5]) << 8 | s[6];
  } else if (code == 0x72 || code == 0x73) {
    h.known = h.descriptor = true;
    h.key = s[1] & 0x0F;
    h.asc = s[2];
    h.ascq = s[3];
    const size_t end = std::min<size_t>(n, 8u + s[7]);
    for (size_t at = 8; at + 2 <= end && at + 2 + s[at + 1] <= end; at += 2u + s[at + 1]) {
      if (s[at] != 0x00 || s[at + 1] != 0x0A) continue;  // the information descriptor
      h.info_valid = (s[at + 2] & 0x80) != 0;
      for (int i = 0; i < 8; ++i) h.info = h.info << 8 | s[at + 4 + i];
    }
  }
  return h;
}

inline bool have_sg_decode_sense() {
  return std::system("command -v sg_decode_sense >/dev/null 2>&1") == 0;
}

// sg_decode_sense's text for the bytes (empty when it could not run).
inline std::string sg_decode_sense_text(const u8* s, size_t n) {
  std::string cmd = "sg_decode_sense";
  char hex[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, " %02x", s[i]);
    cmd += hex;
  }
  cmd += " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace ztest

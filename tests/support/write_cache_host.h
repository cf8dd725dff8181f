// Write-back caching set as a host sets it: the set-cache-configuration command (0xC0) through
// the controller's pass-through, giving the test board's backed memory (512 MiB) to the write
// cache. For machine tests and benchmarks that load the driver.
#pragma once

#include <vector>

#include "bmic_replies.h"
#include "interface/byteorder.h"
#include "passthru_call.h"

namespace ztest {

inline constexpr u8 OP_SET_CACHE_CONFIGURATION = 0xC0;
inline constexpr u16 BACKED_WRITE_CACHE_MIB = 512;

// What the configuration carries besides the sizes.
struct write_cache_settings {
  u32 units_off = 0;  // units 0..31 whose caching is off (bytes 0-3)
  u8 disable = 0;     // 1: caching off altogether (byte 8)
  u8 ccf = 0;         // the cache flags (byte 15)
  u32 mccf = 0;       // the further cache flags (byte 28)
};

// The command status the controller answered (0: taken), or -1 when the pass-through itself
// failed.
inline int host_set_write_cache(file* dev, const write_cache_settings& s = {}) {
  std::vector<u8> b(32, 0);
  zbytes::put_le32(&b[0], s.units_off);
  zbytes::put_le16(&b[6], BACKED_WRITE_CACHE_MIB);  // write MiB
  b[8] = s.disable;
  b[15] = s.ccf;
  zbytes::put_le32(&b[24], static_cast<u32>(b.size()));  // the fixed part's length
  zbytes::put_le32(&b[28], s.mccf);
  const passthru_answer a =
      passthru(dev, {}, bmic::cdb(OP_SET_CACHE_CONFIGURATION, false, 0, static_cast<u16>(b.size())),
               CISS_XFER_WRITE, b);
  return a.rc != 0 ? -1 : a.command_status;
}

}  // namespace ztest

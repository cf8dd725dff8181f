#include "firmware/io/geometry_limits.h"

#include <bit>

u8 valid_distribution_factor(u16 df, u16 code) {
  if (df == 0 || !std::has_single_bit(df)) return 0;
  const bool parity = code == 1 || code == 3 || code == 4;
  return parity && df > PARITY_STRIP_BLOCKS_MAX ? 0 : 1;
}

u32 parity_stripe_blocks(u8 code, u32 blocks_per_row, u8 dpg, u8 primary, u16 df) {
  switch (code) {
    case 1:
    case 3:
    case 4:
    case 5: return blocks_per_row + static_cast<u32>(dpg - primary) * df;
    case 0:
    case 2:
    case 6:
    case 7: return 0;
    default: return 0xFFFFFFFF;
  }
}

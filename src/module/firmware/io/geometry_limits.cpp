#include "firmware/io/geometry_limits.h"

#include <bit>

u8 valid_distribution_factor(u16 df, u16 code) {
  if (df == 0 || !std::has_single_bit(df)) return 0;
  const bool parity = code == 1 || code == 3 || code == 4;
  return parity && df > PARITY_STRIP_BLOCKS_MAX ? 0 : 1;
}

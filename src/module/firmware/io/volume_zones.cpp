#include "firmware/io/volume_zones.h"

#include <bit>

#include "firmware/ris/record/ris.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 ZONE_SHIFT_BELOW_TOP_BIT = 3;  // 2^3 = at most 16 zones below the top bit's double
constexpr u32 ZONES_MAX = 16;

u16 zone_bits(u64 first_zone, u64 last_zone) {
  if (last_zone >= ZONES_MAX) last_zone = ZONES_MAX - 1;
  if (first_zone > last_zone) return 0;
  const u32 n = static_cast<u32>(last_zone - first_zone + 1);
  return static_cast<u16>(((1u << n) - 1) << first_zone);
}

}  // namespace

u32 nwy_zone_shift(const u8* ld) {
  const u64 blocks = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME);
  if (blocks == 0) return 0;
  const u32 top = static_cast<u32>(std::bit_width(blocks) - 1);
  return top > ZONE_SHIFT_BELOW_TOP_BIT ? top - ZONE_SHIFT_BELOW_TOP_BIT : 0;
}

void init_nwy_zone(u8* ld) {
  const u64 blocks = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME);
  const u16 all = blocks ? zone_bits(0, (blocks - 1) >> nwy_zone_shift(ld)) : 0;
  ld_set_word(ld, LD_NO_ACCESS_YET_ZONES, all);
  ld_set_word(ld, LD_NO_WRITE_YET_ZONES, all);
}

u64 map_nwy_zone_to_starting_lba(const u8* ld, u8 zone) {
  return static_cast<u64>(zone) << nwy_zone_shift(ld);
}

u16 map_lba_range_to_nwy_zones(const u8* ld, u64 first, u32 count) {
  if (count == 0) return 0;
  const u32 s = nwy_zone_shift(ld);
  return zone_bits(first >> s, (first + count - 1) >> s);
}

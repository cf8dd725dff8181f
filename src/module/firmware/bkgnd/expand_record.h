// The stored form of the expansion's progress record (`xp`): 104 bytes, kept twice in the cache
// configuration area, each copy checksummed so that its 26 little-endian words add up to
// EXPAND_RECORD_SUM. One encoder and one decoder; the field offsets are checked here.
#pragma once

#include "firmware/pal/bkgnd_services.h"
#include "kernel/types.h"

namespace xp_rec {
inline constexpr u32 SIZE = 104;
inline constexpr u32 WORDS = SIZE / 4;
inline constexpr u32 UNIT = 0, DIRECTION = 1, RUNNING = 2, WINDOW_STEP = 3;
inline constexpr u32 WINDOW_START = 8, WINDOW_END = 16, WINDOW_SIZE = 24;
inline constexpr u32 BLOCKS_LEFT = 32, ITERATION_BLOCKS = 40, TOTAL_BLOCKS = 48;
inline constexpr u32 FIRST_WINDOW_START = 56, BUFFER = 64, BUFFER_BLOCKS = 72;
inline constexpr u32 BUFFER_ABSOLUTE = 84, SIGNATURE = 88, SAVE_COUNTER = 92, CHECKSUM = 96;
static_assert(WINDOW_START % 8 == 0 && TOTAL_BLOCKS % 8 == 0 && BUFFER % 8 == 0);
static_assert(CHECKSUM + 8 == SIZE && WORDS == 26);
// Byte offsets of the two copies in the cache configuration area.
inline constexpr u32 FIRST_COPY = 56, SECOND_COPY = 160;
static_assert(FIRST_COPY + SIZE == SECOND_COPY);
}  // namespace xp_rec

inline constexpr u32 EXPAND_RECORD_SUM = 0x12345678;

// The record's bytes with its checksum.
void expand_record_encode(const expand_progress& p, u8 (&out)[xp_rec::SIZE]);
// False (and `p` untouched) when the words do not add up.
bool expand_record_decode(const u8 (&in)[xp_rec::SIZE], expand_progress* p);

// The expansion's window size rule and its progress record's stored form, against values worked
// out here from the rule and the record's byte table.
#include <cstring>

#include <gtest/gtest.h>

#include "firmware/bkgnd/expand.h"
#include "firmware/bkgnd/expand_record.h"

namespace {

// A unit configuration with the fields the rule reads (their offsets in the 976-byte layout).
struct layout {
  u8 b[976] = {};
  layout(u16 strip, u8 groups, u32 blocks_per_row) {
    b[468] = static_cast<u8>(strip), b[469] = static_cast<u8>(strip >> 8);
    b[476] = groups;
    for (int i = 0; i < 4; ++i) b[488 + i] = static_cast<u8>(blocks_per_row >> (8 * i));
  }
};

TEST(expand_rules, window_size_rule) {
  struct row {
    const char* name;
    layout n, o;
    u32 want;
  };
  const row rows[] = {
      // Equal strips: the smallest whole number of new rows of at least 2,048 blocks.
      {"three_strips_of_128", {128, 1, 384}, {128, 1, 256}, 2304},
      {"two_strips_of_128", {128, 1, 256}, {128, 1, 256}, 2048},
      {"two_groups", {128, 2, 384}, {128, 1, 256}, 2304},
      {"one_row_past_2048", {128, 1, 3000}, {128, 1, 256}, 3000},
      // Other strips: a common multiple of both rows.
      {"new_row_divisible_by_old", {256, 1, 512}, {128, 1, 256}, 512},
      {"old_row_larger", {128, 1, 256}, {256, 1, 512}, 512},
      {"rows_384_and_256", {128, 1, 384}, {64, 1, 256}, 768},
      {"old_row_of_one_block", {128, 1, 256}, {1, 1, 1}, 256},
      {"old_row_empty", {128, 1, 256}, {0, 1, 0}, 0xFFFFFFFFu},
  };
  for (const row& r : rows)
    EXPECT_EQ(expand_iteration_block_count(r.n.b, r.o.b), r.want) << r.name;
  EXPECT_EQ(least_common_multiple(6, 4), 12u);
  EXPECT_EQ(least_common_multiple(7, 7), 7u);
  EXPECT_EQ(CLZQ(0), 64u);
  EXPECT_EQ(CLZQ(1), 63u);
  EXPECT_EQ(CLZQ(u64{1} << 40), 23u);
}

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u64 le64(const u8* p) { return le32(p) | static_cast<u64>(le32(p + 4)) << 32; }

TEST(expand_rules, progress_record_bytes) {
  expand_progress p;
  p.unit = 7;
  p.direction = EXPAND_DOWNWARD;
  p.running = 1;
  p.window_step = 1;
  p.window_start = 0x1'0000'2000ull;
  p.window_end = 0x1'0000'2FFFull;
  p.window_size = 4096;
  p.blocks_left_to_expand = 123456789;
  p.iteration_block_count = 4096;
  p.total_blocks = 0x2'0000'0000ull;
  p.first_window_start = 8192;
  p.buffer = 0x18000000;
  p.buffer_size_in_blocks = 262144;
  p.configuration_signature = 0xCAFE0001;
  p.save_counter = 42;
  u8 b[104];
  expand_record_encode(p, b);
  // The byte table: unit, direction, running, step, then the 64- and 32-bit fields.
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(le64(b + 8), 0x1'0000'2000ull);
  EXPECT_EQ(le64(b + 16), 0x1'0000'2FFFull);
  EXPECT_EQ(le32(b + 24), 4096u);
  EXPECT_EQ(le64(b + 32), 123456789u);
  EXPECT_EQ(le32(b + 40), 4096u);
  EXPECT_EQ(le64(b + 48), 0x2'0000'0000ull);
  EXPECT_EQ(le64(b + 56), 8192u);
  EXPECT_EQ(le64(b + 64), 0x18000000u);
  EXPECT_EQ(le32(b + 72), 262144u);
  EXPECT_EQ(le32(b + 84), 0u);
  EXPECT_EQ(le32(b + 88), 0xCAFE0001u);
  EXPECT_EQ(le32(b + 92), 42u);
  for (u32 at : {4u, 5u, 6u, 7u, 28u, 29u, 30u, 31u, 44u, 76u, 80u, 100u, 103u})
    EXPECT_EQ(b[at], 0) << "reserved byte " << at;
  u32 sum = 0;
  for (u32 w = 0; w < 26; ++w) sum += le32(b + 4 * w);
  EXPECT_EQ(sum, 0x12345678u);

  expand_progress back;
  ASSERT_TRUE(expand_record_decode(b, &back));
  EXPECT_EQ(back.unit, 7);
  EXPECT_EQ(back.window_step, 1);
  EXPECT_EQ(back.window_start, p.window_start);
  EXPECT_EQ(back.blocks_left_to_expand, p.blocks_left_to_expand);
  EXPECT_EQ(back.buffer, p.buffer);
  // A damaged copy is no copy.
  for (u32 at : {0u, 3u, 17u, 96u, 101u}) {
    u8 bad[104];
    std::memcpy(bad, b, sizeof bad);
    bad[at] ^= 0x10;
    expand_progress untouched;
    untouched.unit = 99;
    EXPECT_FALSE(expand_record_decode(bad, &untouched)) << "byte " << at;
    EXPECT_EQ(untouched.unit, 99) << "byte " << at;
  }
}

}  // namespace

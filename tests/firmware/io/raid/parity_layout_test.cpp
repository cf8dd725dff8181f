// Where parity and data sit in the rows of a parity unit, against the test's own rotation model,
// and the member lookups the parity operations make.
#include <vector>

#include "firmware/io/raid/parity_layout.h"
#include "firmware/ris/record/ris_layout.h"
#include "parity_unit.h"
#include <gtest/gtest.h>

namespace {

// The test's rotation model: parity of row r on position n-1-(r mod n); the data strips take the
// other positions in ascending order.
u32 model_parity(u32 n, u64 row) { return n - 1 - static_cast<u32>(row % n); }
u32 model_data(u32 n, u64 row, u32 d) {
  const u32 p = model_parity(n, row);
  return d < p ? d : d + 1;
}

TEST(parity_layout, parity_rotates_from_the_last_member_down_and_data_skips_it) {
  for (u32 n : {3u, 4u, 5u, 8u}) {
    std::vector<u8> ld = parity_unit(n, 16);
    for (u64 row = 0; row < 3 * n; ++row) {
      const u32 P = get_parity_drive_index(ld.data(), row);
      ASSERT_EQ(P, model_parity(n, row)) << n << " members, row " << row;
      for (u32 d = 0; d + 1 < n; ++d) {
        EXPECT_EQ(data_drive_index(ld.data(), d, P), model_data(n, row, d))
            << n << "/" << row << "/" << d;
        EXPECT_EQ(drive_index_to_data_position(ld.data(), P, model_data(n, row, d)), d);
      }
      EXPECT_EQ(drive_index_to_data_position(ld.data(), P, P), PARITY_NO_POSITION);
      EXPECT_EQ(drive_index_to_parity_position(ld.data(), P, P), 0u);
    }
  }
  // The layout flags: parity moving up, data continuing after it; and a shift factor that keeps
  // parity on one member for 2^s rows.
  std::vector<u8> ld = parity_unit(4, 16);
  ld[LD_PARITY_DISTRIBUTION_MODE] = PARITY_ROTATE_UP | PARITY_DATA_AFTER;
  EXPECT_EQ(get_parity_drive_index(ld.data(), 1), 1u);
  EXPECT_EQ(data_drive_index(ld.data(), 0, 1), 2u);
  EXPECT_EQ(data_drive_index(ld.data(), 2, 1), 0u);
  ld[LD_PARITY_DISTRIBUTION_MODE] = 0;
  ld[ris_ld::parity_shift_factor::offset] = 1;
  EXPECT_EQ(get_parity_drive_index(ld.data(), 1), 3u);
  EXPECT_EQ(get_parity_drive_index(ld.data(), 2), 2u);
}

TEST(parity_layout, members_are_found_in_their_groups_and_unreadable_strips_are_named) {
  // Two groups of 3 members: drives 0..2 and 3..5.
  std::vector<u8> ld = parity_unit(3, 16, 2);
  EXPECT_EQ(map_drive_to_parity_group(4, ld.data()), 1);
  EXPECT_EQ(map_drive_to_parity_group(2, ld.data()), 0);
  EXPECT_EQ(map_drive_to_parity_group(9, ld.data()), PARITY_NO_GROUP);
  ld[LD_SPARE_MAP + 3] = 9;  // a spare standing in for a member belongs to its group
  EXPECT_EQ(map_drive_to_parity_group(9, ld.data()), 1);
  std::vector<u8> one = parity_unit(3, 16);
  EXPECT_EQ(map_drive_to_parity_group(9, one.data()), 0) << "one group: every drive answers 0";

  // Row 0 of 4 members: parity on position 3, data on 0, 1, 2.
  std::vector<u8> four = parity_unit(4, 16);
  const u8* gm = four.data() + LD_DRIVE_MAP;
  EXPECT_EQ(one_unreadable_data_drive(four.data(), gm, 3), PARITY_NO_POSITION);
  EXPECT_EQ(are_all_parity_drives_ok(four.data(), gm, 3), 1);
  four[LD_DRIVE_STATE + 3] = 1;
  EXPECT_EQ(are_all_parity_drives_ok(four.data(), gm, 3), 0);
  EXPECT_EQ(one_unreadable_data_drive(four.data(), gm, 3), PARITY_NO_POSITION)
      << "parity strips do not count";
  four[LD_DRIVE_STATE + 1] = 1;
  EXPECT_EQ(one_unreadable_data_drive(four.data(), gm, 3), 1u);
  four[LD_SPARE_MAP + 1] = 7;  // its spare serves it
  EXPECT_EQ(one_unreadable_data_drive(four.data(), gm, 3), PARITY_NO_POSITION);
  four[LD_DRIVE_STATE + 7] = 1;
  four[LD_DRIVE_STATE + 2] = 1;
  EXPECT_EQ(one_unreadable_data_drive(four.data(), gm, 3), PARITY_NO_POSITION)
      << "two are unreadable";
}

}  // namespace

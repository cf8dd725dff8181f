// The member order of a new unit by box, on a unit configuration built here: the smallest box's
// drives first, each box's drives in their given order, and the given order kept when a box
// would hold every one of 32 members.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/io/drive_order.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris_layout.h"

namespace {

constexpr u8 NO_BOX = 255;

struct order_case {
  const char* name;
  std::vector<u8> members;  // in the order given
  std::vector<u8> boxes;    // box of each member, in the same order
  std::vector<u8> expected;
};

std::vector<u8> reordered(const order_case& c) {
  std::vector<u8> ld(ris_ld::SIZE, 0);
  ld[ris_ld::physical_drive_count::offset] = static_cast<u8>(c.members.size());
  for (size_t i = 0; i < c.members.size(); ++i) {
    ld[ris_ld::drive_map::offset + i] = c.members[i];
    drive_record(c.members[i])->box_index = c.boxes[i];
  }
  reorder_drive_map(ld.data());
  std::vector<u8> out(ld.begin() + ris_ld::drive_map::offset,
                      ld.begin() + ris_ld::drive_map::offset + static_cast<long>(c.members.size()));
  for (u8 d : c.members) drive_record(d)->box_index = 0;
  return out;
}

TEST(drive_order, members_are_ordered_smallest_box_first_keeping_each_boxs_order) {
  std::vector<u8> all(32), all_boxes(32, 3);
  for (u8 d = 0; d < 32; ++d) all[d] = d;
  const std::vector<order_case> cases = {
      {"one_box", {4, 1, 3}, {2, 2, 2}, {4, 1, 3}},
      {"two_boxes", {0, 1, 2, 3, 4}, {1, 1, 1, 2, 2}, {3, 4, 0, 1, 2}},
      {"equal_boxes_lower_box_first", {5, 6, 7, 8}, {4, 3, 4, 3}, {6, 8, 5, 7}},
      {"no_box_counts_as_a_box", {0, 1, 2}, {NO_BOX, 0, 0}, {0, 1, 2}},
      {"no_box_after_a_smaller_box", {9, 10, 11}, {NO_BOX, NO_BOX, 5}, {11, 9, 10}},
      {"every_member_in_one_box_of_32", all, all_boxes, all},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reordered(c), c.expected);
  }
}

}  // namespace

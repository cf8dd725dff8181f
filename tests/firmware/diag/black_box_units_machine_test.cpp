// The black box's static inventory on a booted machine with a configuration, read through the
// management processor's sampling command and decoded with the test's own decoder, the fields
// laid out as the stream's own descriptors announce them: the controller record carries the
// board's CPLD revision (15 on these boards), and each unit's Logical Drive Information record
// its surface-scan status: "None      " without redundancy, "Complete  " for a redundant unit
// whose redundancy is known consistent (the surface record's flags byte, bit 0), "Incomplete"
// for one that is not; the four surface-scan bytes after it (inconsistency found, scan held
// until the next host write, unreadable blocks, new unreadable blocks) and the cache attribute,
// at the offsets the record's field table gives.
#include <map>
#include <string>
#include <vector>

#include "black_box_decoder.h"
#include "interface/ciss_codes.h"
#include "sampling_decoder.h"
#include "volume_io_fixture.h"

namespace {

using namespace bbt;

constexpr u8 FIRMWARE_CLASS = 0x30;
constexpr u8 CONTROLLER = 1, LOGICAL_DRIVE = 5;
constexpr u8 BOARD_CPLD_REVISION = 15;
constexpr u32 SURFACE_FLAGS_AT = 537;  // the unit layout's surface record, its flags byte
constexpr u32 SURFACE_HOLD_AT = 538;   // and its scan hold
constexpr u8 REDUNDANCY_CONSISTENT = 0x01;
constexpr u8 INCONSISTENCY_FOUND = 0x02, UNREADABLE = 0x10, NEW_UNREADABLE = 0x20;
constexpr u32 CACHE_FLAGS_AT = 4620, CACHE_OFF_MAP_AT = 4724;  // controller section

// The Logical Drive Information record's payload, from the field table's sizes (1, 1, 4, 4, 28,
// 2, 2, 2, 1, 1, 8, 9, 32, 32, 11, then the four one-byte scan fields, 10, 4, 2, 8, 1, 9, ...).
constexpr u32 LD_CACHE_ATTRIBUTE_AT = 54, LD_SCAN_BYTES_AT = 138, LD_CACHE_ENABLED_AT = 166;
constexpr u32 LD_RECORD_BYTES = 225;
constexpr u64 UNIT_BLOCKS = 0x40000;

class black_box_units : public volume_io {
 protected:
  section next_section() {
    section out = next_black_box_section(dev_);
    EXPECT_EQ(out.error, "");
    return out;
  }
};

TEST_F(black_box_units, the_inventory_carries_the_cpld_revision_and_each_units_scan_status) {
  start(4);
  if (HasFatalFailure()) return;
  record rec;
  // Unit 0: a mirror whose redundancy is consistent; unit 1: a mirror not yet scanned; unit 2:
  // striped, no redundancy.
  rec.add({0, 2, 2, {0, 1}, 1, 128, DATA_OFFSET, UNIT_BLOCKS, UNIT_BLOCKS});
  rec.add({1, 2, 2, {2, 3}, 1, 128, DATA_OFFSET, UNIT_BLOCKS, UNIT_BLOCKS});
  rec.add({2, 2, 0, {0, 1}, 2, 128, DATA_OFFSET + UNIT_BLOCKS, UNIT_BLOCKS, 2 * UNIT_BLOCKS});
  // Unit 0 found an inconsistency in its last check; unit 1 is held until the next write and
  // met unreadable blocks in this pass; unit 2 met some in an earlier pass.
  rec.ld(0)[SURFACE_FLAGS_AT] = REDUNDANCY_CONSISTENT | INCONSISTENCY_FOUND;
  rec.ld(1)[SURFACE_FLAGS_AT] = UNREADABLE | NEW_UNREADABLE;
  rec.ld(1)[SURFACE_HOLD_AT] = 1;
  rec.ld(2)[SURFACE_FLAGS_AT] = REDUNDANCY_CONSISTENT | UNREADABLE;  // consistent ignored: RAID 0
  // Posted writes configured, switched off for unit 1.
  rec.r->bytes[CACHE_FLAGS_AT] = 0x01;
  rec.r->bytes[CACHE_OFF_MAP_AT] = 1u << 1;
  install(rec);
  if (HasFatalFailure()) return;

  // The stream's field descriptors give each record's layout; the inventory follows them.
  std::map<std::pair<u8, u8>, std::map<u8, std::pair<u32, u32>>> layout;  // field -> at, size
  std::map<std::pair<u8, u8>, u32> announced;
  std::vector<data_record> inventory;
  for (u32 n = 0; n < 60; ++n) {
    const section s = next_section();
    for (const descriptor& d : s.descriptors) {
      if (d.kind != 0x8E) continue;
      auto key = std::make_pair(d.class_selector, d.record_id);
      layout[key][d.field] = {announced[key], d.size};
      announced[key] += d.size;
    }
    bool any = false;
    for (const data_record& r : s.data)
      if (r.source == 92) {
        inventory.push_back(r);
        any = true;
      }
    if (!any && !inventory.empty()) break;
  }
  const auto& controller = layout[{FIRMWARE_CLASS, CONTROLLER}];
  const auto& logical = layout[{FIRMWARE_CLASS, LOGICAL_DRIVE}];
  ASSERT_TRUE(controller.count(24)) << "CPLD Revision was described";
  ASSERT_TRUE(logical.count(14)) << "Surface Scan Status was described";
  EXPECT_EQ(logical.at(14).second, 11u) << "the status text's field, with its end";

  for (u8 f = 15; f <= 18; ++f) {
    ASSERT_TRUE(logical.count(f)) << "scan field " << int{f} << " was described";
    EXPECT_EQ(logical.at(f).first, LD_SCAN_BYTES_AT + f - 15u) << "field " << int{f};
    EXPECT_EQ(logical.at(f).second, 1u);
  }
  // Per unit: the four scan bytes as the surface record's rules give them, the cache attribute
  // and the cache-enabled byte.
  struct unit_scan {
    std::vector<u8> bytes;
    std::string attribute;
    u8 cache_enabled;
    bool operator==(const unit_scan&) const = default;
  };
  auto model = [&](u32 unit, bool cached) {
    const u8 flags = rec.ld(unit)[SURFACE_FLAGS_AT];
    return unit_scan{{static_cast<u8>((flags & INCONSISTENCY_FOUND) != 0),
                      static_cast<u8>(rec.ld(unit)[SURFACE_HOLD_AT] != 0),
                      static_cast<u8>((flags & UNREADABLE) != 0),
                      static_cast<u8>((flags & NEW_UNREADABLE) != 0)},
                     cached ? "Enabled " : "Disabled",
                     static_cast<u8>(cached)};
  };
  std::map<u32, unit_scan> scans;
  std::map<u32, std::string> status;  // unit -> its status text
  u32 controllers = 0;
  for (const data_record& r : inventory) {
    if (r.class_byte != FIRMWARE_CLASS) continue;
    if (r.record_id == CONTROLLER) {
      ++controllers;
      EXPECT_EQ(r.payload.at(controller.at(24).first), BOARD_CPLD_REVISION) << "CPLD Revision";
    } else if (r.record_id == LOGICAL_DRIVE) {
      const u32 unit = r.payload.at(logical.at(1).first);
      status[unit] = pt::text(r.payload, logical.at(14).first, 10);
      EXPECT_EQ(r.payload.size(), LD_RECORD_BYTES);
      if (r.payload.size() < LD_RECORD_BYTES) continue;
      scans[unit] = {
          {r.payload.begin() + LD_SCAN_BYTES_AT, r.payload.begin() + LD_SCAN_BYTES_AT + 4},
          pt::text(r.payload, LD_CACHE_ATTRIBUTE_AT, 8),
          r.payload[LD_CACHE_ENABLED_AT]};
    }
  }
  EXPECT_EQ(controllers, 1u);
  EXPECT_EQ(status, (std::map<u32, std::string>{
                        {0, "Complete  "}, {1, "Incomplete"}, {2, "None      "}}));
  EXPECT_EQ(scans, (std::map<u32, unit_scan>{
                       {0, model(0, true)}, {1, model(1, false)}, {2, model(2, true)}}));
  EXPECT_EQ(scans[1].bytes, (std::vector<u8>{0, 1, 1, 1}));
}

}  // namespace

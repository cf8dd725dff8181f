// Boxes that vanished while the controller was off: a record built with the test-side model names
// its boxes and members, the boxes found now are set up in the box records, and the load's step
// that keeps the missing boxes' device indexes free is run on them. What it moved is read back from
// the box records, the device and drive tables, the load entries and the persistent expander
// records; its console lines from the log.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_read.h"
#include "kernel/log.h"
#include "kernel/mem.h"
#include "ris_decoder.h"

namespace {

using namespace ris_model;

constexpr uint32_t BOX_TABLE = 24160;  // 16 entries of 24 bytes
constexpr uint32_t BOX_ENTRY = 24;

// A box of the record's table, as the test writes it.
struct recorded_box {
  uint8_t identity;       // repeated over the 8 identity bytes
  const char* connector;  // 2 characters
  uint8_t box_on_port;
  uint8_t first, count;
  uint8_t flags = 0x01;  // valid
  uint8_t protocol = 3;  // expander with an enclosure processor
};

class missing_box : public ::testing::Test {
 public:
  void SetUp() override {
    std::memcpy(saved_boxes_, sas_enclosure, sizeof saved_boxes_);
    std::memcpy(static_cast<void*>(saved_fei_), PAL_FEI, sizeof saved_fei_);
    saved_fei_counter_ = PAL_FEI_UpdateCntr;
    saved_mgr_ = {PALMGR.MaxDirectAttachDevices, PALMGR.MgmtDevEndIndex, PALMGR.NextBoxIndex};
    std::memset(static_cast<void*>(sas_enclosure), 0, sizeof saved_boxes_);
    std::memset(static_cast<void*>(PAL_FEI), 0, sizeof saved_fei_);
    PAL_FEI_UpdateCntr = 40;
    PALMGR.MaxDirectAttachDevices = 8;
    PALMGR.MgmtDevEndIndex = 26;
    PALMGR.NextBoxIndex = 2;
    pal_table_ = static_cast<pal_device_info*>(vzalloc(sizeof(pal_device_info) * PAL_MAX_DEVICES));
    PALMGR.PALDeviceInfo = pal_table_;
    m_ = empty_record();
    mark_ = klog_last_seq();
  }
  void TearDown() override {
    ris_uninstall();
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d)
      std::memset(static_cast<void*>(&drive_params[d]), 0, sizeof drive_params[d]);
    PALMGR.PALDeviceInfo = nullptr;
    vfree(pal_table_);
    std::memcpy(sas_enclosure, saved_boxes_, sizeof saved_boxes_);
    std::memcpy(static_cast<void*>(PAL_FEI), saved_fei_, sizeof saved_fei_);
    PAL_FEI_UpdateCntr = saved_fei_counter_;
    PALMGR.MaxDirectAttachDevices = saved_mgr_[0];
    PALMGR.MgmtDevEndIndex = saved_mgr_[1];
    PALMGR.NextBoxIndex = static_cast<u8>(saved_mgr_[2]);
    replaced_box_map = 0;
  }

  void record_box(uint32_t g, const recorded_box& b) {
    uint8_t* e = m_.data() + BOX_TABLE + BOX_ENTRY * g;
    std::memset(e, b.identity, 8);
    e[8] = b.protocol;
    e[10] = static_cast<uint8_t>(b.connector[0]);
    e[11] = static_cast<uint8_t>(b.connector[1]);
    e[12] = b.box_on_port;
    e[14] = b.flags;
    e[18] = b.first;
    e[19] = b.count;
  }
  // A box found now: no expander answers for a recorded identity.
  SAS_ENCLOSURE_DATA& present_box(uint32_t b, uint8_t first, uint8_t count, const char* connector,
                                  uint8_t box_on_port, uint8_t protocol = 3) {
    SAS_ENCLOSURE_DATA& x = sas_enclosure[b];
    x.present = 1;
    x.protocol = protocol;
    std::memset(x.connector_name, 0, sizeof x.connector_name);
    std::memcpy(x.connector_name, connector, std::strlen(connector));
    x.box_on_port = box_on_port;
    x.first_bay_index = first;
    x.num_drive_entries = count;
    return x;
  }
  // A drive found at `index` in box `box`, bay `bay`.
  void present_drive(u32 index, u8 box, u8 bay) {
    drive_params[index].drive_present = 1;
    drive_params[index].box_index = box;
    drive_params[index].phys_bay_in_box = bay;
    pal_table_[index].DevPresStatus = 1;
    pal_table_[index].DeviceType = PAL_DEV_SATA;
    pal_table_[index].UpdateCntr = 1000 + index;  // marks whose entry it is
  }
  void install() {
    auto r = std::make_unique<ris_record>();
    std::memcpy(r->bytes, m_.data(), RIS_SIZE);
    ASSERT_TRUE(ris_install(r.get()));
  }
  void run() {
    install();
    if (HasFatalFailure()) return;
    HandleMissingBox(table_.data());
  }
  bool logged(const std::string& re) const { return klog_contains(re, mark_); }
  // The persistent expander record that holds box g; null when none does.
  const pal_persistent_exp_info* fei_of(u8 g) const {
    for (const auto& r : PAL_FEI)
      if ((r.valid & FEI_VALID) && r.box_index == g) return &r;
    return nullptr;
  }
  bool no_fei() const {
    for (const auto& r : PAL_FEI)
      if (r.valid) return false;
    return true;
  }

  std::vector<uint8_t> m_;
  std::array<drive_ris_data, RIS_DRIVES> table_{};
  pal_device_info* pal_table_ = nullptr;
  u64 mark_ = 0;

 private:
  SAS_ENCLOSURE_DATA saved_boxes_[SAS_ENCLOSURE_RECORDS];
  pal_persistent_exp_info saved_fei_[PAL_FEI_RECORDS];
  u32 saved_fei_counter_ = 0;
  std::array<u32, 3> saved_mgr_{};
};

// Box 2 (identity 0xA1, on "2E", indexes 8 .. 11) held unit 0's members D8 and D9 and is gone. A
// new box took number 2 and, with it, indexes 8 .. 11; box 3 keeps 12 .. 15. The new box is
// renumbered to 4 and its drives moved to 16 .. 19, so that 8 .. 11 stay the missing box's.
TEST_F(missing_box, a_missing_box_keeps_its_indexes_and_the_box_found_in_its_place_moves) {
  add_unit(m_, 0, {.members = {8, 9}, .blocks = 2000});
  record_box(2, {0xA1, "2E", 1, 8, 4, 0x01 | 0x08});  // its identity a world-wide identifier
  present_box(2, 8, 4, "P2E", 1);
  present_box(3, 12, 4, "P1I", 1, 0);
  present_drive(8, 2, 0);
  present_drive(11, 2, 3);
  present_drive(12, 3, 0);
  // The drive now at 8 carries a copy that names device index 20: no replacement of box 2.
  static ris_record foreign{};
  table_[8].record = &foreign;
  table_[8].drive_id = 20;
  table_[8].candidate = 1;
  // The new box's expander at management index 24 names the box and the drives on its phys.
  auto expander = std::make_unique<pal_exp_info>();
  expander->box_index = 2;
  for (u16& i : expander->phy_to_index) i = 0xFFFF;
  expander->phy_to_index[0] = 8;
  expander->phy_to_index[3] = 11;
  expander->phy_to_index[5] = 12;
  PALMGR.PALExpInfo[24] = expander.get();
  run();
  PALMGR.PALExpInfo[24] = nullptr;
  if (HasFatalFailure()) return;

  EXPECT_FALSE(replaced_box_map & (1u << 2));
  EXPECT_FALSE(logged("replacement detected"));
  // The box records: the new box under number 4 from index 16, number 2 free, box 3 untouched.
  EXPECT_FALSE(sas_enclosure[2].present);
  EXPECT_EQ(sas_enclosure[2].active_io_module, 2) << "the missing box has no active I/O module";
  ASSERT_TRUE(sas_enclosure[4].present);
  EXPECT_EQ(sas_enclosure[4].first_bay_index, 16);
  EXPECT_EQ(sas_enclosure[4].num_drive_entries, 4);
  EXPECT_EQ(std::string(sas_enclosure[4].connector_name), "P2E");
  // On "2E" the missing box was box 1 of its connector: the new box there comes after it.
  EXPECT_EQ(sas_enclosure[4].box_on_port, 2);
  EXPECT_EQ(sas_enclosure[3].first_bay_index, 12);
  EXPECT_EQ(sas_enclosure[3].box_on_port, 1);
  EXPECT_GE(PALMGR.NextBoxIndex, 5);
  // The moved drives: device entry, drive record (with its box renumbered) and load entry.
  const struct { u32 from, to; } moved[] = {{8, 16}, {11, 19}};
  for (const auto& mv : moved) {
    SCOPED_TRACE(::testing::Message() << "D" << mv.from << " -> D" << mv.to);
    EXPECT_EQ(pal_table_[mv.to].UpdateCntr, 1000 + mv.from);
    EXPECT_EQ(pal_table_[mv.from].DevPresStatus, 0u);
    EXPECT_TRUE(drive_params[mv.to].drive_present);
    EXPECT_EQ(drive_params[mv.to].box_index, 4);
    EXPECT_FALSE(drive_params[mv.from].drive_present);
  }
  EXPECT_EQ(drive_params[19].phys_bay_in_box, 3);
  EXPECT_EQ(table_[16].record, &foreign);
  EXPECT_EQ(table_[16].drive_id, 20);
  EXPECT_EQ(table_[8].record, nullptr);
  EXPECT_EQ(table_[8].candidate, 0);
  EXPECT_EQ(expander->box_index, 4);
  EXPECT_EQ(expander->phy_to_index[0], 16);
  EXPECT_EQ(expander->phy_to_index[3], 19);
  EXPECT_EQ(expander->phy_to_index[5], 12);
  EXPECT_EQ(expander->phy_to_index[1], 0xFFFF);
  // Box 3's drive stays where it was.
  EXPECT_EQ(pal_table_[12].UpdateCntr, 1012u);
  EXPECT_EQ(drive_params[12].box_index, 3);

  // The missing box's persistent expander record keeps its indexes for discovery.
  const pal_persistent_exp_info* f = fei_of(2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::vector<u8>(f->WWN, f->WWN + 8), std::vector<u8>(8, 0xA1));
  EXPECT_EQ(f->valid, FEI_VALID | FEI_PACKED | FEI_WWN_IS_ENCLOSURE);
  EXPECT_EQ(f->update_counter, 40u);
  EXPECT_EQ(PAL_FEI_UpdateCntr, 41u);
  for (u32 k = 0; k < PAL_MAX_EXP_PHYS; ++k)
    EXPECT_EQ(f->phy_to_index[k], k < 4 ? 8 + k : 0xFFFF) << "phy " << k;

  EXPECT_TRUE(logged("^Following boxes with configured drives missing:$"));
  EXPECT_TRUE(logged("^  Box 02: 2E\\[01\\] D008 - D011$"));
  EXPECT_TRUE(logged("^ \\(present boxes and drives moved to accommodate the above!\\)$"));
}

// A box found under the missing box's number whose own range and drives show it took the old
// box's place is a replacement: reported, remembered for the box renumbering, nothing reserved.
// Any sign that the old box's configured drives live on elsewhere makes it a missing box.
struct replacement_row {
  const char* name;
  uint8_t first, count;  // of the box found under number 2
  int copy_at;           // a load entry with a copy: its index, -1 none
  uint8_t copy_names;    // the device index that copy names
  bool candidate;        // the copy is a candidate (found on a drive)
  bool replaced;
};
const replacement_row REPLACEMENTS[] = {
    {"same_range_no_copies", 8, 4, -1, 0, false, true},
    {"larger_range_over_the_old_one", 8, 6, -1, 0, false, true},
    {"a_drive_in_range_carries_a_copy_from_outside", 8, 4, 9, 20, false, false},
    {"a_drive_in_range_carries_a_copy_from_inside", 8, 4, 10, 10, false, true},
    {"a_configured_absent_drive_s_copy_found_elsewhere", 8, 4, 21, 8, true, false},
    {"a_configured_index_outside_the_new_range", 9, 4, -1, 0, false, false},
    {"no_recorded_index_inside_the_new_range", 12, 4, -1, 0, false, false},
};

class box_replacement : public missing_box,
                        public ::testing::WithParamInterface<replacement_row> {};

TEST_P(box_replacement, is_told_from_a_missing_box) {
  const replacement_row& r = GetParam();
  add_unit(m_, 0, {.members = {8, 9}, .blocks = 2000});
  record_box(2, {0xA1, "2E", 1, 8, 4});
  present_box(2, r.first, r.count, "P2E", 1);
  static ris_record copy{};
  if (r.copy_at >= 0) {
    table_[static_cast<u32>(r.copy_at)].record = &copy;
    table_[static_cast<u32>(r.copy_at)].drive_id = r.copy_names;
    table_[static_cast<u32>(r.copy_at)].candidate = r.candidate;
  }
  run();
  if (HasFatalFailure()) return;
  EXPECT_EQ((replaced_box_map >> 2) & 1, r.replaced ? 1u : 0u);
  EXPECT_EQ(logged("^Box 2 replacement detected!$"), r.replaced);
  const pal_persistent_exp_info* f = fei_of(2);
  EXPECT_EQ(f != nullptr, !r.replaced);
  if (f) {
    EXPECT_EQ(f->valid, FEI_VALID | FEI_PACKED);
  }
  EXPECT_EQ(logged("^  Box 02: 2E\\[01\\] D008 - D011$"), !r.replaced);
  EXPECT_EQ(sas_enclosure[2].present != 0, r.replaced) << "the box found is renumbered";
}

INSTANTIATE_TEST_SUITE_P(boxes, box_replacement, ::testing::ValuesIn(REPLACEMENTS),
                         [](const ::testing::TestParamInfo<replacement_row>& i) {
                           return std::string(i.param.name);
                         });

// What leaves everything as it was: nothing reserved, moved or recorded.
struct untouched_row {
  const char* name;
  void (*arrange)(missing_box&);
  const char* message;  // the console line, null none
};

class untouched_missing_box : public missing_box,
                              public ::testing::WithParamInterface<untouched_row> {};

void no_configured_drive(missing_box& u) {
  add_unit(u.m_, 0, {.members = {12, 13}, .blocks = 2000});
  u.record_box(2, {0xA1, "2E", 1, 8, 4});
  u.present_box(2, 14, 4, "P2E", 1);
}

void not_an_enclosure_box(missing_box& u) {
  add_unit(u.m_, 0, {.members = {8, 9}, .blocks = 2000});
  u.record_box(2, {0xA1, "2E", 1, 8, 4, 0x01, 4});
  u.present_box(2, 12, 4, "P2E", 1);
}

void nothing_in_the_way(missing_box& u) {
  add_unit(u.m_, 0, {.members = {8, 9}, .blocks = 2000});
  u.record_box(2, {0xA1, "2E", 1, 8, 4});
  u.present_box(3, 12, 4, "P1I", 1);
}

// Boxes 0 .. 14 present, and boxes 14 and 15 of the record missing with configured drives.
void no_room_in_the_box_table(missing_box& u) {
  add_unit(u.m_, 0, {.members = {8, 10}, .blocks = 2000});
  u.record_box(14, {0xB4, "1I", 1, 10, 2});
  u.record_box(15, {0xB5, "1I", 2, 8, 2});
  for (u32 b = 0; b < 14; ++b) u.present_box(b, 0, 0, "P2I", static_cast<u8>(b));
  u.present_box(14, 20, 1, "P2I", 14);
}

// The box in the way (indexes 9 .. 12, so no replacement of the box with D8) needs four indexes
// above 11 and below 18, where box 3 holds 13 .. 17.
void no_room_in_the_device_table(missing_box& u) {
  add_unit(u.m_, 0, {.members = {8, 9}, .blocks = 2000});
  u.record_box(2, {0xA1, "2E", 1, 8, 4});
  u.present_box(3, 13, 5, "P1I", 1);
  u.present_box(2, 9, 4, "P2E", 1);
  PALMGR.MgmtDevEndIndex = 18;
}

const untouched_row UNTOUCHED[] = {
    {"a_vanished_box_without_configured_drives", no_configured_drive, nullptr},
    {"a_recorded_box_without_an_enclosure_processor", not_an_enclosure_box, nullptr},
    {"no_present_box_in_the_way", nothing_in_the_way, nullptr},
    {"fifteen_present_and_two_missing_boxes", no_room_in_the_box_table,
     "^No room for missing configured boxes in box table!$"},
    {"no_free_indexes_for_the_box_in_the_way", no_room_in_the_device_table,
     "^No room for drives of missing boxes in device table!$"},
};

TEST_P(untouched_missing_box, moves_nothing) {
  GetParam().arrange(*this);
  present_drive(12, 3, 0);
  SAS_ENCLOSURE_DATA before[SAS_ENCLOSURE_RECORDS];
  std::memcpy(before, sas_enclosure, sizeof before);
  const u8 next_box = PALMGR.NextBoxIndex;
  run();
  if (HasFatalFailure()) return;
  EXPECT_EQ(std::memcmp(before, sas_enclosure, sizeof before), 0) << "a box record changed";
  EXPECT_EQ(PALMGR.NextBoxIndex, next_box);
  EXPECT_TRUE(no_fei());
  EXPECT_EQ(pal_table_[12].UpdateCntr, 1012u);
  EXPECT_TRUE(drive_params[12].drive_present);
  EXPECT_FALSE(logged("Following boxes with configured drives missing"));
  if (GetParam().message) {
    EXPECT_TRUE(logged(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(boxes, untouched_missing_box, ::testing::ValuesIn(UNTOUCHED),
                         [](const ::testing::TestParamInfo<untouched_row>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

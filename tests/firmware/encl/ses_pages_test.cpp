// The enclosure set-up's bounded SES page readers: pages built here byte by byte by the SES
// layouts (and pages of the SAS domain model's enclosure processor), lying pages refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "emu/sas/sas_domain.h"
#include "firmware/encl/ses_pages.h"

namespace {

using bytes = std::vector<u8>;

void set_length(bytes& p) {
  const size_t n = p.size() - 4;
  p[2] = static_cast<u8>(n >> 8);
  p[3] = static_cast<u8>(n);
}

// A configuration page: one enclosure descriptor of `desc_len` bytes after its first four, then
// the type headers {type, count, subenclosure}.
struct type_row {
  u8 type, count, subenclosure = 0;
};
bytes config_page(const std::vector<type_row>& types, u8 desc_len = 36, u8 processes = 0x11,
                  u8 secondaries = 0) {
  bytes p(8, 0);
  p[0] = 0x01;
  p[1] = secondaries;
  std::vector<u8> desc(4 + desc_len, 0);
  desc[0] = processes;
  u32 primary_types = 0;
  for (const type_row& t : types) primary_types += t.subenclosure == 0;
  desc[2] = static_cast<u8>(primary_types);
  desc[3] = desc_len;
  p.insert(p.end(), desc.begin(), desc.end());
  for (u8 s = 1; s <= secondaries; ++s) {
    std::vector<u8> sd(4 + 12, 0);
    sd[1] = s;
    for (const type_row& t : types) sd[2] = static_cast<u8>(sd[2] + (t.subenclosure == s));
    sd[3] = 12;
    p.insert(p.end(), sd.begin(), sd.end());
  }
  for (const type_row& t : types) p.insert(p.end(), {t.type, t.count, t.subenclosure, 0});
  set_length(p);
  return p;
}

// The model's offsets: overall element of each type at 4 x (n + 1) summed over those before.
u32 offset_of(const std::vector<type_row>& types, u8 type) {
  u32 off = 0;
  for (const type_row& t : types) {
    if (t.type == type) return off;
    off += 4u * (t.count + 1u);
  }
  return 0;
}

TEST(ses_config, counts_offsets_and_the_status_size) {
  const std::vector<type_row> types = {{0x17, 12}, {0x02, 2}, {0x03, 4}, {0x04, 3}, {0x07, 2},
                                       {0x0E, 1},  {0x80, 1}, {0x0C, 1}, {0x89, 12}, {0x87, 1}};
  const bytes p = config_page(types, 36, 0x12);
  ses_config_layout l;
  ASSERT_EQ(ses_parse_config(p.data(), static_cast<u32>(p.size()), &l), ses_fault::none);
  EXPECT_EQ(l.process_id, 1);
  EXPECT_EQ(l.process_count, 2);
  EXPECT_EQ(l.type_count, types.size());
  EXPECT_EQ(l.bay_count, 12);
  EXPECT_EQ(l.num_power_supplies, 2);
  EXPECT_EQ(l.num_fans, 4);
  EXPECT_EQ(l.num_temp_sensors, 3);
  EXPECT_EQ(l.num_esc, 2);
  EXPECT_EQ(l.num_enclosure_elem, 1);
  EXPECT_EQ(l.num_vendor_esc, 1);
  EXPECT_EQ(l.seven_seg_dsply_element_offset, offset_of(types, 0x80));
  EXPECT_EQ(l.drive_temperature_offset, offset_of(types, 0x89));
  EXPECT_EQ(l.seven_seg_dsply_ses_standard, 1u);
  u32 elements = 0;
  for (const type_row& t : types) elements += t.count + 1u;
  EXPECT_EQ(l.status_size, 8 + 4 * elements);
  EXPECT_EQ(l.type_headers, 8u + 40u);
}

TEST(ses_config, a_secondary_subenclosure_moves_the_headers_but_not_the_counts) {
  const std::vector<type_row> types = {{0x17, 8}, {0x02, 2, 1}, {0x02, 3}, {0x80, 1}};
  const bytes p = config_page(types, 36, 0x11, 1);
  ses_config_layout l;
  ASSERT_EQ(ses_parse_config(p.data(), static_cast<u32>(p.size()), &l), ses_fault::none);
  EXPECT_EQ(l.type_count, 4);
  EXPECT_EQ(l.type_headers, 8u + 40u + 16u);
  EXPECT_EQ(l.num_power_supplies, 3);  // the secondary's two are not the box's
  EXPECT_EQ(l.seven_seg_dsply_element_offset, offset_of(types, 0x80));
}

// Pages that lie about themselves, each refused with its reason.
TEST(ses_config, lying_pages_are_refused) {
  const std::vector<type_row> good = {{0x17, 8}, {0x02, 2}, {0x80, 1}};
  struct row {
    const char* what;
    bytes page;
    u32 held;  // bytes handed over (0: the page's size)
    ses_fault want;
  };
  std::vector<row> rows;
  {
    bytes p = config_page(good);
    rows.push_back({"as built", p, 0, ses_fault::none});
  }
  {
    bytes p = config_page(good);
    p[2] = 0x01;  // 256 + more bytes than held
    rows.push_back({"page length past the buffer", p, 0, ses_fault::length_too_long});
  }
  {
    bytes p = config_page(good);
    rows.push_back({"buffer cut inside the page", p, static_cast<u32>(p.size() - 1),
                    ses_fault::length_too_long});
  }
  rows.push_back({"header only", bytes{0x01, 0, 0, 0}, 0, ses_fault::short_page});
  rows.push_back({"nothing", bytes{}, 0, ses_fault::short_page});
  {
    bytes p = config_page(good);
    p[0] = 0x02;
    rows.push_back({"another page", p, 0, ses_fault::wrong_page});
  }
  {
    bytes p = config_page(good);
    p[8 + 3] = 200;  // the enclosure descriptor runs past the page
    rows.push_back({"descriptor length past the page", p, 0, ses_fault::short_page});
  }
  {
    bytes p = config_page(good);
    p[8 + 2] = 9;  // nine type headers, three present
    rows.push_back({"more type headers than the page", p, 0, ses_fault::types_too_long});
  }
  {
    bytes p = config_page(good);
    p[1] = 5;  // five secondary descriptors that are not there
    rows.push_back({"secondary descriptors past the page", p, 0, ses_fault::short_page});
  }
  rows.push_back({"65 bays", config_page({{0x17, 65}}), 0, ses_fault::bays_out_of_range});
  rows.push_back({"255 bays", config_page({{0x17, 255}}), 0, ses_fault::bays_out_of_range});
  rows.push_back({"64 bays", config_page({{0x17, 64}}), 0, ses_fault::none});
  rows.push_back({"no bays", config_page({{0x02, 2}}), 0, ses_fault::none});
  for (const row& r : rows) {
    ses_config_layout l;
    l.bay_count = 0xEE;
    const u32 held = r.held ? r.held : static_cast<u32>(r.page.size());
    EXPECT_EQ(ses_parse_config(r.page.data(), held, &l), r.want) << r.what;
    if (r.want != ses_fault::none) {
      EXPECT_EQ(l.bay_count, 0xEE) << r.what << ": layout left alone";
    }
  }
}

// An additional-element-status page: one SAS descriptor of type 0 per bay.
struct slot_row {
  u8 bay, element;
  bool eiioe = false;
  u8 length = 34;  // byte 1
  u8 byte0 = 0x16;
  u8 byte5 = 0;
};
bytes additional_page(const std::vector<slot_row>& slots) {
  bytes p(8, 0);
  p[0] = 0x0A;
  for (const slot_row& s : slots) {
    bytes d(2u + s.length, 0);
    d[0] = s.byte0;
    d[1] = s.length;
    if (d.size() > 3) d[2] = s.eiioe ? 1 : 0, d[3] = s.element;
    if (d.size() > 5) d[5] = s.byte5;
    if (d.size() > 7) d[7] = s.bay;
    p.insert(p.end(), d.begin(), d.end());
  }
  set_length(p);
  return p;
}

TEST(ses_additional_status, element_numbers_by_bay) {
  const bytes p = additional_page({{1, 1}, {2, 9, true}, {3, 64}, {4, 3, false, 4},
                                   {5, 5, false, 34, 0x96}, {6, 6, false, 34, 0x16, 0x40},
                                   {7, 0}});
  struct row {
    u32 bay;
    bool found;
    u8 element;
    bool eiioe;
  };
  const row rows[] = {
      {1, true, 1, false}, {2, true, 9, true}, {3, true, 64, false},
      {4, false, 0, false},  // too short to carry a slot number
      {5, false, 0, false},  // marked invalid
      {6, false, 0, false},  // descriptor type 1
      {7, true, 0, false},   // individual elements counted from 0
      {8, false, 0, false},  // not on the page
  };
  for (const row& r : rows) {
    bool found = true, eiioe = false;
    u8 element = 0;
    ASSERT_EQ(ses_find_bay_element(p.data(), static_cast<u32>(p.size()), 7, r.bay, &found,
                                   &element, &eiioe),
              ses_fault::none)
        << "bay " << r.bay;
    EXPECT_EQ(found, r.found) << "bay " << r.bay;
    if (!r.found) continue;
    EXPECT_EQ(element, r.element) << "bay " << r.bay;
    EXPECT_EQ(eiioe, r.eiioe) << "bay " << r.bay;
  }
}

TEST(ses_additional_status, lying_pages_are_refused) {
  struct row {
    const char* what;
    bytes page;
    u32 bay_count, bay;
    ses_fault want;
  };
  bytes past = additional_page({{1, 1}, {2, 2}});
  past[8 + 36 + 1] = 200;  // the second descriptor runs past the page
  bytes long_page = additional_page({{1, 1}});
  long_page[2] = 0x40;
  const row rows[] = {
      {"element 0 counting the overall element", additional_page({{1, 0, true}}), 1, 1,
       ses_fault::element_out_of_range},
      {"element 65", additional_page({{1, 65}}), 1, 1, ses_fault::element_out_of_range},
      {"element 255", additional_page({{1, 255}}), 1, 1, ses_fault::element_out_of_range},
      {"descriptor past the page", past, 2, 2, ses_fault::walk_too_long},
      {"more bays than descriptors", additional_page({{1, 1}}), 3, 3, ses_fault::walk_too_long},
      {"65 bays", additional_page({{1, 1}}), 65, 1, ses_fault::bays_out_of_range},
      {"page length past the buffer", long_page, 1, 1, ses_fault::length_too_long},
      {"header cut", bytes{0x0A, 0, 0, 4}, 1, 1, ses_fault::short_page},
  };
  for (const row& r : rows) {
    bool found = true;
    u8 element = 0xEE;
    EXPECT_EQ(ses_find_bay_element(r.page.data(), static_cast<u32>(r.page.size()), r.bay_count,
                                   r.bay, &found, &element, nullptr),
              r.want)
        << r.what;
    EXPECT_FALSE(found) << r.what;
    EXPECT_EQ(element, 0xEE) << r.what;
  }
}

TEST(ses_nvram, slot_sizes_from_the_descriptor) {
  struct row {
    u8 d[4];
    ses_fault want;
    u32 slot, slots;
  };
  const row rows[] = {
      {{8, 0x00, 0x01, 0x00}, ses_fault::none, 256, 1},   // one 256-byte slot
      {{7, 0x00, 0x02, 0x00}, ses_fault::none, 128, 4},
      {{9, 0x00, 0x08, 0x00}, ses_fault::none, 512, 4},
      {{8, 0x00, 0x01, 0x7F}, ses_fault::none, 256, 1},   // the tail is no slot
      {{8, 0x00, 0x00, 0x80}, ses_fault::none, 256, 0},   // less than one slot
      {{8, 0xFF, 0xFF, 0xFF}, ses_fault::none, 256, 16},  // bounded count
      {{6, 0x00, 0x01, 0x00}, ses_fault::slot_size, 0, 0},
      {{0, 0x00, 0x01, 0x00}, ses_fault::slot_size, 0, 0},
      {{10, 0x00, 0x10, 0x00}, ses_fault::slot_size, 0, 0},
      {{31, 0x00, 0x10, 0x00}, ses_fault::slot_size, 0, 0},
      {{32, 0x00, 0x10, 0x00}, ses_fault::boundary_too_large, 0, 0},
      {{0xFF, 0x00, 0x10, 0x00}, ses_fault::boundary_too_large, 0, 0},
      {{8, 0x00, 0x00, 0x00}, ses_fault::no_capacity, 0, 0},
  };
  for (const row& r : rows) {
    u32 slot = 0, slots = 0;
    EXPECT_EQ(ses_nvram_geometry(r.d, &slot, &slots), r.want) << int(r.d[0]);
    EXPECT_EQ(slot, r.slot) << int(r.d[0]);
    EXPECT_EQ(slots, r.slots) << int(r.d[0]);
  }
}

TEST(ses_supported, page_codes_within_the_copy) {
  bytes p = {0x00, 0, 0, 0, 0x00, 0x01, 0x02, 0x10};
  set_length(p);
  bool listed = false;
  EXPECT_EQ(ses_supported_lists(p.data(), static_cast<u32>(p.size()), 0x10, &listed),
            ses_fault::none);
  EXPECT_TRUE(listed);
  EXPECT_EQ(ses_supported_lists(p.data(), static_cast<u32>(p.size()), 0x0A, &listed),
            ses_fault::none);
  EXPECT_FALSE(listed);
  // A device that lists more than 256 codes: only the copy's 256 are looked at, and the page is
  // refused because its length runs past the copy.
  bytes big(4 + 300, 0x01);
  big[0] = 0;
  big[4 + 280] = 0x10;
  set_length(big);
  EXPECT_EQ(ses_supported_lists(big.data(), static_cast<u32>(big.size()), 0x10, &listed),
            ses_fault::length_too_long);
  EXPECT_FALSE(listed);
  // The length says 8 codes, the 0x10 after them is not on the page.
  bytes trailing = {0x00, 0, 0, 2, 0x00, 0x01, 0x10};
  EXPECT_EQ(ses_supported_lists(trailing.data(), 7, 0x10, &listed), ses_fault::none);
  EXPECT_FALSE(listed);
}

// Page 0x07 of the model's enclosure processor, walked with its configuration page.
struct model_sep : ::testing::Test {
  emu::sas_domain_config cfg = emu::sas_two_box_domain(4, 64);
  emu::sas_domain_ptr d;
  void SetUp() override {
    cfg.expanders[0].sep_config.revision = "R7.3";
    d = emu::sas_domain_create(cfg, nullptr);
    ASSERT_TRUE(d);
  }
  bytes page(u8 code) {
    u8 cdb[16] = {0x1C, 1, code, 0x10, 0};
    bytes b(0x1000);
    const emu::sas_scsi_result r =
        emu::sas_domain_scsi(d.get(), cfg.expanders[0].sep_config.sas_address, cdb, b.data(),
                             static_cast<u32>(b.size()));
    EXPECT_EQ(r.status, 0);
    b.resize(r.transferred);
    return b;
  }
};

void collect(void* ctx, const char* name, const char* text) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(ctx)->emplace_back(name, text);
}

TEST_F(model_sep, sub_component_versions) {
  const bytes config = page(0x01), p7 = page(0x07);
  ses_config_layout l;
  ASSERT_EQ(ses_parse_config(config.data(), static_cast<u32>(config.size()), &l), ses_fault::none);
  EXPECT_EQ(l.bay_count, 4);
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_EQ(ses_walk_descriptors(p7.data(), static_cast<u32>(p7.size()), config.data(),
                                 static_cast<u32>(config.size()), l, collect, &got),
            ses_fault::none);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PWR0", ",R7.3"}, {"PWR1", ",R7.3"}, {"FAN1", ",R7.3"}, {"IOM1", ",R7.3,R7.3"}};
  EXPECT_EQ(got, want);
}

TEST_F(model_sep, a_lying_descriptor_page_stops_the_walk) {
  const bytes config = page(0x01);
  ses_config_layout l;
  ASSERT_EQ(ses_parse_config(config.data(), static_cast<u32>(config.size()), &l), ses_fault::none);
  struct row {
    const char* what;
    u32 at;  // byte to change (from the page's start)
    u8 value;
    u32 held_cut;  // bytes cut from the end of the buffer
    ses_fault want;
  };
  // Layout of the model's page: header (8), array slots 4 + 4 x 4, then the power supplies'
  // 4-byte overall descriptor and their 12-byte element descriptors.
  const u32 psu = 8 + 4 + 4 * 4;
  const row rows[] = {
      {"page length past the buffer", 2, 0x7F, 0, ses_fault::length_too_long},
      {"buffer cut", 0, 0x07, 1, ses_fault::length_too_long},
      {"power-supply stride past the page", psu + 4 + 2, 0xFF, 0, ses_fault::walk_too_long},
      {"another page", 0, 0x01, 0, ses_fault::wrong_page},
  };
  for (const row& r : rows) {
    bytes p7 = page(0x07);
    p7[r.at] = r.value;
    std::vector<std::pair<std::string, std::string>> got;
    EXPECT_EQ(ses_walk_descriptors(p7.data(), static_cast<u32>(p7.size() - r.held_cut),
                                   config.data(), static_cast<u32>(config.size()), l, collect,
                                   &got),
              r.want)
        << r.what;
  }
}

// Hand-built pages: a power-supply type without elements has only its overall descriptor, and a
// controller descriptor too short for its second text gives no message.
TEST(ses_descriptors, short_types_at_the_end_of_the_page) {
  const bytes config = config_page({{0x17, 1}, {0x02, 0}, {0x07, 1}});
  ses_config_layout l;
  ASSERT_EQ(ses_parse_config(config.data(), static_cast<u32>(config.size()), &l), ses_fault::none);
  bytes p7(8, 0);
  p7[0] = 0x07;
  const bytes empty = {0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) p7.insert(p7.end(), empty.begin(), empty.end());  // slots
  p7.insert(p7.end(), empty.begin(), empty.end());  // the power supplies' overall descriptor
  p7.insert(p7.end(), empty.begin(), empty.end());  // the controllers' overall descriptor
  bytes esc = {0, 0, 0, 8, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};  // 8 characters only
  p7.insert(p7.end(), esc.begin(), esc.end());
  set_length(p7);
  std::vector<std::pair<std::string, std::string>> got;
  EXPECT_EQ(ses_walk_descriptors(p7.data(), static_cast<u32>(p7.size()), config.data(),
                                 static_cast<u32>(config.size()), l, collect, &got),
            ses_fault::none);
  EXPECT_TRUE(got.empty());
}

}  // namespace

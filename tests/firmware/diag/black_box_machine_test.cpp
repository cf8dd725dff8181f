// The black box in the management processor's sampling replies (OVK_INIT with the black-box bit)
// on a booted machine: successive sections decode, with the test's own decoder, as the code
// descriptors of both classes, then the field descriptors, then the static inventory; each static
// record's payload is as long as its fields as the stream itself announced them, and the drive
// and volume records name what the machine holds. Events queued meanwhile come after.
#include <map>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "firmware/drive/health_log.h"
#include "hw/i2c_addresses.h"
#include "passthru_machine.h"
#include "sampling_decoder.h"

namespace {

using pt::answer;

constexpr u8 OVK_INIT = 0x1A;
constexpr u32 BLACK_BOX = 1u << 22;
constexpr u16 BUFFER = 12500;

u16 le16(const std::vector<u8>& b, size_t at) { return pt::le16(b, at); }
u32 le32(const std::vector<u8>& b, size_t at) { return pt::le32(b, at); }

// ---- the test's decoder of a section ---------------------------------------------------------
struct descriptor {
  u8 kind, class_selector, record_id, field, value_type, size, count, controller;
  std::string name;
};
struct data_record {
  u8 class_byte;
  u32 source, record_id, controller;
  std::vector<u8> payload;
};
struct section {
  std::string error;
  u32 used = 0;
  u32 first_code = 0;  // of the section's descriptor record, 0 without one
  std::vector<descriptor> descriptors;
  std::vector<data_record> data;
};

section decode_section(const std::vector<u8>& b, size_t at) {
  section s;
  if (at + 4 > b.size()) return s.error = "no size word", s;
  s.used = le32(b, at);
  if (s.used < 4 || s.used > 4096 || at + s.used > b.size()) return s.error = "bad size", s;
  size_t p = at + 4;
  const size_t end = at + s.used;
  while (p < end) {
    if (p + 8 > end) return s.error = "a record cut short", s;
    if (b[p] != 1) return s.error = "record byte 0 is not 1", s;
    const u32 size = le16(b, p + 2) + 4u;
    const u32 type = le32(b, p + 4);
    if (p + size > end) return s.error = "a record past the section", s;
    if (type == 17) {
      s.first_code = le32(b, p + 12);
      const u32 bytes = le32(b, p + 16);
      if (bytes + 20 != size || bytes % 44) return s.error = "descriptor record lengths", s;
      for (size_t d = p + 20; d < p + size; d += 44) {
        std::string name(b.begin() + static_cast<long>(d + 12),
                         b.begin() + static_cast<long>(d + 44));
        name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
        s.descriptors.push_back({b[d], b[d + 1], b[d + 2], b[d + 3], b[d + 8], b[d + 9],
                                 b[d + 10], b[d + 11], name});
      }
    } else if (type == 18) {
      const u32 length = le32(b, p + 16);
      if (68 + length != size) return s.error = "data record length", s;
      s.data.push_back({b[p + 1], le32(b, p + 20), le32(b, p + 24), le32(b, p + 48),
                        std::vector<u8>(b.begin() + static_cast<long>(p + 68),
                                        b.begin() + static_cast<long>(p + size))});
    } else {
      return s.error = "record type " + std::to_string(type), s;
    }
    p += size;
  }
  return s;
}

class black_box : public pt::passthru_machine {
 protected:
  section next_section() {
    answer a = bmic(OVK_INIT, BLACK_BOX, BUFFER, CISS_XFER_READ, std::vector<u8>(BUFFER));
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    const pt::sample s = pt::decode_sample(a.data);
    EXPECT_EQ(s.error, "");
    section out = decode_section(a.data, s.black_box_at);
    EXPECT_EQ(out.error, "");
    return out;
  }
};

TEST_F(black_box, sections_hold_descriptors_then_the_static_inventory_then_events) {
  start();
  if (HasFatalFailure()) return;
  const std::vector<u8> nvram =
      emu::i2c_device_contents(machine_->adapter()->fabric, 0, hw::I2C_ADDR_LOCAL_NVRAM);
  ASSERT_GE(nvram.size(), 648u);
  const u8 slot = nvram[644];

  // The first section: the code descriptors of the firmware records, in record order.
  section s = next_section();
  EXPECT_EQ(s.first_code, 2u);
  ASSERT_EQ(s.descriptors.size(), 20u);
  const std::map<u8, std::string> some_names = {{1, "Controller Information"},
                                                {5, "Logical Drive Information"},
                                                {6, "Physical Drive Information"},
                                                {11, "Critical System Event"},
                                                {19, "Serial Output Buffer Data"}};
  for (const descriptor& d : s.descriptors) {
    EXPECT_EQ(d.kind, 0x86);
    EXPECT_EQ(d.class_selector, 0x30);
    EXPECT_EQ(d.field, 0);
    EXPECT_EQ(d.controller, slot) << "the controller's PCI slot";
    if (some_names.count(d.record_id)) {
      EXPECT_EQ(d.name, some_names.at(d.record_id));
    }
  }
  EXPECT_TRUE(s.data.empty());
  // The second: the polled class's six.
  s = next_section();
  ASSERT_EQ(s.descriptors.size(), 6u);
  for (u32 i = 0; i < 6; ++i) {
    EXPECT_EQ(s.descriptors[i].class_selector, 0x08);
    EXPECT_EQ(s.descriptors[i].record_id, i + 1);
  }
  EXPECT_EQ(s.descriptors[5].name, "Controller Temperature");

  // Then field descriptors, a class per section, until the first data record.
  std::map<std::pair<u8, u8>, u32> announced;  // (class, record) -> payload bytes
  std::map<std::pair<u8, u8>, std::map<u8, std::pair<u32, u32>>> layout;  // field -> at, size
  u32 sections = 0;
  for (s = next_section(); s.data.empty() && sections < 20; s = next_section(), ++sections) {
    ASSERT_FALSE(s.descriptors.empty()) << "an empty section before the inventory";
    EXPECT_EQ(s.first_code, 3u);
    const u8 cls = s.descriptors[0].class_selector;
    for (const descriptor& d : s.descriptors) {
      EXPECT_EQ(d.kind, 0x8E);
      EXPECT_EQ(d.class_selector, cls) << "one class per section";
      auto key = std::make_pair(d.class_selector, d.record_id);
      layout[key][d.field] = {announced[key], d.size};
      announced[key] += d.size;
    }
  }
  EXPECT_EQ(announced.size(), 26u) << "every record's fields were described";
  EXPECT_EQ((layout[{0x30, 1}].size()), 33u) << "Controller Information's fields";
  EXPECT_EQ((layout[{0x08, 1}].size()), 15u) << "Drive Information's fields";

  // The static inventory: controller, cache module and configuration, the volume-less machine's
  // four drives; each payload as long as its announced fields.
  std::vector<data_record> inventory;
  for (u32 n = 0; n < 10; ++n, s = next_section()) {
    bool any = false;
    for (const data_record& r : s.data) {
      if (r.source != 92) continue;  // the console's text follows the inventory
      inventory.push_back(r);
      any = true;
    }
    if (!any) break;
  }
  std::vector<u32> ids;
  for (const data_record& r : inventory) {
    ids.push_back(r.record_id);
    EXPECT_EQ(r.source, 92u);
    EXPECT_EQ(r.class_byte, 0x30);
    EXPECT_EQ(r.controller, slot);
    EXPECT_EQ(r.payload.size(), (announced[{0x30, static_cast<u8>(r.record_id)}]))
        << "record " << r.record_id;
  }
  EXPECT_EQ(ids, (std::vector<u32>{1, 2, 3, 6, 6, 6, 6}));
  for (u32 d = 0; d < 4 && 3 + d < inventory.size(); ++d) {
    SCOPED_TRACE("drive " + std::to_string(d));
    const data_record& r = inventory[3 + d];
    const auto& f = layout[{0x30, 6}];
    EXPECT_EQ(le16(r.payload, f.at(1).first), d) << "Drive Handle";
    EXPECT_EQ(pt::text(r.payload, f.at(6).first, 4), "SATA");
    EXPECT_EQ(pt::le64(r.payload, f.at(15).first), u64{1} << 30) << "Drive Size in bytes";
  }
  const data_record& last = inventory[6];
  const auto& f6 = layout[{0x30, 6}];
  EXPECT_EQ(pt::text(last.payload, f6.at(9).first, 20), "ZSAMPLE0000000000003");
  EXPECT_EQ(pt::text(last.payload, f6.at(7).first, 16), "ZEMU SAMPLED DIS");

  // Events: one queued now arrives in the next section, as text, with its descriptor and
  // severity (ahead of the console's text, which waits for a section without events).
  log_rvl_event(77, 12, "stream check %u", 5u);
  s = next_section();
  ASSERT_EQ(s.data.size(), 1u);
  const data_record& e = s.data[0];
  EXPECT_EQ(e.source, 76u);
  EXPECT_EQ(e.record_id, 12u) << "the severity";
  ASSERT_GE(e.payload.size(), 4u);
  EXPECT_EQ(e.payload[0], 0xFF);
  EXPECT_EQ(le16(e.payload, 1), 77);
  const std::string text(e.payload.begin() + 3, e.payload.end());
  EXPECT_NE(text.find("stream check 5"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\0');
}

}  // namespace

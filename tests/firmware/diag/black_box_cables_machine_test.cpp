// The black box's inventory on a test board with managed cables in two of its external
// connectors and the others empty: read through the management processor's sampling command
// and decoded with the test's own decoder, it holds one Managed Cable Information record per
// cabled connector and none for an empty one, each carrying what the cable model's memory map
// holds (part number at byte 168, revision at 184, serial at 196, length in metres at 146).
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "black_box_decoder.h"
#include "cable_machine.h"
#include "kernel/chrdev.h"

namespace {

using namespace bbt;

constexpr u8 FIRMWARE_CLASS = 0x30;
constexpr u8 MANAGED_CABLE = 8;
constexpr u32 STATIC_SOURCE = 92;
constexpr u32 INSTALLED = 0x1;  // the cable state's installed bit

// The record's payload from its field table: Controller ID (1), Cable Handle (2), Cable State
// (4), Vender Part Number (16), Vender Revision (2), Vender Serial (16), Cable Length (2).
struct cable_fields {
  u32 controller, handle, state;
  std::string part, revision, serial;
  u32 length;
  bool operator==(const cable_fields&) const = default;
  friend void PrintTo(const cable_fields& f, std::ostream* os) {
    *os << "{controller " << f.controller << ", handle " << f.handle << ", state " << f.state
        << ", part '" << f.part << "', revision '" << f.revision << "', serial '" << f.serial
        << "', length " << f.length << "}";
  }
};
constexpr u32 CABLE_RECORD_BYTES = 43;
cable_fields decode_cable(const std::vector<u8>& p) {
  return {p[0],           pt::le16(p, 1),     pt::le32(p, 3),      pt::text(p, 7, 16),
          pt::text(p, 23, 2), pt::text(p, 25, 16), pt::le16(p, 41)};
}

class black_box_cables : public cabletest::cable_machine {
 protected:
  // The static inventory: the sections' records from the static source until a section after
  // them carries none.
  std::vector<data_record> inventory() {
    file* dev = ztest::wait_for_controller_device();
    EXPECT_NE(dev, nullptr);
    std::vector<data_record> out;
    if (!dev) return out;
    for (u32 n = 0; n < 60; ++n) {
      const section s = next_black_box_section(dev);
      EXPECT_EQ(s.error, "");
      if (!s.error.empty()) break;
      bool any = false;
      for (const data_record& r : s.data)
        if (r.source == STATIC_SOURCE) {
          out.push_back(r);
          any = true;
        }
      if (!any && !out.empty()) break;
    }
    chrdev_release(dev);
    return out;
  }
};

std::string text_of(const u8* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST_F(black_box_cables, the_inventory_holds_one_record_per_cabled_connector_from_its_memory_map) {
  // Connector 0 an active cable, 1 and 3 empty, 2 a passive cable of another vendor (not
  // authentic: state bits 0 and 1).
  boot_cables({"i2c.cable0 = active", "i2c.cable1 = empty", "i2c.cable2 = passive,foreign",
        "i2c.cable3 = empty"});
  if (HasFatalFailure()) return;

  // The model's side: what each cabled connector's record must carry.
  std::map<u32, cable_fields> want;
  for (const auto& [connector, state] : std::map<u32, u32>{{0, INSTALLED}, {2, INSTALLED | 0x2}}) {
    const emu::i2c_cable_model m = cable_copy(connector);
    const u8* p0 = m.pages[0];  // upper page 00: memory-map bytes 128-255
    const u8 metres = p0[146 - 128];
    want[connector] = {0,  // the record's controller, set from its header below
                       connector,
                       state,
                       text_of(p0 + 168 - 128, 16),
                       text_of(p0 + 184 - 128, 2),
                       text_of(p0 + 196 - 128, 16),
                       metres == 255 ? 0xFFFFu : metres};
  }
  ASSERT_NE(want[0].part, want[2].part) << "the two cables tell apart";

  std::map<u32, cable_fields> got;
  u32 records = 0;
  for (const data_record& r : inventory()) {
    if (r.class_byte != FIRMWARE_CLASS || r.record_id != MANAGED_CABLE) continue;
    ++records;
    ASSERT_EQ(r.payload.size(), CABLE_RECORD_BYTES);
    cable_fields f = decode_cable(r.payload);
    EXPECT_EQ(f.controller, r.controller) << "Controller ID: the controller the record names";
    f.controller = 0;
    got[f.handle] = f;
  }
  EXPECT_EQ(records, 2u) << "one record per cabled connector, none for the empty ones";
  EXPECT_EQ(got, want);
}

}  // namespace

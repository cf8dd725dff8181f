// The black box in the management processor's sampling replies (OVK_INIT with the black-box bit)
// on a booted machine: successive sections decode, with the test's own decoder, as the code
// descriptors of both classes, then the field descriptors, then the static inventory; each static
// record's payload is as long as its fields as the stream itself announced them, and the drive
// and volume records name what the machine holds. Events queued meanwhile come after.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "firmware/drive/health_log.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/utils.h"
#include "interface/byteorder.h"
#include "hw/i2c_addresses.h"
#include "hw/pci_ids.h"
#include "black_box_decoder.h"
#include "passthru_machine.h"
#include "sampling_decoder.h"

namespace {

using namespace bbt;
using pt::answer;

constexpr u8 OVK_INIT = 0x1A;
constexpr u32 BLACK_BOX = 1u << 22;
constexpr u16 BUFFER = 12500;

class black_box : public pt::passthru_machine {
 protected:
  // The first section after the stream's descriptors and static inventory.
  section first_ongoing_section() {
    for (u32 n = 0; n < 60; ++n) {
      section s = next_section();
      bool inventory = false;
      for (const data_record& r : s.data) inventory |= r.source == 92;
      if (s.descriptors.empty() && !inventory) return s;
    }
    ADD_FAILURE() << "the stream never got past its inventory";
    return {};
  }
  section next_section() {
    answer a = bmic(OVK_INIT, BLACK_BOX, BUFFER, CISS_XFER_READ, std::vector<u8>(BUFFER));
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS);
    section out = section_of_reply(a.data);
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
  {
    // The controller: the software-RAID adapter's PCI identity, the board's WWID in hex.
    const data_record& c = inventory[0];
    const auto& f = layout[{0x30, 1}];
    EXPECT_EQ(le16(c.payload, f.at(26).first), hw::PCI_VENDOR_QX_ADAPTER) << "PCI Vender ID";
    EXPECT_EQ(le16(c.payload, f.at(25).first), hw::PCI_DEVICE_QX_SWRAID_ADAPTER);
    EXPECT_EQ(le32(c.payload, f.at(22).first),
              hw::PCI_ROW_SWRAID_ADAPTER.subvendor |
                  u32{hw::PCI_ROW_SWRAID_ADAPTER.subdevice} << 16)
        << "Board ID";
    const std::string wwid = pt::text(c.payload, f.at(7).first, 16);
    EXPECT_EQ(wwid.size(), 16u);
    EXPECT_EQ(wwid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << wwid;
    EXPECT_EQ(c.payload[f.at(23).first], 'A' + asic_version) << "Marketing Revision";
    EXPECT_EQ(le16(c.payload, f.at(27).first), fw_build_num) << "Build Number";
    EXPECT_EQ(le32(c.payload, f.at(11).first), 0u) << "the product board has no cache module";
  }
  for (u32 d = 0; d < 4 && 3 + d < inventory.size(); ++d) {
    SCOPED_TRACE("drive " + std::to_string(d));
    const data_record& r = inventory[3 + d];
    const auto& f = layout[{0x30, 6}];
    EXPECT_EQ(le16(r.payload, f.at(1).first), d) << "Drive Handle";
    EXPECT_EQ(pt::text(r.payload, f.at(6).first, 4), "SATA");
    EXPECT_EQ(pt::le64(r.payload, f.at(15).first), u64{1} << 30) << "Drive Size in bytes";
    EXPECT_EQ(le16(r.payload, f.at(4).first), d + 1) << "a drive in no box: its index + 1";
    EXPECT_EQ(le16(r.payload, f.at(3).first), 0) << "no box";
    EXPECT_EQ(r.payload[f.at(10).first], 0x80) << "Drive Authentication";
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

// After the inventory the periodic rows start: the first ongoing section announces the sample
// rates of the six polled records and carries one sample of each that has something to say (a
// Drive Information record per drive, no Logical Unit Information without a configuration); the
// next section has none of them, and after five minutes only the processor's row is due again.
TEST_F(black_box, periodic_samples_follow_the_inventory_at_their_intervals) {
  start();
  if (HasFatalFailure()) return;
  section s = first_ongoing_section();
  ASSERT_EQ(s.error, "");
  // Rows 1 to 6 in order: drives, units, cache, controller temperature, memory, processor.
  const std::vector<u32> row_records = {1, 2, 4, 6, 5, 3};
  std::vector<u32> rates;
  for (const sample_rate& r : s.rates) {
    EXPECT_EQ(r.class_byte, 9) << "a polled record's class byte";
    EXPECT_EQ(r.class_selector, 8u);
    rates.push_back(r.record_id);
  }
  EXPECT_EQ(rates, row_records);
  constexpr u32 DRIVES = 4;
  std::vector<u32> ids;
  std::map<u32, u32> sizes;
  for (const data_record& r : s.data) {
    EXPECT_EQ(r.source, 76u);
    EXPECT_EQ(r.class_byte, 9);
    ids.push_back(r.record_id);
    sizes[r.record_id] = static_cast<u32>(r.payload.size());
  }
  EXPECT_EQ(ids, (std::vector<u32>{1, 1, 1, 1, 4, 6, 5, 3})) << "no console text beside them";
  // Payloads as the field table lays them out: drive 52, cache 8, temperature 4, memory 4,
  // processor 5 bytes.
  EXPECT_EQ(sizes, (std::map<u32, u32>{{1, 52}, {3, 5}, {4, 8}, {5, 4}, {6, 4}}));
  for (u32 d = 0; d < DRIVES && d < s.data.size(); ++d) {
    const std::vector<u8>& p = s.data[d].payload;
    ASSERT_EQ(p.size(), 52u);
    EXPECT_EQ(le16(p, 0), d) << "Drive Number";
    EXPECT_EQ(le32(p, 22), 0u) << "no hot plug yet";
    EXPECT_EQ(p[47], d + 1) << "a drive without a box is in bay index + 1";
  }
  const std::vector<u8>& cpu = s.data.back().payload;
  ASSERT_EQ(cpu.size(), 5u);
  EXPECT_EQ(cpu[0], 0) << "processor 0";
  EXPECT_EQ(le32(cpu, 1), 0xFFFFFFFFu) << "utilisation is not measured here";

  s = next_section();
  EXPECT_TRUE(s.rates.empty());
  for (const data_record& r : s.data) EXPECT_NE(r.class_byte, 9) << "a row ran before its time";

  (void)ztest::wait_for([] { return false; }, 301 * HZ);
  s = next_section();
  ids.clear();
  for (const data_record& r : s.data)
    if (r.class_byte == 9) ids.push_back(r.record_id);
  EXPECT_EQ(ids, (std::vector<u32>{3})) << "only the processor's five-minute row";
}

// On the board whose cache module carries a charged backup source, the controller record names
// the cache PIC's firmware revision and one backup unit, and the cache-module record carries
// the module's manufacturing bytes from its SPD, the HAL's memory region and its grade. Offsets
// from the two records' field tables.
TEST_F(black_box, the_cache_module_and_its_backup_source_are_in_the_inventory) {
  start({"cache = backed 512", "backup_power = charged", "drive = 0:0 size=1G memory"});
  if (HasFatalFailure()) return;
  emu::i2c_fabric& fabric = machine_->adapter()->fabric;
  const std::vector<u8> pic = emu::i2c_device_contents(fabric, 0, hw::I2C_ADDR_CACHE_PIC);
  const std::vector<u8> spd = emu::i2c_device_contents(fabric, 0, hw::I2C_ADDR_CACHE_SPD);
  ASSERT_GT(pic.size(), 14u);
  ASSERT_GE(spd.size(), 189u);
  const u8* mfg = spd.data() + 180;  // the module's nine manufacturing bytes

  std::map<u32, std::vector<u8>> statics;  // record id -> payload
  for (u32 n = 0; n < 60 && !(statics.count(1) && statics.count(2)); ++n)
    for (const data_record& r : next_section().data)
      if (r.source == 92 && r.class_byte == 0x30) statics[r.record_id] = r.payload;
  ASSERT_TRUE(statics.count(1) && statics.count(2)) << "controller and cache module sent";

  // Controller: Cache PIC Revision (1 byte at 94), Backup Power Source Present (2 at 95).
  const std::vector<u8>& c = statics[1];
  ASSERT_GE(c.size(), 97u);
  EXPECT_EQ(c[94], pic[14]) << "the PIC's firmware revision register";
  EXPECT_EQ(c[94], 20) << "the model's revision";
  EXPECT_EQ(le16(c, 95), 1) << "one charged backup unit";
  EXPECT_EQ(le32(c, 90), 512u) << "Controller Memory Size in MiB";

  // Cache module: id 1, serial 16 at 1, reason 32 at 17, rate 2 at 49, width 2 at 51, then
  // DRAM maker and die, buffer maker and revision, NAND maker and revision, grade, PCB maker
  // one byte each from 53, the part number 16 at 61.
  const std::vector<u8>& m = statics[2];
  ASSERT_EQ(m.size(), 77u);
  EXPECT_EQ(pt::text(m, 17, 32), pt::padded("Normal", 32, 0)) << "the reason code 0";
  EXPECT_EQ(le16(m, 49), 800) << "the HAL's cache memory region: 800 MT/s";
  EXPECT_EQ(le16(m, 51), 32) << "over 32 bits";
  const std::vector<u8> bytes(m.begin() + 53, m.begin() + 61);
  EXPECT_EQ(bytes, (std::vector<u8>{mfg[0], mfg[1], mfg[2], mfg[3], mfg[4], mfg[5],
                                    static_cast<u8>(mfg[6] == 'I' ? 'I' : 'C'), mfg[8]}));
  EXPECT_EQ(m[59], 'I') << "the model's module is of industrial grade";
}

// A lockup saved in the local NVRAM is reported once, before the static inventory, as a record
// of its own: the code, the ten registers and the eight call-stack words as texts, each ended
// by a zero byte, read from the NVRAM image as the test planted them.
TEST_F(black_box, a_saved_lockup_is_reported_once_before_the_inventory) {
  start();
  if (HasFatalFailure()) return;
  {
    mrv_guard g;
    u8* ctx = local_nvram_contents + 1392;  // the last-lockup record
    for (u32 i = 0; i < 10; ++i) zbytes::put_le32(ctx + 4 * i, 0x1000 + i);
    for (u32 i = 0; i < 8; ++i) zbytes::put_le32(ctx + 40 + 4 * i, 0xA0000000 + i);
    ctx[72] = 0x2B;
  }
  std::vector<data_record> statics;
  for (u32 n = 0; n < 40 && statics.size() < 2; ++n)
    for (const data_record& r : next_section().data)
      if (r.source == 92) statics.push_back(r);
  ASSERT_GE(statics.size(), 2u);
  EXPECT_EQ(statics[0].record_id, 17u) << "the lockup comes first";
  EXPECT_EQ(statics[1].record_id, 1u) << "then the controller, in a later section";
  std::vector<std::string> texts;
  std::string cur;
  for (u8 c : statics[0].payload) {
    if (c == 0) {
      texts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  EXPECT_EQ(cur, "") << "the last text is ended by a zero byte";
  std::vector<std::string> want = {"Last Lockup Code = 0x2B\n", " Last lockup registers:\n"};
  for (u32 i = 0; i < 10; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  Register %u = 0x%08X\n", i, 0x1000 + i);
    want.push_back(line);
  }
  want.push_back("\n");
  want.push_back(" Last lockup call stack:\n");
  for (u32 i = 0; i < 8; ++i) {
    char word[32];
    std::snprintf(word, sizeof word, "  0x%08X", 0xA0000000 + i);
    want.push_back(word);
  }
  EXPECT_EQ(texts, want);
  for (u32 n = 0; n < 8; ++n)
    for (const data_record& r : next_section().data) EXPECT_NE(r.record_id, 17u) << "reported twice";
}

}  // namespace

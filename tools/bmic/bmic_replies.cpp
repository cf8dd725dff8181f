/*
 * Builds BMIC command blocks and turns the raw bytes of the controller's replies into plain
 * structs. Each decoder checks the reply's length once, then reads fields at fixed offsets through
 * little-endian helpers that do no bounds checks of their own. Thus a new field must lie below the
 * length its decoder tests. A reply that is too short returns false and leaves the output struct
 * as it was. The remaining functions turn decoded values into text for display.
 */
#include "bmic_replies.h"

#include <cstdio>

namespace bmic {

namespace {

// The caller must have checked that at + 1 is inside the span; the wider readers carry the same
// precondition.
u16 le16(std::span<const u8> b, size_t at) { return static_cast<u16>(b[at] | (b[at + 1] << 8)); }
u32 le32(std::span<const u8> b, size_t at) {
  // Each byte is widened to u32 before its shift, because a u8 promotes to signed int and a top
  // byte of 0x80 or more would reach the sign bit.
  return static_cast<u32>(b[at]) | (static_cast<u32>(b[at + 1]) << 8) |
         (static_cast<u32>(b[at + 2]) << 16) | (static_cast<u32>(b[at + 3]) << 24);
}
u64 le64(std::span<const u8> b, size_t at) {
  return static_cast<u64>(le32(b, at)) | (static_cast<u64>(le32(b, at + 4)) << 32);
}
std::string text(std::span<const u8> b, size_t at, size_t n) { return trimmed(b.subspan(at, n)); }

}  // namespace

std::string trimmed(std::span<const u8> bytes) {
  std::string s;
  for (u8 c : bytes) {
    // The first NUL ends the text, so bytes left behind it in a fixed-width field are dropped.
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  const size_t first = s.find_first_not_of(' ');
  // An empty or all-blank field has no first character to keep; substr with npos as its start
  // would throw.
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

std::vector<u8> cdb(u8 opcode, bool to_host, u32 block, u16 length, u8 unit, u8 byte9) {
  std::vector<u8> c(10, 0);
  c[0] = to_host ? 0x26 : 0x27;
  c[1] = unit;
  // Most significant byte first, unlike the replies: block 0x01020304 fills bytes 2 to 5 with 01
  // 02 03 04.
  for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<u8>(block >> (24 - 8 * i));
  c[6] = opcode;
  c[7] = static_cast<u8>(length >> 8);
  c[8] = static_cast<u8>(length);
  c[9] = byte9;
  return c;
}

std::vector<u8> id_phys_drive_cdb(u32 drive, u16 length) {
  // CDB byte 2 is the top byte of the block field, hence the shift by 24. Drive 0x0105 gives block
  // 0x05000000 and byte 9 = 0x01.
  return cdb(OP_ID_PHYS_DRIVE, true, (drive & 0xFF) << 24, length, 0, static_cast<u8>(drive >> 8));
}

bool decode_controller(std::span<const u8> r, controller* o) {
  if (r.size() < ID_CTLR_SIZE) return false;
  o->configured_volumes = r[0];
  o->configuration_signature = le32(r, 1);
  o->firmware = text(r, 5, 4);
  o->pci_revision = r[13];
  o->subsystem_vendor = le16(r, 26);
  o->subsystem_id = le16(r, 28);
  o->hardware_revision = static_cast<char>(r[40]);
  o->pal_roots = r[44];
  o->ticks = le32(r, 49);
  // Each drive map is two 16-bit words, the first for drives 0-15 and the second for 16-31.
  for (int g = 0; g < 2; ++g) {
    o->present[g] = le16(r, 54 + 2 * g);
    o->external[g] = le16(r, 70 + 2 * g);
    o->non_disk[g] = le16(r, 86 + 2 * g);
  }
  o->enclosures = r[160];
  o->expanders = r[161];
  o->last_lockup = r[188];
  o->build = le16(r, 190);
  o->reply_size = le32(r, 196);
  o->vendor = text(r, 200, 8);
  o->product = text(r, 208, 16);
  o->compile_date = text(r, 244, 11);
  o->compile_time = text(r, 256, 8);
  o->pcie_speed = r[290];
  o->pcie_width = r[291];
  o->controller_mode = r[292];
  o->part_number = text(r, 293, 15);
  return true;
}

// Walks the bits from drive 0 up, which gives the ascending order. Drive 17 is bit 1 of
// present[1]. MAX_DRIVES must not exceed the 32 bits the two words hold.
std::vector<u32> controller::present_drives() const {
  std::vector<u32> v;
  for (u32 d = 0; d < MAX_DRIVES; ++d)
    if (present[d / 16] & (1u << (d % 16))) v.push_back(d);
  return v;
}

const char* controller_mode_name(u8 mode) {
  switch (mode) {
    case 0:
      return "RAID";
    case 1:
      return "HBA";
    case 2:
      return "MIXED";
    default:
      return "UNKNOWN";
  }
}

bool decode_physical_drive(std::span<const u8> r, u32 number, physical_drive* o) {
  if (r.size() < ID_PHYS_DRIVE_SIZE) return false;
  o->number = number;
  o->bus = r[0];
  o->target = r[1];
  o->block_size = le16(r, 2);
  o->blocks32 = le32(r, 4);
  o->vendor = text(r, 12, 8);
  o->model = text(r, 20, 16);
  o->serial = text(r, 52, 40);
  o->firmware = text(r, 92, 8);
  o->present = r[103] & 0x01;
  o->non_disk = r[103] & 0x02;
  o->external = r[104] & 0x10;
  o->configured = r[104] & 0x20;
  o->spare = r[104] & 0x40;
  // Two zero bytes mean no connector. If just one is zero the string still has two characters, one
  // of them NUL.
  o->connector =
      (r[112] || r[113]) ? std::string{static_cast<char>(r[112]), static_cast<char>(r[113])} : "";
  o->box_on_port = r[114];
  o->bay = r[115];
  o->rpm = le32(r, 116);
  o->drive_type = r[120];
  o->blocks = le64(r, 122);
  o->phy_count = le16(r, 194);
  o->attached_type0 = r[196];
  o->attached_index0 = le16(r, 708);
  o->box_index = r[1220];
  o->ssd = le16(r, 1222) & 0x0020;
  o->link_rate0 = r[1224];
  o->path_present = r[1736];
  o->active_path = r[1738];
  o->temperature = r[1792];
  o->threshold_temperature = r[1793];
  o->max_temperature = r[1794];
  o->power_on_hours = le16(r, 1858);
  return true;
}

// The order of the tests decides: a missing drive is ABSENT whatever its other flags say, and a
// spare that is also marked configured shows as SPARE.
std::string physical_drive::state() const {
  if (!present) return "ABSENT";
  if (spare) return "SPARE";
  if (configured) return "OK";
  return "UNASSIGNED";
}

bool decode_event(std::span<const u8> r, event* o) {
  // 166 is the end of the last field read (162 + 4), so a reply cut short of the full 512-byte
  // record still decodes.
  if (r.size() < 166) return false;
  o->seconds = le32(r, 0);
  o->event_class = le16(r, 4);
  o->subclass = le16(r, 6);
  o->detail = le16(r, 8);
  for (size_t i = 0; i < o->fields.size(); ++i) o->fields[i] = r[10 + i];
  // The text is appended below, so a struct reused for the next event would otherwise keep the old
  // message in front.
  o->message.clear();
  // The message has 80 bytes, right after the 64 field bytes that start at 10, and need not end in
  // a NUL.
  for (size_t i = 74; i < 154 && r[i]; ++i) o->message += static_cast<char>(r[i]);
  o->sequence = le32(r, 154);
  o->date = le32(r, 158);
  o->time = le32(r, 162);
  return true;
}

const char* event_class_name(u16 c) {
  static const char* const names[] = {"NOTIFIER",
                                      "PHYSICAL CONFIG",
                                      "HARDWARE",
                                      "ENVIRONMENT",
                                      "PHYSICAL DRIVE",
                                      "LOGICAL DRIVE",
                                      "REDUNDANT CONTROLLER",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "TEXT",
                                      "LOCKUP",
                                      "FIRMWARE LOCK",
                                      "ENCRYPTION",
                                      "SAS BROADCAST"};
  // The range test must come first, as it guards the index. The empty names hold the places of
  // classes 7 to 10, which read as OTHER too.
  return c < 16 && names[c][0] ? names[c] : "OTHER";
}

// Divides by 1024 until the value is below 1024 or the unit is PiB, the last in the table. 1536
// gives "1.5 KiB"; plain bytes are printed without a decimal.
std::string binary_size(u64 bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024.0 && u < 5) v /= 1024.0, ++u;
  char b[32];
  std::snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return b;
}

}  // namespace bmic

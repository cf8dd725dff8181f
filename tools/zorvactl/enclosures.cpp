// zorvactl enclosures: the controller's SES enclosures, as its diagnostics' device interface (BMIC
// DIAGS_PASS_THRU, code 0x80) shows them: each enclosure processor of an SES box, found by the
// interface's device search, with its identity, the box number the controller gave its box, the
// bays holding a drive, and the status of its drive bays, power supplies, fans and temperature
// sensors read afresh from the processor's status page.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"
#include "drive_list.h"

namespace zctl {

namespace {

constexpr u8 OP_DIAGS_PASS_THRU = 0x42;
constexpr u8 CODE_DEVICE = 0x80;
constexpr u8 DIR_IN = 0x26;
constexpr u16 NO_DEVICE = 0xFFFF;
constexpr u32 MAX_DEVICES = 32;  // the interface's device indexes
// Sub-operations of the device interface.
constexpr u8 SUB_FIND = 0x00, SUB_INQUIRY = 0x01, SUB_COUNT = 0x11, SUB_STATUS = 0x12,
             SUB_PRESENT_MAP = 0x14, SUB_EXPANDERS = 0x15;
constexpr u32 MAX_EXPANDERS = 8;  // asked of a box's expander list
constexpr u16 FIND_SES_SEP = 0x1000;  // the search's filter: enclosure processors of SES boxes
// SES element types shown, and the element status codes.
constexpr u8 ET_POWER_SUPPLY = 0x02, ET_COOLING = 0x03, ET_TEMPERATURE = 0x04, ET_ARRAY_SLOT = 0x17;
constexpr const char* kStatusText[] = {"unsupported", "OK",          "critical",
                                       "noncritical", "unrecoverable", "not installed",
                                       "unknown",     "not available", "no access"};

const char* status_text(u8 element_byte0) {
  const u8 code = element_byte0 & 0x0F;
  return code < sizeof kStatusText / sizeof kStatusText[0] ? kStatusText[code] : "reserved";
}

// One request of the device interface: `length` bytes to the host.
int device_call(const std::string& path, u8 sub, u16 device, u16 parameter, u32 length,
                std::vector<u8>* out) {
  const std::vector<u8> cdb = {DIR_IN,
                               0,
                               static_cast<u8>(device),
                               static_cast<u8>(device >> 8),
                               static_cast<u8>(parameter),
                               static_cast<u8>(parameter >> 8),
                               OP_DIAGS_PASS_THRU,
                               0,
                               CODE_DEVICE,
                               sub,
                               0,
                               0};
  out->assign(length, 0);
  u16 status = 0;
  return request_transfer("enclosures", path, std::vector<u8>(8, 0), cdb, pt::TYPE_COMMAND,
                          pt::DIR_READ, out, &status);
}

std::string text_of(const std::vector<u8>& b, size_t at, size_t n) {
  std::string s;
  for (size_t i = at; i < at + n && i < b.size(); ++i)
    s += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct element {
  u8 b[4];
};
struct enclosure {
  u16 device = 0;
  std::string vendor, product, revision;
  u64 bays_present = 0;  // bit n: bay n + 1 holds a drive
  std::vector<u32> boxes;  // the box number on the port (none when not known)
  std::vector<u16> expanders;  // the device indexes of the box's expanders
  std::map<u8, std::vector<element>> elements;  // by element type
};

int read_enclosure(const std::string& path, u16 device, enclosure* e) {
  e->device = device;
  std::vector<u8> r;
  if (int rc = device_call(path, SUB_INQUIRY, device, 0, 60, &r)) return rc;
  e->vendor = text_of(r, 8, 8);
  e->product = text_of(r, 16, 16);
  e->revision = text_of(r, 32, 4);
  if (int rc = device_call(path, SUB_PRESENT_MAP, device, 0, 8, &r)) return rc;
  for (int i = 7; i >= 0; --i) e->bays_present = e->bays_present << 8 | r[static_cast<size_t>(i)];
  if (int rc = device_call(path, SUB_EXPANDERS, device, 0, 2 + 2 * MAX_EXPANDERS, &r)) return rc;
  const u32 n = std::min<u32>(static_cast<u32>(r[0] | r[1] << 8), MAX_EXPANDERS);
  for (u32 i = 0; i < n; ++i) e->expanders.push_back(static_cast<u16>(r[2 + 2 * i] | r[3 + 2 * i] << 8));
  for (u8 type : {ET_ARRAY_SLOT, ET_POWER_SUPPLY, ET_COOLING, ET_TEMPERATURE}) {
    if (int rc = device_call(path, SUB_COUNT, device, type, 1, &r)) return rc;
    const u32 count = r[0];
    if (count == 0) continue;
    if (int rc = device_call(path, SUB_STATUS, device, type, 4 * count, &r)) return rc;
    std::vector<element>& list = e->elements[type];
    for (u32 i = 0; i < count; ++i) list.push_back({{r[4 * i], r[4 * i + 1], r[4 * i + 2], r[4 * i + 3]}});
  }
  return 0;
}

// A bay's flags as its status element gives them (byte 2 bit 1 identify, byte 3 bit 5 fault
// asked, bit 6 fault sensed).
const char* bay_flags(const element& x) {
  const bool locate = x.b[2] & 0x02, fault = x.b[3] & 0x60;
  return locate && fault ? "locate,fault" : locate ? "locate" : fault ? "fault" : "-";
}
// A temperature sensor's reading in degrees Celsius (the element's byte 2, offset by 20); false
// when the sensor gives none.
bool temperature_of(const element& x, int* celsius) {
  if (x.b[2] == 0) return false;
  *celsius = static_cast<int>(x.b[2]) - 20;
  return true;
}
// A fan's speed code (byte 3 bits 0-2: 0 stopped .. 7 highest).
u32 fan_speed(const element& x) { return x.b[3] & 0x07u; }

const std::vector<element>& of(const enclosure& e, u8 type) {
  static const std::vector<element> none;
  const auto it = e.elements.find(type);
  return it == e.elements.end() ? none : it->second;
}

void print_json(const std::vector<enclosure>& list) {
  std::printf("{\"enclosures\": [");
  for (size_t k = 0; k < list.size(); ++k) {
    const enclosure& e = list[k];
    std::printf("%s{\"device\": %u, \"vendor\": %s, \"product\": %s, \"revision\": %s, \"boxes\": [",
                k ? ", " : "", e.device, json_string(e.vendor).c_str(),
                json_string(e.product).c_str(), json_string(e.revision).c_str());
    for (size_t b = 0; b < e.boxes.size(); ++b) std::printf("%s%u", b ? ", " : "", e.boxes[b]);
    std::printf("], \"bays\": [");
    const std::vector<element>& bays = of(e, ET_ARRAY_SLOT);
    for (size_t i = 0; i < bays.size(); ++i)
      std::printf("%s{\"bay\": %zu, \"drive_present\": %s, \"status\": %s, \"locate\": %s, "
                  "\"fault\": %s}",
                  i ? ", " : "", i + 1, (e.bays_present >> i & 1) ? "true" : "false",
                  json_string(status_text(bays[i].b[0])).c_str(),
                  (bays[i].b[2] & 0x02) ? "true" : "false",
                  (bays[i].b[3] & 0x60) ? "true" : "false");
    std::printf("], \"power_supplies\": [");
    const std::vector<element>& psus = of(e, ET_POWER_SUPPLY);
    for (size_t i = 0; i < psus.size(); ++i)
      std::printf("%s{\"supply\": %zu, \"status\": %s}", i ? ", " : "", i + 1,
                  json_string(status_text(psus[i].b[0])).c_str());
    std::printf("], \"fans\": [");
    const std::vector<element>& fans = of(e, ET_COOLING);
    for (size_t i = 0; i < fans.size(); ++i)
      std::printf("%s{\"fan\": %zu, \"status\": %s, \"speed_code\": %u}", i ? ", " : "", i + 1,
                  json_string(status_text(fans[i].b[0])).c_str(), fan_speed(fans[i]));
    std::printf("], \"temperatures\": [");
    const std::vector<element>& temps = of(e, ET_TEMPERATURE);
    for (size_t i = 0; i < temps.size(); ++i) {
      int c = 0;
      std::printf("%s{\"sensor\": %zu, \"status\": %s, \"celsius\": ", i ? ", " : "", i + 1,
                  json_string(status_text(temps[i].b[0])).c_str());
      if (temperature_of(temps[i], &c))
        std::printf("%d}", c);
      else
        std::printf("null}");
    }
    std::printf("]}");
  }
  std::printf("]}\n");
}

void print_table(const std::vector<enclosure>& list) {
  if (list.empty()) {
    std::printf("no SES enclosures\n");
    return;
  }
  for (const enclosure& e : list) {
    std::string boxes;
    for (u32 b : e.boxes) {
      if (!boxes.empty()) boxes.push_back(',');
      boxes.append(std::to_string(b));
    }
    std::printf("Enclosure processor %u: %s %s rev %s, box %s\n", e.device, e.vendor.c_str(),
                e.product.c_str(), e.revision.c_str(), boxes.empty() ? "-" : boxes.c_str());
    const std::vector<element>& bays = of(e, ET_ARRAY_SLOT);
    if (!bays.empty()) {
      std::printf("  %-6s %-6s %-14s %s\n", "BAY", "DRIVE", "STATUS", "FLAGS");
      for (size_t i = 0; i < bays.size(); ++i) {
        std::printf("  %-6zu %-6s %-14s %s\n", i + 1, (e.bays_present >> i & 1) ? "yes" : "no",
                    status_text(bays[i].b[0]), bay_flags(bays[i]));
      }
    }
    const std::vector<element>& psus = of(e, ET_POWER_SUPPLY);
    for (size_t i = 0; i < psus.size(); ++i)
      std::printf("  power supply %zu: %s\n", i + 1, status_text(psus[i].b[0]));
    const std::vector<element>& fans = of(e, ET_COOLING);
    for (size_t i = 0; i < fans.size(); ++i)
      std::printf("  fan %zu: %s, speed %u of 7\n", i + 1, status_text(fans[i].b[0]),
                  fan_speed(fans[i]));
    const std::vector<element>& temps = of(e, ET_TEMPERATURE);
    for (size_t i = 0; i < temps.size(); ++i) {
      int c = 0;
      if (temperature_of(temps[i], &c))
        std::printf("  temperature %zu: %s, %d C\n", i + 1, status_text(temps[i].b[0]), c);
      else
        std::printf("  temperature %zu: %s\n", i + 1, status_text(temps[i].b[0]));
    }
  }
}

}  // namespace

int cmd_enclosures(const std::string& dir, const std::string& socket, const std::string& device,
                   const std::vector<std::string>& args, bool json) {
  const std::string command = "enclosures";
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
      continue;
    }
    return unexpected_argument(command, a);
  }
  const device_socket dev{dir, socket, device, {}};
  const std::string& path = dev.path();
  if (path.empty()) return EXIT_UNREACHABLE;
  std::vector<enclosure> list;
  std::vector<u8> r;
  u16 at = NO_DEVICE;
  for (u32 n = 0; n < MAX_DEVICES; ++n) {
    if (int rc = device_call(path, SUB_FIND, at, FIND_SES_SEP, 2, &r)) return rc;
    const u16 next = static_cast<u16>(r[0] | r[1] << 8);
    if (next >= MAX_DEVICES || (at != NO_DEVICE && next <= at)) break;  // none left, or a bad answer
    enclosure e;
    if (int rc = read_enclosure(path, next, &e)) return rc;
    list.push_back(e);
    at = next;
  }
  // The box number the controller gave each enclosure processor's box (on its port): the number
  // of the drives attached to the box's expanders.
  std::vector<u8> id;
  if (int rc = read_reply(command.c_str(), path, bmic::OP_ID_CTLR, 0, bmic::ID_CTLR_SIZE, &id))
    return rc;
  bmic::controller c;
  bmic::decode_controller(id, &c);
  volume_list volumes;
  if (int rc = read_volumes(command.c_str(), path, c, &volumes)) return rc;
  std::vector<listed_drive> drives;
  if (int rc = list_drives(command.c_str(), path, c, volumes, -1, &drives)) return rc;
  for (enclosure& e : list)
    for (const listed_drive& l : drives) {
      bool attached = false;
      for (u16 x : e.expanders) attached |= l.d.present && l.d.attached_index0 == x;
      if (!attached || l.d.box_on_port == 0) continue;
      bool known = false;
      for (u32 b : e.boxes) known |= b == l.d.box_on_port;
      if (!known) e.boxes.push_back(l.d.box_on_port);
    }
  if (json)
    print_json(list);
  else
    print_table(list);
  return 0;
}

}  // namespace zctl

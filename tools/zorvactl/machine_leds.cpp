// zorvactl machine leds [--json]: the bay LEDs of the machine's drive cages as the cage models
// hold them, each bay's LED byte decoded; a machine without a cage says that its drives' LEDs are
// not modelled.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client.h"
#include "drive_list.h"

namespace zctl {
namespace {

// The bits of a bay's LED byte, the same on a carrier's control register and on a backplane
// controller's bay LED registers.
struct led_bit {
  u8 mask;
  const char* name;  // the table's
  const char* key;   // the JSON's
};
constexpr led_bit LED_BITS[] = {
    {0x08, "LOCATE", "locate"},
    {0x01, "FAULT", "fault"},
    {0x02, "PREDICTIVE", "predictive_failure"},
    {0x10, "ONLINE", "online"},
    {0x20, "DO-NOT-REMOVE", "do_not_remove"},
    {0x40, "REBUILD", "rebuilding"},
};

constexpr const char* NO_CAGE = "no drive cage: the drives' LEDs are not modelled";

struct bay_leds {
  unsigned cage = 0, bus = 0, position = 0, reg = 0, value = 0;
  std::string kind, slot;
  long drive = -1;  // the controller's number of the drive in the bay; -1 when none is known
};

std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

bool number(const std::string& s, unsigned limit, unsigned* v) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long n = std::strtoul(s.c_str(), nullptr, 10);
  if (n > limit) return false;
  *v = static_cast<unsigned>(n);
  return true;
}

// The server's lines (CAGE BUS KIND POSITION SLOT REGISTER VALUE); a line that does not read so
// is left out.
std::vector<bay_leds> parse(const std::string& text) {
  std::vector<bay_leds> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::vector<std::string> c = columns(text.substr(at, nl - at));
    at = nl + 1;
    bay_leds b;
    if (c.size() != 7 || !number(c[0], 255, &b.cage) || !number(c[1], 255, &b.bus) ||
        !number(c[3], 255, &b.position) || !number(c[5], 255, &b.reg) ||
        !number(c[6], 255, &b.value))
      continue;
    b.kind = c[2];
    b.slot = c[4];
    out.push_back(b);
  }
  return out;
}

std::string lit_names(unsigned value) {
  std::string s;
  for (const led_bit& l : LED_BITS)
    if (value & l.mask) {
      if (!s.empty()) s += ',';
      s += l.name;
    }
  return s.empty() ? "OFF" : s;
}

void print_json(const std::vector<bay_leds>& bays) {
  std::printf("{\"cages\": [");
  for (size_t i = 0; i < bays.size(); ++i) {
    const bay_leds& b = bays[i];
    const bool first_of_cage = i == 0 || bays[i - 1].cage != b.cage;
    if (first_of_cage)
      std::printf("%s{\"cage\": %u, \"bus\": %u, \"kind\": %s, \"bays\": [", i ? "]}, " : "",
                  b.cage, b.bus, json_string(b.kind).c_str());
    std::printf("%s{\"bay\": %u, \"position\": %u, \"drive\": %s, \"slot\": %s, "
                "\"register\": %u, \"value\": %u",
                first_of_cage ? "" : ", ", b.position + 1, b.position,
                b.drive < 0 ? "null" : std::to_string(b.drive).c_str(),
                b.slot == "-" ? "null" : json_string(b.slot).c_str(), b.reg, b.value);
    for (const led_bit& l : LED_BITS)
      std::printf(", \"%s\": %s", l.key, (b.value & l.mask) ? "true" : "false");
    std::printf("}");
  }
  if (bays.empty())
    std::printf("], \"message\": %s}\n", json_string(NO_CAGE).c_str());
  else
    std::printf("]}]}\n");
}

void print_table(const std::vector<bay_leds>& bays) {
  if (bays.empty()) {
    std::printf("%s\n", NO_CAGE);
    return;
  }
  std::printf("%-4s  %-3s  %-7s  %-3s  %-5s  %-4s  %-4s  %s\n", "CAGE", "BUS", "KIND", "BAY",
              "DRIVE", "SLOT", "BYTE", "LEDS");
  for (const bay_leds& b : bays) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", b.value & 0xFFu);
    std::printf("%-4u  %-3u  %-7s  %-3u  %-5s  %-4s  %-4s  %s\n", b.cage, b.bus, b.kind.c_str(),
                b.position + 1, b.drive < 0 ? "-" : std::to_string(b.drive).c_str(),
                b.slot.c_str(), byte, lit_names(b.value).c_str());
  }
}

}  // namespace

int machine_request(const std::string& kernel_socket, const std::string& command,
                    const std::string& line, std::string* answer) {
  mgmt::request rq;
  rq.kind = mgmt::CONTROL;
  rq.text = line;
  mgmt::reply rp;
  if (!exchange(kernel_socket, rq, &rp)) return EXIT_UNREACHABLE;
  if (rp.status < 0) {
    std::fprintf(stderr, "zorvactl: %s: %s\n", command.c_str(),
                 rp.text.empty() ? std::strerror(-rp.status) : rp.text.c_str());
    return EXIT_FAILED;
  }
  *answer = rp.text;
  return 0;
}

int cmd_machine_leds(const std::string& kernel_socket, const std::vector<std::string>& args,
                     bool json) {
  const std::string command = "machine leds";
  for (const std::string& a : args) {
    if (a == "--json")
      json = true;
    else
      return unexpected_argument(command, a);
  }
  std::string answer;
  if (int rc = machine_request(kernel_socket, command, "leds", &answer)) return rc;
  std::vector<bay_leds> bays = parse(answer);
  // The controller's numbers of the drives in the bays, as far as the controller tells.
  if (!bays.empty()) {
    const std::map<std::string, u32> numbers =
        drive_numbers_by_slot(default_device_socket_quietly(kernel_socket));
    for (bay_leds& b : bays)
      if (const auto n = numbers.find(b.slot); n != numbers.end()) b.drive = n->second;
  }
  if (json)
    print_json(bays);
  else
    print_table(bays);
  return 0;
}

}  // namespace zctl

// zorvactl reset device | lun | volume | controller: the controller's reset messages, sent as CISS
// messages through the pass-through ioctl. Each asks for confirmation (a reset interrupts what the
// device is doing; the controller reset stops the controller until the driver is loaded again).
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"

namespace zctl {

namespace {

constexpr u32 DRIVES_MAX = 32;
constexpr u32 TARGET_LUN_MAX = 255;
constexpr u8 MSG_RESET = 1;
constexpr u8 RESET_CONTROLLER = 0;
constexpr u8 RESET_TARGET = 3;
constexpr u8 RESET_LOGICAL_UNIT = 4;
constexpr u8 LUN_VOLUME = 0x40;  // byte 3: logical unit addressing

std::vector<u8> volume_lun(u32 unit) {
  return {static_cast<u8>(unit), 0, 0, LUN_VOLUME, 0, 0, 0, 0};
}

struct reset_request {
  std::string kind;  // device, lun, volume, controller
  u32 number = 0;
  u32 target_lun = 0;
  bool yes = false;
};

// Parses the words after "reset": the kind, its number and the options; a usage error otherwise.
int parse(const std::vector<std::string>& args, reset_request* r) {
  const std::string command = "reset";
  std::vector<std::string> words;
  bool lun_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes") {
      r->yes = true;
    } else if (a == "--lun") {
      if (i + 1 >= args.size()) return usage_error(command, "--lun needs a LUN 0..255");
      if (!parse_below(args[++i], TARGET_LUN_MAX + 1, &r->target_lun))
        return usage_error(command, "not a LUN 0..255: " + args[i]);
      lun_given = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(command, "unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usage_error(command, "device, lun, volume or controller is missing");
  r->kind = words[0];
  if (r->kind == "controller") {
    if (words.size() != 1) return usage_error(command, "controller takes no number");
  } else if (r->kind == "device" || r->kind == "lun") {
    if (words.size() != 2) return usage_error(command, "expected one drive number");
    if (!parse_below(words[1], DRIVES_MAX, &r->number))
      return usage_error(command, "not a drive 0..31: " + words[1]);
  } else if (r->kind == "volume") {
    if (words.size() != 2) return usage_error(command, "expected one volume number");
    if (!parse_below(words[1], UNITS, &r->number))
      return usage_error(command, "not a volume " + unit_range() + ": " + words[1]);
  } else {
    return usage_error(command,
                       "unknown reset " + r->kind + " (device, lun, volume or controller)");
  }
  if (lun_given && r->kind != "lun") return usage_error(command, "--lun belongs to 'reset lun'");
  return 0;
}

}  // namespace

int cmd_reset(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json) {
  reset_request r;
  if (int rc = parse(args, &r)) return rc;
  std::vector<u8> lun(8, 0);
  u8 type = RESET_CONTROLLER;
  std::string what;
  if (r.kind == "device") {
    lun = drive_lun(r.number);
    type = RESET_TARGET;
    what = "drive " + std::to_string(r.number);
  } else if (r.kind == "lun") {
    lun = drive_lun(r.number, static_cast<u8>(r.target_lun));
    type = RESET_LOGICAL_UNIT;
    what = "LUN " + std::to_string(r.target_lun) + " of drive " + std::to_string(r.number);
  } else if (r.kind == "volume") {
    lun = volume_lun(r.number);
    type = RESET_LOGICAL_UNIT;
    what = "volume " + std::to_string(r.number);
  } else {
    what = "the controller";
  }
  const device_socket dev{dir, socket, device, {}};
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  const std::string question =
      r.kind == "controller"
          ? "reset the controller (it answers no command until the driver is loaded again)?"
          : "reset " + what + " (commands in flight on it are ended)?";
  if (!confirmed("reset", question, r.yes)) return EXIT_FAILED;
  std::vector<u8> cdb(16, 0);
  cdb[0] = MSG_RESET;
  cdb[1] = type;
  std::vector<u8> none;
  u16 status = 0;
  if (int rc = request_transfer("reset", dev.path(), lun, cdb, pt::TYPE_MESSAGE, pt::DIR_NONE,
                                &none, &status))
    return rc;
  if (json) {
    std::printf("{\"reset\": \"%s\"", r.kind.c_str());
    if (r.kind != "controller") std::printf(", \"number\": %u", r.number);
    if (r.kind == "lun") std::printf(", \"lun\": %u", r.target_lun);
    std::printf(", \"done\": true}\n");
  } else {
    std::printf("%s reset\n", what.c_str());
  }
  return 0;
}

}  // namespace zctl

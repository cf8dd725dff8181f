// zorvactl params get | set: the controller-wide settings of SENSE_CTLR_PARAMS and
// SET_CTLR_PARAMS (tools/bmic/ctlr_params.h), and the surface-analysis delay and scan limit of
// SENSE_SURFACE and SET_SURFACE_DELAY, as a table or JSON; a change reads the current settings,
// changes the named ones and sends them back.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <iterator>
#include <utility>
#include <vector>

#include "bmic_replies.h"
#include "client.h"
#include "ctlr_params.h"
#include "drive_list.h"

namespace zctl {

namespace {

int read_params(const std::string& path, std::vector<u8>* b) {
  b->assign(bmic::CTLR_PARAMS_SIZE, 0);
  u16 status = 0;
  return bmic_transfer("params", path,
                       bmic::cdb(bmic::OP_SENSE_CTLR_PARAMS, true, 0, bmic::CTLR_PARAMS_SIZE), true,
                       b, &status);
}

// The surface-analysis settings, which 'params' shows and sets beside the buffer's.
struct surface_setting {
  const char* name;
  u32 width;
  u32 max;
  const char* what;
};
constexpr surface_setting SURFACE_SETTINGS[] = {
    {"surface_delay", 2, 0xFFFF,
     "host idle time before surface analysis, tenths of a second (0 never, 1 always)"},
    {"scan_limit", 1, bmic::SURFACE_SCAN_LIMIT_MAX, "volumes surface analysis scans at once"},
};
constexpr size_t SURFACE_SETTING_COUNT = std::size(SURFACE_SETTINGS);
constexpr size_t SURFACE_SCAN_LIMIT_INDEX = 1;
using surface_values = std::array<u32, SURFACE_SETTING_COUNT>;

int read_surface(const std::string& path, surface_values* out) {
  std::vector<u8> b;
  if (int rc = read_reply("params", path, bmic::OP_SENSE_SURFACE, 0, bmic::SENSE_SURFACE_SIZE, &b))
    return rc;
  (*out)[0] = static_cast<u32>(b[bmic::SURFACE_DELAY_AT] | b[bmic::SURFACE_DELAY_AT + 1] << 8);
  (*out)[1] = b[bmic::SURFACE_SCAN_LIMIT_AT];
  return 0;
}

const surface_setting* find_surface_setting(const std::string& name) {
  for (const surface_setting& s : SURFACE_SETTINGS)
    if (name == s.name) return &s;
  return nullptr;
}

void print_params(const std::vector<u8>& b, const surface_values& surface, bool json) {
  if (json) {
    std::printf("{\"params\": {");
    bool first = true;
    for (const bmic::ctlr_param& p : bmic::ctlr_params()) {
      std::printf("%s\"%s\": %u", first ? "" : ", ", p.name, bmic::get_ctlr_param(b, p));
      first = false;
    }
    for (size_t i = 0; i < SURFACE_SETTING_COUNT; ++i)
      std::printf(", \"%s\": %u", SURFACE_SETTINGS[i].name, surface[i]);
    std::printf("}}\n");
    return;
  }
  size_t w = 4;
  for (const bmic::ctlr_param& p : bmic::ctlr_params()) w = std::max(w, std::strlen(p.name));
  for (const surface_setting& s : SURFACE_SETTINGS) w = std::max(w, std::strlen(s.name));
  std::printf("%-*s  %10s  %-10s  %s\n", static_cast<int>(w), "NAME", "VALUE", "HEX", "MEANING");
  const auto row = [w](const char* name, u32 v, u32 width, const char* what,
                       const std::string& meaning, bool settable) {
    char hexv[16];
    std::snprintf(hexv, sizeof hexv, "0x%0*X", static_cast<int>(2 * width), v);
    std::printf("%-*s  %10u  %-10s  %s%s%s\n", static_cast<int>(w), name, v, hexv, what,
                meaning.empty() ? "" : (" (" + meaning + ")").c_str(),
                settable ? "" : " [read-only]");
  };
  for (const bmic::ctlr_param& p : bmic::ctlr_params()) {
    const u32 v = bmic::get_ctlr_param(b, p);
    row(p.name, v, p.width, p.what, bmic::ctlr_param_value_meaning(p, v), p.settable);
  }
  for (size_t i = 0; i < SURFACE_SETTING_COUNT; ++i)
    row(SURFACE_SETTINGS[i].name, surface[i], SURFACE_SETTINGS[i].width, SURFACE_SETTINGS[i].what,
        std::string(), true);
}

int read_all(const std::string& path, std::vector<u8>* b, surface_values* surface) {
  if (int rc = read_params(path, b)) return rc;
  return read_surface(path, surface);
}

// Whether the controller holds a configuration (a volume); true when it cannot tell.
bool has_volumes(const std::string& path) {
  std::vector<u8> r(bmic::ID_CTLR_SIZE, 0);
  bmic::controller c;
  if (!bmic_transfer_quietly(path, bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE), true,
                             &r) ||
      !bmic::decode_controller(r, &c))
    return true;
  return c.configured_volumes != 0;
}

bool confirm(const std::string& what) {
  std::fprintf(stderr, "%s\nProceed? [y/N] ", what.c_str());
  char line[16] = {};
  if (!std::fgets(line, sizeof line, stdin)) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

int params_set(const std::string& path, const std::vector<std::string>& args, bool json) {
  bool yes = false;
  std::vector<std::pair<const bmic::ctlr_param*, u32>> changes;
  std::vector<std::pair<size_t, u32>> surface_changes;
  for (const std::string& a : args) {
    if (a == "--yes") {
      yes = true;
      continue;
    }
    if (a[0] == '-') return usage_error("params set", "unknown option " + a);
    const size_t eq = a.find('=');
    if (eq == std::string::npos) return usage_error("params set", "expected NAME=VALUE, got " + a);
    const std::string name = a.substr(0, eq);
    if (const surface_setting* sp = find_surface_setting(name)) {
      u64 v = 0;
      if (!parse_number(a.substr(eq + 1), &v) || v > sp->max)
        return usage_error("params set", "not a value for " + name + " (0 to " +
                                             std::to_string(sp->max) + "): " + a.substr(eq + 1));
      surface_changes.emplace_back(static_cast<size_t>(sp - SURFACE_SETTINGS), static_cast<u32>(v));
      continue;
    }
    const bmic::ctlr_param* p = bmic::find_ctlr_param(name);
    if (!p)
      return usage_error("params set",
                         "unknown parameter " + name + " (see 'zorvactl params get')");
    if (!p->settable) return usage_error("params set", name + " cannot be changed");
    const std::string text = a.substr(eq + 1);
    u64 v = 0;
    if (p->letters && text.size() == 1 && std::strchr(p->letters, text[0])) {
      v = static_cast<u8>(text[0]);  // a code given as its letter
    } else if (!parse_number(text, &v) || v > bmic::ctlr_param_max(*p)) {
      const std::string codes = p->letters ? std::string(", or one of ") + p->letters : "";
      return usage_error("params set", "not a value for " + name + " (0 to " +
                                           std::to_string(bmic::ctlr_param_max(*p)) + codes +
                                           "): " + text);
    }
    changes.emplace_back(p, static_cast<u32>(v));
  }
  if (changes.empty() && surface_changes.empty())
    return usage_error("params set", "no NAME=VALUE given");
  std::vector<u8> b;
  surface_values surface{};
  if (int rc = read_all(path, &b, &surface)) return rc;
  std::string summary = "The controller's parameters change:";
  for (const auto& [p, v] : changes) {
    summary += "\n  " + std::string(p->name) + ": " + std::to_string(bmic::get_ctlr_param(b, *p)) +
               " -> " + std::to_string(v);
    bmic::set_ctlr_param(b, *p, v);
  }
  for (const auto& [i, v] : surface_changes) {
    summary += "\n  " + std::string(SURFACE_SETTINGS[i].name) + ": " +
               std::to_string(surface[i]) + " -> " + std::to_string(v);
    surface[i] = v;
  }
  if (!yes && ::isatty(STDIN_FILENO) && !confirm(summary)) {
    std::fprintf(stderr, "zorvactl: params set: nothing changed\n");
    return EXIT_FAILED;
  }
  u16 status = 0;
  if (!changes.empty())
    if (int rc = bmic_transfer("params set", path,
                               bmic::cdb(bmic::OP_SET_CTLR_PARAMS, false, 0, bmic::CTLR_PARAMS_SIZE),
                               false, &b, &status))
      return rc;
  // The surface settings live in the configuration too, and the controller refuses them while
  // there is none: like any setting, whether they took is told by what reads back below.
  bool surface_refused = false;
  if (!surface_changes.empty()) {
    std::vector<u8> d = {static_cast<u8>(surface[0]), static_cast<u8>(surface[0] >> 8),
                         static_cast<u8>(surface[1])};
    surface_refused = !bmic_transfer_quietly(
        path,
        bmic::cdb(bmic::OP_SET_SURFACE_DELAY, false, 0,
                  static_cast<u16>(bmic::SET_SURFACE_DELAY_SIZE)),
        false, &d);
  }
  std::vector<u8> now;
  surface_values now_surface{};
  if (int rc = read_all(path, &now, &now_surface)) return rc;
  print_params(now, now_surface, json);
  // The controller completes the command even where it keeps a value nowhere (a setting that
  // lives in the configuration on the drives, before a volume exists): say what did not take.
  bool all_taken = true;
  const auto not_kept = [&all_taken](const char* name, u32 got, u32 wanted) {
    std::fprintf(stderr, "zorvactl: params set: the controller kept %s at %u, not %u\n", name, got,
                 wanted);
    all_taken = false;
  };
  for (const auto& [p, v] : changes) {
    const u32 got = bmic::get_ctlr_param(now, *p);
    if (p->reads_back && got != v) not_kept(p->name, got, v);
  }
  for (const auto& [i, v] : surface_changes) {
    // A scan limit of 0 asks for the default.
    const u32 wanted = i == SURFACE_SCAN_LIMIT_INDEX && v == 0 ? bmic::SURFACE_SCAN_LIMIT_DEFAULT : v;
    if (now_surface[i] != wanted) not_kept(SURFACE_SETTINGS[i].name, now_surface[i], v);
  }
  if (surface_refused && all_taken) {
    std::fprintf(stderr, "zorvactl: params set: the controller refused the surface settings\n");
    all_taken = false;
  }
  if (!all_taken && !has_volumes(path))
    std::fprintf(stderr,
                 "zorvactl: params set: the controller keeps those settings in the configuration "
                 "on its drives, and there is none before a volume is made (zorvactl create)\n");
  return all_taken ? 0 : EXIT_FAILED;
}

}  // namespace

int cmd_params(const std::string& dir, const std::string& socket, const std::string& device,
               const std::vector<std::string>& args, bool json) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    if (args.empty()) std::fprintf(stderr, "zorvactl: params: get or set is missing\n");
    print_command_help(args.empty() ? stderr : stdout, "params");
    return args.empty() ? EXIT_USAGE : 0;
  }
  const std::string command = "params " + args[0];
  if (args[0] != "get" && args[0] != "set") {
    std::fprintf(stderr, "zorvactl: params: unknown subcommand %s\n", args[0].c_str());
    print_command_help(stderr, "params");
    return EXIT_USAGE;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const std::string& a : rest)
    if (a == "--help" || a == "-h") return print_command_help(stdout, command), 0;
  const std::string path = bmic_device_path(dir, socket, device);
  if (path.empty()) return EXIT_UNREACHABLE;
  if (args[0] == "set") return params_set(path, rest, json);
  if (!rest.empty()) return usage_error(command, "takes no arguments, got " + rest[0]);
  std::vector<u8> b;
  surface_values surface{};
  if (int rc = read_all(path, &b, &surface)) return rc;
  print_params(b, surface, json);
  return 0;
}

}  // namespace zctl

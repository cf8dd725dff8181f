// The machine description: a few "key = value" lines, from a file or the command line.
#include <climits>
#include <fstream>
#include <unistd.h>

#include "emu/machine/machine.h"

namespace emu {
namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool parse_machine_line(const std::string& raw, machine_desc* d, std::string* error) {
  std::string line = trim(raw.substr(0, raw.find('#')));
  if (line.empty()) return true;
  const auto eq = line.find('=');
  if (eq == std::string::npos) {
    *error = "expected key = value: " + line;
    return false;
  }
  const std::string key = trim(line.substr(0, eq));
  const std::string val = trim(line.substr(eq + 1));
  if (key == "clock") {
    if (val == "real") d->clock = clock_mode::real;
    else if (val == "virtual") d->clock = clock_mode::virt;
    else { *error = "clock must be real or virtual: " + val; return false; }
  } else if (key == "speed") {
    char* end = nullptr;
    const double s = std::strtod(val.c_str(), &end);
    if (!end || *end || !(s > 0)) { *error = "speed must be a positive number: " + val; return false; }
    d->speed = s;
  } else if (key == "module") {
    d->module_path = val == "none" ? "" : val;
  } else if (key == "param") {
    d->module_params.push_back(val);
  } else if (key == "var") {
    d->var_dir = val;
  } else if (key == "log") {
    d->log_file = val;
  } else if (key == "board") {
    if (!find_board_variant(val)) {
      *error = "unknown board variant: " + val;
      return false;
    }
    d->board = val;
  } else if (key == "adapter" || key == "cache_adapter") {
    bool on;
    if (val == "yes") on = true;
    else if (val == "no") on = false;
    else { *error = key + " must be yes or no: " + val; return false; }
    if (key == "adapter") d->adapter = on;
    else d->cache_adapter = on;
  } else if (key.rfind("i2c.", 0) == 0) {
    return parse_i2c_key(key, val, &d->i2c, error);
  } else {
    *error = "unknown key: " + key;
    return false;
  }
  return true;
}

bool parse_machine_file(const std::string& path, machine_desc* d, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!parse_machine_line(line, d, error)) {
      *error = path + ":" + std::to_string(n) + ": " + *error;
      return false;
    }
  }
  return true;
}

const board_variant& machine_board(const machine_desc& d) {
  const board_variant* b = find_board_variant(d.board);
  return b ? *b : *find_board_variant(DEFAULT_BOARD_VARIANT);
}

bool machine_has_adapter(const machine_desc& d) {
  return d.adapter.value_or(machine_board(d).adapter);
}

std::string default_module_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  const std::string dir = exe.substr(0, slash);
  const std::string candidate = dir + "/../lib/zorva.so";
  return access(candidate.c_str(), R_OK) == 0 ? candidate : "";
}

}  // namespace emu

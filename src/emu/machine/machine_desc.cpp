// The machine description: a few "key = value" lines, from a file or the command line.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    if (val == "real")
      d->clock = clock_mode::real;
    else if (val == "virtual")
      d->clock = clock_mode::virt;
    else {
      *error = "clock must be real or virtual: " + val;
      return false;
    }
  } else if (key == "speed") {
    // Beyond these the clock either spins (timers due faster than threads can run) or crawls
    // so slowly that start-up never ends in a human's time.
    char* end = nullptr;
    const double s = std::strtod(val.c_str(), &end);
    if (val.empty() || !end || *end || !std::isfinite(s) || s < MIN_SPEED || s > MAX_SPEED) {
      char range[64];
      std::snprintf(range, sizeof range, "a number from %g to %g", MIN_SPEED, MAX_SPEED);
      *error = "speed = " + val + ": the clock speed factor is " + range;
      return false;
    }
    d->speed = s;
  } else if (key == "module") {
    d->module_path = val == "none" ? "" : val;
    d->no_module = val == "none";
  } else if (key == "param") {
    d->module_params.push_back(val);
  } else if (key == "var") {
    d->var_dir = val;
  } else if (key == "log") {
    d->log_file = val;
  } else if (key == "region") {
    // region = NAME PHYS SIZE [SIGNATURE]
    std::istringstream in(val);
    host_region_desc r{};
    std::string phys, size;
    in >> r.name >> phys >> size >> r.signature;
    char* e1 = nullptr;
    char* e2 = nullptr;
    r.phys = std::strtoull(phys.c_str(), &e1, 0);
    r.size = std::strtoull(size.c_str(), &e2, 0);
    if (r.name.empty() || phys.empty() || size.empty() || *e1 || *e2 ||
        (!r.signature.empty() && r.signature.size() != 4)) {
      *error = "region = NAME PHYS SIZE [SIGNATURE of 4 characters]: " + val;
      return false;
    }
    if (!d->regions_set) d->host_regions.clear();
    d->regions_set = true;
    d->host_regions.push_back(r);
  } else if (key == "smbios") {
    if (val == "on")
      d->smbios.present = true;
    else if (val == "off")
      d->smbios.present = false;
    else {
      *error = "smbios must be on or off: " + val;
      return false;
    }
  } else if (key == "cache_module") {
    if (val == "yes")
      d->smbios.cache_module_supported = true;
    else if (val == "no")
      d->smbios.cache_module_supported = false;
    else {
      *error = "cache_module must be yes or no: " + val;
      return false;
    }
  } else if (key == "cpus") {
    char* end = nullptr;
    const long n = std::strtol(val.c_str(), &end, 0);
    if (!end || *end || n < 1 || n > 256) {
      *error = "cpus must be 1 to 256: " + val;
      return false;
    }
    d->online_cpus = static_cast<int>(n);
  } else if (key == "device") {
    // device = MODEL [key=value ...]
    std::istringstream in(val);
    device_desc dev;
    in >> dev.model;
    for (std::string kv; in >> kv;) {
      const auto e = kv.find('=');
      dev.options[kv.substr(0, e)] = e == std::string::npos ? "1" : kv.substr(e + 1);
    }
    if (dev.model.empty()) {
      *error = "device = MODEL [key=value ...]";
      return false;
    }
    d->devices.push_back(dev);
  } else if (key == "board") {
    if (!find_board_variant(val)) {
      *error = "unknown board variant: " + val;
      return false;
    }
    d->board = val;
  } else if (key == "adapter" || key == "cache_adapter") {
    bool on;
    if (val == "yes")
      on = true;
    else if (val == "no")
      on = false;
    else {
      *error = key + " must be yes or no: " + val;
      return false;
    }
    if (key == "adapter")
      d->adapter = on;
    else
      d->cache_adapter = on;
  } else if (const int b = parse_backed_cache_key(key, val, &d->backed, error); b >= 0) {
    return b == 1;
  } else if (key == "cage") {
    // "carrier N" or "pic N": the next drive cage, on the first downstream bus still empty.
    unsigned bus = 0;
    while (bus < 3 && d->i2c.cages[bus].backplane_nvram) ++bus;
    if (bus == 3) {
      *error = "cage: every downstream bus already carries a cage";
      return false;
    }
    std::string kind = val, count;
    if (const auto sp = val.find(' '); sp != std::string::npos) {
      kind = val.substr(0, sp);
      count = val.substr(val.find_first_not_of(' ', sp));
    }
    std::string spec;
    if (kind == "carrier")
      spec = "carriers:" + (count.empty() ? std::string("4") : count);
    else if (kind == "pic")
      spec = count.empty() ? std::string("pic") : "pic:" + count;
    else {
      *error = "cage: expected carrier N or pic N: " + val;
      return false;
    }
    return parse_i2c_key("i2c.bus" + std::to_string(5 + bus), spec, &d->i2c, error);
  } else if (const int w = parse_mgmt_window_key(key, val, &d->mgmt, error); w >= 0) {
    return w == 1;
  } else if (key.rfind("i2c.", 0) == 0) {
    return parse_i2c_key(key, val, &d->i2c, error);
  } else if (const int r = parse_machine_ahci_line(key, val, d, error); r >= 0) {
    return r == 1;
  } else {
    *error = "unknown key: " + key;
    return false;
  }
  return true;
}

bool parse_machine_file(const std::string& path, machine_desc* d, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot read the description " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
             ", not a machine description";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the description " + path;
    return false;
  }
  std::string line;
  int n = 0;
  d->source = path;
  bool ok = true;
  while (ok && std::getline(in, line)) {
    d->line = ++n;
    if (!parse_machine_line(line, d, error)) {
      *error = path + ":" + std::to_string(n) + ": " + *error;
      ok = false;
    }
  }
  if (ok && in.bad()) {
    *error = "cannot read the description " + path;
    ok = false;
  }
  d->line = 0;
  return ok;
}

bool machine_validate(const machine_desc& d, std::string* error) {
  return machine_validate_ahci(d, error);
}

const board_variant& machine_board(const machine_desc& d) {
  const board_variant* b = find_board_variant(d.board);
  return b ? *b : *find_board_variant(DEFAULT_BOARD_VARIANT);
}

bool machine_has_adapter(const machine_desc& d) {
  return d.adapter.value_or(machine_board(d).adapter);
}

std::string default_module_place() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  return std::filesystem::path(exe.substr(0, slash) + "/../lib/zorva.so")
      .lexically_normal()
      .string();
}

std::string default_module_path() {
  const std::string candidate = default_module_place();
  return !candidate.empty() && access(candidate.c_str(), R_OK) == 0 ? candidate : "";
}

}  // namespace emu

// zorva-host: boots an emulated server from a short description, loads the driver module and
// runs until SIGINT or SIGTERM, when it unloads the module cleanly and exits.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "kernel/log.h"
#include "kernel/mgmt.h"
#include "kernel/mgmt_proto.h"

namespace {

void usage(std::FILE* f) {
  std::fprintf(f,
      "usage: zorva-host [options]\n"
      "\n"
      "Boots the emulated server, loads the driver module and runs until interrupted.\n"
      "\n"
      "options:\n"
      "  --config FILE      machine description (key = value lines; the options below override it)\n"
      "  --clock MODE       real (default) or virtual\n"
      "  --speed N          real clock speed factor (default 1)\n"
      "  --module PATH      driver module to load (default: ../lib/zorva.so beside this program)\n"
      "  --no-module        boot without loading a module\n"
      "  --param K=V        module parameter (repeatable), e.g. heap_max=268435456\n"
      "  --var DIR          folder for drives/, log/ and run/ (default: var)\n"
      "  --log FILE         kernel log file (default: VAR/log/zorva-host.log)\n"
      "  --quiet            do not echo the kernel log to standard error\n"
      "  --socket-dir DIR   folder of the management sockets (default: VAR/run, where zorvactl\n"
      "                     run from the same folder looks)\n"
      "  --help             this text\n");
}

bool make_dirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  emu::machine_desc desc;
  desc.module_path = emu::default_module_path();
  // A server keeps its NVRAM across restarts (tests build their own machines without it).
  desc.i2c.persist = true;
  bool quiet = false;
  bool configured = false;
  std::string socket_dir;
  std::vector<std::string> overrides;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zorva-host: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--config") {
      configured = true;
      if (!emu::parse_machine_file(value("--config"), &desc, &error)) {
        std::fprintf(stderr, "zorva-host: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--clock") {
      overrides.push_back("clock = " + value("--clock"));
    } else if (a == "--speed") {
      overrides.push_back("speed = " + value("--speed"));
    } else if (a == "--module") {
      overrides.push_back("module = " + value("--module"));
    } else if (a == "--no-module") {
      overrides.push_back("module = none");
    } else if (a == "--param") {
      overrides.push_back("param = " + value("--param"));
    } else if (a == "--var") {
      overrides.push_back("var = " + value("--var"));
    } else if (a == "--log") {
      overrides.push_back("log = " + value("--log"));
    } else if (a == "--socket-dir") {
      socket_dir = value("--socket-dir");
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr, "zorva-host: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  for (const auto& o : overrides) {
    if (!emu::parse_machine_line(o, &desc, &error)) {
      std::fprintf(stderr, "zorva-host: %s\n", error.c_str());
      return 2;
    }
  }

  // Without a description the default server has four drives on its first AHCI controller, kept
  // as sparse image files in var/drives/, each with its own serial number and world wide name.
  if (!configured) {
    for (int p = 0; p < 4; ++p) {
      char wwn[24];
      std::snprintf(wwn, sizeof wwn, "0x%016llX", 0x50E7A00000001000ull + static_cast<unsigned>(p));
      const std::string line = "drive = 0:" + std::to_string(p) + " size=100G image=drives/d" +
                               std::to_string(p) + ".img serial=ZV" + std::to_string(1000 + p) +
                               " wwn=" + wwn;
      if (!emu::parse_machine_line(line, &desc, &error)) {
        std::fprintf(stderr, "zorva-host: default drive: %s\n", error.c_str());
        return 2;
      }
    }
  }
  for (const char* sub : {"/drives", "/log", "/run"}) {
    if (!make_dirs(desc.var_dir + sub)) {
      std::fprintf(stderr, "zorva-host: cannot create %s%s: %s\n", desc.var_dir.c_str(), sub, std::strerror(errno));
      return 1;
    }
  }
  if (desc.log_file.empty()) desc.log_file = desc.var_dir + "/log/zorva-host.log";
  std::FILE* log = std::fopen(desc.log_file.c_str(), "a");
  if (!log) {
    std::fprintf(stderr, "zorva-host: cannot open %s: %s\n", desc.log_file.c_str(), std::strerror(errno));
    return 1;
  }
  klog_set_echo(quiet ? nullptr : stderr);
  klog_add_echo(log);

  // Signals are taken by this thread alone: every thread the kernel starts inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  emu::machine m(desc);
  // Serving starts before the module loads, so the devices it registers get their sockets.
  // A second server on the default folder runs without sockets rather than not at all.
  if (!mgmt_server_start(socket_dir.empty() ? desc.var_dir + "/run" : socket_dir, &error)) {
    std::fprintf(stderr, "zorva-host: management socket: %s\n", error.c_str());
    if (!socket_dir.empty()) return 1;
    printk(KERN_WARNING "zorva-host: running without management sockets: %s\n", error.c_str());
  }
  if (!m.boot(&error)) {
    mgmt_server_stop();
    std::fprintf(stderr, "zorva-host: boot failed: %s\n", error.c_str());
    m.shutdown();
    return 1;
  }
  printk(KERN_INFO "zorva-host: running; Ctrl-C stops the server\n");

  int sig = 0;
  sigwait(&set, &sig);
  printk(KERN_INFO "zorva-host: %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  std::vector<std::string> leftovers;
  const int n = m.shutdown(&leftovers);
  mgmt_server_stop();
  klog_set_echo(nullptr);
  std::fclose(log);
  return n == 0 ? 0 : 1;
}

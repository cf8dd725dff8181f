// zorva-host: boots an emulated server from a short description, loads the driver module and
// runs until SIGINT or SIGTERM, when it unloads the module cleanly and exits.
//
// Signals belong to one thread of their own, so that a stop is heard in every state: during
// start-up (which may wait on a drive that never answers or a firmware that locked up), while
// serving, and during the stop itself. A first signal asks for an orderly stop and gives it
// STOP_WAIT; when the stop has not ended by then the server says what it is still waiting for
// and exits 1. A second signal exits at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/machine/control.h"
#include "emu/machine/machine.h"
#include "emu/sas/sas_domain.h"
#include "kernel/blkdev.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/mgmt.h"
#include "kernel/mgmt_proto.h"
#include "kernel/scsi.h"
#include "volume_export.h"

#ifndef ZORVA_VERSION
#define ZORVA_VERSION "unknown"
#endif

namespace {

constexpr int STOP_WAIT_S = 10;  // default of --stop-wait
constexpr int MAX_STOP_WAIT_S = 3600;
int g_stop_wait_s = STOP_WAIT_S;
constexpr int SOCKET_TIMEOUT_S = 30;  // default of --socket-timeout
constexpr int MAX_SOCKET_TIMEOUT_S = 3600;
constexpr unsigned MAX_HOSTS = 16;  // SCSI host numbers looked at for the ready line
// Part of the stop's bound for the volume export's threads.
constexpr unsigned EXPORT_STOP_MS = 4000;
constexpr unsigned POWER_CUT_REPLY_MS = 200;  // a power loss's reply leaves before the process

void usage(std::FILE* f) {
  std::fprintf(
      f,
      "usage: zorva-host [options]\n"
      "\n"
      "Boots the emulated server, loads the driver module and runs until interrupted. It prints\n"
      "\"zorva-host: ready\" once the controller's device, its SCSI host and the first scan "
      "exist.\n"
      "\n"
      "options:\n"
      "  --config FILE      machine description (key = value lines; the options below override "
      "it)\n"
      "  --clock MODE       real (default) or virtual\n"
      "  --speed N          real clock speed factor, %g to %g (default 1)\n"
      "  --module PATH      driver module to load (default: ../lib/zorva.so beside this program)\n"
      "  --no-module        boot without loading a module\n"
      "  --param K=V        module parameter (repeatable), e.g. heap_max=268435456\n"
      "  --var DIR          folder for drives/, log/, nvram/ and run/ (default: var)\n"
      "  --log FILE         kernel log file (default: VAR/log/zorva-host.log)\n"
      "  --quiet            do not echo the kernel log to standard error\n"
      "  --socket-dir DIR   folder of the management sockets (default: VAR/run, where zorvactl\n"
      "                     run from the same folder looks); made 0700 when missing, refused when\n"
      "                     it is a symbolic link, another user's or open to others\n"
      "  --socket-timeout S seconds a management connection may take to send each request; idle\n"
      "                     and slow ones are dropped, 1 to %d (default %d)\n"
      "  --export DIR       folder where each volume is a file (U00, U01, ...) that programs read\n"
      "                     and write, e.g. mkfs.ext4 VAR/volumes/U00 (default: VAR/volumes;\n"
      "                     needs /dev/fuse)\n"
      "  --no-export        do not export the volumes as files\n"
      "  --stop-wait S      seconds an orderly stop may take, 1 to %d (default %d)\n"
      "  --version          the program's version\n"
      "  --help             this text\n"
      "\n"
      "example: zorva-host --config machine.conf --clock virtual --quiet\n"
      "\n"
      "Ctrl-C (SIGINT) or SIGTERM stops the server (a second one at once); exit 0 after an\n"
      "orderly stop, 1 when it failed or did not end within the stop wait (a stop asked for "
      "during\n"
      "the driver's start-up waits up to that long for the start-up, then as long again for the\n"
      "stop), 2 for a bad description.\n",
      emu::MIN_SPEED, emu::MAX_SPEED, MAX_SOCKET_TIMEOUT_S, SOCKET_TIMEOUT_S, MAX_STOP_WAIT_S,
      STOP_WAIT_S);
}

// A whole number of seconds from 1 to max for an option; false after saying what is wrong.
bool seconds(const char* option, const std::string& v, int max, int* out) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > max) {
    std::fprintf(stderr, "zorva-host: %s: '%s' is not a number of seconds from 1 to %d\n", option,
                 v.c_str(), max);
    return false;
  }
  *out = static_cast<int>(n);
  return true;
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

// What the server is doing, for the signal thread: what a stop would wait on.
struct lifecycle {
  std::mutex m;
  std::condition_variable cv;
  std::string waiting_for = "the machine to boot";
  bool booting = true;  // the machine's devices exist and nothing tears them down
  bool stop = false;
  bool done = false;
  int signal = 0;
  // When a stop asked for during the start-up could begin (the start-up had ended): the stop's
  // own bound counts from then, so a healthy but slow start-up still ends in an orderly stop.
  std::optional<std::chrono::steady_clock::time_point> stop_began;

  void set(std::string what) {
    std::lock_guard<std::mutex> g(m);
    waiting_for = std::move(what);
  }
  bool stop_asked() {
    std::lock_guard<std::mutex> g(m);
    return stop;
  }
};

lifecycle g_life;
std::FILE* g_log = nullptr;

// The last thing the kernel said before the stop began (the server's own lines left out).
std::string last_kernel_line() {
  constexpr u64 LOOK_BACK = 32;
  const u64 last = klog_last_seq();
  const std::vector<klog_line> lines = klog_lines_since(last > LOOK_BACK ? last - LOOK_BACK : 0);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->text.find_first_not_of(" \t") != std::string::npos &&
        it->text.rfind("zorva-host:", 0) != 0)
      return it->text;
  return "";
}

// Drives that hold a command they will never answer: the usual reason a start-up does not end.
std::string silent_drives(emu::machine& m) {
  std::string out;
  for (unsigned c = 0; c < m.desc().ahci.size(); ++c)
    for (const emu::machine_ahci_device& dev : m.desc().ahci[c].devices) {
      emu::sata_drive* d = dev.atapi ? nullptr : emu::machine_sata_drive(m, c, dev.port);
      if (d && emu::sata_drive_get_counters(d).hangs > 0)
        out += (out.empty() ? "" : ", ") + std::string("drive ") + std::to_string(dev.index) +
               " (" + std::to_string(c) + ":" + std::to_string(dev.port) + ")";
    }
  return out;
}

[[noreturn]] void leave_now(const std::string& why) {
  printk(KERN_ERR "zorva-host: %s\n", why.c_str());
  if (g_log) std::fflush(g_log);
  std::fflush(stderr);
  _exit(1);
}

// The signal thread: a first signal asks for a stop and bounds it, a second ends the process.
void signals(sigset_t set, emu::machine* m) {
  int sig = 0;
  while (sigwait(&set, &sig) == 0) {
    std::unique_lock<std::mutex> g(g_life.m);
    if (g_life.done) return;
    g_life.stop = true;
    g_life.signal = sig;
    g_life.cv.notify_all();
    g.unlock();
    printk(KERN_INFO "zorva-host: %s received, stopping (a second one stops at once)\n",
           sig == SIGINT ? "SIGINT" : "SIGTERM");
    break;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_stop_wait_s);
  while (true) {
    {
      std::lock_guard<std::mutex> g(g_life.m);
      if (g_life.done) return;
      if (g_life.stop_began)
        deadline = std::max(deadline, *g_life.stop_began + std::chrono::seconds(g_stop_wait_s));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left =
        std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100));
    timespec ts{0, static_cast<long>(left.count())};
    const int s = sigtimedwait(&set, nullptr, &ts);
    if (s == SIGINT || s == SIGTERM) {
      std::lock_guard<std::mutex> g(g_life.m);
      if (g_life.done) return;
      leave_now(std::string("second ") + (s == SIGINT ? "SIGINT" : "SIGTERM") +
                ": exiting at once, without an orderly stop (still waiting for " +
                g_life.waiting_for + ")");
    }
  }
  std::string what;
  bool booting = false;
  {
    std::lock_guard<std::mutex> g(g_life.m);
    if (g_life.done) return;
    what = g_life.waiting_for;
    booting = g_life.booting;
  }
  std::string why = "the stop did not end within " + std::to_string(g_stop_wait_s) +
                    " s: still waiting for " + what;
  // The drives are looked at only while the main thread is inside the boot, which does not
  // remove them.
  if (const std::string d = booting ? silent_drives(*m) : ""; !d.empty())
    why += "; no answer from " + d;
  if (const std::string l = last_kernel_line(); !l.empty())
    why += "; last kernel line: \"" + l + "\"";
  leave_now(why + "; exiting without an orderly stop");
}

// The controller is ready for clients once its character device, a SCSI host and that host's
// first scan exist.
bool controller_ready() {
  if (chrdev_list().empty()) return false;
  for (unsigned n = 0; n < MAX_HOSTS; ++n)
    if (Scsi_Host* h = scsi_host_lookup(n)) return scsi_scan_done(h);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  emu::register_sas_device_model();
  emu::machine_desc desc;
  desc.module_path = emu::default_module_path();
  // A server keeps its NVRAM across restarts (tests build their own machines without it).
  desc.i2c.persist = true;
  bool quiet = false;
  bool configured = false;
  std::string socket_dir;
  mgmt_options socket_options;
  socket_options.request_timeout_ms = SOCKET_TIMEOUT_S * 1000u;
  std::string export_dir;
  bool no_export = false;
  std::vector<std::pair<std::string, std::string>> overrides;  // option, description line
  std::string error;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zorva-host: %s needs a value (see --help)\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("zorva-host %s\n", ZORVA_VERSION);
      return 0;
    } else if (a == "--config") {
      configured = true;
      if (!emu::parse_machine_file(value("--config"), &desc, &error)) {
        std::fprintf(stderr, "zorva-host: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--clock") {
      overrides.push_back({a, "clock = " + value("--clock")});
    } else if (a == "--speed") {
      overrides.push_back({a, "speed = " + value("--speed")});
    } else if (a == "--module") {
      overrides.push_back({a, "module = " + value("--module")});
    } else if (a == "--no-module") {
      overrides.push_back({a, "module = none"});
    } else if (a == "--param") {
      overrides.push_back({a, "param = " + value("--param")});
    } else if (a == "--var") {
      overrides.push_back({a, "var = " + value("--var")});
    } else if (a == "--log") {
      overrides.push_back({a, "log = " + value("--log")});
    } else if (a == "--socket-dir") {
      socket_dir = value("--socket-dir");
    } else if (a == "--export") {
      export_dir = value("--export");
    } else if (a == "--no-export") {
      no_export = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--stop-wait") {
      if (!seconds("--stop-wait", value("--stop-wait"), MAX_STOP_WAIT_S, &g_stop_wait_s)) return 2;
    } else if (a == "--socket-timeout") {
      int n = 0;
      if (!seconds("--socket-timeout", value("--socket-timeout"), MAX_SOCKET_TIMEOUT_S, &n))
        return 2;
      socket_options.request_timeout_ms = static_cast<unsigned>(n) * 1000u;
    } else {
      std::fprintf(stderr, "zorva-host: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  for (const auto& [opt, line] : overrides) {
    if (!emu::parse_machine_line(line, &desc, &error)) {
      std::fprintf(stderr, "zorva-host: %s: %s\n", opt.c_str(), error.c_str());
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
  if (!emu::machine_validate(desc, &error)) {
    std::fprintf(stderr, "zorva-host: %s\n", error.c_str());
    return 2;
  }
  // Only --no-module (or "module = none") boots without the driver: a server that runs with
  // no driver because a build step was missed would look healthy and serve nothing.
  if (desc.module_path.empty() && !desc.no_module) {
    std::fprintf(stderr,
                 "zorva-host: no driver module at %s: build it (make run builds it), name one with "
                 "--module PATH, or boot without one with --no-module\n",
                 emu::default_module_place().c_str());
    return 2;
  }
  if (!desc.module_path.empty() && access(desc.module_path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "zorva-host: cannot read the driver module %s: %s\n",
                 desc.module_path.c_str(), std::strerror(errno));
    return 2;
  }
  // The socket folder is left to the management server, which makes it owner-only itself.
  for (const char* sub : {"/drives", "/log"}) {
    if (!make_dirs(desc.var_dir + sub)) {
      std::fprintf(stderr, "zorva-host: cannot create %s%s: %s\n", desc.var_dir.c_str(), sub,
                   std::strerror(errno));
      return 1;
    }
  }

  // Signals are taken by the signal thread alone: every thread started after this inherits the
  // mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  emu::machine m(desc);
  // The files first: a second server on the same images refuses before it touches anything.
  if (!m.claim_files(&error)) {
    std::fprintf(stderr, "zorva-host: %s\n", error.c_str());
    return 1;
  }
  if (desc.log_file.empty()) desc.log_file = desc.var_dir + "/log/zorva-host.log";
  const int log_fd = ::open(desc.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  g_log = log_fd >= 0 ? fdopen(log_fd, "a") : nullptr;
  if (!g_log) {
    std::fprintf(stderr, "zorva-host: cannot open %s: %s\n", desc.log_file.c_str(),
                 std::strerror(errno));
    return 1;
  }
  klog_set_echo(quiet ? nullptr : stderr);
  klog_add_echo(g_log);
  std::thread sig_thread(signals, set, &m);

  // A power loss ends the server at once, with no orderly stop: the reply reaches the client,
  // the log is flushed, and the process is gone (the module's stop never runs).
  m.set_power_cut_hook([] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(POWER_CUT_REPLY_MS));
      if (g_log) std::fflush(g_log);
      _exit(0);
    }).detach();
  });
  emu::machine_control control(m);
  mgmt_set_control_handler([&control](const std::string& line, bool admin, std::string* out) {
    return control.run(line, admin, out);
  });

  auto finish = [&](int rc) {
    {
      std::lock_guard<std::mutex> g(g_life.m);
      g_life.done = true;
    }
    // Wakes the signal thread if it still waits for a first signal.
    pthread_kill(sig_thread.native_handle(), SIGTERM);
    sig_thread.join();
    klog_set_echo(nullptr);
    std::fclose(g_log);
    return rc;
  };
  // Serving starts before the module loads, so the devices it registers get their sockets.
  // A second server on the default folder runs without sockets rather than not at all; a
  // folder unfit for sockets stops the server.
  mgmt_start_error why_not = mgmt_start_error::none;
  if (!mgmt_server_start(socket_dir.empty() ? desc.var_dir + "/run" : socket_dir, &error,
                         socket_options, &why_not)) {
    if (why_not != mgmt_start_error::busy || !socket_dir.empty()) {
      if (quiet) std::fprintf(stderr, "zorva-host: management socket: %s\n", error.c_str());
      printk(KERN_ERR "zorva-host: management socket: %s\n", error.c_str());
      mgmt_set_control_handler(nullptr);
      return finish(1);
    }
    printk(KERN_WARNING "zorva-host: running without management sockets: %s\n", error.c_str());
  }

  bool exported = false;
  auto stop = [&](int rc) {
    if (exported) {
      g_life.set("the volume export to unmount (a program may still use a volume file)");
      volume_export::stop(EXPORT_STOP_MS);
    }
    g_life.set("the block layer to let go of the volumes");
    blk_stop();
    g_life.set("the management connections to close");
    mgmt_set_control_handler(nullptr);
    // A client waiting at the controller (events --follow) is answered by the module's unload;
    // waiting for it first would only hold the stop up.
    mgmt_server_close();
    g_life.set("the driver module to unload (module_exit has not returned)");
    std::vector<std::string> leftovers;
    const int n = m.shutdown(&leftovers);
    g_life.set("the management requests to finish");
    mgmt_server_stop();
    return finish(n == 0 ? rc : 1);
  };

  g_life.set("the driver module's start-up (" +
             (desc.module_path.empty() ? std::string("the devices")
                                       : "init_module of " + desc.module_path) +
             " has not returned)");
  // Volumes become block devices as the driver's scan finds them.
  blk_start();
  const bool booted = m.boot(&error);
  {
    std::lock_guard<std::mutex> g(g_life.m);
    g_life.booting = false;
    // A stop asked for during the module's start-up waited for it (within the first bound);
    // the stop itself gets a bound of its own from here.
    if (g_life.stop) g_life.stop_began = std::chrono::steady_clock::now();
  }
  if (!booted) {
    std::fprintf(stderr, "zorva-host: boot failed: %s\n", error.c_str());
    return stop(1);
  }
  g_life.set("the controller's device, SCSI host and first scan");
  while (!desc.module_path.empty() && !controller_ready() && !g_life.stop_asked())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::unique_lock<std::mutex> g(g_life.m);
    if (!g_life.stop) {
      g.unlock();
      if (export_dir.empty()) export_dir = desc.var_dir + "/volumes";
      std::string why;
      if (no_export) {
        printk(KERN_INFO "zorva-host: volume export off (--no-export)\n");
      } else if (desc.module_path.empty()) {
        printk(KERN_INFO "zorva-host: volume export off: no driver module, no volumes\n");
      } else if (!(exported = volume_export::start(export_dir, &why))) {
        printk(KERN_WARNING
               "zorva-host: volume export off: %s; the volumes are not exported as files\n",
               why.c_str());
      }
      printk(KERN_INFO "zorva-host: ready\n");
      g.lock();
      g_life.waiting_for = "a signal";
      g_life.cv.wait(g, [] { return g_life.stop; });
    }
  }
  return stop(0);
}

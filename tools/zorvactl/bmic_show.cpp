// zorvactl controller | drives | events: the controller's own identify replies and its event log,
// decoded (tools/bmic), as a table, as JSON (--json) or as the reply bytes (--raw).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bmic_replies.h"
#include "client.h"
#include "drive_list.h"

namespace zctl {

namespace {

// Bounds both reading loops in events(), so a log or queue that does not report its end still lets
// the command finish.
constexpr u32 EVENTS_MAX = 300;  // the controller's ring

// After a successful bmic_read, data has exactly the length asked for.
struct bmic_answer {
  std::vector<u8> data;
  u16 status = 0;
};

// Where the commands are sent. The first non-empty path is kept for later calls; an empty one is
// not, so the next call looks again.
struct target {
  std::string dir, socket, device;
  mutable std::string found;  // the device socket, found once: a follower keeps to its server
  std::string path() const {
    if (found.empty()) found = bmic_device_path(dir, socket, device);
    return found;
  }
};

int bmic_read(const char* what, const target& t, const std::vector<u8>& cdb, u32 length,
              bmic_answer* out) {
  const std::string path = t.path();
  if (path.empty()) return EXIT_UNREACHABLE;
  // The vector's size is the transfer length, so it must be set before the call, and it must agree
  // with the length written into cdb.
  out->data.assign(length, 0);
  return bmic_transfer(what, path, cdb, true, &out->data, &out->status);
}

void write_raw(const std::vector<u8>& d) { std::fwrite(d.data(), 1, d.size(), stdout); }

// Indexed by `which` in cmd_bmic_show: 0 controller, 1 drives, 2 events. The order of the two must
// change together.
const char* const kUsage[] = {
    "usage: zorvactl [GLOBAL OPTIONS] controller [--raw]\n\n"
    "show what the controller reports of itself (its identify reply)\n\n"
    "options:\n  --raw                  the 341 reply bytes, as binary\n\n"
    "example: zorvactl --json controller\n",
    "usage: zorvactl [GLOBAL OPTIONS] drives [N] [--raw]\n\n"
    "list the physical drives: the drive numbers every command uses, the machine slot "
    "(controller:port),\n"
    "bay, model, serial, size and state; a drive out of its slot stays listed as MISSING, a "
    "member\n"
    "taken out of service as FAILED (one drive with N)\n\n"
    "options:\n  --raw                  the 2,048 reply bytes of each drive, as binary\n\n"
    "example: zorvactl drives\n",
    "usage: zorvactl [GLOBAL OPTIONS] events [--follow] [--log] [--raw]\n\n"
    "print the events waiting for the host (time, class and text); they are taken from the "
    "queue\n\n"
    "options:\n  --follow               wait for new events and print each as it happens\n"
    "  --log                  read the event log kept in the configuration, oldest first\n"
    "  --raw                  the 512 bytes of each event record, as binary\n\n"
    "example: zorvactl events --follow\n",
};

// Goes to stderr with a usage exit code, whereas --help prints the same text to stdout and returns
// 0.
int usage_of(int which, const std::string& command, const std::string& why) {
  std::fprintf(stderr, "zorvactl: %s: %s\n%s", command.c_str(), why.c_str(), kUsage[which]);
  return EXIT_USAGE;
}

// ---- controller ----------------------------------------------------------------------------

int controller(const target& t, bool json, bool raw) {
  bmic_answer a;
  if (int rc = bmic_read("controller", t, bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE),
                         bmic::ID_CTLR_SIZE, &a))
    return rc;
  // Comes before the decoding, so the bytes can be had even from a reply the decoder would turn
  // down.
  if (raw) return write_raw(a.data), 0;
  bmic::controller c;
  if (!bmic::decode_controller(a.data, &c)) {
    std::fprintf(stderr, "zorvactl: controller: a short reply\n");
    return EXIT_FAILED;
  }
  // Serves both outputs: "0,1,5" reads well in the table and is valid inside the JSON brackets,
  // where an empty string gives [].
  std::string drives;
  for (u32 d : c.present_drives()) {
    if (!drives.empty()) drives += ',';
    drives += std::to_string(d);
  }
  if (json) {
    std::printf(
        "{\"controller\": {\"vendor\": %s, \"product\": %s, \"part_number\": %s, \"firmware\": %s, "
        "\"hardware_revision\": %s, \"build\": %u, \"mode\": %s, \"configured_volumes\": %u, "
        "\"configuration_signature\": %u, \"present_drives\": [%s], \"pci_subsystem\": "
        "\"%04x:%04x\", "
        "\"pcie_link\": {\"speed\": %u, \"width\": %u}, \"last_lockup\": %u}}\n",
        json_string(c.vendor).c_str(), json_string(c.product).c_str(),
        json_string(c.part_number).c_str(), json_string(c.firmware).c_str(),
        json_string(std::string(1, c.hardware_revision)).c_str(), c.build,
        json_string(bmic::controller_mode_name(c.controller_mode)).c_str(), c.configured_volumes,
        c.configuration_signature, drives.c_str(), c.subsystem_vendor, c.subsystem_id, c.pcie_speed,
        c.pcie_width, c.last_lockup);
    return 0;
  }
  std::printf("%-24s %s %s\n", "Controller", c.vendor.c_str(), c.product.c_str());
  std::printf("%-24s %s\n", "Part number", c.part_number.empty() ? "-" : c.part_number.c_str());
  std::printf("%-24s %s (build %u)\n", "Firmware", c.firmware.c_str(), c.build);
  std::printf("%-24s %c\n", "Hardware revision", c.hardware_revision);
  std::printf("%-24s %s\n", "Mode", bmic::controller_mode_name(c.controller_mode));
  std::printf("%-24s %u\n", "Configured volumes", c.configured_volumes);
  std::printf("%-24s 0x%08X\n", "Configuration signature", c.configuration_signature);
  std::printf("%-24s %s\n", "Drives present", drives.empty() ? "none" : drives.c_str());
  std::printf("%-24s %04x:%04x\n", "PCI subsystem", c.subsystem_vendor, c.subsystem_id);
  // The table leaves the line out when the code is 0, while the JSON output carries the number in
  // either case.
  if (c.last_lockup) std::printf("%-24s %u\n", "Last lockup code", c.last_lockup);
  return 0;
}

// ---- drives --------------------------------------------------------------------------------

int drives(const target& t, bool json, bool raw, long only) {
  // Resolved once and cached in t, so the identify reply, the volumes and the drives all come from
  // the same server.
  const std::string path = t.path();
  if (path.empty()) return EXIT_UNREACHABLE;
  bmic_answer a;
  if (int rc = bmic_read("drives", t, bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE),
                         bmic::ID_CTLR_SIZE, &a))
    return rc;
  bmic::controller c;
  bmic::decode_controller(a.data, &c);
  volume_list volumes;
  // The order is fixed by the data: the volumes are read with the controller's reply, and
  // list_drives needs both.
  if (int rc = read_volumes("drives", path, c, &volumes)) return rc;
  std::vector<listed_drive> found;
  if (int rc = list_drives("drives", path, c, volumes, only, &found)) return rc;
  if (raw) {
    // The replies follow each other without a separator, in list order; a reader splits them by
    // their fixed size.
    for (const listed_drive& l : found) write_raw(l.raw);
    return 0;
  }
  if (json) {
    std::printf("{\"drives\": [");
    for (size_t i = 0; i < found.size(); ++i) {
      const bmic::physical_drive& d = found[i].d;
      // Unknown values become null and not a misleading text or number: an empty slot, and a
      // temperature byte of 0xFF, which would otherwise read as 255 degrees.
      std::printf(
          "%s{\"drive\": %u, \"bay\": %u, \"box\": %u, \"port\": %s, \"slot\": %s, \"model\": %s, "
          "\"serial\": %s, \"firmware\": %s, \"blocks\": %llu, \"block_size\": %u, \"state\": %s, "
          "\"rpm\": %u, \"temperature\": %s}",
          i ? ", " : "", d.number, d.bay, d.box_on_port, json_string(d.connector).c_str(),
          found[i].slot.empty() ? "null" : json_string(found[i].slot).c_str(),
          json_string(d.model).c_str(), json_string(d.serial).c_str(),
          json_string(d.firmware).c_str(), static_cast<unsigned long long>(d.blocks), d.block_size,
          json_string(found[i].state).c_str(), d.rpm,
          d.temperature == 0xFF ? "null" : std::to_string(d.temperature).c_str());
    }
    std::printf("]}\n");
    return 0;
  }
  std::printf("%-5s %-4s %-4s %-3s %-4s %-16s %-20s %-8s %10s  %s\n", "DRIVE", "SLOT", "PORT",
              "BOX", "BAY", "MODEL", "SERIAL", "FIRMWARE", "SIZE", "STATE");
  for (const listed_drive& l : found) {
    const bmic::physical_drive& d = l.d;
    // Empty slot and port cells get a dash, and so does the size of a drive that is not present.
    std::printf(
        "%-5u %-4s %-4s %-3u %-4u %-16s %-20s %-8s %10s  %s\n", d.number,
        l.slot.empty() ? "-" : l.slot.c_str(), d.connector.empty() ? "-" : d.connector.c_str(),
        d.box_on_port, d.bay, d.model.c_str(), d.serial.c_str(), d.firmware.c_str(),
        d.present ? bmic::binary_size(d.blocks * d.block_size).c_str() : "-", l.state.c_str());
  }
  return 0;
}

// ---- events --------------------------------------------------------------------------------

// A follower's request waits at the controller, and the controller holds one such request at a
// time: a follower that a signal ends would leave it held, and every later events command would
// be refused until something released it. So while following, the ending signals go to a thread
// of their own, which releases the held request (ASYNC_EVENT_NOTIFY) before the signal ends the
// program as it would have.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr useconds_t RELEASE_PAUSE_US = 10000;
constexpr u32 RELEASE_TRIES = 1000;  // ten seconds: a server that does not answer is left

// The two flags form a handshake. The following thread sets follow_request_out and then reads
// follow_stopping; the signal's thread sets follow_stopping and then reads follow_request_out.
// With the default sequentially consistent order at least one sees the other's store, so a request
// cannot go out unnoticed by both. Swapping either pair would open that gap.
std::atomic<bool> follow_stopping{false};
std::atomic<bool> follow_request_out{false};

// Releases a held request; quiet, since nothing may be held yet.
void release_held_request(const std::string& path) {
  // Eight bytes to match the length 8 in the command block. The result is dropped because
  // end_on_signal judges by follow_request_out whether the request came back.
  std::vector<u8> none(8, 0);
  (void)bmic_transfer_quietly(path, bmic::cdb(bmic::OP_ASYNC_EVENT_NOTIFY, false, 0, 8), false,
                              &none);
}

// Takes both arguments by value: the thread is detached and outlives the call that started it.
void end_on_signal(std::string path, sigset_t set) {
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return;
  // Must be set before the loop reads follow_request_out, so that the follower starts no further
  // request after this thread has found none out.
  follow_stopping.store(true);
  // The request may be on its way: released once the controller holds it.
  for (u32 i = 0; i < RELEASE_TRIES && follow_request_out.load(); ++i) {
    // Repeated because a release that reaches the controller before the request is held there
    // releases nothing.
    release_held_request(path);
    // Looks again before sleeping, so a release that worked at once costs no pause.
    if (follow_request_out.load()) ::usleep(RELEASE_PAUSE_US);
  }
  // A signal's default action ends the process without flushing stdio, so output still in the
  // buffer would be lost.
  std::fflush(stdout);
  // The default action is restored, the signal unblocked for this thread alone and then raised
  // here. A parent process thus sees a program ended by that signal and not an ordinary exit code.
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // This thread inherited the blocked mask; without unblocking, the raised signal would stay
  // pending and the program would go on.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(sig);
}

// Sends the ending signals to their thread for the rest of the program.
void release_on_ending_signals(const std::string& path) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndingSignals) sigaddset(&set, s);
  // Blocked before the thread is created, so that the new thread inherits the mask. sigwait needs
  // its signals blocked, and a thread with them open could be hit by the default action before the
  // held request is released.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(end_on_signal, path, set).detach();
}

// The signal's thread ends the program once this thread's request came back.
[[noreturn]] void wait_for_the_end() {
  // Cleared first, since the signal's thread keeps releasing and waiting as long as the flag is
  // set.
  follow_request_out.store(false);
  // Does not return, so the caller prints nothing for a request that was only released. The loop
  // is there because pause comes back after a handled signal.
  for (;;) ::pause();
}

void print_event(const bmic::event& e, bool json) {
  // The date packs year, month and day: 0x07E80315 is 2024-03-21. The time counts seconds of the
  // day: 45296 is 12:34:56.
  const unsigned d = e.date, s = e.time;
  char when[48];
  // Without a date the event shows its seconds counter instead, such as +90s.
  if (d)
    std::snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u", d >> 16, (d >> 8) & 0xFF,
                  d & 0xFF, s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(when, sizeof when, "+%us", e.seconds);
  if (json) {
    std::printf(
        "{\"sequence\": %u, \"seconds\": %u, \"time\": %s, \"class\": %u, \"subclass\": %u, "
        "\"detail\": %u, "
        "\"class_name\": %s, \"message\": %s}\n",
        e.sequence, e.seconds, json_string(when).c_str(), e.event_class, e.subclass, e.detail,
        json_string(bmic::event_class_name(e.event_class)).c_str(), json_string(e.message).c_str());
  } else {
    std::printf("%-19s  %-16s  %u/%u/%u  %s\n", when, bmic::event_class_name(e.event_class),
                e.event_class, e.subclass, e.detail, e.message.c_str());
  }
  // Stdout is fully buffered when it goes to a pipe or file; the flush lets a reader there see the
  // event as it happens.
  std::fflush(stdout);
}

int events(const target& t, bool json, bool raw, bool follow, bool log) {
  if (!json && !raw) std::printf("%-19s  %-16s  %-6s %s\n", "TIME", "CLASS", "C/S/D", "MESSAGE");
  if (json) std::printf("{\"events\": [\n");
  bool first = true;
  // Fetches and prints one event. The result is an exit code, and *nothing tells that the
  // controller had none to give; it is set only when the transfer succeeded.
  auto one = [&](u32 parameter, bool* nothing) {
    bmic_answer a;
    const int rc =
        bmic_read("events", t,
                  bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, parameter, bmic::EVENT_RECORD_SIZE, 64),
                  bmic::EVENT_RECORD_SIZE, &a);
    // Checked before rc: when a signal has released the request, its outcome is neither an event
    // nor an error to report.
    if (follow && follow_stopping.load()) wait_for_the_end();
    if (rc) return rc;
    bmic::event e;
    bmic::decode_event(a.data, &e);
    *nothing = e.nothing() || (e.event_class == 0 && e.subclass == 0 && e.detail == 2);
    if (*nothing && !follow) return 0;
    if (*nothing) return 0;
    if (raw)
      write_raw(a.data);
    else {
      // The comma goes before each event but the first. `first` is shared by the loops below, so
      // events from the queue and those from following form one array.
      if (json && !first) std::printf(",");
      print_event(e, json);
    }
    first = false;
    return 0;
  };
  bool nothing = false;
  u32 n = 0;
  if (log) {
    // Only the first pass asks for the oldest entry; the later ones use NOTIFY_READ_LOG to go on
    // from there.
    for (u32 p = bmic::NOTIFY_READ_LOG_OLDEST; n < EVENTS_MAX; p = bmic::NOTIFY_READ_LOG, ++n) {
      if (int rc = one(p, &nothing)) return rc;
      if (nothing) break;
    }
  } else {
    // Takes the events already queued without waiting. A follower runs through this as well, so it
    // prints the backlog before it starts to wait.
    for (; n < EVENTS_MAX; ++n) {
      if (int rc = one(bmic::NOTIFY_AT_ONCE, &nothing)) return rc;
      if (nothing) break;
    }
  }
  // Following: each request waits at the controller until the next event (no time-out), until
  // the server stops: that ends the following well.
  expect_server_to_go(follow);
  // Started only now because the requests above do not wait at the controller; until here a signal
  // simply ends the program.
  if (follow) release_on_ending_signals(t.path());
  while (follow) {
    // Set before the check of follow_stopping and before the request is sent; the other way round,
    // a signal in between could find no request out while one is about to go.
    follow_request_out.store(true);
    if (follow_stopping.load()) wait_for_the_end();
    // An empty answer prints nothing, and the loop asks again.
    const int rc = one(0, &nothing);
    follow_request_out.store(false);
    if (rc) {
      // Only the loss of the server counts as a normal end, with the JSON closed and exit code 0;
      // other failures keep their own code.
      if (rc != EXIT_UNREACHABLE) return rc;
      if (json) std::printf("]}\n");
      std::fflush(stdout);
      std::fprintf(stderr, "zorvactl: events: the server stopped; no more events\n");
      return 0;
    }
  }
  if (json) std::printf("]}\n");
  return 0;
}

}  // namespace

int cmd_bmic_show(const std::string& command, const std::string& dir, const std::string& socket,
                  const std::string& device, const std::vector<std::string>& args, bool json) {
  // Any name other than the first two is taken as events, so the caller must pass only the three
  // commands.
  const int which = command == "controller" ? 0 : command == "drives" ? 1 : 2;
  bool raw = false, follow = false, log = false;
  long only = -1;
  for (const std::string& a : args) {
    // Arguments are taken in order, so help wins over what follows it, but a wrong argument before
    // it is reported first.
    if (a == "--help" || a == "-h") return std::fputs(kUsage[which], stdout), 0;
    if (a == "--raw")
      raw = true;
    else if (a == "--follow" && which == 2)
      follow = true;
    else if (a == "--log" && which == 2)
      log = true;
    else if (which == 1 && only < 0 && !a.empty() &&
             a.find_first_not_of("0123456789") == std::string::npos && a.size() <= 3) {
      // Only digits and at most three of them get here, so stol cannot throw. "007" means drive 7,
      // "1000" is reported as an unexpected argument, and so is a second number, since `only` is
      // then no longer negative.
      only = std::stol(a);
      if (only >= static_cast<long>(bmic::MAX_DRIVES))
        return usage_of(which, command, "no drive " + a + " (0 to 31)");
    } else {
      return usage_of(which, command,
                      a[0] == '-' ? "unknown option " + a : "unexpected argument " + a);
    }
  }
  // Checked after all arguments are read, so their order does not matter; the functions below rely
  // on raw and json not being set together.
  if (raw && json) return usage_of(which, command, "--raw and --json exclude each other");
  if (follow && log) return usage_of(which, command, "--follow and --log exclude each other");
  const target t{dir, socket, device, {}};
  if (which == 0) return controller(t, json, raw);
  if (which == 1) return drives(t, json, raw, only);
  return events(t, json, raw, follow, log);
}

}  // namespace zctl

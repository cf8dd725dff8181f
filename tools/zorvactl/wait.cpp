// zorvactl wait U [--timeout SECONDS]: blocks while volume U's background work runs (a rebuild,
// an initialisation, an expansion) and while one is due, asking the controller twice a second;
// a progress bar on a terminal, a line per change otherwise. Exit 0 when the volume ends OK, 1
// when the work failed, the volume is left failed or degraded, or the time ran out.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "config_buffer.h"
#include "progress.h"
#include "unit_replies.h"

namespace zctl {

namespace {

constexpr long POLL_MS = 500;
// A volume still DEGRADED when the wait starts may have a replacement the controller has not
// taken in yet (a drive just inserted): it gets this long for a rebuild to become due.
constexpr double START_GRACE_S = 30.0;
constexpr int BAR_WIDTH = 30;

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t ending_signal = 0;
extern "C" void note_ending_signal(int sig) { ending_signal = sig; }

// Socket exchanges go on after a signal (SA_RESTART); the sleep between polls ends at once.
void catch_ending_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_ending_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : ENDING_SIGNALS) sigaction(s, &sa, nullptr);
}

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);  // a signal ends it early
}

enum class verdict { running, due, ok, failed };

struct look {
  verdict v = verdict::due;
  std::string text;  // what the volume shows ("REBUILDING 37%", "NEEDS_REBUILD")
  std::string why;   // for a failure
  background_work work;
};

// What the volume's state means to the waiter. `seen_work`: work ran during this wait; `flags0`:
// the unit flags at its start (a flag set before the wait began is an older rebuild's).
look judge(u32 unit, const bmic::unit_config& c, const bmic::unit_status_detail& st,
           const bmic::surface_unit* surface, bool seen_work, u8 flags0, bool in_grace) {
  look l;
  l.work = work_of(c, st, surface);
  // A verification scan is no work to wait for: it runs again and again on an OK volume.
  if (l.work.kind == work_kind::scan) l.work = background_work{};
  l.text = state_with_work(st, l.work);
  const std::string vol = "volume " + std::to_string(unit);
  const std::string state = bmic::volume_state_name(st.state);
  const u8 fresh = static_cast<u8>(st.unit_flags & ~flags0);
  const u8 ended_flags = seen_work ? st.unit_flags : fresh;
  if (l.work.kind != work_kind::none) {
    l.v = verdict::running;
  } else if (st.state == bmic::vstate::OK) {
    l.v = verdict::ok;
  } else if (ended_flags & bmic::UNIT_FLAG_REBUILD_TARGET_FAILED) {
    l.v = verdict::failed;
    l.why = "the rebuild of " + vol + " failed: the drive it was writing failed (" + vol +
            " is " + state + ")";
  } else if (ended_flags & bmic::UNIT_FLAG_REBUILD_ABORTED) {
    l.v = verdict::failed;
    l.why = "the rebuild of " + vol + " stopped on data it could not read (" + vol + " is " +
            state + ")";
  } else if (st.state == bmic::vstate::NEEDS_REBUILD || st.state == bmic::vstate::NEEDS_EXPAND ||
             st.state == bmic::vstate::REBUILDING) {
    // REBUILDING with no rebuild running: one ended short of its end (a range it could not finish
    // this time) and the background task starts it again at its next pass.
    l.v = verdict::due;
  } else if (st.state == bmic::vstate::DEGRADED && !seen_work && in_grace) {
    l.v = verdict::due;
  } else if (st.state == bmic::vstate::DEGRADED) {
    l.v = verdict::failed;
    l.why = seen_work ? "the rebuild of " + vol + " ended without completing (" + vol + " is " +
                            state + ")"
                      : vol + " is DEGRADED and no rebuild is due: replace its failed drive or "
                              "give it a spare";
  } else {
    l.v = verdict::failed;
    l.why = vol + " is " + (st.state == bmic::vstate::FAILED ? std::string("FAILED") : state);
  }
  return l;
}

// "volume 0: REBUILDING 37% (123456 of 333333 blocks)"
std::string plain_line(u32 unit, const look& l) {
  std::string s = "volume " + std::to_string(unit) + ": " + l.text;
  if (l.work.counted)
    s += " (" + std::to_string(l.work.blocks_done) + " of " + std::to_string(l.work.blocks_total) +
         " blocks)";
  else if (l.v == verdict::due)
    s += " (waiting for the work to start)";
  return s;
}

// "volume 0  REBUILDING [###########-------------------]  37%  123456/333333 blocks"
std::string bar_line(u32 unit, const look& l) {
  std::string s = "volume " + std::to_string(unit) + "  ";
  if (l.v != verdict::running || l.work.percent < 0) return s + plain_line(unit, l).substr(s.size());
  const int filled = l.work.percent * BAR_WIDTH / 100;
  s += std::string(work_label(l.work.kind)) + " [" + std::string(static_cast<size_t>(filled), '#') +
       std::string(static_cast<size_t>(BAR_WIDTH - filled), '-') + "] ";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", l.work.percent);
  s += pct;
  if (l.work.counted)
    s += "  " + std::to_string(l.work.blocks_done) + "/" + std::to_string(l.work.blocks_total) +
         " blocks";
  return s;
}

std::string seconds_text(double s) { return std::to_string(static_cast<long long>(s)) + " s"; }

}  // namespace

int cmd_wait(const std::string& dir, const std::string& socket, const std::string& device,
             const std::vector<std::string>& args, bool json) {
  const std::string command = "wait";
  long unit = -1;
  double timeout_s = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--timeout") {
      u64 v = 0;
      if (i + 1 >= args.size()) return usage_error(command, "missing value for --timeout");
      if (!parse_number(args[++i], &v) || v == 0 || v > 0xFFFFFFFFu)
        return usage_error(command, "--timeout takes a number of seconds, got " + args[i]);
      timeout_s = static_cast<double>(v);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(command, "unknown option " + a);
    } else if (unit >= 0) {
      return usage_error(command, "expected one unit, got " + std::to_string(unit) + " and " + a);
    } else if (!parse_unit(a, &unit)) {
      return usage_error(command, "not a unit " + unit_range() + ": " + a);
    }
  }
  if (unit < 0) return usage_error(command, "the unit is missing");
  const device_socket dev{dir, socket, device, {}};
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  const u32 u = static_cast<u32>(unit);
  const bool bar = !json && ::isatty(STDOUT_FILENO);
  catch_ending_signals();
  const double start = now_s();
  bool seen_work = false, drawn = false, first = true;
  u8 flags0 = 0;
  std::string last;
  look l;
  int rc = 0;
  while (true) {
    bmic::unit_config c;
    bmic::unit_status_detail st;
    if ((rc = read_unit_work(command.c_str(), dev.path(), u, &c, &st))) break;
    if (!c.configured) {
      if (drawn) std::printf("\n");
      std::fprintf(stderr, "zorvactl: wait: there is no volume %u\n", u);
      return EXIT_FAILED;
    }
    if (first) flags0 = st.unit_flags;
    first = false;
    const double waited = now_s() - start;
    bmic::surface_unit surface;
    bool has_surface = false;
    if ((rc = read_surface_unit(command.c_str(), dev.path(), u, &surface, &has_surface))) break;
    l = judge(u, c, st, has_surface ? &surface : nullptr, seen_work, flags0,
              waited < START_GRACE_S);
    seen_work |= l.v == verdict::running;
    if (!json) {
      const std::string line = bar ? bar_line(u, l) : plain_line(u, l);
      if (bar) {
        std::printf("\r\033[K%s", line.c_str());
        drawn = true;
      } else if (line != last && l.v != verdict::ok && l.v != verdict::failed) {
        std::printf("%s\n", line.c_str());
      }
      last = line;
      std::fflush(stdout);
    }
    if (l.v == verdict::ok || l.v == verdict::failed) break;
    if (timeout_s > 0 && waited >= timeout_s) {
      if (drawn) std::printf("\n");
      if (json)
        std::printf("{\"unit\": %u, \"state\": %s, \"result\": \"timeout\", \"progress\": %s}\n",
                    u, json_string(l.text).c_str(), work_json(l.work).c_str());
      std::fprintf(stderr, "zorvactl: wait: volume %u is still %s after %s\n", u, l.text.c_str(),
                   seconds_text(waited).c_str());
      return EXIT_FAILED;
    }
    for (long slept = 0; slept < POLL_MS && !ending_signal; slept += POLL_MS / 10)
      sleep_ms(POLL_MS / 10);
    if (ending_signal) {
      if (drawn) std::printf("\n");
      std::fflush(stdout);
      std::fprintf(stderr, "zorvactl: wait: interrupted; volume %u is %s\n", u, l.text.c_str());
      // Ends as the signal would have ended it, so that a shell sees why.
      const int sig = ending_signal;
      signal(sig, SIG_DFL);
      raise(sig);
      return EXIT_FAILED;
    }
  }
  if (drawn) std::printf("\n");
  if (rc) return rc;
  const char* result = l.v == verdict::ok ? "ok" : "failed";
  if (json)
    std::printf("{\"unit\": %u, \"state\": %s, \"result\": \"%s\", \"work_seen\": %s, \"message\": %s}\n",
                u, json_string(l.text).c_str(), result, seen_work ? "true" : "false",
                l.why.empty() ? "null" : json_string(l.why).c_str());
  else if (l.v == verdict::ok)
    std::printf("volume %u: %s\n", u, l.text.c_str());
  if (l.v == verdict::failed) {
    std::fprintf(stderr, "zorvactl: wait: %s\n", l.why.c_str());
    return EXIT_FAILED;
  }
  return 0;
}

}  // namespace zctl

// zorvactl console: types lines at the firmware's console and prints its answers. Each line goes
// to the controller's /proc entry (the console's write channel); the answer is what the console
// printed after echoing the line, read from the server's kernel log until it has been quiet for a
// moment.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

namespace zctl {

namespace {

constexpr const char* CONSOLE_PROC = "driver/zorva/zorva0";
constexpr size_t LINE_MAX_CHARS = 254;  // the channel takes 255 bytes, the line end included
constexpr int EFAULT_STATUS = -14;      // the channel still holds a line (or refused its length)
constexpr auto POLL = std::chrono::milliseconds(100);
constexpr auto QUIET = std::chrono::milliseconds(600);  // no new output: the answer is complete
constexpr auto ECHO_WAIT = std::chrono::seconds(10);    // BKGND or HEARTBEAT takes the line
constexpr auto BUSY_WAIT = std::chrono::seconds(10);    // an earlier line is still being fed
constexpr auto ANSWER_MAX = std::chrono::seconds(120);

using clock = std::chrono::steady_clock;

struct session {
  std::string kernel_socket;
  bool json = false;
  std::string json_items;
  std::vector<std::string>* capture = nullptr;  // the answer's lines, nothing printed
};

bool control(const session& s, const std::string& text, std::string* out, int* status) {
  mgmt::request rq;
  rq.kind = mgmt::CONTROL;
  rq.text = text;
  mgmt::reply rp;
  if (!exchange(s.kernel_socket, rq, &rp)) return false;
  *status = rp.status;
  *out = rp.text;
  return true;
}

// The kernel log's newest line number; false when the server cannot be reached.
bool log_last(const session& s, unsigned long long* seq, int* status) {
  std::string out;
  if (!control(s, "log last", &out, status)) return false;
  *seq = std::strtoull(out.c_str(), nullptr, 10);
  return true;
}

struct log_line {
  unsigned long long seq;
  std::string text;
};

bool log_since(const session& s, unsigned long long after, std::vector<log_line>* lines,
               int* status) {
  std::string out;
  if (!control(s, "log since " + std::to_string(after), &out, status)) return false;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string row = out.substr(at, nl - at);
    const size_t tab = row.find('\t');
    if (tab != std::string::npos)
      lines->push_back({std::strtoull(row.c_str(), nullptr, 10), row.substr(tab + 1)});
    at = nl + 1;
  }
  return true;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Writes one line to the console channel, waiting while an earlier line is still being fed.
int write_line(const session& s, const std::string& line) {
  mgmt::request rq;
  rq.kind = mgmt::PROC_WRITE;
  rq.path = CONSOLE_PROC;
  rq.text = line + "\n";
  const auto give_up = clock::now() + BUSY_WAIT;
  for (;;) {
    mgmt::reply rp;
    if (!exchange(s.kernel_socket, rq, &rp)) return EXIT_UNREACHABLE;
    if (rp.status >= 0) return 0;
    if (rp.status != EFAULT_STATUS || clock::now() >= give_up) {
      if (rp.status == EFAULT_STATUS)
        std::fprintf(stderr, "zorvactl: console: the console is still busy with an earlier line\n");
      else
        report_status("console", rp);
      return EXIT_FAILED;
    }
    std::this_thread::sleep_for(POLL);
  }
}

// Sends one line and prints what the console answered.
int run_line(session& s, const std::string& line) {
  if (line.size() > LINE_MAX_CHARS) {
    std::fprintf(stderr,
                 "zorvactl: console: a line takes at most %zu characters, this one has %zu\n",
                 LINE_MAX_CHARS, line.size());
    return EXIT_FAILED;
  }
  if (line.find_first_of("\r\n") != std::string::npos) {
    std::fprintf(stderr, "zorvactl: console: one line at a time (the text holds a line end)\n");
    return EXIT_FAILED;
  }
  int status = 0;
  unsigned long long cursor = 0;
  if (!log_last(s, &cursor, &status)) return EXIT_UNREACHABLE;
  if (status < 0) {
    std::fprintf(stderr, "zorvactl: console: the server does not serve its log (%d)\n", status);
    return EXIT_FAILED;
  }
  if (const int rc = write_line(s, line); rc != 0) return rc;

  std::vector<std::string> answer;
  bool echoed = false;
  const auto start = clock::now();
  auto last_new = start;
  while (true) {
    std::vector<log_line> fresh;
    if (!log_since(s, cursor, &fresh, &status)) return EXIT_UNREACHABLE;
    for (const log_line& l : fresh) {
      cursor = l.seq;
      last_new = clock::now();
      if (!echoed) {
        // The console echoes the line as typed (a clock stamp may stand before it).
        echoed = !line.empty() && ends_with(l.text, line);
        continue;
      }
      if (s.capture) {
        s.capture->push_back(l.text);
      } else if (s.json) {
        answer.push_back(l.text);
      } else {
        std::fwrite(l.text.data(), 1, l.text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }
    }
    const auto now = clock::now();
    if (echoed && now - last_new >= QUIET) break;
    if (!echoed && now - start >= ECHO_WAIT) {
      std::fprintf(
          stderr,
          "zorvactl: console: no echo of the line in the server's log (is the console muted? "
          "'uart unmute', or write 'enable serial output buffer')\n");
      return EXIT_FAILED;
    }
    if (now - start >= ANSWER_MAX) break;
    std::this_thread::sleep_for(POLL);
  }
  if (s.json && !s.capture) {
    std::string out = "[";
    for (size_t i = 0; i < answer.size(); ++i) out += (i ? ", " : "") + json_string(answer[i]);
    out += "]";
    s.json_items += std::string(s.json_items.empty() ? "" : ", ") +
                    "{\"line\": " + json_string(line) + ", \"output\": " + out + "}";
  }
  return 0;
}

}  // namespace

int console_answer(const std::string& kernel_socket, const std::string& line,
                   std::vector<std::string>* lines) {
  session s{kernel_socket, false, "", lines};
  return run_line(s, line);
}

int cmd_console(const std::string& kernel_socket, const std::vector<std::string>& args, bool json) {
  session s{kernel_socket, json, ""};
  for (const std::string& a : args)
    if (!a.empty() && a[0] == '-' && a != "-") return usage_error("console", "unknown option " + a);
  int rc = 0;
  auto finish = [&] {
    if (s.json) std::printf("{\"lines\": [%s]}\n", s.json_items.c_str());
    return rc;
  };
  if (!args.empty() && !(args.size() == 1 && args[0] == "-")) {
    for (const std::string& line : args) {
      rc = run_line(s, line);
      if (rc != 0) return finish();
    }
    return finish();
  }
  // From standard input: one command per line, with a prompt on a terminal.
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  std::string line;
  for (;;) {
    if (tty) {
      std::fputs("zorva> ", stdout);
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tty && (line == "exit" || line == "quit")) break;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    rc = run_line(s, line);
    if (rc == EXIT_UNREACHABLE || (rc != 0 && !tty)) return finish();
  }
  if (tty) std::fputc('\n', stdout);
  return finish();
}

}  // namespace zctl

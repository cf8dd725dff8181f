// The kernel log ring, its waiters and its echo.
#include <deque>
#include <mutex>
#include <regex>

#include "core.h"
#include "kernel/log.h"
#include "kernel/sync.h"
#include "kernel/time.h"

namespace {

constexpr size_t RING_LINES = 200000;

struct log_state {
  std::mutex m;
  std::deque<klog_line> ring;
  u64 seq = 0;
  std::vector<std::FILE*> echo;
  wait_queue_head waiters{};
};

log_state& L() {
  static auto* l = new log_state;
  return *l;
}

void emit_line(std::string text, u64 now_ns) {
  int level = KLOG_DEFAULT_LEVEL;
  if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
    level = text[1] - '0';
    text.erase(0, 3);
  }
  auto& l = L();
  {
    std::lock_guard<std::mutex> g(l.m);
    klog_line line{++l.seq, now_ns / NSEC_PER_JIFFY, level, std::move(text)};
    const u64 cs = now_ns / 10'000'000;
    for (std::FILE* f : l.echo) {
      std::fprintf(f, "[%5llu.%02llu] %s\n", static_cast<unsigned long long>(cs / 100),
                   static_cast<unsigned long long>(cs % 100), line.text.c_str());
      std::fflush(f);
    }
    l.ring.push_back(std::move(line));
    if (l.ring.size() > RING_LINES) l.ring.pop_front();
  }
  wake_up(&l.waiters);
}

}  // namespace

int vprintk(const char* fmt, va_list ap) {
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string text;
  if (n < 0) {
    va_end(ap2);
    return 0;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  auto& pending = kcore::self().pending_line;
  pending += text;
  const u64 now = clock_now_ns();
  size_t pos;
  while ((pos = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, pos);
    pending.erase(0, pos + 1);
    emit_line(std::move(line), now);
  }
  return n;
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

u64 klog_last_seq() {
  std::lock_guard<std::mutex> g(L().m);
  return L().seq;
}

std::vector<klog_line> klog_lines_since(u64 after_seq) {
  std::lock_guard<std::mutex> g(L().m);
  std::vector<klog_line> out;
  for (const auto& l : L().ring)
    if (l.seq > after_seq) out.push_back(l);
  return out;
}

namespace {

bool find_match(const std::regex& re, u64* scanned, klog_line* found) {
  std::lock_guard<std::mutex> g(L().m);
  for (const auto& l : L().ring) {
    if (l.seq <= *scanned) continue;
    *scanned = l.seq;
    if (std::regex_search(l.text, re)) {
      if (found) *found = l;
      return true;
    }
  }
  return false;
}

}  // namespace

bool klog_wait_for(const std::string& regex, u64 ticks, u64 after_seq, klog_line* found) {
  const std::regex re(regex);
  u64 scanned = after_seq;
  return wait_event_timeout(
             L().waiters, [&] { return find_match(re, &scanned, found); }, ticks) > 0;
}

bool klog_contains(const std::string& regex, u64 after_seq) {
  const std::regex re(regex);
  u64 scanned = after_seq;
  return find_match(re, &scanned, nullptr);
}

size_t klog_count(const std::string& regex, u64 after_seq) {
  const std::regex re(regex);
  std::lock_guard<std::mutex> g(L().m);
  size_t n = 0;
  for (const auto& l : L().ring)
    if (l.seq > after_seq && std::regex_search(l.text, re)) n++;
  return n;
}

void klog_set_echo(std::FILE* f) {
  std::lock_guard<std::mutex> g(L().m);
  L().echo.clear();
  if (f) L().echo.push_back(f);
}

void klog_add_echo(std::FILE* f) {
  std::lock_guard<std::mutex> g(L().m);
  if (f) L().echo.push_back(f);
}

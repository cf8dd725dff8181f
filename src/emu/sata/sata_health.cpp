// The drive's health reporting beyond the attribute table: its self-tests (SMART EXECUTE
// OFF-LINE IMMEDIATE) and their log, and the description settings of temperatures and self-test
// times. A test runs on the machine's clock for its configured time and is logged when a read of
// the drive's state finds it ended; a drive with unreadable sectors fails it at the first one.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hw/ata.h"
#include "kernel/time.h"
#include "sata_internal.h"

namespace emu::sata {
namespace {

constexpr u8 SUB_OFFLINE_COLLECT = 0x00;
constexpr u8 SUB_SHORT = 0x01, SUB_EXTENDED = 0x02, SUB_CONVEYANCE = 0x03;
constexpr u8 SUB_ABORT = 0x7F;
constexpr u8 CAPTIVE = 0x80;
constexpr u8 STATUS_OK = 0x0, STATUS_ABORTED = 0x1, STATUS_READ_FAILURE = 0x7;
constexpr u8 STATUS_RUNNING = 0xF;
constexpr u32 EXTENDED_FACTOR = 10;  // an extended test takes this many short tests' time

u64 test_span_ns(const drive& d, u8 kind) {
  const u64 short_ns = u64{d.cfg.self_test_ms} * 1'000'000;
  return kind == SUB_EXTENDED ? short_ns * EXTENDED_FACTOR : short_ns;
}

void log_test(drive& d, u8 kind, u8 status, u64 failing_lba) {
  self_test_entry e;
  e.kind = kind;
  e.status = status;
  e.hours = static_cast<u16>(std::min<u32>(d.cfg.power_on_hours, 0xFFFF));
  e.failing_lba = failing_lba;
  d.self_tests.push_back(e);
  if (d.self_tests.size() > SELF_TEST_LOG_ENTRIES) d.self_tests.erase(d.self_tests.begin());
  d.self_test_last_status = status;
}

// Ends the running test: it reads every sector, so the first unreadable one fails it.
void finish(drive& d) {
  if (!d.self_test_running) return;
  d.self_test_running = false;
  if (!d.uncorrectable.empty())
    log_test(d, d.self_test_kind, STATUS_READ_FAILURE, *d.uncorrectable.begin());
  else
    log_test(d, d.self_test_kind, STATUS_OK, 0);
}

void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

}  // namespace

void self_test_load(drive& d) {
  for (const sata_drive_config::logged_self_test& t : d.cfg.self_tests)
    log_test(d, t.kind, t.failed ? STATUS_READ_FAILURE : STATUS_OK, t.failed ? t.lba : 0);
}

void self_test_poll(drive& d) {
  if (d.self_test_running &&
      clock_now_ns() - d.self_test_start_ns >= test_span_ns(d, d.self_test_kind))
    finish(d);
}

bool self_test_execute(drive& d, u8 subcommand) {
  self_test_poll(d);
  const u8 kind = subcommand & static_cast<u8>(~CAPTIVE);
  if (subcommand == SUB_OFFLINE_COLLECT) return true;
  if (subcommand == SUB_ABORT) {
    if (d.self_test_running) {
      d.self_test_running = false;
      log_test(d, d.self_test_kind, STATUS_ABORTED, 0);
    }
    return true;
  }
  if (kind != SUB_SHORT && kind != SUB_EXTENDED && kind != SUB_CONVEYANCE) return false;
  if (d.self_test_running && !(subcommand & CAPTIVE)) return false;  // one test at a time
  d.self_test_running = true;
  d.self_test_kind = kind;
  d.self_test_start_ns = clock_now_ns();
  // A captive test holds the drive until it ends; the model answers when it has.
  if (subcommand & CAPTIVE) finish(d);
  return true;
}

u8 self_test_execution_status(drive& d) {
  self_test_poll(d);
  if (!d.self_test_running) return static_cast<u8>(d.self_test_last_status << 4);
  const u64 span = std::max<u64>(1, test_span_ns(d, d.self_test_kind));
  const u64 done = std::min<u64>(clock_now_ns() - d.self_test_start_ns, span);
  const u8 tens_left = static_cast<u8>(std::min<u64>(9, (span - done) * 10 / span));
  return static_cast<u8>(STATUS_RUNNING << 4 | tens_left);
}

void build_self_test_log(drive& d, u8 out[512]) {
  self_test_poll(d);
  std::memset(out, 0, 512);
  put16(out, 0x0001);
  const size_t n = d.self_tests.size();
  for (size_t i = 0; i < n; ++i) {
    const self_test_entry& e = d.self_tests[i];
    u8* p = out + 2 + i * SELF_TEST_ENTRY_SIZE;
    p[0] = e.kind;
    p[1] = static_cast<u8>(e.status << 4);
    put16(p + 2, e.hours);
    for (int b = 0; b < 4; ++b) p[5 + b] = static_cast<u8>(e.failing_lba >> (8 * b));
  }
  out[508] = static_cast<u8>(n);  // the latest entry, counted from 1 (0: none)
  set_checksum(out);
}

bool take_health_setting(const std::string& key, const std::string& value, sata_drive_config* c,
                         bool* ok) {
  if (key == "temp" && value == "none") {
    c->temperature_c = SCT_TEMP_NONE;
    return true;
  }
  auto number = [&](u32 max, u32* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(value.c_str(), &end, 0);
    *ok = !value.empty() && end && *end == 0 && v <= max;
    if (*ok) *out = static_cast<u32>(v);
  };
  u32 v = 0;
  if (key == "temp_max") {
    number(127, &v);
    if (*ok) c->temperature_max_c = static_cast<u8>(v);
    return true;
  }
  if (key == "selftests") {
    c->self_tests.clear();
    size_t at = 0;
    *ok = !value.empty();
    while (*ok && at <= value.size()) {
      const size_t comma = std::min(value.find(',', at), value.size());
      const std::string item = value.substr(at, comma - at);
      const size_t sign = item.find('@');
      const std::string kind = item.substr(0, sign);
      sata_drive_config::logged_self_test t;
      t.kind = kind == "short" ? SUB_SHORT : kind == "extended" ? SUB_EXTENDED : 0;
      *ok = t.kind != 0 && c->self_tests.size() < SELF_TEST_LOG_ENTRIES;
      if (*ok && sign != std::string::npos) {
        char* end = nullptr;
        const std::string lba = item.substr(sign + 1);
        t.lba = std::strtoull(lba.c_str(), &end, 0);
        t.failed = true;
        *ok = !lba.empty() && end && *end == 0 && t.lba <= 0xFFFFFFFFu;
      }
      if (*ok) c->self_tests.push_back(t);
      at = comma + 1;
    }
    return true;
  }
  if (key == "selftest_ms") {
    number(3'600'000, &v);
    if (*ok) c->self_test_ms = v;
    return true;
  }
  return false;
}

}  // namespace emu::sata

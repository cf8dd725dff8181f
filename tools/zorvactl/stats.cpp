// zorvactl stats [U|--drives] [--interval S] [--count N]: the controller's performance statistics
// laid out like iostat. The collection is started when it does not run yet (PMS_START); each
// report reads the record (PMS_READ, format 110) and, with an interval, clears it as it reads, so
// every report covers the time since the one before.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

constexpr u8 OP_PMS_START = 0xA7;
constexpr u8 OP_PMS_READ = 0xA8;
// The sizes fit together: 64 volume rows of 320 bytes from 104 end at 20584, where the drive rows
// begin, and 32 of those at 52 bytes end at 22248. Change one of these numbers and the others must
// follow.
constexpr u32 RECORD = 22248;
constexpr u32 FORMAT_110 = 0xC00, CLEAR = 0x100;
constexpr u32 VOLUME_AT = 104, VOLUME_ROW = 320, DRIVE_AT = 20584, DRIVE_ROW = 52;
constexpr u32 VOLUMES = 64, DRIVES = 32;
constexpr double TIMER_PER_MS = 100.0;  // the controller's latencies are in 10 us units
constexpr double BLOCK = 512.0, MIB = 1048576.0;

// Little-endian whatever the host's byte order. There is no bounds check, so the caller must pass
// a buffer that reaches at + 3; read_record sizes it to RECORD for this reason.
u32 le32(const std::vector<u8>& b, u32 at) {
  return static_cast<u32>(b[at]) | static_cast<u32>(b[at + 1]) << 8 |
         static_cast<u32>(b[at + 2]) << 16 | static_cast<u32>(b[at + 3]) << 24;
}

struct volume_row {
  u32 unit, reads, writes, sectors_read, sectors_written, read_latency, write_latency, read_max,
      write_max, queue_depth;
};
struct drive_row {
  u32 drive, reads, writes, latency, max_latency, max_queue_depth;
};
struct report {
  double seconds = 0;
  std::vector<volume_row> volumes;
  std::vector<drive_row> drives;
};

// Turns the raw record into rows for the volumes and drives that exist, so the printers need no
// presence test. The counters stay raw here; rates and milliseconds are worked out at printing
// from r.seconds.
report decode(const std::vector<u8>& b) {
  report r;
  // The record counts its time in tenths of a second: 50 gives 5.0.
  r.seconds = le32(b, 0) / 10.0;
  const u32 mask = le32(b, 8);
  for (u32 v = 0; v < VOLUMES; ++v) {
    const u32 at = VOLUME_AT + v * VOLUME_ROW;
    // The mask has one bit for each of the units 0 to 31. Higher units are told by bit 0 of the
    // word at 76 in their own row, as shifting a 32-bit mask by 32 or more is undefined.
    const bool exists = v < 32 ? (mask >> v) & 1 : (le32(b, at + 76) & 1);
    if (!exists) continue;
    // The values fill volume_row by position, and the offsets do not rise with the members: reads
    // come from 4 and writes from 0. In a drive row it is reads at 0 and writes at 4. A new member
    // must be added at the same place in both lists.
    r.volumes.push_back({v, le32(b, at + 4), le32(b, at), le32(b, at + 24), le32(b, at + 28),
                         le32(b, at + 48), le32(b, at + 52), le32(b, at + 56), le32(b, at + 60),
                         le32(b, at + 8)});
  }
  for (u32 d = 0; d < DRIVES; ++d) {
    const u32 at = DRIVE_AT + d * DRIVE_ROW;
    if (!(le32(b, at + 24) & 2)) continue;  // not present
    r.drives.push_back({d, le32(b, at), le32(b, at + 4), le32(b, at + 12), le32(b, at + 16),
                        le32(b, at + 8)});
  }
  return r;
}

// A record that covers no time yields 0.0 instead of a division by zero.
double per_second(u32 n, double seconds) { return seconds > 0 ? n / seconds : 0.0; }
// 250 timer units print as 2.50 ms.
double ms(u32 t) { return t / TIMER_PER_MS; }

void print_table(const report& r, bool drives, long unit, bool header) {
  if (drives) {
    if (header)
      std::printf("%-8s %10s %10s %10s %10s %8s\n", "Drive", "r/s", "w/s", "await", "max_await",
                  "max_qd");
    for (const drive_row& d : r.drives)
      std::printf("D%-7u %10.1f %10.1f %10.2f %10.2f %8u\n", d.drive, per_second(d.reads, r.seconds),
                  per_second(d.writes, r.seconds), ms(d.latency), ms(d.max_latency),
                  d.max_queue_depth);
  } else {
    if (header)
      std::printf("%-8s %10s %10s %8s %8s %8s %8s %8s %8s %7s\n", "Volume", "r/s", "w/s", "rMiB/s",
                  "wMiB/s", "r_await", "w_await", "r_max", "w_max", "aqu-sz");
    for (const volume_row& v : r.volumes) {
      // A unit of -1 means no filter. A unit that has no row prints nothing, which is no error.
      if (unit >= 0 && v.unit != static_cast<u32>(unit)) continue;
      std::printf("U%-7u %10.1f %10.1f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %7u\n", v.unit,
                  per_second(v.reads, r.seconds), per_second(v.writes, r.seconds),
                  per_second(v.sectors_read, r.seconds) * BLOCK / MIB,
                  per_second(v.sectors_written, r.seconds) * BLOCK / MIB, ms(v.read_latency),
                  ms(v.write_latency), ms(v.read_max), ms(v.write_max), v.queue_depth);
    }
  }
  // Flushed after each report, so that a reader on a pipe gets it before the next sleep and not
  // when the buffer fills.
  std::fflush(stdout);
}

// Prints one object on one line per report, so with an interval the output is a line of JSON for
// each period and not one array. Raw counts go out beside the rates.
void print_json(const report& r, bool drives, long unit) {
  std::printf("{\"interval_seconds\": %.1f, ", r.seconds);
  if (drives) {
    std::printf("\"drives\": [");
    // Empty before the first element and a comma afterwards. An index would not do for the volumes
    // below, where the unit filter may skip rows.
    const char* sep = "";
    for (const drive_row& d : r.drives) {
      std::printf(
          "%s{\"drive\": %u, \"reads\": %u, \"writes\": %u, \"reads_per_second\": %.1f, "
          "\"writes_per_second\": %.1f, \"await_ms\": %.2f, \"max_await_ms\": %.2f, "
          "\"max_queue_depth\": %u}",
          sep, d.drive, d.reads, d.writes, per_second(d.reads, r.seconds),
          per_second(d.writes, r.seconds), ms(d.latency), ms(d.max_latency), d.max_queue_depth);
      sep = ", ";
    }
  } else {
    std::printf("\"volumes\": [");
    const char* sep = "";
    for (const volume_row& v : r.volumes) {
      if (unit >= 0 && v.unit != static_cast<u32>(unit)) continue;
      std::printf(
          "%s{\"unit\": %u, \"reads\": %u, \"writes\": %u, \"reads_per_second\": %.1f, "
          "\"writes_per_second\": %.1f, \"read_mib_per_second\": %.2f, "
          "\"write_mib_per_second\": %.2f, \"read_await_ms\": %.2f, \"write_await_ms\": %.2f, "
          "\"read_max_ms\": %.2f, \"write_max_ms\": %.2f, \"queue_depth\": %u}",
          sep, v.unit, v.reads, v.writes, per_second(v.reads, r.seconds),
          per_second(v.writes, r.seconds), per_second(v.sectors_read, r.seconds) * BLOCK / MIB,
          per_second(v.sectors_written, r.seconds) * BLOCK / MIB, ms(v.read_latency),
          ms(v.write_latency), ms(v.read_max), ms(v.write_max), v.queue_depth);
      sep = ", ";
    }
  }
  std::printf("]}\n");
  std::fflush(stdout);
}

}  // namespace

// Checks all arguments before it touches the device, makes sure that the collection runs, then
// prints either one report or one per interval. It returns at the first read that fails.
int cmd_stats(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json) {
  const std::string command = "stats";
  long unit = -1;
  bool drives = false;
  u64 interval = 0, count = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--drives") {
      drives = true;
    } else if (a == "--interval" || a == "--count") {
      u64 v = 0;
      // Zero is refused, so 0 in interval or count can stand for an option not given. The upper
      // limit also keeps the cast to unsigned for sleep() exact.
      if (i + 1 >= args.size() || !parse_number(args[i + 1], &v) || v == 0 || v > 86400)
        return usage_error(command, a + " takes a number from 1 to 86400");
      (a == "--interval" ? interval : count) = v;
      // Steps over the value, which would otherwise be taken for a unit on the next turn.
      ++i;
    } else if (!a.empty() && a[0] != '-' && unit < 0) {
      if (!parse_unit(a, &unit))
        return usage_error(command, "not a unit " + unit_range() + ": " + a);
    } else {
      return unexpected_argument(command, a);
    }
  }
  if (drives && unit >= 0) return usage_error(command, "a unit and --drives exclude each other");
  if (count && !interval) return usage_error(command, "--count needs --interval");
  const device_socket dev{dir, socket, device, {}};
  if (dev.path().empty()) return EXIT_UNREACHABLE;

  auto read_record = [&](bool clear, std::vector<u8>* out, bool quiet) {
    // Sized and zeroed before every transfer, since the same vector serves all reports and decode
    // reads at fixed offsets.
    out->assign(RECORD, 0);
    const std::vector<u8> cdb =
        bmic::cdb(OP_PMS_READ, true, FORMAT_110 | (clear ? CLEAR : 0), RECORD);
    // The quiet form folds every failure into EXIT_FAILED; the probe below needs no more than zero
    // or not zero.
    if (quiet) return bmic_transfer_quietly(dev.path(), cdb, true, out) ? 0 : EXIT_FAILED;
    u16 status = 0;
    return bmic_transfer("stats", dev.path(), cdb, true, out, &status);
  };
  std::vector<u8> record;
  // Already collecting (another reader started it): go on with it (with an interval, from a clear
  // now); else start it. The probe's answer is not kept: only whether it was served.
  if (read_record(interval != 0, &record, true) != 0) {
    std::vector<u8> none;
    u16 status = 0;
    if (int rc = request_transfer("stats start", dev.path(), std::vector<u8>(8, 0),
                                  bmic::cdb(OP_PMS_START, false, 0, 0), pt::TYPE_COMMAND,
                                  pt::DIR_NONE, &none, &status))
      return rc;
  }
  if (!interval) {
    if (int rc = read_record(false, &record, false)) return rc;
    const report r = decode(record);
    json ? print_json(r, drives, unit) : print_table(r, drives, unit, true);
    return 0;
  }
  // A count of 0 runs until a read fails or the process is stopped. The sleep comes first, so
  // --interval 5 --count 3 prints after about 5, 10 and 15 seconds.
  for (u64 n = 0; count == 0 || n < count; ++n) {
    ::sleep(static_cast<unsigned>(interval));
    if (int rc = read_record(true, &record, false)) return rc;
    const report r = decode(record);
    if (json)
      print_json(r, drives, unit);
    else
      print_table(r, drives, unit, n == 0 || drives || unit < 0);
  }
  return 0;
}

}  // namespace zctl

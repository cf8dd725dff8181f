// zorvactl diag run TEST [SUBTEST [ITERATIONS]] | diag results: the controller's built-in
// diagnostics over BMIC DIAGS_PASS_THRU. A run queues one test and returns once the controller's
// background task has run it (the command stays open until then); results reads the result
// records written since they were last read (reading them clears them on the controller).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

constexpr u8 OP_DIAGS_PASS_THRU = 0x42;
constexpr u16 CODE_QUEUE_TESTS = 0xD1;
constexpr u16 CODE_RESULTS = 0xD3;
constexpr u32 ENTRY_BYTES = 8;
// results prints the first 12 bytes of a record: test ID, error code, two bytes of subtest and two
// 32-bit details.
constexpr u32 RESULT_BYTES = 36;
// One read holds at most 16 records, a buffer of 16 * 36 = 576 bytes.
constexpr u32 RESULTS_MAX = 16;

// A test that can be asked for by name. default_subtest applies only when the name is used and no
// SUBTEST argument follows.
struct test_name {
  const char* name;
  u8 id;
  u16 default_subtest;
};
constexpr test_name tests[] = {
    {"memory", 1, 0x0107},   {"cache", 2, 0x0040},       {"retention", 3, 0x0001},
    {"controller-led", 5, 0}, {"sas", 8, 0x0002},        {"sas-pattern", 12, 0x0001},
    {"enclosure-led", 15, 0x0001},
};

// Test numbers outside the table are valid input to run, so a missing entry yields "unknown" and
// not an error.
const char* name_of(u8 id) {
  for (const test_name& t : tests)
    if (t.id == id) return t.name;
  return "unknown";
}

// Codes without a text of their own all become "error"; both output forms print the number beside
// it, so they can still be told apart.
const char* error_text(u8 code) {
  switch (code) {
    case 0: return "passed";
    case 1: return "data mismatch";
    case 3: return "chunk header write failed";
    case 4: return "zero fill failed";
    case 7: return "corrected ECC messages seen";
    case 9: return "ECC messages seen";
    case 11: return "backup error";
    case 12: return "restore error";
    case 13: return "backup-power hardware error";
    case 14: return "previous backup state still set";
    case 15: return "dirty cache data could not be flushed";
    case 52: return "pattern fill failed";
    case 53: return "pattern check failed";
    case 55: return "LFSR fill failed";
    case 61: return "no memory for the test buffers";
    case 153: return "cache memory smaller than 1,024 bytes";
    case 255: return "invalid test or subtest";
    default: return "error";
  }
}

// The command block of a diagnostic code: the code in bytes 7-8, the parameter byte in 9.
std::vector<u8> diag_cdb(bool to_host, u16 code, u8 parameter) {
  // The code takes the argument that carries the transfer length in other BMIC commands, so the
  // size of the data buffer does not appear in this command block.
  std::vector<u8> c = bmic::cdb(OP_DIAGS_PASS_THRU, to_host, 0, code, 0, parameter);
  return c;
}

// Names are tried first, then a number up to 255. The two forms differ in the subtest: "memory"
// gives ID 1 with subtest 0x0107, while "1" gives the same ID with subtest 0. On false, *id and
// *subtest are left unchanged.
bool parse_test(const std::string& s, u8* id, u16* subtest) {
  for (const test_name& t : tests)
    if (s == t.name) {
      *id = t.id;
      *subtest = t.default_subtest;
      return true;
    }
  u64 v = 0;
  if (!parse_number(s, &v) || v > 0xFF) return false;
  *id = static_cast<u8>(v);
  *subtest = 0;
  return true;
}

// Reads four bytes, least significant first; the caller makes sure that at + 3 lies inside b. The
// top byte is made unsigned before the shift, since 0x80 or more would not fit a signed int.
u32 le32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                          static_cast<u32>(b[at + 3]) << 24);
}

int run(const device_socket& dev, const std::vector<std::string>& args, bool json) {
  const std::string command = "diag run";
  if (args.empty()) return usage_error(command, "TEST is missing");
  if (args.size() > 3) return unexpected_argument(command, args[3]);
  u8 id = 0;
  u16 subtest = 0;
  if (!parse_test(args[0], &id, &subtest))
    return usage_error(command, "unknown test " + args[0] +
                                    " (memory, cache, retention, controller-led, sas, "
                                    "sas-pattern, enclosure-led or a test number)");
  u64 v = 0;
  if (args.size() > 1) {
    // The range is checked on the 64-bit value before the cast, so 0x10000 is refused and not cut
    // down to 0.
    if (!parse_number(args[1], &v) || v > 0xFFFF)
      return usage_error(command, "SUBTEST " + args[1] + " is not a number 0..0xFFFF");
    subtest = static_cast<u16>(v);
  }
  u32 iterations = 1;
  if (args.size() > 2) {
    if (!parse_number(args[2], &v) || v > 0xFFFFFFFFull)
      return usage_error(command, "ITERATIONS " + args[2] + " is not a number");
    iterations = static_cast<u32>(v);
  }
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  std::vector<u8> entry(ENTRY_BYTES, 0);
  // The entry holds the ID in byte 0, the subtest in bytes 2-3 and the iterations in bytes 4-7,
  // both low byte first; byte 1 stays 0. Subtest 0x0107 is stored as 07 01, and 258 iterations as
  // 02 01 00 00.
  entry[0] = id;
  entry[2] = static_cast<u8>(subtest);
  entry[3] = static_cast<u8>(subtest >> 8);
  for (int i = 0; i < 4; ++i) entry[4 + i] = static_cast<u8>(iterations >> (8 * i));
  u16 status = 0;
  if (int rc = request_transfer(command.c_str(), dev.path(), std::vector<u8>(8, 0),
                                diag_cdb(false, CODE_QUEUE_TESTS, 1), pt::TYPE_COMMAND,
                                pt::DIR_WRITE, &entry, &status))
    return rc;
  // Success here says that the command completed, not that the test passed; the outcome is in the
  // records that results reads.
  if (json)
    std::printf("{\"test_id\": %u, \"test\": \"%s\", \"subtest_id\": %u, \"iterations\": %u, "
                "\"ran\": true}\n",
                id, name_of(id), subtest, iterations);
  else
    std::printf("%s test (id %u) subtest 0x%04X, %u iteration%s: ran; see 'zorvactl diag "
                "results'\n",
                name_of(id), id, subtest, iterations, iterations == 1 ? "" : "s");
  return 0;
}

int results(const device_socket& dev, const std::vector<std::string>& args, bool json) {
  const std::string command = "diag results";
  for (const std::string& a : args)
    if (a != "--json") return unexpected_argument(command, a);
  // The loop above lets only "--json" through, so any argument left means JSON output.
  if (!args.empty()) json = true;
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  std::vector<u8> reply(RESULT_BYTES * RESULTS_MAX, 0);
  u16 status = 0;
  if (int rc = request_transfer(command.c_str(), dev.path(), std::vector<u8>(8, 0),
                                diag_cdb(true, CODE_RESULTS, 0), pt::TYPE_COMMAND, pt::DIR_READ,
                                &reply, &status))
    return rc;
  // The records come first; the buffer past them comes back zeroed, and no record is all zero
  // (a test ID of 0 is an invalid test, error 255).
  std::vector<size_t> at;
  // Collects the offsets of the records up to the first all-zero one, or all 16 when the buffer is
  // full. With two records, at becomes {0, 36}.
  for (size_t r = 0; r < RESULTS_MAX; ++r) {
    const auto first = reply.begin() + static_cast<long>(r * RESULT_BYTES);
    if (std::all_of(first, first + RESULT_BYTES, [](u8 c) { return c == 0; })) break;
    at.push_back(r * RESULT_BYTES);
  }
  // Both forms print every record of this one reply, which matters because the read has already
  // cleared them on the controller.
  if (json) {
    std::printf("{\"results\": [");
    for (size_t k = 0; k < at.size(); ++k) {
      const size_t o = at[k];
      std::printf("%s{\"test_id\": %u, \"test\": \"%s\", \"subtest_id\": %u, \"error_code\": %u, "
                  "\"error\": %s, \"detail1\": %u, \"detail2\": %u}",
                  k ? ", " : "", reply[o], name_of(reply[o]),
                  static_cast<unsigned>(reply[o + 2] | reply[o + 3] << 8), reply[o + 1],
                  json_string(error_text(reply[o + 1])).c_str(), le32(reply, o + 4),
                  le32(reply, o + 8));
    }
    // The exit code reflects the read alone: records of failed tests and an empty list both end
    // with 0.
    std::printf("]}\n");
    return 0;
  }
  if (at.empty()) {
    std::printf("no results\n");
    return 0;
  }
  // The widths match those of the rows below: 0x%04X is six characters, and three spaces fill the
  // eight-character SUBTEST column and its gap. Change both formats together.
  std::printf("%-15s %4s %-8s %5s  %-10s %-10s %s\n", "TEST", "ID", "SUBTEST", "CODE", "DETAIL1",
              "DETAIL2", "RESULT");
  for (size_t o : at)
    std::printf("%-15s %4u 0x%04X   %5u  0x%08X 0x%08X %s\n", name_of(reply[o]), reply[o],
                static_cast<unsigned>(reply[o + 2] | reply[o + 3] << 8), reply[o + 1],
                le32(reply, o + 4), le32(reply, o + 8), error_text(reply[o + 1]));
  return 0;
}

}  // namespace

// args must hold at least the subcommand, since args[0] and begin() + 1 are used unchecked.
// Whatever is not "run" is handled as results, so the caller has to refuse other words beforehand.
int cmd_diag(const std::string& dir, const std::string& socket, const std::string& device,
             const std::vector<std::string>& args, bool json) {
  const device_socket dev{dir, socket, device, {}};
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  return args[0] == "run" ? run(dev, rest, json) : results(dev, rest, json);
}

}  // namespace zctl

// zorvactl cache show | set | flush: the controller's cache as SENSE_CACHE (0xC1) reports it, a
// new configuration through SET_CACHE (0xC0, built from the current status so that what is not
// asked for stays), and the host flush of the write cache (FLUSH_CACHE, 0xC2).
#include <cstdio>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"

namespace zctl {

namespace {

// Reports and changes the controller's cache settings and flushes its write cache. cmd_cache picks
// a subcommand, which checks its arguments, then resolves the device socket and exchanges
// fixed-size little-endian buffers through bmic_transfer. Both show and set go through sense and
// decode, so they share one reading of the reply as a cache_status. A set is a read, modify and
// write: it senses first, overlays the options, sends the whole configuration, then senses again
// to print the result. The volume mask has one meaning throughout: a set bit means caching is off
// for that unit.
constexpr u8 OP_SET_CACHE = 0xC0;
constexpr u8 OP_SENSE_CACHE = 0xC1;
constexpr u8 OP_FLUSH_CACHE = 0xC2;
constexpr u32 SENSE_BYTES = 289;
constexpr u32 SET_FIXED_BYTES = 32;
constexpr u32 SET_BYTES = SET_FIXED_BYTES + 8;  // the fixed part and the 64-bit volume mask
constexpr u32 FLUSH_BYTES = 32;
constexpr u32 VOLUMES = 64;
constexpr u32 MASK_BITS = 64;
// The sizes travel in 16-bit fields, so a larger number would lose its upper bits in put16;
// parse_mib refuses it first.
constexpr u32 MIB_MAX = 0xFFFF;
// Status word bits.
constexpr u32 ST_ON = 1u << 0;
constexpr u32 ST_DIRTY_FOUND = 1u << 3;
constexpr u32 ST_LOST_POWER = 1u << 4;
constexpr u32 ST_OBSOLETE = 1u << 7;
constexpr u32 ST_HELD = 1u << 8;
constexpr u32 ST_LOST_ERROR = 1u << 11;

// None of these helpers checks bounds: the caller must make sure that the bytes from `at` on
// exist.
u16 le16(const std::vector<u8>& b, size_t at) {
  return static_cast<u16>(b[at] | (b[at + 1] << 8));
}
u32 le32(const std::vector<u8>& b, size_t at) {
  // Each byte is widened before it is shifted; as a plain int, a top byte of 0x80 or more shifted
  // by 24 would reach the sign bit.
  return static_cast<u32>(b[at]) | static_cast<u32>(b[at + 1]) << 8 |
         static_cast<u32>(b[at + 2]) << 16 | static_cast<u32>(b[at + 3]) << 24;
}
u64 le64(const std::vector<u8>& b, size_t at) {
  return static_cast<u64>(le32(b, at)) | static_cast<u64>(le32(b, at + 4)) << 32;
}
// Stores the low 16 bits, low byte first, and drops the rest without a word: 0x1234 becomes 0x34,
// 0x12.
void put16(std::vector<u8>& b, size_t at, u32 v) {
  b[at] = static_cast<u8>(v);
  b[at + 1] = static_cast<u8>(v >> 8);
}
void put32(std::vector<u8>& b, size_t at, u32 v) {
  for (u32 i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// What the sense reply says.
struct cache_status {
  bool configured = false;
  u32 read_mib = 0, write_mib = 0, total_mib = 0, read_ram_mib = 0, module_mib = 0;
  // ccf and mccf are not interpreted here; set sends them back as they were read so that a new
  // configuration keeps them.
  u8 ccf = 0;
  u32 mccf = 0;
  u32 status_word = 0;
  // Shown while the status word's ST_ON bit is clear; with caching on, show leaves it out or
  // prints null.
  u16 reason = 0;
  u16 units = 0, good_units = 0;
  // Bit v stands for unit v, and a set bit means off: 0x5 turns caching off for units 0 and 2.
  u64 off_mask = 0;
};

// Reads fixed offsets up to byte 223 without checking the length, so the reply must hold at least
// 224 bytes; sense sizes it to SENSE_BYTES beforehand.
cache_status decode(const std::vector<u8>& r) {
  cache_status s;
  // Zero means configured, the same value that set writes at this offset.
  s.configured = r[8] == 0;
  s.read_mib = le16(r, 4);
  s.write_mib = le16(r, 6);
  s.ccf = r[15];
  s.mccf = le32(r, 28);
  s.status_word = le32(r, 32);
  s.reason = le16(r, 36);
  s.total_mib = le16(r, 38);
  s.units = le16(r, 40);
  s.good_units = le16(r, 42);
  s.read_ram_mib = le16(r, 218);
  s.module_mib = le16(r, 222);
  const u16 mask_at = le16(r, 9);
  // The reply itself says where its 64-bit mask lies. An offset of 0, or one whose 8 bytes would
  // run past the end (above 281 in a 289-byte reply), falls back to the 32-bit mask at the start,
  // which leaves the upper 32 units clear, that is, on.
  s.off_mask = mask_at != 0 && mask_at + 8u <= r.size() ? le64(r, mask_at) : le32(r, 0);
  return s;
}

// Why caching is off, by reason code.
const char* reason_text(u16 reason) {
  switch (reason) {
    case 0: return "dirty data of another configuration";
    case 1: case 12: return "backup power not charged";
    case 2: return "held off by a host flush";
    case 3: return "configuration change or invalidation in progress";
    case 4: return "no cache memory";
    case 5: return "cache memory lent to a background operation";
    case 13: return "backup flash erase started";
    case 17: return "cache memory read error";
    case 18: return "cache memory write error";
    case 19: return "persisted disable";
    case 20: return "too many lines lost to ECC errors";
    case 22: return "a backup unit was removed";
    case 23: case 26: return "too few backup units";
    case 24: return "unsupported cache module";
    case 27: return "backup error";
    case 28: return "restore error";
    case 29: return "backup hardware error";
    case 30: case 32: return "backup charge error";
    case 31: return "cache module not compatible";
    default: return "unknown reason";
  }
}

// From 1024 on, the size is shown in GiB with one rounded decimal: 1536 gives "1.5 GiB", while 512
// gives "512.0 MiB".
std::string mib(u32 v) {
  char b[32];
  if (v >= 1024)
    std::snprintf(b, sizeof b, "%.1f GiB", v / 1024.0);
  else
    std::snprintf(b, sizeof b, "%u.0 MiB", v);
  return b;
}

int sense(const char* what, const device_socket& dev, std::vector<u8>* reply) {
  // The size is set before the transfer because the same length goes into the CDB, and old
  // contents are replaced by zeros.
  reply->assign(SENSE_BYTES, 0);
  u16 status = 0;
  return bmic_transfer(what, dev.path(), bmic::cdb(OP_SENSE_CACHE, true, 0, SENSE_BYTES), true,
                       reply, &status);
}

// Dirty lines as the console's cache table counts them (their dirty masks); -1 when not known.
long dirty_lines(const device_socket& dev) {
  std::vector<std::string> lines;
  // A block no line holds: the counts over every line, and no row.
  if (console_answer(kernel_socket_beside(dev.path()), "show cache_table lba=0xFFFFFFFFFFFF",
                     &lines) != 0)
    return -1;
  // Must match the console's text exactly, double space included; if the wording there changes,
  // the count turns into -1 and show prints "-" or null.
  const std::string key = " dirty lines, tbl/usage/DQ  = ";
  for (const std::string& l : lines) {
    const size_t at = l.find(key);
    if (at == std::string::npos) continue;
    return std::strtol(l.c_str() + at + key.size(), nullptr, 10);
  }
  return -1;
}

int show(const device_socket& dev, const std::vector<std::string>& args, bool json) {
  for (const std::string& a : args) {
    if (a == "--json")
      json = true;
    else
      return unexpected_argument("cache show", a);
  }
  // The first path() call looks the socket up, so a bad argument is reported before any server is
  // sought. The result is kept in the device_socket for later calls.
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  std::vector<u8> r;
  if (int rc = sense("cache show", dev, &r)) return rc;
  const cache_status s = decode(r);
  const bool on = (s.status_word & ST_ON) != 0;
  // A failure here doesn't end the command, unlike a failed sense: the count is an extra from the
  // console and may be missing.
  const long dirty = dirty_lines(dev);
  const u32 sized = s.read_mib + s.write_mib;
  // Adding half the divisor rounds to the nearest percent: 2 MiB read and 1 MiB write give (200 +
  // 1) / 3 = 67. With both sizes 0 the division is skipped.
  const u32 read_pct = sized ? (s.read_mib * 100 + sized / 2) / sized : 0;
  std::vector<std::string> notes;
  if (s.status_word & ST_DIRTY_FOUND) notes.push_back("dirty data found at power-up");
  if (s.status_word & ST_LOST_POWER) notes.push_back("data lost: backup power ran out");
  if (s.status_word & ST_LOST_ERROR) notes.push_back("data lost: memory or backup error");
  if (s.status_word & ST_OBSOLETE) notes.push_back("obsolete data discarded");
  if (s.status_word & ST_HELD) notes.push_back("lines held after failed flushes");
  if (json) {
    std::string vols;
    // Lists units 0 to UNITS - 1, though the mask has room for 64; the raw mask is printed as
    // off_mask too.
    for (u32 v = 0; v < UNITS; ++v)
      vols += std::string(v ? ", " : "") + "{\"unit\": " + std::to_string(v) +
              ", \"cache\": " + (((s.off_mask >> v) & 1) ? "false" : "true") + "}";
    std::string ns;
    for (size_t i = 0; i < notes.size(); ++i) ns += (i ? ", " : "") + json_string(notes[i]);
    // The c_str() pointers come from temporaries that live until the end of this whole call, so
    // they must not be moved into variables ahead of it.
    std::printf(
        "{\"cache\": {\"configured\": %s, \"state\": \"%s\", \"disable_reason\": %s, "
        "\"disable_text\": %s, \"status_word\": %u, \"total_mib\": %u, \"read_mib\": %u, "
        "\"write_mib\": %u, \"read_percent\": %u, \"read_memory_mib\": %u, \"module_mib\": %u, "
        "\"dirty_lines\": %s, \"backup_units\": %u, \"backup_units_good\": %u, "
        "\"cache_cfg_flags\": %u, \"off_mask\": %llu, \"notes\": [%s]}, \"volumes\": [%s]}\n",
        s.configured ? "true" : "false", on ? "ON" : "OFF",
        on ? "null" : std::to_string(s.reason).c_str(),
        on ? "null" : json_string(reason_text(s.reason)).c_str(), s.status_word, s.total_mib,
        s.read_mib, s.write_mib, read_pct, s.read_ram_mib, s.module_mib,
        dirty < 0 ? "null" : std::to_string(dirty).c_str(), s.units, s.good_units, s.ccf,
        static_cast<unsigned long long>(s.off_mask), ns.c_str(), vols.c_str());
    return 0;
  }
  std::printf("%-14s %s\n", "CONFIGURED", s.configured ? "YES" : "NO");
  if (on)
    std::printf("%-14s ON\n", "STATE");
  else
    std::printf("%-14s OFF (reason %u: %s)\n", "STATE", s.reason, reason_text(s.reason));
  std::printf("%-14s %s\n", "TOTAL", mib(s.total_mib).c_str());
  std::printf("%-14s %s\n", "READ", mib(s.read_mib).c_str());
  std::printf("%-14s %s\n", "WRITE", mib(s.write_mib).c_str());
  // The write share is the remainder, so the two add up to 100 despite rounding; with nothing
  // sized both are 0.
  std::printf("%-14s %u%% read / %u%% write\n", "RATIO", read_pct, sized ? 100 - read_pct : 0);
  std::printf("%-14s %s\n", "DIRTY LINES", dirty < 0 ? "-" : std::to_string(dirty).c_str());
  std::printf("%-14s %u of %u units good\n", "BACKUP POWER", s.good_units, s.units);
  for (const std::string& n : notes) std::printf("%-14s %s\n", "NOTE", n.c_str());
  std::printf("\n%-6s %s\n", "UNIT", "CACHE");
  for (u32 v = 0; v < UNITS; ++v)
    std::printf("%-6u %s\n", v, ((s.off_mask >> v) & 1) ? "OFF" : "ON");
  return 0;
}

bool parse_mib(const std::string& text, u32* out) {
  u64 v = 0;
  // On failure *out is left untouched. Zero is accepted as a size.
  if (!parse_number(text, &v) || v > MIB_MAX) return false;
  *out = static_cast<u32>(v);
  return true;
}

int set(const device_socket& dev, const std::vector<std::string>& args, bool json) {
  const std::string command = "cache set";
  // Separate flags are needed because 0 is a valid size and can't stand for "not given".
  bool read_given = false, write_given = false;
  u32 read = 0, write = 0;
  std::vector<std::pair<u32, bool>> volumes;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--read-mib" || a == "--write-mib") {
      if (i + 1 >= args.size()) return usage_error(command, a + " needs a size in MiB");
      u32 v = 0;
      // `a` still refers to the option's name after i moves on to its value, so the messages and
      // the choice below stay right.
      if (!parse_mib(args[++i], &v))
        return usage_error(command, a + " takes 0 to " + std::to_string(MIB_MAX) + " MiB");
      (a == "--read-mib" ? read : write) = v;
      (a == "--read-mib" ? read_given : write_given) = true;
    } else if (a == "--volume") {
      // Two more words must follow: with three arguments and i at 0, i + 2 is 2 and passes.
      if (i + 2 >= args.size()) return usage_error(command, "--volume needs a unit and on or off");
      long unit = 0;
      if (!parse_unit(args[i + 1], &unit))
        return usage_error(command, "--volume takes a unit " + unit_range());
      const std::string& state = args[i + 2];
      if (state != "on" && state != "off")
        return usage_error(command, "--volume " + args[i + 1] + " takes on or off, not " + state);
      // Kept in the order given, so when a unit is named twice the last state wins.
      volumes.emplace_back(static_cast<u32>(unit), state == "on");
      i += 2;
    } else {
      return unexpected_argument(command, a);
    }
  }
  if (!read_given && !write_given && volumes.empty())
    return usage_error(command, "nothing to set (--read-mib, --write-mib or --volume)");
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  std::vector<u8> r;
  if (int rc = sense(command.c_str(), dev, &r)) return rc;
  const cache_status s = decode(r);
  // Starting from the current mask keeps the units that were not named. From mask 0, "--volume 3
  // off" gives 0x8, and "--volume 3 on" clears that bit again.
  u64 mask = s.off_mask;
  for (const auto& [unit, on] : volumes) {
    if (on)
      mask &= ~(1ull << unit);
    else
      mask |= 1ull << unit;
  }
  std::vector<u8> b(SET_BYTES, 0);
  // The low 32 bits go here as well as into the 64-bit mask at the end, the same two places decode
  // knows; both must come from the same value.
  put32(b, 0, static_cast<u32>(mask));
  // The command carries both sizes, so one that was not given is filled from the current status;
  // leaving it 0 would ask for a size of 0.
  put16(b, 4, read_given ? read : s.read_mib);
  put16(b, 6, write_given ? write : s.write_mib);
  b[8] = 0;  // configure
  // Tells where the 64-bit mask starts, at the offset where decode looks for it in a reply.
  put16(b, 9, SET_FIXED_BYTES);
  b[15] = s.ccf;
  put16(b, 20, MASK_BITS);
  put32(b, 24, SET_FIXED_BYTES);
  put32(b, 28, s.mccf);
  // The mask fills bytes 32 to 39, low word first, which is exactly the end of the SET_BYTES
  // buffer.
  put32(b, SET_FIXED_BYTES, static_cast<u32>(mask));
  put32(b, SET_FIXED_BYTES + 4, static_cast<u32>(mask >> 32));
  u16 status = 0;
  if (int rc = bmic_transfer(command.c_str(), dev.path(),
                             bmic::cdb(OP_SET_CACHE, false, 0, SET_BYTES), false, &b, &status))
    return rc;
  // Sensed again so that the output shows what the controller now reports, not what was asked. If
  // this read fails the command exits with an error although the new configuration was already
  // accepted.
  std::vector<u8> after;
  if (int rc = sense(command.c_str(), dev, &after)) return rc;
  const cache_status n = decode(after);
  if (json) {
    std::printf("{\"cache\": {\"configured\": %s, \"read_mib\": %u, \"write_mib\": %u, "
                "\"off_mask\": %llu}}\n",
                n.configured ? "true" : "false", n.read_mib, n.write_mib,
                static_cast<unsigned long long>(n.off_mask));
  } else {
    std::printf("cache configured: read %s, write %s\n", mib(n.read_mib).c_str(),
                mib(n.write_mib).c_str());
    // XOR leaves the bits that differ between the two replies: 0x8 before and 0x0 after prints
    // "unit 3: cache on". A unit already in the requested state gets no line.
    for (u32 v = 0; v < UNITS; ++v)
      if (((n.off_mask ^ s.off_mask) >> v) & 1)
        std::printf("unit %u: cache %s\n", v, ((n.off_mask >> v) & 1) ? "off" : "on");
  }
  return 0;
}

int flush(const device_socket& dev, const std::vector<std::string>& args, bool json) {
  for (const std::string& a : args) {
    if (a == "--json")
      json = true;
    else
      return unexpected_argument("cache flush", a);
  }
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  std::vector<u8> b(FLUSH_BYTES, 0);  // caching stays on after the flush, no power action
  u16 status = 0;
  if (int rc = bmic_transfer("cache flush", dev.path(),
                             bmic::cdb(OP_FLUSH_CACHE, false, 0, FLUSH_BYTES), false, &b, &status))
    return rc;
  if (json)
    std::printf("{\"flushed\": true}\n");
  else
    std::printf("write cache flushed\n");
  return 0;
}

}  // namespace

// `json` may already be set by the caller; each subcommand also accepts --json among its own
// arguments, which can turn it on but not off.
int cmd_cache(const std::string& dir, const std::string& socket, const std::string& device,
              const std::vector<std::string>& args, bool json) {
  // Must come first: args[0] and begin() + 1 below need at least one element.
  if (args.empty()) return usage_error("cache", "show, set or flush is missing");
  // The last member, the found path, starts empty; path() fills it on first use, so an unknown
  // subcommand is refused without looking for a socket.
  const device_socket dev{dir, socket, device, {}};
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "show") return show(dev, rest, json);
  if (args[0] == "set") return set(dev, rest, json);
  if (args[0] == "flush") return flush(dev, rest, json);
  return usage_error("cache", "unknown subcommand " + args[0] + " (show, set or flush)");
}

}  // namespace zctl

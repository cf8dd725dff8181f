// zorvactl label | fail-drive | accept-media | reorder | split: the configuration changes besides
// create and delete, sent as the controller's own commands (requests built by tools/bmic), with
// the driver's rescan afterwards where the host's view of the volumes changes.
#include <cstdio>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"
#include "config_buffer.h"
#include "config_change.h"
#include "drive_list.h"

namespace zctl {

// The separator goes in front of each element but the first, so {1, 2, 5} with ", " gives "1, 2,
// 5" and an empty vector gives an empty string.
std::string list_text(const std::vector<u32>& v, const char* sep) {
  std::string o;
  for (size_t i = 0; i < v.size(); ++i) o += (i ? sep : "") + std::to_string(v[i]);
  return o;
}

namespace {

constexpr u8 OP_ID_UNIT = 0x10;
constexpr u32 ID_UNIT_SIZE = 118;
// label reads four bytes from here, 26 to 29, so ID_UNIT_SIZE has to stay above 29.
constexpr u32 ID_UNIT_IDENTIFIER = 26;

// Where a command goes and how it prints. Each command asks for path() only after its arguments
// have passed, so a usage error is reported first; an empty path ends the command with
// EXIT_UNREACHABLE.
struct target {
  device_socket dev;
  bool json;
  const std::string& path() const { return dev.path(); }
};


// Sends one write command and returns the code of bmic_transfer, 0 on success; status stays local.
// The length in the command block is data.size() cast to 16 bits and the unit is cut to 8, so
// callers must keep the payload below 65,536 bytes and the unit below 256. Taking data by value
// lets them pass a temporary or {}.
int send(const char* what, const target& t, u8 opcode, u32 unit, std::vector<u8> data,
         u32 block = 0) {
  u16 status = 0;
  return bmic_transfer(
      what, t.path(),
      bmic::cdb(opcode, false, block, static_cast<u16>(data.size()), static_cast<u8>(unit)), false,
      &data, &status);
}

int read_config(const char* what, const target& t, u32 unit, bmic::unit_config* c) {
  std::vector<u8> r(bmic::CONFIG_SIZE, 0);
  u16 status = 0;
  if (int rc = bmic_transfer(
          what, t.path(),
          bmic::cdb(bmic::OP_SENSE_CONFIG, true, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit)), true,
          &r, &status))
    return rc;
  bmic::decode_config(r, c);
  return 0;
}

// ---- label -----------------------------------------------------------------------------------

int label(const target& t, const std::vector<std::string>& args) {
  const std::string command = "label";
  std::vector<std::string> words;
  bool have_id = false;
  u64 id = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--identifier") {
      // The order of the tests matters: the bounds check protects args[i + 1], and id is compared
      // only after it has been parsed.
      if (i + 1 >= args.size() || !parse_number(args[i + 1], &id) || id > 0xFFFFFFFFull)
        return usage_error(command, "--identifier takes a 32-bit number");
      have_id = true;
      ++i;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      // A lone "-" is too short to count as an option and is kept as a word, while a label text
      // that begins with a dash, such as "-old", ends up here.
      return usage_error(command, "unknown option " + args[i]);
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.size() != 2) return usage_error(command, "expected a unit and the label text");
  u32 unit = 0;
  if (!parse_below(words[0], UNITS, &unit))
    return usage_error(command, "not a unit " + unit_range() + ": " + words[0]);
  // size() counts bytes, so a UTF-8 text with multi-byte characters reaches the limit with fewer
  // visible characters.
  if (words[1].size() > bmic::LABEL_TEXT_SIZE)
    return usage_error(
        command, "a label holds at most " + std::to_string(bmic::LABEL_TEXT_SIZE) + " characters");
  if (t.path().empty()) return EXIT_UNREACHABLE;
  bmic::unit_config c;
  if (int rc = read_config("label", t, unit, &c)) return rc;
  if (!c.configured) {
    std::fprintf(stderr, "zorvactl: label: there is no volume %u\n", unit);
    return EXIT_FAILED;
  }
  if (!have_id) {
    // The request carries the identifier too: keep the one the unit has.
    std::vector<u8> r(ID_UNIT_SIZE, 0);
    u16 status = 0;
    if (int rc = bmic_transfer("label", t.path(),
                               bmic::cdb(OP_ID_UNIT, true, 0, ID_UNIT_SIZE, static_cast<u8>(unit)),
                               true, &r, &status))
      return rc;
    // Least significant byte first: 78 56 34 12 gives 0x12345678. The top byte is widened to u64
    // before the shift, because 0x80 or more shifted by 24 does not fit a signed 32-bit int.
    id = r[ID_UNIT_IDENTIFIER] | r[ID_UNIT_IDENTIFIER + 1] << 8 | r[ID_UNIT_IDENTIFIER + 2] << 16 |
         static_cast<u64>(r[ID_UNIT_IDENTIFIER + 3]) << 24;
  }
  // id fits 32 bits on both paths, through the range check on --identifier or because it was built
  // from four bytes, so the cast loses nothing.
  if (int rc = send("label", t, bmic::OP_LABEL_UNIT, unit,
                    bmic::label_request(static_cast<u32>(id), words[1])))
    return rc;
  if (t.json)
    std::printf("{\"unit\": %u, \"label\": %s, \"identifier\": %llu}\n", unit,
                json_string(words[1]).c_str(), static_cast<unsigned long long>(id));
  else
    std::printf("volume %u labelled \"%s\"\n", unit, words[1].c_str());
  return 0;
}

// ---- fail-drive ------------------------------------------------------------------------------

int fail_drive(const target& t, const std::vector<std::string>& args) {
  const std::string command = "fail-drive";
  bool yes = false;
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (a == "--yes")
      yes = true;
    else if (a.size() > 1 && a[0] == '-')
      return usage_error(command, "unknown option " + a);
    else
      words.push_back(a);
  }
  if (words.size() != 1) return usage_error(command, "expected one drive number");
  u32 drive = 0;
  if (!parse_below(words[0], bmic::CONFIG_DRIVES, &drive))
    return usage_error(command, "not a drive 0..31: " + words[0]);
  if (t.path().empty()) return EXIT_UNREACHABLE;
  // Asked last, so wrong arguments or an empty path never lead to a question. A refusal returns
  // EXIT_FAILED with nothing sent.
  if (!confirmed(
          command,
          "fail drive " + words[0] + " (its volumes lose it until it is replaced or rebuilt)?",
          yes))
    return EXIT_FAILED;
  // The drive number is the whole payload, one byte, and the unit in the command block stays 0.
  // parse_below has already limited the number, so the cast keeps its value.
  if (int rc = send("fail-drive", t, bmic::OP_FAIL_DRIVE, 0, {static_cast<u8>(drive)})) return rc;
  if (t.json)
    std::printf("{\"drive\": %u, \"failed\": true}\n", drive);
  else
    std::printf("drive %u failed\n", drive);
  return 0;
}

// ---- accept-media ----------------------------------------------------------------------------

int accept_media(const target& t, const std::vector<std::string>& args) {
  const std::string command = "accept-media";
  for (const std::string& a : args)
    if (a.size() > 1 && a[0] == '-') return usage_error(command, "unknown option " + a);
  if (args.size() != 1) return usage_error(command, "expected one unit");
  u32 unit = 0;
  if (!parse_below(args[0], UNITS, &unit))
    return usage_error(command, "not a unit " + unit_range() + ": " + args[0]);
  if (t.path().empty()) return EXIT_UNREACHABLE;
  // The payload is empty because the unit in the command block is all this command needs. Only
  // EXIT_FAILED gets the extra hint; other codes are returned as they are.
  if (int rc = send("accept-media", t, bmic::OP_ACCEPT_MEDIA, unit, {})) {
    if (rc == EXIT_FAILED)
      std::fprintf(
          stderr,
          "zorvactl: accept-media: volume %u had no exchanged media, or it is still FAILED\n",
          unit);
    return rc;
  }
  // By now the controller has accepted the media. If the rescan fails, its code is returned all
  // the same, so a nonzero exit does not prove that nothing changed; the same holds for reorder
  // and split.
  if (int rc = rescan_volumes("accept-media", t.path())) return rc;
  if (t.json)
    std::printf("{\"unit\": %u, \"accepted\": true}\n", unit);
  else
    std::printf("volume %u: the returned media is accepted\n", unit);
  return 0;
}

// ---- reorder ---------------------------------------------------------------------------------

int reorder(const target& t, const std::vector<std::string>& args) {
  const std::string command = "reorder";
  for (const std::string& a : args)
    if (a.size() > 1 && a[0] == '-' && a != "--yes")
      return usage_error(command, "unknown option " + a);
  std::vector<std::string> words;
  for (const std::string& a : args)
    if (a != "--yes") words.push_back(a);
  if (words.size() != 1) return usage_error(command, "expected one order list");
  std::vector<u32> order;
  size_t at = 0;
  const std::string& text = words[0];
  // Parses one unit per turn, so "1,0" gives {1, 0}. The last piece has no comma behind it and
  // takes the rest of the text. After a trailing comma, at equals text.size(), where substr gives
  // an empty string instead of throwing.
  while (true) {
    const size_t comma = text.find(',', at);
    u32 u = 0;
    if (!parse_below(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                     UNITS, &u))
      return usage_error(command, "the order takes unit numbers " + unit_range() +
                                      " separated by commas, e.g. 1,0");
    // A repeated unit would also fail the permutation check below, since "1,1" lacks 0, but here
    // the message can name the unit that was repeated.
    for (u32 seen : order)
      if (seen == u)
        return usage_error(command, "unit " + std::to_string(u) + " appears twice in the order");
    order.push_back(u);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (order.size() > UNITS)
    return usage_error(command, "the order names at most " + std::to_string(UNITS) + " units");
  // The units the list does not move keep their numbers, so it must be a permutation of 0..n-1.
  for (u32 k = 0; k < order.size(); ++k) {
    // "0,2" has two entries, so k takes 0 and 1, and the missing 1 refuses the list. order is
    // never empty here, because the loop above pushes a unit before it can end, so size() - 1 does
    // not wrap.
    bool found = false;
    for (u32 u : order) found |= u == k;
    if (!found)
      return usage_error(
          command, "the order must name each of units 0.." + std::to_string(order.size() - 1));
  }
  if (t.path().empty()) return EXIT_UNREACHABLE;
  if (int rc = send("reorder", t, bmic::OP_REORDER_UNITS, 0, bmic::reorder_request(order)))
    return rc;
  if (int rc = rescan_volumes("reorder", t.path())) return rc;
  // The position k is the new number and order[k] the old one: "2,0,1" makes volume 2 volume 0,
  // volume 0 volume 1 and volume 1 volume 2. The text form skips units that stay in place, so
  // "0,1" prints nothing, while JSON repeats the whole list.
  if (t.json)
    std::printf("{\"order\": [%s]}\n", list_text(order, ", ").c_str());
  else
    for (u32 k = 0; k < order.size(); ++k)
      if (order[k] != k) std::printf("volume %u is now volume %u\n", order[k], k);
  return 0;
}

// ---- split -----------------------------------------------------------------------------------

int split(const target& t, const std::vector<std::string>& args) {
  const std::string command = "split";
  bool yes = false;
  std::vector<std::string> words;
  std::vector<u32> keep;
  // -1 means that --into was not given; 0 cannot serve for that because it is a valid unit.
  long into = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes") {
      yes = true;
    } else if (a == "--keep" || a == "--into") {
      if (i + 1 >= args.size()) return usage_error(command, "missing value for " + a);
      // Moving i past the value keeps the next turn from reading it as the unit or as an option.
      const std::string& v = args[++i];
      u32 u = 0;
      if (a == "--keep" && !parse_list(v, &keep))
        return usage_error(command, "--keep takes distinct drive numbers 0..31");
      if (a == "--into") {
        if (!parse_below(v, UNITS, &u))
          return usage_error(command, "--into takes a unit " + unit_range() + ", got " + v);
        into = u;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(command, "unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 1) return usage_error(command, "expected one unit");
  u32 unit = 0;
  if (!parse_below(words[0], UNITS, &unit))
    return usage_error(command, "not a unit " + unit_range() + ": " + words[0]);
  // From here on into is not negative, which the casts to u32 below rely on.
  if (keep.empty() || into < 0) return usage_error(command, "--keep and --into are needed");
  if (static_cast<u32>(into) == unit) return usage_error(command, "--into names the unit itself");
  if (t.path().empty()) return EXIT_UNREACHABLE;
  bmic::unit_config c;
  if (int rc = read_config("split", t, unit, &c)) return rc;
  if (!c.configured) {
    std::fprintf(stderr, "zorvactl: split: there is no volume %u\n", unit);
    return EXIT_FAILED;
  }
  bmic::split_plan p;
  // The drives left after taking off parity_drives. The comparison prevents an unsigned wrap and
  // gives 0 instead, and the FT_NWAY branch tests for that 0 before dividing by it.
  const u32 primary = c.drive_count > c.parity_drives ? c.drive_count - c.parity_drives : 0;
  if (c.fault_tolerance == bmic::cfg::FT_MIRROR) {
    p.keep_level = bmic::raid_level::raid0;
  } else if (c.fault_tolerance == bmic::cfg::FT_NWAY && primary) {
    // 8 drives with parity_drives 4 give primary 4 and copies 2; 4 drives with parity_drives 3
    // give primary 1 and copies 4. More than three copies select raid1n for the kept volume;
    // otherwise two kept drives make raid1 and any other number raid10.
    const u32 copies = c.drive_count / primary;
    p.keep_level = copies > 3         ? bmic::raid_level::raid1n
                   : keep.size() == 2 ? bmic::raid_level::raid1
                                      : bmic::raid_level::raid10;
  } else {
    std::fprintf(stderr, "zorvactl: split: volume %u (RAID %s) is no mirror\n", unit,
                 c.level().c_str());
    return EXIT_FAILED;
  }
  // The volume's drives that are not in keep, in the order of the configuration. They serve the
  // question and the final message only; the request carries keep and the total count.
  std::vector<u32> leaving;
  for (u32 d : c.drives) {
    bool kept = false;
    for (u32 k : keep) kept |= k == d;
    if (!kept) leaving.push_back(d);
  }
  // The question has to wait until the configuration is read, because it names the drives that
  // leave.
  if (!confirmed(command,
                 "split volume " + words[0] + ": it keeps drives " + list_text(keep) + ", volume " +
                     std::to_string(into) + " takes drives " + list_text(leaving) + "?",
                 yes))
    return EXIT_FAILED;
  p.keep = keep;
  p.blocks = c.blocks;
  p.strip_blocks = c.strip_blocks;
  p.second_unit = static_cast<u32>(into);
  // Two calls, so that the kept volume and the split-off one each get a signature of their own.
  p.signature = new_signature();
  p.split_signature = new_signature();
  // The count before the split, with kept and leaving drives together.
  p.configured_drives = static_cast<u32>(c.drives.size());
  std::vector<u8> b = bmic::split_request(p);
  if (int rc = send("split", t, bmic::OP_SPLIT_RESYNC, unit, b)) return rc;
  if (int rc = rescan_volumes("split", t.path())) return rc;
  if (t.json)
    std::printf("{\"unit\": %u, \"second_unit\": %ld, \"kept\": [%s], \"split_off\": [%s]}\n", unit,
                into, list_text(keep, ", ").c_str(), list_text(leaving, ", ").c_str());
  else
    std::printf("volume %u split: it keeps drives %s, volume %ld has drives %s\n", unit,
                list_text(keep).c_str(), into, list_text(leaving).c_str());
  return 0;
}

}  // namespace

// Commands are matched by name and whatever matches none of the four runs split, so the caller
// must pass only the five names this function serves.
int cmd_config_change(const std::string& command, const std::string& dir, const std::string& socket,
                      const std::string& device, const std::vector<std::string>& args, bool json) {
  const target t{{dir, socket, device, {}}, json};
  if (command == "label") return label(t, args);
  if (command == "fail-drive") return fail_drive(t, args);
  if (command == "accept-media") return accept_media(t, args);
  if (command == "reorder") return reorder(t, args);
  return split(t, args);
}

}  // namespace zctl

// zorvactl create | delete | show | spare add|remove: the controller's volumes, made and read
// with SET_CONFIG, SENSE_CONFIG and SENSE_UNIT_STATUS (buffers built by tools/bmic), and the
// driver's rescan afterwards so that the SCSI host shows what changed.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "client.h"
#include "config_buffer.h"
#include "drive_list.h"
#include "progress.h"
#include "unit_replies.h"

namespace zctl {

namespace {

constexpr u32 IOCTL_REVALIDATE_VOLUMES = 0x420A;
constexpr u32 BLOCK = 512;

using device = device_socket;

// The zctl:: qualifier picks the function that takes a path; without it the name would be looked
// up here first and find this wrapper.
int read_reply(const char* what, const device& dev, u8 opcode, u32 unit, u32 length,
               std::vector<u8>* out) {
  return zctl::read_reply(what, dev.path(), opcode, unit, length, out);
}

// The unit as the controller reports it (configured false for an empty unit).
int read_unit(const char* what, const device& dev, u32 unit, bmic::unit_config* u,
              std::vector<u8>* raw = nullptr) {
  return read_controller_unit(what, dev.path(), unit, u, raw);
}

// What show adds: the unit's identity, its members' states and the recovery under way.
struct unit_detail {
  // Filled by read_detail. The has_ flags tell whether partner and surface hold an answer, so test
  // them before using either.
  bmic::unit_identity id;
  bmic::unit_status_detail st;
  std::array<u16, bmic::UNIT_MAP_DEVICES> partner{};
  bool has_partners = false;
  bmic::surface_unit surface;
  bool has_surface = false;
  // Points into this object, so the pointer must not outlive the detail.
  const bmic::surface_unit* surface_or_null() const { return has_surface ? &surface : nullptr; }
};

// Runs up to four queries for one unit and decodes each into d, reusing r as the buffer. The first
// three must succeed. The mirror map is optional and asked for only on mirrored levels, after the
// identity has told the fault tolerance.
int read_detail(const char* what, const device& dev, u32 unit, unit_detail* d) {
  std::vector<u8> r;
  if (int rc = read_reply(what, dev, bmic::OP_ID_UNIT, unit, bmic::ID_UNIT_SIZE, &r)) return rc;
  bmic::decode_identify_unit(r, &d->id);
  if (int rc = read_reply(what, dev, bmic::OP_SENSE_UNIT_STATUS, unit, bmic::UNIT_STATUS_SIZE, &r))
    return rc;
  bmic::decode_unit_status_detail(r, &d->st);
  if (int rc = read_surface_unit(what, dev.path(), unit, &d->surface, &d->has_surface)) return rc;
  if (d->id.fault_tolerance == bmic::cfg::FT_MIRROR ||
      d->id.fault_tolerance == bmic::cfg::FT_NWAY) {
    r.assign(bmic::MIRROR_PAIRS_SIZE, 0);
    u16 status = 0;
    const int rc = bmic_transfer(what, dev.path(),
                                 bmic::cdb(bmic::OP_SENSE_MIRROR_PAIRS, true, 0,
                                           bmic::MIRROR_PAIRS_SIZE, static_cast<u8>(unit)),
                                 true, &r, &status);
    // Only a lost connection ends the read here. If the controller refuses the map or it does not
    // decode, has_partners stays false and role_text falls back to a plain "mirror" or "copy".
    if (rc == EXIT_UNREACHABLE) return rc;
    d->has_partners = rc == 0 && bmic::decode_mirror_pairs(r, &d->partner);
  }
  return 0;
}

// "REBUILDING 42%" while a rebuild runs on the unit (or its other work), else the state's name.
std::string state_text(const bmic::unit_config& c, const unit_detail& d) {
  return state_with_work(d.st, work_of(c, d.st, d.surface_or_null()));
}

// The buffer is taken by value because bmic_transfer wants a pointer it can write through; the
// caller's bytes stay as they were. The unit travels in the command block, not as an argument of
// the buffer builders.
int send_config(const char* what, const device& dev, u32 unit, std::vector<u8> buffer) {
  u16 status = 0;
  return bmic_transfer(
      what, dev.path(),
      bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit)), false,
      &buffer, &status);
}

int rescan(const char* what, const device& dev) { return rescan_volumes(what, dev.path()); }

// The configuration as read at one moment. Nothing refreshes it after a change, so code that needs
// the state after a command must read again or, as spare does, edit its copy.
struct snapshot {
  bmic::controller controller;
  volume_list volumes;
  std::vector<listed_drive> drives;
};

// The order matters: reading the volumes needs the decoded controller, and listing the drives
// needs both. On an error the snapshot may be partly filled and must not be used.
int take_snapshot(const char* what, const device& dev, snapshot* s) {
  std::vector<u8> r;
  if (int rc = read_reply(what, dev, bmic::OP_ID_CTLR, 0, bmic::ID_CTLR_SIZE, &r)) return rc;
  if (!bmic::decode_controller(r, &s->controller)) {
    std::fprintf(stderr, "zorvactl: %s: a short reply\n", what);
    return EXIT_FAILED;
  }
  if (int rc = read_volumes(what, dev.path(), s->controller, &s->volumes)) return rc;
  return list_drives(what, dev.path(), s->controller, s->volumes, -1, &s->drives);
}

// "member", "spare" or "unassigned", and the unit (-1 for none).
std::pair<const char*, long> role_of(const snapshot& s, u32 drive) {
  // The first volume in list order that names the drive decides the answer, and within one volume
  // membership is tested before the spare bits. A spare shared by volumes 0 and 2 is therefore
  // reported for the one listed first.
  for (const auto& [u, c] : s.volumes) {
    for (u32 d : c.drives)
      if (d == drive) return {"member", static_cast<long>(u)};
    // The bound keeps the shift within the 32 bits of the spare map.
    if (drive < 32 && (c.spare_bits >> drive) & 1) return {"spare", static_cast<long>(u)};
  }
  return {"unassigned", -1};
}

std::string list_of(const std::vector<u32>& v) {
  std::string o;
  for (u32 d : v) {
    if (!o.empty()) o += ',';
    o += std::to_string(d);
  }
  // The dash keeps a table column from being blank when there is nothing to list.
  return o.empty() ? "-" : o;
}

std::vector<u32> bits_list(u32 bits) {
  std::vector<u32> v;
  for (u32 d = 0; d < 32; ++d)
    if ((bits >> d) & 1) v.push_back(d);
  return v;
}

std::string json_list(const std::vector<u32>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ", ";
    o += std::to_string(v[i]);
  }
  return o + "]";
}

// Drives configured once the change is made: every member and spare of every volume, plus `more`.
u32 configured_after(const snapshot& s, const std::vector<u32>& more) {
  // Collected as a bit map so that a drive used by several volumes counts once. Volumes on 0,1,2
  // and on 0,1 with spare 3, and more = {3,4}, set bits 0 to 4 and give 5. Drives from 32 up are
  // not counted.
  u32 bits = 0;
  for (const auto& [u, c] : s.volumes) {
    for (u32 d : c.drives)
      if (d < 32) bits |= 1u << d;
    bits |= c.spare_bits;
  }
  for (u32 d : more)
    if (d < 32) bits |= 1u << d;
  return static_cast<u32>(__builtin_popcount(bits));
}

}  // namespace

// Appends to *out without clearing it, so an option given twice adds to the first list, and the
// duplicate test covers both. After a false return *out may hold the items before the bad one.
// Nothing is accepted as an empty list.
bool parse_list(const std::string& text, std::vector<u32>* out) {
  size_t at = 0;
  // The comparison is <= so that the text after a trailing comma is looked at too: in "0,1," the
  // last item starts at 4, the size of the text, is empty and gets refused. Empty text fails the
  // same way.
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const std::string item =
        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    u64 v = 0;
    // The digit test runs before parse_number, so signs, blanks and prefixes are refused whatever
    // that function accepts.
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
        !parse_number(item, &v) || v >= bmic::CONFIG_DRIVES)
      return false;
    for (u32 d : *out)
      if (d == v) return false;
    out->push_back(static_cast<u32>(v));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out->empty();
}

// A destructive command goes on after a yes on a terminal, or with --yes; without a terminal
// and without --yes it is refused.
bool confirmed(const std::string& command, const std::string& question, bool yes) {
  if (yes) return true;
  if (!::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "zorvactl: %s: standard input is not a terminal: confirm with --yes\n",
                 command.c_str());
    return false;
  }
  // The question goes to stderr, which keeps stdout clear for the JSON or the result line.
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  char line[16] = {};
  // End of input counts as no. Otherwise the first character alone decides, so "yes" and "Y" both
  // agree and an empty line declines.
  if (!std::fgets(line, sizeof line, stdin)) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

u32 new_signature() {
  std::random_device rd;
  // Zero is drawn again, so a caller never gets 0.
  u32 s = 0;
  while (s == 0) s = rd();
  return s;
}

// What the level needs of its drive count, or null when the count suits it.
const char* drive_count_problem(bmic::raid_level level, size_t n) {
  switch (level) {
    case bmic::raid_level::raid0:
      return nullptr;
    case bmic::raid_level::raid1:
      return n == 2 ? nullptr : "RAID 1 takes two drives (use --level 10 for more)";
    case bmic::raid_level::raid10:
      return n % 2 == 0 ? nullptr : "RAID 1+0 takes an even number of drives";
    case bmic::raid_level::raid1n:
      return n % 3 == 0 ? nullptr : "a 3-way mirror (1n) takes a multiple of three drives";
    case bmic::raid_level::raid5:
      return n >= 3 ? nullptr : "RAID 5 takes at least three drives";
  }
  return nullptr;
}

// The volume's blocks at most with `room` blocks on each of n drives (the controller rounds to
// whole strips, so it may take a little less).
u64 usable_blocks(bmic::raid_level level, size_t n, u64 room) {
  switch (level) {
    case bmic::raid_level::raid0:
      return room * n;
    case bmic::raid_level::raid1:
      return room;
    case bmic::raid_level::raid10:
      return room * (n / 2);
    case bmic::raid_level::raid1n:
      return room * (n / 3);
    case bmic::raid_level::raid5:
      return room * (n - 1);
  }
  return 0;
}

namespace {

// ---- create --------------------------------------------------------------------------------

const listed_drive* find_drive(const snapshot& s, u32 drive) {
  for (const listed_drive& l : s.drives)
    if (l.d.number == drive) return &l;
  return nullptr;
}

bool shares_a_drive(const bmic::unit_config& c, const std::vector<u32>& drives) {
  // Looks at members only. A drive that is merely a spare of the volume does not count as holding
  // its data.
  for (u32 a : c.drives)
    for (u32 b : drives)
      if (a == b) return true;
  return false;
}

// The first block on the drives past every volume that holds data on one of them, rounded up to
// a MiB.
u64 first_free_block(const snapshot& s, const std::vector<u32>& drives) {
  // 2048 blocks of 512 bytes. An end at 10000 becomes (10000 + 2047) / 2048 = 5, times 2048 =
  // 10240; an end already on a multiple stays, and drives without data start at 0.
  constexpr u64 ALIGN = (1u << 20) / BLOCK;
  u64 end = 0;
  for (const auto& [u, c] : s.volumes)
    if (shares_a_drive(c, drives)) end = std::max(end, c.offset_to_data + c.blocks_per_drive);
  return (end + ALIGN - 1) / ALIGN * ALIGN;
}

// Blocks each of the drives has from `first` to the area the controller keeps at their end.
u64 room_on(const snapshot& s, const std::vector<u32>& drives, u64 first) {
  // Starts at the largest value so that the first drive sets it; the smallest drive then decides
  // for the whole set. With an empty list that start value would survive, hence the test at the
  // return.
  u64 room = ~u64{0};
  for (u32 d : drives) {
    const listed_drive* l = find_drive(s, d);
    // An unknown drive counts as having no blocks, which brings the room of the whole set to 0.
    const u64 blocks = l ? l->d.blocks : 0;
    room = std::min(
        room, blocks > first + bmic::RESERVED_BLOCKS ? blocks - first - bmic::RESERVED_BLOCKS : 0);
  }
  return drives.empty() ? 0 : room;
}


// Works in stages: parse, check against a snapshot, place the data, choose the unit, ask, send,
// rescan and read back. Everything up to the question only reads, so a refusal at any of those
// stages leaves the controller's configuration as it was.
int create(const device& dev, const std::vector<std::string>& args, bool json) {
  const std::string command = "create";
  bmic::volume_plan plan;
  bool have_level = false, yes = false;
  long unit = -1;
  long long offset = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes") {
      yes = true;
      continue;
    }
    // Every option but --yes takes a value, so a last argument standing alone is an error, whether
    // it is an option or a stray word.
    if (i + 1 >= args.size())
      return usage_error(command,
                         a[0] == '-' ? "missing value for " + a : "unexpected argument " + a);
    const std::string& v = args[++i];
    u64 n = 0;
    if (a == "--level") {
      if (!bmic::parse_raid_level(v, &plan.level))
        return usage_error(command, "--level takes 0, 1, 10, 1n or 5, got " + v);
      have_level = true;
    } else if (a == "--drives") {
      if (!parse_list(v, &plan.drives))
        return usage_error(command, "--drives takes distinct drive numbers 0..31, e.g. 0,1,2");
    } else if (a == "--spares") {
      if (!parse_list(v, &plan.spares))
        return usage_error(command, "--spares takes distinct drive numbers 0..31");
    } else if (a == "--strip-kib") {
      if (!parse_number(v, &n) || n == 0 || n * 2 > 0xFFFF)
        return usage_error(command, "--strip-kib takes a size in KiB, got " + v);
      // Two 512-byte blocks make a KiB: --strip-kib 256 is stored as 512.
      plan.strip_blocks = static_cast<u32>(n * 2);
    } else if (a == "--size") {
      if (!parse_number(v, &n) || n == 0)
        return usage_error(command, "--size takes a block count, got " + v);
      plan.blocks = n;
    } else if (a == "--unit") {
      if (!parse_unit(v, &unit))
        return usage_error(command, "--unit takes a unit " + unit_range() + ", got " + v);
    } else if (a == "--offset") {
      if (!parse_number(v, &n))
        return usage_error(command, "--offset takes a block number, got " + v);
      offset = static_cast<long long>(n);
    } else {
      return usage_error(command, "unknown option " + a);
    }
  }
  // The level and the drives are checked together after the loop because the options may come in
  // any order.
  if (!have_level || plan.drives.empty())
    return usage_error(command, "--level and --drives are needed");
  if (const char* why = drive_count_problem(plan.level, plan.drives.size()))
    return usage_error(command, why);
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  snapshot s;
  if (int rc = take_snapshot("create", dev, &s)) return rc;
  // A unit asked for by number must be empty; there is no way to replace a volume here.
  for (const auto& v : s.volumes)
    if (unit >= 0 && v.first == static_cast<u32>(unit)) {
      std::fprintf(stderr,
                   "zorvactl: create: unit %ld holds a volume already (zorvactl show %ld)\n", unit,
                   unit);
      return EXIT_FAILED;
    }
  // Spares must be present just like members, and the same list feeds the count of configured
  // drives further down.
  std::vector<u32> all = plan.drives;
  all.insert(all.end(), plan.spares.begin(), plan.spares.end());
  for (u32 d : all) {
    const listed_drive* l = find_drive(s, d);
    if (!l || !l->d.present) {
      std::fprintf(stderr, "zorvactl: create: drive %u is %s (zorvactl drives)\n", d,
                   l ? "MISSING" : "not there");
      return EXIT_FAILED;
    }
  }
  // After the data the members hold already, unless told where.
  plan.offset_blocks = offset >= 0 ? static_cast<u64>(offset) : first_free_block(s, plan.drives);
  const u64 room = room_on(s, plan.drives, plan.offset_blocks);
  const u64 fits = usable_blocks(plan.level, plan.drives.size(), room);
  // Without --offset, no room means that the drives are full. With --offset the request goes on
  // even when fits is 0, as the size test below is skipped then too, and the controller gives the
  // answer.
  if (offset < 0 && fits == 0) {
    std::fprintf(stderr, "zorvactl: create: no space is left on drives %s (zorvactl show)\n",
                 list_of(plan.drives).c_str());
    return EXIT_FAILED;
  }
  if (fits && plan.blocks > fits) {
    std::fprintf(stderr,
                 "zorvactl: create: --size %llu is more than drives %s hold from block %llu on "
                 "(%llu blocks, %s)\n",
                 static_cast<unsigned long long>(plan.blocks), list_of(plan.drives).c_str(),
                 static_cast<unsigned long long>(plan.offset_blocks),
                 static_cast<unsigned long long>(fits), bmic::binary_size(fits * BLOCK).c_str());
    return EXIT_FAILED;
  }
  if (unit < 0) {
    // Picks the lowest free number: with volumes 0, 1 and 3 the new one becomes 2. The loop ends
    // as soon as unit is set.
    for (u32 u = 0; u < UNITS && unit < 0; ++u) {
      bool used = false;
      for (const auto& v : s.volumes) used |= v.first == u;
      if (!used) unit = static_cast<long>(u);
    }
    if (unit < 0) {
      std::fprintf(stderr, "zorvactl: create: every unit %s holds a volume\n",
                   unit_range().c_str());
      return EXIT_FAILED;
    }
  }
  // A member is busy when it has any role already. A spare is busy only when it is a member
  // somewhere, since one drive may be a spare of several volumes. The first list may name drives
  // with room to share, so this leads to a question and not to a refusal.
  std::vector<u32> busy;
  for (u32 d : plan.drives)
    if (role_of(s, d).second >= 0) busy.push_back(d);
  for (u32 d : plan.spares)
    if (role_of(s, d).first == std::string("member")) busy.push_back(d);
  if (!busy.empty() &&
      !confirmed(command,
                 "drives " + list_of(busy) + " already hold a configuration; create volume " +
                     std::to_string(unit) + " on them?",
                 yes))
    return EXIT_FAILED;
  // The snapshot does not contain the new volume, so its members and spares are passed along;
  // drives in use already are not counted twice.
  plan.configured_drives = configured_after(s, all);
  plan.signature = new_signature();
  if (int rc = send_config("create", dev, static_cast<u32>(unit), bmic::create_buffer(plan)))
    return rc;
  // From here on the volume exists on the controller. An error from the rescan or from the read
  // after it makes the command fail without undoing the creation.
  if (int rc = rescan("create", dev)) return rc;
  bmic::unit_config c;
  // Read back so that the output gives what the controller made of the request, such as a size
  // rounded to whole strips, and not the plan.
  if (int rc = read_unit("create", dev, static_cast<u32>(unit), &c)) return rc;
  if (json) {
    std::printf("{\"unit\": %ld, \"level\": %s, \"blocks\": %llu, \"state\": %s}\n", unit,
                json_string(c.level()).c_str(), static_cast<unsigned long long>(c.blocks),
                json_string(bmic::volume_state_name(c.state)).c_str());
  } else {
    std::printf("volume %ld created: RAID %s, %s on drives %s, %s\n", unit, c.level().c_str(),
                bmic::binary_size(c.blocks * BLOCK).c_str(), list_of(c.drives).c_str(),
                bmic::volume_state_name(c.state));
  }
  return 0;
}

// ---- drive sets ----------------------------------------------------------------------------

// The volumes that share one set of members, and the space each of those drives has left after
// the last of them (what `create --drives` on the set gets).
struct drive_set {
  std::vector<u32> drives, volumes;
  u64 free_blocks = 0;
};

// Groups in a first pass and measures in a second. The free space depends on every volume that
// touches a drive, including those of other sets: with sets 0,1 and 1,2 a volume on the second
// also moves the start for the first.
std::vector<drive_set> drive_sets_of(const snapshot& s) {
  std::vector<drive_set> sets;
  for (const auto& [u, c] : s.volumes) {
    std::vector<u32> members = c.drives;
    // Sorted so that volumes listing the same drives in a different order land in one set. It
    // sorts a copy, as the order in c.drives is the position of each member.
    std::sort(members.begin(), members.end());
    auto it = std::find_if(sets.begin(), sets.end(),
                           [&](const drive_set& d) { return d.drives == members; });
    // insert returns the place of the new set, so the next line works the same for a found set and
    // a new one.
    if (it == sets.end()) it = sets.insert(sets.end(), drive_set{members, {}, 0});
    it->volumes.push_back(u);
  }
  for (drive_set& d : sets) d.free_blocks = room_on(s, d.drives, first_free_block(s, d.drives));
  return sets;
}

// ---- delete --------------------------------------------------------------------------------

int remove_volume(const device& dev, const std::vector<std::string>& args, bool json) {
  const std::string command = "delete";
  bool yes = false;
  std::string unit_text;
  for (const std::string& a : args) {
    if (a == "--yes")
      yes = true;
    else if (a[0] == '-')
      return usage_error(command, "unknown option " + a);
    else if (unit_text.empty())
      unit_text = a;
    else
      return usage_error(command, "expected one unit, got " + unit_text + " and " + a);
  }
  long unit = 0;
  if (unit_text.empty()) return usage_error(command, "the unit is missing");
  if (!parse_unit(unit_text, &unit))
    return usage_error(command, "not a unit " + unit_range() + ": " + unit_text);
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  bmic::unit_config c;
  if (int rc = read_unit("delete", dev, static_cast<u32>(unit), &c)) return rc;
  if (!c.configured) {
    std::fprintf(stderr, "zorvactl: delete: there is no volume %llu\n",
                 static_cast<unsigned long long>(unit));
    return EXIT_FAILED;
  }
  if (!confirmed(command,
                 "delete volume " + unit_text + " (RAID " + c.level() + ", " +
                     bmic::binary_size(c.blocks * BLOCK) + ") and everything on it?",
                 yes))
    return EXIT_FAILED;
  // Once this is accepted the volume is gone. A failing rescan still returns an error, and the
  // line that confirms the deletion is then not printed.
  if (int rc =
          send_config("delete", dev, static_cast<u32>(unit), bmic::delete_buffer(new_signature())))
    return rc;
  if (int rc = rescan("delete", dev)) return rc;
  if (json)
    std::printf("{\"unit\": %llu, \"deleted\": true}\n", static_cast<unsigned long long>(unit));
  else
    std::printf("volume %llu deleted\n", static_cast<unsigned long long>(unit));
  return 0;
}

// ---- show ----------------------------------------------------------------------------------

// A member's role in its volume: the copy it mirrors (RAID 1, 1+0), its mirror group (N-way),
// or plain data (RAID 0) and a share of data and parity (RAID 5).
std::string role_text(const bmic::unit_config& c, const unit_detail& d, u32 drive) {
  if (c.level() == "1" || c.level() == "10") {
    // An entry that names the drive itself is not shown as a partner; the text is then just
    // "mirror".
    if (d.has_partners && drive < bmic::UNIT_MAP_DEVICES && d.partner[drive] != drive)
      return "mirror of " + std::to_string(d.partner[drive]);
    return "mirror";
  }
  if (c.level() == "1n") {
    if (d.has_partners && drive < bmic::UNIT_MAP_DEVICES)
      return "copy in group " + std::to_string(d.partner[drive]);
    return "copy";
  }
  if (c.level() == "5") return "data and parity";
  return "data";
}

// OK, FAILED, REBUILDING with its percentage, OFFLINE.
std::string member_state(const unit_detail& d, u32 drive) {
  const bmic::unit_status_detail& st = d.st;
  // The order ranks the states: a drive whose rebuilding and failed bits are both set shows as
  // REBUILDING with its percentage, and FAILED hides OFFLINE.
  if (st.bit(st.rebuilding, drive)) return "REBUILDING " + std::to_string(st.percent[drive]) + "%";
  if (st.bit(st.failed, drive)) return "FAILED";
  if (st.bit(st.offline, drive)) return "OFFLINE";
  return "OK";
}

struct spare_line {
  u32 drive;
  bool active;
  long serves;  // the member an active spare stands in for, -1 when none
};

// Joins two sources: the assignment from the configuration and the activity from the unit's
// status. A drive active in the status is listed even when the configuration does not assign it.
std::vector<spare_line> spares_of(const bmic::unit_config& c, const unit_detail& d) {
  std::vector<spare_line> out;
  for (u32 k = 0; k < bmic::UNIT_MAP_DEVICES; ++k) {
    const bool assigned = (c.spare_bits >> k) & 1, active = d.st.bit(d.st.active_spares, k);
    if (assigned || active)
      out.push_back({k, active, active ? static_cast<long>(d.st.spare_serves[k]) : -1});
  }
  return out;
}

std::string identifier_text(u32 id) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", id);
  return b;
}

// The keys of the volume listing first (scripts read them), then the detail.
void print_volume_json(u32 u, const bmic::unit_config& c, const unit_detail& d) {
  const bmic::unit_status_detail& st = d.st;
  std::printf(
      "{\"unit\": %u, \"level\": %s, \"state\": %s, \"blocks\": %llu, \"size_bytes\": %llu, "
      "\"strip_blocks\": %u, \"strip_kib\": %u, \"members\": %s, \"spares\": %s, \"failed\": %s, "
      "\"offset_blocks\": %llu, ",
      u, json_string(c.level()).c_str(), json_string(bmic::volume_state_name(st.state)).c_str(),
      static_cast<unsigned long long>(c.blocks), static_cast<unsigned long long>(c.blocks * BLOCK),
      c.strip_blocks, c.strip_blocks / 2u, json_list(c.drives).c_str(),
      json_list(bits_list(c.spare_bits)).c_str(), json_list(bits_list(c.failed_bits)).c_str(),
      static_cast<unsigned long long>(c.offset_to_data));
  std::printf("\"label\": %s, \"identifier\": %u, \"wwid\": %s, ", json_string(d.id.label).c_str(),
              d.id.volume_identifier,
              json_string(hex(std::vector<u8>(d.id.wwid.begin(), d.id.wwid.end()))).c_str());
  std::printf("\"progress\": %s, ", work_json(work_of(c, st, d.surface_or_null())).c_str());
  std::printf("\"member_detail\": [");
  for (size_t i = 0; i < c.drives.size(); ++i) {
    const u32 drive = c.drives[i];
    std::printf(
        "%s{\"position\": %zu, \"drive\": %u, \"role\": %s, \"state\": %s, \"percent\": %u}",
        i ? ", " : "", i, drive, json_string(role_text(c, d, drive)).c_str(),
        json_string(member_state(d, drive)).c_str(),
        drive < bmic::UNIT_MAP_DEVICES ? st.percent[drive] : 0u);
  }
  std::printf("], \"spare_detail\": [");
  const std::vector<spare_line> spares = spares_of(c, d);
  for (size_t i = 0; i < spares.size(); ++i)
    std::printf("%s{\"drive\": %u, \"active\": %s, \"serves\": %s, \"state\": %s}", i ? ", " : "",
                spares[i].drive, spares[i].active ? "true" : "false",
                spares[i].serves < 0 ? "null" : std::to_string(spares[i].serves).c_str(),
                json_string(spares[i].active ? member_state(d, spares[i].drive) : "READY").c_str());
  std::printf("]}");
}

// One volume in full: its identity, state and progress, then a line per member and spare.
int show_volume(const device& dev, u32 unit, bool json) {
  bmic::unit_config c;
  if (int rc = read_unit("show", dev, unit, &c)) return rc;
  if (!c.configured) {
    std::fprintf(stderr, "zorvactl: show: there is no volume %u\n", unit);
    return EXIT_FAILED;
  }
  unit_detail d;
  if (int rc = read_detail("show", dev, unit, &d)) return rc;
  if (json) {
    std::printf("{\"volume\": ");
    print_volume_json(unit, c, d);
    std::printf("}\n");
    return 0;
  }
  const bmic::unit_status_detail& st = d.st;
  std::printf("%-12s %u\n", "Volume", unit);
  std::printf("%-12s %s\n", "Label", d.id.label.empty() ? "-" : d.id.label.c_str());
  std::printf("%-12s %s\n", "Identifier", identifier_text(d.id.volume_identifier).c_str());
  std::printf("%-12s %s\n", "WWID",
              hex(std::vector<u8>(d.id.wwid.begin(), d.id.wwid.end())).c_str());
  std::printf("%-12s RAID %s\n", "Level", c.level().c_str());
  std::printf("%-12s %s (%llu blocks)\n", "Size", bmic::binary_size(c.blocks * BLOCK).c_str(),
              static_cast<unsigned long long>(c.blocks));
  // Left out for RAID 1; the volume table shows a dash there for the same level.
  if (c.level() != "1") std::printf("%-12s %u KiB\n", "Strip", c.strip_blocks / 2u);
  std::printf("%-12s %s\n", "State", state_text(c, d).c_str());
  const background_work w = work_of(c, st, d.surface_or_null());
  // The first case that fits wins, from the most exact to the least: blocks done of a total,
  // blocks left, then a percentage or a waiting note for an initialisation, and last the bare fact
  // that a scan runs. With no work under way the line is missing.
  if (w.counted)
    std::printf("%-12s %s: %llu of %llu blocks done\n", "Progress", work_label(w.kind),
                static_cast<unsigned long long>(w.blocks_done),
                static_cast<unsigned long long>(w.blocks_total));
  else if (w.kind != work_kind::none && w.blocks_left != 0)
    std::printf("%-12s %s: %llu blocks left\n", "Progress", work_label(w.kind),
                static_cast<unsigned long long>(w.blocks_left));
  else if (w.kind == work_kind::initialise)
    std::printf("%-12s %s: %s\n", "Progress", work_label(w.kind),
                w.percent >= 0 ? (std::to_string(w.percent) + "% done").c_str()
                               : "waiting for the host to be idle");
  else if (w.kind == work_kind::scan)
    std::printf("%-12s %s: a verification pass runs\n", "Progress", work_label(w.kind));
  std::printf("\n%-8s  %-5s  %-18s  %s\n", "POSITION", "DRIVE", "ROLE", "STATE");
  for (size_t i = 0; i < c.drives.size(); ++i)
    std::printf("%-8zu  %-5u  %-18s  %s\n", i, c.drives[i], role_text(c, d, c.drives[i]).c_str(),
                member_state(d, c.drives[i]).c_str());
  // Spares have no position in the volume, so that column holds a dash.
  for (const spare_line& sp : spares_of(c, d)) {
    const std::string role = sp.active ? "spare for " + std::to_string(sp.serves) : "spare";
    std::printf("%-8s  %-5u  %-18s  %s\n", "-", sp.drive, role.c_str(),
                sp.active ? member_state(d, sp.drive).c_str() : "READY");
  }
  return 0;
}

int show(const device& dev, const std::vector<std::string>& args, bool json) {
  // Stays -1 until a unit is parsed, which also makes the test for a second unit possible.
  long only = -1;
  for (const std::string& a : args) {
    if (a == "--json")
      json = true;
    else if (a[0] == '-')
      return usage_error("show", "unknown option " + a);
    else if (only >= 0)
      return usage_error("show",
                         "expected at most one unit, got " + std::to_string(only) + " and " + a);
    else if (!parse_unit(a, &only))
      return usage_error("show", "not a unit " + unit_range() + ": " + a);
  }
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  if (only >= 0) return show_volume(dev, static_cast<u32>(only), json);
  snapshot s;
  if (int rc = take_snapshot("show", dev, &s)) return rc;
  // Runs parallel to s.volumes: details[i] belongs to s.volumes[i]. It is filled completely before
  // anything is printed, so a failing read cannot cut the JSON short.
  std::vector<unit_detail> details(s.volumes.size());
  for (size_t i = 0; i < s.volumes.size(); ++i)
    if (int rc = read_detail("show", dev, s.volumes[i].first, &details[i])) return rc;
  if (json) {
    std::printf(
        "{\"controller\": {\"product\": %s, \"configured_volumes\": %u, "
        "\"configuration_signature\": %u}, ",
        json_string(s.controller.product).c_str(), s.controller.configured_volumes,
        s.controller.configuration_signature);
    std::printf("\"volumes\": [");
    for (size_t i = 0; i < s.volumes.size(); ++i) {
      if (i) std::printf(", ");
      print_volume_json(s.volumes[i].first, s.volumes[i].second, details[i]);
    }
    std::printf("], \"drives\": [");
    for (size_t i = 0; i < s.drives.size(); ++i) {
      const bmic::physical_drive& d = s.drives[i].d;
      // A unit of -1 marks an unassigned drive and becomes null in the JSON.
      const auto [role, unit] = role_of(s, d.number);
      std::printf(
          "%s{\"drive\": %u, \"blocks\": %llu, \"state\": %s, \"role\": %s, \"unit\": %s, "
          "\"slot\": %s}",
          i ? ", " : "", d.number, static_cast<unsigned long long>(d.blocks),
          json_string(s.drives[i].state).c_str(), json_string(role).c_str(),
          unit < 0 ? "null" : std::to_string(unit).c_str(),
          s.drives[i].slot.empty() ? "null" : json_string(s.drives[i].slot).c_str());
    }
    std::printf("], \"drive_sets\": [");
    const std::vector<drive_set> sets = drive_sets_of(s);
    for (size_t i = 0; i < sets.size(); ++i)
      std::printf("%s{\"drives\": %s, \"volumes\": %s, \"free_blocks_per_drive\": %llu}",
                  i ? ", " : "", json_list(sets[i].drives).c_str(),
                  json_list(sets[i].volumes).c_str(),
                  static_cast<unsigned long long>(sets[i].free_blocks));
    std::printf("], \"spares\": [");
    // A flag and not an index, since the commas run across two nested loops. A drive that is a
    // spare of two volumes gives two entries, one for each unit.
    bool first = true;
    for (const auto& [u, c] : s.volumes)
      for (u32 d : bits_list(c.spare_bits)) {
        std::printf("%s{\"drive\": %u, \"unit\": %u}", first ? "" : ", ", d, u);
        first = false;
      }
    std::printf("]}\n");
    return 0;
  }
  std::printf("%-4s  %-5s  %10s  %10s  %8s  %-16s  %-16s  %-8s  %s\n", "UNIT", "LEVEL", "SIZE",
              "OFFSET", "STRIP", "STATE", "MEMBERS", "FAILED", "SPARES");
  for (size_t i = 0; i < s.volumes.size(); ++i) {
    const auto& [u, c] = s.volumes[i];
    const std::string strip = c.level() == "1" ? "-" : std::to_string(c.strip_blocks / 2u) + " KiB";
    std::printf("%-4u  %-5s  %10s  %10s  %8s  %-16s  %-16s  %-8s  %s\n", u, c.level().c_str(),
                bmic::binary_size(c.blocks * BLOCK).c_str(),
                bmic::binary_size(c.offset_to_data * BLOCK).c_str(), strip.c_str(),
                state_text(c, details[i]).c_str(), list_of(c.drives).c_str(),
                list_of(bits_list(c.failed_bits)).c_str(),
                list_of(bits_list(c.spare_bits)).c_str());
  }
  // The lists of drive sets and drives still follow the right path when no volume exists: the set
  // table is dropped, the drive table is printed.
  if (s.volumes.empty()) std::printf("(no volumes)\n");
  const std::vector<drive_set> sets = drive_sets_of(s);
  if (!sets.empty()) std::printf("\n%-16s  %-10s  %s\n", "DRIVE SET", "VOLUMES", "FREE PER DRIVE");
  for (const drive_set& set : sets)
    std::printf("%-16s  %-10s  %s\n", list_of(set.drives).c_str(), list_of(set.volumes).c_str(),
                bmic::binary_size(set.free_blocks * BLOCK).c_str());
  std::printf("\n%-5s  %-4s  %10s  %-10s  %s\n", "DRIVE", "SLOT", "SIZE", "STATE", "ROLE");
  for (const listed_drive& l : s.drives) {
    const bmic::physical_drive& d = l.d;
    const auto [role, unit] = role_of(s, d.number);
    std::string r = unit < 0 ? role : std::string(role) + " of " + std::to_string(unit);
    // The size uses the drive's own block size, while volume sizes count in BLOCK. A drive that is
    // not present shows a dash.
    std::printf("%-5u  %-4s  %10s  %-10s  %s\n", d.number, l.slot.empty() ? "-" : l.slot.c_str(),
                d.present ? bmic::binary_size(d.blocks * d.block_size).c_str() : "-",
                l.state.c_str(), r.c_str());
  }
  return 0;
}

// ---- spare add|remove ----------------------------------------------------------------------

int spare(const device& dev, const std::string& verb, const std::vector<std::string>& args,
          bool json) {
  const std::string command = "spare " + verb;
  if (args.size() != 2) return usage_error(command, "expected a unit and a drive list");
  long unit = 0;
  std::vector<u32> drives;
  if (!parse_unit(args[0], &unit))
    return usage_error(command, "not a unit " + unit_range() + ": " + args[0]);
  if (!parse_list(args[1], &drives)) return usage_error(command, "not a drive list: " + args[1]);
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  snapshot s;
  if (int rc = take_snapshot(command.c_str(), dev, &s)) return rc;
  bmic::unit_config c;
  std::vector<u8> raw;
  if (int rc = read_unit(command.c_str(), dev, static_cast<u32>(unit), &c, &raw)) return rc;
  if (!c.configured) {
    std::fprintf(stderr, "zorvactl: %s: there is no volume %llu\n", command.c_str(),
                 static_cast<unsigned long long>(unit));
    return EXIT_FAILED;
  }
  // Starts from the present spares, so both verbs change the given drives only. Spare 3 is 0x08;
  // adding 4 makes 0x18, and removing 3 from that leaves 0x10. Adding a drive that is a spare
  // already changes nothing.
  u32 bits = c.spare_bits;
  for (u32 d : drives) {
    if (verb == "add")
      bits |= 1u << d;
    else if (!((bits >> d) & 1)) {
      // One wrong drive refuses the whole list; nothing has been sent at this point, so no part of
      // it takes effect.
      std::fprintf(stderr, "zorvactl: %s: drive %u is no spare of volume %llu\n", command.c_str(),
                   d, static_cast<unsigned long long>(unit));
      return EXIT_FAILED;
    } else {
      bits &= ~(1u << d);
    }
  }
  bmic::set_spares(raw, bits);
  // The snapshot still holds the old spares. It is brought up to date before the count, or a
  // removed drive would be counted and an added one missed.
  for (auto& v : s.volumes)
    if (v.first == unit) v.second.spare_bits = bits;
  const u32 count = configured_after(s, {});
  // The count comes from a 32-bit map and is 32 at most, so it fits the first byte and the second
  // is cleared.
  raw[bmic::cfg::CONTROLLER_DRIVES] = static_cast<u8>(count);
  raw[bmic::cfg::CONTROLLER_DRIVES + 1] = 0;
  if (int rc = send_config(command.c_str(), dev, static_cast<u32>(unit), raw)) return rc;
  if (json)
    std::printf("{\"unit\": %llu, \"spares\": %s}\n", static_cast<unsigned long long>(unit),
                json_list(bits_list(bits)).c_str());
  else
    std::printf("volume %llu spares: %s\n", static_cast<unsigned long long>(unit),
                list_of(bits_list(bits)).c_str());
  return 0;
}

}  // namespace

// Goes to the driver through an ioctl request instead of a command to the controller. A failed
// exchange is EXIT_UNREACHABLE; otherwise the driver's reply decides the exit code.
int rescan_volumes(const char* what, const std::string& path) {
  mgmt::request rq;
  rq.kind = mgmt::IOCTL;
  rq.number = IOCTL_REVALIDATE_VOLUMES;
  mgmt::reply rp;
  if (!exchange(path, rq, &rp)) return EXIT_UNREACHABLE;
  return report_status(what, rp);
}

// The spare commands arrive as one string with a space in it. The last line takes every other
// command as "spare remove", so the caller must pass only names that belong here, and a new
// command needs its test above that line.
int cmd_volumes(const std::string& command, const std::string& dir, const std::string& socket,
                const std::string& device_name, const std::vector<std::string>& args, bool json) {
  const device dev{dir, socket, device_name, {}};
  if (command == "create") return create(dev, args, json);
  if (command == "delete") return remove_volume(dev, args, json);
  if (command == "show") return show(dev, args, json);
  if (command == "spare add") return spare(dev, "add", args, json);
  return spare(dev, "remove", args, json);
}

}  // namespace zctl

// zorvactl expand U --drives LIST | migrate U --level L [--strip-kib N]: a volume grown onto more
// drives, or moved to another RAID level or strip size, with its data kept: the new layout goes
// to the controller with SET_CONFIG, which moves the data window by window while the volume stays
// online; the command then follows the move as `wait U` does. The volume keeps the blocks it uses
// on each drive, so a change never reaches into the space of the volumes after it; a change that
// would leave the volume smaller than it is is refused before the controller hears of it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "config_buffer.h"
#include "drive_list.h"

namespace zctl {

namespace {

constexpr u64 BLOCK_BYTES = 512;

}  // namespace

int cmd_expand(const std::string& command, const std::string& dir, const std::string& socket,
               const std::string& device, const std::vector<std::string>& args, bool json) {
  const bool grow = command == "expand";
  long unit = -1;
  std::vector<u32> added;
  bmic::raid_level level = bmic::raid_level::raid0;
  bool have_level = false;
  u32 strip_blocks = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool valued = a == "--drives" || a == "--level" || a == "--strip-kib";
    if (valued && i + 1 >= args.size()) return usage_error(command, "missing value for " + a);
    if (grow && a == "--drives") {
      if (!parse_list(args[++i], &added) || added.empty())
        return usage_error(command, "--drives takes distinct drive numbers 0..31, e.g. 3,4");
    } else if (!grow && a == "--level") {
      if (!bmic::parse_raid_level(args[++i], &level))
        return usage_error(command, "--level takes 0, 1, 10, 1n or 5, got " + args[i]);
      have_level = true;
    } else if (!grow && a == "--strip-kib") {
      u64 n = 0;
      if (!parse_number(args[++i], &n) || n == 0 || n * 2 > 0xFFFF)
        return usage_error(command, "--strip-kib takes a size in KiB, got " + args[i]);
      strip_blocks = static_cast<u32>(n * 2);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(command, "unknown option " + a);
    } else if (unit >= 0) {
      return usage_error(command, "expected one unit, got " + std::to_string(unit) + " and " + a);
    } else if (!parse_unit(a, &unit)) {
      return usage_error(command, "not a unit " + unit_range() + ": " + a);
    }
  }
  if (unit < 0) return usage_error(command, "the unit is missing");
  if (grow && added.empty()) return usage_error(command, "--drives is needed");
  if (!grow && !have_level) return usage_error(command, "--level is needed");
  const device_socket dev{dir, socket, device, {}};
  if (dev.path().empty()) return EXIT_UNREACHABLE;
  const u32 u = static_cast<u32>(unit);
  bmic::unit_config c;
  if (int rc = read_controller_unit(command.c_str(), dev.path(), u, &c)) return rc;
  if (!c.configured) {
    std::fprintf(stderr, "zorvactl: %s: there is no volume %u\n", command.c_str(), u);
    return EXIT_FAILED;
  }
  bmic::raid_level current = bmic::raid_level::raid0;
  if (!bmic::parse_raid_level(c.level(), &current)) {
    std::fprintf(stderr, "zorvactl: %s: volume %u has a RAID level this tool cannot change\n",
                 command.c_str(), u);
    return EXIT_FAILED;
  }
  bmic::volume_plan plan;
  plan.level = grow ? current : level;
  plan.drives = c.drives;
  for (u32 d : added) {
    if (std::find(c.drives.begin(), c.drives.end(), d) != c.drives.end())
      return usage_error(command, "drive " + std::to_string(d) + " is a member of volume " +
                                      std::to_string(u) + " already");
    plan.drives.push_back(d);
  }
  if (const char* why = drive_count_problem(plan.level, plan.drives.size()))
    return usage_error(command, why);
  plan.strip_blocks = strip_blocks ? strip_blocks : (c.strip_blocks ? c.strip_blocks : 128);
  plan.offset_blocks = c.offset_to_data;
  plan.blocks = usable_blocks(plan.level, plan.drives.size(), c.blocks_per_drive);
  if (plan.blocks < c.blocks) {
    std::fprintf(stderr,
                 "zorvactl: %s: RAID %s on drives %s holds %s, less than volume %u's %s; add "
                 "drives first (zorvactl expand)\n",
                 command.c_str(), grow ? c.level().c_str() : bmic::raid_level_name(level),
                 list_text(plan.drives).c_str(), bmic::binary_size(plan.blocks * BLOCK_BYTES).c_str(),
                 u, bmic::binary_size(c.blocks * BLOCK_BYTES).c_str());
    return EXIT_FAILED;
  }
  for (u32 d = 0; d < 32; ++d)
    if (c.spare_bits & (1u << d)) plan.spares.push_back(d);
  plan.configured_drives = static_cast<u32>(plan.drives.size() + plan.spares.size());
  plan.signature = new_signature();
  std::vector<u8> buffer = bmic::create_buffer(plan);
  u16 status = 0;
  if (int rc = bmic_transfer(
          command.c_str(), dev.path(),
          bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, static_cast<u8>(u)), false,
          &buffer, &status))
    return rc;
  if (int rc = rescan_volumes(command.c_str(), dev.path())) return rc;
  if (!json)
    std::printf("volume %u: moving to RAID %s on drives %s, %s\n", u,
                grow ? c.level().c_str() : bmic::raid_level_name(level),
                list_text(plan.drives).c_str(),
                bmic::binary_size(plan.blocks * BLOCK_BYTES).c_str());
  // The move is followed as a wait follows it.
  return cmd_wait(dir, socket, device, {std::to_string(u)}, json);
}

}  // namespace zctl

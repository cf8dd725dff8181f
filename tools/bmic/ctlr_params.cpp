/*
 * Reads and writes single settings in the controller parameter buffer, driven by one table that
 * gives each setting's name, byte offset and width. A caller looks a setting up by name, then
 * passes the entry to the getter or setter along with the buffer. Values are little-endian and at
 * most four bytes wide. Neither accessor checks whether the table allows the change, so that is up
 * to the caller.
 */
#include "ctlr_params.h"

#include <array>

namespace bmic {

namespace {
// The array size must match the rows: spare elements would have a null name, which the string
// comparison in find_ctlr_param cannot take.
constexpr std::array<ctlr_param, 21> kParams = {{
    {"validate_command_lists", 1, 1, true, "check each host command list"},
    {"misc_cfg_flags", 5, 1, true, "miscellaneous configuration flags"},
    {"max_drive_queue_depth", 6, 2, true, "most commands queued to one drive"},
    {"elevator_trend_count", 8, 2, true, "requests in one elevator sweep"},
    {"disable_elevator", 10, 1, true, "1: every drive queue is first in, first out"},
    {"rebuild_priority", 14, 1, true, "priority of rebuilds against host I/O", "DHLuv"},
    {"expand_priority", 15, 1, true, "priority of expansions against host I/O"},
    {"host_prefetch_disable", 17, 1, false, "host prefetch (cannot be changed)"},
    {"post_prompt_timeout", 120, 1, true, "seconds the option ROM prompt waits"},
    {"auto_drive_slamming", 121, 1, true, "start a rebuild on a returned drive"},
    {"device_path_selection_method", 122, 1, true, "how a path to a device is chosen (set only)",
     nullptr, false},
    {"nvram_flags", 123, 1, true, "local NVRAM flags"},
    {"cache_nvram_flags", 124, 1, true, "cache NVRAM flags"},
    {"drive_cfg_flags", 125, 1, true, "drive configuration flags"},
    {"coalesce_max", 131, 1, true, "most completions coalesced into one"},
    {"coalesce_delay", 132, 4, true, "longest coalescing delay"},
    {"buffer_length", 188, 4, false, "length of this buffer"},
    {"more_cfg_flags", 196, 4, true, "more configuration flags"},
    {"more_nvram_flags", 200, 4, true, "more local NVRAM flags"},
    {"elevator_latency", 204, 2, true, "elevator latency setting"},
    {"controller_mode_next_boot", 206, 1, true,
     "controller mode at the next start (0 RAID, 1 HBA, 2 Mixed)"},
}};
// The rebuild priority: 0 rebuilds only while the host is idle, any value up to 0x40 beside host
// I/O; above 0x40 the rebuild is paced against host I/O, the letters choosing how long host
// commands are held back and how many each drive being rebuilt takes at once.
struct priority_code {
  // Compared with the setting as a number, so 'H' stands for the value 72.
  char code;
  const char* meaning;
};
constexpr priority_code kRebuildCodes[] = {
    {'D', "paced: host I/O held 100 ms every other heartbeat, 3/4 of each drive's queue"},
    {'H', "paced: host I/O held 150 ms every other heartbeat, half of each drive's queue"},
    {'L', "paced: host I/O held 200 ms every other heartbeat, 1/4 of each drive's queue"},
    {'u', "paced: one host command at a time on each drive"},
    {'v', "paced: host I/O held 200 ms every heartbeat, 4 host commands on each drive"},
};
constexpr u32 REBUILD_PACED_ABOVE = 0x40;

// The tests run from the lowest range up, and the letters, all above 0x40, are tried before the
// fallback. 0x20 is not paced, 68 matches 'D', and 70 matches no letter and gets the general paced
// text.
std::string rebuild_priority_meaning(u32 v) {
  if (v == 0) return "rebuild only while the host is idle";
  if (v <= REBUILD_PACED_ABOVE) return "rebuild beside host I/O, not paced";
  for (const priority_code& c : kRebuildCodes)
    if (v == static_cast<u8>(c.code)) return std::string("'") + c.code + "', " + c.meaning;
  return "paced: half of each drive's queue";
}

}  // namespace

std::span<const ctlr_param> ctlr_params() { return kParams; }

// The match is exact, including case. The pointer refers to the static table, so it stays valid
// and must not be freed; an unknown name gives null.
const ctlr_param* find_ctlr_param(const std::string& name) {
  for (const ctlr_param& p : kParams)
    if (name == p.name) return &p;
  return nullptr;
}

u32 get_ctlr_param(std::span<const u8> b, const ctlr_param& p) {
  u32 v = 0;
  // Bytes beyond the end of a short buffer count as zero, so a truncated field yields a partial
  // value, not an error. Bytes 10 27 00 00 (hex) read as 0x2710, or 10000.
  for (u32 i = 0; i < p.width && p.offset + i < b.size(); ++i) v |= u32{b[p.offset + i]} << (8 * i);
  return v;
}

// Touches only the setting's own bytes and skips those beyond the buffer. A value too large for
// the width loses its high bytes, so 300 in a one-byte setting becomes 44; compare with
// ctlr_param_max first.
void set_ctlr_param(std::span<u8> b, const ctlr_param& p, u32 value) {
  for (u32 i = 0; i < p.width && p.offset + i < b.size(); ++i)
    b[p.offset + i] = static_cast<u8>(value >> (8 * i));
}

std::string ctlr_param_value_meaning(const ctlr_param& p, u32 value) {
  // The name is made a std::string so that == compares the text and not two pointers.
  return std::string(p.name) == "rebuild_priority" ? rebuild_priority_meaning(value) : "";
}

u32 ctlr_param_max(const ctlr_param& p) {
  // Four bytes are handled apart because shifting a 32-bit 1 by 32 is undefined. Width 1 gives 255
  // and width 2 gives 65535.
  return p.width >= 4 ? 0xFFFFFFFFu : (1u << (8 * p.width)) - 1;
}

}  // namespace bmic

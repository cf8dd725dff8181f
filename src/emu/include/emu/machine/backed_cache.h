// The backed-cache test board: cache memory that a backup power source keeps alive, held in a
// file under the var folder and mapped into the machine's memory, so its bytes outlive the server
// process; and the power loss that cuts the whole server at once.
//
// The product board has no such memory (its read cache lives in host memory and is gone with
// the server). On the test board the file keeps its bytes across a power loss while backup power
// is on (the source is charged, or was left on); with it off (no source, or a source that ran
// out) the power loss scrambles what the memory held.
//
// Locking: the map is shared memory like any host region; power_loss runs once, from the
// management thread, and ends the server.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

namespace emu {

class machine;
struct machine_desc;

enum class backup_power : u8 {
  charged,  // a source is fitted and charged: the memory is kept
  absent,   // no source: a power loss loses the memory
  left_on,  // backup power was on when the server last stopped: the memory is kept
};

inline constexpr u64 BACKED_CACHE_PHYS = 0x80000000ull;
inline constexpr u32 BACKED_CACHE_MIB = 512;  // the one size the controller's hand-off knows
inline constexpr const char* BACKED_CACHE_SIGNATURE = "$BWC";
inline constexpr const char* BACKED_CACHE_FILE = "cache/backed.img";

struct backed_cache_desc {
  u32 mib = 0;  // 0: the product board, no backed memory
  backup_power power = backup_power::charged;
  bool depleted = false;  // injected: the source runs out during a power loss
};

// The description's keys "cache", "backup_power" and "backup_fault"; answers -1 for another
// key, 0 with the error for a bad value, 1 when taken.
int parse_backed_cache_key(const std::string& key, const std::string& val, backed_cache_desc* d,
                           std::string* error);

// The file that holds the memory, inside the var folder.
std::string backed_cache_path(const machine_desc& d);

// Opens (or creates, sparse, 0600) the file, maps it shared and adds it as a reserved host region
// at BACKED_CACHE_PHYS. Nothing to do on the product board.
bool backed_cache_attach(machine& m, std::string* error);

// Whether a power loss now keeps the memory.
bool backed_cache_kept_on_power_loss(const backed_cache_desc& d);

// Cuts the power of the whole server: every drive loses its power (and its volatile cache) at
// once, the backed memory is kept (flushed to its file) or scrambled, and the machine's power-cut
// hook ends the server without an orderly stop. `out` says what the board kept.
int machine_power_loss(machine& m, std::string* out);

}  // namespace emu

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
// Left beside it by a power loss that backup power bridged; the next start reports the brown-out.
inline constexpr const char* BACKED_CACHE_KEPT_MARK = "cache/kept-over-power-loss";

// Backup errors injected with "backup_fault" lines (one word each; "none" clears them).
struct backup_faults {
  bool depleted = false;       // "depleted": the source runs out during a power loss
  bool backup_failed = false;  // "backup": the PIC reports the last backup failed
  bool restore_failed = false; // "restore": the flash holds data whose restore never ran
  bool not_idle = false;       // "hw": the PIC's state is not idle (a hardware error)
  bool charge_error = false;   // "charge": the source reports a charge error
  bool charger_failure = false;  // "charger": a charge error from a failed charger circuit
  bool bootloader = false;     // "bootloader": the PIC is stuck in its bootloader
  bool unreadable = false;     // "unreadable": the PIC does not answer on the bus
};

struct backed_cache_desc {
  u32 mib = 0;  // 0: the product board, no backed memory
  backup_power power = backup_power::charged;
  backup_faults faults;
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

// The cache-module PIC's start-up state on the test board: the source as described, a brown-out
// when backup power was left on or the last power loss kept the memory (its mark under var/ is
// taken), the injected faults.
struct cache_pic_state;
cache_pic_state backed_cache_pic_state(const machine_desc& d);

// Whether a power loss now keeps the memory.
bool backed_cache_kept_on_power_loss(const backed_cache_desc& d);

// Cuts the power of the whole server: every drive loses its power (and its volatile cache) at
// once, the backed memory is kept (flushed to its file) or scrambled, and the machine's power-cut
// hook ends the server without an orderly stop. `out` says what the board kept.
int machine_power_loss(machine& m, std::string* out);

}  // namespace emu

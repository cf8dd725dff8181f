// The configuration loads the record-loader targets run: the records of four drives for each
// level and state (built by the tests' record encoder), and what an input makes of them: which
// copies are left off or resealed, what the NVRAM says, and patches of the copies as they lie on
// the drives. A target says where each drive's copy lies; between inputs only what the last
// input patched is put back.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "fuzz_machine.h"
#include "kernel/types.h"

namespace zfuzz::load {

inline constexpr u32 DRIVES = 4;
inline constexpr u32 CONFIG_SIG = 0x5A4C4431, SAVE_COUNTER = 40;

// The copies of each scenario, by drive, as on the drive (built once).
using copies = std::vector<std::array<std::vector<u8>, DRIVES>>;
const copies& scenario_copies();
// The scenario an input plants.
u32 scenario_of(const u8* data, size_t size);

// What an input asks of a load besides the copies.
struct asks {
  u8 absent;  // bits 0-3: the drive's copy is left off, bits 4-7: the drive is not there
  u8 reseal;  // drives whose check value is made right again after the patches
  u8 nvram;   // bit 0: the NVRAM names the configuration, bit 1: it remembers a later save
};

class planted {
 public:
  planted();
  // Drive d's copy lies at `where` (the record's bytes, zero while none is planted).
  void bind(u32 d, u8* where) { at_[d] = where; }
  // Something else wrote drive d's record bytes, which the caller has cleared: the next input
  // plants its copy whole.
  void forget(u32 d);
  // Plants the input's copies (its scenario, patches and reseals); the rest is the caller's.
  asks plant(input& in);
  // Puts the rest in force: the drives not there at this start, the NVRAM's view.
  static void put_in_force(const asks& a);

 private:
  static constexpr u32 NONE = ~0u, STALE = ~0u - 1;
  static constexpr size_t PATCHES_KEPT = 4096;
  struct patch {
    u32 at, length;
  };
  void restore(u32 d, u32 pick, bool absent);

  const copies& base_;
  std::array<u8*, DRIVES> at_{};
  std::array<u32, DRIVES> planted_{NONE, NONE, NONE, NONE};
  std::array<std::vector<patch>, DRIVES> patched_;
};

// The targets' structure-aware mutation: one patch of the input's form at a field the load's
// checks read (on the drive, where the record's layout puts it: the spare map's first half lies in
// the drive states' upper half), a value from the field's edges or at random, and the patched
// drive resealed, so the mutated copy passes its check value and meets the field checks and the
// choice; every other mutation is libFuzzer's own. Answers the input's new size (at most `max`).
size_t mutate(u8* data, size_t size, size_t max, unsigned seed);

}  // namespace zfuzz::load

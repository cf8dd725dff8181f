// The drive bench of the cage-device targets: the record-loader bench (four drives found by
// discovery) with the cage devices behind the backplane layer answered from memory, a carrier's
// registers and tray EEPROM and a backplane PIC's registers taken from the input. What an input
// changes in the drive records, the box records and the backplane cache is put back after it.
#pragma once

#include <array>

#include "firmware/encl/i2c_cages.h"
#include "firmware/pal/encl_services.h"
#include "fuzz_machine.h"
#include "load_bench.h"

namespace zfuzz::cage {

// The devices as the input sets them. A carrier holds 256 register bytes, its tray window at
// 128..255 showing half `regs[DT_REG_PAGE] & 1` of the 256-byte EEPROM; writes to the window are
// dropped while the write-protect register is set, as the carrier's own controller does.
struct devices {
  std::array<u8, 256> carrier{};
  std::array<u8, 256> tray{};
  std::array<u8, 64> pic{};
  bool echo_wrong = false;  // the carrier does not keep the challenge written to it
  u32 fail_at = 0;          // the transfer (counted from 1) that is not acknowledged; 0: none
  u32 transfers = 0;
  u32 tray_writes = 0;      // window writes the carrier took
};
extern devices dev;

class bench : public load::start_bench {
 public:
  explicit bench(const char* target) : start_bench(target) {}
  // The bench of the target `target` (named in what it prints when it gives up), opened with
  // `work` as the task's work; kept for the process's life.
  static bench* start(const char* target, std::function<void()> work);
  // Boots the bench, puts the memory devices behind the backplane layer and starts the task.
  void open(std::function<void()> work);
  // Runs the work once over the devices as set, then puts back what it changed.
  void one();

 private:
  std::array<SAS_ENCLOSURE_DATA, SAS_ENCLOSURE_RECORDS> boxes_{};
  std::array<bp_data_cache_entry, BP_SIGNAL_GROUPS> cache_{};
  dt_auth_values auth_{};
};

}  // namespace zfuzz::cage

// The whole machine for the volume benchmarks: an emulated server whose drives live in memory,
// the driver loaded in-process, a configuration record installed from memory, and a load that
// keeps a number of SCSI commands in flight on a volume by resending each from its completion.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "firmware/ris/record/ris.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"

namespace zbench {

// A unit of the record: distribution mode, fault tolerance, members, data strips, strip.
struct volume_desc {
  u8 unit;
  u8 distribution;  // 1 direct, 2 striped
  u8 fault_tolerance;
  std::vector<u8> drives;
  u8 primary;
  u16 strip;
  u64 blocks_per_drive;
};

// Empties `r` and adds the units (offset_to_data 0; the volume holds every data strip).
void build_record(ris_record* r, const std::vector<volume_desc>& units);

struct volume_rig {
  // Boots a server with `drives` memory drives of `drive_blocks` each and installs `units`.
  bool start(const std::string& dir, u32 drives, u64 drive_blocks,
             const std::vector<volume_desc>& units, std::string* why);
  void stop();
  // The disk of a unit (found by its device identifier), or null.
  scsi_device* volume(u32 unit);
  u64 volume_blocks(u32 unit) const;

  std::unique_ptr<emu::machine> m;
  bool loaded = false;
  file* dev = nullptr;
  Scsi_Host* host = nullptr;
  std::unique_ptr<ris_record> config = std::make_unique<ris_record>();
};

// Keeps `depth` commands of `blocks` each in flight on a volume until stopped; `next_lba` picks
// each command's first block (called from completion threads with the slot's index).
struct command_load;
// One command of a load: its buffer, kept in flight by resending from its completion.
struct command_slot {
  command_load* owner = nullptr;
  u32 index = 0;
  std::vector<u8> data;
  scatterlist sg[1];
};

struct command_load {
  scsi_device* volume = nullptr;
  bool write = false;
  u32 blocks = 0;
  std::function<u64(u32 slot)> next_lba;
  std::atomic<u64> finished{0};
  std::atomic<u64> failed{0};
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> in_flight{0};

  void run(unsigned depth);
  // Stops resending and waits for the commands in flight.
  void stop();

  std::vector<std::unique_ptr<command_slot>> slots;
};

}  // namespace zbench

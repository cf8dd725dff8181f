// The controller's drives and volumes as the commands list them, and the machine slot of each
// drive (drive_list.cpp).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bmic_replies.h"
#include "client.h"
#include "config_buffer.h"

namespace zctl {

using volume_list = std::vector<std::pair<u32, bmic::unit_config>>;

// A BMIC reply of `length` bytes to the host (opcode, unit) into *out.
int read_reply(const char* what, const std::string& path, u8 opcode, u32 unit, u32 length,
               std::vector<u8>* out);

// A unit as SENSE_CONFIG and SENSE_UNIT_STATUS give it (configured false for an empty unit),
// and the configuration buffer read.
int read_controller_unit(const char* what, const std::string& path, u32 unit, bmic::unit_config* u,
                         std::vector<u8>* raw = nullptr);
// Every configured unit the controller reports.
int read_volumes(const char* what, const std::string& path, const bmic::controller& c,
                 volume_list* out);

// A drive of the machine: its number in the description, its slot ("C:P"), its serial number and
// whether it is in its port.
struct machine_slot {
  u32 index = 0;
  std::string where, serial;
  bool in = false;
};
// The machine's drive slots through the kernel's socket; false when it does not answer.
bool read_machine_slots(const std::string& kernel, std::vector<machine_slot>* out);
// The one slot holding the drive with this serial number; null when none does or several do.
const machine_slot* slot_by_serial(const std::vector<machine_slot>& slots,
                                   const std::string& serial);

struct listed_drive {
  bmic::physical_drive d;
  std::vector<u8> raw;  // the identify reply
  std::string state;    // OK, SPARE, UNASSIGNED, FAILED (in a volume), MISSING (a volume's, out of
                        // its port), ABSENT (no drive there)
  std::string slot;     // the machine slot, empty when the machine does not tell
};
// The drives present and every member and spare of a volume (one, with `only` >= 0), in the
// controller's numbering.
int list_drives(const char* what, const std::string& path, const bmic::controller& c,
                const volume_list& volumes, long only, std::vector<listed_drive>* out);
// The only device socket beside the kernel's, or "" (nothing printed).
std::string default_device_socket_quietly(const std::string& kernel);
// The controller's drive number of each machine slot ("C:P"), as far as the controller tells
// (nothing when its socket is closed to the caller); nothing printed.
std::map<std::string, u32> drive_numbers_by_slot(const std::string& device_path);
// The description number the machine gives the controller's drive `drive`, and its slot.
int machine_index_of(const char* what, const std::string& kernel, const std::string& path,
                     u32 drive, u32* index, std::string* slot);

// What a RAID level needs of its drive count (null when n drives suit it), and the volume's blocks
// at most with `room` blocks on each of n drives (the controller rounds to whole strips, so it may
// take a little less) (volumes.cpp).
const char* drive_count_problem(bmic::raid_level level, size_t n);
u64 usable_blocks(bmic::raid_level level, size_t n, u64 room);
// Drive numbers as a list: "0,1,2", or with another separator (config_change.cpp).
std::string list_text(const std::vector<u32>& v, const char* sep = ",");

}  // namespace zctl

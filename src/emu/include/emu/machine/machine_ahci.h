// AHCI controllers, their ports and devices in a machine description, and the devices a booted
// machine built from it (for tests, the server's console and fault injection).
//
// Description lines (controllers are numbered in the order they appear):
//   ahci   = ports=6 [device=0x8D06] [subsystem=0x103C:0x3381] [slot=31 func=2 bus=0]
//            [link_ms=N] [sss=on] [ncq=off] [pi=once] [msi=off] [msix=N]
//            [order=lba|issue|reverse|random]
//   drive  = C:P size=500G [image=drives/d0.img [grow=yes] | memory] [model=".." serial=.. fw=..]
//            [profile=memory|ssd|hdd|custom [latency_us=N] [mbps=N] [iops=N] [channels=N]
//            [seek_us=N]] ...
//   atapi  = C:P cd|tape [model=..]
//   fault  = C:P unc lba=100+8 [once] | idnf .. | wfault .. | hang .. | slow delay=ms .. | icrc ..
//            | linkdrop [delay=ms] | abort [op=0xEA] | notready [lba=..] [once] | busy [lba=..]
//            [once] | dead | bsy | trip | temp=70
// Relative image paths are taken below the machine's var folder. An image file shorter than the
// drive is refused (a wrong file or a wrong size) unless the drive says grow=yes; drives are
// numbered by their drive lines, from 0, for the run-time control (emu/machine/control.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emu/ahci/ahci_controller.h"
#include "emu/sata/atapi_device.h"
#include "emu/sata/sata_drive.h"

namespace emu {

struct machine_ahci_device {
  unsigned port = 0;
  bool atapi = false;
  std::string settings;             // sata_parse_config / atapi_parse_config words
  std::vector<std::string> faults;  // sata_parse_fault words, or the drive-wide flags above
  unsigned index = 0;               // drives: the drive's number in description order
  int line = 0;                     // the description line (0: not from a file)
  bool grow = false;                // a shorter image file is extended to the drive's size
  bool serial_given = false;        // the line names a serial; others get their slot's own
  std::string image;                // the image file as resolved at boot (empty: memory)
};

struct machine_ahci_desc {
  ahci_controller_config cfg;
  std::vector<machine_ahci_device> devices;
};

struct machine_desc;
struct machine_ahci_set;
class machine;

// Answers 1 when the line was an AHCI line and parsed, 0 with an error, -1 when not an AHCI key.
int parse_machine_ahci_line(const std::string& key, const std::string& value, machine_desc* d,
                            std::string* error);

// What boot built; null when the controller or port does not exist.
ahci_controller* machine_ahci_controller(machine& m, unsigned controller);
sata_drive* machine_sata_drive(machine& m, unsigned controller, unsigned port);
atapi_device* machine_atapi(machine& m, unsigned controller, unsigned port);
// Pulls the device out of its port, or puts it back (hot plug).
bool machine_ahci_pull(machine& m, unsigned controller, unsigned port);
bool machine_ahci_insert(machine& m, unsigned controller, unsigned port);
// Power to every AHCI device of the machine (a whole-machine power loss and its return).
void machine_ahci_power(machine& m, bool on);
// Power to the device of one port; false when the port holds no attached device.
bool machine_ahci_power_port(machine& m, unsigned controller, unsigned port, bool on);
// Whether the port's device is in its port now (not pulled).
bool machine_ahci_attached(machine& m, unsigned controller, unsigned port);

// The drive-wide fault flags of a fault line (dead, bsy, trip, temp=C), which are settings of the
// drive rather than rules, and setting one on a drive (false with the reason).
bool machine_is_drive_flag(const std::string& fault);
bool machine_apply_drive_flag(sata_drive* d, const std::string& fault, std::string* error);

// Checks what single lines cannot: no image file backs two drives. False with the reason.
bool machine_validate_ahci(const machine_desc& d, std::string* error);
// The image file of a drive as boot opens it (relative paths below var_dir; empty: memory).
std::string machine_drive_image(const machine_desc& d, const machine_ahci_device& dev);
// A drive by its description number: controller and port; false when there is no such drive.
bool machine_drive_by_index(const machine_desc& d, unsigned index, unsigned* controller,
                            unsigned* port);

// Builds the controllers and devices of the description (called by machine::boot).
bool machine_build_ahci(machine& m, std::string* error);

}  // namespace emu

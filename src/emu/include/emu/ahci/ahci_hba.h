// The AHCI 1.3 host bus adapter model: HBA and port registers, command lists, received-FIS areas,
// command tables and PRD tables in host memory, non-queued and NCQ commands executed by one worker
// thread per port, COMRESET, link state, staggered spin-up, hot plug and the interrupt line.
//
// The HBA reaches host memory and raises interrupts only through an ahci_host_bus table, which
// the PCI wiring (emu/ahci/ahci_controller.h) fills with the kernel's DMA space and interrupt
// calls. It executes whatever the command list says, strictly: bad FIS lengths, PRDs too small
// for the data, unreachable memory and protocol slips end in the error bits the standard defines,
// never in a silent fix-up.
//
// Locking: each port's registers and engine state have a lock of their own, and the HBA-wide
// registers a short one taken after a port's (port lock -> HBA lock -> device lock); busy ports
// never wait for each other. Device operations are called with the port's lock held, data moves
// with it taken per piece, and interrupt output is made with every lock released.
#pragma once

#include <memory>
#include <string>

#include "emu/sata/ata_device.h"
#include "kernel/types.h"

namespace emu {

enum class ahci_ncq_order {
  lba,      // by LBA, as a drive's elevator would (default)
  issue,    // in the order accepted
  reverse,  // newest first
  random,   // seeded
};

struct ahci_hba_config {
  unsigned ports = 6;          // CAP.NP + 1: 1 to 32
  u32 pi = 0;                  // ports implemented; 0: the first `ports`
  bool pi_write_once = false;  // PI reads 0 until software writes it once (as boards leave it)
  bool ncq = true;             // CAP.SNCQ
  bool s64a = true;            // CAP.S64A
  bool sss = false;            // CAP.SSS: links wait for PxCMD.SUD
  bool ems = false;            // CAP.EMS
  bool sam = false;            // CAP.SAM: AHCI only (GHC.AE reads 1)
  bool hot_plug = true;        // PxCMD.HPCP on every port
  unsigned speed_gen = 3;      // CAP.ISS: 1.5, 3 or 6 Gb/s
  u32 link_up_ms = 0;          // from COMRESET release or insertion to an established link
  ahci_ncq_order ncq_order = ahci_ncq_order::lba;
  u32 seed = 1;
};

// How the HBA reaches the host. dma_* answer 0 or a negative error (a bus error).
struct ahci_host_bus {
  int (*dma_read)(void* ctx, u64 addr, void* dst, size_t len);
  int (*dma_write)(void* ctx, u64 addr, const void* src, size_t len);
  // The interrupt condition changed: `asserted` is the level (for INTx); `message_ports` names the
  // ports whose new causes each ask for a message (MSI/MSI-X; 0: none). The wiring maps a port to
  // its vector; with a single vector any set bit sends one message.
  void (*interrupt)(void* ctx, bool asserted, u32 message_ports);
  void* ctx;
};

struct ahci_port_counters {
  u64 commands = 0;  // command headers fetched
  u64 ncq_commands = 0;
  u64 completions = 0;
  u64 task_file_errors = 0;  // TFES raised
  u64 host_bus_fatal = 0;    // HBFS raised
  u64 host_bus_data = 0;     // HBDS raised (bad PRD entries)
  u64 overflows = 0;         // OFS raised
  u64 interface_fatal = 0;   // IFS raised (bad command FIS)
  u64 comresets = 0;
  u64 comresets_while_running = 0;
  u64 protocol_errors = 0;  // register writes the standard forbids in the current state
  u64 link_ups = 0;
  u64 link_downs = 0;
  u64 hot_inserts = 0;
  u64 hot_removals = 0;
  u64 dropped_commands = 0;  // in flight when the engine stopped or the device went away
};

struct ahci_hba_counters {
  u64 bad_accesses = 0;  // misaligned or narrow register writes, offsets outside the block
  u64 ro_writes = 0;     // writes to read-only registers
  u64 hba_resets = 0;
  u64 irq_messages = 0;
  u64 irq_line_changes = 0;
};

struct ahci_hba;

struct ahci_hba_deleter {
  void operator()(ahci_hba* h) const;
};
using ahci_hba_ptr = std::unique_ptr<ahci_hba, ahci_hba_deleter>;

ahci_hba_ptr ahci_hba_create(const ahci_hba_config& cfg, const ahci_host_bus& bus,
                             std::string* error);

// Register window (ABAR) accesses: width 1, 2, 4 or 8.
u64 ahci_hba_read(ahci_hba* h, u64 offset, unsigned width);
void ahci_hba_write(ahci_hba* h, u64 offset, u64 value, unsigned width);

// A device appears on the port's link (hot insertion, or present at power-on when called before
// software starts). Answers false when the port is not implemented or already has a device.
bool ahci_port_attach(ahci_hba* h, unsigned port, ata_device dev);
// The device is pulled: the link drops, commands in flight never complete. Returns once the port
// no longer uses the device, so the caller may destroy it.
void ahci_port_detach(ahci_hba* h, unsigned port);
// Power to the port's device: off loses its volatile state and drops the link; on brings it up.
void ahci_port_set_power(ahci_hba* h, unsigned port, bool on);

ahci_port_counters ahci_port_get_counters(ahci_hba* h, unsigned port);
ahci_hba_counters ahci_hba_get_counters(ahci_hba* h);
unsigned ahci_hba_port_count(const ahci_hba* h);

}  // namespace emu

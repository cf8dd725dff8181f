// A register-level AHCI driver for tests and benchmarks: it does what the AHCI standard tells
// software to do (HBA reset, port start, command list and tables in DMA memory, issue through
// PxCI/PxSACT) against the controller model on the kernel's PCI bus, and nothing more.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "emu/ahci/ahci_controller.h"
#include "emu/sata/sata_drive.h"
#include "hw/ahci_regs.h"
#include "hw/ata.h"
#include "kernel/irq.h"
#include "kernel/pci.h"

namespace ahci_test {

using fis20 = std::array<u8, 20>;

// A register H2D FIS for one ATA command.
fis20 h2d(u8 command, u64 lba = 0, u16 count = 0, u16 features = 0, u8 device = hw::ATA_DEV_LBA);
// READ/WRITE FPDMA QUEUED for `sectors` at `lba` with the tag in the count field.
fis20 fpdma(bool write, u64 lba, u16 sectors, unsigned tag, bool fua = false);

struct prd_spec {
  u64 addr;
  u32 bytes;
  bool irq = false;
};

class harness {
 public:
  // Adds a controller to the bus and enables it as a driver would (memory, bus master, MSI
  // unless `intx`, an interrupt handler that records and clears every cause). With
  // `msix_entries`, MSI-X instead: that many table entries from 0, each with the same handler.
  explicit harness(const emu::ahci_controller_config& cfg, bool intx = false,
                   unsigned msix_entries = 0);
  ~harness();
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  emu::ahci_hba* hba() const;
  pci_dev* dev() const { return dev_; }

  u32 read(u32 off) const;
  void write(u32 off, u32 v);
  u32 pread(unsigned port, u32 reg) const { return read(hw::ahci_port_base(port) + reg); }
  void pwrite(unsigned port, u32 reg, u32 v) { write(hw::ahci_port_base(port) + reg, v); }

  // GHC.HR, then AE and IE.
  void reset_hba();
  // Points the port at its command list and FIS area, enables FIS reception, waits for the
  // device's signature and sets ST. False when the link or device never became ready.
  bool start_port(unsigned port, unsigned wait_ms = 100);
  void stop_port(unsigned port);

  // Bus address of the port's slot command table, its data area and its received-FIS area.
  u64 table_bus(unsigned port, unsigned slot) const;
  u8* fis_area(unsigned port) const;
  u8* header(unsigned port, unsigned slot) const;

  // Writes header and table of a slot. PRDs default to the slot's own data buffer.
  void prepare(unsigned port, unsigned slot, const fis20& fis, const std::vector<prd_spec>& prds,
               bool write = false, bool atapi = false, const u8* packet = nullptr, u32 cfl = 5);
  void issue(unsigned port, u32 slots, bool queued = false);

  // Each slot owns a 128 KiB DMA buffer.
  static constexpr u32 SLOT_BUFFER = 128 * 1024;
  u8* buffer(unsigned port, unsigned slot) const;
  u64 buffer_bus(unsigned port, unsigned slot) const;
  prd_spec slot_prd(unsigned port, unsigned slot, u32 bytes) const;

  // Polls on the virtual clock (1 ms steps) until `cond` holds; false at the time-out.
  static bool wait(const std::function<bool()>& cond, unsigned ms = 1000);
  // Issues one non-queued command in `slot` and waits until PxCI clears or TFES rises.
  bool run(unsigned port, unsigned slot, const fis20& fis, u32 bytes, bool write = false);

  // Causes the interrupt handler has seen and cleared, per port (PxIS bits), once it has taken
  // every interrupt pending now.
  u32 seen(unsigned port) const;
  void clear_seen(unsigned port) { seen_[port].store(0); }
  unsigned interrupts() const { return irqs_.load(); }
  // Interrupts taken on MSI-X table entry `entry`.
  unsigned interrupts_on(unsigned entry) const { return vector_irqs_[entry].load(); }
  bool handler_enabled = true;

 private:
  static irqreturn_t handler(int irq, void* cookie);
  static irqreturn_t vector_handler(int irq, void* cookie);
  struct vector_cookie {
    harness* h;
    unsigned entry;
  };
  emu::ahci_controller* ctl_ = nullptr;
  pci_dev* dev_ = nullptr;
  u8* regs_ = nullptr;
  u64 bar_size_ = 0;
  unsigned ports_ = 0;
  unsigned irq_ = 0;
  bool irq_requested_ = false;
  u8* mem_ = nullptr;
  u64 mem_bus_ = 0;
  size_t mem_size_ = 0;
  std::array<std::atomic<u32>, 32> seen_{};
  std::atomic<unsigned> irqs_{0};
  std::vector<msix_entry> msix_;
  std::array<vector_cookie, 32> cookies_{};
  std::array<std::atomic<unsigned>, 32> vector_irqs_{};
};

// A memory drive with defaults for tests.
emu::sata_drive_config small_drive(u64 sectors = 1 << 20);

}  // namespace ahci_test

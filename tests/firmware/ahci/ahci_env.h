// The AHCI layer's bench: the controller model on the kernel's PCI bus with SATA drives,
// mapped and interrupt-wired as the driver would (PAL_LISR from the interrupt thread), the
// firmware's AHCI layer brought up on PAL root 0, and the up-calls of the PAL (device reports,
// events, completions) recorded. Data and command memory come from one DMA-visible block that the
// firmware's address translation knows as a host memory region.
#pragma once
// (no test framework here: the benchmark links it too)

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/ahci/ahci_controller.h"
#include "emu/ahci/ahci_hba.h"
#include "emu/sata/sata_drive.h"
#include "firmware/ahci/ahci.h"
#include "firmware/pal/pal.h"
#include "kernel/pci.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "wait_for.h"

namespace ahcitest {

// What the PAL saw from the physical layer.
struct recorder {
  std::mutex m;
  std::vector<physical_request*> completed;  // in completion order
  std::vector<pal_dev_base_info> added;
  std::vector<pal_evt> events;
  std::vector<u64> event_base_handles;  // DevBaseInfo->Handle of added-device events
};
recorder& rec();

// One controller on the bus, mapped, with MSI to PAL_LISR.
struct controller {
  emu::ahci_controller* ctl = nullptr;
  pci_dev* dev = nullptr;
  u8* regs = nullptr;
  u64 bar_size = 0;
  unsigned irq = 0;
  std::vector<emu::sata_drive_ptr> drives;
  emu::ahci_hba* hba() const { return emu::ahci_controller_hba(ctl); }
};

// The bench itself, usable by tests and benchmarks alike. The caller runs on the virtual clock.
class ahci_env {
 public:
  ahci_env();
  ~ahci_env();
  ahci_env(const ahci_env&) = delete;
  ahci_env& operator=(const ahci_env&) = delete;
  // Board, PAL manager and the firmware's system tick; the caller is on the kernel's clock.
  void start();
  // Stops the layer and takes the controllers off the bus (the destructor does it too).
  void shutdown();

  // A controller with `ports` ports (PI from the model unless `pi_write_once`, which makes PI
  // read 0 until written); board id and architecture as the firmware's board layer knows them.
  controller& add_controller(unsigned ports, bool pi_write_once = false, u16 bus = 0x10);
  static emu::sata_drive_config small(u64 sectors = 1 << 20);
  emu::sata_drive* attach(controller& c, unsigned port, emu::sata_drive_config cfg);
  emu::sata_drive* attach(controller& c, unsigned port) { return attach(c, port, small()); }
  // PAL root 0 on the single-adapter variant over controller 0; the recorders replace the
  // manager's up-calls unless `real_pal`.
  [[nodiscard]] bool bring_up(u32 board_id, u32 arch);
  [[nodiscard]] bool scan();
  // Replaces the recorder of completions (for workloads that resubmit from the completion).
  void set_completion(u32 (*fn)(pal_root*, pal_phy_request*));

  AhciPalInfo* adapter() const { return ahci_adapter(&PALRoot[0]); }
  // Port state is the interrupt path's: a test reads it only once running handlers are done.
  AhciPortInfo* port(u32 n) const {
    settle();
    return &adapter()->ports[n];
  }
  // A port's flags as the interrupt side leaves them (read under the port's lock).
  u32 port_flags(u32 n) const {
    AhciPortInfo* p = &adapter()->ports[n];
    AhciBeginCriticalSection(p);
    const u32 f = p->Flags;
    AhciEndCriticalSection(p);
    return f;
  }
  // Waits until no interrupt handler of the bench's controllers is running.
  void settle() const;
  u32 preg(unsigned port, u32 reg) const;

  // A physical request for `drive` with `cdb` and one data buffer of `bytes` (0: none).
  physical_request* request(u16 drive, std::initializer_list<u8> cdb, u32 bytes = 0,
                            bool write = false);
  [[nodiscard]] bool send(physical_request* r, pal_root* root = &PALRoot[0]);
  u8* data(physical_request* r) const {
    return reinterpret_cast<u8*>(r->physical_transfer.sg_array[0].address);
  }
  // Waits on the virtual clock until `n` requests have completed in all.
  bool wait_completed(size_t n, unsigned ms = 5000);
  size_t completed() const;
  bool done(physical_request* r) const;

  // DMA-visible memory the firmware translates (bump allocation, freed with the test).
  u8* dma_alloc(u32 size, u32 align = 256);

  // The layer's allocations through the PAL (bring-up's adapter record, DMA area and command
  // pool, in that order): how many it asked for and gave back, and the one to refuse (-1: none).
  int allocs = 0;
  int frees = 0;
  int refuse_alloc = -1;

 protected:
  std::vector<std::unique_ptr<controller>> ctls_;
  std::vector<std::unique_ptr<physical_request>> reqs_;

 private:
  u8* mem_ = nullptr;
  u64 mem_bus_ = 0;
  size_t mem_size_ = 0;
  size_t mem_used_ = 0;
  void* tick_ = nullptr;
};

// CDB helpers.
std::vector<u8> rw10(bool write, u32 lba, u16 blocks);
std::vector<u8> rw16(bool write, u64 lba, u32 blocks);

}  // namespace ahcitest

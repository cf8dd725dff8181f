// Kernel-private records shared by the bus pieces: PCI functions, interrupts, register windows,
// the DMA space and the physical memory map.
//
// Lock order (outer first): the PCI probe mutex (a kernel mutex, held across driver callbacks)
// -> the register-window lock (shared while a model is called) -> the bus lock -> the interrupt
// lock -> the scheduler lock. Model callbacks run with only the register-window lock held (shared)
// and must not map, unmap or remove functions.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kernel/irq.h"
#include "kernel/pci.h"
#include "kernel/types.h"
#include "read_mostly_mutex.h"

struct kmodule;

struct pci_function {
  pci_dev dev{};  // what drivers see; its fn points back here
  pci_function_desc desc{};
  u8 config[PCI_CONFIG_SIZE]{};
  u8 wmask[PCI_CONFIG_SIZE]{};  // bits a driver may change
  u64 bar_addr[PCI_NUM_BARS]{};
  std::atomic<u16> command{0};  // mirror of the command register for the DMA and IRQ paths
  std::atomic<bool> removed{false};
  std::atomic<int> refs{1};  // the bus's reference plus pci_dev_get / window references
  bool on_bus = false;
  pci_faults faults{false, false, -1, false, false};
  std::string name;  // "dddd:bb:ss.f"
  // Bound driver bookkeeping (under the bus lock).
  kmodule* regions_owner = nullptr;
  const char* regions_name = nullptr;
  bool regions_claimed = false;
  kmodule* enable_owner = nullptr;
  int enable_count = 0;
  u64 bind_seq = 0;
  // Interrupts (under the interrupt lock).
  unsigned intx_line = 0;
  bool intx_asserted = false;
  std::vector<unsigned> msix_irq;  // table index -> interrupt number (0 = none) while enabled
  unsigned msi_irq = 0;
  kmodule* msi_owner = nullptr;
};

namespace kbus {

std::mutex& bus_lock();
kcore::read_mostly_mutex& window_lock();

void function_put(pci_function* fn);
// Claims of physical address ranges (hostmem.cpp), shared by regions and the page-claimed test.
bool iomem_claim(u64 start, u64 size, const char* name, kmodule* owner);
void iomem_release(u64 start, u64 size);
// The function and BAR whose assigned range holds [phys, phys + size), with a reference held.
pci_function* find_bar(u64 phys, u64 size, unsigned* bar, u64* offset);

// Interrupt side of function add and removal (irq.cpp).
void irq_function_added(pci_function* fn);
void irq_function_removed(pci_function* fn);
// Releases MSI / MSI-X of a function whose driver left them on (removal, leak reclaim).
void irq_release_vectors(pci_function* fn);

// Physical memory map (hostmem.cpp): the backing memory of [phys, phys + size) when the whole
// range lies in one region, else null.
void* phys_backing(u64 phys, u64 size);

}  // namespace kbus

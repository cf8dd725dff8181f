// The PCI bus as device models see it: a model describes a function (ids, config space with its
// capability list, BARs served by mmio_ops, interrupt capabilities) and adds it to the bus; the
// bus presents it to drivers. Hot add and removal are adding and removing at run time.
#pragma once

#include "kernel/mmio.h"
#include "kernel/types.h"

inline constexpr unsigned PCI_NUM_RESOURCES = 12;
inline constexpr unsigned PCI_NUM_BARS = 6;
inline constexpr unsigned PCI_CONFIG_SIZE = 256;

struct pci_bar_desc {
  u64 size;            // 0: no BAR
  bool io;             // I/O space rather than memory
  bool is64;
  bool prefetchable;
  const mmio_ops* ops;
  void* opaque;
};

struct pci_function_desc {
  u16 vendor, device, subvendor, subdevice;
  u32 class_code;  // 24 bits: base class, subclass, programming interface
  u8 revision;
  u16 domain;
  u8 bus, devfn;
  // Initial config space as the model defines it (ids and BARs are filled in by the bus from the
  // fields above; capability list, status bit 4 and pointer 0x34 are the model's).
  u8 config[PCI_CONFIG_SIZE];
  pci_bar_desc bars[PCI_NUM_BARS];
  unsigned msix_vectors;  // 0: no MSI-X
  bool msi;
  bool intx;
  // Optional: called after a driver writes config space (offset, width).
  void (*config_written)(void* opaque, unsigned offset, unsigned width);
  void* config_opaque;
};

struct pci_function;  // the bus's record of one function

KAPI pci_function* pci_bus_add_function(const pci_function_desc* desc);
KAPI void pci_bus_remove_function(pci_function* fn);

// An AHCI controller as a PCI function: vendor 0x8086, the chipset device id for its port count,
// class 0x0106, ABAR in BAR 5, MSI-X, MSI and legacy INTx. Its HBA reaches host memory through
// the kernel's DMA space (a bus error there is a host bus fatal error on the port) and raises the
// interrupt the driver enabled.
//
// Locking: as emu/ahci/ahci_hba.h; add and remove must not race with each other.
#pragma once

#include <string>

#include "emu/ahci/ahci_hba.h"
#include "kernel/pci.h"

namespace emu {

struct ahci_controller_config {
  ahci_hba_config hba;
  u16 device_id = 0;  // 0: by port count (8: 0xA107, 6: 0x8D06, up to 4: 0x8D66)
  u16 subvendor = 0;
  u16 subdevice = 0;
  u8 revision = 0x05;
  u16 domain = 0;
  u8 bus = 0;
  u8 devfn = PCI_DEVFN(0x1F, 2);
  unsigned msix_vectors = 1;  // 0: no MSI-X capability
  bool msi = true;
  int intx_line = -1;
};

struct ahci_controller;

// Answers null with the reason when the configuration or the bus refuses it.
ahci_controller* ahci_controller_add(const ahci_controller_config& cfg, std::string* error);
// Removes the function from the bus (its driver's remove runs first), then the HBA.
void ahci_controller_remove(ahci_controller* c);

ahci_hba* ahci_controller_hba(ahci_controller* c);
pci_function* ahci_controller_function(ahci_controller* c);

}  // namespace emu

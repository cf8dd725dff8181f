// The AHCI HBA on the PCI bus: identity and capabilities in config space, ABAR served by the
// register decoder, DMA through the kernel's DMA space, and the interrupt the driver enabled.
#include "emu/ahci/ahci_controller.h"

#include <atomic>

#include "hw/ahci_regs.h"
#include "kernel/dma.h"
#include "kernel/irq.h"

namespace emu {

struct ahci_controller {
  ahci_controller_config cfg;
  ahci_hba_ptr hba;
  pci_function* fn = nullptr;
  u8 msi_cap = 0, msix_cap = 0;
};

namespace {

u64 bar_read(void* opaque, u64 off, unsigned width) {
  return ahci_hba_read(static_cast<ahci_controller*>(opaque)->hba.get(), off, width);
}

void bar_write(void* opaque, u64 off, u64 v, unsigned width) {
  ahci_hba_write(static_cast<ahci_controller*>(opaque)->hba.get(), off, v, width);
}

constexpr mmio_ops kBarOps = {bar_read, bar_write};

int bus_dma_read(void* ctx, u64 addr, void* dst, size_t len) {
  return dma_read(static_cast<ahci_controller*>(ctx)->fn, addr, dst, len);
}

int bus_dma_write(void* ctx, u64 addr, const void* src, size_t len) {
  return dma_write(static_cast<ahci_controller*>(ctx)->fn, addr, src, len);
}

bool cap_enabled(pci_function* fn, u8 cap, u16 flag) {
  if (!cap) return false;
  u16 v = 0;
  return pci_read_config_word(pci_function_dev(fn), cap + PCI_MSI_FLAGS, &v) ==
             PCIBIOS_SUCCESSFUL &&
         (v & flag);
}

// With MSI or MSI-X enabled the function sends messages and keeps INTx quiet, as PCI requires.
// Under MSI-X each port has a vector of its own: port i sends on table entry i, and the ports past
// the entries the host set up share the last of them (as AHCI's multiple-message MSI shares its
// last message), so that each port's completions reach the host on their own interrupt. Under
// MSI there is the one message.
void bus_interrupt(void* ctx, bool asserted, u32 message_ports) {
  auto* c = static_cast<ahci_controller*>(ctx);
  if (!c->fn) return;
  const bool msix = cap_enabled(c->fn, c->msix_cap, PCI_MSIX_FLAGS_ENABLE);
  if (msix || cap_enabled(c->fn, c->msi_cap, PCI_MSI_FLAGS_ENABLE)) {
    pci_intx_set(c->fn, false);
    if (!message_ports) return;
    const unsigned live = msix ? pci_msix_entries_live(c->fn) : 0;
    if (live <= 1) {
      pci_irq_raise(c->fn, 0);
      return;
    }
    u32 sent = 0;  // one message per vector
    for (unsigned port = 0; port < 32; ++port) {
      if (!(message_ports & (1u << port))) continue;
      const unsigned vector = port < live ? port : live - 1;
      if (sent & (1u << vector)) continue;
      sent |= 1u << vector;
      pci_irq_raise(c->fn, vector);
    }
    return;
  }
  const bool masked = pci_function_command(c->fn) & PCI_COMMAND_INTX_DISABLE;
  pci_intx_set(c->fn, asserted && !masked);
}

u16 default_device_id(unsigned ports) {
  if (ports <= 4) return hw::AHCI_PCI_DEVICE_4PORT;
  if (ports <= 6) return hw::AHCI_PCI_DEVICE_6PORT;
  return hw::AHCI_PCI_DEVICE_8PORT;
}

u64 bar_size(unsigned ports) {
  u64 need = hw::ahci_port_base(ports);
  u64 size = 0x1000;  // the register block, then room for the MSI-X table and PBA
  while (size < need + 0x200) size <<= 1;
  return size;
}

}  // namespace

ahci_controller* ahci_controller_add(const ahci_controller_config& cfg, std::string* error) {
  auto* c = new ahci_controller;
  c->cfg = cfg;
  const ahci_host_bus bus{bus_dma_read, bus_dma_write, bus_interrupt, c};
  c->hba = ahci_hba_create(cfg.hba, bus, error);
  if (!c->hba) {
    delete c;
    return nullptr;
  }
  pci_function_desc d{};
  d.vendor = hw::AHCI_PCI_VENDOR;
  d.device = cfg.device_id ? cfg.device_id : default_device_id(cfg.hba.ports);
  d.subvendor = cfg.subvendor;
  d.subdevice = cfg.subdevice;
  d.class_code = hw::AHCI_PCI_CLASS;
  d.revision = cfg.revision;
  d.domain = cfg.domain;
  d.bus = cfg.bus;
  d.devfn = cfg.devfn;
  const u64 size = bar_size(cfg.hba.ports);
  const u32 table = static_cast<u32>(size - 0x200);
  pci_cap_add_pm(d.config, 0x0003);
  if (cfg.msi) c->msi_cap = pci_cap_add_msi(d.config, true);
  if (cfg.msix_vectors)
    c->msix_cap = pci_cap_add_msix(d.config, cfg.msix_vectors, hw::AHCI_PCI_ABAR, table,
                                   hw::AHCI_PCI_ABAR, table + 0x100);
  d.bars[hw::AHCI_PCI_ABAR] = {size, false, false, false, &kBarOps, c};
  d.msix_vectors = cfg.msix_vectors;
  d.msi = cfg.msi;
  d.intx = true;
  d.intx_line = cfg.intx_line;
  d.self = &c->fn;
  if (!pci_bus_add_function(&d)) {
    *error = "the PCI bus refused the AHCI function";
    c->hba.reset();
    delete c;
    return nullptr;
  }
  // Held until the workers are gone: they may still touch the function after it left the bus.
  pci_dev_get(pci_function_dev(c->fn));
  return c;
}

void ahci_controller_remove(ahci_controller* c) {
  if (!c) return;
  pci_bus_remove_function(c->fn);
  c->hba.reset();
  pci_dev_put(pci_function_dev(c->fn));
  delete c;
}

ahci_hba* ahci_controller_hba(ahci_controller* c) { return c->hba.get(); }
pci_function* ahci_controller_function(ahci_controller* c) { return c->fn; }

}  // namespace emu

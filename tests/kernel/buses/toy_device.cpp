/*
 * Models a PCI function whose BAR 0 accesses land in a pair of register callbacks, both working on
 * one device struct under its mutex. Writes to the address, length and offset registers only store
 * a transfer; the control write then runs it to its end before returning and leaves the outcome in
 * the status register. Interrupts are raised after the mutex is dropped. The struct is created
 * before the function joins the bus and freed after it leaves, because the bus holds pointers to
 * it.
 */
#include "toy_device.h"

#include "kernel/dma.h"
#include "kernel/irq.h"

namespace toy {
namespace {

u64 reg_read(void* opaque, u64 off, unsigned width) {
  auto* d = static_cast<device*>(opaque);
  ++d->reads;
  std::lock_guard<std::mutex> g(d->m);
  switch (off) {
    case REG_ID:
      return ID_VALUE;
    case REG_SCRATCH:
      return d->scratch;
    case REG_DMA_ADDR:
      return width == 8 ? d->dma_addr : static_cast<u32>(d->dma_addr);
    case REG_DMA_ADDR + 4:
      return static_cast<u32>(d->dma_addr >> 32);
    case REG_DMA_LEN:
      return d->dma_len;
    case REG_DMA_OFFSET:
      return d->dma_offset;
    case REG_WIDE:
      return d->wide;
    case REG_STATUS: {
      const u32 s = d->status;
      d->status = 0;
      return s;
    }
    default:
      return 0;
  }
}

void run_dma(device* d, u32 ctrl) {
  int r = -1;
  // Subtracting from the size avoids the wrap a 32-bit sum could have. With the 0x100000-byte
  // medium and offset 0xFFE00, 0x200 bytes remain, so length 512 passes and 513 leaves r at -1.
  if (d->dma_offset <= d->medium.size() && d->dma_len <= d->medium.size() - d->dma_offset) {
    u8* at = d->medium.data() + d->dma_offset;
    if (ctrl & DMA_TO_HOST)
      r = dma_write(d->fn, d->dma_addr, at, d->dma_len);
    else if (ctrl & DMA_FROM_HOST)
      r = dma_read(d->fn, d->dma_addr, at, d->dma_len);
  }
  // Results accumulate until the status is read, so a failed segment still shows after later ones
  // succeed. A control value with neither direction bit counts as a bus error.
  d->status |= r == 0 ? STATUS_DONE : STATUS_BUS_ERROR;
}

void reg_write(void* opaque, u64 off, u64 v, unsigned width) {
  auto* d = static_cast<device*>(opaque);
  ++d->writes;
  bool raise = false;
  unsigned vector = 0;
  {
    std::lock_guard<std::mutex> g(d->m);
    switch (off) {
      case REG_SCRATCH:
        d->scratch = static_cast<u32>(v);
        break;
      case REG_DOORBELL:
        raise = true;
        vector = static_cast<unsigned>(v);
        break;
      case REG_INTX:
        pci_intx_set(d->fn, v != 0);
        break;
      case REG_DMA_ADDR:
        d->dma_addr = width == 8 ? v : (d->dma_addr & ~0xFFFFFFFFull) | static_cast<u32>(v);
        break;
      case REG_DMA_ADDR + 4:
        // Replaces the upper half only: a low half of 0x1000 followed by 1 here gives 0x100001000.
        d->dma_addr = (d->dma_addr & 0xFFFFFFFFull) | v << 32;
        break;
      case REG_DMA_LEN:
        d->dma_len = static_cast<u32>(v);
        break;
      case REG_DMA_OFFSET:
        d->dma_offset = static_cast<u32>(v);
        break;
      case REG_WIDE:
        d->wide = v;
        break;
      case REG_DMA_CTRL:
        run_dma(d, static_cast<u32>(v));
        raise = (v & DMA_IRQ) != 0;
        break;
      default:
        break;
    }
  }
  // A handler reads REG_STATUS, which takes the same non-recursive mutex, so raising with it held
  // could deadlock. DMA completion uses vector 0, a doorbell the value written.
  if (raise) pci_irq_raise(d->fn, vector);
}

void config_written(void* opaque, unsigned, unsigned) {
  ++static_cast<device*>(opaque)->config_writes;
}

const mmio_ops ops = {reg_read, reg_write};

}  // namespace

device* add(const options& o) {
  auto* d = new device;
  pci_function_desc desc{};
  desc.vendor = o.vendor;
  desc.device = o.device;
  desc.subvendor = o.subvendor;
  desc.subdevice = o.subdevice;
  desc.class_code = 0x010400;  // mass storage, RAID
  desc.revision = 2;
  desc.bus = o.bus;
  desc.devfn = o.devfn;
  pci_cap_add_pm(desc.config, 0x0003);
  if (o.msi) pci_cap_add_msi(desc.config, true);
  if (o.msix) pci_cap_add_msix(desc.config, o.msix, 0, 0x2000, 0, 0x3000);
  // x8 link at 8 GT/s.
  pci_cap_add_pcie(desc.config, 0x0002, 0x00008000, 0x00000083, 0x0083);
  desc.bars[0] = {BAR0_SIZE, false, false, false, &ops, d};
  desc.msix_vectors = o.msix;
  desc.msi = o.msi;
  desc.intx = true;
  desc.intx_line = o.intx_line;
  desc.config_written = config_written;
  desc.config_opaque = d;
  desc.self = &d->fn;
  if (!pci_bus_add_function(&desc)) {
    delete d;
    return nullptr;
  }
  return d;
}

void remove(device* d) {
  if (!d) return;
  pci_bus_remove_function(d->fn);
  delete d;
}

}  // namespace toy

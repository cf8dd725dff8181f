// The software-RAID adapter and the cache adapter as PCI functions.
#include "emu/adapter/adapter.h"

#include <cstring>

#include "hw/pci_ids.h"
#include "kernel/irq.h"

namespace emu {

namespace {

// Builds config space and a function descriptor for two adapters, plugs them into the PCI bus, and
// carries register accesses and interrupts between the bus and the device models. Accesses to the
// RAID adapter's BAR go straight to its platform chip, whose interrupt sink calls back here to
// raise messages or drive INTx. The cache adapter has a single status register, guarded by its own
// mutex, and its INTx level follows from that register. A non-null `fn` marks an adapter as
// plugged: plug and unplug test it first, and the interrupt paths do nothing while it is null.
constexpr u32 kMsixTableOffset = 0x1800;  // unused part of the chip's BAR
constexpr u32 kMsixPbaOffset = 0x1C00;
constexpr unsigned kPcieCapLength = 0x3C;  // a version 2 capability, link registers 2 included
constexpr unsigned kPcieLinkControl2 = 0x30;
constexpr unsigned kPcieLinkStatus2 = 0x32;
constexpr u16 kPcieFlagsV2Endpoint = 0x0002;  // version 2, device type 0 (endpoint)
constexpr u32 kPcieDevcapPayload256 = 0x00000001;
constexpr u16 kLinkStatus2DeEmphasis = 0x0001;  // current de-emphasis -3.5 dB
constexpr u16 kLinkControl2DeEmphasis = 0x0040;
constexpr u16 kPmCapV3 = 0x0003;

// Config space is little-endian whatever the host is: 0x0042 is stored as 0x42, then 0x00.
void put16(u8* c, unsigned off, u16 v) {
  c[off] = static_cast<u8>(v);
  c[off + 1] = static_cast<u8>(v >> 8);
}
void put32(u8* c, unsigned off, u32 v) {
  for (int i = 0; i < 4; ++i) c[off + i] = static_cast<u8>(v >> (8 * i));
}

// PM, MSI-X, then PCI Express last: the list builder leaves a fixed gap after the previous
// capability, and the version 2 PCI Express block is longer than that gap.
void add_common_caps(u8* c, unsigned msix_vectors, unsigned msix_bar, u32 table, u32 pba, u8 speed,
                     u8 width, bool deemph) {
  pci_cap_add_pm(c, kPmCapV3);
  // With zero vectors the capability is left out altogether. Table and PBA share one BAR.
  if (msix_vectors) pci_cap_add_msix(c, msix_vectors, msix_bar, table, msix_bar, pba);
  // Speed takes bits 0-3 and width bits 4-9: speed 3 with width 8 gives 0x83. Link status below
  // gets the same number, so the link reads as running at its full capability.
  const u32 linkcap = static_cast<u32>(speed & 0xF) | (static_cast<u32>(width & 0x3F) << 4);
  const u16 linksta = static_cast<u16>((speed & 0xF) | ((width & 0x3F) << 4));
  u8 at = pci_cap_add(c, PCI_CAP_ID_EXP, kPcieCapLength);
  // Offset 0 means no capability was added; going on would write these fields over the standard
  // header at the start of config space.
  if (!at) return;
  put16(c, at + PCI_EXP_FLAGS, kPcieFlagsV2Endpoint);
  put32(c, at + PCI_EXP_DEVCAP, kPcieDevcapPayload256);
  put32(c, at + PCI_EXP_LNKCAP, linkcap);
  put16(c, at + PCI_EXP_LNKSTA, linksta);
  if (deemph) {
    put16(c, at + kPcieLinkControl2, static_cast<u16>(speed | kLinkControl2DeEmphasis));
    put16(c, at + kPcieLinkStatus2, kLinkStatus2DeEmphasis);
  }
}

// ---- software-RAID adapter ------------------------------------------------------------------

u64 chip_read(void* opaque, u64 off, unsigned width) {
  return static_cast<swraid_adapter*>(opaque)->chip.mmio_read(off, width);
}
void chip_write(void* opaque, u64 off, u64 value, unsigned width) {
  static_cast<swraid_adapter*>(opaque)->chip.mmio_write(off, value, width);
}
constexpr mmio_ops kChipOps{chip_read, chip_write};

void chip_message(void* ctx, unsigned vector) {
  auto* a = static_cast<swraid_adapter*>(ctx);
  if (pci_function* fn = a->fn.load()) pci_irq_raise(fn, vector);  // dropped unless MSI-X is on
}

// Called by the chip with its sink lock held, so nothing here may replace the sink or start an
// access that changes the interrupt.
void chip_level(void* ctx, bool level) {
  auto* a = static_cast<swraid_adapter*>(ctx);
  pci_function* fn = a->fn.load();
  if (!fn) return;
  // With MSI-X on, or INTx disabled in the command register, the function keeps INTx quiet.
  bool quiet = a->msix_in_use() || (pci_function_command(fn) & PCI_COMMAND_INTX_DISABLE);
  // A quiet function has its line driven low rather than left alone, so a level raised earlier
  // does not stay up.
  pci_intx_set(fn, level && !quiet);
}

// ---- cache adapter --------------------------------------------------------------------------

u64 cache_read(void* opaque, u64 off, unsigned width) {
  auto* c = static_cast<cache_adapter*>(opaque);
  std::lock_guard<std::mutex> g(c->mu);
  // Only a full 32-bit read reaches the status register; other offsets and widths are counted and
  // read 0.
  if (off == CACHE_ADAPTER_INT_STATUS && width == 4) return c->status;
  ++c->other_accesses;
  return 0;
}
void cache_write(void* opaque, u64 off, u64 value, unsigned width) {
  auto* c = static_cast<cache_adapter*>(opaque);
  bool level;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (off == CACHE_ADAPTER_INT_STATUS && width == 4) {
      // Status 0x5 with 0x1 written leaves 0x4; bits written as 0 stay latched.
      c->status &= ~static_cast<u32>(value);  // write 1 to clear
    } else {
      ++c->other_accesses;
    }
    level = c->status & CACHE_ADAPTER_INT_MASK;
  }
  // The line is driven after `mu` is released: if that runs a handler which reads the status
  // register, cache_read needs the same mutex.
  if (pci_function* fn = c->fn.load()) pci_intx_set(fn, level);
}
constexpr mmio_ops kCacheOps{cache_read, cache_write};

pci_function_desc function_desc(const hw::pci_id_row& ids, u32 class_code, u8 revision, u8 bus,
                                u8 devfn, int intx_line) {
  pci_function_desc f{};
  f.vendor = ids.vendor;
  f.device = ids.device;
  f.subvendor = ids.subvendor;
  f.subdevice = ids.subdevice;
  f.class_code = class_code;
  f.revision = revision;
  f.bus = bus;
  f.devfn = devfn;
  f.intx = true;
  f.intx_line = intx_line;
  return f;
}

}  // namespace

// Asks the kernel-side device whether MSI-X is enabled; an unplugged adapter answers false.
bool swraid_adapter::msix_in_use() {
  pci_function* f = fn.load();
  pci_dev* dev = f ? pci_function_dev(f) : nullptr;
  return dev && dev->msix_enabled;
}

swraid_adapter::~swraid_adapter() { swraid_adapter_unplug(*this); }

// Fills all PCI_CONFIG_SIZE bytes of the caller's buffer, clearing it before the capabilities are
// added.
void swraid_adapter_config(const swraid_adapter_desc& d, u8* config) {
  std::memset(config, 0, PCI_CONFIG_SIZE);
  add_common_caps(config, d.msix_vectors, 0, kMsixTableOffset, kMsixPbaOffset, d.link_speed,
                  d.link_width, d.deemphasis_3_5db);
}

bool swraid_adapter_plug(swraid_adapter& a, const swraid_adapter_desc& d) {
  // A second plug succeeds without looking at `d`; new settings need an unplug first.
  if (a.fn.load()) return true;
  pci_function_desc f = function_desc(hw::PCI_ROW_SWRAID_ADAPTER, hw::PCI_CLASS_SWRAID_ADAPTER,
                                      d.revision, d.bus, d.devfn, d.intx_line);
  swraid_adapter_config(d, f.config);
  // The bus keeps `&a` as the context for BAR accesses, so the adapter must not move while it is
  // plugged.
  f.bars[0] = {hw::CHIP_BAR_SIZE, false, false, false, &kChipOps, &a};
  f.msix_vectors = d.msix_vectors;
  f.msi = false;  // the driver never tries MSI on this function
  chip_irq_sink sink;
  sink.message = chip_message;
  sink.level = chip_level;
  sink.ctx = &a;
  // Sink and reset come before the function is added, so a driver bound during the add finds
  // cleared registers and a connected interrupt.
  a.chip.set_irq_sink(sink);
  a.chip.power_on_reset();
  a.fn = pci_bus_add_function(&f);
  return a.fn.load() != nullptr;
}

void swraid_adapter_unplug(swraid_adapter& a) {
  pci_function* fn = a.fn.load();
  if (!fn) return;
  pci_bus_remove_function(fn);  // the driver's remove may still touch the chip
  // Replacing the sink waits for a delivery in progress, which holds the same lock, so no callback
  // into this adapter is still running afterwards.
  a.chip.set_irq_sink({});
  a.fn = nullptr;
}

cache_adapter::~cache_adapter() { cache_adapter_unplug(*this); }

// Replaces the whole register instead of adding bits, so a value without any
// CACHE_ADAPTER_INT_MASK bit also lowers the line.
void cache_adapter::set_int_status(u32 v) {
  bool level;
  {
    std::lock_guard<std::mutex> g(mu);
    status = v;
    level = status & CACHE_ADAPTER_INT_MASK;
  }
  if (pci_function* f = fn.load()) pci_intx_set(f, level);
}

u32 cache_adapter::int_status() {
  std::lock_guard<std::mutex> g(mu);
  return status;
}

bool cache_adapter_plug(cache_adapter& c, const cache_adapter_desc& d) {
  if (c.fn.load()) return true;
  pci_function_desc f = function_desc(hw::PCI_ROW_CACHE_ADAPTER, hw::PCI_CLASS_CACHE_ADAPTER,
                                      d.revision, d.bus, d.devfn, d.intx_line);
  // Speed 2 and width 4 put 0x42 in the link fields. The vector count given here and
  // `msix_vectors` below must agree.
  add_common_caps(f.config, 2, CACHE_ADAPTER_BAR, 0x7000, 0x7800, 2, 4, false);
  f.bars[CACHE_ADAPTER_BAR] = {CACHE_ADAPTER_BAR_SIZE, false, false, false, &kCacheOps, &c};
  f.msix_vectors = 2;
  c.fn = pci_bus_add_function(&f);
  return c.fn.load() != nullptr;
}

void cache_adapter_unplug(cache_adapter& c) {
  pci_function* fn = c.fn.load();
  if (!fn) return;
  pci_bus_remove_function(fn);
  c.fn = nullptr;
}

}  // namespace emu

/*
 * Drives an emulated AHCI controller through its registers. The constructor adds the controller,
 * maps its registers, allocates one DMA block for the ports and hooks up interrupts. From there
 * the order is reset_hba, start_port, then prepare and issue for a slot, or run, which does both
 * and waits. Meanwhile the interrupt handler collects port causes in seen_, clearing them in the
 * hardware as it goes. The CPU reaches the DMA block through mem_ and the controller through
 * mem_bus_, with equal offsets on both sides.
 */
#include "ahci_harness.h"

#include <cstring>
#include <stdexcept>

#include "kernel/dma.h"
#include "kernel/io.h"
#include "kernel/irq.h"
#include "kernel/time.h"
#include "wait_for.h"

namespace ahci_test {

using namespace hw;

namespace {

// Byte offsets inside one port's share of the DMA block. Buffers start at 4096 + 32 * 2048 =
// 69632, and the stride is 69632 + 32 * 131072 = 4263936, a multiple of 4096, so later ports keep
// the alignment of the first.
constexpr u64 PORT_CL = 0;
constexpr u64 PORT_FIS = 1024;
constexpr u64 PORT_TABLES = 4096;
constexpr u64 TABLE_SIZE = 2048;
constexpr u64 PORT_BUFFERS = PORT_TABLES + 32 * TABLE_SIZE;
constexpr u64 PORT_STRIDE = PORT_BUFFERS + 32ull * harness::SLOT_BUFFER;

// Stores the value little-endian whatever the host order: 0x12345678 becomes 78 56 34 12.
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// The LBA is cut to 48 bits and spread over six bytes, so 0x123456 gives LBA0 = 0x56, LBA1 = 0x34,
// LBA2 = 0x12. Bytes not set here stay zero.
fis20 h2d(u8 command, u64 lba, u16 count, u16 features, u8 device) {
  fis20 f{};
  f[H2D_TYPE] = FIS_TYPE_REG_H2D;
  f[H2D_FLAGS] = FIS_H2D_C;
  f[H2D_COMMAND] = command;
  f[H2D_FEATURES] = static_cast<u8>(features);
  f[H2D_FEATURES_EXP] = static_cast<u8>(features >> 8);
  f[H2D_LBA0] = static_cast<u8>(lba);
  f[H2D_LBA1] = static_cast<u8>(lba >> 8);
  f[H2D_LBA2] = static_cast<u8>(lba >> 16);
  f[H2D_LBA3] = static_cast<u8>(lba >> 24);
  f[H2D_LBA4] = static_cast<u8>(lba >> 32);
  f[H2D_LBA5] = static_cast<u8>(lba >> 40);
  f[H2D_DEVICE] = device;
  f[H2D_COUNT] = static_cast<u8>(count);
  f[H2D_COUNT_EXP] = static_cast<u8>(count >> 8);
  return f;
}

// Queued commands carry the sector count in the features field, because the count field holds the
// tag from bit 3 up: tag 5 becomes 40.
fis20 fpdma(bool write, u64 lba, u16 sectors, unsigned tag, bool fua) {
  return h2d(write ? ATA_CMD_WRITE_FPDMA_QUEUED : ATA_CMD_READ_FPDMA_QUEUED, lba,
             static_cast<u16>(tag << 3), sectors, ATA_DEV_LBA | (fua ? ATA_DEV_FUA : 0));
}

emu::sata_drive_config small_drive(u64 sectors) {
  emu::sata_drive_config c;
  c.capacity_sectors = sectors;
  return c;
}

harness::harness(const emu::ahci_controller_config& cfg, bool intx, unsigned msix_entries) {
  std::string err;
  ctl_ = emu::ahci_controller_add(cfg, &err);
  if (!ctl_) throw std::runtime_error(err);
  ports_ = cfg.hba.ports;
  dev_ = pci_function_dev(emu::ahci_controller_function(ctl_));
  if (pci_enable_device(dev_) != 0) throw std::runtime_error("enable");
  pci_set_master(dev_);
  bar_size_ = pci_resource_len(dev_, AHCI_PCI_ABAR);
  regs_ = static_cast<u8*>(ioremap(pci_resource_start(dev_, AHCI_PCI_ABAR), bar_size_));
  mem_size_ = PORT_STRIDE * ports_;
  mem_ = static_cast<u8*>(dma_alloc_coherent(dev_, mem_size_, &mem_bus_, GFP_KERNEL));
  if (!mem_) throw std::runtime_error("dma memory");
  if (msix_entries) {
    if (msix_entries > cookies_.size()) throw std::runtime_error("msix entries");
    msix_.resize(msix_entries);
    for (unsigned i = 0; i < msix_entries; ++i) msix_[i] = {0, static_cast<u16>(i)};
    if (pci_enable_msix(dev_, msix_.data(), static_cast<int>(msix_entries)) != 0)
      throw std::runtime_error("msix");
    for (unsigned i = 0; i < msix_entries; ++i) {
      // The handler keeps this address, so the cookies live in a fixed member array that never
      // reallocates.
      cookies_[i] = {this, i};
      if (request_irq(msix_[i].vector, vector_handler, 0, "ahci-test", &cookies_[i]) != 0)
        throw std::runtime_error("irq");
    }
    // irq_requested_ stays false here; the destructor releases these vectors by walking msix_
    // instead.
    return;
  }
  if (!intx && pci_enable_msi(dev_) != 0) throw std::runtime_error("msi");
  irq_ = dev_->irq;
  if (request_irq(irq_, handler, intx ? IRQF_SHARED : 0, "ahci-test", this) != 0)
    throw std::runtime_error("irq");
  irq_requested_ = true;
}

harness::~harness() {
  // Handlers go first, since they read registers through regs_, which is unmapped below.
  if (irq_requested_) free_irq(irq_, this);
  for (size_t i = 0; i < msix_.size(); ++i) free_irq(msix_[i].vector, &cookies_[i]);
  if (dev_->msix_enabled) pci_disable_msix(dev_);
  if (dev_->msi_enabled) pci_disable_msi(dev_);
  // Stop every engine before the memory it points at goes away.
  for (unsigned p = 0; p < ports_; ++p) pwrite(p, PORT_CMD, 0);
  emu::ahci_controller* ctl = ctl_;
  dma_free_coherent(dev_, mem_size_, mem_, mem_bus_);
  iounmap(regs_);
  pci_disable_device(dev_);
  emu::ahci_controller_remove(ctl);
}

emu::ahci_hba* harness::hba() const { return emu::ahci_controller_hba(ctl_); }

u32 harness::read(u32 off) const { return readl(regs_ + off); }
void harness::write(u32 off, u32 v) { writel(v, regs_ + off); }

irqreturn_t harness::handler(int, void* cookie) {
  auto* h = static_cast<harness*>(cookie);
  if (!h->handler_enabled) return IRQ_NONE;
  // Causes are cleared from the port upwards: HBA_IS is level-like, so clearing its bit while
  // PORT_IS still holds an enabled cause would leave it set.
  const u32 is = h->read(HBA_IS);
  if (!is) return IRQ_NONE;  // a shared line, or nothing left
  for (unsigned p = 0; p < h->ports_; ++p) {
    if (!(is & (1u << p))) continue;
    const u32 pis = h->pread(p, PORT_IS);
    h->seen_[p].fetch_or(pis);
    h->pwrite(p, PORT_IS, pis);
    // PCS and PRCS mirror PxSERR diagnostic bits, so writing PORT_IS alone does not clear them.
    if (pis & PORT_IS_PCS) h->pwrite(p, PORT_SERR, SERR_DIAG_X);
    if (pis & PORT_IS_PRCS) h->pwrite(p, PORT_SERR, SERR_DIAG_N);
  }
  h->write(HBA_IS, is);
  ++h->irqs_;  // counted once handled, so a waiter sees the cleared state
  return IRQ_HANDLED;
}

irqreturn_t harness::vector_handler(int irq, void* cookie) {
  auto* c = static_cast<vector_cookie*>(cookie);
  const irqreturn_t r = handler(irq, c->h);
  if (r == IRQ_HANDLED) ++c->h->vector_irqs_[c->entry];
  return r;
}

// With the handler disabled or GHC_IE clear nobody would empty HBA_IS, so the wait ends at once.
// After 100 ms the bits recorded so far are returned anyway.
u32 harness::seen(unsigned port) const {
  wait([&] { return !handler_enabled || !(read(HBA_GHC) & GHC_IE) || read(HBA_IS) == 0; }, 100);
  return seen_[port].load();
}

// The reset also clears the port registers, so start_port must follow before commands are issued.
void harness::reset_hba() {
  write(HBA_GHC, GHC_HR);
  wait([&] { return !(read(HBA_GHC) & GHC_HR); }, 1000);
  write(HBA_GHC, GHC_AE);
  write(HBA_GHC, GHC_AE | GHC_IE);
}

u64 harness::table_bus(unsigned port, unsigned slot) const {
  return mem_bus_ + PORT_STRIDE * port + PORT_TABLES + TABLE_SIZE * slot;
}
u8* harness::fis_area(unsigned port) const { return mem_ + PORT_STRIDE * port + PORT_FIS; }
u8* harness::header(unsigned port, unsigned slot) const {
  return mem_ + PORT_STRIDE * port + PORT_CL + CMD_HEADER_SIZE * slot;
}
u8* harness::buffer(unsigned port, unsigned slot) const {
  return mem_ + PORT_STRIDE * port + PORT_BUFFERS + static_cast<u64>(SLOT_BUFFER) * slot;
}
u64 harness::buffer_bus(unsigned port, unsigned slot) const {
  return mem_bus_ + PORT_STRIDE * port + PORT_BUFFERS + static_cast<u64>(SLOT_BUFFER) * slot;
}
prd_spec harness::slot_prd(unsigned port, unsigned slot, u32 bytes) const {
  return {buffer_bus(port, slot), bytes, false};
}

// The base addresses are changed only with ST and FRE clear. FRE must be set before the wait,
// because the drive's signature FIS is held until reception is on. On failure ST stays clear but
// FRE remains set.
bool harness::start_port(unsigned port, unsigned wait_ms) {
  const u64 base = mem_bus_ + PORT_STRIDE * port;
  pwrite(port, PORT_CMD, pread(port, PORT_CMD) & ~(PORT_CMD_ST | PORT_CMD_FRE));
  pwrite(port, PORT_CLB, static_cast<u32>(base + PORT_CL));
  pwrite(port, PORT_CLBU, static_cast<u32>((base + PORT_CL) >> 32));
  pwrite(port, PORT_FB, static_cast<u32>(base + PORT_FIS));
  pwrite(port, PORT_FBU, static_cast<u32>((base + PORT_FIS) >> 32));
  // PxSERR is cleared before PORT_IS because some causes there mirror it.
  pwrite(port, PORT_SERR, 0xFFFFFFFF);
  pwrite(port, PORT_IS, 0xFFFFFFFF);
  pwrite(port, PORT_IE, 0x7D40004F);
  pwrite(port, PORT_CMD, pread(port, PORT_CMD) | PORT_CMD_FRE);
  const bool ready = wait(
      [&] {
        return (pread(port, PORT_SSTS) & SSTS_DET_MASK) == SSTS_DET_ESTABLISHED &&
               !(pread(port, PORT_TFD) & (ATA_STS_BSY | ATA_STS_DRQ));
      },
      wait_ms);
  if (!ready) return false;
  pwrite(port, PORT_SERR, 0xFFFFFFFF);
  pwrite(port, PORT_CMD, pread(port, PORT_CMD) | PORT_CMD_ST);
  return true;
}

// Clearing ST also empties PxCI and PxSACT, but a BSY left by an unfinished command survives and
// makes the next start_port time out.
void harness::stop_port(unsigned port) {
  pwrite(port, PORT_CMD, pread(port, PORT_CMD) & ~PORT_CMD_ST);
}

// The slot must not be in flight, as its table and header are overwritten in place. A packet must
// supply 16 readable bytes.
void harness::prepare(unsigned port, unsigned slot, const fis20& fis,
                      const std::vector<prd_spec>& prds, bool write_dir, bool atapi,
                      const u8* packet, u32 cfl) {
  u8* t = mem_ + PORT_STRIDE * port + PORT_TABLES + TABLE_SIZE * slot;
  std::memset(t, 0, TABLE_SIZE);
  std::memcpy(t + CMDT_CFIS, fis.data(), fis.size());
  if (packet) std::memcpy(t + CMDT_ACMD, packet, 16);
  for (size_t i = 0; i < prds.size(); ++i) {
    u8* e = t + CMDT_PRDT + i * PRD_SIZE;
    put32(e + PRD_DBA, static_cast<u32>(prds[i].addr));
    put32(e + PRD_DBAU, static_cast<u32>(prds[i].addr >> 32));
    // The length field holds the count minus one, so 4096 is stored as 4095; an entry must
    // therefore not have zero bytes.
    put32(e + PRD_DW3, (prds[i].bytes - 1) | (prds[i].irq ? PRD_I : 0));
  }
  u8* h = header(port, slot);
  std::memset(h, 0, CMD_HEADER_SIZE);
  // cfl counts dwords: the default 5 covers the 20-byte FIS.
  u32 dw0 = cfl | static_cast<u32>(prds.size()) << CMDH_PRDTL_SHIFT;
  if (write_dir) dw0 |= CMDH_W;
  if (atapi) dw0 |= CMDH_A;
  put32(h + CMDH_DW0, dw0);
  const u64 tb = table_bus(port, slot);
  put32(h + CMDH_CTBA, static_cast<u32>(tb));
  put32(h + CMDH_CTBAU, static_cast<u32>(tb >> 32));
}

void harness::issue(unsigned port, u32 slots, bool queued) {
  // PxSACT is set before PxCI, because the controller refuses a queued command whose PxSACT bit is
  // missing.
  if (queued) pwrite(port, PORT_SACT, slots);
  pwrite(port, PORT_CI, slots);
}

bool harness::wait(const std::function<bool()>& cond, unsigned ms) {
  // Looks every millisecond: a port's state may last only a tick.
  return ztest::wait_for(cond, ms, 1);
}

// True means the command ended, not that it succeeded: fatal causes end the wait too, so callers
// check seen(). The handler may already have cleared PORT_IS, hence the look at seen_ as well. Old
// fatal bits there would end the wait early, so call clear_seen after an error.
bool harness::run(unsigned port, unsigned slot, const fis20& fis, u32 bytes, bool write_dir) {
  std::vector<prd_spec> prds;
  if (bytes) prds.push_back(slot_prd(port, slot, bytes));
  prepare(port, slot, fis, prds, write_dir);
  issue(port, 1u << slot);
  return wait([&] {
    return !(pread(port, PORT_CI) & (1u << slot)) || (pread(port, PORT_IS) & PORT_IS_FATAL_MASK) ||
           (seen_[port].load() & PORT_IS_FATAL_MASK);
  });
}

}  // namespace ahci_test

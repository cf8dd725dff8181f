/*
 * Runs the firmware's AHCI layer in-process against emulated PCI controllers and SATA drives, and
 * records what the layer reports. start() sets the board tables and tick, add_controller()
 * supplies registers, interrupt and DMA memory, and only then can bring_up(), which uses the first
 * controller, and scan() run. Requests go down through send(); completions, device adds and events
 * come back through callbacks into the shared recorder under its mutex. Those callbacks carry no
 * bench pointer, so the active bench and its recorder are file-level globals, which allows one
 * live bench at a time.
 */
#include "ahci_env.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "firmware/board/board.h"
#include "firmware/bringup/fresh_state.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "firmware/pal/pal_callouts.h"
#include "interface/resource_info.h"
#include "firmware/runtime/rtos.h"
#include "hw/pci_ids.h"
#include "kernel/dma.h"
#include "kernel/io.h"
#include "kernel/irq.h"
#include "kernel/time.h"

namespace ahcitest {

namespace {

recorder* g_rec = nullptr;
ahci_env* g_test = nullptr;

// Recovers the request from UserCmdPtr, which request() points back at the enclosing
// physical_request.
u32 rec_hisr(pal_root*, pal_phy_request* r) {
  std::lock_guard<std::mutex> l(rec().m);
  rec().completed.push_back(static_cast<physical_request*>(r->UserCmdPtr));
  return 0;
}

// The returned index is the entry's position in the added list, so the first device reported gets
// 0 and the third gets 2.
pal_dev_index rec_add(pal_dev_base_info* b) {
  std::lock_guard<std::mutex> l(rec().m);
  rec().added.push_back(*b);
  return static_cast<pal_dev_index>(rec().added.size() - 1);
}

// The copied event still holds only a pointer to the device info, so the handle is read out during
// the call; an event without device info records 0, keeping both lists the same length.
void rec_event(pal_evt* e) {
  std::lock_guard<std::mutex> l(rec().m);
  rec().events.push_back(*e);
  rec().event_base_handles.push_back(e->DevBaseInfo ? e->DevBaseInfo->Handle : 0);
}

// Refusal is by zero-based call number: with refuse_alloc at 2 the first two calls succeed, the
// third returns null and the fourth succeeds again. A refused call is counted too.
void* test_alloc(u8, u32 size) {
  if (!g_test) return nullptr;
  if (g_test->allocs++ == g_test->refuse_alloc) return nullptr;
  return g_test->dma_alloc(size);
}
// Only counts; the block stays in the arena until shutdown() releases the whole of it. Null is not
// counted.
void test_free(u8, void* block) {
  if (g_test && block) ++g_test->frees;
}

irqreturn_t isr(int, void*) { return PAL_LISR(0, 0) == 1 ? IRQ_HANDLED : IRQ_NONE; }

board_connector bench_internal[1];
u8 bench_phy_table[32];

}  // namespace

recorder& rec() { return *g_rec; }

// Both fields are big-endian: LBA 0x01020304 with 0x0106 blocks puts 01 02 03 04 in bytes 2 to 5
// and 01 06 in bytes 7 and 8.
std::vector<u8> rw10(bool write, u32 lba, u16 blocks) {
  return {static_cast<u8>(write ? 0x2A : 0x28),
          0,
          static_cast<u8>(lba >> 24),
          static_cast<u8>(lba >> 16),
          static_cast<u8>(lba >> 8),
          static_cast<u8>(lba),
          0,
          static_cast<u8>(blocks >> 8),
          static_cast<u8>(blocks),
          0};
}

std::vector<u8> rw16(bool write, u64 lba, u32 blocks) {
  std::vector<u8> c(16, 0);
  c[0] = write ? 0x8A : 0x88;
  // The top byte goes first: i = 0 shifts by 56 into byte 2, i = 7 shifts by 0 into byte 9. The
  // block count follows in bytes 10 to 13.
  for (int i = 0; i < 8; ++i) c[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) c[10 + i] = static_cast<u8>(blocks >> (24 - 8 * i));
  return c;
}

ahci_env::ahci_env() = default;

void ahci_env::start() {
  if (std::getenv("ZTEST_ECHO")) klog_set_echo(stderr);
  g_rec = new recorder;
  g_test = this;
  // The system tick: the firmware's one-shot timers run only while it does.
  auto* t = new os_timer{};
  (void)OS_timer_create(
      t, OS_SYSTEM_TICK_NAME, [](unsigned long) {}, 0, 0, 1, 1);
  tick_ = t;
  info = {};
  info.cfg.phy_count = 10;
  info.cfg.min_link_rate = 8;
  info.cfg.max_link_rate = 10;
  info.cfg.internal_connector_count = 1;
  for (u8 i = 0; i < 32; ++i) bench_phy_table[i] = i;
  info.phy_table = bench_phy_table;
  // 0x3FF has its ten low bits set, as many as phy_count above.
  bench_internal[0] = {{'P', '1', 'I'}, 0x3FF, 0, 0, 0, 0};
  info.internal_connectors = bench_internal;
  info.max_da_devices = 10;
  pal_mgr_init_cfg cfg{1, 32, 10, 7, 16};
  PAL_MGR_Init(&cfg);
  // The bench brings its physical layer up itself, after PAL_API_Init.
  pal_pl_init_for_chip[0] = [](pal_root*, u32) -> u32 { return 0; };
  // One DMA-visible block for the layer's own memory and the test's data buffers.
  mem_size_ = 64u << 20;
}

ahci_env::~ahci_env() { shutdown(); }

void ahci_env::shutdown() {
  // Makes a repeated call harmless, such as the destructor running after an explicit shutdown(),
  // and keeps a bench that was never started from touching another's state.
  if (g_test != this) return;
  if (adapter()) AhciShutdownAdapter(&PALRoot[0]);
  // Handlers go first: an interrupt arriving later would reach the firmware and the recorder while
  // both are being taken down.
  for (auto& c : ctls_) {
    free_irq(c->irq, nullptr);
    if (c->dev->msi_enabled) pci_disable_msi(c->dev);
  }
  if (tick_) {
    // As the runtime's release stops the tick: no re-arming while it waits for a running one.
    tmr_running = 0;
    (void)OS_timer_deactivate(static_cast<os_timer*>(tick_));
    delete static_cast<os_timer*>(tick_);
    tick_ = nullptr;
  }
  for (auto& c : ctls_) {
    for (unsigned p = 0; p < emu::ahci_hba_port_count(c->hba()); ++p)
      emu::ahci_port_detach(c->hba(), p);
  }
  // The block was allocated against the first controller's device, so it has to be freed before
  // that device is disabled and removed below.
  if (mem_) dma_free_coherent(ctls_.front()->dev, mem_size_, mem_, mem_bus_);
  for (auto& c : ctls_) {
    iounmap(c->regs);
    pci_disable_device(c->dev);
    emu::ahci_controller_remove(c->ctl);
  }
  ctls_.clear();
  g_test = nullptr;
  delete g_rec;
  g_rec = nullptr;
  // What start() and bring_up() set in the firmware goes with the bench: the next bench or
  // machine in this process starts from a fresh load's state.
  pal_pl_init_for_chip[0] = nullptr;
  firmware_reset_state();
}

emu::sata_drive_config ahci_env::small(u64 sectors) {
  emu::sata_drive_config c;
  c.capacity_sectors = sectors;
  return c;
}

// Each controller lands on its own bus: with bus 3, the first call uses 3 and the second 4. Any
// failed step throws, and the controller joins ctls_ only once complete. The returned reference
// survives later additions because the vector holds pointers.
controller& ahci_env::add_controller(unsigned ports, bool pi_write_once, u16 bus) {
  auto c = std::make_unique<controller>();
  emu::ahci_controller_config cfg;
  cfg.hba.ports = ports;
  cfg.hba.pi_write_once = pi_write_once;
  cfg.bus = static_cast<u8>(bus + ctls_.size());
  cfg.msix_vectors = 0;
  std::string err;
  c->ctl = emu::ahci_controller_add(cfg, &err);
  if (!c->ctl) throw std::runtime_error(err);
  c->dev = pci_function_dev(emu::ahci_controller_function(c->ctl));
  if (pci_enable_device(c->dev) != 0) throw std::runtime_error("enable");
  pci_set_master(c->dev);
  c->bar_size = pci_resource_len(c->dev, hw::AHCI_PCI_ABAR);
  c->regs = static_cast<u8*>(ioremap(pci_resource_start(c->dev, hw::AHCI_PCI_ABAR), c->bar_size));
  if (pci_enable_msi(c->dev) != 0) throw std::runtime_error("msi");
  c->irq = c->dev->irq;
  if (request_irq(c->irq, isr, 0, "ahci-fw-test", nullptr) != 0) throw std::runtime_error("irq");
  // Only the first controller allocates the block; later ones share it. The region entry gives the
  // firmware both the CPU and the bus address.
  if (!mem_) {
    mem_ = static_cast<u8*>(dma_alloc_coherent(c->dev, mem_size_, &mem_bus_, GFP_KERNEL));
    if (!mem_) throw std::runtime_error("dma memory");
    drvr_raid_resource_inf.region_count = 1;
    drvr_raid_resource_inf.regions[0] = {reinterpret_cast<u64>(mem_), static_cast<u32>(mem_size_),
                                         mem_bus_, RAID_REGION_TYPE_HOST, 0};
  }
  ctls_.push_back(std::move(c));
  return *ctls_.back();
}

// The controller keeps ownership of the drive; the returned pointer is good until shutdown()
// clears the controllers.
emu::sata_drive* ahci_env::attach(controller& c, unsigned port, emu::sata_drive_config cfg) {
  std::string err;
  auto d = emu::sata_drive_create(cfg, &err);
  if (!d) throw std::runtime_error(err);
  if (!emu::ahci_port_attach(c.hba(), port, emu::sata_drive_device(d.get())))
    throw std::runtime_error("attach");
  c.drives.push_back(std::move(d));
  return c.drives.back().get();
}

// A bump allocator: align must be a power of two, and nothing is handed back singly. With 100
// bytes used and align 64, the block starts at 128. Returns zeroed memory, or null when no
// controller was added yet or the block is exhausted.
u8* ahci_env::dma_alloc(u32 size, u32 align) {
  mem_used_ = (mem_used_ + align - 1) & ~static_cast<size_t>(align - 1);
  if (!mem_ || mem_used_ + size > mem_size_) return nullptr;
  u8* p = mem_ + mem_used_;
  mem_used_ += size;
  std::memset(p, 0, size);
  return p;
}

bool ahci_env::bring_up(u32 board_id, u32 arch) {
  g_sw_raid_arch = arch;
  if (PAL_API_Init(0, ctls_.front()->regs) != 0) return false;
  pal_root* root = &PALRoot[0];
  root->vBoardID = board_id;
  // The allocator hooks must be in place before the init call below, so that its allocations come
  // from the arena and refuse_alloc can make them fail.
  root->CallOut.alloc_memory = test_alloc;
  root->CallOut.free_memory = test_free;
  const u32 status = PALInit_AHCI_Single(root, 0);
  // The recorders take the up-calls whether or not the layer came up.
  root->vcallout.add_device = rec_add;
  root->vcallout.set_event = rec_event;
  root->vcallout.pal_hisr = rec_hisr;
  return status == 0;
}

bool ahci_env::scan() { return PAL_AHCI_ScanDevice(&PALRoot[0]) == 0; }

// Null puts the recorder back. While another function is installed, completed() and done() see
// nothing new unless it records itself. Call it after bring_up(), which installs the recorder
// again.
void ahci_env::set_completion(u32 (*fn)(pal_root*, pal_phy_request*)) {
  PALRoot[0].vcallout.pal_hisr = fn ? fn : rec_hisr;
}

u32 ahci_env::preg(unsigned p, u32 reg) const {
  return readl(ctls_.front()->regs + hw::ahci_port_base(p) + reg);
}

// The bench owns the request, so the pointer stays usable after completion. With zero bytes no
// buffer or scatter-gather entry is set up.
physical_request* ahci_env::request(u16 drive, std::initializer_list<u8> cdb, u32 bytes,
                                    bool write) {
  auto r = std::make_unique<physical_request>();
  preq_adopt_cdb(r.get(), std::span<const u8>(cdb.begin(), cdb.size()));
  r->cdb_length = static_cast<u8>(cdb.size());
  r->actual_drive = drive;
  r->originator_code = ORIG_HOST_IO;
  r->physical_transfer.flags = write ? 1 : 0;
  if (bytes) {
    u8* buf = dma_alloc(bytes, 4096);
    r->physical_transfer.sg_count = 1;
    r->physical_transfer.bytes_to_transfer = bytes;
    // The entry carries the buffer's CPU address, not its bus address.
    r->physical_transfer.sg_array[0] = {reinterpret_cast<u64>(buf), bytes, 0};
  }
  r->PALPhyReq.UserCmdPtr = r.get();
  r->PALPhyReq.PALRootPtr = &PALRoot[0];
  reqs_.push_back(std::move(r));
  return reqs_.back().get();
}

// True means the layer accepted the request, not that it finished; completion arrives through
// pal_hisr.
bool ahci_env::send(physical_request* r, pal_root* root) {
  r->PALPhyReq.PALRootPtr = root;
  return root->CallIn.send_request(root, &r->PALPhyReq) == 0;
}

// Waits for handlers already running to return; it does not wait for interrupts still to come.
void ahci_env::settle() const {
  for (const auto& c : ctls_) synchronize_irq(c->irq);
}

size_t ahci_env::completed() const {
  std::lock_guard<std::mutex> l(rec().m);
  return rec().completed.size();
}

// Matches by pointer over the whole history, so a request sent a second time already counts as
// done from its first completion.
bool ahci_env::done(physical_request* r) const {
  std::lock_guard<std::mutex> l(rec().m);
  for (auto* c : rec().completed)
    if (c == r) return true;
  return false;
}

// n is the total since start(), not an increment: after 3 completions, waiting for 2 more takes n
// = 5.
bool ahci_env::wait_completed(size_t n, unsigned ms) {
  return ztest::wait_for([&] { return completed() >= n; }, msecs_to_jiffies(ms), 1);
}

}  // namespace ahcitest

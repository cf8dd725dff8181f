// The device side of the buses and the PCI host calls: probing by ids, config space, register
// windows, interrupts and the DMA space, driven through a toy device model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/hostmem.h"
#include "kernel/io.h"
#include "kernel/irq.h"
#include "kernel/pci.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "toy_device.h"
#include "ztest.h"

namespace {

using bus_test = ztest::virtual_clock_test;

std::vector<std::string> g_events;

int probe_first(pci_dev* dev, const pci_device_id*) {
  g_events.push_back("first:probe:" + std::to_string(dev->subsystem_device));
  return dev->subsystem_device == 1 ? -ENODEV : 0;
}
int probe_second(pci_dev* dev, const pci_device_id* id) {
  g_events.push_back("second:probe:" + std::to_string(dev->subsystem_device) + ":" +
                     std::to_string(id->driver_data));
  return 0;
}
void remove_first(pci_dev* dev) {
  g_events.push_back("first:remove:" + std::to_string(dev->subsystem_device));
}
void remove_second(pci_dev* dev) {
  g_events.push_back("second:remove:" + std::to_string(dev->subsystem_device));
}

const pci_device_id first_ids[] = {{toy::VENDOR, toy::DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
const pci_device_id second_ids[] = {{toy::VENDOR, toy::DEVICE, toy::VENDOR, 7, 0, 0, 70},
                                    {toy::VENDOR, toy::DEVICE, toy::VENDOR, 1, 0, 0, 10},
                                    {}};

TEST_F(bus_test, ProbesByIdsInRegistrationOrderAndRemoves) {
  g_events.clear();
  toy::device* a = toy::add({.subdevice = 1, .devfn = PCI_DEVFN(3, 0)});
  toy::device* b = toy::add({.subdevice = 2, .devfn = PCI_DEVFN(4, 0)});
  pci_driver first{"first", first_ids, probe_first, remove_first, nullptr, nullptr, nullptr};
  pci_driver second{"second", second_ids, probe_second, remove_second, nullptr, nullptr, nullptr};
  ASSERT_EQ(pci_register_driver(&first), 0);
  EXPECT_EQ(pci_register_driver(&first), -EBUSY);
  ASSERT_EQ(pci_register_driver(&second), 0);
  EXPECT_EQ(g_events,
            (std::vector<std::string>{"first:probe:1", "first:probe:2", "second:probe:1:10"}));
  EXPECT_EQ(pci_function_dev(a->fn)->driver, &second);
  EXPECT_EQ(pci_function_dev(b->fn)->driver, &first);

  // Hot add: offered to the drivers in registration order.
  g_events.clear();
  toy::device* c = toy::add({.subdevice = 1, .devfn = PCI_DEVFN(5, 0)});
  EXPECT_EQ(g_events, (std::vector<std::string>{"first:probe:1", "second:probe:1:10"}));

  // Lookup by the four ids, continuing from a previous match.
  pci_dev* found = pci_get_subsys(toy::VENDOR, toy::DEVICE, toy::VENDOR, 1, nullptr);
  ASSERT_EQ(found, pci_function_dev(a->fn));
  found = pci_get_subsys(toy::VENDOR, toy::DEVICE, toy::VENDOR, 1, found);
  ASSERT_EQ(found, pci_function_dev(c->fn));
  EXPECT_EQ(pci_get_subsys(toy::VENDOR, toy::DEVICE, toy::VENDOR, 1, found), nullptr);
  EXPECT_EQ(pci_get_subsys(toy::VENDOR, toy::DEVICE, toy::VENDOR, 9, nullptr), nullptr);

  g_events.clear();
  toy::remove(c);
  pci_unregister_driver(&first);
  EXPECT_EQ(g_events, (std::vector<std::string>{"second:remove:1", "first:remove:2"}));
  EXPECT_EQ(pci_function_dev(b->fn)->driver, nullptr);
  g_events.clear();
  pci_unregister_driver(&second);
  EXPECT_EQ(g_events, (std::vector<std::string>{"second:remove:1"}));
  toy::remove(a);
  toy::remove(b);
}

int suspend_ok(pci_dev* dev, pm_message_t) {
  g_events.push_back("suspend:" + std::to_string(dev->subsystem_device));
  return dev->subsystem_device == 2 ? -EBUSY : 0;
}
int resume_any(pci_dev* dev) {
  g_events.push_back("resume:" + std::to_string(dev->subsystem_device));
  return 0;
}
void shutdown_any(pci_dev* dev) {
  g_events.push_back("shutdown:" + std::to_string(dev->subsystem_device));
}

TEST_F(bus_test, ShutdownSuspendAndResumeReachBoundDriversInReverseOrder) {
  toy::device* a = toy::add({.subdevice = 3, .devfn = PCI_DEVFN(3, 0)});
  pci_driver drv{"pm", first_ids, probe_second, nullptr, shutdown_any, suspend_ok, resume_any};
  ASSERT_EQ(pci_register_driver(&drv), 0);
  toy::device* b = toy::add({.subdevice = 2, .devfn = PCI_DEVFN(4, 0)});
  g_events.clear();
  pci_bus_shutdown();
  EXPECT_EQ(g_events, (std::vector<std::string>{"shutdown:2", "shutdown:3"}));
  g_events.clear();
  // The second device refuses: the one already suspended is resumed and the refusal answered.
  EXPECT_EQ(pci_bus_suspend({PM_EVENT_SUSPEND}), -EBUSY);
  EXPECT_EQ(g_events, (std::vector<std::string>{"suspend:2"}));
  pci_function_dev(b->fn)->subsystem_device = 5;  // now it accepts
  g_events.clear();
  EXPECT_EQ(pci_bus_suspend({PM_EVENT_SUSPEND}), 0);
  pci_bus_resume();
  EXPECT_EQ(g_events, (std::vector<std::string>{"suspend:5", "suspend:3", "resume:3", "resume:5"}));
  pci_unregister_driver(&drv);
  toy::remove(a);
  toy::remove(b);
}

TEST_F(bus_test, ConfigSpaceHasARealCapabilityList) {
  toy::device* d = toy::add();
  pci_dev* dev = pci_function_dev(d->fn);
  u16 v16 = 0;
  u32 v32 = 0;
  u8 v8 = 0;
  ASSERT_EQ(pci_read_config_word(dev, PCI_VENDOR_ID, &v16), 0);
  EXPECT_EQ(v16, toy::VENDOR);
  ASSERT_EQ(pci_read_config_dword(dev, PCI_SUBSYSTEM_VENDOR_ID, &v32), 0);
  EXPECT_EQ(v32, toy::VENDOR | 1u << 16);
  ASSERT_EQ(pci_read_config_word(dev, PCI_STATUS, &v16), 0);
  EXPECT_TRUE(v16 & PCI_STATUS_CAP_LIST);

  // Walk the list by hand as the firmware does: every id once, list ends with 0.
  std::vector<u8> ids;
  pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &v8);
  for (int n = 0; v8 && n < 48; ++n) {
    u8 id = 0;
    pci_read_config_byte(dev, v8, &id);
    ids.push_back(id);
    pci_read_config_byte(dev, v8 + 1, &v8);
  }
  EXPECT_EQ(ids, (std::vector<u8>{PCI_CAP_ID_PM, PCI_CAP_ID_MSI, PCI_CAP_ID_MSIX, PCI_CAP_ID_EXP}));
  const int msix = pci_find_capability(dev, PCI_CAP_ID_MSIX);
  ASSERT_GT(msix, 0);
  pci_read_config_word(dev, msix + PCI_MSIX_FLAGS, &v16);
  EXPECT_EQ((v16 & PCI_MSIX_FLAGS_QSIZE) + 1, 8);
  const int exp = pci_find_capability(dev, PCI_CAP_ID_EXP);
  ASSERT_GT(exp, 0);
  pci_read_config_word(dev, exp + PCI_EXP_LNKSTA, &v16);
  EXPECT_EQ(v16, 0x0083);  // x8 at speed code 3
  pci_read_config_dword(dev, exp + PCI_EXP_LNKCAP, &v32);
  EXPECT_EQ(v32, 0x00000083u);

  // Bounds and alignment; ids are read-only, the command register is not.
  EXPECT_EQ(pci_read_config_dword(dev, 254, &v32), PCIBIOS_BAD_REGISTER_NUMBER);
  EXPECT_EQ(pci_read_config_word(dev, 3, &v16), PCIBIOS_BAD_REGISTER_NUMBER);
  EXPECT_EQ(pci_write_config_byte(dev, 256, 0), PCIBIOS_BAD_REGISTER_NUMBER);
  EXPECT_EQ(pci_read_config_byte(dev, -1, &v8), PCIBIOS_BAD_REGISTER_NUMBER);
  pci_write_config_word(dev, PCI_VENDOR_ID, 0xdead);
  pci_read_config_word(dev, PCI_VENDOR_ID, &v16);
  EXPECT_EQ(v16, toy::VENDOR);
  const u64 writes_before = d->config_writes;
  ASSERT_EQ(pci_enable_device(dev), 0);
  pci_set_master(dev);
  EXPECT_EQ(pci_function_command(d->fn) & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER),
            PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  EXPECT_GT(d->config_writes.load(), writes_before);

  // Resources: BAR 0 memory, everything else empty.
  EXPECT_EQ(pci_resource_len(dev, 0), toy::BAR0_SIZE);
  EXPECT_TRUE(pci_resource_flags(dev, 0) & IORESOURCE_MEM);
  for (unsigned i = 1; i < PCI_NUM_RESOURCES; ++i) EXPECT_EQ(pci_resource_len(dev, i), 0u) << i;
  pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &v32);
  EXPECT_EQ(v32, pci_resource_start(dev, 0));

  // Regions: one owner at a time, and the pages show as claimed.
  EXPECT_FALSE(phys_page_claimed(pci_resource_start(dev, 0)));
  ASSERT_EQ(pci_request_regions(dev, "toy"), 0);
  EXPECT_EQ(pci_request_regions(dev, "other"), -EBUSY);
  EXPECT_TRUE(phys_page_claimed(pci_resource_start(dev, 0) + 0x1000));
  pci_release_regions(dev);
  EXPECT_FALSE(phys_page_claimed(pci_resource_start(dev, 0)));

  // DMA masks, with the refusals a platform may give.
  EXPECT_EQ(pci_set_dma_mask(dev, DMA_BIT_MASK(64)), 0);
  pci_function_set_faults(d->fn, {.refuse_dma64 = true, .msix_available = -1});
  EXPECT_EQ(pci_set_dma_mask(dev, DMA_BIT_MASK(64)), -EIO);
  EXPECT_EQ(pci_set_dma_mask(dev, DMA_BIT_MASK(32)), 0);
  pci_function_set_faults(d->fn,
                          {.refuse_dma64 = true, .refuse_dma32 = true, .msix_available = -1});
  EXPECT_EQ(pci_set_dma_mask(dev, DMA_BIT_MASK(32)), -EIO);
  pci_disable_device(dev);
  EXPECT_EQ(pci_function_command(d->fn) & PCI_COMMAND_MASTER, 0);
  toy::remove(d);
}

TEST_F(bus_test, RegisterWindowCallsTheModelAndIsNotMemory) {
  toy::device* d = toy::add();
  pci_dev* dev = pci_function_dev(d->fn);
  void* regs = ioremap_nocache(pci_resource_start(dev, 0), pci_resource_len(dev, 0));
  ASSERT_NE(regs, nullptr);
  auto* r = static_cast<u8*>(regs);
  EXPECT_TRUE(io_is_register_window(r));
  EXPECT_EQ(readl(r + toy::REG_ID), toy::ID_VALUE);
  writel(0xa5a5f00d, r + toy::REG_SCRATCH);
  EXPECT_EQ(readl(r + toy::REG_SCRATCH), 0xa5a5f00du);
  EXPECT_EQ(d->scratch, 0xa5a5f00du);
  writeq(0x0123456789abcdefull, r + toy::REG_WIDE);
  EXPECT_EQ(readq(r + toy::REG_WIDE), 0x0123456789abcdefull);
  writew(0xbeef, r + toy::REG_SCRATCH);
  EXPECT_EQ(readw(r + toy::REG_SCRATCH), 0xbeef);
  writeb(0x42, r + toy::REG_SCRATCH);
  EXPECT_EQ(readb(r + toy::REG_SCRATCH), 0x42);

  // A stray dereference is not a register access: it faults at once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ (void)*static_cast<volatile u32*>(regs); }, "");

  // A mapping of part of a BAR, at an offset, reaches the right registers.
  void* part = ioremap(pci_resource_start(dev, 0) + toy::REG_SCRATCH, 8);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(readl(part), 0x42u);
  iounmap(part);
  EXPECT_EQ(ioremap(pci_resource_start(dev, 0) + toy::BAR0_SIZE - 4, 8), nullptr);

  // After hot removal the window reads all ones and the model is never called again.
  const u64 reads = d->reads;
  pci_bus_remove_function(d->fn);
  EXPECT_EQ(readl(r + toy::REG_ID), 0xFFFFFFFFu);
  writel(1, r + toy::REG_SCRATCH);
  EXPECT_EQ(d->reads.load(), reads);
  iounmap(regs);
  delete d;
}

struct irq_probe {
  completion done{};
  std::atomic<int> calls{0};
  std::atomic<bool> saw_interrupt_context{false};
  std::string thread;
  int irq = -1;
  irqreturn_t answer = IRQ_HANDLED;
};

irqreturn_t irq_handler(int irq, void* cookie) {
  auto* p = static_cast<irq_probe*>(cookie);
  p->irq = irq;
  p->saw_interrupt_context = in_interrupt();
  p->thread = kthread_name(current_thread());
  ++p->calls;
  complete(&p->done);
  return p->answer;
}

TEST_F(bus_test, MsixOffersFewerVectorsAndDeliversOnInterruptThreads) {
  toy::device* d = toy::add();
  pci_dev* dev = pci_function_dev(d->fn);
  ASSERT_EQ(pci_enable_device(dev), 0);
  pci_function_set_faults(d->fn, {.msix_available = 3});
  msix_entry entries[8];
  for (u16 i = 0; i < 8; ++i) entries[i] = {0, i};
  int n = 8;
  int r = pci_enable_msix(dev, entries, n);
  EXPECT_EQ(r, 3);  // only 3 available: nothing enabled, retry with 3
  EXPECT_FALSE(dev->msix_enabled);
  n = r;
  ASSERT_EQ(pci_enable_msix(dev, entries, n), 0);
  EXPECT_TRUE(dev->msix_enabled);
  EXPECT_EQ(pci_enable_msi(dev), -EINVAL);  // one mode at a time
  u16 ctl = 0;
  pci_read_config_word(dev, pci_find_capability(dev, PCI_CAP_ID_MSIX) + PCI_MSIX_FLAGS, &ctl);
  EXPECT_TRUE(ctl & PCI_MSIX_FLAGS_ENABLE);

  irq_probe probes[3];
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(request_irq(entries[i].vector, irq_handler, IRQF_DISABLED, "toy", &probes[i]), 0);
    for (int j = 0; j < i; ++j) EXPECT_NE(entries[i].vector, entries[j].vector);
  }
  EXPECT_EQ(request_irq(entries[0].vector, irq_handler, 0, "again", &probes[1]), -EBUSY);

  void* regs = ioremap(pci_resource_start(dev, 0), toy::BAR0_SIZE);
  writel(2, static_cast<u8*>(regs) + toy::REG_DOORBELL);
  ASSERT_GT(wait_for_completion_timeout(&probes[2].done, 100), 0u);
  EXPECT_EQ(probes[2].irq, entries[2].vector);
  EXPECT_TRUE(probes[2].saw_interrupt_context);
  EXPECT_FALSE(in_interrupt());
  EXPECT_EQ(probes[2].thread.rfind("irq/", 0), 0u) << probes[2].thread;
  EXPECT_EQ(probes[0].calls, 0);
  // Vector 5 was never enabled: the message goes nowhere.
  writel(5, static_cast<u8*>(regs) + toy::REG_DOORBELL);
  msleep(50);
  EXPECT_EQ(probes[0].calls + probes[1].calls + probes[2].calls, 1);
  EXPECT_EQ(irq_get_stats(entries[2].vector).handled, 1u);

  for (int i = 0; i < n; ++i) free_irq(entries[i].vector, &probes[i]);
  pci_disable_msix(dev);
  EXPECT_FALSE(dev->msix_enabled);
  // MSI now works and replaces dev->irq.
  const unsigned line = dev->irq;
  ASSERT_EQ(pci_enable_msi(dev), 0);
  EXPECT_NE(dev->irq, line);
  irq_probe msi;
  ASSERT_EQ(request_irq(dev->irq, irq_handler, 0, "toy-msi", &msi), 0);
  writel(0, static_cast<u8*>(regs) + toy::REG_DOORBELL);
  ASSERT_GT(wait_for_completion_timeout(&msi.done, 100), 0u);
  free_irq(dev->irq, &msi);
  pci_disable_msi(dev);
  EXPECT_EQ(dev->irq, line);
  iounmap(regs);
  pci_disable_device(dev);
  toy::remove(d);
}

TEST_F(bus_test, RequestIrqRefusalsAreInjectable) {
  toy::device* d = toy::add();
  pci_dev* dev = pci_function_dev(d->fn);
  irq_probe p, q;
  irq_inject_refusals(1, 1);
  ASSERT_EQ(request_irq(dev->irq, irq_handler, IRQF_SHARED, "a", &p), 0);
  EXPECT_EQ(request_irq(dev->irq, irq_handler, IRQF_SHARED, "b", &q), -EBUSY);
  EXPECT_EQ(request_irq(dev->irq, irq_handler, IRQF_SHARED, "b", &q), 0);
  EXPECT_EQ(request_irq(dev->irq, irq_handler, IRQF_SHARED, "b", &q), -EBUSY);  // same cookie twice
  EXPECT_EQ(request_irq(9999, irq_handler, 0, "none", &p), -EINVAL);
  EXPECT_EQ(request_irq(dev->irq, irq_handler, IRQF_SHARED, "nocookie", nullptr), -EINVAL);
  free_irq(dev->irq, &p);
  free_irq(dev->irq, &q);
  irq_inject_clear();
  toy::remove(d);
}

struct level_probe {
  toy::device* dev;
  u8* regs;
  bool mine;
  std::atomic<int> calls{0};
  completion done{};
};

irqreturn_t level_handler(int, void* cookie) {
  auto* p = static_cast<level_probe*>(cookie);
  ++p->calls;
  if (!p->mine) return IRQ_NONE;
  writel(0, p->regs + toy::REG_INTX);  // acknowledge: deassert
  complete(&p->done);
  return IRQ_HANDLED;
}

TEST_F(bus_test, LegacyLinesAreLevelTriggeredAndShared) {
  toy::device* a = toy::add({.devfn = PCI_DEVFN(6, 0), .msix = 0, .msi = false, .intx_line = 20});
  toy::device* b = toy::add(
      {.subdevice = 2, .devfn = PCI_DEVFN(7, 0), .msix = 0, .msi = false, .intx_line = 20});
  pci_dev* da = pci_function_dev(a->fn);
  pci_dev* db = pci_function_dev(b->fn);
  ASSERT_EQ(da->irq, 20u);
  ASSERT_EQ(db->irq, 20u);
  auto* ra = static_cast<u8*>(ioremap(pci_resource_start(da, 0), toy::BAR0_SIZE));
  auto* rb = static_cast<u8*>(ioremap(pci_resource_start(db, 0), toy::BAR0_SIZE));
  level_probe pa{a, ra, true}, pb{b, rb, false};
  ASSERT_EQ(request_irq(20, level_handler, IRQF_SHARED | IRQF_SAMPLE_RANDOM, "a", &pa), 0);
  ASSERT_EQ(request_irq(20, level_handler, IRQF_SHARED, "b", &pb), 0);
  EXPECT_EQ(request_irq(20, level_handler, 0, "exclusive", &pa.done), -EBUSY);

  writel(1, ra + toy::REG_INTX);
  ASSERT_GT(wait_for_completion_timeout(&pa.done, 100), 0u);
  msleep(20);
  EXPECT_EQ(pa.calls, 1);
  EXPECT_EQ(pb.calls, 1);  // a shared line calls every handler

  // A line that stays asserted and that nobody claims is shut off, not delivered for ever.
  pa.mine = false;
  writel(1, rb + toy::REG_INTX);
  msleep(100);
  EXPECT_TRUE(irq_get_stats(20).disabled_by_kernel);
  EXPECT_TRUE(klog_contains("irq 20: nobody cared", log_mark_));
  writel(0, rb + toy::REG_INTX);
  free_irq(20, &pa);
  free_irq(20, &pb);
  iounmap(ra);
  iounmap(rb);
  toy::remove(a);
  toy::remove(b);
}

struct dma_fixture : bus_test {
  void SetUp() override {
    bus_test::SetUp();
    d = toy::add();
    dev = pci_function_dev(d->fn);
    ASSERT_EQ(pci_enable_device(dev), 0);
    pci_set_master(dev);
    regs = static_cast<u8*>(ioremap(pci_resource_start(dev, 0), toy::BAR0_SIZE));
    for (size_t i = 0; i < d->medium.size(); ++i) d->medium[i] = static_cast<u8>(i * 7 + 1);
  }
  void TearDown() override {
    iounmap(regs);
    pci_disable_device(dev);
    toy::remove(d);
    bus_test::TearDown();
  }
  // Runs one DMA of the toy device and answers its status.
  u32 run(u64 addr, u32 len, u32 ctrl, u32 offset = 0) {
    writeq(addr, regs + toy::REG_DMA_ADDR);
    writel(len, regs + toy::REG_DMA_LEN);
    writel(offset, regs + toy::REG_DMA_OFFSET);
    writel(ctrl, regs + toy::REG_DMA_CTRL);
    return readl(regs + toy::REG_STATUS);
  }
  toy::device* d = nullptr;
  pci_dev* dev = nullptr;
  u8* regs = nullptr;
};

TEST_F(dma_fixture, DeviceReachesOnlyVisibleMemory) {
  dma_addr_t h = 0;
  auto* block = static_cast<u8*>(dma_alloc_coherent(dev, 10000, &h, GFP_KERNEL));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(h, reinterpret_cast<uintptr_t>(block));  // identity: bus address = host address
  EXPECT_EQ(h % PAGE_SIZE, 0u);
  EXPECT_EQ(run(h, 10000, toy::DMA_TO_HOST), toy::STATUS_DONE);
  EXPECT_EQ(std::memcmp(block, d->medium.data(), 10000), 0);

  // Plain host memory that nobody mapped: a bus error, nothing written.
  std::vector<u8> stray(4096, 0xEE);
  const u64 errors = dma_bus_error_count();
  EXPECT_EQ(run(reinterpret_cast<uintptr_t>(stray.data()), 4096, toy::DMA_TO_HOST),
            toy::STATUS_BUS_ERROR);
  EXPECT_EQ(dma_bus_error_count(), errors + 1);
  EXPECT_EQ(stray[0], 0xEE);
  // A range that runs off the end of a visible block fails as a whole.
  EXPECT_EQ(run(h + 12000, 8192, toy::DMA_TO_HOST), toy::STATUS_BUS_ERROR);
  EXPECT_EQ(run(h, 0, toy::DMA_TO_HOST), toy::STATUS_DONE);

  // Streaming mappings are visible in their direction only, and only while mapped.
  const dma_addr_t m = dma_map_single(dev, stray.data(), stray.size(), DMA_TO_DEVICE);
  ASSERT_FALSE(dma_mapping_error(dev, m));
  EXPECT_EQ(run(m, 4096, toy::DMA_FROM_HOST, 0x100), toy::STATUS_DONE);
  EXPECT_EQ(d->medium[0x100], 0xEE);
  EXPECT_EQ(run(m, 4096, toy::DMA_TO_HOST), toy::STATUS_BUS_ERROR);
  dma_unmap_single(dev, m, stray.size(), DMA_TO_DEVICE);
  EXPECT_EQ(run(m, 16, toy::DMA_FROM_HOST), toy::STATUS_BUS_ERROR);

  // A scatter list of two separate buffers.
  std::vector<u8> s1(3000), s2(5000);
  scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], s1.data(), 3000);
  sg_set_buf(&sg[1], s2.data(), 5000);
  ASSERT_EQ(dma_map_sg(dev, sg, 2, DMA_FROM_DEVICE), 2);
  EXPECT_EQ(run(sg_dma_address(&sg[1]), sg_dma_len(&sg[1]), toy::DMA_TO_HOST, 64),
            toy::STATUS_DONE);
  EXPECT_EQ(s2[0], d->medium[64]);
  dma_unmap_sg(dev, sg, 2, DMA_FROM_DEVICE);
  dma_inject_map_failures(1, 1);
  EXPECT_EQ(dma_map_sg(dev, sg, 2, DMA_FROM_DEVICE), 0);  // the second fails: nothing stays mapped
  EXPECT_EQ(run(reinterpret_cast<uintptr_t>(s1.data()), 16, toy::DMA_TO_HOST),
            toy::STATUS_BUS_ERROR);
  dma_inject_clear();

  // Without bus mastering the function cannot reach memory at all.
  pci_clear_master(dev);
  EXPECT_EQ(run(h, 16, toy::DMA_TO_HOST), toy::STATUS_BUS_ERROR);
  pci_set_master(dev);
  dma_free_coherent(dev, 10000, block, h);
  EXPECT_EQ(run(h, 16, toy::DMA_TO_HOST), toy::STATUS_BUS_ERROR);
}

// Devices copy through streaming mappings while the driver maps and unmaps them: once an unmap
// has returned, nothing lands in the buffer behind it any more, however the copies and the unmap
// meet (a copy still running holds the unmap until it has landed). Each device has a buffer of
// its own, as a driver gives each command its own.
TEST_F(dma_fixture, UnmapReturnsOnlyOnceNoDeviceCopiesThroughTheMapping) {
  constexpr size_t LEN = 64 * 1024;  // long copies, so that unmaps meet them mid-way
  constexpr int ROUNDS = 200;
  constexpr int DEVICES = 3;
  struct lane {
    std::vector<u8> buf = std::vector<u8>(LEN, 0);  // read by the test only while unmapped
    std::atomic<u64> bus{0};
    std::atomic<u64> landed{0};
  };
  std::array<lane, DEVICES> lanes;
  std::atomic<bool> stop{false};
  std::vector<std::thread> devices;
  for (int k = 0; k < DEVICES; ++k)
    devices.emplace_back([&, k] {
      const std::vector<u8> pattern(LEN, static_cast<u8>(0xA0 + k));
      lane& l = lanes[k];
      while (!stop.load()) {
        const u64 a = l.bus.load();
        if (a && dma_write(d->fn, a, pattern.data(), LEN) == 0) l.landed.fetch_add(1);
      }
    });
  int dirty_after_unmap = 0;
  u64 landed_before_unmap = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    std::array<dma_addr_t, DEVICES> m{};
    std::array<u64, DEVICES> before{};
    for (int k = 0; k < DEVICES; ++k) {
      m[k] = dma_map_single(dev, lanes[k].buf.data(), LEN, DMA_FROM_DEVICE);
      ASSERT_FALSE(dma_mapping_error(dev, m[k]));
      before[k] = lanes[k].landed.load();
      lanes[k].bus.store(m[k]);
    }
    // Until a copy has landed, or a while; the unmaps then meet copies under way.
    for (int spin = 0; spin < 1000 && lanes[0].landed.load() == before[0]; ++spin)
      std::this_thread::yield();
    for (int k = 0; k < DEVICES; ++k) dma_unmap_single(dev, m[k], LEN, DMA_FROM_DEVICE);
    for (int k = 0; k < DEVICES; ++k) {
      landed_before_unmap += lanes[k].landed.load() - before[k];
      std::memset(lanes[k].buf.data(), 0, LEN);
    }
    // The devices still aim at the old addresses: each copy now is a bus error.
    const u64 refused = dma_bus_error_count();
    for (int spin = 0; spin < 1000 && dma_bus_error_count() < refused + DEVICES; ++spin)
      std::this_thread::yield();
    for (lane& l : lanes)
      if (std::any_of(l.buf.begin(), l.buf.end(), [](u8 b) { return b != 0; })) ++dirty_after_unmap;
    for (lane& l : lanes) l.bus.store(0);
  }
  stop = true;
  for (std::thread& t : devices) t.join();
  EXPECT_EQ(dirty_after_unmap, 0);
  EXPECT_GT(landed_before_unmap, 0u);
}

// Mappings of many sizes, overlapping and in both directions, made and taken away in a random
// order over one arena, against a model of which bytes a device may read and write: a transfer
// succeeds exactly when every byte of it lies in some live mapping of its direction (a transfer
// may run across the edge of one mapping into another), and a device's write lands where it was
// aimed. Mappings cover from one byte to many pages, start anywhere in a page, and share pages.
TEST_F(dma_fixture, StreamingMappingsAreVisibleExactlyWhereAndWhileTheyAreMapped) {
  constexpr size_t ARENA = 96 * 1024;
  constexpr int STEPS = 3000;
  std::vector<u8> arena(ARENA + 8192, 0);
  // Page-aligned, so that mappings start at known places within pages.
  u8* base = arena.data() + (4096 - reinterpret_cast<uintptr_t>(arena.data()) % 4096) % 4096;
  struct live {
    size_t off, len;
    dma_data_direction dir;
  };
  std::vector<live> mapped;
  auto readable = [&](size_t b) {  // the device may read byte b
    return std::any_of(mapped.begin(), mapped.end(), [&](const live& m) {
      return b - m.off < m.len && m.dir != DMA_FROM_DEVICE;
    });
  };
  auto writable = [&](size_t b) {
    return std::any_of(mapped.begin(), mapped.end(), [&](const live& m) {
      return b - m.off < m.len && m.dir != DMA_TO_DEVICE;
    });
  };
  u64 seed = 0x5eed1234abcdull;
  auto rnd = [&](u64 n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  const dma_data_direction dirs[] = {DMA_TO_DEVICE, DMA_FROM_DEVICE, DMA_BIDIRECTIONAL};
  int served = 0, refused = 0;
  for (int step = 0; step < STEPS; ++step) {
    const u64 op = rnd(10);
    if (op < 3 && mapped.size() < 24) {
      // Lengths from one byte to five pages; a third of them at a page's start.
      const size_t len = rnd(3) == 0 ? 1 + rnd(64) : 1 + rnd(5 * 4096);
      size_t off = rnd(ARENA - len);
      if (rnd(3) == 0) off -= off % 4096;
      const dma_data_direction dir = dirs[rnd(3)];
      ASSERT_FALSE(dma_mapping_error(dev, dma_map_single(dev, base + off, len, dir)));
      mapped.push_back({off, len, dir});
    } else if (op < 5 && !mapped.empty()) {
      const size_t k = rnd(mapped.size());
      dma_unmap_single(dev, reinterpret_cast<uintptr_t>(base + mapped[k].off), mapped[k].len,
                       mapped[k].dir);
      mapped.erase(mapped.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      // Around a mapping's edge half the time, so that transfers cross from one into another.
      size_t off = rnd(ARENA - 8192);
      if (!mapped.empty() && rnd(2) == 0) {
        const live& m = mapped[rnd(mapped.size())];
        const size_t edge = rnd(2) ? m.off : m.off + m.len;
        off = edge > 64 ? std::min(edge - 1 - rnd(64), ARENA - 8192) : 0;
      }
      const size_t len = 1 + rnd(8192);
      const bool device_writes = rnd(2) == 0;
      bool expect = true;
      for (size_t b = off; b < off + len && expect; ++b)
        expect = device_writes ? writable(b) : readable(b);
      std::vector<u8> data(len);
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<u8>(step + i);
      std::vector<u8> before(base + off, base + off + len);
      const u64 bus = reinterpret_cast<uintptr_t>(base + off);
      const int rc = device_writes ? dma_write(d->fn, bus, data.data(), len)
                                   : dma_read(d->fn, bus, data.data(), len);
      ASSERT_EQ(rc == 0, expect) << "step " << step << (device_writes ? " write " : " read ")
                                 << off << "+" << len;
      if (expect) {
        ++served;
        if (device_writes) {
          EXPECT_EQ(std::memcmp(base + off, data.data(), len), 0) << "step " << step;
        } else {
          EXPECT_EQ(std::memcmp(data.data(), base + off, len), 0) << "step " << step;
        }
      } else {
        ++refused;
        EXPECT_EQ(std::memcmp(base + off, before.data(), len), 0) << "a refused write landed";
      }
    }
  }
  for (const live& m : mapped)
    dma_unmap_single(dev, reinterpret_cast<uintptr_t>(base + m.off), m.len, m.dir);
  EXPECT_NE(dma_read(d->fn, reinterpret_cast<uintptr_t>(base), arena.data(), 16), 0);
  EXPECT_GT(served, 100);
  EXPECT_GT(refused, 100);
}

// Copies that enter a mapping past its first page, where it is found through another page than
// the one its unmap marks it in, hold the unmap just the same: nothing lands once it returned.
TEST_F(dma_fixture, UnmapWaitsForCopiesEnteringTheMappingAnywhere) {
  constexpr size_t LEN = 40 * 1024 + 100;  // eleven pages, the last one partly
  constexpr int ROUNDS = 200;
  // Where each device aims within the mapping: its start, inside a page, the last page.
  constexpr std::array<size_t, 3> AT = {0, 4096 * 3 + 17, LEN - 3000};
  constexpr size_t COPY = 2900;
  std::vector<u8> buf(LEN, 0);
  std::atomic<u64> bus{0};
  std::atomic<bool> stop{false};
  std::array<std::atomic<u64>, AT.size()> landed{};
  std::vector<std::thread> devices;
  for (size_t k = 0; k < AT.size(); ++k)
    devices.emplace_back([&, k] {
      const std::vector<u8> pattern(COPY, static_cast<u8>(0xB0 + k));
      while (!stop.load()) {
        const u64 a = bus.load();
        if (a && dma_write(d->fn, a + AT[k], pattern.data(), COPY) == 0) landed[k].fetch_add(1);
      }
    });
  int dirty_after_unmap = 0;
  std::array<u64, AT.size()> landed_while_mapped{};
  for (int r = 0; r < ROUNDS; ++r) {
    const dma_addr_t m = dma_map_single(dev, buf.data(), LEN, DMA_FROM_DEVICE);
    ASSERT_FALSE(dma_mapping_error(dev, m));
    std::array<u64, AT.size()> before{};
    for (size_t k = 0; k < AT.size(); ++k) before[k] = landed[k].load();
    bus.store(m);
    for (int spin = 0; spin < 1000 && landed[r % AT.size()].load() == before[r % AT.size()];
         ++spin)
      std::this_thread::yield();
    dma_unmap_single(dev, m, LEN, DMA_FROM_DEVICE);
    for (size_t k = 0; k < AT.size(); ++k) landed_while_mapped[k] += landed[k].load() - before[k];
    std::memset(buf.data(), 0, LEN);
    const u64 errors = dma_bus_error_count();
    for (int spin = 0; spin < 1000 && dma_bus_error_count() < errors + AT.size(); ++spin)
      std::this_thread::yield();
    if (std::any_of(buf.begin(), buf.end(), [](u8 b) { return b != 0; })) ++dirty_after_unmap;
    bus.store(0);
  }
  stop = true;
  for (std::thread& t : devices) t.join();
  EXPECT_EQ(dirty_after_unmap, 0);
  for (size_t k = 0; k < AT.size(); ++k) EXPECT_GT(landed_while_mapped[k], 0u) << "device " << k;
}

TEST_F(dma_fixture, ReservedHostRegionsAreReachedByPhysicalAddress) {
  constexpr u64 phys = 0x40000000;
  auto* mem = static_cast<u8*>(hostmem_add_region(phys, 1 << 20, "xfer", hostmem_kind::reserved));
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(run(phys + 4096, 512, toy::DMA_TO_HOST, 0), toy::STATUS_DONE);
  EXPECT_EQ(std::memcmp(mem + 4096, d->medium.data(), 512), 0);
  EXPECT_EQ(run(phys + (1 << 20) - 256, 512, toy::DMA_TO_HOST), toy::STATUS_BUS_ERROR);
  // The driver's view: ioremap gives the memory itself, and translation goes both ways.
  void* v = ioremap(phys + 4096, 512);
  EXPECT_EQ(v, mem + 4096);
  EXPECT_EQ(virt_to_machine(v), phys + 4096);
  EXPECT_EQ(machine_to_virt(phys + 8), mem + 8);
  EXPECT_TRUE(phys_addr_is_ram(phys));
  EXPECT_FALSE(phys_addr_is_ram(phys + (1 << 20)));
  int local = 0;
  EXPECT_EQ(machine_to_virt(virt_to_machine(&local)), &local);
  iounmap(v);
  hostmem_remove_all();
  EXPECT_EQ(run(phys, 16, toy::DMA_TO_HOST), toy::STATUS_BUS_ERROR);
}

}  // namespace

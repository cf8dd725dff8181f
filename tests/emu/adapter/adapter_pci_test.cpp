// The adapter and the cache adapter on the kernel's PCI bus: ids, config space, BARs, and the
// chip's interrupt reaching a handler through MSI-X vector 0 or the shared INTx line.
#include <gtest/gtest.h>

#include "emu/adapter/adapter.h"
#include "emu/machine/board.h"
#include "hw/pci_ids.h"
#include "kernel/io.h"
#include "kernel/irq.h"
#include "kernel/pci.h"
#include "kernel/sync.h"
#include "ztest.h"

namespace {

using namespace hw;

struct irq_ctx {
  void* bar = nullptr;
  completion done{};
  u32 last_status = 0;
  int calls = 0;
};

irqreturn_t chip_handler(int, void* cookie) {
  auto* c = static_cast<irq_ctx*>(cookie);
  ++c->calls;
  u32 st = readl(static_cast<u8*>(c->bar) + CHIP_HOST_INT_STATUS);
  if (!(st & KTZ_ORV_I2C_INT)) return IRQ_NONE;
  writel(KTZ_ORV_INTERRUPT_DISABLE, static_cast<u8*>(c->bar) + CHIP_HOST_INT_ENABLE);
  c->last_status = st;
  complete(&c->done);
  return IRQ_HANDLED;
}

struct adapter_pci : ztest::virtual_clock_test {
  emu::swraid_adapter a;
  pci_dev* dev = nullptr;
  void* bar = nullptr;

  void SetUp() override {
    virtual_clock_test::SetUp();
    emu::i2c_populate(a.fabric, {}, *emu::find_board_variant("virtual-6-4"));
    ASSERT_TRUE(emu::swraid_adapter_plug(a, {}));
    dev = pci_get_subsys(PCI_VENDOR_QX_ADAPTER, PCI_DEVICE_QX_SWRAID_ADAPTER, PCI_VENDOR_QX_ADAPTER,
                         PCI_SUBDEVICE_QX_SWRAID_ADAPTER, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(pci_enable_device(dev), 0);
    bar = ioremap_nocache(pci_resource_start(dev, 0), pci_resource_len(dev, 0));
    ASSERT_NE(bar, nullptr);
  }
  void TearDown() override {
    if (bar) iounmap(bar);
    if (dev) {
      pci_disable_device(dev);
      pci_dev_put(dev);
    }
    emu::swraid_adapter_unplug(a);
    virtual_clock_test::TearDown();
  }
  u8* reg(u32 off) { return static_cast<u8*>(bar) + off; }
  void start_step() {
    writew(i2c_command_word(I2C_ADDR_LOCAL_NVRAM, I2C_CMD_START), reg(I2C_REG_COMMAND));
  }
};

TEST_F(adapter_pci, IdsBarAndCapabilities) {
  EXPECT_EQ(dev->class_, PCI_CLASS_SWRAID_ADAPTER);
  EXPECT_EQ(pci_board_id(dev->subsystem_vendor, dev->subsystem_device), BOARD_ID_WEXIL_VIRTUAL);
  EXPECT_TRUE(pci_resource_flags(dev, 0) & IORESOURCE_MEM);
  EXPECT_EQ(pci_resource_len(dev, 0), CHIP_BAR_SIZE);
  u16 status = 0;
  ASSERT_EQ(pci_read_config_word(dev, PCI_STATUS, &status), 0);
  EXPECT_TRUE(status & PCI_STATUS_CAP_LIST);
  EXPECT_GT(pci_find_capability(dev, PCI_CAP_ID_PM), 0);
  const int msix = pci_find_capability(dev, PCI_CAP_ID_MSIX);
  ASSERT_GT(msix, 0);
  u16 flags = 0;
  pci_read_config_word(dev, msix + PCI_MSIX_FLAGS, &flags);
  EXPECT_EQ((flags & PCI_MSIX_FLAGS_QSIZE) + 1, 4);
  const int exp = pci_find_capability(dev, PCI_CAP_ID_EXP);
  ASSERT_GT(exp, 0);
  u16 lnksta = 0;
  pci_read_config_word(dev, exp + PCI_EXP_LNKSTA, &lnksta);
  EXPECT_EQ(lnksta & 0xF, 2);                              // speed code
  EXPECT_EQ((lnksta >> 4) & 0x3F, 4);                      // width
  EXPECT_EQ(pci_find_capability(dev, PCI_CAP_ID_MSI), 0);  // never tried on this function
  // Every capability lies inside config space and the walk ends.
  u8 pos = 0;
  pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
  int hops = 0;
  while (pos && hops < 48) {
    EXPECT_GE(pos, 0x40);
    pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &pos);
    ++hops;
  }
  EXPECT_EQ(hops, 3);
}

TEST_F(adapter_pci, ChipSignalsOnMsixVectorZero) {
  msix_entry e[4] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
  ASSERT_EQ(pci_enable_msix(dev, e, 4), 0);
  irq_ctx c;
  c.bar = bar;
  init_completion(&c.done);
  ASSERT_EQ(request_irq(e[0].vector, chip_handler, 0, "chip", &c), 0);
  start_step();
  // Latched but not enabled: no delivery.
  EXPECT_EQ(wait_for_completion_timeout(&c.done, 5), 0u);
  writel(KTZ_ORV_INTERRUPT_ENABLE, reg(CHIP_HOST_INT_ENABLE));
  EXPECT_GT(wait_for_completion_timeout(&c.done, 100), 0u);
  EXPECT_EQ(c.last_status, KTZ_ORV_I2C_INT);
  EXPECT_EQ(readl(reg(CHIP_HOST_INT_ENABLE)), 0u);
  EXPECT_EQ(readw(reg(I2C_REG_STATUS)) & I2C_STATUS_ACK, I2C_STATUS_ACK);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(irq_get_stats(e[i].vector).raised, 0u);
  free_irq(e[0].vector, &c);
  pci_disable_msix(dev);
}

TEST_F(adapter_pci, LegacyLineIsLevelAndShared) {
  irq_ctx c;
  c.bar = bar;
  init_completion(&c.done);
  ASSERT_EQ(request_irq(dev->irq, chip_handler, IRQF_SHARED, "chip", &c), 0);
  writel(KTZ_ORV_INTERRUPT_ENABLE, reg(CHIP_HOST_INT_ENABLE));
  start_step();
  EXPECT_GT(wait_for_completion_timeout(&c.done, 100), 0u);
  EXPECT_EQ(c.last_status, KTZ_ORV_I2C_INT);
  // The handler's status read and disable dropped the line: nothing more arrives.
  EXPECT_EQ(wait_for_completion_timeout(&c.done, 10), 0u);
  EXPECT_EQ(irq_get_stats(dev->irq).unhandled, 0u);
  free_irq(dev->irq, &c);
}

TEST_F(adapter_pci, SwallowedInterruptNeverReachesTheHandler) {
  msix_entry e[1] = {{0, 0}};
  ASSERT_EQ(pci_enable_msix(dev, e, 1), 0);
  irq_ctx c;
  c.bar = bar;
  init_completion(&c.done);
  ASSERT_EQ(request_irq(e[0].vector, chip_handler, 0, "chip", &c), 0);
  a.chip.swallow_interrupts(1);
  start_step();
  writel(KTZ_ORV_INTERRUPT_ENABLE, reg(CHIP_HOST_INT_ENABLE));
  EXPECT_EQ(wait_for_completion_timeout(&c.done, 500), 0u);  // the HAL's 5-second time-out
  EXPECT_EQ(readl(reg(CHIP_HOST_INT_ENABLE)), KTZ_ORV_INTERRUPT_ENABLE);
  writel(KTZ_ORV_INTERRUPT_DISABLE, reg(CHIP_HOST_INT_ENABLE));
  (void)readl(reg(CHIP_HOST_INT_STATUS));
  start_step();
  writel(KTZ_ORV_INTERRUPT_ENABLE, reg(CHIP_HOST_INT_ENABLE));
  EXPECT_GT(wait_for_completion_timeout(&c.done, 100), 0u);
  free_irq(e[0].vector, &c);
  pci_disable_msix(dev);
}

struct cache_pci : ztest::virtual_clock_test {};

TEST_F(cache_pci, PresentWithItsIdsAndStatusRegister) {
  emu::cache_adapter ca;
  ASSERT_TRUE(emu::cache_adapter_plug(ca, {}));
  pci_dev* dev = pci_get_subsys(PCI_VENDOR_QX_BOARD, PCI_DEVICE_QX_CACHE_ADAPTER,
                                PCI_VENDOR_QX_BOARD, PCI_SUBDEVICE_QX_CACHE_ADAPTER, nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(pci_board_id(dev->subsystem_vendor, dev->subsystem_device), BOARD_ID_CACHE_ADAPTER);
  EXPECT_EQ(find_board_identity(BOARD_ID_CACHE_ADAPTER), nullptr);
  EXPECT_EQ(pci_resource_len(dev, emu::CACHE_ADAPTER_BAR), emu::CACHE_ADAPTER_BAR_SIZE);
  ASSERT_EQ(pci_enable_device(dev), 0);
  void* bar =
      ioremap_nocache(pci_resource_start(dev, emu::CACHE_ADAPTER_BAR), emu::CACHE_ADAPTER_BAR_SIZE);
  u8* st = static_cast<u8*>(bar) + emu::CACHE_ADAPTER_INT_STATUS;
  EXPECT_EQ(readl(st), 0u);
  ca.set_int_status(0x80000);
  EXPECT_EQ(readl(st), 0x80000u);
  writel(0x80000, st);  // write 1 to clear
  EXPECT_EQ(readl(st), 0u);
  iounmap(bar);
  pci_disable_device(dev);
  pci_dev_put(dev);
  emu::cache_adapter_unplug(ca);
  EXPECT_EQ(pci_get_subsys(PCI_VENDOR_QX_BOARD, PCI_DEVICE_QX_CACHE_ADAPTER, PCI_ANY_ID, PCI_ANY_ID,
                           nullptr),
            nullptr);
}

}  // namespace

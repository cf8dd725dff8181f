// A machine description's board and I2C keys, and the devices they place on the buses, read
// back through the chip.
#include <gtest/gtest.h>

#include "chip_driver.h"
#include "emu/machine/machine.h"
#include "hw/pci_ids.h"

namespace {

using namespace hw;

TEST(machine_desc_keys, BoardAdapterAndI2cKeys) {
  emu::machine_desc d;
  EXPECT_EQ(d.board, "virtual-6-4");
  EXPECT_TRUE(emu::machine_has_adapter(d));
  const emu::board_variant& b = emu::machine_board(d);
  ASSERT_EQ(b.ahci.size(), 2u);
  EXPECT_EQ(b.ahci[0].ports, 6u);
  EXPECT_EQ(pci_board_id(b.ahci[0].subvendor, b.ahci[0].subdevice), BOARD_ID_WEXIL_AHCI_6);
  EXPECT_EQ(pci_board_id(b.ahci[1].subvendor, b.ahci[1].subdevice), BOARD_ID_WEXIL_AHCI_4);

  std::string err;
  // All lines are applied to the same description, so the checks after the loop see their combined
  // effect, and ASSERT stops at the first line refused.
  for (const char* line :
       {"board = ahci-6-4", "cache_adapter = yes", "i2c.switch = fet", "i2c.cache_module = ddr4",
        "i2c.bus5 = carriers:3", "i2c.bus6 = pic", "i2c.bus7 = nvram,alt",
        "i2c.local_nvram = formatted", "i2c.board_block = no"})
    ASSERT_TRUE(emu::parse_machine_line(line, &d, &err)) << line << ": " << err;
  // Choosing board ahci-6-4 removes the adapter that the default board brings. The explicit
  // adapter key parsed next takes precedence over the board's own setting.
  EXPECT_FALSE(emu::machine_has_adapter(d));
  ASSERT_TRUE(emu::parse_machine_line("adapter = yes", &d, &err));
  EXPECT_TRUE(emu::machine_has_adapter(d));
  EXPECT_TRUE(d.cache_adapter);
  EXPECT_TRUE(d.i2c.fet);
  EXPECT_TRUE(d.i2c.ddr4);
  // The cages array is indexed from bus 5, so entries 0, 1 and 2 stand for buses 5, 6 and 7.
  EXPECT_EQ(d.i2c.cages[0].carriers, 3u);
  EXPECT_TRUE(d.i2c.cages[1].backplane_pic);
  EXPECT_TRUE(d.i2c.cages[2].nvram_alternate);
  EXPECT_TRUE(d.i2c.local_nvram_formatted);
  EXPECT_FALSE(d.i2c.board_block);

  for (const char* line :
       {"board = nosuch", "adapter = maybe", "i2c.switch = wire", "i2c.bus5 = carriers:9",
        "i2c.bus4 = nvram", "i2c.bus6 = none,alt", "i2c.cache_module = sdram"}) {
    // Clearing first ensures that a message left by the previous line can't satisfy the check that
    // this failure reported one.
    err.clear();
    EXPECT_FALSE(emu::parse_machine_line(line, &d, &err)) << line;
    EXPECT_FALSE(err.empty()) << line;
  }
}

TEST(machine_desc_keys, EveryVariantNamesKnownFunctions) {
  for (const emu::board_variant& b : emu::board_variants()) {
    SCOPED_TRACE(std::string(b.name));
    // Comparing addresses also catches duplicate names: a lookup by name yields one entry, so a
    // second variant with the same name would fail here.
    EXPECT_EQ(emu::find_board_variant(b.name), &b);
    EXPECT_NE(find_board_identity(b.board_id), nullptr);
    for (const emu::ahci_function_desc& a : b.ahci) {
      bool in_table = false;
      // All four ids are compared by plain equality, so a wildcard in a table row would not count
      // as a match for a concrete function.
      for (const pci_id_row& r : PCI_ROWS_AHCI)
        in_table |= r.vendor == a.vendor && r.device == a.device && r.subvendor == a.subvendor &&
                    r.subdevice == a.subdevice;
      EXPECT_TRUE(in_table);
    }
  }
}

// The member order matters: the chip holds on to the fabric and the driver to the chip, so each is
// built after, and destroyed before, what it uses.
struct populated : ::testing::Test {
  emu::i2c_fabric fabric;
  emu::platform_chip chip{fabric};
  chiptest::driver drv{chip};
  // Called by each test instead of SetUp, because the population differs per test. The variant
  // must name an existing board, since the lookup result is dereferenced directly.
  void build(const emu::i2c_population& p, std::string_view variant = "virtual-6-4") {
    emu::i2c_populate(fabric, p, *emu::find_board_variant(variant));
    drv.setup();
  }
};

TEST_F(populated, DefaultServerBusZero) {
  build({});
  u8 sig[3] = {};
  // The third argument of read selects the offset phase: 1 sends two offset bytes, 0 sends one,
  // and 2 sends none. It has to match the part being addressed.
  ASSERT_EQ(drv.read(I2C_ADDR_BOOTSTRAP_NVRAM, BOOTSTRAP_BOARD_CONFIG_OFFSET, 1, sig), 3u);
  EXPECT_EQ(sig[0], 'B');
  EXPECT_EQ(sig[1], 'C');
  u8 type[1] = {};
  ASSERT_EQ(drv.read(I2C_ADDR_CACHE_SPD, 2, 0, type), 1u);
  EXPECT_EQ(type[0], 0x0B);
  u8 local[2] = {};
  ASSERT_EQ(drv.read(I2C_ADDR_LOCAL_NVRAM, 0, 1, local), 2u);
  EXPECT_EQ(local[0], 0xFF);  // erased
  for (u8 a : {I2C_ADDR_CACHE_NVRAM, I2C_ADDR_CACHE_PIC, I2C_ADDR_DDR_POWER_A, I2C_ADDR_DDR_POWER_B,
               I2C_ADDR_CACHE_SENSOR, I2C_ADDR_MUX}) {
    drv.cmd(I2C_CMD_PROBE, a);
    EXPECT_TRUE(drv.acked()) << std::hex << int(a);
    // The stop releases the bus after every probe, so each address is tried from an idle bus.
    drv.stop();
  }
  // The SPD keeps its JEDEC half.
  const u8 b[1] = {0};
  // A protected write is still acknowledged and reports one byte, as with the cache NVRAM in
  // chip_test.cpp. Only reading the byte back shows that it was not stored.
  EXPECT_EQ(drv.write(I2C_ADDR_CACHE_SPD, 2, 0, CACHE_SPD_PAGE, b), 1u);
  EXPECT_EQ(drv.read(I2C_ADDR_CACHE_SPD, 2, 0, type), 1u);
  EXPECT_EQ(type[0], 0x0B);
}

TEST_F(populated, WithoutCacheModuleTheCacheDevicesAreAbsent) {
  emu::i2c_population p;
  p.cache_module = false;
  p.local_nvram_formatted = true;
  build(p);
  drv.cmd(I2C_CMD_PROBE, I2C_ADDR_CACHE_SPD);
  EXPECT_FALSE(drv.acked());
  drv.stop();
  u8 v[2] = {};
  ASSERT_EQ(drv.read(I2C_ADDR_LOCAL_NVRAM, 6, 1, v), 2u);
  EXPECT_EQ(v[0], 2);  // factory format 2.0
}

TEST_F(populated, CagesBehindTheFetSwitch) {
  emu::i2c_population p;
  p.fet = true;
  p.cages[0].backplane_nvram = true;
  p.cages[0].carriers = 2;
  build(p);
  u8 reg[1] = {};
  // Cage 0 sits on bus 5, which is cut off until the switch is closed, so the carrier gives no
  // data yet.
  EXPECT_EQ(drv.read(i2c_carrier_address(0), 0, 0, reg), 0u);
  drv.wr32(CHIP_GPO_CONTROL, GPO_FET_CONNECT_BUS5);
  ASSERT_EQ(drv.read(i2c_carrier_address(1), 0, 0, reg), 1u);
  // Each carrier's register 0 holds its own address, which proves that the second carrier answered
  // and not the first.
  EXPECT_EQ(reg[0], i2c_carrier_address(1));
  u8 hdr[4] = {};
  ASSERT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM, 0, 0, hdr), 4u);
  u8 mpi[1];
  // The bootstrap NVRAM tells the firmware it is on FET switching (misc-control bit 3).
  ASSERT_EQ(drv.read(I2C_ADDR_BOOTSTRAP_NVRAM, BOOTSTRAP_PLATFORM_IMAGE_OFFSET + 44 + 17, 1, mpi),
            1u);
  // The byte was read at 44 + 17: the MPI base table starts 44 bytes into the platform chain,
  // after tables of 36 and 8 bytes, and its misc-control byte is at 17. Bus 0 stays reachable
  // while bus 5 is joined.
  EXPECT_EQ(mpi[0] & emu::MPI_MISC_CTRL_FET, emu::MPI_MISC_CTRL_FET);
}

TEST_F(populated, BackplaneControllerCageThroughTheMultiplexer) {
  emu::i2c_population p;
  p.cages[2].backplane_nvram = true;
  p.cages[2].backplane_pic = true;
  p.cages[2].nvram_alternate = true;
  build(p);
  ASSERT_TRUE(drv.mux_write(MUX_CONNECT_BUS7));
  // The name has 15 characters, so the 16th byte read is the terminator that the string comparison
  // below depends on.
  u8 id[16] = {};
  ASSERT_EQ(drv.read(I2C_ADDR_BACKPLANE_PIC, 16, 0, id), 16u);
  EXPECT_STREQ(reinterpret_cast<const char*>(id), "Brisq Backplane");
  u8 t[1];
  ASSERT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM_ALT, 33, 0, t), 1u);
  EXPECT_EQ(t[0], 2);  // backplane with a controller
  // The alternate setting moves the NVRAM to the other address and does not add a second one, so
  // the usual address stays silent even with bus 7 connected.
  EXPECT_EQ(drv.read(I2C_ADDR_BACKPLANE_NVRAM, 33, 0, t), 0u);
}

}  // namespace

#include "emu/adapter/adapter.h"
#include "kernel/pci.h"
#include "ztest.h"

namespace {

struct machine_adapter : ztest::machine_test {};

TEST_F(machine_adapter, DefaultServerCarriesTheAdapterAndKeepsItsNvram) {
  // The directory must outlive both boots, because the second one reloads the contents that the
  // first one saved there.
  ztest::temp_dir var;
  emu::machine_desc d;
  d.var_dir = var.path();
  d.i2c.persist = true;
  emu::machine& m = boot(d);
  ASSERT_NE(m.adapter(), nullptr);
  EXPECT_EQ(m.cache(), nullptr);
  pci_dev* dev = pci_get_subsys(hw::PCI_VENDOR_QX_ADAPTER, hw::PCI_DEVICE_QX_SWRAID_ADAPTER,
                                PCI_ANY_ID, PCI_ANY_ID, nullptr);
  ASSERT_NE(dev, nullptr);
  // The lookup returns the device with a reference held, which has to be dropped before the
  // machine is shut down.
  pci_dev_put(dev);
  // Something the firmware would have written survives the restart of the server.
  const u8 mark[2] = {0x5A, 0xA5};
  // This changes the stored bytes directly, without bus traffic, so the test covers persistence
  // alone and not the write path.
  emu::i2c_device_fill(m.adapter()->fabric, 0, hw::I2C_ADDR_LOCAL_NVRAM, 100, mark);
  m.shutdown();
  EXPECT_EQ(pci_get_subsys(hw::PCI_VENDOR_QX_ADAPTER, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, nullptr),
            nullptr);

  // The same description is used again, so the same directory and the persist flag apply. Without
  // persistence, the default local NVRAM would come up erased, with 0xFF in both bytes.
  emu::machine& again = boot(d);
  auto local = emu::i2c_device_contents(again.adapter()->fabric, 0, hw::I2C_ADDR_LOCAL_NVRAM);
  ASSERT_EQ(local.size(), hw::LOCAL_NVRAM_SIZE);
  EXPECT_EQ(local[100], 0x5A);
  EXPECT_EQ(local[101], 0xA5);
}

TEST_F(machine_adapter, VariantWithoutAdapterAndWithCacheAdapter) {
  emu::machine_desc d;
  std::string err;
  ASSERT_TRUE(emu::parse_machine_line("board = ahci-6-4", &d, &err));
  ASSERT_TRUE(emu::parse_machine_line("cache_adapter = yes", &d, &err));
  emu::machine& m = boot(d);
  // The cache adapter has a key of its own and is present even though this board has no adapter.
  // The default server above is the reverse case.
  EXPECT_EQ(m.adapter(), nullptr);
  ASSERT_NE(m.cache(), nullptr);
  pci_dev* dev = pci_get_subsys(hw::PCI_VENDOR_QX_BOARD, hw::PCI_DEVICE_QX_CACHE_ADAPTER,
                                PCI_ANY_ID, PCI_ANY_ID, nullptr);
  ASSERT_NE(dev, nullptr);
  pci_dev_put(dev);
}

}  // namespace

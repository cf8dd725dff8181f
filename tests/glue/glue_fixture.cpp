/*
 * Builds the machine each test runs on: a firmware double, simulated PCI functions and the loaded
 * driver. Functions go onto the bus first, then the driver is loaded and the scan awaited, as
 * boot_standard() does. The fixture remembers the functions it added and whether the driver is
 * loaded, and TearDown() undoes both.
 */
#include "glue_fixture.h"

#include "hw/platform_chip.h"

#include <cstdlib>
#include <cstring>

#include "hw/pci_ids.h"
#include "kernel/scsi.h"
#include "kernel/thread.h"

namespace gtest_glue {

namespace {

// Registers read as zero and writes are dropped, so the driver can program them without a chip
// model behind them.
u64 reg_read(void*, u64, unsigned) { return 0; }
void reg_write(void*, u64, u64, unsigned) {}
const mmio_ops kRegs = {reg_read, reg_write};

pci_function* add_function(u16 vendor, u16 device, u16 subvendor, u16 subdevice, unsigned bar,
                           const function_options& o) {
  pci_function_desc d{};
  d.vendor = vendor;
  d.device = device;
  d.subvendor = subvendor;
  d.subdevice = subdevice;
  d.class_code = 0x010400;
  d.bus = 0;
  d.devfn = PCI_DEVFN(o.slot, 0);
  if (o.msi) pci_cap_add_msi(d.config, true);
  if (o.msix) pci_cap_add_msix(d.config, o.msix, bar, 0x800, bar, 0xC00);
  // Room for the adapter's platform chip registers, which the HAL start programs.
  d.bars[bar] = {hw::CHIP_BAR_SIZE, false, false, false, &kRegs, nullptr};
  d.msix_vectors = o.msix;
  d.msi = o.msi;
  d.intx = true;
  d.intx_line = -1;
  pci_function* fn = pci_bus_add_function(&d);
  // A negative value leaves the vector supply unlimited, while 0 is a real setting that grants
  // none.
  if (fn && o.msix_available >= 0) {
    pci_faults f{};
    f.msix_available = o.msix_available;
    pci_function_set_faults(fn, f);
  }
  return fn;
}

}  // namespace

void glue_test::SetUp() {
  fw.install(ciss_cmd_completion, OS_GetCissBufferVirtAddr);
  if (std::getenv("GLUE_ECHO")) klog_set_echo(stderr);
  ztest::virtual_clock_test::SetUp();
  kernel_set_online_cpus(8);
}

void glue_test::TearDown() {
  // Kept commands complete while the driver is still loaded, because their completion runs driver
  // code. The double stays installed until after the unload, which can still send commands.
  fw.release_held();
  fw.release_swallowed();
  if (loaded_) unload_driver();
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) pci_bus_remove_function(*it);
  functions_.clear();
  fwd::firmware::current = nullptr;
  ztest::virtual_clock_test::TearDown();
}

pci_function* glue_test::add_adapter(const function_options& o) {
  const hw::pci_id_row& r = hw::PCI_ROW_SWRAID_ADAPTER;
  function_options opt = o;
  // The slot is fixed, whatever the caller's options say.
  opt.slot = 2;
  pci_function* fn = add_function(r.vendor, r.device, r.subvendor, r.subdevice, 0, opt);
  if (fn) functions_.push_back(fn);
  return fn;
}

pci_function* glue_test::add_ahci(u16 subdevice, const function_options& o) {
  u16 device = hw::PCI_DEVICE_AHCI_8_PORT_A;
  if (subdevice == hw::PCI_SUBDEVICE_WEXIL_AHCI_6) device = hw::PCI_DEVICE_AHCI_6_PORT;
  if (subdevice == hw::PCI_SUBDEVICE_WEXIL_AHCI_4) device = hw::PCI_DEVICE_AHCI_4_PORT;
  function_options opt = o;
  // The low four bits of the subdevice choose the slot, from 0x10 to 0x1F, so different
  // controllers can share the bus. Two subdevices with the same low bits would get the same slot.
  opt.slot = static_cast<u8>(0x10 + (subdevice & 0xF));
  pci_function* fn =
      add_function(hw::PCI_VENDOR_CHIPSET, device, hw::PCI_VENDOR_QX_BOARD, subdevice, 5, opt);
  if (fn) functions_.push_back(fn);
  return fn;
}

pci_function* glue_test::add_cache_adapter() {
  const hw::pci_id_row& r = hw::PCI_ROW_CACHE_ADAPTER;
  function_options opt;
  opt.slot = 3;
  pci_function* fn = add_function(r.vendor, r.device, r.subvendor, r.subdevice, 2, opt);
  if (fn) functions_.push_back(fn);
  return fn;
}

void glue_test::load_driver() {
  // A failed assertion leaves only this method. loaded_ then stays false and TearDown() skips the
  // unload.
  ASSERT_EQ(init_module(), 0);
  loaded_ = true;
}

void glue_test::unload_driver() {
  cleanup_module();
  loaded_ = false;
}

void glue_test::wait_scan() {
  Scsi_Host* sh = host();
  ASSERT_NE(sh, nullptr);
  (void)ztest::wait_for([sh] { return scsi_scan_done(sh); }, 10 * HZ);
  ASSERT_TRUE(scsi_scan_done(sh));
}

void glue_test::boot_standard() {
  add_ahci(hw::PCI_SUBDEVICE_WEXIL_AHCI_6);
  add_ahci(hw::PCI_SUBDEVICE_WEXIL_AHCI_4);
  add_adapter();
  load_driver();
  wait_scan();
}

Scsi_Host* glue_test::host() const { return disk_h_ptr ? disk_h_ptr->scsi_host : nullptr; }

scsi_device* glue_test::device_at(unsigned channel, unsigned id, unsigned lun) const {
  Scsi_Host* sh = host();
  if (!sh) return nullptr;
  scsi_device* d = scsi_device_lookup(sh, channel, id, lun);
  // The reference is given back at once, so the caller gets a borrowed pointer. Look the device up
  // again after a rescan, which may have removed it.
  if (d) scsi_device_put(d);
  return d;
}

int glue_test::run(scsi_device* sdev, std::vector<u8> cdb, dma_data_direction dir,
                   std::vector<u8>* data, u8* sense, unsigned* resid) {
  scatterlist sg[1];
  sg_init_table(sg, 1);
  unsigned n = 0, len = 0;
  // The vector's size sets the transfer length and its storage is used in place, so size it before
  // a read. A null or empty vector means a command without data.
  if (data && !data->empty()) {
    sg_set_buf(&sg[0], data->data(), static_cast<u32>(data->size()));
    n = 1;
    len = static_cast<unsigned>(data->size());
  }
  return scsi_execute(sdev, cdb.data(), static_cast<unsigned>(cdb.size()), dir, n ? sg : nullptr, n,
                      len, sense, resid, SCSI_DEFAULT_TIMEOUT_TICKS, 0);
}

}  // namespace gtest_glue

// /proc pages, removal, and the module as the kernel loads it.
#include <cstring>

#include "firmware/runtime/print.h"
#include "glue/devtable.h"
#include "glue/proc.h"
#include "emu/firmware-tables/smbios.h"
#include "emu/machine/machine.h"
#include "glue_fixture.h"
#include "hw/pci_ids.h"
#include "hw/platform_chip.h"
#include "kernel/chrdev.h"
#include "kernel/hostmem.h"
#include "kernel/module.h"
#include "kernel/procfs.h"
#include "kernel/scsi.h"
#include "kernel/uaccess.h"

namespace gtest_glue {
namespace {

using proc_test = glue_test;
using removal_test = glue_test;

TEST_F(proc_test, DriverPageShowsControllerAndVolumes) {
  boot_standard();
  std::string page;
  ASSERT_EQ(proc_read("driver/zorva/zorva0", &page), 0);
  EXPECT_NE(page.find("zorva0: QX Kestrine Lumarc Tarnc Controller\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Firmware Version: 1.50\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Logical drives: 2\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Driver Version: QX ZORVA Driver (v5.1.0.46-1OEM)\n"), std::string::npos);
  EXPECT_NE(page.find(":B0:T1:L0\t"), std::string::npos) << page;
  EXPECT_NE(page.find("\tRAID 5\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\tRAID 1(1+0)\n"), std::string::npos) << page;
  // std::string can hold zero bytes, so this catches padding or terminators that slipped into the
  // text.
  EXPECT_EQ(page.find('\0'), std::string::npos);
  // The mid-layer's host page.
  std::string host_page;
  ASSERT_EQ(proc_read("scsi/zorva/" + std::to_string(host()->host_no), &host_page), 0);
  EXPECT_NE(host_page.find("zorva0: SCSI host: "), std::string::npos) << host_page;
  // The same 252 that the host reports as can_queue.
  EXPECT_NE(host_page.find("nr_cmds: 252"), std::string::npos) << host_page;
}

TEST_F(proc_test, ReadPastTheTextBusyAndUnknownRaidLevel) {
  boot_standard();
  std::vector<char> page(PAGE_SIZE);
  char* start = nullptr;
  int eof = 0;
  // An offset past the end of the text answers 0 bytes, which a reader takes as end of file.
  EXPECT_EQ(zorva_proc_get_info(page.data(), &start, 100000, PAGE_SIZE, &eof, disk_h_ptr), 0);
  // The flag is set by hand to stand for a configuration in progress. It is cleared again before
  // the next call, which would otherwise be refused too.
  disk_h_ptr->busy = 1;
  EXPECT_EQ(zorva_proc_get_info(page.data(), &start, 0, PAGE_SIZE, &eof, disk_h_ptr), -EBUSY);
  disk_h_ptr->busy = 0;
  // 9 is no level the driver has a name for. Printing the page also corrects the stored value, as
  // the check on raid_level below shows.
  zorva_scsi[0].dev[0].raid_level = 9;
  const int n = zorva_proc_get_info(page.data(), &start, 0, PAGE_SIZE, &eof, disk_h_ptr);
  // Asserted before n is used as a length: a negative error code would turn into a huge size in
  // the string constructor.
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(start, n).find("RAID UNKNOWN"), std::string::npos);
  EXPECT_EQ(zorva_scsi[0].dev[0].raid_level, RAID_LEVEL_UNKNOWN);
  // A small reader gets the truncation line instead of a partial table.
  const int small = zorva_proc_get_info(page.data(), &start, 0, 420, &eof, disk_h_ptr);
  // 420 bytes cannot hold the header and the volume rows. The truncation line has to fit into that
  // space itself.
  EXPECT_LE(small, 420);
  EXPECT_NE(std::string(start, small).find("Output truncated to avoid buffer overflow."),
            std::string::npos);
}

TEST_F(proc_test, FirmwareVersionWithoutInquiryHasNoNulBytes) {
  // The rule is set before the boot because the driver asks for the version while it starts. It is
  // limited to the controller's address, so INQUIRY to the volumes still works.
  fw.error_rule = [](const fwd::seen_command& s, fwd::error_answer* e) {
    if (s.lun != fwd::CONTROLLER || s.cdb[0] != 0x12) return false;
    e->command_status = CISS_CMD_HARDWARE_ERROR;
    return true;
  };
  boot_standard();
  std::string page;
  ASSERT_EQ(proc_read("driver/zorva/zorva0", &page), 0);
  // One space separates the label from the value, and four more stand where the four characters of
  // 1.50 would be.
  EXPECT_NE(page.find("Firmware Version:     \n"), std::string::npos) << page;
  EXPECT_EQ(page.find('\0'), std::string::npos);
}

TEST_F(proc_test, WritesSwitchTheSerialOutputBufferOrReachTheConsole) {
  boot_standard();
  // The return value is the full length written, here 28 characters and the newline. A smaller
  // number would make a writer send the rest again.
  EXPECT_EQ(proc_write("driver/zorva/zorva0", "disable serial output buffer\n"), 29);
  EXPECT_EQ(raidstack_sob_logging.load(), 0u);
  EXPECT_TRUE(log_has("zorva: Turning off ctlr logging"));
  // A single letter is enough to switch the output back on.
  EXPECT_EQ(proc_write("driver/zorva/zorva0", "e"), 1);
  EXPECT_EQ(raidstack_sob_logging.load(), 1u);
  // The command works without the newline too. Switching off here gives the enable that follows
  // something to change.
  EXPECT_EQ(proc_write("driver/zorva/zorva0", "disable serial output buffer"), 28);
  EXPECT_EQ(proc_write("driver/zorva/zorva0", "enable serial output buffer\n"), 28);
  EXPECT_EQ(raidstack_sob_logging.load(), 1u);
  // Text that is not one of the switch commands is accepted in full as well and goes to the
  // console.
  EXPECT_EQ(proc_write("driver/zorva/zorva0", "show version\n"), 13);
  // 300 characters are more than the handler takes, and the write is refused as a whole, not cut
  // short.
  EXPECT_EQ(proc_write("driver/zorva/zorva0", std::string(300, 'x')), -EFAULT);
  // Writes reach the console: only root may make them; anyone may read.
  cred_scope user({1000, 1000, false});
  EXPECT_EQ(proc_write("driver/zorva/zorva0", "disable serial output buffer"), -EACCES);
  // The refused write must not have had an effect: the value is still 1 from the last enable.
  EXPECT_EQ(raidstack_sob_logging.load(), 1u);
  std::string page;
  EXPECT_EQ(proc_read("driver/zorva/zorva0", &page), 0);
}

TEST_F(removal_test, RemovalFlushesAndLeavesNothingRegistered) {
  boot_standard();
  // The number is noted now, since the host no longer exists after unload_driver and can then be
  // looked up by number alone.
  const unsigned host_no = host()->host_no;
  unload_driver();
  bool flush = false;
  for (const fwd::seen_command& s : fw.seen()) {
    // The flush is recognised by opcode 0x27 together with 0xC2 in byte 6; other commands seen
    // during the test are passed over.
    if (s.cdb[0] != 0x27 || s.cdb[6] != 0xC2) continue;
    flush = true;
    EXPECT_EQ(s.lun, fwd::CONTROLLER);
    // The length in the cdb must match the four data bytes that came with the command.
    EXPECT_EQ(s.cdb[8], 4);
    ASSERT_EQ(s.data_out.size(), 4u);
    EXPECT_EQ(s.data_out, (std::vector<u8>{1, 4, 0, 0}));
  }
  EXPECT_TRUE(flush);
  EXPECT_TRUE(log_has("zorva: Controller cache flushed"));
  // From here on each way to reach the driver is tried: the SCSI host, the character device, the
  // /proc page, the global pointers and the PCI bindings.
  EXPECT_EQ(scsi_host_lookup(host_no), nullptr);
  EXPECT_TRUE(chrdev_list().empty());
  std::string page;
  EXPECT_NE(proc_read("driver/zorva/zorva0", &page), 0);
  EXPECT_EQ(disk_h_ptr, nullptr);
  EXPECT_EQ(ahci_6_ctlr_info, nullptr);
  for (pci_function* fn : functions_) EXPECT_EQ(pci_function_dev(fn)->driver, nullptr);
}

TEST_F(removal_test, PassThroughWaitingForEverEndsWhenTheDriverGoesAway) {
  boot_standard();
  // Set after the boot, so the scan has already had its answers. From now on an INQUIRY to volume
  // 1 gets none.
  fw.swallow = [](const fwd::seen_command& s) {
    return s.cdb[0] == 0x12 && s.lun == fwd::VOLUME_1;
  };
  // The thread function is a lambda without captures, as kthread_run takes a plain function, so
  // the result travels through a static. The 1 shows that no ioctl has returned yet.
  static long rc = 1;
  kthread* t = kthread_run(
      [](void*) {
        file* f = nullptr;
        if (chrdev_open("zorva0", &f) != 0) return 0;
        // The thread fills the 88-byte record by bare offsets: cdb length at 8, attribute and
        // direction at 9, cdb from 12, buffer size at 76 and buffer address from 80.
        std::vector<u8> rec(88, 0), buf(64, 0);
        std::memcpy(rec.data(), fwd::VOLUME_1.data(), 8);
        rec[8] = 6;
        // 4 << 3 is 0x20 and 2 << 6 is 0x80, so the byte becomes 0xA0.
        rec[9] = static_cast<u8>((4 << 3) | (2 << 6));
        rec[12] = 0x12;
        // Offset 16 is byte 4 of the cdb, the INQUIRY length. It matches the buffer size of 64 set
        // next.
        rec[16] = 64;
        rec[76] = 64;
        const u64 ub = 0x20000000;
        for (int i = 0; i < 8; ++i) rec[80 + i] = static_cast<u8>(ub >> (8 * i));
        user_memory_scope mem(
            {{0x10000000, rec.data(), rec.size(), true}, {ub, buf.data(), buf.size(), true}});
        // In the Linux ioctl encoding bits 16 to 29 hold the argument size, here 0x58, the 88
        // bytes of rec.
        rc = chrdev_ioctl(f, 0xC058420B, 0x10000000, false);
        chrdev_release(f);
        return 0;
      },
      nullptr, "passthru");
  (void)ztest::wait_for([&] { return fw.swallowed_count() != 0; }, HZ);
  // The command must be with the firmware before the driver is unloaded, or the test would not
  // cover a waiting caller.
  ASSERT_EQ(fw.swallowed_count(), 1u);
  unload_driver();
  // kthread_stop waits for the thread to return, so this would hang if the unload had not woken
  // the caller. rc may be read afterwards.
  kthread_stop(t);
  EXPECT_EQ(rc, -ENODEV);
  // The firmware never answered: the block was released with the driver.
  fw.forget_swallowed();
}

TEST(module_load_test, TheModuleLoadsProbesAndUnloadsLeavingNothing) {
  // There is no fixture here, so the test sets the clock and joins the kernel itself, and leaves
  // it again in its last line.
  clock_configure(clock_mode::virt);
  kernel_adopt_current("test");
  pci_function_desc d{};
  const hw::pci_id_row& r = hw::PCI_ROW_SWRAID_ADAPTER;
  d.vendor = r.vendor;
  d.device = r.device;
  d.subvendor = r.subvendor;
  d.subdevice = r.subdevice;
  d.devfn = PCI_DEVFN(2, 0);
  // Registers read as zero and writes vanish: the function has just enough behind it for the probe
  // to succeed.
  static const mmio_ops ops = {[](void*, u64, unsigned) -> u64 { return 0; },
                               [](void*, u64, u64, unsigned) {}};
  d.bars[0] = {hw::CHIP_BAR_SIZE, false, false, false, &ops, nullptr};
  // The vector count of 2 appears here in the config space and again in msix_vectors; the two have
  // to agree.
  pci_cap_add_msix(d.config, 2, 0, 0x800, 0, 0xC00);
  d.msix_vectors = 2;
  d.intx = true;
  d.intx_line = -1;
  pci_function* fn = pci_bus_add_function(&d);
  ASSERT_NE(fn, nullptr);
  // The firmware starts for real: it needs the transfer buffer the platform reserves for it.
  u8* bios = static_cast<u8*>(hostmem_add_region(BIOS_AREA_START, BIOS_AREA_END - BIOS_AREA_START,
                                                 "BIOS area", hostmem_kind::rom));
  ASSERT_NE(bios, nullptr);
  ASSERT_NE(hostmem_add_region(emu::DEFAULT_XFER_BUFFER_PHYS, emu::DEFAULT_XFER_BUFFER_SIZE,
                               "transfer buffer", hostmem_kind::reserved),
            nullptr);
  emu::smbios_desc sm;
  // The record must name exactly the region reserved above, hence the same constants. The driver
  // finds its buffer through this record and can map it because the memory is reserved.
  sm.regions.push_back(
      {"$XFB", emu::DEFAULT_XFER_BUFFER_PHYS, emu::DEFAULT_XFER_BUFFER_SIZE, false});
  // The tables have to be in the BIOS area before module_load, because the probe, and with it the
  // firmware start, runs during the load.
  ASSERT_TRUE(emu::smbios_install(sm, bios, BIOS_AREA_START, 0x10, 0x1000));
  const u64 mark = klog_last_seq();
  std::string err;
  kmodule* m = module_load(ztest::module_path("zorva.so"), {}, &err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_NE(pci_function_dev(fn)->driver, nullptr);
  EXPECT_TRUE(klog_contains("Created character device zorva0", mark));
  // module_unload lists here what the module left behind. Each entry becomes a failure of its own,
  // so one run shows them all.
  std::vector<std::string> left;
  EXPECT_EQ(module_unload(m, &left), 0);
  for (const std::string& l : left) ADD_FAILURE() << l;
  EXPECT_EQ(pci_function_dev(fn)->driver, nullptr);
  // Taken down in reverse: the function goes once no driver is bound to it, and the host memory
  // once the module that mapped it is gone.
  pci_bus_remove_function(fn);
  hostmem_remove_all();
  kernel_release_current();
}

}  // namespace
}  // namespace gtest_glue

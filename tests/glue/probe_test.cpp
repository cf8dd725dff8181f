// Probes, interrupt modes, the firmware start and the SCSI host's registration.
#include "glue_fixture.h"
#include "hw/pci_ids.h"
#include "kernel/scsi.h"

namespace gtest_glue {
namespace {

using probe_test = glue_test;

// Answers the log sequence number of a matching line, or 0 if there is none. Callers must rule out
// 0 before comparing: a missing line would otherwise count as the earliest and pass EXPECT_LT.
u64 seq_of(const std::string& re, u64 after) {
  klog_line l;
  return klog_wait_for(re, 0, after, &l) ? l.seq : 0;
}

TEST_F(probe_test, DriversRegisterInOrderCacheAhciAdapter) {
  // Functions present before the drivers: each registration probes what it matches at once.
  add_cache_adapter();
  add_ahci(hw::PCI_SUBDEVICE_WEXIL_AHCI_6);
  add_adapter();
  load_driver();
  const u64 cache = seq_of("zorva_cache_init_one: Could not get hba pointer", log_mark_);
  const u64 ahci = seq_of("Initialized ahci 6 port adapter", log_mark_);
  const u64 adapter = seq_of("zorva_ctlr_init_one: ====>Done with setting up board id", log_mark_);
  ASSERT_NE(cache, 0u);
  ASSERT_NE(ahci, 0u);
  ASSERT_NE(adapter, 0u);
  // Sequence numbers grow with each log line, so comparing them gives the order in which the three
  // probes ran.
  EXPECT_LT(cache, ahci);
  EXPECT_LT(ahci, adapter);
  EXPECT_EQ(zorva_cache_pci_driver.name, std::string("zorvac"));
  EXPECT_EQ(zorva_ahci_pci_driver.name, std::string("zorvaw"));
  EXPECT_EQ(zorva_ctlr_pci_driver.name, std::string("zorvag"));
  // The cache adapter stays unclaimed.
  EXPECT_EQ(pci_function_dev(functions_[0])->driver, nullptr);
}

TEST_F(probe_test, AdapterTakesTheFirmwareAndAhciStaySecondary) {
  boot_standard();
  EXPECT_EQ(disk_h_ptr, tarnc_ctlr_info);
  ASSERT_NE(disk_h_ptr, nullptr);
  EXPECT_EQ(disk_h_ptr->ctlr, CTLR_TARNC);
  EXPECT_NE(ahci_6_ctlr_info, nullptr);
  EXPECT_NE(ahci_4_ctlr_info, nullptr);
  // The AHCI functions keep their records but get no SCSI host: the adapter's host is the one that
  // serves the disks.
  EXPECT_EQ(ahci_6_ctlr_info->scsi_host, nullptr);
  EXPECT_EQ(ahci_4_ctlr_info->scsi_host, nullptr);
  EXPECT_EQ(log_count("Tarnc found, allowing it to control ahci devices"), 2u);
  // Three functions were probed, yet the firmware is started once.
  EXPECT_EQ(fw.application_define_calls, 1);
  EXPECT_EQ(found_tarnc, 1u);
  // The registry lists the AHCI functions for the firmware, 8-, 6-, then 4-port.
  initialize_storage_adapters();
  EXPECT_EQ(get_num_secondary_adapters(), 2);
  EXPECT_EQ(get_secondary_adapter_ssid(0), hw::BOARD_ID_WEXIL_AHCI_6);
  EXPECT_EQ(get_secondary_adapter_ssid(1), hw::BOARD_ID_WEXIL_AHCI_4);
  // With two adapters listed, index 6 is past the end and answers the filler id 0x1234.
  EXPECT_EQ(get_secondary_adapter_ssid(6), 0x1234u);
}

TEST_F(probe_test, HostLimitsOnTheAdapter) {
  boot_standard();
  Scsi_Host* sh = host();
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(sh->can_queue, 252);
  // The limit per device equals that of the host, so a single volume may use the whole queue.
  EXPECT_EQ(sh->cmd_per_lun, 252);
  EXPECT_EQ(sh->sg_tablesize, 32);
  EXPECT_EQ(sh->max_sectors, 2016u);
  // max_lun and max_id are exclusive bounds, so ids run from 0 to 21. max_channel is inclusive and
  // allows channels 0 to 3.
  EXPECT_EQ(sh->max_lun, 22u);
  EXPECT_EQ(sh->max_id, 22u);
  EXPECT_EQ(sh->max_channel, 3u);
  EXPECT_EQ(sh->max_cmd_len, 16);
  EXPECT_EQ(disk_h_ptr->max_chain_entries, 1);
}

TEST_F(probe_test, SixPortAloneIsTheDiskControllerWithAhciLimits) {
  add_ahci(hw::PCI_SUBDEVICE_WEXIL_AHCI_6);
  load_driver();
  wait_scan();
  ASSERT_EQ(disk_h_ptr, ahci_6_ctlr_info);
  Scsi_Host* sh = host();
  EXPECT_EQ(sh->can_queue, 252);
  EXPECT_EQ(sh->sg_tablesize, 32);
  // 256 sectors of 512 bytes are 128 KiB per command, against 2016 sectors on the adapter; the
  // queue and scatter-gather limits are the same.
  EXPECT_EQ(sh->max_sectors, 256u);
  EXPECT_EQ(fw.application_define_calls, 1);
}

TEST_F(probe_test, LoneFourPortIsRefusedAndKeepsNothing) {
  pci_function* fn = add_ahci(hw::PCI_SUBDEVICE_WEXIL_AHCI_4);
  ASSERT_NE(fn, nullptr);
  load_driver();
  EXPECT_TRUE(log_has("zorva: Need a AHCI6 or AHCI8 when no Tarnc is present"));
  // The refused probe must undo what it did: no driver bound, no record left in the global
  // pointers, the firmware not started and the function disabled again.
  EXPECT_EQ(pci_function_dev(fn)->driver, nullptr);
  EXPECT_EQ(ahci_4_ctlr_info, nullptr);
  EXPECT_EQ(disk_h_ptr, nullptr);
  EXPECT_EQ(fw.application_define_calls, 0);
  EXPECT_FALSE(pci_function_dev(fn)->is_enabled);
}

TEST_F(probe_test, MsixWithFewerVectorsRetriesWithTheOffer) {
  function_options o;
  o.msix = 8;
  // The function advertises 8 vectors but can grant 3. The first request fails, and the driver
  // asks again with the number offered, so both counts appear in the log.
  o.msix_available = 3;
  add_adapter(o);
  load_driver();
  wait_scan();
  EXPECT_TRUE(log_has("number of msix entries is 8"));
  EXPECT_TRUE(log_has("number of msix entries is 3"));
  EXPECT_EQ(disk_h_ptr->msix_enabled, 1u);
  EXPECT_EQ(disk_h_ptr->msix_vector_count, 3u);
}

TEST_F(probe_test, MsixVectorsCappedAtTheRecordsArrays) {
  // With 64 CPUs and 32 vectors neither of these sets the limit. The result is 24 because the
  // record's arrays end there.
  kernel_set_online_cpus(64);
  function_options o;
  o.msix = 32;
  add_adapter(o);
  load_driver();
  wait_scan();
  EXPECT_TRUE(log_has("number of msix entries is 24"));
  EXPECT_EQ(disk_h_ptr->msix_vector_count, 24u);
}

TEST_F(probe_test, AhciWithoutMsixFallsBackToMsi) {
  function_options o;
  // MSI stays on by default in function_options, so it is the next mode left to try.
  o.msix = 0;
  add_ahci(hw::PCI_SUBDEVICE_WEXIL_AHCI_6, o);
  load_driver();
  wait_scan();
  EXPECT_TRUE(log_has("zorva: Using MSI"));
  EXPECT_EQ(disk_h_ptr->msi_enabled, 1u);
}

TEST_F(probe_test, ScanFindsTwoVolumesAndTheOpticalDrive) {
  boot_standard();
  scsi_device* v1 = device_at(0, 1, 0);
  scsi_device* v2 = device_at(0, 2, 0);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  // The optical drive's own target (0 + 1) is taken by volume 1: it gets the first free one.
  scsi_device* dvd = device_at(0, 0, 0);
  ASSERT_NE(dvd, nullptr);
  EXPECT_EQ(dvd->type, TYPE_ROM);
  // The optical drive takes one command at a time, unlike the volumes.
  EXPECT_EQ(dvd->queue_depth, 1);
  EXPECT_EQ(v1->type, TYPE_DISK);
  // The parentheses and brackets are escaped because the pattern is a regular expression. The
  // count covers the two volumes; the optical drive is reported on a line of its own.
  EXPECT_TRUE(log_has("zorva0: Found 2 scsi device\\(s\\)"));
  EXPECT_TRUE(log_has("zorva: Number of DVDs found 1"));
  // Type 12 is 0x0C, the storage array type from the controller's INQUIRY data.
  EXPECT_TRUE(log_has("zorva0: Controller found\\[type=12\\]"));
  EXPECT_TRUE(log_has("zorva - raidstack version:1.50"));
}

}  // namespace
}  // namespace gtest_glue

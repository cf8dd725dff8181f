// Drive management on the emulated server: the firmware's own start-up finds the SATA drives on
// the AHCI ports, identifies them and prints the discovered devices; the drive records and the
// "drive" console commands show them.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/runtime/console.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/pal/drive_params.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "glue/zorva.h"
#include "hw/scsi.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "driver_machine.h"
#include "sense_oracle.h"
#include "ztest.h"

namespace {

class drive_machine : public ztest::driver_machine_test {
 protected:
  void start(const std::vector<std::string>& lines) {
    boot_and_load(lines, "DRIVE_TEST_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
  }
  void TearDown() override {
    if (loaded_)
      for (void* b : buffers_) __mem_free(MEM_POOL_SHRAM, b);
    driver_machine_test::TearDown();
  }
  bool logged(const std::string& regex) const {
    const std::regex re(regex);
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (std::regex_search(l.text, re)) return true;
    return false;
  }
  // READ(16) of `blocks` blocks sent through the firmware's dispatch to the drive, as the I/O
  // engine sends a host read; waits for its completion.
  physical_request* read16(u16 drive, u64 lba, u32 blocks) {
    auto r = std::make_unique<physical_request>();
    EXPECT_TRUE(preq_set_rw_cdb(r.get(), hw::SCSI_READ_16, lba, blocks));
    r->actual_drive = drive;
    r->originator_code = ORIG_HOST_IO;
    const u32 bytes = blocks * 512;
    void* buf = __mem_alloc(MEM_POOL_SHRAM, 0, bytes);
    EXPECT_NE(buf, nullptr);
    if (!buf) return nullptr;
    buffers_.push_back(buf);
    r->physical_transfer.sg_count = 1;
    r->physical_transfer.bytes_to_transfer = bytes;
    r->physical_transfer.sg_array[0] = {reinterpret_cast<u64>(buf), bytes, 0};
    const u32 before = io_requests_completed.load();
    if (queue_drive_request(r.get()) != QDR_SENT) return nullptr;
    (void)ztest::wait_for([&] { return io_requests_completed.load() != before; }, 30 * HZ);
    if (io_requests_completed.load() == before) return nullptr;
    reqs_.push_back(std::move(r));
    return reqs_.back().get();
  }
  std::vector<void*> buffers_;
  std::vector<std::unique_ptr<physical_request>> reqs_;

  int command(const char* group, std::vector<std::string> words) {
    const cli_cmd* c = cli_find_command(group, nullptr, words.at(0).c_str());
    if (!c) return -100;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return c->handler(static_cast<int>(argv.size()), argv.data());
  }
};

TEST_F(drive_machine, four_sata_drives_on_the_six_port_board_are_found_identified_and_reported) {
  start({"board = ahci-6",
         "drive = 0:0 size=480103981056 memory model=\"ZEMU SSD\" serial=\" 12AB 34\" rpm=1",
         "drive = 0:1 size=1G memory serial=HDD7200 rpm=7200 fw=ZF070001",
         "drive = 0:2 size=1G memory serial=HDD15000 rpm=15000",
         "drive = 0:3 size=1G memory serial=NONCQ ncq=0"});
  EXPECT_EQ(device_discovery_complete, 1);
  EXPECT_TRUE(logged("^Total TUR time taken = 0ms$"));
  EXPECT_TRUE(logged("^SAS cabling: OK$"));
  EXPECT_TRUE(logged("^\\*\\*\\*\\*\\* Discovered Devices \\*\\*\\*\\*\\*$"));
  EXPECT_TRUE(logged("^D000 p0\\|0x1 .*,SSD  ATA     ,ZEMU SSD        ,.*,12AB 34 *,RAID ,"));
  EXPECT_TRUE(
      logged("^D001 p0\\|0x1 .*,HDD  ATA     ,ZEMU SATA DISK  ,ZF070001,HDD7200 .*,RAID "
             ",SFF,NCQ,.*,07K$"));
  EXPECT_TRUE(logged("^Total Discovered  SATA Devices =    4$"));
  EXPECT_TRUE(
      logged("^\\*\\*\\* SAS HDDs=  0 \\\\ SAS SSDs=  0 \\\\ SATA HDDs=  3 \\\\ SATA SSDs=  1 "
             "\\*\\*\\*$"));
  EXPECT_FALSE(logged("START STOP|failed to respond to spinup"));

  const drive_parms& ssd = drive_params[0];
  EXPECT_EQ(ssd.blocks, 480103981056ull / 512);
  EXPECT_EQ(ssd.block_size, 512u);
  EXPECT_EQ(ssd.rpm, 1u);
  const std::string key = ssd.drive_key_name;
  EXPECT_EQ(key.size(), 62u);
  EXPECT_EQ(key.substr(0, 25), "QX_SSD_SATA____480GB_00K_");
  EXPECT_EQ(key.substr(42), "12AB_34_____________");
  EXPECT_EQ(std::string(drive_params[1].drive_key_name).substr(21, 4), "07K_");
  EXPECT_EQ(std::string(drive_params[2].drive_key_name).substr(21, 4), "15K_");
  EXPECT_EQ(std::string(drive_params[1].firmware_version, 8), "ZF070001");
  EXPECT_EQ(std::string(drive_params[1].serial_number).substr(0, 7), "HDD7200");
  // Native command queuing 32 deep (IDENTIFY word 75 = 31), write cache off in RAID mode.
  EXPECT_EQ(drive_params[1].wcd_queue_depth_limit, 31);
  EXPECT_EQ(drive_params[1].write_cache_is_enabled, 0);
  EXPECT_EQ(drive_params[1].qdepth_limit, 27);
  EXPECT_EQ(drive_params[1].bmic_qdepth_limit, 27);
  // Without NCQ the drive keeps the non-queued limit of 2.
  EXPECT_EQ(drive_params[3].wcd_queue_depth_limit, 2);
  EXPECT_EQ(drive_params[3].qdepth_limit, 2);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(drive_params[i].drive_present, 1) << i;

  EXPECT_EQ(command("drive", {"show_drive_params", "1"}), 0);
  EXPECT_TRUE(logged("serial_number"));
  EXPECT_EQ(command("drive", {"is_attached", "2"}), 0);
  EXPECT_TRUE(logged("^D002 is direct-attached\\.$"));
  EXPECT_EQ(command("drive", {"show_temp"}), 0);
  EXPECT_TRUE(logged("^ D003  .*"));
  EXPECT_EQ(command("drive", {"show_errlog", "0"}), 0);
  EXPECT_TRUE(logged("^Drive Error Log, D000$"));
  EXPECT_EQ(command("drive", {"show_phy_rates"}), 0);
  EXPECT_TRUE(logged("^D000, Phy Rate:"));
}

TEST_F(drive_machine, the_virtual_board_numbers_the_second_controllers_drives_from_four) {
  start({"board = virtual-6-4", "drive = 0:0 size=1G memory serial=FIRST",
         "drive = 1:0 size=1G memory serial=SECOND"});
  EXPECT_EQ(device_discovery_complete, 1);
  EXPECT_EQ(drive_params[0].drive_present, 1);
  EXPECT_EQ(std::string(drive_params[0].serial_number).substr(0, 5), "FIRST");
  EXPECT_EQ(drive_params[4].drive_present, 1);
  EXPECT_EQ(std::string(drive_params[4].serial_number).substr(0, 6), "SECOND");
  EXPECT_TRUE(logged("^Total Discovered  SATA Devices =    2$"));
}

// A drive above 2 TiB in RAID mode gets descriptor-format sense at discovery (the LBA no longer
// fits the fixed format); a medium error above 2^32 must still name its block.
TEST_F(drive_machine, a_medium_error_on_a_3_tib_drive_reports_its_lba_in_descriptor_sense) {
  constexpr u64 bad = 0x100000204ull;  // above 2^32 blocks
  start({"board = ahci-6", "drive = 0:0 size=3T memory serial=BIG3T",
         "fault = 0:0 unc lba=0x100000204+2"});
  ASSERT_EQ(device_discovery_complete, 1);
  ASSERT_EQ(drive_params[0].blocks, (3ull << 40) / 512);
  physical_request* r = read16(0, bad - 4, 8);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(r->iop_error, IOP_ERR_CHECK);
  EXPECT_EQ(r->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);

  const u8* sense = &r->iop_sense_byte_0;
  const ztest::host_sense h = ztest::read_host_sense(sense, PREQ_SENSE_SIZE);
  ASSERT_TRUE(h.known);
  EXPECT_TRUE(h.descriptor);
  EXPECT_EQ(h.key, 0x03);  // MEDIUM ERROR
  EXPECT_EQ(h.asc, 0x11);  // UNRECOVERED READ ERROR
  EXPECT_EQ(h.ascq, 0x00);
  EXPECT_TRUE(h.info_valid);
  EXPECT_EQ(h.info, bad);

  // The firmware's own decoder, as error recovery would read it.
  u8 key = 0, asc = 0, valid = 0;
  u64 info = 0;
  get_sense_info(r, &key, &asc, nullptr, &valid, &info);
  EXPECT_EQ(key, 0x03);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(info, bad);

  // And a standard decoder, which reads the additional length and the information descriptor.
  if (ztest::have_sg_decode_sense()) {
    const std::string text = ztest::sg_decode_sense_text(sense, 8u + sense[7]);
    EXPECT_NE(text.find("Descriptor format"), std::string::npos) << text;
    EXPECT_NE(text.find("Medium Error"), std::string::npos) << text;
    EXPECT_NE(text.find("Information: 0x0000000100000204"), std::string::npos) << text;
  }
}

}  // namespace

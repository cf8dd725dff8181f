// The AHCI layer as the firmware's own start-up brings it up: a machine booted from description
// lines, the driver module loaded in-process (its probe runs stage one, PARSE runs stage two and
// PAL_API_Init), then physical requests through the firmware's dispatch to the drives' images.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "emu/ahci/ahci_controller.h"
#include "emu/ahci/ahci_hba.h"
#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/ahci/ahci.h"
#include "firmware/bkgnd/drive_fw_update.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/bringup/fresh_state.h"
#include "firmware/bringup/startup.h"
#include "glue/zorva.h"
#include "hw/ahci_regs.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "sense_oracle.h"
#include "ztest.h"

namespace {

using namespace hw;

constexpr u32 BLOCK = 512;

class ahci_machine : public ztest::machine_test {
 protected:
  // Boots the board with the lines (drive images below the test's folder), lets `tweak` adjust
  // the description, loads the module and waits for the end of start-up.
  void start(const std::vector<std::string>& lines,
             const std::function<void(emu::machine_desc&)>& tweak = {}) {
    emu::machine_desc d;
    d.var_dir = dir_.path();
    std::string err;
    for (const std::string& l : lines) ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << err;
    if (tweak) tweak(d);
    if (std::getenv("AHCI_TEST_ECHO")) klog_add_echo(stderr);
    boot(std::move(d));
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
    (void)ztest::wait_for([] { return startup_complete.load() != 0; }, 60 * HZ);
    ASSERT_TRUE(startup_complete.load());
    // The background task's start reads every drive's firmware-update area once: the cases count
    // the commands at the ports from after that.
    (void)ztest::wait_for([] { return !ddff_busy_using_drives(); }, 120 * HZ);
  }

  void TearDown() override {
    if (loaded_) {
      for (void* b : buffers_) __mem_free(MEM_POOL_SHRAM, b);
      cleanup_module();
    }
    machine_test::TearDown();
    // The next case starts from a fresh load's firmware, as a separate process would.
    firmware_reset_state();
  }

  bool logged(const std::string& regex) {
    const std::regex re(regex);
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (std::regex_search(l.text, re)) return true;
    return false;
  }

  u32 reg(unsigned controller, u32 offset) {
    emu::ahci_controller* c = emu::machine_ahci_controller(*machine_, controller);
    return c ? static_cast<u32>(emu::ahci_hba_read(emu::ahci_controller_hba(c), offset, 4)) : 0;
  }
  u32 preg(unsigned controller, unsigned port, u32 offset) {
    return reg(controller, ahci_port_base(port) + offset);
  }

  // The drive the firmware's scan admitted at this index (the logical phy).
  void scan() {
    ASSERT_NE(PALRoot[0].CallIn.scan_device, nullptr);
    ASSERT_EQ(PALRoot[0].CallIn.scan_device(&PALRoot[0]), 0u);
  }

  // Standard INQUIRY as discovery sends it first: the layer learns the drive's NCQ and log
  // support from it. Answers the product field.
  std::string inquire(u16 drive) {
    physical_request* r = request(drive, {0x12, 0, 0, 0, 96, 0}, 96, false);
    if (!run({r}) || r->driver_status != 0) return {};
    return std::string(reinterpret_cast<const char*>(data(r)) + 16, 16);
  }

  // A physical request of the firmware's own shape, its data in the firmware's shared memory.
  physical_request* request(u16 drive, std::vector<u8> cdb, u32 bytes, bool write) {
    auto r = std::make_unique<physical_request>();
    preq_adopt_cdb(r.get(), cdb);
    r->cdb_length = static_cast<u8>(cdb.size());
    r->actual_drive = drive;
    r->originator_code = ORIG_HOST_IO;
    r->physical_transfer.flags = write ? 1 : 0;
    if (bytes) {
      void* buf = __mem_alloc(MEM_POOL_SHRAM, 0, bytes);
      EXPECT_NE(buf, nullptr);
      if (buf) {
        buffers_.push_back(buf);
        std::memset(buf, 0, bytes);
        r->physical_transfer.sg_count = 1;
        r->physical_transfer.bytes_to_transfer = bytes;
        r->physical_transfer.sg_array[0] = {reinterpret_cast<u64>(buf), bytes, 0};
      }
    }
    reqs_.push_back(std::move(r));
    return reqs_.back().get();
  }
  static u8* data(physical_request* r) {
    return reinterpret_cast<u8*>(r->physical_transfer.sg_array[0].address);
  }
  static std::vector<u8> rw16(bool write, u64 lba, u32 blocks) {
    std::vector<u8> c(16, 0);
    c[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; ++i) c[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) c[10 + i] = static_cast<u8>(blocks >> (24 - 8 * i));
    return c;
  }
  static std::vector<u8> rw10(bool write, u32 lba, u16 blocks) {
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

  // Sends requests through the firmware's dispatch and waits for their completions.
  bool run(std::initializer_list<physical_request*> rs) {
    const u32 before = io_requests_completed.load();
    for (physical_request* r : rs)
      if (queue_drive_request(r) != QDR_SENT) return false;
    return ztest::wait_for([&] { return io_requests_completed.load() - before >= rs.size(); },
                           30 * HZ);
  }

  std::vector<u8> image_bytes(const std::string& file, u64 offset, size_t n) {
    std::ifstream f(dir_.path() + "/" + file, std::ios::binary);
    std::vector<u8> out(n);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    if (!f) out.clear();
    return out;
  }

  // Writes a pattern, flushes the drive's cache, finds the pattern in the image file and reads it
  // back through the layer.
  void write_flush_read(u16 drive, const std::string& image, u64 lba, bool sixteen) {
    constexpr u16 blocks = 8;
    physical_request* w = request(
        drive, sixteen ? rw16(true, lba, blocks) : rw10(true, static_cast<u32>(lba), blocks),
        blocks * BLOCK, true);
    for (u32 i = 0; i < blocks * BLOCK; ++i) data(w)[i] = static_cast<u8>(i * 13 + lba + drive);
    physical_request* flush = request(drive, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false);
    ASSERT_TRUE(run({w}));
    ASSERT_TRUE(run({flush}));
    ASSERT_EQ(w->iop_error, IOP_ERR_DONE);
    ASSERT_EQ(w->driver_status, DRIVER_STATUS_GOOD);
    ASSERT_EQ(flush->iop_error, IOP_ERR_DONE);
    const std::vector<u8> disk = image_bytes(image, lba * BLOCK, blocks * BLOCK);
    ASSERT_EQ(disk.size(), blocks * BLOCK);
    EXPECT_EQ(std::memcmp(disk.data(), data(w), disk.size()), 0);
    physical_request* rd = request(
        drive, sixteen ? rw16(false, lba, blocks) : rw10(false, static_cast<u32>(lba), blocks),
        blocks * BLOCK, false);
    ASSERT_TRUE(run({rd}));
    EXPECT_EQ(rd->iop_error, IOP_ERR_DONE);
    EXPECT_EQ(std::memcmp(data(rd), data(w), blocks * BLOCK), 0);
  }

  ztest::temp_dir dir_;
  bool loaded_ = false;
  std::vector<void*> buffers_;
  std::vector<std::unique_ptr<physical_request>> reqs_;
};

TEST_F(ahci_machine, virtual_board_starts_both_controllers_through_the_virtual_pal) {
  start({"board = virtual-6-4", "drive = 0:0 size=1G image=drives/a0.img",
         "drive = 1:0 size=1G image=drives/b0.img model=\"SECOND MODEL\""},
        [](emu::machine_desc& d) { d.ahci[1].cfg.hba.pi_write_once = true; });
  EXPECT_TRUE(logged("Using virtual architecture\\. Board=0x[0-9a-f]+"));
  EXPECT_TRUE(logged("^Ahci Init A: Board=0x[0-9a-f]+ Ports= 6\\(3f\\)"));
  EXPECT_TRUE(logged("^Pool sizes: Command=253568, Dma=13824, Dpc=0"));
  EXPECT_TRUE(
      logged("^PI register is not set\\. Overriding based on board ID\\. Board=0x[0-9a-f]+\\. "
             "PI=0xf\\. Max=4"));
  EXPECT_TRUE(logged("^Ahci Init B: Board=0x[0-9a-f]+ Ports= 4\\(f\\)"));
  EXPECT_TRUE(logged("^AhciInitPal PASSED"));
  EXPECT_TRUE(logged("^PL Rev: "));
  EXPECT_EQ(PALRoot[0].Protocol, 3u);
  // One child root per controller, in the order the driver found them.
  auto* first = static_cast<pal_root*>(PALRoot[0].ProtocolRootPtr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->pNext, nullptr);
  EXPECT_EQ(first->pNext->pNext, nullptr);
  // The 4-port controller answered PI 0 until the layer wrote its four ports.
  EXPECT_EQ(reg(1, HBA_PI), 0x0Fu);
  EXPECT_EQ(reg(0, HBA_PI), 0x3Fu);
  for (unsigned c : {0u, 1u}) {
    EXPECT_EQ(reg(c, HBA_GHC), 0x80000002u) << c;
    for (unsigned p = 0; p < (c == 0 ? 6u : 4u); ++p) {
      EXPECT_EQ(preg(c, p, PORT_IE), 0x7D40004Fu) << c << ":" << p;
      EXPECT_NE(preg(c, p, PORT_CMD) & PORT_CMD_FRE, 0u) << c << ":" << p;
    }
  }
  // The board's logical phys are enabled on the first root.
  EXPECT_EQ(PALRoot[0].PhyEnable & 0x3FF, 0x3FFu);

  // Drive 0 is port 0 of the 6-port controller, drive 4 port 0 of the 4-port one (two models).
  scan();
  EXPECT_EQ(inquire(0).substr(0, 12),
            std::string(emu::sata_drive_get_config(emu::machine_sata_drive(*machine_, 0, 0)).model,
                        0, 12));
  EXPECT_EQ(inquire(4), "SECOND MODEL    ");
  write_flush_read(0, "drives/a0.img", 0x1234, false);
  write_flush_read(4, "drives/b0.img", 0x12345, true);
  // Each write reached its own drive only.
  EXPECT_EQ(image_bytes("drives/b0.img", 0x1234 * BLOCK, BLOCK), std::vector<u8>(BLOCK, 0));
}

TEST_F(ahci_machine, stand_alone_ahci_board_starts_the_single_adapter_layer) {
  start({"board = ahci-6", "drive = 0:2 size=1G image=drives/s2.img"});
  EXPECT_FALSE(logged("Using virtual architecture"));
  EXPECT_TRUE(logged("^Ahci Init A: Board=0x[0-9a-f]+ Ports= 6\\(3f\\)"));
  EXPECT_TRUE(logged("^AhciInitPal PASSED"));
  EXPECT_EQ(PALRoot[0].Protocol, 2u);
  EXPECT_EQ(AhciGetPalRoot(0), &PALRoot[0]);
  EXPECT_EQ(reg(0, HBA_GHC), 0x80000002u);
  EXPECT_EQ(preg(0, 2, PORT_IE), 0x7D40004Fu);
  scan();
  EXPECT_FALSE(inquire(2).empty());
  write_flush_read(2, "drives/s2.img", 100, false);
  write_flush_read(2, "drives/s2.img", (1u << 21) - 8, true);  // the last 8 blocks
}

TEST_F(ahci_machine, media_error_under_ncq_is_recovered_through_the_queued_error_log) {
  start({"board = virtual-6-4", "drive = 0:1 size=1G image=drives/m.img",
         "fault = 0:1 unc lba=0x3000+8", "fault = 0:1 slow delay=20"});
  scan();
  EXPECT_FALSE(inquire(1).empty());
  std::vector<physical_request*> rs;
  for (u32 lba : {0x1000u, 0x2000u, 0x3000u, 0x4000u})
    rs.push_back(request(1, rw10(false, lba, 8), 8 * BLOCK, false));
  ASSERT_TRUE(run({rs[0], rs[1], rs[2], rs[3]}));
  physical_request* bad = rs[2];
  EXPECT_EQ(bad->driver_status, DRIVER_STATUS_FAILED);
  const u8* s = ahci_sense(bad);
  EXPECT_EQ(s[2] & 0xF, 3);
  EXPECT_EQ(s[12], 0x11);
  const u32 info = u32(s[3]) << 24 | u32(s[4]) << 16 | u32(s[5]) << 8 | s[6];
  EXPECT_GE(info, 0x3000u);
  EXPECT_LT(info, 0x3008u);
  for (physical_request* r : {rs[0], rs[1], rs[3]}) EXPECT_EQ(r->driver_status, DRIVER_STATUS_GOOD);
  const auto counters = emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, 1));
  EXPECT_EQ(counters.ncq_log_reads, 1u);
}

// Without descriptor sense (discovery switches it on only for RAID-mode drives; this port is put
// back to fixed format as a drive outside RAID mode keeps it), the fixed format holds a 32-bit
// information field. A medium error below 2^32 names its LBA with VALID; one above must not pass
// its low half off as valid.
TEST_F(ahci_machine, fixed_sense_marks_the_lba_valid_only_when_it_fits_in_32_bits) {
  start({"board = ahci-6", "drive = 0:1 size=3T memory", "fault = 0:1 unc lba=0x2000+1",
         "fault = 0:1 unc lba=0x100002000+1"});
  scan();
  EXPECT_FALSE(inquire(1).empty());
  (void)ztest::wait_for([] { return device_discovery_complete != 0; }, 30 * HZ);
  ASSERT_EQ(device_discovery_complete, 1);
  {
    AhciPortInfo* p = &ahci_adapter(&PALRoot[0])->ports[1];
    AhciBeginCriticalSection(p);
    p->Flags &= static_cast<u16>(~PORT_FLAG_DESC_SENSE);
    AhciEndCriticalSection(p);
  }
  struct row {
    u64 bad;
    bool valid;
    u64 info;
  };
  for (const row& c : {row{0x2000, true, 0x2000}, row{0x100002000ull, false, 0}}) {
    physical_request* r = request(1, rw16(false, c.bad - 2, 4), 4 * BLOCK, false);
    ASSERT_TRUE(run({r}));
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
    const ztest::host_sense h = ztest::read_host_sense(ahci_sense(r), PREQ_SENSE_SIZE);
    ASSERT_TRUE(h.known);
    EXPECT_FALSE(h.descriptor);
    EXPECT_EQ(h.key, 0x03) << std::hex << c.bad;
    EXPECT_EQ(h.asc, 0x11) << std::hex << c.bad;
    EXPECT_EQ(h.info_valid, c.valid) << std::hex << c.bad;
    if (h.info_valid) {
      EXPECT_EQ(h.info, c.info) << std::hex << c.bad;
    }
    if (ztest::have_sg_decode_sense()) {
      const std::string text = ztest::sg_decode_sense_text(ahci_sense(r), 18);
      EXPECT_NE(text.find("Medium Error"), std::string::npos) << text;
      // The standard decoder prints the information field only when VALID is set.
      EXPECT_EQ(text.find("Info fld=") != std::string::npos, c.valid) << text;
    }
  }
}

TEST_F(ahci_machine, module_removal_shuts_the_layer_down_and_frees_every_child) {
  start({"board = virtual-6-4", "drive = 0:0 size=1G image=drives/a0.img"});
  scan();
  for (void* b : buffers_) __mem_free(MEM_POOL_SHRAM, b);
  buffers_.clear();
  cleanup_module();
  loaded_ = false;
  EXPECT_TRUE(logged("PAL_VM_DisableAdapter"));
  EXPECT_TRUE(logged("^AhciCleanupGlobals"));
  EXPECT_EQ(PALRoot[0].ProtocolRootPtr, nullptr);
  // Nothing of the layer is left to answer the controllers.
  EXPECT_EQ(reg(0, HBA_GHC) & GHC_IE, 0u);
}

TEST_F(ahci_machine, pulling_a_drive_during_ncq_fails_its_commands_and_the_port_runs_dry) {
  start({"board = virtual-6-4", "drive = 0:3 size=1G image=drives/p.img",
         "fault = 0:3 slow delay=500"});
  scan();
  EXPECT_FALSE(inquire(3).empty());
  std::vector<physical_request*> rs;
  for (u32 i = 0; i < 3; ++i) rs.push_back(request(3, rw10(false, i * 100, 8), 8 * BLOCK, false));
  const u32 before = io_requests_completed.load();
  for (physical_request* r : rs) ASSERT_EQ(queue_drive_request(r), QDR_SENT);
  // The pull comes once all three are issued to the port (a command the port has not taken yet
  // would fail as the device having gone before it was sent).
  const auto issued = [this] {
    return __builtin_popcount(preg(0, 3, PORT_SACT) | preg(0, 3, PORT_CI));
  };
  (void)ztest::wait_for([&] { return issued() >= 3; }, 20 * HZ);
  ASSERT_EQ(issued(), 3);
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 3));
  (void)ztest::wait_for([&] { return io_requests_completed.load() - before >= 3; }, 30 * HZ);
  ASSERT_EQ(io_requests_completed.load() - before, 3u);
  for (physical_request* r : rs) {
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
    EXPECT_EQ(r->iop_error, IOP_ERR_HOT_REMOVED);
  }
  EXPECT_TRUE(logged("Device hot removed in port A3"));
  EXPECT_EQ(preg(0, 3, PORT_CMD) & PORT_CMD_ST, 0u);
}

// The translation's own answers for drives the start-up found, one drive per case.
TEST_F(ahci_machine, emulated_replies_describe_each_drive) {
  start({"board = virtual-6-4", "drive = 0:0 sectors=5859375000 memory",
         "drive = 0:1 size=1G 512e memory", "drive = 0:2 size=1G memory wwn=0x5000C500A1B2C3D4"});
  scan();
  auto be32 = [](const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; };
  const std::vector<u8> cap16 = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};

  // A 3 TB drive: READ CAPACITY(10) saturates, (16) gives the true last block.
  physical_request* r10 = request(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, false);
  physical_request* r16 = request(0, cap16, 32, false);
  ASSERT_TRUE(run({r10, r16}));
  EXPECT_EQ(be32(data(r10)), 0xFFFFFFFFu);
  EXPECT_EQ((u64(be32(data(r16))) << 32 | be32(data(r16) + 4)), 3000000000000ull / BLOCK - 1);

  // 512-byte blocks on 4 KiB sectors: exponent 3, aligned from block 0.
  physical_request* e = request(1, cap16, 32, false);
  ASSERT_TRUE(run({e}));
  EXPECT_EQ(data(e)[13] & 0xF, 3);
  EXPECT_EQ(data(e)[14] & 0x3F, 0);
  EXPECT_EQ(data(e)[15], 0);

  // INQUIRY cut to its allocation; page 83h only with a world wide name.
  physical_request* five = request(2, {0x12, 0, 0, 0, 5, 0}, 5, false);
  physical_request* with_wwn = request(2, {0x12, 1, 0x83, 0, 32, 0}, 32, false);
  physical_request* without = request(1, {0x12, 1, 0x83, 0, 32, 0}, 32, false);
  ASSERT_TRUE(run({five, with_wwn, without}));
  EXPECT_EQ(five->iop_error, IOP_ERR_DATA_CUT);
  EXPECT_EQ(data(five)[4], 0x38);
  EXPECT_EQ(with_wwn->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(data(with_wwn)[8], 0x50);
  EXPECT_EQ(data(with_wwn)[15], 0xD4);
  EXPECT_EQ(without->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(ahci_sense(without)[2] & 0xF, 5);
  EXPECT_EQ(ahci_sense(without)[12], 0x24);
}

// The layer's watchdogs run on the firmware's own system tick: a port stopped by an error is
// COM-reset by the command-list timer; a drive that stays busy after it fails the port's commands.
TEST_F(ahci_machine, stopped_ports_are_com_reset_by_the_layer_timers) {
  start({"board = virtual-6-4", "drive = 0:0 size=1G memory", "drive = 0:1 size=1G memory"});
  scan();
  EXPECT_FALSE(inquire(0).empty());
  EXPECT_FALSE(inquire(1).empty());
  // Drive 1 stops answering from its next reset on.
  emu::sata_drive_set_bsy_after_reset(emu::machine_sata_drive(*machine_, 0, 1), true);
  for (u16 drive : {0, 1}) {
    // Eight blocks into a one-block buffer: the controller reports an overflow and stops.
    physical_request* r = request(drive, rw10(false, 0, 8), BLOCK, false);
    ASSERT_TRUE(run({r})) << drive;
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED) << drive;
    EXPECT_EQ(r->iop_error, drive == 0 ? 14 : 10) << drive;
    EXPECT_GE(emu::ahci_port_get_counters(
                  emu::ahci_controller_hba(emu::machine_ahci_controller(*machine_, 0)), drive)
                  .comresets,
              1u);
  }
  EXPECT_NE(preg(0, 0, PORT_CMD) & PORT_CMD_ST, 0u);
  EXPECT_EQ(preg(0, 1, PORT_CMD) & PORT_CMD_ST, 0u);
  physical_request* next = request(0, rw10(false, 64, 8), 8 * BLOCK, false);
  ASSERT_TRUE(run({next}));
  EXPECT_EQ(next->iop_error, IOP_ERR_DONE);
}

}  // namespace

// Bring-up of the AHCI layer on the controller model and the road of physical requests: slots,
// FIS and PRD tables, queued and non-queued issue, pending commands, completions.
#include <algorithm>
#include <cstring>
#include <thread>

#include "ahci_fw.h"
#include "emu/sata/atapi_device.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "hw/pci_ids.h"
#include "interface/resource_info.h"
#include "kernel/io.h"
#include "kernel/thread.h"

namespace ahcitest {
namespace {

using namespace hw;

class AhciIo : public ahci_fw_test {
 protected:
  // A 6-port board with drives on the given ports, scanned, and standard INQUIRY sent to each so
  // that the ports know NCQ.
  void six_port(std::initializer_list<unsigned> ports,
                emu::sata_drive_config cfg = small(1ull << 30)) {
    controller& c = add_controller(6);
    for (unsigned p : ports) drive_[p] = attach(c, p, cfg);
    bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE);
    scan();
    for (unsigned p : ports) {
      physical_request* r = request(static_cast<u16>(p), {0x12, 0, 0, 0, 36, 0}, 36);
      send(r);
      ASSERT_TRUE(ztest::wait_for([&] { return done(r); }, 2 * HZ, 1));
      ASSERT_EQ(r->iop_error, IOP_ERR_DONE);
    }
    base_ = completed();
  }
  physical_request* io(bool write, u16 drive, u64 lba, u16 blocks, bool sixteen = false) {
    const auto cdb =
        sixteen ? rw16(write, lba, blocks) : rw10(write, static_cast<u32>(lba), blocks);
    physical_request* r = request(drive, {}, blocks * 512u, write);
    preq_adopt_cdb(r, cdb);
    return r;
  }
  // Queued commands (reads, and writes with `writes_too`) take `ms` of virtual time, so they stay
  // outstanding while the test looks.
  void slow_reads(unsigned port, u32 ms, bool writes_too = false) {
    emu::sata_fault_rule f;
    f.kind = emu::sata_fault_kind::slow;
    f.opcode = ATA_CMD_READ_FPDMA_QUEUED;
    f.delay_ms = ms;
    emu::sata_drive_add_fault(drive_[port], f);
    if (!writes_too) return;
    f.opcode = ATA_CMD_WRITE_FPDMA_QUEUED;
    emu::sata_drive_add_fault(drive_[port], f);
  }
  emu::sata_drive* drive_[8] = {};
  size_t base_ = 0;
};

TEST_F(AhciIo, SixPortBringUpPrintsLayoutAndProgramsTheController) {
  controller& c = add_controller(6);
  attach(c, 0);
  bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE);
  EXPECT_TRUE(log_has("Ahci Init A: Board=0x[0-9a-f]+ Ports= 6\\(3f\\)"));
  EXPECT_TRUE(log_has("Pool sizes: Command=253568, Dma=13824, Dpc=0"));
  EXPECT_TRUE(log_has("AhciInitPal PASSED"));
  EXPECT_EQ(readl(c.regs + HBA_GHC), 0x80000002u);
  for (unsigned p = 0; p < 6; ++p) {
    EXPECT_EQ(preg(p, PORT_IE), 0x7D40004Fu) << p;
    EXPECT_TRUE(preg(p, PORT_CMD) & PORT_CMD_FRE) << p;
    EXPECT_EQ(std::string(port(p)->name), std::string("A") + char('0' + p));
  }
  EXPECT_TRUE(preg(0, PORT_CMD) & PORT_CMD_ST);  // the port with a drive runs
  // Command lists 1 KiB apart, received-FIS areas after all six lists in steps of 256 bytes.
  const u8* base = port(0)->Memory.pAhciHeaderStart;
  for (unsigned p = 0; p < 6; ++p) {
    EXPECT_EQ(port(p)->Memory.pAhciHeaderStart, base + p * 1024);
    EXPECT_EQ(port(p)->Memory.pReceiveFIS, base + 6 * 1024 + p * 256);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(port(p)->slots[0].pAhciCmd) % 128, 0u);
  }
}

TEST_F(AhciIo, FourPortBoardWithoutPiGetsFourPorts) {
  add_controller(6, /*pi_write_once=*/true);
  bring_up(BOARD_ID_WEXIL_AHCI_4, SW_RAID_ARCH_4_SINGLE);
  EXPECT_TRUE(log_has(
      "PI register is not set. Overriding based on board ID. Board=0x[0-9a-f]+. PI=0xf. Max=4"));
  EXPECT_EQ(readl(ctls_[0]->regs + HBA_PI), 0x0Fu);
  EXPECT_EQ(adapter()->port_count, 4u);
  EXPECT_EQ(std::string(port(3)->name), "B3");
  EXPECT_FALSE(port(4)->Flags & PORT_FLAG_IMPLEMENTED);
}

TEST_F(AhciIo, ScanReportsDevicesByPhyAndShutdownClearsTheRoot) {
  controller& c = add_controller(6);
  attach(c, 3);
  bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE);
  scan();
  ASSERT_EQ(rec().added.size(), 1u);
  EXPECT_EQ(rec().added[0].Handle, 3u);
  EXPECT_EQ(rec().added[0].ParentPhyMap[0], 1u << 3);
  EXPECT_EQ(rec().added[0].DeviceType, PAL_DEV_SATA);
  EXPECT_TRUE(log_has("Added Port A3, LM PHY=3. Local Hdl=3"));
  EXPECT_EQ(g_PalAhciRootPtr, &PALRoot[0]);
  AhciShutdownAdapter(&PALRoot[0]);
  EXPECT_TRUE(log_has("AhciRemoveAdapter, cnt=0"));
  EXPECT_TRUE(log_has("AhciCleanupGlobals"));
  EXPECT_EQ(g_PalAhciRootPtr, nullptr);
  // An interrupt after shutdown is not ours.
  EXPECT_EQ(PAL_AHCI_HwInterrupt(&PALRoot[0], 0), 0u);
}

// A set-up that cannot get its memory (the adapter record, or half-way: the ports are known by
// then, their command lists and received-FIS areas not) fails, gives back what it took and
// leaves no adapter: the device scan that follows reports the failure and adds nothing, a command
// fails as one to a device that is not there, and a later set-up starts as the first one did.
TEST_F(AhciIo, BringUpThatFailsHalfWayLeavesNoAdapterForTheScan) {
  struct refusal {
    const char* what;
    int alloc;  // the refused allocation of the set-up, after `alloc` granted ones
  };
  controller& c = add_controller(6);
  attach(c, 0);
  attach(c, 4);
  for (const refusal& r : {refusal{"the adapter record", 0}, refusal{"the DMA area", 1},
                           refusal{"the command pool", 2}}) {
    SCOPED_TRACE(r.what);
    refuse_alloc = r.alloc;
    allocs = frees = 0;
    const size_t failures = log_count("AhciInitPal FAILED!!");
    EXPECT_FALSE(ahci_env::bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE));
    EXPECT_EQ(log_count("AhciInitPal FAILED!!"), failures + 1);
    EXPECT_EQ(adapter(), nullptr);
    EXPECT_EQ(frees, r.alloc) << "every block the set-up got is given back";
    EXPECT_FALSE(ahci_env::scan());
    EXPECT_TRUE(rec().added.empty());
    physical_request* q = request(0, {0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_TRUE(ahci_env::send(q));
    ASSERT_TRUE(ztest::wait_for([&] { return done(q); }, 2 * HZ, 1));
    EXPECT_EQ(q->iop_error, IOP_ERR_SELECTION_TIMEOUT);
  }
  refuse_alloc = -1;
  ASSERT_TRUE(ahci_env::bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE));
  ASSERT_TRUE(ahci_env::scan());
  EXPECT_EQ(rec().added.size(), 2u);
  // The banner of the first adapter of a run: each failed one was taken back off the count.
  EXPECT_EQ(log_count("Ahci Compile: "), 4u);
  AhciShutdownAdapter(&PALRoot[0]);
  EXPECT_TRUE(log_has("AhciRemoveAdapter, cnt=0"));
  EXPECT_TRUE(log_has("AhciCleanupGlobals"));
}

TEST_F(AhciIo, Read10InSlotFiveBuildsTheQueuedFis) {
  six_port({0});
  slow_reads(0, 100);
  port(0)->last_slot = 4;
  physical_request* r = io(false, 0, 0x12345678, 8);
  send(r);
  const u8* f = port(0)->slots[5].pAhciCmd;
  const u8 want[13] = {0x27, 0x80, 0x60, 0x08, 0x78, 0x56, 0x34,
                       0x40, 0x12, 0x00, 0x00, 0x00, 0x28};
  EXPECT_EQ(std::memcmp(f, want, sizeof want), 0);
  EXPECT_TRUE(preg(0, PORT_SACT) & (1u << 5));
  ASSERT_TRUE(wait_completed(base_ + 1));
  EXPECT_EQ(r->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_GOOD);
}

TEST_F(AhciIo, ReadsAndWritesReachTheImageFile) {
  emu::sata_drive_config cfg = small(1 << 20);
  cfg.image_path = tmp_.path() + "/d0.img";
  six_port({0}, cfg);
  for (bool sixteen : {false, true}) {
    const u64 lba = sixteen ? 5000 : 100;
    physical_request* w = io(true, 0, lba, 16, sixteen);
    for (u32 i = 0; i < 16 * 512; ++i) data(w)[i] = static_cast<u8>(i * 7 + lba);
    send(w);
    physical_request* flush = request(0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    send(flush);
    ASSERT_TRUE(ztest::wait_for([&] { return done(w) && done(flush); }, 2 * HZ, 1));
    ASSERT_EQ(w->iop_error, IOP_ERR_DONE);
    ASSERT_EQ(flush->iop_error, IOP_ERR_DONE);
    std::vector<u8> medium(16 * 512);
    ASSERT_TRUE(emu::sata_drive_read_medium(drive_[0], lba, 16, medium.data()));
    EXPECT_EQ(std::memcmp(medium.data(), data(w), medium.size()), 0);
    physical_request* rd = io(false, 0, lba, 16, sixteen);
    send(rd);
    ASSERT_TRUE(ztest::wait_for([&] { return done(rd); }, 2 * HZ, 1));
    EXPECT_EQ(rd->iop_error, IOP_ERR_DONE);
    EXPECT_EQ(std::memcmp(data(rd), data(w), 16 * 512), 0);
  }
  EXPECT_GE(emu::sata_drive_get_counters(drive_[0]).queued_commands, 4u);
}

TEST_F(AhciIo, ThirtyThirdOutstandingRequestGetsTaskSetFull) {
  six_port({0});
  slow_reads(0, 200);
  std::vector<physical_request*> rs;
  for (u32 i = 0; i < 32; ++i) {
    rs.push_back(io(false, 0, i * 8, 8));
    send(rs.back());
  }
  EXPECT_EQ(completed(), base_);
  physical_request* extra = io(false, 0, 4096, 8);
  send(extra);
  ASSERT_TRUE(done(extra));
  EXPECT_EQ(extra->iop_scsi_status, SCSI_STATUS_TASK_SET_FULL);
  EXPECT_EQ(extra->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(extra->iop_error, IOP_ERR_CHECK);
  EXPECT_TRUE(log_has("Ran out of AHCI command slots."));
  ASSERT_TRUE(wait_completed(base_ + 33));
  for (auto* r : rs) EXPECT_EQ(r->iop_error, IOP_ERR_DONE);
  // The next request takes the slot after the last one looked at, not the first freed one.
  const u8 last = port(0)->last_slot;
  physical_request* next = io(false, 0, 0, 8);
  send(next);
  EXPECT_EQ(port(0)->last_slot, (last + 1) % 32);
  ASSERT_TRUE(wait_completed(base_ + 34));
}

TEST_F(AhciIo, FlushBehindQueuedReadsWaitsForThemToDrain) {
  six_port({0});
  slow_reads(0, 100, true);
  std::vector<physical_request*> reads;
  for (u32 i = 0; i < 3; ++i) {
    reads.push_back(io(false, 0, i * 64, 8));
    send(reads.back());
  }
  physical_request* write = io(true, 0, 1000, 8);  // queued: goes out at once
  send(write);
  EXPECT_EQ(port(0)->state.ncq_outstanding, 4);
  physical_request* flush = request(0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  send(flush);
  physical_request* after = io(false, 0, 2000, 8);
  send(after);
  {
    const u32 flush_bit = 1u << port(0)->slots[(port(0)->last_slot + 31) % 32].slot_number;
    EXPECT_TRUE(port(0)->state.ulAhciPortFlags & AHCI_PORT_FLAG_NON_QUEUED_WAIT);
    EXPECT_TRUE(port(0)->state.pending & flush_bit);
    EXPECT_FALSE(preg(0, PORT_CI) & flush_bit);
  }
  ASSERT_TRUE(wait_completed(base_ + 6));
  std::vector<physical_request*> order;
  {
    std::lock_guard<std::mutex> l(rec().m);
    order.assign(rec().completed.begin() + static_cast<long>(base_), rec().completed.end());
  }
  auto pos = [&](physical_request* r) {
    return std::find(order.begin(), order.end(), r) - order.begin();
  };
  for (auto* r : reads) EXPECT_LT(pos(r), pos(flush));
  EXPECT_LT(pos(write), pos(flush));
  EXPECT_TRUE(done(after));
  for (auto* r : order) EXPECT_EQ(r->iop_error, IOP_ERR_DONE);
}

TEST_F(AhciIo, ScatterListsTheControllerCannotTakeFailUnissued) {
  six_port({0});
  const u64 before = emu::sata_drive_get_counters(drive_[0]).commands;
  struct sg_case {
    const char* name;
    u32 count;
    u32 length;  // of every element
  };
  const sg_case cases[] = {
      {"34 elements", 34, 512},
      {"zero-length element", 1, 0},
      {"odd length", 1, 511},
      {"element above 4 MiB", 1, (4u << 20) + 512},
  };
  for (const sg_case& c : cases) {
    physical_request* r = io(false, 0, 0, 1);
    r->physical_transfer.sg_count = c.count;
    u8* buf = dma_alloc(c.length ? c.length : 512, 4096);
    for (u32 i = 0; i < c.count; ++i)
      r->physical_transfer.sg_array[i] = {reinterpret_cast<u64>(buf), c.length, 0};
    send(r);
    ASSERT_TRUE(done(r)) << c.name;
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED) << c.name;
  }
  EXPECT_EQ(emu::sata_drive_get_counters(drive_[0]).commands, before);
  // 33 elements are taken.
  physical_request* r = io(false, 0, 0, 33);
  r->physical_transfer.sg_count = 33;
  for (u32 i = 0; i < 33; ++i)
    r->physical_transfer.sg_array[i] = {reinterpret_cast<u64>(data(r)) + i * 512, 512, 0};
  send(r);
  ASSERT_TRUE(ztest::wait_for([&] { return done(r); }, 2 * HZ, 1));
  EXPECT_EQ(r->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_GOOD);
}

// Each port has its own lock: senders on several threads and the interrupt thread's completions
// meet on one port's state only. Three threads write, then read back, batches of queued commands
// on all six ports at once, so that sends to one port go on while another port's completions are
// worked through. Every command completes once and good, and every block on the media and in
// every read holds what the model below says its write put there.
TEST_F(AhciIo, SendsFromSeveralThreadsAndCompletionsMeetOnlyPerPort) {
  constexpr unsigned PORTS = 6, THREADS = 3, BATCHES = 3, PER_PORT = 8;  // 24 of 32 slots a port
  constexpr u16 BLOCKS = 8;
  six_port({0, 1, 2, 3, 4, 5});
  auto expected = [](unsigned port, u64 block, u32 byte) {
    return static_cast<u8>(port * 131 + block * 7 + byte / 3);
  };
  // Thread t, batch b, port p, entry i: its own blocks, written and then read.
  auto lba_of = [](unsigned t, unsigned b, unsigned i) {
    return static_cast<u64>(((t * BATCHES + b) * PER_PORT + i) * BLOCKS);
  };
  struct job {
    unsigned port;
    u64 lba;
    physical_request* write;
    physical_request* read;
  };
  // The requests are made here: the bench's allocator is not shared between threads.
  std::vector<std::vector<std::vector<job>>> jobs(THREADS, std::vector<std::vector<job>>(BATCHES));
  for (unsigned t = 0; t < THREADS; ++t)
    for (unsigned b = 0; b < BATCHES; ++b)
      for (unsigned p = 0; p < PORTS; ++p)
        for (unsigned i = 0; i < PER_PORT; ++i) {
          const u64 lba = lba_of(t, b, i);
          job j{p, lba, io(true, static_cast<u16>(p), lba, BLOCKS),
                io(false, static_cast<u16>(p), lba, BLOCKS)};
          for (u32 k = 0; k < BLOCKS * 512u; ++k)
            data(j.write)[k] = expected(p, lba + k / 512, k % 512);
          jobs[t][b].push_back(j);
        }
  std::atomic<unsigned> lost{0}, finished{0};
  auto sender = [&](unsigned t) {
    kernel_adopt_current("sender");
    for (unsigned b = 0; b < BATCHES; ++b) {
      for (bool reading : {false, true}) {
        for (const job& j : jobs[t][b]) (void)send(reading ? j.read : j.write);
        if (!ztest::wait_for(
                [&] {
                  for (const job& j : jobs[t][b])
                    if (!done(reading ? j.read : j.write)) return false;
                  return true;
                },
                5 * HZ))
          lost.fetch_add(1);
      }
    }
    kernel_release_current();
    finished.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < THREADS; ++t) threads.emplace_back(sender, t);
  // Waited for on the virtual clock: a plain join would hold it still while the senders sleep.
  const bool ended = ztest::wait_for([&] { return finished.load() == THREADS; }, 60 * HZ);
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(lost.load(), 0u);
  const size_t all = size_t{THREADS} * BATCHES * PORTS * PER_PORT * 2;
  ASSERT_EQ(completed(), base_ + all);
  std::vector<physical_request*> seen;
  {
    std::lock_guard<std::mutex> l(rec().m);
    seen.assign(rec().completed.begin() + static_cast<std::ptrdiff_t>(base_),
                rec().completed.end());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end())
      << "a request completed twice";
  // The drives' write caches are flushed, so that their media hold the writes.
  for (unsigned p = 0; p < PORTS; ++p) {
    physical_request* flush = request(static_cast<u16>(p), {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    send(flush);
    ASSERT_TRUE(ztest::wait_for([&] { return done(flush); }, 2 * HZ));
    ASSERT_EQ(flush->iop_error, IOP_ERR_DONE);
  }
  std::vector<u8> medium(BLOCKS * 512u);
  for (const auto& per_thread : jobs)
    for (const auto& batch : per_thread)
      for (const job& j : batch) {
        ASSERT_EQ(j.write->iop_error, IOP_ERR_DONE);
        ASSERT_EQ(j.read->iop_error, IOP_ERR_DONE);
        ASSERT_TRUE(emu::sata_drive_read_medium(drive_[j.port], j.lba, BLOCKS, medium.data()));
        for (u32 k = 0; k < BLOCKS * 512u; ++k) {
          const u8 want = expected(j.port, j.lba + k / 512, k % 512);
          ASSERT_EQ(medium[k], want) << "port " << j.port << " block " << j.lba + k / 512;
          ASSERT_EQ(data(j.read)[k], want) << "port " << j.port << " block " << j.lba + k / 512;
        }
      }
  EXPECT_EQ(adapter()->outstanding.load(), 0u);
  for (unsigned p = 0; p < PORTS; ++p) {
    EXPECT_EQ(port(p)->PendingCompletion, 0u) << "port " << p;
    for (const AhciCmdSlot& s : port(p)->slots) EXPECT_EQ(s.claim, 0u) << "port " << p;
  }
}

TEST_F(AhciIo, DriveOutsideTheMapFailsAsSelectionTimeout) {
  six_port({0});
  physical_request* r = io(false, 7, 0, 8);
  send(r);
  ASSERT_TRUE(done(r));
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(r->iop_error, IOP_ERR_SELECTION_TIMEOUT);
  EXPECT_EQ(adapter()->outstanding.load(), 0u);
}

TEST_F(AhciIo, RequestToAnEmptyPortSaysTheDeviceDisappeared) {
  six_port({0});
  physical_request* r = io(false, 2, 0, 8);
  send(r);
  ASSERT_TRUE(done(r));
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(r->iop_error, IOP_ERR_SELECTION_TIMEOUT);
  EXPECT_TRUE(log_has("Device just disappeared."));
  for (const AhciCmdSlot& s : port(2)->slots) EXPECT_EQ(s.claim, 0u);
}

}  // namespace
}  // namespace ahcitest

namespace ahcitest {
namespace {

using namespace hw;

class AhciPorts : public ahci_fw_test {
 protected:
  // A 6-port board with an empty optical drive on port 1, brought up and scanned; the first
  // INQUIRY is aborted with the packet signature, which turns the port ATAPI.
  controller& atapi_on_port_1(emu::atapi_ptr& atapi, physical_request** first = nullptr) {
    controller& c = add_controller(6);
    emu::atapi_config ac;
    ac.medium_present = false;
    atapi = emu::atapi_create(ac, nullptr);
    EXPECT_TRUE(emu::ahci_port_attach(c.hba(), 1, emu::atapi_device_handle(atapi.get())));
    bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE);
    scan();
    physical_request* r = request(1, {0x12, 0, 0, 0, 36, 0}, 36);
    send(r);
    EXPECT_TRUE(ztest::wait_for([&] { return done(r); }, 2 * HZ, 1));
    if (first) *first = r;
    return c;
  }
};

TEST_F(AhciPorts, TenPortCapabilityIsLimitedToEight) {
  add_controller(10);
  bring_up(BOARD_ID_WEXIL_AHCI_8, SW_RAID_ARCH_8_0_SPLIT);
  EXPECT_TRUE(log_has("Limiting Ahci HBA to 8 ports from 10 ports"));
  EXPECT_EQ(adapter()->port_count, 8u);
  EXPECT_TRUE(port(7)->Flags & PORT_FLAG_IMPLEMENTED);
  EXPECT_TRUE(log_has("Pool sizes: Command=338048, Dma=18432, Dpc=0"));
}

TEST_F(AhciPorts, HotAddBeforeTheFirstScanIsIgnoredAndTheScanFindsTheDrive) {
  controller& c = add_controller(6);
  bring_up(BOARD_ID_WEXIL_AHCI_6, SW_RAID_ARCH_6_SINGLE);
  attach(c, 2);
  ASSERT_TRUE(ztest::wait_for(
      [&] { return log_has("Ignoring HotAdd for Port A2 pre-ScanDevice call"); }, HZ, 1));
  EXPECT_TRUE(rec().events.empty());
  scan();
  ASSERT_EQ(rec().added.size(), 1u);
  EXPECT_EQ(rec().added[0].Handle, 2u);
}

TEST_F(AhciPorts, AtapiDeviceIsFoundByItsSignatureAndAnswersThroughPackets) {
  emu::atapi_ptr atapi(nullptr, emu::atapi_destroy);
  physical_request* first = nullptr;
  controller& c = atapi_on_port_1(atapi, &first);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(done(first));
  // IDENTIFY DEVICE is aborted with the packet signature: the port turns ATAPI.
  EXPECT_EQ(first->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(ahci_sense(first)[2] & 0xF, 0x0B);
  EXPECT_TRUE(port(1)->Flags & PORT_FLAG_ATAPI);
  physical_request* inq = request(1, {0x12, 0, 0, 0, 36, 0}, 36);
  send(inq);
  ASSERT_TRUE(ztest::wait_for([&] { return done(inq); }, 2 * HZ, 1));
  EXPECT_EQ(inq->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data(inq)) + 8, 4), "ZEMU");
  // Without a medium TEST UNIT READY fails; the REQUEST SENSE that follows brings the sense.
  physical_request* tur = request(1, {0x00, 0, 0, 0, 0, 0});
  send(tur);
  ASSERT_TRUE(ztest::wait_for([&] { return done(tur); }, 2 * HZ, 1));
  EXPECT_EQ(tur->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(ahci_sense(tur)[2] & 0xF, 2);
  EXPECT_EQ(ahci_sense(tur)[12], 0x3A);
  EXPECT_EQ(port(1)->state.ulAhciPortFlags, 0u);
  EXPECT_EQ(emu::atapi_get_counters(atapi.get()).check_conditions, 1u);
  emu::ahci_port_detach(c.hba(), 1);
  ASSERT_TRUE(
      ztest::wait_for([&] { return !(port_flags(1) & PORT_FLAG_DEVICE_PRESENT); }, 2 * HZ, 1));
}

TEST_F(AhciPorts, AtapiSenseWhosePrdCannotBeBuiltFailsTheRequestWithoutIssuingIt) {
  emu::atapi_ptr atapi(nullptr, emu::atapi_destroy);
  controller& c = atapi_on_port_1(atapi);
  ASSERT_TRUE(port(1)->Flags & PORT_FLAG_ATAPI);
  // The controller memory now translates to odd bus addresses: a TEST UNIT READY (no data, no
  // PRD) still goes out, but the REQUEST SENSE after its failure cannot describe its data area.
  raid_resource_region& region = drvr_raid_resource_inf.regions[0];
  const emu::atapi_counters before = emu::atapi_get_counters(atapi.get());
  const emu::ahci_port_counters port_before = emu::ahci_port_get_counters(c.hba(), 1);
  region.phys += 1;
  physical_request* tur = request(1, {0x00, 0, 0, 0, 0, 0});
  send(tur);
  const bool finished = ztest::wait_for([&] { return done(tur); }, 2 * HZ, 1);
  region.phys -= 1;
  ASSERT_TRUE(finished);
  EXPECT_TRUE(log_has("DBGBREAKPOINT at file .*, function SubmitATAPISense"));
  EXPECT_EQ(tur->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(tur->iop_scsi_status, SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(emu::atapi_get_counters(atapi.get()).packets, before.packets + 1)
      << "only the TEST UNIT READY reached the device";
  const emu::ahci_port_counters port_after = emu::ahci_port_get_counters(c.hba(), 1);
  EXPECT_EQ(port_after.commands, port_before.commands + 1) << "no REQUEST SENSE was issued";
  EXPECT_EQ(port_after.host_bus_data, port_before.host_bus_data) << "no bad PRD reached the HBA";
  EXPECT_EQ(port(1)->state.ulAhciPortFlags, 0u);
  EXPECT_EQ(port(1)->PendingCompletion, 0u);
  // The port goes on: the next failure brings its sense through a REQUEST SENSE again.
  physical_request* again = request(1, {0x00, 0, 0, 0, 0, 0});
  send(again);
  ASSERT_TRUE(ztest::wait_for([&] { return done(again); }, 2 * HZ, 1));
  EXPECT_EQ(ahci_sense(again)[2] & 0xF, 2);
  EXPECT_EQ(ahci_sense(again)[12], 0x3A);
  EXPECT_EQ(emu::atapi_get_counters(atapi.get()).packets, before.packets + 3);
  emu::ahci_port_detach(c.hba(), 1);
  ASSERT_TRUE(
      ztest::wait_for([&] { return !(port_flags(1) & PORT_FLAG_DEVICE_PRESENT); }, 2 * HZ, 1));
}

}  // namespace
}  // namespace ahcitest

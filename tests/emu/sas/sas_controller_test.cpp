// The SAS controller seen from its host: the register window, command blocks in DMA memory, SMP
// answers and SCSI data through a scatter-gather list, blocks the controller refuses without
// touching host memory, and the broadcast count.
#include <cstring>
#include <string>
#include <vector>

#include "emu/sas/sas_controller.h"
#include "emu/sas/sas_domain.h"
#include "hw/pci_ids.h"
#include "hw/sas_ctl.h"
#include "kernel/dma.h"
#include "kernel/io.h"
#include "kernel/pci.h"
#include "ztest.h"

namespace {

using namespace hw;

// Size of the data area behind the command block in the one DMA allocation. The furthest list
// entry used here ends at 16384 + 1096 = 17480; new ones must stay inside too.
constexpr u32 BUFFER = 64 * 1024;

// Stores the low `bytes` bytes of v, least significant first: 0x1234 over 4 bytes becomes 34 12 00
// 00. `bytes` may not exceed 8, as shifting a u64 by 64 is undefined.
void put_le(u8* p, u64 v, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
// The top byte is widened to u32 before its shift: a u8 promotes to int, where 0x80 << 24 would
// reach the sign bit.
u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
// Fill value for the data area before a command. It is not zero, so a zero written where nothing
// belongs still shows.
constexpr u8 UNTOUCHED = 0xA5;

// Plays the driver's part. One coherent allocation holds the command block and, behind it, the
// data area; block() and data() are the host's view of what the controller reaches through bus_. A
// test fills data(), calls run() to build and ring a block, then looks at the memory, the
// registers or the domain itself.
class sas_controller_fixture : public ztest::virtual_clock_test {
 protected:
  // An ASSERT leaves SetUp at once and GoogleTest still calls TearDown, so the pointers start as
  // null and TearDown tests them. The controller has to be added before the PCI lookup can find
  // it.
  void SetUp() override {
    ztest::virtual_clock_test::SetUp();
    std::string err;
    domain_ = emu::sas_domain_create(emu::sas_two_box_domain(4, 4096), &err);
    ASSERT_NE(domain_, nullptr) << err;
    ctl_ = emu::sas_controller_add(domain_, &err);
    ASSERT_NE(ctl_, nullptr) << err;
    dev_ = pci_get_subsys(PCI_ROW_SAS_CONTROLLER.vendor, PCI_ROW_SAS_CONTROLLER.device,
                          PCI_ROW_SAS_CONTROLLER.subvendor, PCI_ROW_SAS_CONTROLLER.subdevice,
                          nullptr);
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(pci_enable_device(dev_), 0);
    pci_set_master(dev_);
    regs_ = static_cast<u8*>(ioremap(pci_resource_start(dev_, SASC_BAR), SASC_BAR_SIZE));
    ASSERT_NE(regs_, nullptr);
    mem_ = static_cast<u8*>(dma_alloc_coherent(dev_, SASC_CB_SIZE + BUFFER, &bus_, GFP_KERNEL));
    ASSERT_NE(mem_, nullptr);
  }
  // Undoes SetUp backwards: DMA memory and the mapping go while dev_ is still held, pci_dev_put
  // returns the reference pci_get_subsys took, and the controller goes before the domain it was
  // added for.
  void TearDown() override {
    if (mem_) dma_free_coherent(dev_, SASC_CB_SIZE + BUFFER, mem_, bus_);
    if (regs_) iounmap(regs_);
    if (dev_) {
      pci_disable_device(dev_);
      pci_dev_put(dev_);
    }
    emu::sas_controller_remove(ctl_);
    domain_.reset();
    ztest::virtual_clock_test::TearDown();
  }

  u32 reg(u32 off) { return readl(regs_ + off); }
  u8* block() { return mem_; }
  u8* data() { return mem_ + SASC_CB_SIZE; }
  // The place of data() as the device sees it; list entries need this address, not the host
  // pointer.
  u64 data_bus() const { return bus_ + SASC_CB_SIZE; }

  // A block with `frame`, the list `sg` (offsets into the data area) and `length` bytes; rings
  // and answers the result byte the controller wrote.
  struct piece {
    u32 offset, length;
  };
  u8 run(u8 kind, u8 dir, u64 address, const std::vector<u8>& frame,
         const std::vector<piece>& sg, u32 length) {
    // Clears the previous command too, so an old result byte or list entry cannot pass for a new
    // one.
    std::memset(block(), 0, SASC_CB_SIZE);
    block()[SASC_CB_KIND] = kind;
    block()[SASC_CB_SG_COUNT] = static_cast<u8>(sg.size());
    block()[SASC_CB_DIRECTION] = dir;
    put_le(block() + SASC_CB_DATA_LENGTH, length, 4);
    put_le(block() + SASC_CB_ADDRESS, address, 8);
    // At most 32 bytes are copied while the length field gets the frame's full size, so an
    // overlong frame is announced without being written. The list below works the same way: full
    // count, entries capped at SASC_MAX_SG.
    std::memcpy(block() + SASC_CB_FRAME, frame.data(), std::min<size_t>(frame.size(), 32));
    put_le(block() + SASC_CB_FRAME_LENGTH, frame.size(), 4);
    for (size_t i = 0; i < sg.size() && i < SASC_MAX_SG; ++i) {
      u8* e = block() + SASC_CB_SG + i * SASC_SG_ENTRY;
      put_le(e + SASC_SG_ADDRESS, data_bus() + sg[i].offset, 8);
      put_le(e + SASC_SG_LENGTH, sg[i].length, 4);
    }
    // Both address halves must be in place before the doorbell starts the command. The result is
    // read right after that write, so run() relies on the command finishing inside it.
    writel(static_cast<u32>(bus_), regs_ + SASC_REG_CMD_ADDR_LO);
    writel(static_cast<u32>(bus_ >> 32), regs_ + SASC_REG_CMD_ADDR_HI);
    writel(SASC_DOORBELL_GO, regs_ + SASC_REG_DOORBELL);
    EXPECT_EQ(reg(SASC_REG_STATUS), block()[SASC_CB_RESULT]);
    return block()[SASC_CB_RESULT];
  }

  std::vector<emu::sas_dev_entry> devices() { return emu::sas_domain_devices(domain_.get()); }

  emu::sas_domain_ptr domain_;
  emu::sas_controller* ctl_ = nullptr;
  pci_dev* dev_ = nullptr;
  u8* regs_ = nullptr;
  u8* mem_ = nullptr;
  dma_addr_t bus_ = 0;
};

// The window names the controller and the expander on its port; REPORT GENERAL of that expander
// answers through the list.
TEST_F(sas_controller_fixture, the_first_expander_answers_report_general_through_the_block) {
  EXPECT_EQ(reg(SASC_REG_ID), SASC_ID_VALUE);
  EXPECT_EQ(reg(SASC_REG_MAX_SG), SASC_MAX_SG);
  const u64 first = devices().front().sas_address;
  EXPECT_EQ(reg(SASC_REG_ATTACHED_LO) | u64{reg(SASC_REG_ATTACHED_HI)} << 32, first);
  std::memset(data(), UNTOUCHED, 256);
  // 0x40 marks an SMP request and function 0x00 is REPORT GENERAL; the answer starts with 0x41,
  // echoes the function and gives result 0 for accepted.
  ASSERT_EQ(run(SASC_KIND_SMP, SASC_DIR_IN, first, {0x40, 0x00, 0, 0}, {{0, 64}}, 64),
            SASC_RESULT_DONE);
  EXPECT_EQ(data()[0], 0x41);
  EXPECT_EQ(data()[1], 0x00);
  EXPECT_EQ(data()[2], 0x00);
  EXPECT_EQ(data()[9], devices().front().num_phys);
  EXPECT_EQ(le32(block() + SASC_CB_TRANSFERRED), 64u);
  EXPECT_EQ(data()[64], UNTOUCHED) << "the answer ran past the list";
  // Nothing at an address: no device, nothing written.
  std::memset(data(), UNTOUCHED, 256);
  EXPECT_EQ(run(SASC_KIND_SMP, SASC_DIR_IN, 0x1234, {0x40, 0x00, 0, 0}, {{0, 64}}, 64),
            SASC_RESULT_NO_DEVICE);
  EXPECT_EQ(data()[0], UNTOUCHED);
}

// A write split over three list entries lands on the disk's medium as one run; a read back over
// two other entries returns it.
TEST_F(sas_controller_fixture, scsi_data_moves_through_the_list_both_ways) {
  u64 disk = 0;
  for (const emu::sas_dev_entry& e : devices())
    if (e.kind == emu::sas_dev_kind::disk) disk = e.sas_address;
  ASSERT_NE(disk, 0u);
  std::vector<u8> want(8 * 512);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<u8>(i * 7 + 3);
  // 1000 + 2000 + 1096 bytes make the 4096 of eight blocks, laid out with gaps so that a copy
  // ignoring the list would pick up other bytes.
  std::memcpy(data(), want.data(), 1000);
  std::memcpy(data() + 8192, want.data() + 1000, 2000);
  std::memcpy(data() + 16384, want.data() + 3000, want.size() - 3000);
  const std::vector<u8> write10 = {0x2A, 0, 0, 0, 0, 10, 0, 0, 8, 0};
  ASSERT_EQ(run(SASC_KIND_SSP, SASC_DIR_OUT, disk, write10,
                {{0, 1000}, {8192, 2000}, {16384, static_cast<u32>(want.size() - 3000)}},
                static_cast<u32>(want.size())),
            SASC_RESULT_DONE);
  EXPECT_EQ(block()[SASC_CB_SCSI_STATUS], 0);
  std::vector<u8> medium(want.size());
  // Read from the medium directly, so an error common to the controller's write and read paths
  // cannot cancel out.
  ASSERT_TRUE(emu::sas_domain_read_disk(domain_.get(), disk, 10, 8, medium.data()));
  EXPECT_EQ(medium, want);

  // Wipes the written pattern, so the read cannot pass on what is still in the buffer.
  std::memset(data(), UNTOUCHED, BUFFER);
  const std::vector<u8> read10 = {0x28, 0, 0, 0, 0, 10, 0, 0, 8, 0};
  ASSERT_EQ(run(SASC_KIND_SSP, SASC_DIR_IN, disk, read10, {{100, 512}, {4096, 3584}}, 4096),
            SASC_RESULT_DONE);
  std::vector<u8> got(4096);
  std::memcpy(got.data(), data() + 100, 512);
  std::memcpy(got.data() + 512, data() + 4096, 3584);
  EXPECT_EQ(got, want);
  EXPECT_EQ(data()[612], UNTOUCHED);
}

// Blocks whose counts or lengths do not hold together are refused before any data moves.
TEST_F(sas_controller_fixture, blocks_that_do_not_hold_together_are_refused) {
  const u64 first = devices().front().sas_address;
  struct refused {
    const char* what;
    u8 kind, dir;
    std::vector<u8> frame;
    std::vector<piece> sg;
    u32 length;
  };
  std::vector<piece> too_many(SASC_MAX_SG + 1, piece{0, 8});
  // Each case goes to an address that exists, so a missing device cannot explain the refusal.
  const refused cases[] = {
      {"list longer than the controller takes", SASC_KIND_SMP, SASC_DIR_IN, {0x40, 0}, too_many,
       8},
      {"length past the list", SASC_KIND_SMP, SASC_DIR_IN, {0x40, 0}, {{0, 16}}, 32},
      {"length past the transfer limit", SASC_KIND_SSP, SASC_DIR_IN, {0x12, 0, 0, 0, 36, 0},
       {{0, 64}}, SASC_MAX_TRANSFER + 1},
      {"frame longer than the frame field", SASC_KIND_SMP, SASC_DIR_IN,
       std::vector<u8>(SASC_FRAME_MAX + 1, 0x40), {{0, 64}}, 64},
      {"SMP with data out", SASC_KIND_SMP, SASC_DIR_OUT, {0x40, 0}, {{0, 64}}, 64},
      {"unknown kind", 9, SASC_DIR_IN, {0x40, 0}, {{0, 64}}, 64},
      {"unknown direction", SASC_KIND_SSP, 7, {0x12, 0, 0, 0, 36, 0}, {{0, 64}}, 64},
  };
  for (const refused& c : cases) {
    std::memset(data(), UNTOUCHED, 256);
    EXPECT_EQ(run(c.kind, c.dir, first, c.frame, c.sg, c.length), SASC_RESULT_BAD_BLOCK)
        << c.what;
    EXPECT_EQ(data()[0], UNTOUCHED) << c.what;
  }
}

// Every bay change moves the broadcast count.
TEST_F(sas_controller_fixture, a_pulled_and_returned_disk_moves_the_broadcast_count) {
  u64 disk = 0;
  for (const emu::sas_dev_entry& e : devices())
    if (e.kind == emu::sas_dev_kind::disk) disk = e.sas_address;
  // The count is compared with its value here, as its start is not assumed; pulling and returning
  // must each add exactly one.
  const u32 before = reg(SASC_REG_GENERATION);
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), disk, false));
  EXPECT_EQ(reg(SASC_REG_GENERATION), before + 1);
  ASSERT_TRUE(emu::sas_domain_set_disk_present(domain_.get(), disk, true));
  EXPECT_EQ(reg(SASC_REG_GENERATION), before + 2);
}

}  // namespace

// The virtual PAL on the 6+4 board: two controller models behind one parent root, devices named
// by virtual handles, requests routed to the owning child and back, fan-out and shutdown.
#include <cstring>

#include "ahci_fw.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "firmware/vpal/vpal.h"
#include "vpal_ctx.h"
#include "hw/pci_ids.h"

namespace ahcitest {
namespace {

using namespace hw;

std::vector<pal_dev_base_info> g_admitted;
std::vector<std::pair<physical_request*, pal_root*>> g_returned;
std::mutex g_m;

pal_dev_index admit(pal_dev_base_info* b) {
  (void)vpal_wrap(b);
  std::lock_guard<std::mutex> l(g_m);
  g_admitted.push_back(*b);
  return static_cast<pal_dev_index>(g_admitted.size() - 1);
}

u32 returned(pal_root* child, pal_phy_request* r) {
  vpal_restore_request(child, r);
  std::lock_guard<std::mutex> l(g_m);
  g_returned.emplace_back(static_cast<physical_request*>(r->UserCmdPtr), r->PALRootPtr);
  return 0;
}

void* dma_mem(u8, u32 size);
ahci_fw_test* g_self = nullptr;
void* dma_mem(u8, u32 size) { return g_self->dma_alloc(size); }
void no_free(u8, void*) {}

class Vpal : public ahci_fw_test {
 protected:
  void SetUp() override {
    ahci_fw_test::SetUp();
    g_self = this;
    g_admitted.clear();
    g_returned.clear();
  }
  void TearDown() override {
    if (gpVmPalRoot) (void)PALRoot[0].CallIn.shutdown_adapter(0);
    for (auto* h : ctx_)
      if (h) vpal_ctx_free(h);
    ahci_fw_test::TearDown();
  }
  // Parent root 0 with one child per controller, bound as the driver's pal_init would.
  void boot_6_4() {
    controller& six = add_controller(6);
    controller& four = add_controller(4);
    attach(six, 0);
    attach(four, 0);
    g_sw_raid_arch = SW_RAID_ARCH_6_4_SPLIT;
    ASSERT_EQ(PAL_API_Init(0, nullptr), 0u);
    ASSERT_EQ(PALInit_VM(&PALRoot[0], 0), 0u);
    const u32 boards[2] = {BOARD_ID_WEXIL_AHCI_6, BOARD_ID_WEXIL_AHCI_4};
    for (u32 i = 0; i < 2; ++i) {
      auto* child = static_cast<pal_root*>(VmDriver_AddDevice(&PALRoot[0]));
      ASSERT_NE(child, nullptr);
      child->CallOut.alloc_memory = dma_mem;
      child->CallOut.free_memory = no_free;
      child->vcallout.add_device = admit;
      child->vcallout.pal_hisr = returned;
      ctx_[i] = vpal_ctx_make(ctls_[i]->regs, child);
      ASSERT_EQ(VmDriver_InitDevice(child, ctx_[i], boards[i]), 0u);
      children_[i] = child;
    }
  }
  zorva_ctlr_info* ctx_[2] = {};
  pal_root* children_[2] = {};
};

TEST_F(Vpal, SixPlusFourBoardSpreadsDrivesOverTwoControllers) {
  boot_6_4();
  EXPECT_EQ(PALRoot[0].Protocol, 3u);
  EXPECT_EQ(static_cast<pal_root*>(PALRoot[0].ProtocolRootPtr), children_[0]);
  EXPECT_EQ(children_[0]->pNext, children_[1]);
  EXPECT_EQ(children_[1]->pNext, nullptr);
  EXPECT_TRUE(log_has("Ahci Init A: Board=0x[0-9a-f]+ Ports= 6\\(3f\\)"));
  EXPECT_TRUE(log_has("Ahci Init B: Board=0x[0-9a-f]+ Ports= 4\\(f\\)"));
  // The interrupt routine the driver calls for each adapter is the AHCI layer's.
  EXPECT_TRUE(vpal_ctx_has_isr(ctx_[0]));
  EXPECT_EQ(vpal_ctx_isr_arg(ctx_[0]), children_[0]);

  ASSERT_EQ(PALRoot[0].CallIn.scan_device(&PALRoot[0]), 0u);
  ASSERT_EQ(g_admitted.size(), 2u);
  // Port 0 of both controllers: phy 0 on the 6-port one, phy 4 on the 4-port one, and two
  // distinct virtual handles although both children name their device by their own port.
  EXPECT_EQ(g_admitted[0].ParentPhyMap[0], 1u << 0);
  EXPECT_EQ(g_admitted[1].ParentPhyMap[0], 1u << 4);
  EXPECT_NE(g_admitted[0].Handle, g_admitted[1].Handle);
  for (u32 i = 0; i < 2; ++i) {
    EXPECT_EQ(g_admitted[i].PALRootPtr, &PALRoot[0]);
    auto* v = reinterpret_cast<vpal_handle*>(g_admitted[i].Handle);
    EXPECT_EQ(v->child, children_[i]);
    EXPECT_EQ(v->inner, i == 0 ? 0u : 4u);
    EXPECT_EQ(children_[i] == children_[0] ? ahci_adapter(children_[0])->ports[0].raid_stack_handle
                                           : ahci_adapter(children_[1])->ports[0].raid_stack_handle,
              g_admitted[i].Handle);
  }

  // Drive 4 is port 0 of the 4-port controller: a write there reaches its drive only.
  physical_request* w = request(4, {0x2A, 0, 0, 0, 0, 0x40, 0, 0, 8, 0}, 4096, true);
  std::memset(data(w), 0x5A, 4096);
  w->PALPhyReq.Handle = g_admitted[1].Handle;
  send(w, &PALRoot[0]);
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        std::lock_guard<std::mutex> l(g_m);
        return !g_returned.empty();
      },
      3 * HZ, 1));
  EXPECT_EQ(w->iop_error, IOP_ERR_DONE);
  EXPECT_EQ(w->PALPhyReq.Handle, g_admitted[1].Handle);
  EXPECT_EQ(g_returned[0].second, &PALRoot[0]);
  std::vector<u8> medium(4096);
  ASSERT_TRUE(emu::sata_drive_read_current(ctls_[1]->drives[0].get(), 0x40, 8, medium.data()));
  EXPECT_EQ(medium[0], 0x5A);
  ASSERT_TRUE(emu::sata_drive_read_current(ctls_[0]->drives[0].get(), 0x40, 8, medium.data()));
  EXPECT_EQ(medium[0], 0);

  // Handles are released through the owning child; an empty handle is refused.
  EXPECT_EQ(PALRoot[0].CallIn.remove_dev_handle(&PALRoot[0], 0), 4u);
}

TEST_F(Vpal, ScatterListThatCannotBeMappedFailsUnissued) {
  boot_6_4();
  ASSERT_EQ(PALRoot[0].CallIn.scan_device(&PALRoot[0]), 0u);
  const u64 before = emu::sata_drive_get_counters(ctls_[0]->drives[0].get()).commands;
  physical_request* r = request(0, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096);
  r->sg_mapping_flag = 1;
  r->physical_transfer.sg_count = PREQ_SG_INLINE + 1;  // more than the request carries inline
  r->PALPhyReq.Handle = g_admitted[0].Handle;
  send(r, &PALRoot[0]);
  {
    std::lock_guard<std::mutex> l(g_m);
    ASSERT_EQ(g_returned.size(), 1u);
    EXPECT_EQ(g_returned[0].first, r);
    EXPECT_EQ(g_returned[0].second, &PALRoot[0]);
  }
  EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_TRUE(log_has("Failed to map scatter/gather list \\(error 1\\)"));
  EXPECT_EQ(emu::sata_drive_get_counters(ctls_[0]->drives[0].get()).commands, before);
  EXPECT_EQ(ahci_adapter(children_[0])->outstanding.load(), 0u);
}

TEST_F(Vpal, OperationsTheLayerDoesNotCarryOut) {
  boot_6_4();
  pal_callin& c = PALRoot[0].CallIn;
  EXPECT_EQ(c.alloc_request(&PALRoot[0]), reinterpret_cast<void*>(0x12345678));
  EXPECT_EQ(c.dump_adapter_info(0), 1u);
  EXPECT_EQ(c.reset_lu(0, 1, 0), 1u);
  EXPECT_EQ(c.reset_all_ports(0), 0u);  // the children reset their ports
  EXPECT_EQ(c.soft_reset_chip(0, 0), 1u);
  EXPECT_EQ(c.scan_port(&PALRoot[0]), 1u);
  u8 link[VPAL_LINK_ERROR_RECORD_SIZE];
  std::memset(link, 0xEE, sizeof link);
  (void)c.csmi_get_link_errors(0, 0, link);
  for (u8 b : link) EXPECT_EQ(b, 0);
  // An AHCI child answers reset_lu with 1 and changes nothing.
  EXPECT_EQ(children_[0]->CallIn.reset_lu(0, 0, 0), 1u);
}

TEST_F(Vpal, ShutdownRemovesEveryChildAndReleasesItsHandles) {
  boot_6_4();
  ASSERT_EQ(PALRoot[0].CallIn.scan_device(&PALRoot[0]), 0u);
  ASSERT_EQ(g_admitted.size(), 2u);
  // The manager holds the first device by its virtual handle.
  pal_dev_path_info& path = PALMGR.PALDeviceInfo[0].Path[0];
  path.PALRootPtr = &PALRoot[0];
  path.Handle = g_admitted[0].Handle;
  (void)PALRoot[0].CallIn.shutdown_adapter(0);
  EXPECT_EQ(path.Handle, PAL_HANDLE_NONE);
  EXPECT_EQ(PALRoot[0].ProtocolRootPtr, nullptr);
  EXPECT_EQ(g_AdapterCnt, 0u);
  EXPECT_TRUE(log_has("AhciCleanupGlobals"));
  // The interrupt fan-out finds no child any more.
  EXPECT_EQ(PALRoot[0].CallIn.hw_interrupt(&PALRoot[0], 0), 0u);
  gpVmPalRoot = nullptr;
}

TEST_F(Vpal, NotAnAhciBoardLeavesTheChildUnbound) {
  add_controller(6);
  ASSERT_EQ(PAL_API_Init(0, nullptr), 0u);
  ASSERT_EQ(PALInit_VM(&PALRoot[0], 0), 0u);
  auto* child = static_cast<pal_root*>(VmDriver_AddDevice(&PALRoot[0]));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(VmDriver_InitDevice(child, nullptr, 0x12345678), 1u);
  EXPECT_TRUE(log_has("VM_CallInitRoutine failed! BoardId=0x12345678"));
  EXPECT_EQ(child->CallIn.send_request, nullptr);
  // The fan-outs skip it with their debug check.
  EXPECT_EQ(PALRoot[0].CallIn.scan_device(&PALRoot[0]), 0u);
  EXPECT_TRUE(log_has("DEBUG ASSERT: func"));
}

}  // namespace
}  // namespace ahcitest

#include "firmware/pal/pal_startup.h"

#include "firmware/board/board.h"
#include "firmware/hal/hal_init.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"

void pal_manager_start(u32 root_count, u32 max_direct_attach) {
  pal_mgr_init_cfg cfg{};
  cfg.MgmtDevRatioNum = static_cast<u8>(PAL_MGMT_DEV_RATIO_NUM);
  cfg.MgmtDevRatioDen = static_cast<u8>(PAL_MGMT_DEV_RATIO_DEN);
  cfg.MaxDrivesOnCtlr = PAL_MAX_DRIVES_ON_CTLR;
  cfg.MaxDirectAttachDevices = max_direct_attach;
  cfg.PALRootCount = root_count;
  PAL_MGR_Init(&cfg);
}

void pal_start_roots(u32 chip_count, const hal_pal_params* chip_params) {
  for (u32 i = 0; i < chip_count && i < PAL_MAX_ROOTS; ++i) {
    // The HAL describes at most HAL_CHIPS_MAX chips (it locks up on more).
    const bool described = chip_params && i < HAL_CHIPS_MAX;
    void* base = described ? reinterpret_cast<void*>(chip_params[i].vaddr) : nullptr;
    (void)PAL_API_Init(static_cast<u8>(i), base);
  }
  const pal_root& first = PALRoot[0];
  if (first.Protocol == 1) assign_board_wwid(first.WWN);
  // The revision is a fixed-size field a physical layer fills: never read past it.
  UART_Print(0, "PL Rev: %.*s\n", static_cast<int>(sizeof first.PLRev), first.PLRev);
}

void pal_enable_phys(u8 phy_count) {
  for (u8 i = 0; i < phy_count; ++i) {
    const u8 phy = board_logical_to_physical_phy(i);
    if (phy < 32) PALRoot[0].PhyEnable |= 1u << phy;
  }
}

u32 pal_disable_adapter(u32 adapter) {
  if (adapter >= PAL_MAX_ROOTS) return PAL_NOT_SUPPORTED;
  return PAL_API_DisableAdapter(static_cast<u8>(adapter));
}

// Start-up's PAL call-outs: the device table at root start, the physical layer of each chip,
// memory BARs and the sensor-channel control block.
#include <cstring>

#include "firmware/ahci/ahci.h"
#include "firmware/board/sw_raid/board_sw_raid.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_init.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_callouts.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/vpal/vpal.h"

extern u32 scsi_chip_count;
extern hal_pal_params* ppal_dev_params;

pal_pl_init_fn pal_pl_init_for_chip[PAL_MAX_ROOTS] = {};

namespace {

constexpr u32 LU_NULL_PAL_PTR = 0xCF;
constexpr u8 HOST_SW_TYPE_DEFAULT = 3;
constexpr u8 HOST_SW_TYPE_MAX = 4;

// The HAL's description of the chip, when it has one.
const hal_pal_params* chip_params(u8 chip) {
  if (!ppal_dev_params || chip >= HAL_CHIPS_MAX || chip >= scsi_chip_count) return nullptr;
  return &ppal_dev_params[chip];
}

}  // namespace

void PAL_CO_Init(pal_root* root) {
  const u32 size = PAL_MAX_DEVICES * sizeof(pal_device_info);
  UART_Print(0, "PAL_CO_Init: tbl_entries = %d size = %d\n", static_cast<int>(PAL_MAX_DEVICES),
             static_cast<int>(size));
  if (!PALMGR.PALDeviceInfo) {
    PALMGR.PALDeviceInfo = static_cast<pal_device_info*>(__mem_alloc(MEM_POOL_LPRAM, 1, size));
    if (!PALMGR.PALDeviceInfo) {
      UART_Print(0, "\n Cannot allocate enough memory for PALDeviceInfo !!!\n");
      HAL_LockUp(LU_NULL_PAL_PTR, 0, nullptr, __func__, __FILE__, __LINE__);
      return;
    }
  }
  std::memset(static_cast<void*>(PALMGR.PALDeviceInfo), 0, size);
  const u8 host = raid_resource_inf.host_type;
  if (host == 0)
    PALMGR.HostSWType = HOST_SW_TYPE_DEFAULT;
  else if (host <= HOST_SW_TYPE_MAX)
    PALMGR.HostSWType = host;
  if (root) {
    if (const hal_pal_params* p = chip_params(root->RootIndex))
      root->NumMsixVectors = p->msix_vectors;
  }
}

pal_pl_init_fn get_pal_init(u32 board_id) {
  PALRoot[0].vBoardID = board_id;
  if (board_arch_is_physical_ahci()) {
    PALRoot[0].Protocol = 2;
    return PALInit_AHCI_Single;
  }
  if (board_arch_is_virtual()) {
    UART_Print(0, "Using virtual architecture. Board=0x%x\n\n", board_id);
    PALRoot[0].Protocol = 3;
    return PALInit_VM;
  }
  HAL_DEBUG_BREAK();
  HAL_LockUp(LU_NULL_PAL_PTR, board_id, nullptr, __func__, __FILE__, __LINE__);
  return nullptr;
}

// A physical layer installed for the chip ahead of start-up (a scripted layer, a bench that
// brings the layer up itself) takes the board's place.
pal_pl_init_fn get_swr_pal_init(u8 chip) {
  if (chip >= PAL_MAX_ROOTS) return nullptr;
  if (pal_pl_init_for_chip[chip]) return pal_pl_init_for_chip[chip];
  const hal_pal_params* p = chip_params(chip);
  return get_pal_init(p ? p->board_id : 0);
}

// The register block start-up handed to PAL_API_Init for the chip (one block per chip here).
void* PAL_CO_GetMemBARVirtAddr(u8 chip, u16) {
  return chip < PAL_MAX_ROOTS ? PALRoot[chip].MemBaseAddr : nullptr;
}
void PAL_CO_SetMemBARVirtAddr(u8, u16, void*) {}
u32 PAL_CO_GetVRKDControlInfo(void* destination) {
  if (destination) std::memset(destination, 0, 16);
  return 0;
}

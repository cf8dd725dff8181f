// Least behaviour of start-up's PAL call-outs.
#include <cstring>

#include "firmware/pal/pal.h"
#include "firmware/pal/pal_callouts.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"

// Supplies the start-up call-outs through which the PAL gets its device table, per-chip init
// function and register base. PAL_CO_Init must run before PALDeviceInfo is used.
pal_pl_init_fn pal_pl_init_for_chip[PAL_MAX_ROOTS] = {};

void PAL_CO_Init(pal_root*) {
  const u32 size = PAL_MAX_DEVICES * sizeof(pal_device_info);
  UART_Print(0, "PAL_CO_Init: tbl_entries = %d size = %d\n", static_cast<int>(PAL_MAX_DEVICES),
             static_cast<int>(size));
  if (!PALMGR.PALDeviceInfo) {
    // The table is allocated only once; a later call keeps it and just clears it again.
    PALMGR.PALDeviceInfo = static_cast<pal_device_info*>(__mem_alloc(MEM_POOL_LPRAM, 1, size));
    if (!PALMGR.PALDeviceInfo) {
      UART_Print(0, "\n Cannot allocate enough memory for PALDeviceInfo !!!\n");
      HAL_LockUp(0xCF, 0, nullptr, __func__, __FILE__, __LINE__);
      return;
    }
  }
  std::memset(static_cast<void*>(PALMGR.PALDeviceInfo), 0, size);
  PALMGR.HostSWType = 3;
}

pal_pl_init_fn get_swr_pal_init(u8 chip) {
  // Null means either a chip number out of range or a slot nobody has filled.
  return chip < PAL_MAX_ROOTS ? pal_pl_init_for_chip[chip] : nullptr;
}

// The register block start-up handed to PAL_API_Init for the chip (one block per chip here).
void* PAL_CO_GetMemBARVirtAddr(u8 chip, u16) {
  return chip < PAL_MAX_ROOTS ? PALRoot[chip].MemBaseAddr : nullptr;
}
void PAL_CO_SetMemBARVirtAddr(u8, u16, void*) {}
u32 PAL_CO_GetVRKDControlInfo(void* destination) {
  // A non-null destination must have room for 16 bytes.
  if (destination) std::memset(destination, 0, 16);
  return 0;
}


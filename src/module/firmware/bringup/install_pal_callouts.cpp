// Start-up's call-outs into the PAL's table.
#include "firmware/bringup/install_tables.h"
#include "firmware/pal/pal_callouts.h"

void install_pal_callouts() {
  bringup_pal.PAL_CO_Init = PAL_CO_Init;
  bringup_pal.get_swr_pal_init = get_swr_pal_init;
  bringup_pal.PAL_CO_GetMemBARVirtAddr = PAL_CO_GetMemBARVirtAddr;
  bringup_pal.PAL_CO_SetMemBARVirtAddr = PAL_CO_SetMemBARVirtAddr;
  bringup_pal.PAL_CO_GetVRKDControlInfo = PAL_CO_GetVRKDControlInfo;
}

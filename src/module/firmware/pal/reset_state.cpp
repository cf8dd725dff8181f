// The PAL manager's device, expander and event tables lived in the dynamic memory the stop frees:
// a later start allocates its own instead of clearing freed ones. Its counters and the roots
// belong to that run's adapters.
#include "firmware/pal/reset_state.h"

#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_diag.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/fresh_value.h"

void pal_reset_state() {
  pal_mgr_forget();
  reset_to_initial(PALMGR, PALReservedIntBoxIndices, PALDevUpdateCntr, lastUsedPath, PAL_FEI,
                   PAL_FEI_UpdateCntr);
  reset_to_initial(PALEvtBuff, PALEvtQWrPtr, PALEvtQRdPtr, PALMgr_Events, PAL_Task_started,
                   PALHotRemovedEventCount);
  reset_to_initial(PalIoVars, pal_drive_io, CtrlrModeVars, PALRoot, full_queues);
  // A start that found the cabling invalid holds hot-plug events off; the next load starts with
  // them taken.
  reset_to_initial(xp, disable_hot_plug_events);
}

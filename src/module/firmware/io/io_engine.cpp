// The freeze time-outs, used by the drive-access layer.
#include "firmware/pal/io_engine.h"

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

std::atomic<u32> io_reset_recoveries_started{0};

void check_device_iofreeze_timeout(u32 index) {
  pal_device_info* e = pal_entry(index);
  if (!pal_present(e)) return;
  u8 root_index = 0;
  u64 handle = PAL_HANDLE_NONE;
  {
    mrv_guard lock;
    if (!(e->DevState & DEVSTATE_IO_FROZEN) || (e->DevState & DEVSTATE_REMOVAL_PENDING)) return;
    if (e->ioFreezeCountdown != 0) {
      --e->ioFreezeCountdown;
      if (e->ioFreezeCountdown != 0) return;
    }
    if (e->ExtdDevState & EXTSTATE_FREEZE_NO_PATH) return;
    const u32 reasons = e->ExtdDevState & EXTSTATE_FREEZE_REASONS;
    if (reasons != EXTSTATE_FREEZE_AFTER_RESET &&
        (reasons & (EXTSTATE_FREEZE_PARENT_PATH | EXTSTATE_FREEZE_PL_EVENT))) {
      UART_Print(0,
                 "IO_FREEZE timeout on D%03u DevType=%u DevState=0x%X extDevState=0x%08X "
                 "flags=0x%02X addFlags=0x%08X\n",
                 index, e->DeviceType, e->DevState, e->ExtdDevState, e->Flags & 0xFF,
                 PALMGR.AddnlFlags);
    }
    e->ExtdDevState &= ~EXTSTATE_FREEZE_AFTER_RESET;
    root_index = e->Path[e->ActivePath].RootIndex;
    handle = e->Path[e->ActivePath].Handle;
  }
  PAL_API_DeviceForceIoUnfreeze(root_index, handle);
}

void heartbeat_freeze_checks() {
  if (PALMGR.IoFreezeOutstanding == 0) return;
  for (u32 i = 0; i <= PAL_SGPIO_INDEX; ++i) check_device_iofreeze_timeout(i);
}

// Least behaviour of adapter reset recovery (restarts, the reset's start and end, freeze
// time-outs), used by the drive-access layer.
#include "firmware/pal/io_engine.h"

#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

u8 bus_reset_delay_counter[IO_MAX_ADAPTERS];
std::atomic<u32> one_sec_tick{0};
std::atomic<u32> io_reset_recoveries_started{0};

namespace {

bool valid_drive(u32 d) { return d < IO_MAX_DRIVES; }

}  // namespace

void restart_device(u32 d) {
  pal_device_info* e = pal_entry(d);
  if (!valid_drive(d) || !pal_present(e)) return;
  pal_root* root = e->Path[e->ActivePath].PALRootPtr;
  if (root && root->AdapterState == PAL_ADAPTER_IN_RESET) return;
  if (pal_drive_io[d].outstanding.load() != 0) return;
  while (elevator_submit(d) == QDR_SENT) {
  }
}

void restart_adapter(u32 a) {
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    pal_device_info* e = pal_entry(d);
    if (!pal_present(e) || e->Path[e->ActivePath].RootIndex != a) continue;
    if (pal_drive_io[d].outstanding.load() == 0) restart_device(d);
  }
}

void start_reset_recovery(u32 a) {
  pal_root* root = pal_root_at(a);
  if (root && (root->Flags & ROOTFLAG_SKIP_RESET_RECOVERY)) {
    root->Flags &= ~ROOTFLAG_SKIP_RESET_RECOVERY;
  } else {
    io_reset_recoveries_started.fetch_add(1);
  }
  PalIoVars.adapter_reset_recovery.store(0, std::memory_order_relaxed);
  if (root && root->AdapterState == PAL_ADAPTER_IN_RESET) root->AdapterState = 0;
  restart_adapter(a);
}

void handle_adapter_reset(u32 a) {
  mrv_guard lock;
  pal_root* root = pal_root_at(a);
  if (root) root->AdapterState = PAL_ADAPTER_IN_RESET;
  PalIoVars.adapter_reset_recovery.store(1, std::memory_order_relaxed);
  if (a < IO_MAX_ADAPTERS) bus_reset_delay_counter[a] = 8;
  for (u32 d = 0; d < IO_MAX_DRIVES; ++d) {
    pal_device_info* e = pal_entry(d);
    if (!pal_present(e) || e->Path[e->ActivePath].RootIndex != a) continue;
    if (!(e->DevState & DEVSTATE_FAILED)) e->DevState = 0;
    if (drive_params[d].drive_present)
      pal_drive_io[d].settings_reapply.store(1, std::memory_order_relaxed);
  }
}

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

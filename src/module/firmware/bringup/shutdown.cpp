// Firmware stop: the host's system power actions, the background stop that precedes every stop,
// and the shutdown of the platform chip and the physical adapters.
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/board/board.h"
#include "firmware/cache/cache_least.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/hal_ktz.h"
#include "firmware/host/ciss_host.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/pal_startup_least.h"
#include "firmware/ris/ris_read.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/bringup/startup.h"

extern u32 scsi_chip_count;

namespace {

constexpr u32 BACKGROUND_STOP_POLLS = 90;
constexpr u32 BACKGROUND_STOP_POLL_TICKS = 100;

// Actions by the bit 1 << code.
constexpr u32 ACTIONS_STOP_ALL = 0x10270;       // 4, 5, 6, 9, 16
constexpr u32 ACTIONS_STOP_BACKGROUND = 0x10C;  // 2, 3, 8
constexpr u32 ACTIONS_STOP_CHIP = 0x3E0000;     // 17..21
constexpr u32 ACTION_CODE_MAX = 31;

}  // namespace

u32 stop_background_ios() {
  mrv_drop_scope unlocked;
  host_background_pause = 1;
  cache_lift_flush_hold();
  if (cease_cache_activity(0) != 0)
    UART_Print(0, "stop_background_ios: cache flush succeeded!\n");
  else
    UART_Print(0, "stop_background_ios: cache flush failed!!!\n");
  if (cache_ris.DirtyQLength() != 0 || cache_flush_requests_pending() != 0) {
    hal_debug_check(false, "(DirtyQLength() == 0) && (cache.flush_requests_pending == 0)", __FILE__,
                    __func__, __LINE__);
    dump_stack_trace();
  }
  // At most BACKGROUND_STOP_POLLS periods of BACKGROUND_STOP_POLL_TICKS, looked at every tick, so
  // the wait ends as soon as the background task has paused. Running out of time is reported also
  // when the pause came with the very last look.
  const auto paused = [] {
    return host_background_paused.load() == 1 && parse_ready_to_accept_cmd.load() == 1;
  };
  u32 i = BACKGROUND_STOP_POLLS * BACKGROUND_STOP_POLL_TICKS;
  if (!paused()) {
    while (i > 0) {
      OS_sleep(1);
      --i;
      if (paused()) break;
    }
  }
  if (i == 0) {
    QxDebugPrint(1, "%s:  Unable to stop background task.\n", "zorva");
    HAL_DEBUG_BREAK();
  }
  if (scsi_chip_count != 0) return pal_disable_adapter(0);
  return 0;
}

void perform_power_action(u8 action) {
  const u32 bit = action <= ACTION_CODE_MAX ? 1u << action : 0;
  if (bit & ACTIONS_STOP_ALL) {
    UART_Print(0, "calling stop_background_ios, stop_all_threads, and stop_hal_adapter...\n");
    (void)stop_background_ios();
    stop_all_threads();
    stop_hal_adapter();
  } else if (bit & ACTIONS_STOP_BACKGROUND) {
    UART_Print(0, "calling stop_background_ios...\n");
    (void)stop_background_ios();
  } else if (bit & ACTIONS_STOP_CHIP) {
    UART_Print(0, "calling stop_hal_adapter for SPA=0x%x...\n", action);
    stop_hal_adapter();
  }
}

void stop_hal_adapter() {
  if (gen_hal_reg.stop_adapter) gen_hal_reg.stop_adapter(&gen_hal_reg);
  gen_hal_reg = {};
}

void cleanup_storage_adapter() {}

void zorva_shutdown_adapter() {
  for (u32 i = 0; i < scsi_chip_count; ++i) (void)PAL_API_ShutdownAdapter(i);
  // The host transport ends with the adapters, so a later start in this process initializes it
  // anew instead of finding it active with a freed pool.
  (void)host_transport_shutdown();
  ciss_transport_release();
  // The board's tables live in the memory pools the runtime frees next: a later start parses the
  // board anew rather than release tables of freed pools.
  info = {};
  ris_stop();
}

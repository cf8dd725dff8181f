// FLUSH_CACHE (0xC2): the host's flush of the write cache and the drives' own caches, which also
// carries its system power action (the driver's flush at removal asks for power action 4).
#include <algorithm>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/host/bmic.h"
#include "firmware/host/event_log.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/runtime/lockup_save.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_state.h"
#include "interface/ciss_codes.h"

namespace {
constexpr u32 FLUSH_PARAMS_SIZE = 32;
constexpr u8 FLUSH_DISABLE_MAX = 1;
constexpr u32 SERVICES_HOST_FLUSH = 1;
constexpr u32 SERVICES_RESTART_DELAY_MS = 60000;
constexpr u8 SYNC_OK_MAX = 2;
}  // namespace

u32 bmic_flush_dirty_cache_buffers(logical_request* L) {
  // The parameter block comes from the host's list; a shorter list leaves the rest zero.
  u8 params[FLUSH_PARAMS_SIZE] = {};
  (void)bmic_fetch_parse_data(L, params, FLUSH_PARAMS_SIZE);
  const u8 disable = params[0];
  const u8 action = params[1];
  if (disable > FLUSH_DISABLE_MAX) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  const u32 stopped = bkgnd_host.services_stop_all(SERVICES_HOST_FLUSH);
  diag_io.periodic_sampling_flush_received(action);
  process_deferred_i2c_writes();
  // A failed flush still lets the steps after it run: the services come back and the power
  // action is carried out, so the host is never left with a half-stopped controller.
  if (cache_host.flush_write_cache(disable) < 0) L->status = BMIC_STATUS_FAILED;
  if (synchronize_drive_cache(IC_ALL_DRIVES, 0, 0) > SYNC_OK_MAX) L->status = BMIC_STATUS_FAILED;
  diag_io.periodic_sampling_flush_completed(action);
  bkgnd_host.services_restart(stopped, SERVICES_RESTART_DELAY_MS);
  if ((action == 0 || action == BMIC_FLUSH_POWER_ACTION_SHUTDOWN) && power_mode_update_needed()) {
    drive_bandwidth_start_all();
    drive_bandwidth_wait(0, 0);
  }
  if (action != 0) {
    // A power action ends the host's session: a held event request is answered first, so that
    // no host command is left outstanding.
    release_event_notify_request();
    UART_Print(0, "System Power Action specified, spa=0x%02X, df=0x%02X\n", action, disable);
    if (action == BMIC_FLUSH_POWER_ACTION_SHUTDOWN || action == BMIC_FLUSH_POWER_ACTION_SPIN_DOWN)
      spin_down_drives();
  }
  bringup_runtime.perform_power_action(action);
  return 1;
}

// FLUSH_CACHE (0xC2): the host's flush, which also carries its system power action.
#include <algorithm>

#include "firmware/host/bmic.h"
#include "firmware/host/event_log.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_state.h"

namespace {
constexpr u32 FLUSH_PARAMS_SIZE = 32;
constexpr u8 FLUSH_DISABLE_MAX = 1;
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
  // A power action ends the host's session: a held event request is answered first, so that no
  // host command is left outstanding.
  if (action != 0) release_event_notify_request();
  if (action != 0)
    UART_Print(0, "System Power Action specified, spa=0x%02X, df=0x%02X\n", action, disable);
  perform_power_action(action);
  return 1;
}

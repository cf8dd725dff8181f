#include "firmware/host/host_least.h"

#include <algorithm>
#include <cstring>

#include "firmware/hal/hal_init.h"
#include "firmware/host/ciss_host.h"
#include "firmware/io/host_transport.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_state.h"

namespace {

constexpr u32 FLUSH_PARAMS_SIZE = 32;
constexpr u8 FLUSH_DISABLE_MAX = 1;

void set_invalid(logical_request* L) {
  host_transport_set_cmd_status(&L->host, CISS_CMD_INVALID, 0);
}

}  // namespace

u32 execute_bmic_request(logical_request* L) {
  if (L->command == BMIC_FLUSH_CACHE) return bmic_flush_dirty_cache_buffers(L);
  L->status = LREQ_STATUS_INVALID;
  set_invalid(L);
  return 1;
}

u32 bmic_flush_dirty_cache_buffers(logical_request* L) {
  // The parameter block comes from the host's list; a shorter list leaves the rest zero.
  u8 params[FLUSH_PARAMS_SIZE] = {};
  u32 got = 0;
  for (u32 i = 0; i < L->sg_count && got < FLUSH_PARAMS_SIZE; ++i) {
    const u32 n = std::min<u32>(L->sg[i].length, FLUSH_PARAMS_SIZE - got);
    if (n && HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<u64>(params + got),
                                     L->sg[i].address, n) != 0)
      break;
    got += n;
  }
  const u8 disable = params[0];
  const u8 action = params[1];
  if (disable > FLUSH_DISABLE_MAX) {
    L->status = LREQ_STATUS_INVALID;
    set_invalid(L);
    return 1;
  }
  if (action != 0)
    UART_Print(0, "System Power Action specified, spa=0x%02X, df=0x%02X\n", action, disable);
  perform_power_action(action);
  return 1;
}

u8 valid_bmic_unit(const logical_request* L) { return L->unit < 64 ? 1 : 0; }
u8 bmic_command_is_read_or_write(u8) { return 0; }
u8 bmic_get_data_direction(u8) { return 1; }
void init_event_notifier() {}

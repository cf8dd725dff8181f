// Stand-ins of the I/O engine's pieces that are not built yet (io_standins.h).
#include "firmware/io/io_standins.h"

#include "firmware/io/completion.h"
#include "firmware/io/timeout_list.h"
#include "firmware/pal/io_engine.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/standin.h"

namespace {
constexpr u32 STAGE2_DELAY_SECONDS = 3;
constexpr u8 ABORT_ON_TIMEOUT_REACHED = 0x01;
}  // namespace

ZORVA_STANDIN void adapter_restart_init() {}
// No heartbeat walks the time-out list yet; a command that reached its time-out stays listed, marked.
ZORVA_STANDIN void timeout_handler_stage1_abort(physical_request* preq) {
  reschedule_timeout_callback(preq, STAGE2_DELAY_SECONDS, timeout_handler_stage1_abort);
  preq->abort_on_timeout = ABORT_ON_TIMEOUT_REACHED;
}

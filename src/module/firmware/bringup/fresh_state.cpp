// Each part owns the reset of its own state; the bring-up only calls them, top floor first, so a
// part's reset never sees a higher part's leftovers pointing into it.
#include "firmware/bringup/fresh_state.h"

#include "firmware/bkgnd/reset_state.h"
#include "firmware/board/reset_state.h"
#include "firmware/cache/cache_test_lend.h"
#include "firmware/cache/reset_state.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/cli/request_log.h"
#include "firmware/diag/reset_state.h"
#include "firmware/drive/reset_state.h"
#include "firmware/encl/reset_state.h"
#include "firmware/hal/reset_state.h"
#include "firmware/host/reset_state.h"
#include "firmware/io/reset_state.h"
#include "firmware/nvram/reset_state.h"
#include "firmware/pal/reset_state.h"
#include "firmware/runtime/reset_state.h"

void firmware_reset_state() {
  diag_reset_state();
  cli_request_log_reset();
  cli_test_reset();
  cli_reset_state();
  encl_reset_state();
  bkgnd_reset_state();
  encl_reset_state();
  cache_reset_state();
  cache_test_lend_reset();
  host_reset_state();
  io_reset_state();
  drive_reset_state();
  pal_reset_state();
  board_reset_state();
  nvram_reset_state();
  hal_reset_state();
  runtime_reset_state();
}

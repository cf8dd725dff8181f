// The host's performance statistics commands: PMS_START, PMS_READ (the record in the format the
// option bits of the block field choose) and PMS_STOP; diagnostics keep the statistics.
#include <algorithm>

#include "firmware/host/bmic.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"

u32 bmic_pms_start(logical_request* L) {
  if (diag_io.pms_start() != 0) L->status = BMIC_STATUS_INVALID;
  return 1;
}

u32 bmic_pms_stop(logical_request*) {
  diag_io.pms_stop();
  return 1;
}

u32 bmic_pms_read_record(logical_request* L) {
  auto* buf = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, PMS_RECORD_MAX_BYTES));
  if (!buf) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  const u32 length = std::min(diag_io.pms_read_record(buf, static_cast<u32>(L->block)), PMS_RECORD_MAX_BYTES);
  if (length == 0)
    L->status = BMIC_STATUS_INVALID;
  else
    bmic_send_reply(L, buf, length);
  __mem_free(MEM_POOL_LPRAM, buf);
  return 1;
}

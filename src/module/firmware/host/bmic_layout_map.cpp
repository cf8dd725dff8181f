// BMIC 0xC8 "GET_RAID_LAYOUT_MAP": the unit's layout map, cut to the host's buffer.
#include "firmware/host/bmic.h"
#include "firmware/io/layout_map.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"

u32 bmic_get_raid_layout_map(logical_request* L) {
  u32 length = 0;
  u8* reply = build_raid_layout_map(L->unit, &length);
  if (!reply) {
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  bmic_send_reply(L, reply, length);
  __mem_free(MEM_POOL_LPRAM, reply);
  return 1;
}

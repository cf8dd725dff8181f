// The default rows of `cache_host`: the board has no cache memory, so a flush has nothing to
// write, the status reply tells what the configuration record holds with the cache not
// configured, and a configuration can only turn the cache off.
#include <cstring>

#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

namespace {
// SENSE_CACHE reply offsets.
constexpr u32 SC_SIZE = 289;
constexpr u32 SC_UNIT_MAP = 0, SC_READ_MIB = 4, SC_WRITE_MIB = 6, SC_NOT_CONFIGURED = 8;
constexpr u32 SC_MAP_OFFSET = 9, SC_SECOND_MAP_OFFSET = 11, SC_CCF = 15, SC_TOTAL = 16;
constexpr u32 SC_MAP_BITS = 20, SC_FIXED_LENGTH = 24, SC_MCCF = 28, SC_REASON = 36;
constexpr u32 SC_LOG_ENTRIES = 215, SC_LOG_ENTRY_WORDS = 217, SC_FLAGS = 230;
constexpr u32 SC_MAP = 265, SC_SECOND_MAP = 273;
static_assert(SC_SECOND_MAP + 8 == 281 && SC_SECOND_MAP + 16 == SC_SIZE);
constexpr u16 SC_NO_REASON = 255;
constexpr u8 CACHE_FLAGS_CONFIGURED = 0x01;
constexpr u32 RESULT_REFUSED = 4;
}  // namespace

namespace cache_host_ops_default {
ZORVA_DEFAULT_ROW s32 flush_write_cache(u32) { return 0; }

ZORVA_DEFAULT_ROW void bmic_sense_cache_status_onboard(logical_request* L) {
  u8 r[SC_SIZE] = {};
  using zbytes::put_le16;
  using zbytes::put_le32;
  put_le32(r + SC_TOTAL, SC_SIZE);
  put_le16(r + SC_MAP_BITS, 64);
  put_le32(r + SC_FIXED_LENGTH, SC_MAP);
  put_le16(r + SC_REASON, SC_NO_REASON);
  r[SC_LOG_ENTRIES] = 12;
  r[SC_LOG_ENTRY_WORDS] = 10;
  r[SC_FLAGS] = 0x1C;
  const ris_rec_cview rec{ris_current() ? ris_current()->bytes : nullptr};
  if (rec) {
    put_le32(r + SC_UNIT_MAP, rec.get<ris_ctlr::cache_disable_map>(0));
    put_le16(r + SC_READ_MIB, rec.get<ris_ctlr::cache_cfg_words>(3));
    put_le16(r + SC_WRITE_MIB, rec.get<ris_ctlr::cache_cfg_words>(2));
    r[SC_NOT_CONFIGURED] = (rec.get<ris_ctlr::cache_flags>() & CACHE_FLAGS_CONFIGURED) ? 0 : 1;
    put_le16(r + SC_MAP_OFFSET, SC_MAP);
    put_le16(r + SC_SECOND_MAP_OFFSET, SC_SECOND_MAP);
    r[SC_CCF] = rec.get<ris_ctlr::cache_cfg_flags>();
    put_le32(r + SC_MCCF, rec.get<ris_ctlr::more_cache_cfg_flags>());
    for (u32 w = 0; w < 2; ++w) {
      put_le32(r + SC_MAP + 4 * w, rec.get<ris_ctlr::cache_disable_map>(w));
      put_le32(r + SC_SECOND_MAP + 4 * w, rec.get<ris_ctlr::lost_posted_data_map>(w));
    }
  } else {
    r[SC_NOT_CONFIGURED] = 1;
  }
  bmic_send_reply(L, r, SC_SIZE);
}

ZORVA_DEFAULT_ROW u32 cache_set_configuration(const cache_config_record* c) {
  if (c->disable_flag != 1) {
    sob_passfail(1, "No module or fatal error, cache_error_status=0x%04X\n", 0u);
    return RESULT_REFUSED;
  }
  {
    mrv_guard g;
    const ris_rec_view rec = ris_view_of(ris_current());
    if (!rec) return RESULT_REFUSED;
    rec.set<ris_ctlr::cache_cfg_flags>(c->cache_cfg_flags);
    rec.set<ris_ctlr::more_cache_cfg_flags>(c->more_cache_cfg_flags);
    rec.set<ris_ctlr::cache_flags>(0);
    (void)rec.set<ris_ctlr::cache_cfg_words>(2, 0);
    (void)rec.set<ris_ctlr::cache_cfg_words>(3, 0);
  }
  UART_Print(0, "Cache disabled at user request\n");
  save_ris();
  return 0;
}
}  // namespace cache_host_ops_default

ZORVA_OPS_TABLE cache_host_ops cache_host = {
    .flush_write_cache = cache_host_ops_default::flush_write_cache,
    .cache_set_configuration = cache_host_ops_default::cache_set_configuration,
    .bmic_sense_cache_status_onboard = cache_host_ops_default::bmic_sense_cache_status_onboard,
    // The write cache's rows, installed by bring-up.
    .write_config_signature = nullptr,
    .cache_board_present = nullptr,
    .set_pic_update = nullptr,
};

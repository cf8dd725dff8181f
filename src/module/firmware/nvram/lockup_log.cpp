// The lockup log and the last-lockup record in the local NVRAM image: what the lockup path
// saves, and the queries and the clear of the last lockup.
#include "firmware/hal/hal_i2c.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/nvram.h"
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/nvram/lockup_log.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/utils.h"

namespace {

// Entry i of the lockup log in the local NVRAM image (i below ERROR_LOG_ENTRIES).
u8* errlog_entry(u32 i) { return lnv_error_log_entry(i); }

}  // namespace

void log_in_local_nvram(u32 code, u32 led_state, u32 detail) {
  if (!nvram_init_complete.load()) return;
  if (code == DLU_MEMORY_CORR_ERR) {
    for (u32 i = 0; i < ERROR_LOG_ENTRIES; ++i) {
      if (nv_le16(errlog_entry(i) + ERRLOG_CODE) == DLU_MEMORY_CORR_ERR) return;
    }
  }
  auto is_free = [](u32 i) { return nv_le16(errlog_entry(i) + ERRLOG_CODE) == 0; };
  u32 chosen = 0;
  if (!is_free(0)) {
    chosen = ERROR_LOG_ENTRIES;
    for (u32 i = 1; i < ERROR_LOG_ENTRIES - 1; ++i) {
      if (is_free(i)) {
        chosen = i;
        break;
      }
    }
    if (chosen == ERROR_LOG_ENTRIES)
      chosen = is_free(ERROR_LOG_ENTRIES - 1) ? ERROR_LOG_ENTRIES - 1 : 0;
  }
  // One free entry always marks where the ring continues.
  nv_put_le16(errlog_entry((chosen + 1) % ERROR_LOG_ENTRIES) + ERRLOG_CODE, 0);

  u8* const e = errlog_entry(chosen);
  const u32 rev = fw_rev_major * 100u + fw_rev_minor;
  if (startup_complete.load()) {
    lnv_set_last_lockup_code(static_cast<u8>(code));
    nv_put_le16(e + ERRLOG_WORD0, detail >> 16);
    nv_put_le16(e + ERRLOG_CODE, code & 0xFF);
    nv_put_le32(e + ERRLOG_SAVE_COUNT, ris_nvram.ris_config_save_counter());
    nv_put_le16(e + ERRLOG_FW_REV, rev);
    nv_put_le16(e + ERRLOG_DETAIL_LO, detail & 0xFFFF);
  } else {
    nv_put_le16(e + ERRLOG_WORD0, led_state);
    nv_put_le16(e + ERRLOG_CODE, code & 0xFF);
    nv_put_le32(e + ERRLOG_SAVE_COUNT, 0);
    nv_put_le16(e + ERRLOG_FW_REV, rev);
    nv_put_le16(e + ERRLOG_DETAIL_LO, 0);
  }
  I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
}

u8 get_last_lockup() {
  const u8 code = lnv_last_lockup_code();
  return code != 0 ? code : last_lockup_saved;
}

void print_last_lockup() {
  UART_Print(0, " Last lockup (code=0x%0x) registers:\n", lnv_last_lockup_code());
  for (u32 i = 0; i < LAST_LOCKUP_REGISTERS; ++i) {
    UART_Print(0, " %08X", nv_le32(lnv_last_lockup_context() + lnv::LOCKUP_REGISTERS_AT + i * 4));
  }
  UART_Print(0, "\n");
}

u32 clear_last_lockup() {
  const u8 code = lnv_last_lockup_code();
  UART_Print(0, "Clearing last lockup (code=0x%X) from NVRAM\n", code);
  last_lockup_saved = code;
  lnv_set_last_lockup_code(0);
  return I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
}

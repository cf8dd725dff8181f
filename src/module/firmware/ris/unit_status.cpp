/*
 * Works out the state the host is shown for a unit and answers small questions from its
 * configuration. get_unit_status starts from the encryption view of the unit's state and lets
 * other conditions replace it in a fixed order: not available, configuration not supported, then
 * expansion. The other unit queries read the current record and answer null or 0 when the unit has
 * no configuration.
 */
#include "firmware/ris/unit_status.h"

#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/io_path.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/runtime/run_flags.h"

namespace {

// The expansion queue's first entry is the unit whose expansion runs (or runs next).
bool expansion_runs_on(u32 unit) {
  // The count is tested first because the list's first entry means nothing while the queue is
  // empty.
  const ris_record* r = ris_current();
  return r && r->bytes[RIS_EXPAND_PENDING_COUNT] != 0 && r->bytes[RIS_EXPAND_PENDING_LIST] == unit;
}

u8* unit_cfg(u32 unit) { return unit < RIS_UNITS ? get_current_logical_data(unit) : nullptr; }

}  // namespace

bool state_reported_as_stored(u8 s) {
  return s == VOLUME_STATE_FAILED || s == VOLUME_STATE_WRONG_REPLACE ||
         s == VOLUME_STATE_LOOSE_CABLE;
}

bool state_is_encryption_conversion(u8 s) {
  return s == VOLUME_STATE_PLAINTEXT_CONVERTING || s == VOLUME_STATE_DEK_REKEYING ||
         s == VOLUME_STATE_PLAINTEXT_CONVERSION_QUEUED || s == VOLUME_STATE_DEK_REKEY_QUEUED;
}

u8 get_unit_status(u32 unit, u8* status, u8* raw, u32* extra, const u8* logical_data) {
  if (!ris_loaded() || unit >= RIS_UNITS || !status || !logical_data) return UNIT_STATUS_REFUSED;
  if (extra) *extra = 0;
  const u8 pseudo = encryption_pseudo_unit_state(logical_data);
  *status = pseudo;
  if (raw) *raw = ld_byte(logical_data, LD_VOLUME_STATE);
  // These states win over every override below, so a failed unit with a pending expansion is still
  // shown as FAILED.
  if (state_reported_as_stored(pseudo)) return UNIT_STATUS_OK;
  if (load_relaxed(RunFlags.abnormal_volume_state)) {
    *status = VOLUME_STATE_NOT_AVAILABLE;
    if (raw) *raw = VOLUME_STATE_NOT_AVAILABLE;
  } else if (ris_ld_cview{logical_data}.get<ris_ld::miscellaneous_unit_flags>() &
             MUF_CONFIG_NOT_SUPPORTED) {
    *status = VOLUME_STATE_CONFIG_NOT_SUPPORTED;
  } else if (bkgnd_drive.expand_pending(unit)) {
    if (!state_is_encryption_conversion(pseudo)) {
      const bool running = load_relaxed(IoPathVars.expand_running) && expansion_runs_on(unit);
      *status = running ? VOLUME_STATE_EXPANDING : VOLUME_STATE_NEEDS_EXPAND;
    }
    // An encryption change keeps its own state here, and raw receives that state too instead of
    // the stored byte.
    if (raw) *raw = *status;
  }
  return UNIT_STATUS_OK;
}

u8* ris_blocks_on_volume(u32 unit) {
  u8* cfg = unit_cfg(unit);
  return cfg ? cfg + LD_BLOCKS_ON_VOLUME : nullptr;
}

u8 report_unit_encryption_flags(u32 unit) {
  const u8* cfg = unit_cfg(unit);
  return cfg ? ris_ld_cview{cfg}.get<ris_ld::unit_encryption_flags>() : 0;
}

u8 is_unit_ssd_only(u32 unit) {
  const u8* cfg = unit_cfg(unit);
  if (!cfg) return 0;
  // Judged by the unit's rule, not by the drives it holds now.
  const u8 rule = ris_ld_cview{cfg}.get<ris_ld::drive_type_mix_allowance>();
  return rule == MIX_SSD_ANY || rule == MIX_SSD_SAS || rule == MIX_SSD_SATA ? 1 : 0;
}

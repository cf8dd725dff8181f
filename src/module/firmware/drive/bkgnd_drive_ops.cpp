#include "firmware/drive/bkgnd_drive_ops.h"

#include "firmware/drive/neighbour_flags.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"

bkgnd_drive_ops_state bkgnd_drive_state = {0, 0};
std::atomic<u8> host_background_pause{0};
std::atomic<u8> background_waiting_for_cli_bmic{0};

namespace {
bool in_map(u32 map, u32 drive) { return drive < 32 && ((map >> drive) & 1u) != 0; }
}  // namespace

namespace bkgnd_drive_ops_default {
ZORVA_DEFAULT_ROW bool drive_being_expanded(u32 drive) {
  return in_map(__atomic_load_n(&bkgnd_drive_state.expand_map, __ATOMIC_RELAXED), drive);
}
ZORVA_DEFAULT_ROW bool expand_pending(u32 unit) {
  if (unit == EXPAND_ANY_UNIT) {
    for (u32 u = 0; u < RIS_UNITS; ++u)
      if (ris_expand_pending(u)) return true;
    return false;
  }
  return ris_expand_pending(unit);
}

}  // namespace bkgnd_drive_ops_default

namespace row = bkgnd_drive_ops_default;
ZORVA_OPS_TABLE bkgnd_drive_ops bkgnd_drive = {
    // The rebuild's rows are always filled by bring-up.
    .drive_being_rebuilt = nullptr,
    // The erase's rows are always filled by bring-up.
    .drive_being_erased = nullptr,
    .drive_being_expanded = row::drive_being_expanded,
    .expand_pending = row::expand_pending,
    .is_drive_sanitizing = nullptr,
    .check_drive_sanitizing = nullptr,  // the sanitize rows: filled by bring-up
    .RPI_check_drive_capability = nullptr,  // filled by bring-up
    .check_initial_drive_power_on_hours = nullptr,  // filled by bring-up
    .update_sanitize_support = nullptr,
    .check_drive_workload_page = nullptr,  // filled by bring-up
    .erase_clear_sanitize_params = nullptr,
    .RPI_add_drive = nullptr,  // filled by bring-up
    .reading_from_rebuilt_blocks = nullptr,
    .rebuild_quiesce_cancel_on_blocking_io = nullptr,
    .rebuild_set_read_error = nullptr,
    .drive_rebuild_aborted = nullptr,
    .handle_completing_non_blocking_surface_io = nullptr,  // bring-up fills the scan's row
    .rebuildable_replacement = nullptr,
};

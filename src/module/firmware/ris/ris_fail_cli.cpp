// The console's drive-failure commands of the "test" group: failing a drive, bringing a failed
// drive back, marking a drive as predicted to fail (the background task then serves it) and
// clearing that mark, and forcing a rebuild of a present drive.
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// Turns typed drive numbers into calls on the drive and unit state services; ris_fail_cli_init
// hooks the handlers to the console. A wrong argument count prints the usage and returns -1, while
// the handlers that look the drive up themselves return 0 without a message when the number names
// none. The two predictive-failure handlers share the service flag and the drive's marks, changed
// under mrv_guard. Forcing a rebuild goes through the unit layouts instead and needs its checks,
// marking and reinsertion in that order.
constexpr u8 FAIL_REASON_CONSOLE_REQUEST = 57;
constexpr u32 PREDICT_FAIL_DRIVES = 32;
constexpr u32 FORCE_REBUILD_BUFFER = 4096;

int cli_test_fail_drive(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    UART_Print(0, "   Usage:  test fail_drive <drive number> <reason code>\n");
    return -1;
  }
  const u32 drive = static_cast<u32>(cli_runtime.aton(argv[1]));
  // The reason is cut to one byte, so a typed 300 arrives as 44; without a third argument it is
  // 57.
  const u8 reason =
      argc == 3 ? static_cast<u8>(cli_runtime.aton(argv[2])) : FAIL_REASON_CONSOLE_REQUEST;
  // The request may be null: the drive is failed all the same, and only a request that was
  // obtained is freed.
  physical_request* r = alloc_physical_request();
  fail_drive(drive, r, reason);
  if (r) free_physical_request(r);
  return 0;
}

int cli_test_unfail_drive(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:  test unfail_drive <drive number>\n");
    return -1;
  }
  (void)unfail_drive(static_cast<u32>(cli_runtime.aton(argv[1])));
  return 0;
}

int cli_test_set_predict_fail_drive(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "  Usage: test set_predict_fail_drive <drive>\n");
    return -1;
  }
  const u32 drive = static_cast<u32>(cli_runtime.aton(argv[1]));
  // The range is tested before the lookup, so drive_record is not asked for an index past the
  // table.
  drive_parms* d = drive < DRIVE_PARAMS_COUNT ? drive_record(drive) : nullptr;
  if (!d) return 0;
  diag_drive.mp_add(drive, MP_SMART_ERRORS, 1);
  // The service flag and the drive's mark change under one hold of the lock, so other code taking
  // it sees both or neither.
  mrv_guard lock;
  predictive_failure_service_needed = 1;
  d->predictive_failure_detected = 1;
  d->predictive_failure_save_tray_data = 0;
  return 0;
}

int cli_test_clear_predict_fail_drive(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "  Usage: test clear_predict_fail_drive <drive>\n");
    return -1;
  }
  const u64 drive = cli_runtime.aton(argv[1]);
  // Only drives 0 to 31 are accepted. The number is compared in 64 bits before it is narrowed, so
  // 4294967297 is refused and not taken for drive 1.
  drive_parms* d = drive < PREDICT_FAIL_DRIVES ? drive_record(static_cast<u32>(drive)) : nullptr;
  if (!d) return 0;
  const u32 index = static_cast<u32>(drive);
  // The counter is zeroed ahead of the save; in the other order the save would run with the old
  // count still in place.
  diag_drive.mp_set_counter(index, MP_SMART_ERRORS, 0);
  diag_drive.save_performance_data_locked(index);
  {
    mrv_guard lock;
    predictive_failure_service_needed = 0;
    d->predictive_failure_detected = 0;
    d->predictive_failure_save_tray_data = 0;
  }
  UART_Print(0, "reboot controller ....required\n");
  return 0;
}

// The drive is marked failed in every unit's layouts and put back as a returning drive, which
// rebuilds it. Refused while a unit it belongs to cannot take I/O (a failed unit excepted).
int cli_test_force_rebuild(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage:  test force_rebuild <drive number>\n");
    return -1;
  }
  if (cli_runtime.cli_check_invalid_mode()) return -1;
  const u64 asked = cli_runtime.aton(argv[1]);
  // Compared at full width, since the number later indexes both the record's layouts and
  // drive_params.
  if (!ris_current() || asked >= RIS_DRIVES || asked >= DRIVE_PARAMS_COUNT) return 0;
  const u32 drive = static_cast<u32>(asked);
  if (!drive_params[drive].drive_present) return 0;
  {
    mrv_guard lock;
    // All units are checked before any layout is touched, so a refusal leaves the configuration as
    // it was. The early return releases the lock through the guard.
    for (u32 unit = 0; unit < RIS_UNITS; ++unit) {
      if (!drive_in_unit(drive, unit)) continue;
      const u8 state = ris_unit_volume_state(unit);
      if (!valid_unit_state_for_io(state) && state != VOLUME_STATE_FAILED) {
        UART_Print(0, "Cannot force a rebuild for a LUN in an anomalous state\n");
        return -1;
      }
    }
  }
  // Without a logical request there is no physical one either; p is then null, and the later
  // releases are skipped.
  logical_request* l = get_thread_logical();
  physical_request* p = l ? get_physical_from_logical(l) : nullptr;
  // Allocated before the drive is marked failed, so running out of memory here changes no unit.
  void* buffer = __mem_alloc(MEM_POOL_SHRAM, 1, FORCE_REBUILD_BUFFER);
  if (!buffer) {
    if (p) finished_with_physical(l);
    UART_Print(0, "Failed to allocate memory\n");
    return -1;
  }
  {
    mrv_guard lock;
    for (u32 unit = 0; unit < RIS_UNITS; ++unit) {
      // A unit can have a second, old layout, and the drive is marked in both; a null layout is
      // skipped.
      for (u8* cfg : {get_current_logical_data(unit), get_old_logical_data(unit)})
        if (cfg) ld_set_member_state(cfg, drive, member_state::failed);
    }
    // A separate pass, so that each state is worked out after all the layouts carry the mark.
    // Units the drive only serves as a spare are included, and those in the loose-cable state keep
    // it.
    for (u32 unit = 0; unit < RIS_UNITS; ++unit) {
      if (!drive_in_unit(drive, unit) && !spare_for_unit(drive, unit)) continue;
      if (ris_unit_volume_state(unit) == VOLUME_STATE_LOOSE_CABLE) continue;
      update_logical_unit_state(unit);
    }
  }
  // Runs after the lock block has ended and the drive already counts as failed; the buffer and the
  // request must stay valid until it returns.
  insert_configured_drive_into_ris(drive, p, buffer);
  __mem_free(MEM_POOL_SHRAM, buffer);
  if (p) finished_with_physical(l);
  return 0;
}

}  // namespace

// The handlers are local to this source, so the console reaches them only through the pointers
// registered here.
void ris_fail_cli_init() {
  cli_runtime.cli_register("test", nullptr, "fail_drive", cli_test_fail_drive, "Fail a drive");
  cli_runtime.cli_register("test", nullptr, "unfail_drive", cli_test_unfail_drive,
                           "Unfail a drive");
  cli_runtime.cli_register("test", nullptr, "set_predict_fail_drive",
                           cli_test_set_predict_fail_drive, " Predictive fail a drive");
  cli_runtime.cli_register("test", nullptr, "clear_predict_fail_drive",
                           cli_test_clear_predict_fail_drive, "Clear predictive fail a drive");
  cli_runtime.cli_register("test", nullptr, "force_rebuild", cli_test_force_rebuild,
                           "Force a rebuild of drive");
}

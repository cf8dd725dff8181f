// The console's drive-failure commands of the "test" group: failing a drive, bringing a failed
// drive back, and marking a drive as predicted to fail (the background task then serves it).
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u8 FAIL_REASON_CONSOLE_REQUEST = 57;

int cli_test_fail_drive(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    UART_Print(0, "   Usage:  test fail_drive <drive number> <reason code>\n");
    return -1;
  }
  const u32 drive = static_cast<u32>(cli_runtime.aton(argv[1]));
  const u8 reason =
      argc == 3 ? static_cast<u8>(cli_runtime.aton(argv[2])) : FAIL_REASON_CONSOLE_REQUEST;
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
  drive_parms* d = drive < DRIVE_PARAMS_COUNT ? drive_record(drive) : nullptr;
  if (!d) return 0;
  diag_drive.mp_add(drive, MP_SMART_ERRORS, 1);
  mrv_guard lock;
  predictive_failure_service_needed = 1;
  d->predictive_failure_detected = 1;
  d->predictive_failure_save_tray_data = 0;
  return 0;
}

}  // namespace

void ris_fail_cli_init() {
  cli_runtime.cli_register("test", nullptr, "fail_drive", cli_test_fail_drive, "Fail a drive");
  cli_runtime.cli_register("test", nullptr, "unfail_drive", cli_test_unfail_drive,
                           "Unfail a drive");
  cli_runtime.cli_register("test", nullptr, "set_predict_fail_drive",
                           cli_test_set_predict_fail_drive, " Predictive fail a drive");
}

#include "firmware/cache/restart_backup.h"

#include "firmware/cache/pwrites.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/hal_init.h"

namespace {
constexpr u8 CHARGER_CIRCUIT_FAILURE = 2;  // the charge-error flag's value for a failed charger
}  // namespace

// The back end's start answers non-zero when its status could not be read.
u8 cache_backup_status_readable() { return batt_status_broke == 0 ? 1 : 0; }

u8 cache_backup_error() {
  return encl_backup.gb_hw_error() || encl_backup.gb_backup_error() ||
                 encl_backup.gb_restore_error()
             ? 1
             : 0;
}

void cache_backup_set_persisted(u16 reason) {
  switch (reason) {
    case CDR_BACKUP_ERROR: encl_backup.gb_set_backup_error_flag(1); break;
    case CDR_RESTORE_ERROR: encl_backup.gb_set_restore_error_flag(1); break;
    case CDR_HW_ERROR: encl_backup.gb_set_hw_error_flag(1); break;
    case CDR_CHARGE_ERROR_2: encl_backup.gb_set_charge_error_flag(CHARGER_CIRCUIT_FAILURE); break;
    default: break;
  }
}

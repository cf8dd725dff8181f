#include "firmware/io/io_start.h"

#include "firmware/io/drive_error_history.h"
#include "firmware/io/elevator.h"
#include "firmware/io/reset_recovery.h"
#include "firmware/io/stripe_lock.h"

void init_core() {
  elevator_init();
  stripe_lock_init();
  adapter_restart_init();
  drive_error_history_init();
}

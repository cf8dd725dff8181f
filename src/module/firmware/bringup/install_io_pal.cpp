// The I/O engine's entry points into drive access's table.
#include "firmware/bringup/install_tables.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/io_sense.h"

void install_io_pal() {
  io_pal.elevator_submit = elevator_submit;
  io_pal.restart_device = restart_device;
  io_pal.restart_adapter = restart_adapter;
  io_pal.start_reset_recovery = start_reset_recovery;
  io_pal.handle_adapter_reset = handle_adapter_reset;
  io_pal.check_device_iofreeze_timeout = check_device_iofreeze_timeout;
  io_pal.clear_request_timer = clear_request_timer;
  io_pal.cancel_timeout_callback = cancel_timeout_callback;
  io_pal.drive_request_retry = drive_request_retry;
  io_pal.physical_request_complete = physical_request_complete;
  io_pal.log_drive_error = log_drive_error;
  io_pal.monitor_stats = monitor_stats;
  io_pal.get_sense_info = get_sense_info;
  io_pal.erase_kcq_sanitize_in_progress = erase_kcq_sanitize_in_progress;
}

// Diagnostics' built entry points into the tables of drive access, the I/O engine and the host
// command set.
#include "firmware/bringup/install_tables.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/cli/request_log.h"
#include "firmware/diag/diag_services.h"
#include "firmware/diag/diag_tests.h"
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/diag/black_box.h"
#include "firmware/diag/monitor_disk.h"
#include "firmware/diag/monitor_params.h"
#include "firmware/diag/perf_stats.h"
#include "firmware/diag/periodic_sampling.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/pal/diag_services.h"

// Stores diagnostics' entry points for latency sampling, monitor counters, request logs and
// diagnostic tests in the tables through which the lower layers, background operations and the
// console reach them. It copies function addresses and starts no sampling or test. Some functions
// appear in more than one table, so that each caller goes through its own row yet reaches the same
// code.
void install_diag_io() {
  diag_pal.pms_calculate_physical_latency = pms_calculate_physical_latency;
  diag_pal.log_preq = log_preq;

  diag_io.log_lreq = log_lreq;
  // Drive management's table receives the same mp_get and mp_add in install_drive_neighbours, so a
  // change to either function affects both sets of callers.
  diag_io.mp_get = mp_get;
  diag_io.mp_add = mp_add;
  diag_io.mp_add64 = mp_add64;
  diag_io.periodic_sampling_cfgtable_updated = periodic_sampling_cfgtable_updated;
  diag_io.period_sampling_command_complete = period_sampling_command_complete;
  diag_io.pms_calculate_cmdlist_latency = pms_calculate_cmdlist_latency;
  diag_io.pms_count_logicals = pms_count_logicals;
  diag_io.pms_calculate_logical_latency = pms_calculate_logical_latency;
  diag_io.pms_count_physical = pms_count_physical;
  diag_io.pms_timer_tick = pms_timer_tick;
  diag_io.pms_count_cache = pms_count_cache;
  diag_io.pms_start = pms_start;
  diag_io.pms_stop = pms_stop;
  diag_io.pms_read_record = pms_read_record;
  // This row belongs to the console's table, whose other rows are filled by install_cache and
  // install_cli_runtime; the sampling rows around it serve the I/O engine.
  cli_peers.dump_pms_record = dump_pms_record;
  diag_io.read_monitor_data_for_all_drives = read_monitor_data_for_all_drives;
  bkgnd_peers.performance_task = performance_task;
  bkgnd_peers.save_performance_data = save_performance_data;
  diag_io.bb_com_setup_buffer = bb_com_setup_buffer;
  diag_io.fill_bb_data = fill_bb_data;
  diag_io.bb_com_clear_buffer = bb_com_clear_buffer;

  diag_io.periodic_sampling_configure = periodic_sampling_configure;
  diag_io.periodic_sampling_reset_timer = periodic_sampling_reset_timer;
  diag_io.periodic_sampling_flush_received = periodic_sampling_flush_received;
  diag_io.periodic_sampling_flush_completed = periodic_sampling_flush_completed;
  diag_io.check_for_ovk_command = check_for_ovk_command;
  diag_io.diag_main = diag_main;
  diag_io.diag_data_retention_testing = diag_data_retention_testing;
  bkgnd_peers.process_diag_tests = process_diag_tests;
  // Background operations get the same function as the diag_io row above, so both paths share its
  // behaviour and any state it keeps.
  bkgnd_peers.check_for_ovk_command = check_for_ovk_command;
  bkgnd_peers.drvr_initiate_periodic_sampling = drvr_initiate_periodic_sampling;
}

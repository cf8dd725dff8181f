#include "firmware/diag/reset_state.h"

#include "firmware/diag/black_box.h"
#include "firmware/diag/diag_tests.h"
#include "firmware/diag/monitor_disk.h"
#include "firmware/diag/perf_stats.h"
#include "firmware/diag/periodic_sampling.h"

void diag_reset_state() {
  pms_reset();
  black_box_reset();
  monitor_disk_reset();
  periodic_sampling_reset();
  diag_tests_reset();
}

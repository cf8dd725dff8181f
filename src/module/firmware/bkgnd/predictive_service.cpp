#include "firmware/bkgnd/predictive_service.h"

#include "firmware/io/drive_error_history.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/rtos.h"

namespace {
constexpr u8 CARRIER_AUTHENTIC = 1;

// A rebuild is filling the drive itself (not a spare that stands in for a member).
bool rebuild_fills(u32 drive) {
  return IoPathVars.rebuild_running.load(std::memory_order_acquire) != 0 &&
         rp.drive_rebuilding == drive && !rp.spare_rebuild;
}
}  // namespace

void service_predictive_failures() {
  {
    mrv_guard lock;
    if (!predictive_failure_service_needed) return;
    predictive_failure_service_needed = 0;
  }
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    drive_parms* p = drive_record(d);
    bool serve = false;
    {
      mrv_guard lock;
      if (!p || !p->drive_present || !p->predictive_failure_detected) continue;
      if (rebuild_fills(d) && p->authentic_qx_dovetail_carrier != CARRIER_AUTHENTIC) {
        predictive_failure_service_needed = 1;  // served once its rebuild ended
      } else {
        p->predictive_failure_detected = 0;
        serve = true;
      }
    }
    if (serve) predictive_fail_drive(d);
  }
}

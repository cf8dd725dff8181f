/*
 * Puts the background modules back to their starting state by calling each one's own reset in
 * turn; it keeps no state itself, so a new module's reset has to be called here.
 */
#include "firmware/bkgnd/reset_state.h"

#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/bkgnd/drive_checks.h"
#include "firmware/bkgnd/drive_fw_update.h"
#include "firmware/bkgnd/erase.h"
#include "firmware/bkgnd/expand.h"
#include "firmware/bkgnd/rebuild.h"
#include "firmware/bkgnd/sensor_monitoring.h"
#include "firmware/bkgnd/services.h"
#include "firmware/bkgnd/surface.h"

void bkgnd_reset_state() {
  bkgnd_tasks_reset();
  rebuild_reset();
  surface_reset_state();
  drive_checks_reset();
  erase_reset_state();
  services_reset_state();
  sensor_monitoring_reset_state();
  ddff_reset_state();
  expand_reset_state();
}

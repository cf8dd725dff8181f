// What the configuration asks of the floors above it: the host interface's unit attentions into
// the configuration's table.
#include "firmware/bringup/install_tables.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/ris/ris_host_neighbours.h"

void install_ris_neighbours() {
  host_ris.SetPendingUAcondition = SetPendingUAcondition;
  host_ris.ClearPendingUAconditions = ClearPendingUAconditions;
}

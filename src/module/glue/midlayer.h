// The few facts the driver reads and writes on the SCSI mid-layer's records, in one place, so that
// the command path, the error handlers and the device table speak of commands and devices in the
// driver's own terms.
#pragma once

#include "glue/zorva.h"
#include "kernel/scsi.h"

inline zorva_ctlr_info* ml_host_ctlr(Scsi_Host* sh) {
  return sh ? *reinterpret_cast<zorva_ctlr_info**>(sh->hostdata) : nullptr;
}
inline void ml_set_host_ctlr(Scsi_Host* sh, zorva_ctlr_info* h) {
  *reinterpret_cast<zorva_ctlr_info**>(sh->hostdata) = h;
}
inline scsi_device* ml_sdev(scsi_cmnd* cmd) { return cmd ? cmd->device : nullptr; }
inline Scsi_Host* ml_cmd_host(scsi_cmnd* cmd) {
  return cmd && cmd->device ? cmd->device->host : nullptr;
}
inline zorva_ctlr_info* ml_cmd_ctlr(scsi_cmnd* cmd) { return ml_host_ctlr(ml_cmd_host(cmd)); }

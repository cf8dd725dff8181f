// SCSI status bytes as a device or the controller returns them (a physical request's
// `iop_scsi_status`, a host command's error information): the shared SCSI vocabulary's values,
// named here for the PAL, the drive layers and the host transport.
#pragma once

#include "hw/scsi.h"
#include "kernel/types.h"

using hw::SCSI_STATUS_BUSY;
using hw::SCSI_STATUS_CHECK_CONDITION;
using hw::SCSI_STATUS_GOOD;
using hw::SCSI_STATUS_RESERVATION_CONFLICT;
using hw::SCSI_STATUS_TASK_SET_FULL;

constexpr bool scsi_status_is_check_condition(u8 status) {
  return status == SCSI_STATUS_CHECK_CONDITION;
}

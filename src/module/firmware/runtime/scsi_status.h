// SCSI status bytes as a device or the controller returns them (a physical request's
// `iop_scsi_status`, a host command's error information): one definition for the PAL, the drive
// layers and the host transport.
#pragma once

#include "kernel/types.h"

inline constexpr u8 SCSI_STATUS_GOOD = 0x00;
inline constexpr u8 SCSI_STATUS_CHECK_CONDITION = 0x02;
inline constexpr u8 SCSI_STATUS_BUSY = 0x08;
inline constexpr u8 SCSI_STATUS_RESERVATION_CONFLICT = 0x18;
inline constexpr u8 SCSI_STATUS_TASK_SET_FULL = 0x28;

constexpr bool scsi_status_is_check_condition(u8 status) {
  return status == SCSI_STATUS_CHECK_CONDITION;
}

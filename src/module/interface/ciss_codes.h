// Codes of the CISS host interface that the driver and the firmware both name: the command status
// of the error information, and the vendor operation codes (and BMIC commands) a host sends to
// the controller LUN. The SCSI opcodes and sense codes are in hw/scsi.h.
#pragma once

#include "kernel/types.h"

// CISS command status (error information bytes 2-3): the thirteen values of the interface. The
// driver maps each to a SCSI result; the firmware sets the ones named beside them.
enum ciss_cmd_status : u16 {
  CISS_CMD_SUCCESS = 0,        // the default
  CISS_CMD_TARGET_STATUS = 1,  // SCSI status and sense data in the block
  CISS_CMD_DATA_UNDERRUN = 2,  // residual count valid
  CISS_CMD_DATA_OVERRUN = 3,
  CISS_CMD_INVALID = 4,  // more error information in the invalid-command form
  CISS_CMD_PROTOCOL_ERROR = 5,
  CISS_CMD_HARDWARE_ERROR = 6,
  CISS_CMD_CONNECTION_LOST = 7,
  CISS_CMD_ABORTED = 8,
  CISS_CMD_ABORT_FAILED = 9,
  CISS_CMD_UNSOLICITED_ABORT = 10,  // also: a command that found no list buffer
  CISS_CMD_TIMEOUT = 11,
  CISS_CMD_UNABORTABLE = 12,
};

// Vendor operation codes (CDB byte 0).
inline constexpr u8 CISS_OP_BMIC_READ = 0x26;   // BMIC command in CDB byte 6, data to the host
inline constexpr u8 CISS_OP_BMIC_WRITE = 0x27;  // data to the controller
inline constexpr u8 CISS_OP_DATA_IN = 0xC0;     // BMIC command in CDB byte 1
inline constexpr u8 CISS_OP_DATA_OUT = 0xC1;
inline constexpr u8 CISS_OP_REPORT_LOG_LUNS = 0xC2;
inline constexpr u8 CISS_OP_REPORT_PHYS_LUNS = 0xC3;
inline constexpr u8 CISS_OP_DROP_DEAD = 0xDD;  // stops the firmware when enabled

// BMIC commands both sides name.
inline constexpr u8 BMIC_FLUSH_CACHE = 0xC2;
// Byte 1 of its parameter block: what follows the flush (the driver's shutdown asks 4). After
// these two the drives stop spinning; 0 and 4 may refresh the power mode first.
inline constexpr u8 BMIC_FLUSH_POWER_ACTION_SHUTDOWN = 4;
inline constexpr u8 BMIC_FLUSH_POWER_ACTION_SPIN_DOWN = 6;
inline constexpr u8 BMIC_RAID_LAYOUT_MAP = 0xC8;

// The data-direction flags of an opcode's row in the host's SCSI command table, which internal
// commands ask through host_drive (drive/host_drive_ops.h) and the table (host/scsi_targets.cpp,
// 256 rows) holds.
#pragma once

#include "kernel/types.h"

// Data-direction flags of an opcode's row in the table.
inline constexpr u8 SCSI_DIR_NONE = 0x01;
inline constexpr u8 SCSI_DIR_IN = 0x02;   // data to the host
inline constexpr u8 SCSI_DIR_OUT = 0x04;  // data from the host
inline constexpr u8 SCSI_DIR_MASK = 0x07;

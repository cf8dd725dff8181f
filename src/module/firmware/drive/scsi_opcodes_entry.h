// The SCSI opcode table's queries that internal commands use: an opcode's data direction and CDB
// length. Drive management owns this header so that it names no floor above; the host command
// set (host/scsi_targets.cpp, its 256-row table) defines them.
#pragma once

#include "kernel/types.h"

// Data-direction flags of an opcode's row in the table.
inline constexpr u8 SCSI_DIR_NONE = 0x01;
inline constexpr u8 SCSI_DIR_IN = 0x02;   // data to the host
inline constexpr u8 SCSI_DIR_OUT = 0x04;  // data from the host
inline constexpr u8 SCSI_DIR_MASK = 0x07;
u8 scsi_opcode_to_data_direction(u32 opcode);
u8 scsi_opcode_to_CDB_length(u32 opcode);

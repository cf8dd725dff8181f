// The SAS controller function: its register window and the command block its host hands it.
//
// The controller carries one frame at a time. The host writes a command block into DMA memory,
// puts its bus address in CMD_ADDR_LO/HI and writes DOORBELL_GO to DOORBELL; the controller
// reads the block, sends the frame (an SMP request to an expander, or a SCSI command to an end
// device), moves the data through the block's scatter-gather list and writes the outcome back
// into the block before the doorbell write returns. STATUS then holds the block's result too.
// GENERATION counts the changes the domain broadcast (a bay filled or emptied): a host that sees
// it move discovers again.
//
// All fields are little endian.
#pragma once

#include "kernel/types.h"

namespace hw {

// ---- registers (BAR 0) -----------------------------------------------------------------------
inline constexpr u32 SASC_BAR = 0;
inline constexpr u32 SASC_BAR_SIZE = 0x1000;
inline constexpr u32 SASC_REG_ID = 0x00;          // SASC_ID_VALUE
inline constexpr u32 SASC_REG_PHYS = 0x04;        // controller phys (the wide port's width)
inline constexpr u32 SASC_REG_CMD_ADDR_LO = 0x08;
inline constexpr u32 SASC_REG_CMD_ADDR_HI = 0x0C;
inline constexpr u32 SASC_REG_DOORBELL = 0x10;
inline constexpr u32 SASC_REG_STATUS = 0x14;      // the result of the last block
inline constexpr u32 SASC_REG_GENERATION = 0x18;  // broadcast changes seen
inline constexpr u32 SASC_REG_MAX_SG = 0x1C;      // SASC_MAX_SG
inline constexpr u32 SASC_REG_ATTACHED_LO = 0x20;  // SAS address on the controller's wide port
inline constexpr u32 SASC_REG_ATTACHED_HI = 0x24;  // (0: nothing attached)
inline constexpr u32 SASC_ID_VALUE = 0x43534153;  // "SASC"
inline constexpr u32 SASC_DOORBELL_GO = 1;

// ---- the command block -----------------------------------------------------------------------
inline constexpr u32 SASC_CB_KIND = 0;        // u8: SASC_KIND_*
inline constexpr u32 SASC_CB_SG_COUNT = 1;    // u8: entries of the list
inline constexpr u32 SASC_CB_DIRECTION = 2;   // u8: SASC_DIR_*
inline constexpr u32 SASC_CB_DATA_LENGTH = 4;  // u32: bytes the list describes
inline constexpr u32 SASC_CB_ADDRESS = 8;     // u64: SAS address of the target
inline constexpr u32 SASC_CB_FRAME = 16;      // SASC_FRAME_MAX bytes: the CDB or the SMP request
inline constexpr u32 SASC_CB_FRAME_LENGTH = 48;  // u32
inline constexpr u32 SASC_CB_RESULT = 52;     // u8: SASC_RESULT_*
inline constexpr u32 SASC_CB_SCSI_STATUS = 53;  // u8
inline constexpr u32 SASC_CB_TRANSFERRED = 56;  // u32: bytes moved
inline constexpr u32 SASC_CB_SENSE = 64;      // SASC_SENSE_MAX bytes, fixed format
inline constexpr u32 SASC_CB_SG = 96;         // SASC_MAX_SG entries of SASC_SG_ENTRY bytes
inline constexpr u32 SASC_SG_ADDRESS = 0;     // u64
inline constexpr u32 SASC_SG_LENGTH = 8;      // u32
inline constexpr u32 SASC_SG_ENTRY = 16;
inline constexpr u32 SASC_FRAME_MAX = 32;
inline constexpr u32 SASC_SENSE_MAX = 32;
inline constexpr u32 SASC_MAX_SG = 64;
inline constexpr u32 SASC_CB_SIZE = SASC_CB_SG + SASC_MAX_SG * SASC_SG_ENTRY;
// The most one block moves.
inline constexpr u32 SASC_MAX_TRANSFER = 4u << 20;

inline constexpr u8 SASC_KIND_SMP = 1;
inline constexpr u8 SASC_KIND_SSP = 2;
inline constexpr u8 SASC_DIR_NONE = 0;
inline constexpr u8 SASC_DIR_IN = 1;   // device to host
inline constexpr u8 SASC_DIR_OUT = 2;  // host to device

inline constexpr u8 SASC_RESULT_DONE = 1;         // the device answered (SCSI status valid)
inline constexpr u8 SASC_RESULT_NO_DEVICE = 2;    // nothing at the address
inline constexpr u8 SASC_RESULT_BAD_BLOCK = 3;    // the block itself was refused
inline constexpr u8 SASC_RESULT_DMA_ERROR = 4;    // a list entry could not be reached

}  // namespace hw

// The physical request record: one command to one device.
//
// Least behaviour until the request pools land: the fields the drive-access layer and its
// neighbours read and write, with the names the pool's dump uses.
#pragma once

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

struct logical_request;

inline constexpr u32 PREQ_INLINE_SG = 64;

struct physical_transfer_info {
  u32 bytes_to_transfer;
  u32 flags;
  u32 sg_count;
  ciss_sg_element sg_list[PREQ_INLINE_SG];
};

struct physical_request {
  u32 start_time;
  u8 flags;  // bit 0 bound to a logical request; bit 1 timed request
  u8 bus_resets_occurred;
  u8 queue_flags;  // bit 0 long-running command
  u8 abort_on_timeout;
  u8 originator_code;
  u8 operation_type;
  u8 drive;
  u8 parity_drive;
  u8 driver_status;
  u8 cdb_length;
  u8 iop_scsi_status;  // SCSI status byte (SCSI_STATUS_*)
  u8 request_type;
  logical_request* logical;
  u32 sequence_count;
  u16 actual_drive;
  u8 unlock_count;
  u8 q_type;
  u8 path;
  u8 bus_id;
  pal_phy_req PALPhyReq;
  physical_request* next_request;
  u8 cdb[16];
  u8 priority;
  u64 block;
  physical_transfer_info physical_transfer;
  u8 msix_vector;
  u8 retry_count;
  u8 reset_count;
  u8 iop_error;
  u32 iop_residual;
  u32 timeout_value;
  u8 iop_sense_byte_0;
  u8 iop_sense_byte_1;
  u8 iop_sense_key;
  u8 iop_info_dword[4];
  u8 iop_sense_addl_length;
  u8 iop_sense_reserved[4];
  u8 iop_sense_code;
  u8 iop_sense_qual;
  physical_request* elevator_down;
  physical_request* next_free;
};

inline constexpr u8 PREQ_FLAG_BOUND = 1u << 0;
inline constexpr u8 PREQ_FLAG_TIMED = 1u << 1;
inline constexpr u8 PREQ_QUEUE_LONG_CMD = 1u << 0;
inline constexpr u8 ORIG_HOST_IO = 0;
inline constexpr u8 ORIG_PASS_THROUGH = 1;
inline constexpr u8 ORIG_TRANSFER = 2;
inline constexpr u8 ORIG_INTERNAL_COMMAND = 3;

// The drive commands of remapping and bad-block marking: one internal command on a logical
// request's own physical request, with what its sense said, and the one-sector READ or WRITE
// that is tried up to three times while another attempt may help.
//
// Context: a firmware task that may block (the commands wait).
#pragma once

#include "kernel/types.h"

struct logical_request;

struct remap_answer {
  u8 status;     // the internal command's (3 or less: good)
  u8 iop_error;  // the physical layer's error code
  u8 key, asc, ascq;
  bool info_valid;
  bool ili;       // fixed sense: the length did not match
  bool no_retry;  // the request carried data that must not be sent again
  u64 info;
  bool good() const { return status <= 3; }
  bool check_condition_key(u8 k) const;
};

// One waiting command; `parameter` is the internal command's
// (firmware/drive/core/internal_command.h).
remap_answer remap_command(u32 drive, logical_request* request, u8 opcode, u8 parameter,
                           void* buffer, u32 length, u64 lba);
// READ or WRITE (10), or (16) when block + 1 passes 32 bits, of one 512-byte sector; up to three
// attempts while the drive is there, answers and did not report the medium bad.
remap_answer remap_sector_io(u32 drive, u64 block, bool write, void* buffer,
                             logical_request* request);
// READ(10)/(16) of whole blocks.
remap_answer remap_blocks_io(u32 drive, u64 block, u32 blocks, bool write, void* buffer,
                             logical_request* request);

inline constexpr u32 REMAP_SECTOR_BYTES = 512;
// Tries of one remapping or marking command while another attempt may help.
inline constexpr u32 REMAP_IO_ATTEMPTS = 3;

// What regeneration runs on: the error task's reserved requests and buffers. Regeneration runs
// only in the error task (one failed request at a time), so the record is never shared.
//
// The error task fills the record once at start-up (error_handling_init), before any I/O; until
// it does, every field is empty and nothing is regenerated: a failed read stays failed, never
// reported as recovered without its data.
#pragma once

#include "kernel/types.h"

struct physical_request;

struct regen_resources {
  physical_request* const* requests;  // reserved for regeneration (RAID 1 uses the first)
  u32 request_count;
  u8* buffer;  // the recovery buffer, buffer_sectors 512-byte sectors
  u32 buffer_sectors;
  u8* read_area;  // the recovery read area, recovery_read_buffer_size sectors
  u8* status;     // the error task's recover_status (bit 0: data could not be rebuilt)
  // One sector of the drive into buffer + offset (use_read_buffer: into the read area and XORed
  // into buffer + offset); the read's status (3 or less: good).
  u8 (*read_sector)(u32 drive, u64 block, u32 offset, u8 use_read_buffer);
  // The first sector of buffer written to the block of the drive; the write's status.
  u8 (*write_sector)(u32 drive, u64 block);
  // The block of the drive recorded as unrecoverable (0 done, above 3 failed).
  u8 (*mark_bad)(u32 drive, u64 block);
  // The drive taken out of service for the reason.
  void (*fail_drive)(u32 drive, physical_request* request, u8 reason);
};
extern regen_resources RegenResources;
// The read area's size in sectors (the safe parity stripe limit).
extern u32 recovery_read_buffer_size;

inline constexpr u8 REGEN_STATUS_DATA_LOST = 0x01;
// The failed request as it was sent (from originator_code up to its sense data) copied into r,
// made an internal command of the error task's logical request to `drive`, into the same
// buffers (which the copy's completion leaves alone), with no chain, sequence or stripe lock.
void regen_copy_request(physical_request* r, const physical_request* f, u32 drive);

// request_type bit of the error task's own requests.
inline constexpr u32 REGEN_REQUEST_TYPE_OWN = 0x800;

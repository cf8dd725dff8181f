// Reading a drive's configuration record, the configuration layer's buffers and requests, and the
// test whether a drive carries a record at all.
//
// Context: firmware tasks (the reads wait). read_ris runs in PARSE during discovery and load.
#pragma once

#include "firmware/drive/core/xr_buffer.h"
#include "firmware/ris/record/ris.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// One device index's entry in the load's work table (80 bytes). read_ris fills candidate,
// drive_id and record; the load owns the rest.
struct drive_ris_data {
  u8 candidate;
  u8 drive_id;      // byte 0 of the drive's copy
  u8 former_index;  // the index the drive had before its box moved
  u8 reserved0;
  u8 unit_flags[RIS_UNITS];
  u8 reserved1[4];
  ris_record* record;  // the validated copy (shared by drives with identical copies), or null
};
static_assert(sizeof(drive_ris_data) == 80);

// The distinct validated copies found so far; a drive whose copy matches one of them (from byte
// 4 on) points at it instead of keeping its own.
struct ris_copy_list {
  ris_record* records[RIS_DRIVES];
  u32 count;
};

inline constexpr u32 READ_RIS_OK = 0;
inline constexpr u32 READ_RIS_NO_MEMORY = 4;

// The configuration layer's globals, created once by ris_restart and kept until unload.
extern physical_request* ris_request;
extern physical_request* ris_recover_request;
extern physical_request* ris_req[RIS_DRIVES];
extern ris_record* ris_intermediate_buffer;
extern u8* save_ris_buffer;  // RIS_SIZE bytes of transfer memory
extern u32* drive_id_buf;    // RIS_DRIVES entries, in transfer memory

void ris_restart();
// At the stop: forgets the buffers and requests (their pools are freed next), so that a later
// start in this process creates them anew.
void ris_stop();

// A zeroed record buffer from the byte pool, or null (after the console line).
ris_record* get_ris_memory();
void free_ris_memory(ris_record* r);

// What read_ris keeps from one drive to the next of a load: the transfer buffer the copies are
// read into, taken at the first read, and a record buffer that the last drive did not keep (its
// copy was bad or matched one already listed). Freed when the load ends.
struct ris_read_buffers {
  ris_read_buffers() = default;
  ris_read_buffers(const ris_read_buffers&) = delete;
  ris_read_buffers& operator=(const ris_read_buffers&) = delete;
  ~ris_read_buffers();

  xr_buffer transfer;
  ris_record* spare = nullptr;
};

// Fills `entry` with the drive's validated record. `buffers` (null: taken for this read alone)
// carries the read's buffers between the drives of one load; returns READ_RIS_OK, or
// READ_RIS_NO_MEMORY when no record buffer can be had.
[[nodiscard]] u32 read_ris(u32 device, drive_ris_data* entry, ris_read_buffers* buffers,
                           ris_copy_list* list);

// Whether the drive carries a configuration record; callers pass at least 512 bytes of buffer.
bool drive_has_lumarc_metadata(u32 drive, void* logical, void* buffer, u32 length);

// Console: test has_ris <drive #>.
int cli_test_drive_has_metadata(int argc, char** argv);

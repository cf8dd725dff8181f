// Deferred drive-firmware update. The host stores an update request in a target drive's firmware
// update area (reserved-area sectors 16,384 to 25,087) and arms it; the background task carries
// the armed requests out once at its start, one member of a redundant unit at a time, by running
// the request's command script (SCSI commands with slices of the request's firmware data, delays,
// device resets) against the drive.
//
// The request record (little-endian, one 4,096-byte buffer at the area's start plus the host's
// block offset): a 48-byte header (magic, lengths, offsets and CRC-32s of the descriptor, the
// image and the firmware data), the 44-byte descriptor (status word, time stamp, the revision
// the drive had, error information), the 112-byte image header (flags, revisions, the identity
// of the drive the request was made for, the command list's place) and the 40-byte command
// entries. Every size and offset read from the drive is checked before it is followed.
//
// Context: BKGND at its start (ddff_scan_drives), PARSE for the host's commands. While flashing,
// the in-memory copies of the records are authoritative; they are read and written under
// mrv_lock.
#pragma once

#include "kernel/types.h"

struct logical_request;

// ddff_state bits.
inline constexpr u8 DDFF_SCAN_DONE = 0x01;
inline constexpr u8 DDFF_STOP = 0x02;
inline constexpr u8 DDFF_FLASHING = 0x04;
inline constexpr u8 DDFF_ALL_OFFLINE_OK = 0x08;
inline constexpr u8 DDFF_DATA_ERROR = 0x10;

// Request status word values.
inline constexpr u32 DDFF_STORED = 0x01;
inline constexpr u32 DDFF_ARMED = 0x02;
inline constexpr u32 DDFF_IN_FLASH = 0x04;
inline constexpr u32 DDFF_STOPPED = 0x08;
inline constexpr u32 DDFF_COMPLETED = 0x10;
inline constexpr u32 DDFF_FAILED = 0x20;
inline constexpr u32 DDFF_HELD = 0x40;
// Bulk values of a status change (every present drive's request).
inline constexpr u32 DDFF_BULK_HOLD = 0x10000;
inline constexpr u32 DDFF_BULK_ARM = 0x20000;
inline constexpr u32 DDFF_BULK_STOP = 0x40000;
inline constexpr u32 DDFF_BULK_OFFLINE = 0x80000;
inline constexpr u32 DDFF_REFRESH_REVISION = 0x100000;

inline constexpr u32 DDFF_ERROR_INFO_SIZE = 12;

u8 ddff_state_bits();

// At the background task's start: finds the armed requests and carries them out.
void ddff_scan_drives();
// Reads the request at the area's start plus block_offset into buffer (*length bytes asked, at
// most 4,096 given; *length gets what was copied); true when it is valid and made for the drive
// (its current revision not compared when skip_revision_check is set).
bool ddff_get_info(u8* buffer, u32* length, u32 drive, u32 block_offset, u32 skip_revision_check);
// Status changes of one drive's request, or of every drive's for the bulk values. request may be
// null (the firmware's own changes); error_info, when given, holds 12 bytes. The answer is the
// BMIC status byte (0 = done).
u8 ddff_set_status_word(logical_request* request, u32 drive, u32 block_offset, u32 value,
                        const u8* error_info, bool write_through);
void ddff_set_status(logical_request* request, u32 drive, u32 block_offset, u32 value,
                     void* error_info, u32 write_through);
// BMIC SENSE_DRIVE_FW_STATUS (0x27).
u32 bmic_sense_deferred_update_status(logical_request* request);
// Raw transfers of the area for the host's READ and WRITE of update segments: `length` bytes at
// `sector` of the area, which must lie inside it. A status of 3 or less is success.
u8 ddff_read(u8* buffer, u32 drive, u32 sector, u32 length);
u8 ddff_write(const u8* buffer, u32 drive, u32 sector, u32 length);
// Restamps the requests whose status changed while the clock was not set.
void ddff_update_time();
// The drive's revision from a fresh INQUIRY: 0, or -1 when it could not be read.
int update_drive_firmware_version(u32 drive);
// True unless the start-up scan has finished and nothing is flashing.
bool ddff_busy_using_drives();

void ddff_reset_state();

// The drive-specific record: 4,096 bytes in each configured drive's reserved area that keep what
// was measured of that drive alone (its link bandwidth: the reading, the state of the bandwidth
// test and the link rate chosen), so that the measurement need not be repeated after a restart.
// Little-endian, stored as it is held; valid when its CRC-32 over bytes 4..63 matches, its
// signature is 12345 and its version 2.
//
// The transfers wait for the drive: each entry point returns once its transfer and its completion
// routine have run. Context: firmware tasks (the console's, PARSE for the host's read); the caller
// holds no spinlock.
#pragma once

#include "kernel/types.h"

namespace drive_specific_layout {
inline constexpr u32 SIZE = 4096;
inline constexpr u32 crc = 0, signature = 4, version = 8, valid_length = 12, drive_id = 16,
                     bandwidth = 32, reading = 32, test_state = 36, link_limiting_rate = 40;
inline constexpr u32 BANDWIDTH_SIZE = 12;
inline constexpr u32 CRC_FROM = 4, CRC_TO = 64;  // the check value covers [CRC_FROM, CRC_TO)
inline constexpr u32 SIGNATURE = 12345;
inline constexpr u32 VERSION = 2;
inline constexpr u32 VALID_LENGTH = 64;
static_assert(link_limiting_rate + 4 == bandwidth + BANDWIDTH_SIZE);
static_assert(bandwidth + BANDWIDTH_SIZE <= CRC_TO && CRC_TO <= SIZE);
}  // namespace drive_specific_layout

// Results of the entry points: 0 the transfer was made (its own status goes to the completion
// routine), -1 no memory, -2 refused (no such drive, absent, not under RAID control, or for a
// write not configured).
inline constexpr int DRIVE_SPECIFIC_NO_MEMORY = -1;
inline constexpr int DRIVE_SPECIFIC_REFUSED = -2;

// What runs once a read or write is done: the status of the transfer (2 or less success) and,
// for a read, the record.
using drive_specific_completion = void (*)(u32 device, u8 status, const u8* record,
                                           bool inputs_valid);

int drive_specific_read(u32 device, drive_specific_completion completion);
int drive_specific_bw_write(u32 device, const u8 bandwidth[drive_specific_layout::BANDWIDTH_SIZE]);
// The host's read (firmware debug): 0 and the three bandwidth fields of a valid record, else -1.
int drive_specific_read_bw_bmic(u32 device, u8 bandwidth[drive_specific_layout::BANDWIDTH_SIZE]);
// At drive start: restores the drive's measured link settings from its record (a no-op while
// the bandwidth test asks for none).
void drive_specific_restore(u32 position);
// The record is valid (check value, signature, version).
bool drive_specific_valid(const u8* record);

// Completion routines.
void bw_print_drive_specific_cb(u32 device, u8 status, const u8* record, bool inputs_valid);
void bw_print_bandwidth_cb(u32 device, u8 status, const u8* record, bool inputs_valid);
void bw_read_restore_cb(u32 device, u8 status, const u8* record, bool inputs_valid);
void bw_nothing_cb(u32 device, u8 status, const u8* record, bool inputs_valid);

// Registers `ris show_bandwidth`, `show_drive_specific`, `set_bandwidth`, `clear_all_bandwidth`.
void drive_specific_init();

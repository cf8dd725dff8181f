// The record a drive carries after it failed or before it is erased: who wrote it (controller,
// firmware, board), where the drive sat (its box, the box's enclosure processor, its bay), why it
// failed, its error log, its saved monitor data as the host sees it and its control words. It goes
// onto the drive as an application-client log page: into the drive's own log where the drive keeps
// that page, else into the reserved area.
//
// The host's forms of a drive's monitor data are built here too: the 256-byte record, the
// 1,292-byte error-log reply and the 128 bytes of control words in host order.
#pragma once

#include "kernel/types.h"

struct physical_request;

namespace failed_drive {
inline constexpr u32 RECORD_BYTES = 2140;
inline constexpr u32 TAG_AT = 0;
inline constexpr u32 ALL_ONES_AT = 16;
inline constexpr u32 SUBSYSTEM_AT = 20;
inline constexpr u32 FIRMWARE_AT = 24;
inline constexpr u32 FIRMWARE_BYTES = 4;
inline constexpr u32 BOARD_SERIAL_AT = 28;
inline constexpr u32 BOARD_SERIAL_BYTES = 15;
inline constexpr u32 SEP_PRODUCT_AT = 44;
inline constexpr u32 SEP_PRODUCT_BYTES = 16;
inline constexpr u32 SEP_REVISION_AT = 60;
inline constexpr u32 SEP_REVISION_BYTES = 4;
inline constexpr u32 SEP_SERIAL_AT = 64;
inline constexpr u32 SEP_SERIAL_BYTES = 16;
inline constexpr u32 BOX_AT = 80;
inline constexpr u32 BAY_AT = 81;
inline constexpr u32 REASON_AT = 82;
inline constexpr u32 BOX_DRIVES_AT = 86;
inline constexpr u32 TEMPERATURE_AT = 87;
inline constexpr u32 SEP_TEMPERATURE_AT = 88;
inline constexpr u32 ERROR_LOG_AT = 104;
inline constexpr u32 HOST_RECORD_AT = 1396;
inline constexpr u32 CONTROL_WORDS_AT = 1812;
inline constexpr u32 CHECKSUM_AT = 2139;

// The log page that carries it: a 4-byte header, then nine parameters of 256 bytes, each a 4-byte
// parameter header and 252 bytes of the record.
inline constexpr u8 PAGE_CODE = 0x0F;
inline constexpr u32 PAGE_BYTES = 2308;
inline constexpr u32 PAGE_PARAMETERS = 9;
inline constexpr u32 PARAMETER_BYTES = 256;
inline constexpr u32 PARAMETER_DATA = 252;
inline constexpr u8 PARAMETER_CONTROL = 0x83;
inline constexpr u32 RESERVED_SECTORS = 5;  // what the reserved-area place holds
inline constexpr u8 LOG_SELECT_PAGE_CONTROL = 0x40;

static_assert(ERROR_LOG_AT + 1292 == HOST_RECORD_AT);
static_assert(HOST_RECORD_AT + 256 + 160 == CONTROL_WORDS_AT);
static_assert(CONTROL_WORDS_AT + 128 <= CHECKSUM_AT && CHECKSUM_AT + 1 == RECORD_BYTES);
static_assert(PAGE_PARAMETERS * PARAMETER_DATA >= RECORD_BYTES);
static_assert(4 + PAGE_PARAMETERS * PARAMETER_BYTES == PAGE_BYTES);
static_assert(PAGE_BYTES <= RESERVED_SECTORS * 512);
}  // namespace failed_drive

inline constexpr u32 MP_HOST_RECORD_BYTES = 256;
inline constexpr u32 MP_ERROR_LOG_REPLY_BYTES = 1292;
inline constexpr u32 MP_HOST_CONTROL_BYTES = 128;

// A copy of a drive's parameters (working != 0: the working copy) as the 256-byte host record.
void mp_host_record(u32 drive, u32 working, u8* out);
// The drive's error log as the 1,292-byte reply (the 64 entries as the ring holds them, then the
// saved service time).
// Called without mrv_lock (it takes it to read the ring).
void mp_error_log_reply(u32 drive, u8* out);
// The drive's control words, 64 u16 slots in host order.
void mp_host_control_words(u32 drive, u8* out);

// Builds the record and its page for the drive and writes it (with `request` when the caller
// lends one, else with a request of its own); the write's status, 3 or less when written. Firmware
// tasks only, without mrv_lock.
u8 save_failed_drive_acl_data(u32 drive, u8 reason, physical_request* request);

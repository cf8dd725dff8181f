// The drive error history and the monitor counters of drive errors.
//
// Every drive request the physical layer completes with an error is shown to two recorders
// (PAL_API_LogErrors): monitor_stats counts the outcome in the drive's monitor-and-performance
// parameters (mp_add), and log_drive_error appends a 20-byte entry (drive_error_log_entry,
// pal/drive_params.h) to the drive's history ring. Entries logged before the drives' saved
// monitor data has been read wait in a start-up buffer that retrieve_startup_errors replays.
//
// The entry is a stored format (saved with the monitor data, returned to the host byte for
// byte): it is built field by field here, its offsets pinned below.
//
// Locking: both recorders run in completion context without the global lock; the history and the
// start-up buffer change under mrv_lock (taken here), so readers of a drive's ring take it too.
// retrieve_startup_errors holds mrv_lock across the flag change and the replay.
#pragma once

#include <cstddef>

#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "kernel/types.h"

// Entry kinds (byte 0).
inline constexpr u8 ERROR_ENTRY_CHECK_CONDITION = 1;  // check condition with sense data
inline constexpr u8 ERROR_ENTRY_OTHER = 2;            // any other physical-layer error
// Byte 7: bit 0, the block fields hold the sense information field; bits 1-7, a response code
// other than 0x70/0x72, shifted left by one.
inline constexpr u8 ERROR_ENTRY_INFO_VALID = 0x01;
inline constexpr u32 ERROR_HISTORY_COUNT_MAX = 0xFFFFFFFF;
// More errors than this since the last monitor save ask for an early save (with the monitor
// delay at ERROR_HISTORY_EARLY_SAVE_DELAY).
inline constexpr u8 ERROR_HISTORY_EARLY_SAVE_AFTER = 20;
inline constexpr u16 ERROR_HISTORY_EARLY_SAVE_DELAY = 60;

static_assert(offsetof(drive_error_log_entry, error_type) == 0);
static_assert(offsetof(drive_error_log_entry, scsi_operation) == 1);
static_assert(offsetof(drive_error_log_entry, scsi_status) == 2);
static_assert(offsetof(drive_error_log_entry, cam_status) == 3);
static_assert(offsetof(drive_error_log_entry, sense_key) == 4);
static_assert(offsetof(drive_error_log_entry, qualifier) == 5);
static_assert(offsetof(drive_error_log_entry, sense_code) == 6);
static_assert(offsetof(drive_error_log_entry, block_valid) == 7);
static_assert(offsetof(drive_error_log_entry, block) == 8);
static_assert(offsetof(drive_error_log_entry, reference_time) == 12);
static_assert(offsetof(drive_error_log_entry, additional_info) == 16);
static_assert(offsetof(drive_error_log_entry, fru_code) == 18);

// Monitor parameters counted here (mp_add ids).
inline constexpr u32 MP_SERVICE_MINUTES = 3;
inline constexpr u32 MP_RD_ERRS_HARD = 6;
inline constexpr u32 MP_RD_ERRS_RETRY_REC = 7;
inline constexpr u32 MP_RD_ERRS_ECC_REC = 8;
inline constexpr u32 MP_WR_ERRS_HARD = 9;
inline constexpr u32 MP_WR_ERRS_REC = 10;
inline constexpr u32 MP_REALLOCATED_SECTS = 13;
inline constexpr u32 MP_TIMEOUTS = 14;
inline constexpr u32 MP_REMAP_FAILURES = 18;
inline constexpr u32 MP_MEDIA_FAILURES = 19;
inline constexpr u32 MP_NOT_READY_FAILURES = 20;
inline constexpr u32 MP_BUS_FAULTS = 21;
inline constexpr u32 MP_REMAP_WRITE_ERRS = 24;
inline constexpr u32 MP_HARDWARE_ERRORS = 25;
inline constexpr u32 MP_BAD_TARGET_COUNT = 26;
inline constexpr u32 MP_ABORT_CMD_FAILURES = 27;
inline constexpr u32 MP_SPIN_UP_FAILURES = 28;
inline constexpr u32 MP_SMART_ERRORS = 31;
inline constexpr u32 MP_MARKED_BAD_BLOCKS = 32;

// The start-up buffer: entries logged before the saved monitor data was read (bytes 12-15 name
// the drive).
inline constexpr u32 SAVED_DRIVE_ERROR_ENTRIES = 64;
extern drive_error_log_entry save_drive_error_entries[SAVED_DRIVE_ERROR_ENTRIES];
extern u32 save_error_count;
extern u8 mp_data_has_been_read;
extern u8 predictive_failure_service_needed;
extern u8 mp_save_needed_due_to_drive_errors;

// The recorders are declared where the physical layer calls them (pal/io_engine.h):
//  - monitor_stats (request) counts one completed request; a request marked abort_on_timeout
//    that ended with a reset-class code leaves with iop_error IOP_ERR_NOT_ANSWERING (handled as a
//    command time-out);
//  - log_drive_error (request, saved) logs one request's error (saved == null) or replays one
//    start-up buffer entry (request == null, saved = a drive_error_log_entry).
// At start-up, before any drive I/O: errors wait in the start-up buffer again (a load after an
// unload starts as the first did).
void drive_error_history_init();
// Once, after device discovery read the drives' monitor data: replays the start-up buffer.
void retrieve_startup_errors();
// The drive reported a failure-prediction threshold.
void set_smart_trip_detected(u32 drive, u8 ascq);

// Erase and sanitize of physical drives that belong to no unit: the controller's own overwrite in
// one, two or three passes, or a SANITIZE the drive runs by itself and the background task polls.
// One 16-bit status word per drive (and per unit) that the host reads and writes through
// SENSE_ERASE (0xE5) and ERASE (0xE4), that the configuration record keeps, and from which an
// interrupted erase resumes.
//
// Locking: words, positions and the sanitize fields change under mrv_lock where the BMIC thread
// (PARSE) and BKGND meet; the chunk writes and the drive commands run without it.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct logical_request;

// The status word.
inline constexpr u16 ERASE_STATE_MASK = 0x0007;
inline constexpr u16 ERASE_STATE_NONE = 0;
inline constexpr u16 ERASE_STATE_QUEUED = 1;
inline constexpr u16 ERASE_STATE_RUNNING = 2;
inline constexpr u16 ERASE_STATE_COMPLETE = 3;
inline constexpr u16 ERASE_STATE_FAILED = 4;
inline constexpr u16 ERASE_STATE_ABORTED = 5;
inline constexpr u16 ERASE_PASS_MASK = 0x0018;  // pass, or the sanitize kind
inline constexpr u32 ERASE_PASS_SHIFT = 3;
inline constexpr u16 ERASE_PATTERN_MASK = 0x00E0;
inline constexpr u32 ERASE_PATTERN_SHIFT = 5;
inline constexpr u16 ERASE_SANITIZE = 0x0080;  // pattern 4..7
inline constexpr u16 ERASE_PERCENT_MASK = 0x7F00;
inline constexpr u32 ERASE_PERCENT_SHIFT = 8;
inline constexpr u16 ERASE_FAIL_WHEN_DONE = 0x8000;
inline constexpr u16 ERASE_REQUEST_KEEP = 0x80F8;  // bit 15 and bits 3-7 of a request
// Fixed values of bits 0-14.
inline constexpr u16 ERASE_WORD_COMPLETE = 0x6403;
inline constexpr u16 ERASE_WORD_WRITE_ERROR = 0x6904;
inline constexpr u16 ERASE_WORD_FAILED = 0x6604;
inline constexpr u16 ERASE_WORD_ABORTED = 0x6505;
inline constexpr u16 ERASE_WORD_SANITIZE_BLOCK = 0x8A;
inline constexpr u16 ERASE_WORD_SANITIZE_CRYPTO = 0x82;
inline constexpr u16 ERASE_WORD_SANITIZE_OVERWRITE = 0x92;
inline constexpr u16 ERASE_WORD_SANITIZE_UNKNOWN = 0x9A;

// The drive failure reason of an erase asked to fail the drive, and the offline reason of a drive
// kept for its erase.
inline constexpr u8 FAIL_REASON_ERASED = 131;
inline constexpr u8 OFFLINE_REASON_ERASE = 128;

// Reasons of erase_abort.
inline constexpr u32 ERASE_REASON_CLEARED = 103;
inline constexpr u32 ERASE_REASON_RECONFIGURED = 104;

// drive_parms::sanitize_state
inline constexpr u8 SANITIZE_NONE = 0;
inline constexpr u8 SANITIZE_OVERWRITE = 1;
inline constexpr u8 SANITIZE_BLOCK_ERASE = 2;
inline constexpr u8 SANITIZE_CRYPTO_ERASE = 3;
inline constexpr u8 SANITIZE_UNKNOWN = 15;
inline constexpr u8 SANITIZE_FAILED = 255;
inline constexpr u8 SANITIZE_EXIT_FAILURE_MODE = 255;  // kind of invoke_scsi_sanitize
// drive_parms::sanitize_capabilities (the drive's sanitize support)
inline constexpr u8 SANITIZE_SUPPORT_OVERWRITE = 0x01;
inline constexpr u8 SANITIZE_SUPPORT_BLOCK = 0x02;
inline constexpr u8 SANITIZE_SUPPORT_CRYPTO = 0x04;
inline constexpr u8 SANITIZE_SUPPORT_FROM_VPD = 0x20;
inline constexpr u8 SANITIZE_SUPPORT_NONE = 0x80;

inline constexpr u32 ERASE_DRIVES = 32;
inline constexpr u32 ERASE_PHYSICAL_RECORDS = 255;
inline constexpr u32 ERASE_UNITS = 64;
inline constexpr u32 ERASE_CHUNK_BLOCKS = 256;
inline constexpr u32 ERASE_SENSE_SIZE = 220;
inline constexpr u32 ERASE_HEADER_SIZE = 28;

// The background task advances an erase while the host's ERASE sense reads its status word, so
// the word is atomic; copies and resets load and store it.
struct erase_progress {
  u64 position = 0;  // next block of the current pass
  std::atomic<u16> status{0};
  u8 reserved[6] = {};

  erase_progress() = default;
  erase_progress(const erase_progress& o) : position(o.position), status(o.status.load()) {}
  erase_progress& operator=(const erase_progress& o) {
    if (this != &o) {
      position = o.position;
      status.store(o.status.load());
    }
    return *this;
  }
};
static_assert(sizeof(erase_progress) == 16);
static_assert(std::atomic<u16>::is_always_lock_free);

extern erase_progress erase_progress_physical[ERASE_PHYSICAL_RECORDS];
extern erase_progress erase_progress_logical[ERASE_UNITS];

// The host's commands (handler contract of host/bmic.h).
u32 bmic_erase_invoke(logical_request* request);
u32 bmic_erase_sense(logical_request* request);

void erase_abort(u32 unit, u32 drive, u32 reason);
u8 erase_pending(u32 unit);
bool drive_being_erased(u32 drive);
u8 is_drive_sanitizing(u32 drive);
bool erase_kcq_sanitize_failed(u8 key, u8 asc, u8 ascq);
// The overall percent of a word (patterns 2 and 3 count their passes).
u16 erase_adjust_percent_complete(u16 word);
// The console's "test erase": returns 0, or -1 after a refusal or usage message.
int erase_cli_handler(int argc, char** argv);

// The drive's own SANITIZE (sanitize.cpp). invoke_scsi_sanitize answers the command's status, or
// 16 for a kind it does not know.
u8 invoke_scsi_sanitize(u32 drive, u8 kind);
void update_sanitize_support(u32 drive);
void check_drive_sanitizing(u32 drive);
void set_drive_sanitizing(u32 drive, u8 kind);
void erase_clear_sanitize_params(u32 drive);
void erase_post_sanitizing(u32 drive);
// The background step of one sanitizing drive: the poll when due, and what follows its end.
void erase_sanitize_step(u32 drive, u32 now);
// Starts the sanitize an ERASE request asks for; the SANITIZE command's status.
u8 erase_start_sanitize(u32 drive, u16 request, u8 kind);
// Sets erase_needed: the background step runs erase, with a configuration loaded too.
void erase_set_needed();
// Copies a drive's word into the configuration record (takes mrv_lock; it may be held).
void erase_store_drive_word(u32 drive);

// Part reset of the module state (tests run all cases in one process).
void erase_reset_state();
void erase_sanitize_reset_state();

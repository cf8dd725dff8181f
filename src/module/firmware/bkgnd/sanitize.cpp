// The drive's own SANITIZE (erase.h): starting it, learning which kinds a drive offers, taking
// over a drive found sanitizing, polling it from the background step and what follows its end.
#include <array>
#include <cstring>

#include "firmware/bkgnd/erase.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/health_log.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_status.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

// Answered by invoke_scsi_sanitize for a kind it has no action for, in which case no command is
// sent to the drive.
constexpr u8 STATUS_REFUSED = 16;
// One pass of a four-byte zero pattern.
constexpr std::array<u8, 8> OVERWRITE_PARAMETERS = {0x01, 0, 0x00, 0x04, 0, 0, 0, 0};

constexpr u32 LOG_SANITIZE = 142;
constexpr u32 SEVERITY_FAILED = 12;
constexpr u32 TEST_ATTEMPTS = 4;
constexpr u32 SENSE_BYTES = 18;
// The progress count is the big-endian pair at sense bytes 16 and 17, the last two of the 18 that
// are asked for.
constexpr u32 PROGRESS_AT = 16;
constexpr u32 PROGRESS_SPAN = 65536;
constexpr u32 POLLED_PERCENT_MAX = 99;
// How often a running sanitize is polled, by kind, in ticks.
constexpr u32 POLL_BLOCK_ERASE = 101;
constexpr u32 POLL_CRYPTO_ERASE = 2;
// Used for an overwrite and for a sanitize whose kind is not known.
constexpr u32 POLL_OTHER = 6001;

// The drive's answers that the support test reads.
constexpr u8 VPD_SANITIZE_PAGE = 0xD0;
constexpr u32 VPD_BYTES = 512;
// The page's length byte has to be above this: 55 is turned down, 56 is accepted.
constexpr u8 VPD_MIN_LENGTH = 55;
constexpr u32 VPD_SUPPORT_AT = 42;
// Three big-endian 16-bit values start here, at bytes 28, 30 and 32.
constexpr u32 VPD_ESTIMATES_AT = 28;
constexpr u32 IDENTIFY_SANITIZE_WORD = 59;
constexpr u16 ID_OVERWRITE = 1u << 14;
constexpr u16 ID_BLOCK_ERASE = 1u << 15;
constexpr u16 ID_CRYPTO_ERASE = 1u << 13;

// Kept per drive beside its drive record. A zero poll_time makes the next poll due as soon as the
// tick count itself has reached the polling interval.
struct sanitize_fields {
  u32 poll_time = 0;
  std::array<u16, 3> estimates{};
};
std::array<sanitize_fields, ERASE_DRIVES> F{};

// The text is a format whose one argument is the drive number. Without a hook in diag_drive the
// event is dropped silently.
void log_event(u32 severity, const char* text, u32 drive) {
  if (diag_drive.log_rvl_event) diag_drive.log_rvl_event(LOG_SANITIZE, severity, text, drive);
}

// A kind outside the three named ones, such as SANITIZE_UNKNOWN for a drive found already
// sanitizing, gets the unknown word.
u16 sanitize_started_word(u8 kind) {
  switch (kind) {
    case SANITIZE_BLOCK_ERASE:
      return ERASE_WORD_SANITIZE_BLOCK;
    case SANITIZE_CRYPTO_ERASE:
      return ERASE_WORD_SANITIZE_CRYPTO;
    case SANITIZE_OVERWRITE:
      return ERASE_WORD_SANITIZE_OVERWRITE;
    default:
      return ERASE_WORD_SANITIZE_UNKNOWN;
  }
}

// Also false for a drive without a device entry, so code that has passed this test may use
// pal_entry(d) without checking it again.
bool sata_or_sas(u32 d) {
  const pal_device_info* e = pal_entry(d);
  return e && (e->DeviceType == PAL_DEV_SATA || e->DeviceType == PAL_DEV_SAS);
}

// A single waiting command on a request of its own.
struct drive_command {
  // Taken once at construction and given back by the destructor, so one object can run several
  // commands in a row. When none could be had, run answers DRIVER_STATUS_FAILED.
  logical_request* L = alloc_logical_request();
  physical_request* p = nullptr;
  u8 key = 0, asc = 0, ascq = 0;
  u8 scsi_status = 0;
  ~drive_command() {
    if (L) free_logical_request(L);
  }
  u8 run(u32 d, u8 opcode, u8 parameter, void* buffer, u32 length) {
    if (!L) return DRIVER_STATUS_FAILED;
    L->physical_count = 1;
    p = get_physical_from_logical(L);
    const u8 s = ic_wait_command(d, L, p, opcode, parameter, buffer, length);
    // Cleared on each run so that a retry that succeeds does not leave the sense of the attempt
    // before it.
    key = asc = ascq = 0;
    scsi_status = p->iop_scsi_status;
    // Status and sense are copied out while the physical request is still held. After
    // finished_with_physical, callers read these members and not p.
    if (!ic_ok(s)) get_sense_info(p, &key, &asc, &ascq, nullptr, nullptr);
    finished_with_physical(L);
    return s;
  }
};

enum class drive_sanitize { ready, running, failed };

// TEST UNIT READY up to four times while it fails; the sense of a CHECK CONDITION decides.
drive_sanitize test_sanitize(u32 d) {
  // Just two sense results answer running or failed. A failure without CHECK CONDITION, or with
  // some other sense, is tried again, and after the fourth attempt the answer is ready.
  drive_command c;
  for (u32 i = 0; i < TEST_ATTEMPTS; ++i) {
    if (ic_ok(c.run(d, hw::SCSI_TEST_UNIT_READY, 0, nullptr, 0))) return drive_sanitize::ready;
    if (c.scsi_status != hw::SCSI_STATUS_CHECK_CONDITION) continue;
    if (erase_kcq_sanitize_in_progress(c.key, c.asc, c.ascq)) return drive_sanitize::running;
    if (erase_kcq_sanitize_failed(c.key, c.asc, c.ascq)) return drive_sanitize::failed;
  }
  return drive_sanitize::ready;
}

// Changes the progress word and stores it under one lock, so that no other holder of the lock
// comes between the two. The caller must not hold the lock already and must pass a d below
// ERASE_DRIVES.
void word_to(u32 d, u16 w) {
  mrv_guard lock;
  erase_progress_physical[d].status = w;
  erase_store_drive_word(d);
}

// Records the failure in both places that are read later: the sanitize state, which makes
// erase_sanitize_step send the exit command, and the progress word, of which just the
// ERASE_FAIL_WHEN_DONE choice is kept.
void mark_failed(u32 d) {
  drive_parms* p = drive_record(d);
  {
    mrv_guard lock;
    if (p) set_sanitize_state(*p, SANITIZE_FAILED);
    erase_progress_physical[d].status = static_cast<u16>(
        (erase_progress_physical[d].status & ERASE_FAIL_WHEN_DONE) | ERASE_WORD_FAILED);
    erase_store_drive_word(d);
  }
  // The background step takes the drive out of its failure state.
  erase_set_needed();
  UART_Print(0, "D%03u failed while sanitizing\n", d);
  log_event(SEVERITY_FAILED, "D%03u failed while sanitizing", d);
}

}  // namespace

// Maps the kind to a service action and sends it with the IMMED bit, so the drive answers once the
// operation has begun and not at its end. Success therefore means started; the end is found by the
// polling in erase_sanitize_step.
u8 invoke_scsi_sanitize(u32 drive, u8 kind) {
  u8 action = 0;
  switch (kind) {
    case SANITIZE_OVERWRITE:
      action = hw::SCSI_SANITIZE_OVERWRITE;
      break;
    case SANITIZE_BLOCK_ERASE:
      action = hw::SCSI_SANITIZE_BLOCK_ERASE;
      break;
    case SANITIZE_CRYPTO_ERASE:
      action = hw::SCSI_SANITIZE_CRYPTO_ERASE;
      break;
    case SANITIZE_EXIT_FAILURE_MODE:
      action = hw::SCSI_SANITIZE_EXIT_FAILURE_MODE;
      break;
    default:
      UART_Print(0, "%s: unspecified sanitize type=%X to D%03u\n", __func__, kind, drive);
      return STATUS_REFUSED;
  }
  drive_command c;
  // Overwrite is the one action here that carries a parameter list; the others go without data.
  if (action != hw::SCSI_SANITIZE_OVERWRITE) return c.run(drive, hw::SCSI_SANITIZE, hw::SCSI_SANITIZE_IMMED | action, nullptr, 0);
  xr_buffer own;
  u8* list = own.take(1);
  if (!list) return DRIVER_STATUS_FAILED;
  std::memcpy(list, OVERWRITE_PARAMETERS.data(), OVERWRITE_PARAMETERS.size());
  return c.run(drive, hw::SCSI_SANITIZE, hw::SCSI_SANITIZE_IMMED | action, list,
               static_cast<u32>(OVERWRITE_PARAMETERS.size()));
}

// Works out the capabilities from the vital product data page if the drive has a long enough one,
// else for SATA from the IDENTIFY data. Overwrite is credited just to rotating drives and block
// erase just to solid-state ones, whatever the drive claims; crypto erase counts for both. Without
// a buffer the old capabilities stay.
void update_sanitize_support(u32 d) {
  drive_parms* p = drive_record(d);
  if (!p || d >= ERASE_DRIVES || !sata_or_sas(d)) return;
  const bool rotating = p->rpm != DRIVE_RPM_SSD;
  xr_buffer own;
  u8* b = own.take(2);
  if (!b) return;
  u8 bits = 0;
  logical_request* L = alloc_logical_request();
  const bool page = L && drive_read_vpd_page(L, d, VPD_SANITIZE_PAGE, b, VPD_BYTES) == 0 &&
                    b[3] > VPD_MIN_LENGTH;
  if (L) free_logical_request(L);
  if (page) {
    const u8 s = b[VPD_SUPPORT_AT];
    // With s = 0x0A a rotating drive gets overwrite and crypto erase, while a solid-state drive
    // gets crypto erase alone.
    if ((s & 0x02) && rotating) bits |= SANITIZE_SUPPORT_OVERWRITE;
    if ((s & 0x04) && !rotating) bits |= SANITIZE_SUPPORT_BLOCK;
    if (s & 0x08) bits |= SANITIZE_SUPPORT_CRYPTO;
    if (bits) {
      for (u32 i = 0; i < 3; ++i) F[d].estimates[i] = zbytes::be16(b + VPD_ESTIMATES_AT + 2 * i);
      // The extra flag tells that the estimates in F were filled from the page; capabilities found
      // through IDENTIFY go without it.
      p->sanitize_capabilities = bits | SANITIZE_SUPPORT_FROM_VPD;
    } else {
      p->sanitize_capabilities = SANITIZE_SUPPORT_NONE;
    }
    // A valid page is final: even if it leaves no usable kind, the IDENTIFY data is not consulted.
    return;
  }
  if (pal_entry(d)->DeviceType == PAL_DEV_SATA) {
    // The drive's IDENTIFY DEVICE data, as the translation's ATA information page carries it.
    drive_command c;
    u8 s = c.run(d, hw::SCSI_INQUIRY, ATA_INFO_PAGE, b, ATA_INFO_PAGE_LENGTH);
    if (!ic_ok(s)) s = c.run(d, hw::SCSI_INQUIRY, ATA_INFO_PAGE, b, ATA_INFO_PAGE_LENGTH);
    if (ic_ok(s)) {
      // IDENTIFY data is an array of little-endian 16-bit words, so word 59 lies 118 bytes after
      // its start.
      const u16 w59 = zbytes::le16(b + ATA_IDENTIFY_AT + 2 * IDENTIFY_SANITIZE_WORD);
      if ((w59 & ID_OVERWRITE) && rotating) bits |= SANITIZE_SUPPORT_OVERWRITE;
      if ((w59 & ID_BLOCK_ERASE) && !rotating) bits |= SANITIZE_SUPPORT_BLOCK;
      if (w59 & ID_CRYPTO_ERASE) bits |= SANITIZE_SUPPORT_CRYPTO;
    }
  }
  // SAS drives without the page: the report of supported operation codes is not asked in this
  // system (no SAS drive model), so they count as without sanitize.
  p->sanitize_capabilities = bits ? bits : SANITIZE_SUPPORT_NONE;
}

// Brings the drive record and the progress word into step with a sanitize already under way; it
// sends no command. drive_present is cleared until erase_post_sanitizing or
// erase_clear_sanitize_params sets it again.
void set_drive_sanitizing(u32 d, u8 kind) {
  drive_parms* p = drive_record(d);
  if (!p || d >= ERASE_DRIVES) return;
  drive_go_offline(d, OFFLINE_REASON_ERASE);
  mrv_guard lock;
  set_sanitize_state(*p, kind);
  p->drive_present = 0;
  erase_progress_physical[d].status = static_cast<u16>(
      (erase_progress_physical[d].status & ERASE_FAIL_WHEN_DONE) | sanitize_started_word(kind));
  erase_store_drive_word(d);
}

// Asks the drive itself, so a sanitize is noticed even if nothing was recorded about it. A ready
// drive is left untouched.
void check_drive_sanitizing(u32 d) {
  if (d >= ERASE_DRIVES || !sata_or_sas(d)) return;
  const drive_sanitize s = test_sanitize(d);
  if (s == drive_sanitize::ready) return;
  drive_go_offline(d, OFFLINE_REASON_ERASE);
  if (s == drive_sanitize::running) {
    drive_parms* p = drive_record(d);
    {
      mrv_guard lock;
      // A kind that is already recorded is kept, since it also picks the polling interval; the
      // drive's answer does not tell the kind.
      if (p && sanitize_state_of(*p) == SANITIZE_NONE) set_sanitize_state(*p, SANITIZE_UNKNOWN);
      if (p) p->drive_present = 0;
    }
    word_to(d, static_cast<u16>((erase_progress_physical[d].status & ERASE_FAIL_WHEN_DONE) |
                                ERASE_WORD_SANITIZE_UNKNOWN));
    erase_set_needed();
    UART_Print(0, "Sanitize resumed on D%03u\n", d);
    log_event(HEALTH_SEVERITY, "Sanitize resumed on D%03u", d);
    return;
  }
  mark_failed(d);
}

// Forgets the sanitize without touching the drive: no command is sent and its online state is not
// changed.
void erase_clear_sanitize_params(u32 d) {
  drive_parms* p = drive_record(d);
  if (!p) return;
  mrv_guard lock;
  __atomic_store_n(&p->drive_present, u8{1}, __ATOMIC_RELAXED);
  set_sanitize_state(*p, SANITIZE_NONE);
  if (d < ERASE_DRIVES) {
    F[d] = {};
    erase_store_drive_word(d);
  }
}

// Common end for a finished sanitize and for one taken out of its failure state. The record is put
// back to normal before restart_drive, and then the ERASE_FAIL_WHEN_DONE choice decides between
// failing the drive and leaving it offline.
void erase_post_sanitizing(u32 d) {
  drive_parms* p = drive_record(d);
  if (!p || d >= ERASE_DRIVES) return;
  // These drives may have been found in the middle of a sanitize, so their capabilities are read
  // afresh. This has to come before the state is cleared below.
  if (sanitize_state_of(*p) == SANITIZE_UNKNOWN || sanitize_state_of(*p) == SANITIZE_FAILED)
    update_sanitize_support(d);
  {
    mrv_guard lock;
    p->drive_present = 1;
    set_sanitize_state(*p, SANITIZE_NONE);
    F[d].poll_time = 0;
  }
  restart_drive(d, nullptr);
  configure_drive_cache(d, nullptr);
  if (erase_progress_physical[d].status & ERASE_FAIL_WHEN_DONE) {
    UART_Print(0, "Failing D%03u after sanitizing as per setting\n", d);
    fail_drive(d, nullptr, FAIL_REASON_ERASED);
  } else {
    UART_Print(0, "Placing D%03u offline after sanitizing as per setting\n", d);
    drive_go_offline(d, OFFLINE_REASON_ERASE);
  }
  save_ris_needed = 1;
  UART_Print(0, "Sanitize complete on D%03u\n", d);
  log_event(HEALTH_SEVERITY, "Sanitize complete on D%03u", d);
}

// One step for one drive, called with the current tick. It takes a failed drive out of its failure
// state, adopts a drive not yet in the running state, or polls a running one and acts on the
// answer.
void erase_sanitize_step(u32 d, u32 now) {
  drive_parms* p = drive_record(d);
  if (!p || d >= ERASE_DRIVES || !is_drive_sanitizing(d)) {
    // erase_post_sanitizing sets the state to SANITIZE_NONE, so this exit is sent once per
    // failure.
    if (p && d < ERASE_DRIVES && sanitize_state_of(*p) == SANITIZE_FAILED) {
      (void)invoke_scsi_sanitize(d, SANITIZE_EXIT_FAILURE_MODE);
      UART_Print(0, "Sanitize exit failure state on D%03u\n", d);
      erase_post_sanitizing(d);
    }
    return;
  }
  // A drive the I/O path found sanitizing joins the state machine here.
  if ((erase_progress_physical[d].status & ERASE_STATE_MASK) != ERASE_STATE_RUNNING) {
    set_drive_sanitizing(d, sanitize_state_of(*p));
    erase_set_needed();
  }
  const u8 kind = sanitize_state_of(*p);
  const u32 every = kind == SANITIZE_BLOCK_ERASE    ? POLL_BLOCK_ERASE
                    : kind == SANITIZE_CRYPTO_ERASE ? POLL_CRYPTO_ERASE
                                                    : POLL_OTHER;
  // The unsigned difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x55 it is 101,
  // which makes a block erase due.
  if (now - F[d].poll_time < every) return;
  F[d].poll_time = now;
  const drive_sanitize s = test_sanitize(d);
  if (s == drive_sanitize::running) {
    drive_command c;
    xr_buffer own;
    u8* b = own.take(1);
    if (!b) return;
    std::memset(b, 0, SENSE_BYTES);
    u8 st = c.run(d, hw::SCSI_REQUEST_SENSE, 0, b, SENSE_BYTES);
    if (!ic_ok(st)) st = c.run(d, hw::SCSI_REQUEST_SENSE, 0, b, SENSE_BYTES);
    // The sense arrives here as ordinary data, so key, code and qualifier are picked from bytes 2,
    // 12 and 13 by hand.
    if (ic_ok(st) && erase_kcq_sanitize_in_progress(b[2] & 0x0F, b[12], b[13])) {
      // 0x8000 gives 32768 * 100 / 65536 = 50, and the largest count, 65535, gives 99. So 100 is
      // not reached while the drive is still running.
      const u32 percent = u32{zbytes::be16(b + PROGRESS_AT)} * 100 / PROGRESS_SPAN;
      if (percent <= POLLED_PERCENT_MAX) {
        mrv_guard lock;
        std::atomic<u16>& w = erase_progress_physical[d].status;
        w = static_cast<u16>((w & ~ERASE_PERCENT_MASK) | (percent << ERASE_PERCENT_SHIFT));
        erase_store_drive_word(d);
      }
    }
    return;
  }
  if (s == drive_sanitize::failed) {
    mark_failed(d);
    return;
  }
  {
    mrv_guard lock;
    std::atomic<u16>& w = erase_progress_physical[d].status;
    // Written before erase_post_sanitizing, which reads this same word to choose what becomes of
    // the drive.
    w = static_cast<u16>((w & ERASE_REQUEST_KEEP) | ERASE_WORD_COMPLETE);
    erase_store_drive_word(d);
  }
  save_ris_needed = 1;
  erase_post_sanitizing(d);
}

// Sends the command first and changes the records only once the drive has accepted it; on a
// refusal the drive is not taken offline and just the progress word tells of the failure. Needs a
// d below ERASE_DRIVES that has a drive record.
u8 erase_start_sanitize(u32 d, u16 request, u8 kind) {
  const u8 s = invoke_scsi_sanitize(d, kind);
  if (!ic_ok(s)) {
    UART_Print(0, "Failed to start sanitize on D%03u\n", d);
    log_event(HEALTH_SEVERITY, "Failed to start sanitize on D%03u", d);
    UART_Print(0, "D%03u failed to start sanitizing\n", d);
    word_to(d, static_cast<u16>((request & ERASE_REQUEST_KEEP) | ERASE_STATE_FAILED));
    return s;
  }
  drive_go_offline(d, OFFLINE_REASON_ERASE);
  {
    drive_parms* p = drive_record(d);
    mrv_guard lock;
    set_sanitize_state(*p, kind);
    p->drive_present = 0;
    F[d].poll_time = 0;
    erase_progress_physical[d].status =
        static_cast<u16>((request & ERASE_FAIL_WHEN_DONE) | sanitize_started_word(kind));
    erase_store_drive_word(d);
  }
  // Polled by the background step, which runs erase with a configuration loaded only while an
  // erase is needed.
  erase_set_needed();
  UART_Print(0, "Sanitize started on D%03u\n", d);
  log_event(HEALTH_SEVERITY, "Sanitize started on D%03u", d);
  return s;
}

void erase_sanitize_reset_state() { F = {}; }

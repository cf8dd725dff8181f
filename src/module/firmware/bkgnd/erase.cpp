// Erase and sanitize (erase.h). The controller's overwrite writes one 256-block chunk of zeros per
// running drive per call of `erase`; a failed chunk is retried up to ten more times at growing
// intervals. Before every chunk the drive is checked again: it must still be the drive the erase
// was started on (its serial number) and belong to no unit, so that a drive swapped into the slot
// while the power was off, or one configured meanwhile, is never overwritten.
#include "firmware/bkgnd/erase.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/bkgnd_pause.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/host/bmic.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_moves.h"
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

erase_progress erase_progress_physical[ERASE_PHYSICAL_RECORDS];
erase_progress erase_progress_logical[ERASE_UNITS];

void erase_store_drive_word(u32 d) {
  ris_record* r = ris_current();
  if (!r || d >= ris_disk::erase::count) return;
  mrv_guard lock;
  ris_view_of(r).set<ris_disk::erase>(d, erase_progress_physical[d].status);
}

namespace {

constexpr u8 ERASE_RETRIES = 10;
constexpr u32 RETRY_BASE_TICKS = 1200;
constexpr u32 RETRY_STEP_TICKS = 100;
constexpr u32 RIS_SAVE_INTERVAL_TICKS = 60000;
constexpr u64 MEMBER_RESERVE_BLOCKS = 65536;
constexpr u32 BLOCK_BYTES = 512;
constexpr u16 PERCENT_MAX = 100;
constexpr u32 LREQ_TYPE_ERASE = 0x810000;
constexpr u8 ERASE_PRIORITY = 5;
constexpr u32 HOST_BUFFER_MAX = 4096;  // the most of the host's request that is read
// The part of a serial number the configuration's device table keeps.
constexpr u32 IDENTITY_BYTES = ris_dev::identity::size;
static_assert(IDENTITY_BYTES <= DRIVE_SERIAL_LENGTH);

// Request word of ERASE (0xE4).
constexpr u16 REQ_ACTION_MASK = 0x0003;
constexpr u16 REQ_START = 1;
constexpr u16 REQ_ABORT = 2;
constexpr u16 REQ_SANITIZE_KIND_MASK = 0x0018;
constexpr u16 REQ_SANITIZE_BLOCK = 0x08;
constexpr u16 REQ_SANITIZE_OVERWRITE = 0x10;
constexpr u16 REQ_SANITIZE_CRYPTO = 0x00;

// Header of the ERASE request and the SENSE_ERASE reply.
namespace eh {
constexpr u32 DRIVE_OFFSET = 0;  // u32
constexpr u32 UNIT_OFFSET = 4;   // u32
constexpr u32 DRIVE_COUNT = 8;   // u16
constexpr u32 UNIT_COUNT = 10;   // u16
constexpr u32 LENGTH = 12;       // u32
constexpr u32 HEADER = 16;       // u32
constexpr u32 DRIVES_AT = ERASE_HEADER_SIZE;
constexpr u32 UNITS_AT = DRIVES_AT + 2 * ERASE_DRIVES;
static_assert(UNITS_AT + 2 * ERASE_UNITS == ERASE_SENSE_SIZE);
}  // namespace eh

struct erase_globals {
  std::atomic<u8> erase_needed{0};
  u8 EraseRetry = ERASE_RETRIES;
  u32 EraseRetryInterval = 0;
  u32 last_save = 0;
  bool saved_once = false;
  // The serial number of the drive each erase was started on (or, after a restart, of the drive
  // the saved record names in its device table).
  std::array<std::array<u8, IDENTITY_BYTES>, ERASE_DRIVES> identity{};
  std::array<bool, ERASE_DRIVES> identity_known{};
};
erase_globals G;

u16 state_of(u16 w) { return w & ERASE_STATE_MASK; }
u16 pass_of(u16 w) { return (w & ERASE_PASS_MASK) >> ERASE_PASS_SHIFT; }
u16 pattern_of(u16 w) { return (w & ERASE_PATTERN_MASK) >> ERASE_PATTERN_SHIFT; }
u16 percent_of(u16 w) { return (w & ERASE_PERCENT_MASK) >> ERASE_PERCENT_SHIFT; }
u16 with_percent(u16 w, u32 p) {
  return static_cast<u16>((w & ~ERASE_PERCENT_MASK) | ((p << ERASE_PERCENT_SHIFT) & ERASE_PERCENT_MASK));
}
u16 passes_of(u16 w) {
  const u16 p = pattern_of(w);
  return p == 2 ? 2 : p == 3 ? 3 : 1;
}
bool running_or_queued(u16 w) {
  return state_of(w) == ERASE_STATE_QUEUED || state_of(w) == ERASE_STATE_RUNNING;
}

drive_parms* record_of(u32 d) { return d < ERASE_DRIVES ? drive_record(d) : nullptr; }
bool present(u32 d) {
  const drive_parms* p = record_of(d);
  return p && p->drive_present;
}
bool in_any_unit(u32 d) {
  return drive_in_unit(d, RIS_ANY_UNIT) || drive_in_old_unit(d, RIS_ANY_UNIT);
}

void store_drive_word(u32 d) { erase_store_drive_word(d); }
void store_unit_word(u32 u) {
  mrv_guard lock;
  for (u8* ld : {get_current_logical_data(u), get_old_logical_data(u)})
    if (ld) zbytes::put_le16(ld + ris_ld::erase::offset, erase_progress_logical[u].status);
}

void remember_identity(u32 d) {
  const drive_parms* p = record_of(d);
  if (!p) return;
  std::memcpy(G.identity[d].data(), p->serial_number, IDENTITY_BYTES);
  G.identity_known[d] = true;
}
// The drive in slot d is the one its erase was started on and belongs to no unit.
bool same_free_drive(u32 d) {
  const drive_parms* p = record_of(d);
  if (!p || !p->drive_present || in_any_unit(d)) return false;
  return !G.identity_known[d] ||
         std::memcmp(G.identity[d].data(), p->serial_number, IDENTITY_BYTES) == 0;
}

u64 capacity_of(u32 d) {
  const drive_parms* p = record_of(d);
  if (!p) return 0;
  const u64 blocks = p->blocks;
  if (!in_any_unit(d)) return blocks;
  return blocks > MEMBER_RESERVE_BLOCKS ? blocks - MEMBER_RESERVE_BLOCKS : 0;
}

// The LEDs are recomputed by the background pass.
void leds(u32) { update_drive_leds_in_background(); }

// One chunk of the controller's overwrite; returns false when the write failed.
bool write_chunk(u32 d, logical_request* L, void* buffer, bool* failed) {
  erase_progress& e = erase_progress_physical[d];
  const u64 cap = capacity_of(d);
  if (e.position > cap) e.position = cap;
  const u32 n = static_cast<u32>(std::min<u64>(ERASE_CHUNK_BLOCKS, cap - e.position));
  u8 status = 0;
  if (n != 0) {
    std::memset(buffer, 0, u64{n} * BLOCK_BYTES);
    L->physical_count = 1;
    physical_request* p = get_physical_from_logical(L);
    status = ic_wait_command(d, L, p, hw::SCSI_WRITE_16, 0, buffer, n * BLOCK_BYTES, e.position);
    finished_with_physical(L);
  }
  mrv_guard lock;
  if (state_of(e.status) != ERASE_STATE_RUNNING) return true;  // aborted meanwhile
  if (n != 0 && !ic_ok(status)) {
    UART_Print(0, "PHYSICAL ERASE ERROR");
    *failed = true;
    if (G.EraseRetry == 0) {
      e.status = static_cast<u16>((e.status & ERASE_FAIL_WHEN_DONE) | ERASE_WORD_WRITE_ERROR);
      store_drive_word(d);
      configure_drive_cache(d, nullptr);
      leds(d);
      UART_Print(0, "FAILED: D%03u Physical drive erase\n", d);
    }
    return false;
  }
  e.position += n;
  if (e.position < cap) {
    e.status = with_percent(e.status, static_cast<u32>(e.position * PERCENT_MAX / cap));
  } else if (pass_of(e.status) + 1u < passes_of(e.status)) {
    e.position = 0;
    e.status = static_cast<u16>((e.status & ~ERASE_PASS_MASK) |
                                ((pass_of(e.status) + 1u) << ERASE_PASS_SHIFT));
    save_ris_needed = 1;
  } else {
    e.status = static_cast<u16>((e.status & ERASE_REQUEST_KEEP & ~ERASE_PASS_MASK) |
                                (e.status & ERASE_PASS_MASK) | ERASE_WORD_COMPLETE);
    store_drive_word(d);
    configure_drive_cache(d, nullptr);
    if (e.status & ERASE_FAIL_WHEN_DONE) fail_drive(d, nullptr, FAIL_REASON_ERASED);
    leds(d);
    UART_Print(0, "D%03u Physical drive erase complete\n", d);
    save_ris_needed = 1;
  }
  store_drive_word(d);
  return true;
}

// The failure reason the failed-drive record of an erase carries.
constexpr u8 ERASE_RECORD_REASON = 128;

void start_drive(u32 d) {
  erase_progress& e = erase_progress_physical[d];
  {
    mrv_guard lock;
    e.position = 0;
    e.status = static_cast<u16>((e.status & (ERASE_FAIL_WHEN_DONE | ERASE_PATTERN_MASK)) |
                                ERASE_STATE_RUNNING);
    store_drive_word(d);
  }
  const drive_parms* p = record_of(d);
  // What the drive held goes: it carries the failed-drive record of its erase first.
  if (p && p->drive_present &&
      (sanitize_state_of(*p) == SANITIZE_NONE || sanitize_state_of(*p) == SANITIZE_FAILED))
    (void)diag_drive.save_failed_drive_acl_data(d, ERASE_RECORD_REASON, nullptr);
  if (p && p->drive_present && (sanitize_state_of(*p) == SANITIZE_NONE)) configure_drive_cache(d, nullptr);
  leds(d);
  UART_Print(0, "Erase starting on D%03u\n", d);
}

}  // namespace

// ---- queries ----------------------------------------------------------------------------------

bool is_erase_needed() { return (G.erase_needed.load() & 1) != 0; }
void erase_set_needed() { G.erase_needed.fetch_or(1); }

u8 is_drive_sanitizing(u32 drive) {
  const drive_parms* p = record_of(drive);
  // The background task asks while a hot-plug identification resets the record's probe fields.
  if (!p || non_disk_present_of(*p)) return 0;
  const u8 state = sanitize_state_of(*p);
  return state >= 1 && state <= 254 ? 1 : 0;
}

bool is_sanitize_in_progress() {
  for (u32 d = 0; d < ERASE_DRIVES; ++d)
    if (is_drive_sanitizing(d)) return true;
  return false;
}

bool drive_being_erased(u32 drive) {
  if (drive >= ERASE_DRIVES) return false;
  if (state_of(erase_progress_physical[drive].status) == ERASE_STATE_RUNNING) return true;
  for (u32 u = 0; u < ERASE_UNITS; ++u) {
    if (state_of(erase_progress_logical[u].status) != ERASE_STATE_RUNNING) continue;
    if (ris_unit_volume_state(u) == VOLUME_STATE_FAILED) continue;
    if (drive_in_unit(drive, u) || drive_in_old_unit(drive, u)) return true;
  }
  return false;
}

u8 erase_pending(u32 unit) {
  if (unit >= ERASE_UNITS) {
    for (u32 u = 0; u < ERASE_UNITS; ++u)
      if (running_or_queued(erase_progress_logical[u].status)) return 1;
    return 0;
  }
  return running_or_queued(erase_progress_logical[unit].status) ? 1 : 0;
}

bool erase_kcq_sanitize_failed(u8 key, u8 asc, u8 ascq) {
  return key == 0x03 && asc == 0x31 && ascq == 0x03;
}

u16 erase_adjust_percent_complete(u16 w) {
  const u16 pct = percent_of(w);
  const u16 pattern = pattern_of(w);
  if (state_of(w) <= ERASE_STATE_QUEUED || pct > PERCENT_MAX || (pattern != 2 && pattern != 3))
    return w;
  const u32 overall = (u32{pass_of(w)} * PERCENT_MAX + pct) * PERCENT_MAX / (pattern * 100u);
  return with_percent(w, overall);
}

// ---- the background step ----------------------------------------------------------------------

void erase(u32 now) {
  bool work_done = false;
  bool write_failed = false;
  if (now >= G.EraseRetryInterval) {
    logical_request* L = alloc_logical_request();
    mem_block_desc* desc = nullptr;
    void* buffer = L ? XRRAM_Alloc(ERASE_CHUNK_BLOCKS, &desc, 1) : nullptr;
    if (L && buffer) {
      L->request_type = LREQ_TYPE_ERASE;
      L->priority = ERASE_PRIORITY;
      L->unit = RIS_ANY_UNIT;
      for (u32 d = 0; d < ERASE_DRIVES; ++d) {
        const u16 w = erase_progress_physical[d].status;
        const drive_parms* s = record_of(d);
        if (s && sanitize_state_of(*s) != SANITIZE_NONE && state_of(w) != ERASE_STATE_RUNNING) {
          // Found sanitizing by the I/O path, or left in the drive's failure state.
          erase_sanitize_step(d, now);
          work_done = true;
          continue;
        }
        if (state_of(w) == ERASE_STATE_QUEUED) start_drive(d);
        if (state_of(erase_progress_physical[d].status) != ERASE_STATE_RUNNING) continue;
        const drive_parms* p = record_of(d);
        if (p && sanitize_state_of(*p) != SANITIZE_NONE) {
          erase_sanitize_step(d, now);
          work_done = true;
          continue;
        }
        if (!same_free_drive(d)) {
          // Another drive sits in the slot now, or the drive joined a unit: not ours to wipe.
          erase_abort(RIS_ANY_UNIT, d, ERASE_REASON_RECONFIGURED);
          continue;
        }
        (void)write_chunk(d, L, buffer, &write_failed);
        work_done = true;
      }
    }
    if (buffer) XRRAM_Free(desc);
    if (L) free_logical_request(L);

    if (!work_done) {
      G.erase_needed.fetch_and(static_cast<u8>(~1u));
      G.EraseRetry = ERASE_RETRIES;
      G.EraseRetryInterval = 0;
    } else if (write_failed) {
      G.EraseRetryInterval = now + RETRY_BASE_TICKS - RETRY_STEP_TICKS * G.EraseRetry;
      UART_Print(0, "; ERASE RETRY = %u\n", static_cast<u32>(G.EraseRetry));
      if (G.EraseRetry != 0) --G.EraseRetry;
    } else {
      G.EraseRetry = ERASE_RETRIES;
    }
  }
  const bool recent = G.saved_once && now - G.last_save < RIS_SAVE_INTERVAL_TICKS;
  if (!(is_erase_needed() && recent) && ris_loaded()) {
    save_ris();
    G.last_save = now;
    G.saved_once = true;
  }
}

// ---- restart and abort ------------------------------------------------------------------------

void erase_restart() {
  G.EraseRetryInterval = 0;
  G.EraseRetry = ERASE_RETRIES;
  ris_record* r = ris_current();
  if (!r) return;
  const ris_rec_view v = ris_view_of(r);
  bool any = false;
  for (u32 u = 0; u < ERASE_UNITS; ++u) {
    const bool old = ris_expand_pending(u);
    const u8* ld = old ? get_old_logical_data(u) : get_current_logical_data(u);
    erase_progress& e = erase_progress_logical[u];
    if (!ld_unit_used(ld)) {
      e = {};
      store_unit_word(u);
      continue;
    }
    e.status = zbytes::le16(ld + ris_ld::erase::offset);
    if (!running_or_queued(e.status)) continue;
    const ris_ld_cview c{ld};
    const u64 strip = std::max<u64>(c.get<ris_ld::distribution_factor>(), 1);
    const u64 at = c.get<ris_ld::blocks_on_volume>() * percent_of(e.status) / PERCENT_MAX;
    e.position = at / strip * strip;
    G.erase_needed.fetch_or(1);
    UART_Print(0, "Resuming erase on U%02u\n", u);
    any = true;
  }
  for (u32 d = 0; d < ERASE_DRIVES; ++d) {
    if (is_drive_sanitizing(d)) continue;
    erase_progress& e = erase_progress_physical[d];
    const u16 w = v.get<ris_disk::erase>(d);
    const bool had_identity = G.identity_known[d] && e.status == w;
    e.status = w;
    if (running_or_queued(w)) {
      // The drive this erase belongs to: the one the saved record names for the slot.
      if (!had_identity) {
        const ris_device_view dev = ris_device(v, d);
        if (dev.get<ris_dev::flags>() & ris_dev::FLAG_PRESENT) {
          std::memcpy(G.identity[d].data(), dev.at<ris_dev::identity>(), IDENTITY_BYTES);
          G.identity_known[d] = true;
        }
      }
      const u64 at = capacity_of(d) * percent_of(w) / PERCENT_MAX;
      e.position = at / ERASE_CHUNK_BLOCKS * ERASE_CHUNK_BLOCKS;
      G.erase_needed.fetch_or(1);
      UART_Print(0, "Resuming erase on D%03u\n", d);
      if (present(d) && same_free_drive(d)) drive_go_offline(d, OFFLINE_REASON_ERASE);
      any = true;
    } else if (state_of(w) == ERASE_STATE_COMPLETE && present(d)) {
      drive_go_offline(d, OFFLINE_REASON_ERASE);
    }
  }
  if (any) update_drive_leds_in_background();
}

void erase_abort(u32 unit, u32 drive, u32 reason) {
  const bool is_unit = drive >= ERASE_DRIVES;
  if (is_unit && unit >= ERASE_UNITS) return;
  erase_progress& e = is_unit ? erase_progress_logical[unit] : erase_progress_physical[drive];
  bool online = false;
  {
    mrv_guard lock;
    if (state_of(e.status) == ERASE_STATE_NONE) return;
    if (!is_unit && is_drive_sanitizing(drive)) {
      UART_Print(0, "Cannot abort sanitize on D%03u\n", drive);
      return;
    }
    const bool complete = state_of(e.status) == ERASE_STATE_COMPLETE;
    if (!complete) e.status = with_percent(e.status, reason);
    if (reason == ERASE_REASON_CLEARED || reason == ERASE_REASON_RECONFIGURED) {
      if (is_unit)
        UART_Print(0, "Erase state cleared (reason %u), U%02u\n", reason, unit);
      else
        UART_Print(0, "Erase state cleared (reason %u), D%03u\n", reason, drive);
      e.status = static_cast<u16>(e.status & ~ERASE_STATE_MASK);
      online = !is_unit;
    } else if (!complete) {
      if (is_unit)
        UART_Print(0, "FAILED: Erase (reason %u), U%02u\n", reason, unit);
      else
        UART_Print(0, "FAILED: Erase (reason %u), D%03u\n", reason, drive);
      e.status = static_cast<u16>((e.status & ~ERASE_STATE_MASK) | ERASE_STATE_FAILED);
    }
    if (is_unit)
      store_unit_word(unit);
    else
      store_drive_word(drive);
  }
  if (online && present(drive)) drive_go_online(drive);
  if (!is_unit) G.identity_known[drive] = false;
}

// ---- the host's commands ----------------------------------------------------------------------

u32 bmic_erase_sense(logical_request* L) {
  std::array<u8, ERASE_SENSE_SIZE> r{};
  zbytes::put_le32(r.data() + eh::DRIVE_OFFSET, eh::DRIVES_AT);
  zbytes::put_le32(r.data() + eh::UNIT_OFFSET, eh::UNITS_AT);
  zbytes::put_le16(r.data() + eh::DRIVE_COUNT, ERASE_DRIVES);
  zbytes::put_le16(r.data() + eh::UNIT_COUNT, ERASE_UNITS);
  zbytes::put_le32(r.data() + eh::LENGTH, ERASE_SENSE_SIZE);
  zbytes::put_le32(r.data() + eh::HEADER, ERASE_HEADER_SIZE);
  for (u32 d = 0; d < ERASE_DRIVES; ++d) {
    const u16 w = erase_progress_physical[d].status;
    zbytes::put_le16(r.data() + eh::DRIVES_AT + 2 * d,
                     is_drive_sanitizing(d) ? w : erase_adjust_percent_complete(w));
  }
  bmic_send_reply(L, r.data(), ERASE_SENSE_SIZE);
  return 1;
}

namespace {

// One drive entry of ERASE; returns false with the status set at the first refusal.
bool invoke_drive(u32 d, u16 req, u8* status) {
  erase_progress& e = erase_progress_physical[d];
  const u16 action = req & REQ_ACTION_MASK;
  drive_parms* p = record_of(d);
  const bool sanitize = (req & ERASE_SANITIZE) != 0;
  if (action == REQ_START) {
    if (sanitize) {
      const u16 kind = req & REQ_SANITIZE_KIND_MASK;
      const u8 support = p ? p->sanitize_capabilities : 0;
      const bool none = support & SANITIZE_SUPPORT_NONE;
      if (kind == REQ_SANITIZE_KIND_MASK) {
        sob_error("Bad sanitize type selected (%02X)\n", kind);
        *status = BMIC_STATUS_INVALID;
        return false;
      }
      const struct {
        u16 kind;
        u8 bit;
        const char* what;
      } kinds[] = {{REQ_SANITIZE_BLOCK, SANITIZE_SUPPORT_BLOCK, "block erase"},
                   {REQ_SANITIZE_OVERWRITE, SANITIZE_SUPPORT_OVERWRITE, "overwrite"},
                   {REQ_SANITIZE_CRYPTO, SANITIZE_SUPPORT_CRYPTO, "crypto erase"}};
      for (const auto& k : kinds) {
        if (k.kind == kind && (none || !(support & k.bit))) {
          sob_error("D%03u does not support %s sanitize\n", d, k.what);
          *status = BMIC_STATUS_INVALID;
          return false;
        }
      }
    }
    if (is_drive_sanitizing(d)) {
      sob_error("D%03u already running sanitize\n", d);
      *status = BMIC_STATUS_INVALID;
      return false;
    }
    if (in_any_unit(d)) {
      sob_error("Erase not allowed to configured drive, D%03u\n", d);
      *status = BMIC_STATUS_INVALID;
      return false;
    }
    if (!present(d)) {
      e.status = static_cast<u16>(req | ERASE_WORD_FAILED);
      store_drive_word(d);
      sob_error("Can't start erase on failed physical drive D%03u\n", d);
      *status = BMIC_STATUS_INVALID;
      return false;
    }
    if (sanitize) {
      const u16 kind = req & REQ_SANITIZE_KIND_MASK;
      const u8 k = kind == REQ_SANITIZE_BLOCK       ? SANITIZE_BLOCK_ERASE
                   : kind == REQ_SANITIZE_OVERWRITE ? SANITIZE_OVERWRITE
                                                    : SANITIZE_CRYPTO_ERASE;
      remember_identity(d);
      const u8 s = erase_start_sanitize(d, req, k);
      if (!ic_ok(s)) {
        *status = BMIC_STATUS_INVALID;
        return false;
      }
      *status = s;
      return true;
    }
    {
      mrv_guard lock;
      e.status = static_cast<u16>((req & ERASE_REQUEST_KEEP) | ERASE_STATE_QUEUED);
      e.position = 0;
      remember_identity(d);
      store_drive_word(d);
    }
    UART_Print(0, "Erase queued, physical drive D%03u\n", d);
    G.erase_needed.fetch_or(1);
    save_ris();
    drive_go_offline(d, OFFLINE_REASON_ERASE);
    return true;
  }
  if (action == REQ_ABORT) {
    if (is_drive_sanitizing(d)) {
      sob_error("D%03u already running sanitize -- cannot abort\n", d);
      *status = BMIC_STATUS_INVALID;
      return false;
    }
    {
      mrv_guard lock;
      if (running_or_queued(e.status)) {
        UART_Print(0, "Erase aborted by host, physical drive D%03u re-enabled\n", d);
        e.status = static_cast<u16>((req & ERASE_REQUEST_KEEP) | ERASE_WORD_ABORTED);
      } else if (e.status != 0) {
        UART_Print(0, "Erase status cleared by host, physical drive D%03u re-enabled\n", d);
        e.status = static_cast<u16>(req & ERASE_REQUEST_KEEP);
      }
      store_drive_word(d);
    }
    G.identity_known[d] = false;
    if (present(d)) drive_go_online(d);
    update_drive_leds_in_background();
    if (!configured(d)) save_ris();
  }
  return true;
}

}  // namespace

u32 bmic_erase_invoke(logical_request* L) {
  background_suspend();
  const u64 host = scsi_host_buffer_size(L);
  const u32 size = static_cast<u32>(std::min<u64>(host, HOST_BUFFER_MAX));
  std::vector<u8> b(size, 0);
  const u32 got = size ? scsi_copy_from_host(L, b.data(), size) : 0;
  u8 status = BMIC_STATUS_OK;
  const auto refused = [&status](u32) { status = BMIC_STATUS_INVALID; };
  if (got <= ERASE_HEADER_SIZE) {
    refused(sob_error("buffer from host is too small (%u <= %u)\n", got, ERASE_HEADER_SIZE));
  } else {
    const u32 drive_at = zbytes::le32(b.data() + eh::DRIVE_OFFSET);
    const u32 unit_at = zbytes::le32(b.data() + eh::UNIT_OFFSET);
    const u32 drives = zbytes::le16(b.data() + eh::DRIVE_COUNT);
    const u32 units = zbytes::le16(b.data() + eh::UNIT_COUNT);
    // 64-bit sums: offsets near 2^32 must not wrap into the buffer.
    const auto fits = [&](u32 at, u32 n) { return u64{at} + 2ull * n <= got; };
    if (drives > ERASE_DRIVES) {
      refused(sob_error("max phys devices invalid (%u > %u)\n", drives, ERASE_DRIVES));
    } else if (!fits(drive_at, drives)) {
      refused(sob_error("offset to PDES array + max physical devices index bigger than buffer (idx=%u, "
             "buff_sz=%u)\n",
             drive_at + drives, got));
    } else if (units > ERASE_UNITS) {
      refused(sob_error("max logical devices invalid (%u > %u)\n", units, ERASE_UNITS));
    } else if (!fits(unit_at, units)) {
      refused(sob_error("offset to LDES array + max logical devices index bigger than buffer (idx=%u, "
             "buff_sz=%u)\n",
             unit_at + units, got));
    } else {
      std::array<u16, ERASE_DRIVES> dw{};
      if (drive_at != 0)
        for (u32 d = 0; d < drives; ++d) dw[d] = zbytes::le16(b.data() + drive_at + 2 * d);
      bool unit_words = false;
      for (u32 u = 0; u < units; ++u) unit_words |= zbytes::le16(b.data() + unit_at + 2 * u) != 0;
      if (unit_words) {
        refused(sob_error("logical unit erase is not supported by this FW\n"));
      } else {
        for (u32 d = 0; d < drives; ++d) {
          if (dw[d] == 0) continue;
          if (!invoke_drive(d, dw[d], &status)) break;
        }
      }
    }
  }
  L->status = status;
  background_resume();
  return 1;
}

// ---- the console ------------------------------------------------------------------------------

int erase_cli_handler(int argc, char** argv) {
  int pattern = -1;
  long drive = -1, unit = -1;
  for (int i = 1; i < argc; ++i) {
    const char* t = argv[i];
    if (std::strncmp(t, "pattern=", 8) == 0) pattern = static_cast<int>(std::strtol(t + 8, nullptr, 0));
    else if (std::strncmp(t, "pdrive=", 7) == 0) drive = std::strtol(t + 7, nullptr, 0);
    else if (std::strncmp(t, "unit=", 5) == 0) unit = std::strtol(t + 5, nullptr, 0);
  }
  if (pattern < 0 || pattern > 7 || (drive < 0) == (unit < 0)) {
    UART_Print(0, "   Usage:  test erase pattern=<pattern> {pdrive=<pdrive#> | unit=<unit#>}\n");
    return -1;
  }
  const u16 word = static_cast<u16>(pattern * 32 + ERASE_STATE_QUEUED);
  if (drive >= 0) {
    const u32 d = static_cast<u32>(drive);
    if (d >= ERASE_DRIVES || !present(d)) {
      UART_Print(0, "   Invalid drive number D%03u\n", d);
      return -1;
    }
    // An online member or spare must never be overwritten from the console either.
    if (in_any_unit(d)) {
      UART_Print(0, "Erase not allowed to configured drive, D%03u\n", d);
      return -1;
    }
    {
      mrv_guard lock;
      erase_progress_physical[d].position = 0;
      erase_progress_physical[d].status = word;
      remember_identity(d);
      store_drive_word(d);
    }
    drive_go_offline(d, OFFLINE_REASON_ERASE);
  } else {
    const u32 u = static_cast<u32>(unit);
    if (u >= ERASE_UNITS || ris_unit_volume_state(u) == VOLUME_STATE_UNUSED) {
      UART_Print(0, "   Invalid unit number U%02u\n", u);
      return -1;
    }
    erase_progress_logical[u].position = 0;
    erase_progress_logical[u].status = word;
    store_unit_word(u);
  }
  G.erase_needed.fetch_or(1);
  UART_Print(0, "   Note this CLI command doesn't (yet) exercise the BMIC Erase command.\n");
  return 0;
}

namespace {
int cli_test_erase(int argc, char** argv) {
  if (cli_runtime.cli_check_invalid_mode && cli_runtime.cli_check_invalid_mode()) return -1;
  return erase_cli_handler(argc, argv);
}
}  // namespace

void erase_cli_init() {
  cli_runtime.cli_register("test", nullptr, "erase", cli_test_erase, "Test Erase");
}

void erase_reset_state() {
  erase_sanitize_reset_state();
  std::fill(std::begin(erase_progress_physical), std::end(erase_progress_physical), erase_progress{});
  std::fill(std::begin(erase_progress_logical), std::end(erase_progress_logical), erase_progress{});
  G.erase_needed = 0;
  G.EraseRetry = ERASE_RETRIES;
  G.EraseRetryInterval = 0;
  G.last_save = 0;
  G.saved_once = false;
  G.identity = {};
  G.identity_known = {};
}

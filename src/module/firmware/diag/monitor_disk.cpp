// The monitor-and-performance block on the drives: building it from a group's saved copies and
// error logs, writing it, reading it back and taking the slots that belong to each drive; and the
// background task's identity refresh and save.
#include "firmware/diag/monitor_disk.h"

#include <algorithm>
#include <cstring>

#include "firmware/diag/monitor_params.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/io/heartbeat.h"
#include "firmware/io/ris_entry.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"

using namespace mp_disk;

namespace {

constexpr char SIGNATURE[] = "VORNIKA ";
constexpr u32 SIGNATURE_BYTES = 8;
constexpr u16 VERSION_MIN = 100, VERSION_MAX = 199;
constexpr u16 VERSION_WITH_CRC = 100;      // above: the first CRC is checked
constexpr u16 VERSION_WITH_SECOND = 114;   // above: the second area and its CRC
constexpr u16 VERSION_SMART_MERGE = 104;   // below: a zero working smart_errors clears it
constexpr u32 SERIAL_BYTES = 20;
constexpr u32 SLOT_PARAMETERS = 32;        // parameters 0 to 31 travel in a slot
constexpr u32 P_SERIAL = 0, P_FIRMWARE = 1, P_MODEL = 2, P_SERVICE_MINUTES = 3,
              P_SPIN_UP_CYCLES = 11, P_SLOW_SPIN_UP = 29, P_SMART_ERRORS = 31,
              P_MARKED_BAD_BLOCKS = 32;
constexpr u16 SLOW_SPIN_UP_MIN = 50;         // above: a spin-up worth counting
constexpr u8 HOT_PLUG_REFRESH_DELAY = 6;     // heartbeat steps before the next analysis
constexpr u32 ALL_DRIVES = 32;
constexpr u8 TRANSFER_GOOD_MAX = 2;
constexpr u8 ONE_COPY = 1;
constexpr u32 INQUIRY_MODEL_AT = 8, INQUIRY_MODEL_BYTES = 24;

u32 monitor_sector() { return reserved_sector(reserved_place::monitor_perf); }

// What each drive's block on the drive holds, as far as this controller knows (it read or wrote
// it): the CRCs of the slots and of the second area, and the serial number of the drive it is on.
// A pass saves a drive's block only when what it would write differs. Kept under the global lock
// (discovery, a host command and the background task read and write blocks).
struct on_disk {
  bool known;
  u32 slots_crc, second_crc;
  char serial[DRIVE_SERIAL_LENGTH];
};
on_disk on_disk_blocks[DRIVE_PARAMS_COUNT];

on_disk content_of(const u8* b, u32 d) {
  on_disk c{};
  c.known = true;
  c.slots_crc = crc32(b + SLOTS_AT, SECOND_CRC_AT - SLOTS_AT);
  c.second_crc = crc32(b + SECOND_AREA_AT, SECOND_AREA_END - SECOND_AREA_AT);
  std::memcpy(c.serial, drive_params[d].serial_number, sizeof c.serial);
  return c;
}

bool same_content(const on_disk& a, const on_disk& b) {
  return a.known && b.known && a.slots_crc == b.slots_crc && a.second_crc == b.second_crc &&
         std::memcmp(a.serial, b.serial, sizeof a.serial) == 0;
}

// Numbers of a copy between the store's little-endian form and the block's big-endian form.
void swap_numbers(u8* copy, u32 parameters, bool to_big) {
  for (u32 p = 0; p < parameters; ++p) {
    const u32 size = mp_size_of(p), at = mp_offset[p];
    if (!size || at == MP_NOT_KEPT || mp_is_bytes(p)) continue;
    u8* f = copy + at;
    switch (size) {
      case 2:
        to_big ? zbytes::put_be16(f, zbytes::le16(f)) : zbytes::put_le16(f, zbytes::be16(f));
        break;
      case 4:
        to_big ? zbytes::put_be32(f, zbytes::le32(f)) : zbytes::put_le32(f, zbytes::be32(f));
        break;
      case 8:
        to_big ? zbytes::put_be64(f, zbytes::le64(f)) : zbytes::put_le64(f, zbytes::be64(f));
        break;
      default:
        break;
    }
  }
}

// An error-log entry's multi-byte fields (block, reference time, additional info).
void entry_to_big(u8* e) {
  zbytes::put_be32(e + 8, zbytes::le32(e + 8));
  zbytes::put_be32(e + 12, zbytes::le32(e + 12));
  zbytes::put_be16(e + 16, zbytes::le16(e + 16));
}
void entry_to_little(u8* e) {
  zbytes::put_le32(e + 8, zbytes::be32(e + 8));
  zbytes::put_le32(e + 12, zbytes::be32(e + 12));
  zbytes::put_le16(e + 16, zbytes::be16(e + 16));
}

// A logical request, its drive request and a transfer buffer for one block, freed at scope end.
struct transfer {
  mem_block_desc* desc = nullptr;
  u8* bytes = nullptr;
  logical_request* logical = nullptr;
  physical_request* physical = nullptr;
  bool take() {
    void* p = XRRAM_Alloc(SECTORS, &desc, 1);
    if (!p) {
      desc = nullptr;
      return false;
    }
    bytes = static_cast<u8*>(p);
    std::memset(bytes, 0, BLOCK_BYTES);
    logical = alloc_logical_request();
    physical = logical ? alloc_or_get_physical_request(logical) : nullptr;
    return physical != nullptr;
  }
  ~transfer() {
    if (logical) {
      finished_with_physical(logical);
      free_logical_request(logical);
    }
    if (desc) XRRAM_Free(desc);
  }
};

bool present(u32 d) { return d < DRIVE_PARAMS_COUNT && drive_params[d].drive_present != 0; }

const u8* drive_serial(u32 d) { return reinterpret_cast<const u8*>(drive_params[d].serial_number); }

// The slots and the second area of writer's block (the header is sealed apart).
void build_block(u8* b, u32 writer) {
  std::memset(b, 0, BLOCK_BYTES);
  const u32 base = writer / GROUP * GROUP;
  for (u32 k = 0; k < GROUP; ++k) {
    const u32 d = base + k;
    u8 copies[2][MP_COPY_SIZE];
    mp_copies_out(d, copies);
    u8* slot = b + SLOTS_AT + k * SLOT_BYTES;
    zbytes::put_be32(b + SECOND_AREA_AT + k * SECOND_AREA_ROW,
                     zbytes::le32(copies[MP_SAVED] + mp_offset[P_MARKED_BAD_BLOCKS]));
    swap_numbers(copies[MP_SAVED], SLOT_PARAMETERS, true);
    std::memcpy(slot, copies[MP_SAVED], SLOT_COPY_BYTES);
    mrv_guard lock;  // the error history writes the ring under the global lock
    const drive_error_log& log = drive_params[d].error_log;
    slot[SLOT_NEXT_ENTRY] = log.error_param_offset;
    zbytes::put_be32(slot + SLOT_ERRORS_LOGGED, log.errors_logged);
    std::memcpy(slot + SLOT_ENTRIES, log.entries, sizeof log.entries);
    for (u32 e = 0; e < DRIVE_ERROR_LOG_ENTRIES; ++e)
      entry_to_big(slot + SLOT_ENTRIES + e * sizeof(drive_error_log_entry));
  }
}

// The header of a built block: the writer's next save count and the two CRCs.
void seal_block(u8* b, u32 writer) {
  std::memcpy(b + SIGNATURE_AT, SIGNATURE, SIGNATURE_BYTES);
  zbytes::put_be16(b + VERSION_AT, VERSION_WRITTEN);
  zbytes::put_be16(b + SECTORS_AT, static_cast<u16>(SECTORS));
  zbytes::put_be32(b + SAVES_AT, ++drive_params[writer].monitor_saves);
  zbytes::put_be32(b + SECOND_CRC_AT, crc32(b + SECOND_AREA_AT, SECOND_AREA_END - SECOND_AREA_AT));
  zbytes::put_be32(b + CRC_AT, crc32(b + SIGNATURE_AT, SECOND_CRC_AT - SIGNATURE_AT));
}

bool block_valid(const u8* b, u8 status) {
  if (status > TRANSFER_GOOD_MAX) return false;
  if (std::memcmp(b + SIGNATURE_AT, SIGNATURE, SIGNATURE_BYTES) != 0) return false;
  const u16 version = zbytes::be16(b + VERSION_AT);
  if (version < VERSION_MIN || version > VERSION_MAX) return false;
  if (version > VERSION_WITH_CRC &&
      zbytes::be32(b + CRC_AT) != crc32(b + SIGNATURE_AT, SECOND_CRC_AT - SIGNATURE_AT))
    return false;
  if (version > VERSION_WITH_SECOND &&
      zbytes::be32(b + SECOND_CRC_AT) !=
          crc32(b + SECOND_AREA_AT, SECOND_AREA_END - SECOND_AREA_AT))
    return false;
  return true;
}

u32 service_minutes_of(const u8* copy) { return zbytes::le32(copy + mp_offset[P_SERVICE_MINUTES]); }

// Loads slot `k` of the block into drive t's saved copy and error log.
void load_slot(const u8* b, u32 k, u32 t, bool for_all) {
  const u16 version = zbytes::be16(b + VERSION_AT);
  const u8* slot = b + SLOTS_AT + k * SLOT_BYTES;
  u8 copies[2][MP_COPY_SIZE];
  mp_copies_out(t, copies);
  u8* saved = copies[MP_SAVED];
  u8* working = copies[MP_WORKING];
  const u32 smart_at = mp_offset[P_SMART_ERRORS];
  const u32 working_smart = zbytes::le32(working + smart_at);
  std::memset(saved, 0, MP_COPY_SIZE);
  std::memcpy(saved, slot, SLOT_COPY_BYTES);
  swap_numbers(saved, SLOT_PARAMETERS, false);
  const u32 marked = version > VERSION_WITH_SECOND
                         ? zbytes::be32(b + SECOND_AREA_AT + k * SECOND_AREA_ROW)
                         : 0;
  zbytes::put_le32(saved + mp_offset[P_MARKED_BAD_BLOCKS], marked);
  // The parameters the drive cannot report stay all ones; the identity goes to the working copy.
  for (u32 p = 0; p < MP_PARAMETERS; ++p) {
    const u16 control = mp_default_control[p];
    const u32 size = control & MP_CTL_SIZE_MASK;
    if (!(control & MP_CTL_NOT_AVAILABLE) || !size || mp_offset[p] == MP_NOT_KEPT ||
        (control & MP_CTL_BYTE_ARRAY))
      continue;
    std::memset(saved + mp_offset[p], 0xFF, size);
    std::memset(working + mp_offset[p], 0xFF, size);
  }
  for (u32 p : {P_SERIAL, P_MODEL})
    std::memcpy(working + mp_offset[p], saved + mp_offset[p], mp_size_of(p));
  const u32 saved_smart = zbytes::le32(saved + smart_at);
  if (version < VERSION_SMART_MERGE) {
    if (working_smart == 0) zbytes::put_le32(saved + smart_at, 0);
  } else if (for_all) {
    zbytes::put_le32(saved + smart_at, saved_smart + working_smart);
  } else {
    const u32 larger = std::max(saved_smart, working_smart);
    zbytes::put_le32(saved + smart_at, larger);
    zbytes::put_le32(working + smart_at, larger);
  }
  mp_copies_in(t, copies);

  drive_parms& d = drive_params[t];
  for (u32 p = 0; p < MP_PARAMETERS; ++p)
    d.monitor_descriptors[p] = static_cast<u16>((d.monitor_descriptors[p] & MP_CTL_HOST_BITS &
                                                 ~MP_CTL_NOT_AVAILABLE) |
                                                mp_default_control[p]);
  d.monitor_saves = zbytes::be32(b + SAVES_AT);
  if (version > VERSION_WITH_CRC) {
    mrv_guard lock;
    drive_error_log& log = d.error_log;
    // The next-entry index comes from the disk: it is kept inside the ring.
    log.error_param_offset = static_cast<u8>(slot[SLOT_NEXT_ENTRY] % DRIVE_ERROR_LOG_ENTRIES);
    log.errors_logged = zbytes::be32(slot + SLOT_ERRORS_LOGGED);
    std::memcpy(log.entries, slot + SLOT_ENTRIES, sizeof log.entries);
    for (u32 e = 0; e < DRIVE_ERROR_LOG_ENTRIES; ++e)
      entry_to_little(reinterpret_cast<u8*>(&log.entries[e]));
  }
}

bool serial_equal(const u8* a, const u8* b) { return std::memcmp(a, b, SERIAL_BYTES) == 0; }
bool serial_empty(const u8* a) {
  return std::all_of(a, a + SERIAL_BYTES, [](u8 c) { return c == 0; });
}

// Among drives that hold the same saved serial number, the data stays with one: a present drive
// takes an absent one's copy when it served longer, and the other forgets the serial.
void settle_duplicates() {
  for (u32 a = 0; a < DRIVE_PARAMS_COUNT; ++a) {
    for (u32 b = a + 1; b < DRIVE_PARAMS_COUNT; ++b) {
      u8 ca[2][MP_COPY_SIZE], cb[2][MP_COPY_SIZE];
      mp_copies_out(a, ca);
      mp_copies_out(b, cb);
      const u8* sa = ca[MP_SAVED] + mp_offset[P_SERIAL];
      const u8* sb = cb[MP_SAVED] + mp_offset[P_SERIAL];
      if (serial_empty(sa) || !serial_equal(sa, sb)) continue;
      const u32 ma = service_minutes_of(ca[MP_SAVED]), mb = service_minutes_of(cb[MP_SAVED]);
      u32 keep = a, lose = b;
      if (present(a) != present(b)) {
        keep = present(a) ? a : b;
        lose = keep == a ? b : a;
        if ((keep == a ? mb : ma) > (keep == a ? ma : mb)) {
          u8(*from)[MP_COPY_SIZE] = keep == a ? cb : ca;
          u8(*to)[MP_COPY_SIZE] = keep == a ? ca : cb;
          std::memcpy(to[MP_SAVED], from[MP_SAVED], MP_COPY_SIZE);
          mp_copies_in(keep, to);
        }
      } else if (!present(a)) {
        keep = ma >= mb ? a : b;
        lose = keep == a ? b : a;
      } else {
        continue;  // two present drives with one serial: nothing to settle here
      }
      u8 cl[2][MP_COPY_SIZE];
      mp_copies_out(lose, cl);
      std::memset(cl[MP_SAVED] + mp_offset[P_SERIAL], 0, SERIAL_BYTES);
      mp_copies_in(lose, cl);
    }
  }
}

bool being_sanitized(u32 d) {
  return bkgnd_drive.is_drive_sanitizing && bkgnd_drive.is_drive_sanitizing(d) != 0;
}

void refresh_identity(u32 d) {
  if (!present(d)) return;
  const drive_parms& p = drive_params[d];
  u8 serial[SERIAL_BYTES] = {};
  std::memcpy(serial, p.serial_number, std::min<u32>(SERIAL_BYTES, DRIVE_SERIAL_LENGTH));
  u8 firmware[DRIVE_FW_VERSION_LENGTH] = {};
  std::memcpy(firmware, p.firmware_version, sizeof firmware);
  u8 model[40] = {};
  if (p.inquiry_valid)
    std::memcpy(model, p.inquiry_data + INQUIRY_MODEL_AT, INQUIRY_MODEL_BYTES);
  mp_set(d, P_SERIAL, true, 0, serial);
  mp_set(d, P_FIRMWARE, true, 0, firmware);
  mp_set(d, P_MODEL, true, 0, model);
}

// Identity parameters (categories 0 and 2) go from the working to the saved copy of each drive
// whose serial numbers differ, where the working copy holds something.
void take_new_identities() {
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    u8 c[2][MP_COPY_SIZE];
    mp_copies_out(d, c);
    if (serial_equal(c[MP_WORKING] + mp_offset[P_SERIAL], c[MP_SAVED] + mp_offset[P_SERIAL]) &&
        drive_params[d].global_spin_up_time == 0)
      continue;
    for (u32 p = 0; p < MP_PARAMETERS; ++p) {
      const u32 category = (mp_default_control[p] & MP_CTL_CATEGORY_MASK) >> 8;
      const u32 size = mp_size_of(p), at = mp_offset[p];
      if ((category != 0 && category != 2) || !size || at == MP_NOT_KEPT) continue;
      const u8* w = c[MP_WORKING] + at;
      if (mp_is_bytes(p) || std::any_of(w, w + size, [](u8 b) { return b != 0; }))
        std::memcpy(c[MP_SAVED] + at, w, size);
    }
    mp_copies_in(d, c);
  }
}

// The drive's serial number differs from the one its saved copy holds.
bool saved_serial_differs(u32 d) {
  u8 c[2][MP_COPY_SIZE];
  mp_copies_out(d, c);
  u8 serial[SERIAL_BYTES] = {};
  {
    mrv_guard lock;
    std::memcpy(serial, drive_params[d].serial_number,
                std::min<u32>(SERIAL_BYTES, DRIVE_SERIAL_LENGTH));
  }
  return !serial_equal(serial, c[MP_SAVED] + mp_offset[P_SERIAL]);
}

// A present drive whose saved smart_errors count is not zero (all ones, not available, counts)
// is marked for the background task's predictive-failure service.
void mark_predicted_failures(u32 only) {
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    if ((only != ALL_DRIVES && d != only) || !present(d)) continue;
    if (mp_get(d, P_SMART_ERRORS, 0) == 0) continue;
    mrv_guard lock;
    drive_parms& p = drive_params[d];
    p.predictive_failure_detected = 1;
    p.predictive_failure_save_tray_data = 1;
    predictive_failure_service_needed = 1;
  }
}

}  // namespace

void save_performance_data(u32 drive) {
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    if (drive != ALL_DRIVES && i != drive) continue;
    const drive_parms& p = drive_params[i];
    if (!p.drive_present || !is_device_raid_mode(i) || being_sanitized(i)) continue;
    if (i != drive && (spin_state(p) != DRIVE_SPINNING || !configured(i))) continue;
    transfer t;
    if (!t.take()) {
      sob_error("No memory\n");
      return;
    }
    build_block(t.bytes, i);
    const on_disk content = content_of(t.bytes, i);
    // A drive asked for by number is always written; a pass leaves a block that would not change.
    bool unchanged = false;
    {
      mrv_guard lock;
      unchanged = same_content(content, on_disk_blocks[i]);
    }
    if (drive == ALL_DRIVES && unchanged) {
      drive_params[i].errors_logged_since_last_mp_save = 0;
      continue;
    }
    seal_block(t.bytes, i);
    const u8 status =
        ris_io.metadata_write(i, monitor_sector(), BLOCK_BYTES, t.bytes, t.physical, t.logical,
                              ONE_COPY);
    if (status > TRANSFER_GOOD_MAX) UART_Print(0, "M&P save to D%03u failed: %u\n", i, status);
    {
      mrv_guard lock;
      on_disk_blocks[i] = status > TRANSFER_GOOD_MAX ? on_disk{} : content;
    }
    drive_params[i].errors_logged_since_last_mp_save = 0;
  }
}

void read_monitor_data(u32 source, u32 target) {
  if (!present(source)) return;
  transfer t;
  if (!t.take()) return;
  const u8 status = ris_io.metadata_read_wait(source, monitor_sector(), BLOCK_BYTES, t.bytes,
                                              t.physical, t.logical, ONE_COPY);
  const bool valid = block_valid(t.bytes, status);
  {
    mrv_guard lock;
    on_disk_blocks[source] = valid ? content_of(t.bytes, source) : on_disk{};
  }
  if (!valid) return;
  const bool for_all = target == ALL_DRIVES;
  for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
    if (!for_all && d != target) continue;
    for (u32 k = 0; k < GROUP; ++k) {
      const u8* slot = t.bytes + SLOTS_AT + k * SLOT_BYTES;
      const u8* slot_serial = slot + mp_offset[P_SERIAL];
      const u32 slot_minutes = zbytes::be32(slot + mp_offset[P_SERVICE_MINUTES]);
      const bool belongs =
          present(d) ? serial_equal(drive_serial(d), slot_serial)
                     : (k == d % GROUP && source / GROUP == d / GROUP && slot_minutes != 0);
      if (!belongs) continue;
      u8 c[2][MP_COPY_SIZE];
      mp_copies_out(d, c);
      if (serial_equal(c[MP_SAVED] + mp_offset[P_SERIAL], slot_serial) &&
          slot_minutes <= service_minutes_of(c[MP_SAVED]))
        continue;
      load_slot(t.bytes, k, d, for_all);
    }
  }
}

void read_monitor_data_for_all_drives() {
  for (u32 s = 0; s < DRIVE_PARAMS_COUNT; ++s)
    if (present(s) && is_device_raid_mode(s)) read_monitor_data(s, ALL_DRIVES);
  settle_duplicates();
  mark_predicted_failures(ALL_DRIVES);
}

void read_hot_plugged_mp_data(u32 drive, physical_request*, logical_request*) {
  if (drive >= DRIVE_PARAMS_COUNT) return;
  // Data kept for another drive in this place is not this drive's.
  if (saved_serial_differs(drive)) clear_monitor_data(drive, true);
  read_monitor_data(drive, drive);
  if (saved_serial_differs(drive)) clear_monitor_data(drive, true);
  u16 spin_up = 0;
  {
    mrv_guard lock;
    spin_up = drive_params[drive].global_spin_up_time;
    if (spin_up > SLOW_SPIN_UP_MIN) drive_params[drive].global_spin_up_time = 0;
  }
  if (spin_up > SLOW_SPIN_UP_MIN) {
    mp_add(drive, P_SPIN_UP_CYCLES, 1);
    mp_set(drive, P_SLOW_SPIN_UP, true, spin_up);
  }
  mark_predicted_failures(drive);
  mrv_guard lock;
  set_mon_perf_refresh_countdown(HOT_PLUG_REFRESH_DELAY);
}

bool mp_predictive_failure_tripped(u32 drive) {
  if (drive >= DRIVE_PARAMS_COUNT) return false;
  u16 control = 0;
  {
    mrv_guard lock;
    control = drive_params[drive].monitor_descriptors[P_SMART_ERRORS];
  }
  // The host masks the trip by marking the count not available.
  if (control & MP_CTL_NOT_AVAILABLE) return false;
  return mp_get(drive, P_SMART_ERRORS, 0) != 0;
}

s32 performance_task(u8, u32 flags, u32 drive) {
  if (flags & 0x01) refresh_identity(drive);
  if (flags & 0x08) {
    take_new_identities();
    save_performance_data(ALL_DRIVES);
  }
  return 0;
}

void monitor_disk_reset() {
  mrv_guard lock;
  for (on_disk& b : on_disk_blocks) b = on_disk{};
}

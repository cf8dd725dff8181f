// Periodic drive checks, the host's locate command and the drive exerciser (drive_checks.h).
#include "firmware/bkgnd/drive_checks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/host/bmic.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/io/geometry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"
#include "hw/ata.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 SECTOR = 512;
constexpr u8 PAGE_CONTROL_CUMULATIVE = 0x40;  // LOG SENSE page control 01
constexpr u8 PAGE_INFORMATIONAL = 0x2F;
constexpr u8 PAGE_SELF_TEST = 0x10;
constexpr u8 PAGE_SOLID_STATE = 0x36;
constexpr u32 INFORMATIONAL_LENGTH = 24;
constexpr u32 SOLID_STATE_LENGTH = 260;
constexpr u8 ASC_WARNING = 0x0B;
constexpr u8 ASCQ_WEAR_OUT = 0x73;
constexpr u8 ATTR_WEAR = 0xAD;
constexpr u8 ATTR_POWER_ON_HOURS = 9;
constexpr u8 SCT_NO_READING = 0x80;  // top bit of a temperature byte: no reading
constexpr u8 FORM_FACTOR_SMALL = 7;
constexpr u8 LIMIT_SMALL = 70, LIMIT_OTHER = 65;
constexpr u8 STATUS_FAILED_ABOVE = 3;  // a command status above this counts as failure
constexpr u8 REWRITE_PARAMETER = ICB_KEEP_UNIT | ICB_KEEP_REQUEST_TYPE;
constexpr u8 FAIL_REASON_EXERCISE_REWRITE = 59;
constexpr u32 REWRITE_BLOCKS = 256;
// Rewrite cycles served by one pair of random values; drive_exerciser_cycle draws a new pair when
// its count wraps.
constexpr u32 ATI_PERIOD = 5000;
constexpr u32 SEEK_DIRECTIONS = 6;
constexpr u32 ENCL_PASS_TICKS = 6000;
constexpr u32 QUIET_REFRESH_TICKS = 18000;
constexpr u32 SAMPLING_MARGIN_TICKS = 500;
constexpr u32 SAMPLE_INTERNAL = 1u << 20, SAMPLE_EXTERNAL = 1u << 21;
constexpr u32 SAMPLE_INTERVAL_MASK = 0xFFFF;

// Wear thresholds in hundredths of a percent, and the days-left warning.
constexpr u16 WEAR_98 = 9800, WEAR_95 = 9500;
constexpr u16 WEAR_INVALID_BIT = 0x8000;
// Also the code of the event it triggers.
constexpr u32 DAYS_LEFT_WARN = 56;
constexpr u16 EVT_CLASS_DRIVE = 4;
constexpr u16 EVT_SUB_PREDICTED = 0, EVT_DETAIL_PREDICTED = 4;
constexpr u16 EVT_SUB_SSD = 1, EVT_DETAIL_SSD_WEAR = 3;
constexpr u32 EVT_WEAR_98 = 2, EVT_WEAR_95 = 5;

u32 blink_start_time = 0;
u8 ps_test_direction = 0;
u32 ati_counter = 0;
u64 random_u64_a = 0, random_u64_b = 0;

// A logical request and a one-sector buffer for a check; either missing: the check is skipped.
class check_io {
 public:
  // A caller must test ready() before command() or ata_in(), which write to the buffer. With 0
  // sectors there is no buffer and ready() stays false; drive_exerciser_cycle uses it so, tests
  // L() instead and sends its own commands.
  explicit check_io(u32 sectors = 1)
      : L_(alloc_logical_request_no_wait()),
        buffer_(sectors ? static_cast<u8*>(XRRAM_Alloc_No_Wait(sectors, &desc_, 1)) : nullptr),
        bytes_(sectors * SECTOR) {
    if (buffer_) std::memset(buffer_, 0, bytes_);
  }
  // Each part is freed on its own, since one may have been allocated without the other.
  ~check_io() {
    if (buffer_) XRRAM_Free(desc_);
    if (L_) free_logical_request(L_);
  }
  // A copy would free the same request and buffer a second time.
  check_io(const check_io&) = delete;
  check_io& operator=(const check_io&) = delete;
  bool ready() const { return L_ && buffer_; }
  logical_request* L() const { return L_; }
  u8* buffer() const { return buffer_; }

  // A waiting command; *returned gets the bytes that came back (bounded by the length).
  u8 command(u32 drive, u8 opcode, u8 parameter, u32 length, u64 lba = 0, u32* returned = nullptr) {
    // Cleared first, so that bytes the drive does not send read as zero and not as the previous
    // reply.
    std::memset(buffer_, 0, bytes_);
    physical_request* p = get_physical_from_logical(L_);
    const u8 s = ic_wait_command(drive, L_, p, opcode, parameter, length ? buffer_ : nullptr,
                                 std::min(length, bytes_), lba);
    if (returned) {
      const u32 asked = std::min(length, bytes_);
      // The residual counts only with the short-data error: 24 asked and 8 short give 16. Another
      // failure yields the full length, so callers test the status as well.
      const u32 short_by = p && p->iop_error == IOP_ERR_DATA_SHORT ? p->iop_residual : 0;
      *returned = asked - std::min(asked, short_by);
    }
    // p is given back here, so its error and residual have to be read before.
    finished_with_physical(L_);
    return s;
  }
  // ATA pass-through, PIO in, one sector: `fill` writes the registers into the CDB.
  u8 ata_in(u32 drive, void (*fill)(physical_request*), u32 cdb_size) {
    std::memset(buffer_, 0, bytes_);
    physical_request* p = get_physical_from_logical(L_);
    std::memset(p->cdb, 0, sizeof p->cdb);
    fill(p);
    internal_command_block b{};
    const u8 s = internal_ata_passthru_pio_in(&b, L_, p, buffer_, drive, cdb_size);
    finished_with_physical(L_);
    return s;
  }

 private:
  logical_request* L_;
  // Must stay declared before buffer_. Members are initialized in order of declaration, and the
  // allocation for buffer_ stores the descriptor here; declared later, the null would overwrite
  // it.
  mem_block_desc* desc_ = nullptr;
  u8* buffer_;
  u32 bytes_;
};

bool ok(u8 s) { return s <= STATUS_FAILED_ABOVE; }

u8 device_type(u32 d) {
  const pal_device_info* e = pal_entry(d);
  return e ? e->DeviceType : 0;
}

bool present(u32 d) {
  mrv_guard g;
  return d < DRIVE_PARAMS_COUNT && drive_params[d].drive_present;
}

// Box 2, bay 5 gives 0x205.
u32 box_and_bay(const drive_parms& r) { return u32{r.box_index} << 8 | r.phys_bay_in_box; }

// The serial number as the messages print it (at most 20 characters).
struct serial_text {
  // One byte more than is ever copied, so the text stays terminated. A temporary made in a print
  // call lives until that call has returned.
  char s[21] = {};
  explicit serial_text(const drive_parms& r) {
    std::memcpy(s, r.serial_number, std::min<size_t>(sizeof s - 1, sizeof r.serial_number));
  }
};

// Where attribute `id` sits in a SMART data or thresholds sector; null when it is not there.
const u8* smart_entry(const u8* sector, u8 id) {
  // The entries start at byte 2 of the sector. The result points into the caller's buffer, which
  // the next command on the same check_io clears.
  for (u32 i = 0; i < hw::ATA_SMART_ATTRIBUTES; ++i) {
    const u8* e = sector + 2 + i * hw::ATA_SMART_ATTRIBUTE_SIZE;
    if (e[0] == id) return e;
  }
  return nullptr;
}

// A SATA drive predicts its wear-out: the wear attribute is at or above its threshold.
bool sata_wear_at_threshold(u32 d) {
  // Two requests with a buffer each, because the comparison needs both sectors at once.
  check_io data, thresholds;
  if (!data.ready() || !thresholds.ready()) return false;
  if (!ok(thresholds.ata_in(d, fill_ata_smart_read_attribute, 16)) ||
      !ok(data.ata_in(d, fill_ata_smart_read_data, 16)))
    return false;
  const u8* t = smart_entry(thresholds.buffer(), ATTR_WEAR);
  const u8* v = smart_entry(data.buffer(), ATTR_WEAR);
  return t && v && v[3] >= t[1];
}

void print_overheated(u32 d, const drive_parms& r, u32 temp, u32 limit) {
  UART_Print(0, "D%03u (SN=%20s) is overheated (temp=%02uC, limit=%02uC)\n", d, serial_text(r).s,
             temp, limit);
}
void print_once_overheated(u32 d, const drive_parms& r, u32 temp, u32 limit) {
  UART_Print(0, "D%03u (SN=%20s) temperature once reached %02uC (limit=%02uC)\n", d,
             serial_text(r).s, temp, limit);
}

// The bytes of a LOG SENSE reply that belong to the page its header announces.
u32 page_bytes(const u8* b, u32 returned) {
  // The header takes 4 bytes, and its bytes 2 and 3 give the length that follows: 20 makes 24. A
  // drive that announces more than it sent is held to what came back.
  return std::min<u32>(returned, 4 + zbytes::be16(b + 2));
}

}  // namespace

// ---- the locate command ------------------------------------------------------------------------

u32 bmic_blink_drive_leds(logical_request* L) {
  if (!blink_data) return 1;
  const u64 total = scsi_host_buffer_size(L);
  // What the host sent of the first 276 bytes; the rest reads as zero.
  u8 head[BLINK_HOST_BYTES] = {};
  (void)scsi_copy_from_host(L, head, BLINK_HOST_BYTES);
  const u16 ext_offset = zbytes::le16(head + offsetof(blink_record, extended_offset));
  const u16 ext_length = zbytes::le16(head + offsetof(blink_record, extended_length));
  u8 extended[BLINK_EXTENDED_MAX] = {};
  bool use_extended = false;
  // The extended map counts only if it fits the local array and lies wholly inside what the host
  // sent; otherwise the legacy map is used. The sum is 64 bits wide and cannot wrap.
  if (total > BLINK_HOST_BYTES && ext_length <= BLINK_EXTENDED_MAX &&
      total >= u64{ext_offset} + ext_length) {
    // The copy starts at the first byte of the host's buffer, so what lies before the map is
    // fetched too: offset 300 and length 100 read 400 bytes.
    std::vector<u8> all(u32{ext_offset} + ext_length);
    if (scsi_copy_from_host(L, all.data(), static_cast<u32>(all.size())) == all.size()) {
      // An empty map at offset 0 leaves `all` without storage: nothing to copy.
      if (ext_length != 0) std::memcpy(extended, all.data() + ext_offset, ext_length);
      use_extended = true;
    }
  }
  // Tenths of a second become ticks: 50 gives 500. The product is 64 bits wide and is clamped to
  // 32 when stored.
  const u64 ticks = u64{zbytes::le32(head)} * 100 / 10;
  bool exercise = false;
  {
    mrv_guard g;
    blink_record& r = *blink_data;
    // This brings in the host's own duration, elapsed time and offset, so the values for this run
    // must be written after it.
    std::memcpy(&r, head, BLINK_HOST_BYTES);
    r.duration = static_cast<u32>(std::min<u64>(ticks, 0xFFFFFFFFu));
    r.elapsed = 0;
    blink_start_time = OS_time_get();
    // From here on, offset 0 stands for the legacy map.
    if (!use_extended) r.extended_offset = 0;
    if (r.extended_offset == 0) {
      std::memcpy(r.drive, r.legacy, BLINK_DRIVES);
    } else {
      // The map may be shorter than the drive array, and drives past its end must not keep the
      // selection of the previous command.
      std::memset(r.drive, 0, BLINK_DRIVES);
      std::memcpy(r.drive, extended, ext_length);
    }
    for (u8 b : r.drive) exercise |= (b & BLINK_EXERCISE_MASK) != 0;
  }
  drive_test_needed = exercise ? 1 : 0;
  const u32 direct = std::min<u32>(PALMGR.MaxDirectAttachDevices, DRIVE_PARAMS_COUNT);
  for (u32 j = 0; j < direct; ++j) {
    bool installed;
    {
      // The lock covers the read alone; the LED update runs without it.
      mrv_guard g;
      installed = drive_params[j].drive_installed != 0;
    }
    if (installed) update_drive_leds(j);
  }
  ses_drive_locate_led();
  return 1;
}

u32 bmic_sense_blinking_drive_leds(logical_request* L) {
  u8 reply[BLINK_RECORD_SIZE] = {};
  if (blink_data) {
    // The record is copied under the lock and edited afterwards, so the conversions below do not
    // reach the live one, which stays in ticks.
    mrv_guard g;
    std::memcpy(reply, blink_data, BLINK_RECORD_SIZE);
  }
  blink_record r;
  std::memcpy(&r, reply, sizeof r);
  r.duration = static_cast<u32>(u64{r.duration} * 10 / 100);
  r.elapsed = static_cast<u32>(u64{r.elapsed} * 10 / 100);
  // The reply carries the drive map at the extended place and repeats it in the legacy one,
  // whichever of the two the last command used.
  r.extended_offset = offsetof(blink_record, drive);
  r.extended_length = BLINK_DRIVES;
  r.reply_length = BLINK_RECORD_SIZE;
  r.reply_written = BLINK_HOST_BYTES;
  std::memcpy(r.legacy, r.drive, BLINK_DRIVES);
  std::memcpy(reply, &r, sizeof r);
  bmic_send_reply(L, reply, BLINK_RECORD_SIZE);
  return 1;
}

void blink_timer_check(u32 now) {
  if (!blink_data) return;
  bool ended = false;
  {
    mrv_guard g;
    blink_record& r = *blink_data;
    // 0 means that the time has run out or that none was given; in the second case the map stays
    // until another command replaces it.
    if (r.duration == 0) return;
    const u32 elapsed = now - blink_start_time;
    if (elapsed >= r.duration) {
      // The zero makes later calls return above, so the end is handled once. Clearing
      // drive_test_needed keeps the scheduler from choosing the exerciser again.
      r.duration = 0;
      drive_test_needed = 0;
      std::memset(r.drive, 0, BLINK_DRIVES);
      ended = true;
    }
    r.elapsed = elapsed;
  }
  if (ended) update_drive_leds_in_background();
}

// ---- temperature and predictive failure --------------------------------------------------------

void check_for_drive_overheated(u32 d) {
  if (d >= DRIVE_PARAMS_COUNT) return;
  const u8 type = device_type(d);
  const bool sata = type == PAL_DEV_SATA;
  u8 log_pages = 0, gas = 0, form = 0;
  u32 support = 0;
  {
    mrv_guard g;
    drive_parms& r = drive_params[d];
    if (!r.drive_present) return;
    log_pages = r.supported_log_page_flags;
    if (type == PAL_DEV_SAS && !(log_pages & LOG_PAGE_2F)) return;
    // Stamped before the commands are sent, so a drive that fails them, or a lack of memory, also
    // waits for the next interval in refresh_drive_temperature.
    r.last_overheated_check_time = OS_time_get();
    gas = r.ssd_gas_gauge_flags;
    form = r.form_factor;
    support = r.support_flags;
  }
  check_io io;
  if (!io.ready()) return;
  bool overheated = false, once = false;
  if (log_pages & LOG_PAGE_2F) {
    u32 got = 0;
    const u8 s = io.command(d, hw::SCSI_LOG_SENSE, PAGE_CONTROL_CUMULATIVE | PAGE_INFORMATIONAL,
                            INFORMATIONAL_LENGTH, 0, &got);
    const u8* b = io.buffer();
    // The page and its first parameter, code 0, must be the ones expected, and got > 8 makes sure
    // that byte 8 has arrived.
    if (ok(s) && got > 8 && b[0] == PAGE_INFORMATIONAL && b[4] == 0 && b[5] == 0) {
      // Raised to 9 because byte 8 is used regardless. Below, n != 9 therefore means that byte 9,
      // the qualifier, came as well.
      const u32 n = std::max<u32>(page_bytes(b, got), 9);
      if (b[8] == hw::ASC_FAILURE_PREDICTION) {
        diag_drive.mp_add(d, MP_SMART_ERRORS, 1);
        // The wear-out event goes out once, as the flag set below turns this test false.
        // sata_wear_at_threshold sends commands of its own, so it is called before the lock is
        // taken.
        if ((gas & (GAS_GAUGE_MONITORED | GAS_GAUGE_WEAROUT_PREDICTED)) == GAS_GAUGE_MONITORED &&
            (b[9] == ASCQ_WEAR_OUT || (sata && present(d) && sata_wear_at_threshold(d)))) {
          u32 spare = 0, configured = 0, bay = 0;
          {
            mrv_guard g;
            drive_params[d].ssd_gas_gauge_flags |= GAS_GAUGE_WEAROUT_PREDICTED;
            spare = spare_for_unit(d, RIS_UNITS) ? 1 : 0;
            configured = drive_in_unit(d, RIS_UNITS) ? 1 : 0;
            bay = box_and_bay(drive_params[d]);
          }
          host_drive._log_event(EVT_CLASS_DRIVE, EVT_SUB_PREDICTED, EVT_DETAIL_PREDICTED, d,
                                FAIL_REASON_PREDICTIVE, spare, configured, bay);
        }
      }
      // The stored count decides, not this reply alone: a prediction counted by an earlier check
      // still trips here, with a qualifier of 0 if this reply shows none.
      const bool tripped = diag_drive.mp_get(d, MP_SMART_ERRORS, 0) != 0;
      mrv_guard g;
      drive_parms& r = drive_params[d];
      // Byte 7 is the parameter's own length, counted from byte 8: above 3 it takes in bytes 10
      // and 11, above 4 also byte 12.
      if (n > 10 && b[7] > 3) r.current_temp = b[10];
      if (n > 12 && b[7] > 4) {
        r.threshold_temp = b[11];
        r.max_temp = b[12];
      }
      if (tripped) {
        predictive_failure_service_needed = 1;
        r.predictive_failure_detected = 1;
        r.predictive_failure_save_tray_data = 1;
        r.predictive_failure_ascq = n != 9 && b[8] == hw::ASC_FAILURE_PREDICTION ? b[9] : 0;
      }
      if (n != 9) {
        // Hot now means the drive's own temperature warning, or a failure prediction with a
        // reading above its limit, such as 68 against 65. Failing that, a highest reading above
        // the limit marks the drive as once hot. A limit of 0 counts as none in these comparisons.
        if ((b[8] == ASC_WARNING && b[9] == 1) || (n > 11 && b[8] == hw::ASC_FAILURE_PREDICTION &&
                                                   b[7] > 3 && b[11] > 0 && b[11] < b[10])) {
          overheated = once = true;
          // Printed only if the flag left by the last check is clear, so a drive that stays hot is
          // not reported again and again.
          if (!r.overheated) print_overheated(d, r, b[10], b[11]);
        } else if (n > 12 && b[7] > 4 && b[11] > 0 && b[11] < b[12]) {
          once = true;
          if (!r.previously_overheated) print_once_overheated(d, r, b[12], b[11]);
        }
      }
      // The drive counts minutes: 6000 is stored as 100 hours.
      if (n > 16) r.power_on_hours = static_cast<u16>(zbytes::be32(b + 20) / 60);
    }
  }
  if (sata && (support & DRIVE_SUPPORT_SCT) &&
      ok(io.ata_in(d, fill_ata_smart_read_log_sct_command, 12))) {
    const u8* b = io.buffer();
    const u8 raw = b[hw::ATA_SCT_TEMP_CURRENT];
    // A missing reading is stored as 255 and not judged below; a missing highest value becomes 0,
    // which is above no limit.
    const u8 current = raw & SCT_NO_READING ? 255 : raw;
    const u8 highest =
        b[hw::ATA_SCT_TEMP_LIFE_MAX] & SCT_NO_READING ? 0 : b[hw::ATA_SCT_TEMP_LIFE_MAX];
    // 68 degrees is within the 70 of the small form factor but above the 65 of the others. A
    // reading equal to the limit is not too hot.
    const u8 limit = form == FORM_FACTOR_SMALL ? LIMIT_SMALL : LIMIT_OTHER;
    mrv_guard g;
    drive_parms& r = drive_params[d];
    r.current_temp = current;
    r.max_temp = highest;
    r.threshold_temp = limit;
    if (!(raw & SCT_NO_READING)) {
      if (limit < current) {
        overheated = once = true;
        if (!r.overheated)
          UART_Print(0, "D%03u (SN=%20s) is overheated (temp=%02dC, limit=%02dC)\n", d,
                     serial_text(r).s, current, limit);
      } else if (limit < highest) {
        once = true;
        if (!r.previously_overheated)
          UART_Print(0, "D%03u (SN=%20s) temperature once reached %02dC (limit=%02dC)\n", d,
                     serial_text(r).s, highest, limit);
      }
    }
  }
  // Written whatever the commands answered, so a check that got no reading clears both flags.
  mrv_guard g;
  drive_params[d].overheated = overheated ? 1 : 0;
  drive_params[d].previously_overheated = once ? 1 : 0;
}

// ---- power-on hours and wear -------------------------------------------------------------------

void check_initial_drive_power_on_hours(u32 d) {
  if (d >= DRIVE_PARAMS_COUNT) return;
  const u8 type = device_type(d);
  // SATA drives give their hours in a SMART attribute; others are asked only if they have the log
  // page.
  if (type == PAL_DEV_SATA) return check_sata_drive_power_on_hours(d);
  u8 pages;
  {
    mrv_guard g;
    pages = drive_params[d].supported_log_page_flags;
  }
  if (!(pages & LOG_PAGE_2F)) return;
  check_io io;
  if (!io.ready()) return;
  u32 got = 0;
  const u8 s = io.command(d, hw::SCSI_LOG_SENSE, PAGE_CONTROL_CUMULATIVE | PAGE_INFORMATIONAL,
                          INFORMATIONAL_LENGTH, 0, &got);
  if (!ok(s) || page_bytes(io.buffer(), got) <= 16) return;
  mrv_guard g;
  drive_params[d].power_on_hours = static_cast<u16>(zbytes::be32(io.buffer() + 20) / 60);
}

void check_sata_drive_power_on_hours(u32 d) {
  if (d >= DRIVE_PARAMS_COUNT) return;
  check_io io;
  if (!io.ready() || !ok(io.ata_in(d, fill_ata_smart_read_data, 16))) return;
  for (u32 i = 0; i < hw::ATA_SMART_ATTRIBUTES; ++i) {
    const u8* e = io.buffer() + 2 + i * hw::ATA_SMART_ATTRIBUTE_SIZE;
    if (e[0] != ATTR_POWER_ON_HOURS) continue;
    mrv_guard g;
    // The raw value starts at byte 5 of the entry, low byte first, and its two lowest bytes are
    // stored.
    drive_params[d].power_on_hours = zbytes::le16(e + 5);
  }
}

void check_drive_workload_page(u32 d) {
  if (d >= DRIVE_PARAMS_COUNT) return;
  const u8 type = device_type(d);
  check_io io;
  if (!io.ready()) return;
  bool valid = false;
  const u8* b = io.buffer();
  if (type == PAL_DEV_SATA) {
    valid = ok(io.ata_in(d, fill_ata_read_workload_log, 16)) && b[0] == hw::ATA_LOG_WORKLOAD;
  } else {
    u32 got = 0;
    const u8 s = io.command(d, hw::SCSI_LOG_SENSE, PAGE_CONTROL_CUMULATIVE | PAGE_SOLID_STATE,
                            SOLID_STATE_LENGTH, 0, &got);
    valid = ok(s) && got > 29 && b[0] == PAGE_SOLID_STATE;
  }
  // From here one layout serves both kinds of drive, so the same byte positions are read from
  // either reply.
  valid = valid && b[4] == 0 && b[5] == 0;
  u16 hours = 0, used = 0;
  u8 gas_set = 0;
  if (valid) {
    hours = zbytes::be16(b + 18);
    used = zbytes::be16(b + 26);
    if (zbytes::be16(b + 28) == 0xFFFF) {
      gas_set = GAS_GAUGE_INVALID;
      used |= WEAR_INVALID_BIT;
    }
  }
  // Until discovery is complete no event is raised and no sent flag is set, so a later check can
  // still report the wear.
  const bool discovered = is_device_discovery_complete() != 0;
  // Events are collected under the lock and logged after it. One call adds two at most: one of the
  // wear levels and the days left.
  struct pending_event {
    u32 code, kind;
  } events[3];
  u32 n_events = 0, bay = 0;
  {
    mrv_guard g;
    drive_parms& r = drive_params[d];
    // Must come before the tests below. An invalid reading has its top bit set, so it is at least
    // 32768 and would pass the 9800 threshold if this flag did not stop it.
    r.ssd_gas_gauge_flags |= gas_set;
    u8& f = r.ssd_gas_gauge_flags;
    bay = box_and_bay(r);
    if (!(f & (GAS_GAUGE_WEAROUT_PREDICTED | GAS_GAUGE_INVALID)) && discovered) {
      if (used >= WEAR_98 && !(f & GAS_GAUGE_98_SENT)) {
        // Both flags are set, so a drive first seen at 99 percent does not send the 95 percent
        // event afterwards.
        f |= GAS_GAUGE_98_SENT | GAS_GAUGE_95_SENT;
        events[n_events++] = {EVT_WEAR_98, 1};
      } else if ((used >= WEAR_95 || (f & GAS_GAUGE_98_SENT)) && !(f & GAS_GAUGE_95_SENT)) {
        f |= GAS_GAUGE_95_SENT;
        events[n_events++] = {EVT_WEAR_95, 1};
      }
      if (used != 0 && hours > 23 && !(f & GAS_GAUGE_DAYS_LEFT_SENT)) {
        // The wear so far is extended to 100 percent: 9000 hours at 9000 (90 percent) give a life
        // of 10000 hours. The 1000 left are 41 days, within the 56, so the event is sent. Wear
        // past 100 percent gives 0 days.
        const u64 life = u64{hours} * 10000 / used;
        const u64 days = life > hours ? (life - hours) / 24 : 0;
        if (days <= DAYS_LEFT_WARN) {
          f |= GAS_GAUGE_DAYS_LEFT_SENT;
          events[n_events++] = {DAYS_LEFT_WARN, 0};
        }
      }
    }
    r.power_on_hours = hours;
    r.ssd_percentage_used = used;
  }
  for (u32 i = 0; i < n_events; ++i)
    host_drive._log_event(EVT_CLASS_DRIVE, EVT_SUB_SSD, EVT_DETAIL_SSD_WEAR, d, events[i].code,
                          events[i].kind, bay, 0);
}

// ---- the self-test poll ------------------------------------------------------------------------

void check_drive_self_test(u32 d) {
  if (d >= RIS_DRIVES) return;
  {
    mrv_guard g;
    if (!dst_running[d]) return;
  }
  check_io io;
  if (!io.ready()) return;
  u32 got = 0;
  const u8 s =
      io.command(d, hw::SCSI_LOG_SENSE, PAGE_CONTROL_CUMULATIVE | PAGE_SELF_TEST, 24, 0, &got);
  // Stays true when the command fails, so a drive that no longer answers is not polled again for
  // this test.
  bool clear = true;
  if (ok(s)) {
    u32 started;
    {
      mrv_guard g;
      started = dst_start_time[d];
    }
    // A low nibble of 0x0F in the newest result means the test is in progress. Past
    // SELF_TEST_LIMIT_TICKS it counts as over even if the drive still says so.
    const bool running = got > 8 && (io.buffer()[8] & 0x0F) == 0x0F &&
                         OS_time_get() - started <= SELF_TEST_LIMIT_TICKS;
    if (running) {
      clear = false;
    } else {
      {
        mrv_guard g;
        dst_running[d] = 0;
      }
      (void)io.command(d, hw::SCSI_START_STOP_UNIT, IC_SSU_IMMED, 0);
      if (!drive_is_exposed_to_host(d)) {
        mrv_guard g;
        if (pal_device_info* e = pal_entry(d)) e->DevState |= DEVSTATE_FAILED;
      }
    }
  }
  if (!clear) return;
  {
    mrv_guard g;
    dst_running[d] = 0;
  }
  update_drive_leds(d);
}

// ---- the temperature refresh -------------------------------------------------------------------

bool refresh_drive_temperature(u32 d, u32 now) {
  if (d >= DRIVE_PARAMS_COUNT) return false;
  const pal_device_info* e = pal_entry(d);
  const bool external = e && e->External != 0;
  // The host's sampling control word (set by OVK_INIT on another task).
  const u32 request = __atomic_load_n(&ps.periodic_sampling_control, __ATOMIC_RELAXED);
  const u32 interval = request & SAMPLE_INTERVAL_MASK;
  const bool selected =
      ((request & SAMPLE_INTERNAL) && !external) || ((request & SAMPLE_EXTERNAL) && external);
  u32 last;
  bool spinning;
  {
    mrv_guard g;
    const drive_parms& r = drive_params[d];
    if (!r.drive_present) return false;
    last = r.last_overheated_check_time;
    spinning = spin_state(r) == DRIVE_SPINNING;
  }
  bool due;
  // A set interval counts for the selected drives, raised to at least 6000 ticks and less a margin
  // of 500: 3000 makes a check due after 5500. With no interval the limit is 18000. The signed
  // test there catches a stamp taken later than now: now 1000 and last 1002 would otherwise wrap
  // to a huge age.
  if (selected && interval != 0)
    due = now - last > std::max(interval, ENCL_PASS_TICKS) - SAMPLING_MARGIN_TICKS;
  else
    due = interval == 0 && static_cast<s32>(now - last) > 0 && now - last > QUIET_REFRESH_TICKS;
  if (!due || !spinning) return false;
  check_for_drive_overheated(d);
  return true;
}

// ---- the drive exerciser -----------------------------------------------------------------------

namespace {

u64 seek_block(u8 selection, u64 blocks) {
  // Keeps the modulo and blocks - 1 below from working on 0.
  if (blocks == 0) return 0;
  const bool full = selection & BLINK_SEEK_FULL, thirds = selection & BLINK_SEEK_THIRDS;
  if (full && thirds) return rand64() % blocks;
  if (full) return ps_test_direction & 1 ? blocks - 1 : 0;
  const u64 third = blocks / 3;
  // The positions run up the drive and back: for 900 blocks 0, 300, 600, 899, 600, 300.
  const u64 by_direction[SEEK_DIRECTIONS] = {0, third, 2 * third, blocks - 1, 2 * third, third};
  return by_direction[ps_test_direction % SEEK_DIRECTIONS];
}

// The first unit not being expanded that holds the drive; RIS_UNITS when none.
u32 unit_of(u32 d) {
  for (u32 u = 0; u < RIS_UNITS; ++u)
    if (!ris_expand_pending(u) && drive_in_unit(d, u) && ld_unit_used(get_logical_data(u)))
      return u;
  return RIS_UNITS;
}

// Reads up to 256 blocks and writes the same data back. The stripe is locked from before the read
// until after the write, so that no host write can land in between and be overwritten with the
// older data.
void rewrite_block(u32 d, u64 block) {
  const u32 u = unit_of(d);
  if (u >= RIS_UNITS) return;
  const u8* cfg = get_logical_data(u);
  if (!cfg) return;
  const ris_ld_cview v{cfg};
  const u32 per_row = v.get<ris_ld::blocks_per_row>();
  const u64 start = v.get<ris_ld::offset_to_data>();
  const u64 end = start + v.get<ris_ld::blocks_per_drive>();
  // The range must touch the unit's data on this drive: one that ends at or before start, or
  // begins at end or later, is left alone.
  if (per_row == 0 || block + REWRITE_BLOCKS <= start || block >= end) return;
  const u64 strip = v.get<ris_ld::distribution_factor>();
  u64 count = REWRITE_BLOCKS;
  // Stops at the end of the strip: with a strip of 512, block 1000 lies 488 into its strip and
  // leaves 24. The mask needs a strip size that is a power of two.
  if (strip != 0) count = std::min(count, strip - (block & (strip - 1)));
  if (block >= start) count = std::min(count, end - block);
  if (count == 0) return;
  // Request and buffer are obtained before the stripe is locked, so a failure here has no lock to
  // undo.
  logical_request* L = alloc_logical_request();
  if (!L) return;
  mem_block_desc* desc = nullptr;
  void* buffer = XRRAM_Alloc(static_cast<u32>(count), &desc, 1);
  if (!buffer) {
    free_logical_request(L);
    return;
  }
  const u32 previous = IoPathVars.locked_io_unit.exchange(u);
  L->unit = static_cast<u8>(u);
  L->physical_count = 1;
  // The lock goes by the unit's logical addresses, so the drive's block is mapped first. The count
  // takes in the rows of all parity groups.
  const u64 lock_first = map_physical_block_to_stripe_logical_block(block, cfg);
  const u32 lock_count = u32{v.get<ris_ld::num_parity_groups>()} * per_row;
  u16 lock_id = 0;
  // A nonzero answer means the lock was not obtained; the rewrite is then skipped and the clean-up
  // below still runs.
  if (!lock_unlocked_st_internal(lock_first, lock_count, static_cast<u8>(u), 1, L, &lock_id)) {
    const bool wide = block + count > hw::SCSI_CDB10_LBA_END;
    const u32 bytes = static_cast<u32>(count) * SECTOR;
    physical_request* p = get_physical_from_logical(L);
    const u8 r = ic_wait_command(d, L, p, wide ? hw::SCSI_READ_16 : hw::SCSI_READ_10,
                                 REWRITE_PARAMETER, buffer, bytes, block);
    finished_with_physical(L);
    // Without a good read the buffer does not hold the drive's data and must not be written back.
    // A failed read just ends the attempt, while a failed write fails the drive.
    if (ok(r)) {
      p = get_physical_from_logical(L);
      const u8 w = ic_wait_command(d, L, p, wide ? hw::SCSI_WRITE_16 : hw::SCSI_WRITE_10,
                                   REWRITE_PARAMETER, buffer, bytes, block);
      // Called before p is given back, because the failure handling is passed the request.
      if (!ok(w)) fail_drive(d, p, FAIL_REASON_EXERCISE_REWRITE);
      finished_with_physical(L);
    }
    unlock_stripe(lock_first, lock_count, static_cast<u8>(u), cfg, lock_id);
  }
  IoPathVars.locked_io_unit.store(previous);
  XRRAM_Free(desc);
  free_logical_request(L);
}

}  // namespace

// Runs one round of the exercises chosen by the locate command: first the seeks, then the
// rewrites. Selections and sizes are copied under the lock, so the commands can be sent without it
// and a new locate command takes effect on the next round.
void drive_exerciser_cycle() {
  u8 selection[BLINK_DRIVES] = {};
  u64 blocks[BLINK_DRIVES] = {};
  bool any_seek = false;
  {
    mrv_guard g;
    if (!blink_data) return;
    for (u32 d = 0; d < BLINK_DRIVES; ++d) {
      if (!drive_params[d].drive_present) continue;
      blocks[d] = drive_params[d].blocks;
      u8 s = blink_data->drive[d] & BLINK_EXERCISE_MASK;
      // Smaller drives lose the rewrite here, because the modulo at the end would divide by zero
      // or by a wrapped difference.
      if (blocks[d] <= EXERCISE_REWRITE_MIN_BLOCKS) s &= static_cast<u8>(~BLINK_REWRITE);
      selection[d] = s;
      any_seek |= (s & (BLINK_SEEK_FULL | BLINK_SEEK_THIRDS)) != 0;
    }
  }
  if (any_seek) {
    // A verify brings back no data, so a request without a buffer is enough.
    check_io io(0);
    for (u32 d = 0; d < BLINK_DRIVES && io.L(); ++d) {
      if (!(selection[d] & (BLINK_SEEK_FULL | BLINK_SEEK_THIRDS))) continue;
      const u64 block = seek_block(selection[d], blocks[d]);
      const u8 op = block > 0xFFFFFFFFu ? hw::SCSI_VERIFY_16 : hw::SCSI_VERIFY_10;
      physical_request* p = get_physical_from_logical(io.L());
      (void)ic_wait_command(d, io.L(), p, op, 0, nullptr, SECTOR, block);
      finished_with_physical(io.L());
      ps_test_direction = static_cast<u8>((ps_test_direction + 1) % SEEK_DIRECTIONS);
    }
    ps_test_direction = ps_test_direction == 0 ? 1 : 0;
  }
  bool any_rewrite = false;
  for (u8 s : selection) any_rewrite |= (s & BLINK_REWRITE) != 0;
  if (!any_rewrite) return;
  if (ati_counter == 0) {
    random_u64_a = rand64();
    random_u64_b = rand64();
  }
  // Rounds alternate between the two values, and the drives of one round share the same one. After
  // 5000 rounds the count is back at 0 and a new pair is drawn.
  const u64 value = ati_counter & 1 ? random_u64_b : random_u64_a;
  ati_counter = (ati_counter + 1) % ATI_PERIOD;
  for (u32 d = 0; d < BLINK_DRIVES; ++d) {
    if (!(selection[d] & BLINK_REWRITE)) continue;
    // The start is kept below blocks less the minimum, so at least EXERCISE_REWRITE_MIN_BLOCKS
    // blocks follow it on the drive.
    rewrite_block(d, value % (blocks[d] - EXERCISE_REWRITE_MIN_BLOCKS));
  }
}

void drive_checks_reset() {
  blink_start_time = 0;
  ps_test_direction = 0;
  // A count of 0 makes the next rewrite round draw new random values.
  ati_counter = 0;
  random_u64_a = random_u64_b = 0;
}

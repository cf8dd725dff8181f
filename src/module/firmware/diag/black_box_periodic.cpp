// The black box's periodic samples: seven rows, each with its interval, sample drive, volume,
// processor, cache, memory and temperature figures once the stream has described itself and sent
// the static inventory. A row whose interval has passed runs its routine from where the row's
// last section stopped; the cycle is over once every item of the row has gone out.
//
// The drive error log is sent entry by entry, and a tracker per drive remembers the newest entry
// already sent, so that a later cycle sends only what was logged since.
#include <array>
#include <cstring>

#include "firmware/board/sensor.h"
#include "firmware/diag/black_box_stream.h"
#include "firmware/diag/black_box_tables.h"
#include "firmware/diag/monitor_params.h"
#include "firmware/diag/perf_stats.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "interface/os_services.h"

using namespace bb;

namespace {

constexpr u32 ERROR_LOG_DRIVES = 32;
constexpr u32 SAVED_COPY = 0;  // mp_get's copy argument: 0 the saved copy, else the working one

constexpr u8 REC_DRIVE_INFO = 1, REC_UNIT_INFO = 2, REC_CPU_INFO = 3, REC_CACHE_INFO = 4,
             REC_MEMORY_ECC = 5, REC_CONTROLLER_TEMPERATURE = 6, REC_DRIVE_ERROR_LOG = 18;

// Payload sizes and the room each routine keeps before it writes.
constexpr u32 DRIVE_INFO = 52, DRIVE_INFO_ROOM = 120;
constexpr u32 UNIT_INFO = 17, UNIT_INFO_ROOM = 85;
constexpr u32 ERROR_LOG = 35, ERROR_LOG_ROOM = 103;
constexpr u32 CACHE_INFO = 8, TEMPERATURE = 4, MEMORY_ECC = 4, CPU_INFO = 5;

// Channel locations of the temperature sensors sampled here.
constexpr u8 SENSOR_AT_BOARD = 0, SENSOR_AT_CAP_PACK = 1, SENSOR_AT_CACHE_MODULE = 2;

// ---- small readers ------------------------------------------------------------------------------
bool present(u32 d) { return d < DRIVE_PARAMS_COUNT && drive_params[d].drive_present != 0; }

// A temperature of the preferred sensor at a channel location, 0 when none reads.
u32 temperature_at(u8 location) {
  const s32 index =
      encl_sensor.sensor_lookup_vrkd(SENSOR_KIND_TEMPERATURE, location, SENSOR_FLAG_PREFERRED, 0);
  s32 reading = 0;
  if (index < 0 || encl_sensor.sensor_read(index, &reading) < 0) return 0;
  return static_cast<u32>(reading);
}

// A payload laid out field after field.
struct packer {
  u8 bytes[64] = {};
  u32 at = 0;
  void put(u64 v, u32 size) {
    for (u32 i = 0; i < size && at < sizeof bytes; ++i, ++at)
      bytes[at] = static_cast<u8>(i < 8 ? v >> (8 * i) : 0);
  }
};

u32 send(u8 class_selector, u8 record_id, const packer& p) {
  return bb_com_send_xlog(BB_SOURCE_POLLED, class_selector, record_id, p.bytes, p.at);
}

// ---- the drive error log ------------------------------------------------------------------------
struct error_tracker {
  u64 wwid = 0;
  u32 last_reference = 0;
  u32 newest_sent = 0;
};
error_tracker trackers[ERROR_LOG_DRIVES];
u32 tracker_map;  // drives with a tracker

u32 error_record(const drive_error_log_entry* e, u32 reference, u32 count, u64 wwid) {
  packer p;
  p.put(0, 1);
  if (e) {
    p.put(e->error_type, 1);
    p.put(e->scsi_operation, 1);
    p.put(e->scsi_status, 1);
    p.put(e->cam_status, 1);
    p.put(e->sense_key, 1);
    p.put(e->qualifier, 1);
    p.put(e->sense_code, 1);
    p.put(e->block_valid, 1);
    p.put(e->block, 4);
    p.put(e->reference_time, 4);
    p.put(e->additional_info, 2);
  } else {
    p.put(0, 18);  // no entry: its fields are zero
  }
  p.put(reference, 4);
  p.put(count, 4);
  p.put(wwid, 8);
  return send(CLASS_FIRMWARE, REC_DRIVE_ERROR_LOG, p);
}

// One drive's new entries while room lasts: false when the room ran out before the drive was done.
bool drive_error_records(u32 d, u32* written) {
  const drive_error_log& log = drive_params[d].error_log;
  const u32 count = log.errors_logged;
  const u32 reference = mp_get(d, MP_SERVICE_MINUTES, SAVED_COPY);
  const u64 wwid = bb_drive_wwid(d);
  if (count == 0) {
    if (bb_com_bytes_available() <= ERROR_LOG_ROOM) return false;
    const u32 n = error_record(nullptr, reference, 0, wwid);
    *written += n;
    return n != 0;
  }
  error_tracker& t = trackers[d];
  if (!(tracker_map & (1u << d))) {
    t = {wwid, reference, 0};
    tracker_map |= 1u << d;
  }
  if (t.wwid != wwid) {
    t.wwid = wwid;
    t.newest_sent = 0;
  }
  if (reference < t.last_reference || t.last_reference < t.newest_sent) t.newest_sent = 0;
  t.last_reference = reference;
  const u32 first = count >= DRIVE_ERROR_LOG_ENTRIES ? count % DRIVE_ERROR_LOG_ENTRIES : 0;
  const u32 newest = (count + DRIVE_ERROR_LOG_ENTRIES - 1) % DRIVE_ERROR_LOG_ENTRIES;
  if (count >= DRIVE_ERROR_LOG_ENTRIES && log.entries[newest].reference_time == t.newest_sent)
    return true;
  const u32 visits = count < DRIVE_ERROR_LOG_ENTRIES ? count : DRIVE_ERROR_LOG_ENTRIES;
  for (u32 k = 0; k < visits; ++k) {
    const drive_error_log_entry& e = log.entries[(first + k) % DRIVE_ERROR_LOG_ENTRIES];
    if (e.reference_time <= t.newest_sent) continue;
    if (bb_com_bytes_available() <= ERROR_LOG_ROOM) return false;
    const u32 n = error_record(&e, reference, count, wwid);
    if (n == 0) return false;
    *written += n;
    t.newest_sent = e.reference_time;
  }
  return true;
}

u32 fill_drive_error_log_info(u32* position, u32) {
  u32 written = 0;
  for (; *position < ERROR_LOG_DRIVES; ++*position) {
    const u32 d = *position;
    if (!present(d) || !configured(d)) continue;
    if (!drive_error_records(d, &written)) break;
  }
  return written;
}

// ---- drives, units, processor, cache, temperature, memory ---------------------------------------
u32 fill_drive_info(u32* position, u32) {
  u32 written = 0;
  for (; *position < PAL_MAX_DEVICES; ++*position) {
    const u32 d = *position;
    if (!present(d)) continue;
    if (bb_com_bytes_available() <= DRIVE_INFO_ROOM) break;
    const drive_parms& dp = drive_params[d];
    packer p;
    p.put(d, 2);
    p.put(mp_get64(d, MP_ITEM_SECTORS_READ, SAVED_COPY), 8);
    p.put(mp_get64(d, MP_ITEM_SECTORS_WRITTEN, SAVED_COPY), 8);
    p.put(mp_get(d, MP_SERVICE_MINUTES, SAVED_COPY), 4);
    p.put(mp_get(d, MP_COUNTER_HOT_REMOVALS, SAVED_COPY), 4);
    p.put(dp.error_log.errors_logged, 4);
    p.put(dp.current_temp, 4);
    p.put(mp_get(d, MP_RD_ERRS_HARD, SAVED_COPY), 4);
    p.put(mp_get(d, MP_WR_ERRS_HARD, SAVED_COPY), 4);
    p.put(mp_get(d, MP_MEDIA_FAILURES, SAVED_COPY), 2);
    p.put(bb_port_id(d), 2);
    p.put(bb_box_number(d), 1);
    p.put(drive_reported_bay(d), 1);
    p.put(dp.power_on_hours, 2);
    p.put(dp.ssd_percentage_used, 2);
    const u32 n = send(CLASS_POLLED, REC_DRIVE_INFO, p);
    if (n == 0) break;
    written += n;
  }
  return written;
}

u32 fill_unit_info(u32* position, u32) {
  if (!ris_loaded()) return 0;
  u32 written = 0;
  for (; *position < RIS_UNITS; ++*position) {
    const u8* ld = get_logical_data(*position);
    if (!ld || !ld_unit_used(ld)) continue;
    if (bb_com_bytes_available() <= UNIT_INFO_ROOM) break;
    const u8* s = ld + LD_SURFACE;
    packer p;
    p.put(*position, 1);
    p.put(zbytes::le32(s + SRF_PASSES), 4);
    p.put(zbytes::le32(s + SRF_PASS_SECONDS), 4);
    p.put(zbytes::le32(s + SRF_REASSIGNED), 4);
    p.put(zbytes::le32(s + SRF_REPAIRED), 4);
    const u32 n = send(CLASS_POLLED, REC_UNIT_INFO, p);
    if (n == 0) break;
    written += n;
  }
  return written;
}

u32 fill_cache_info(u32*, u32) {
  u32 cache_module = 0, cap_pack = 0;
  {
    mrv_drop_scope unlocked;  // sensor reads are bus transfers
    cache_module = temperature_at(SENSOR_AT_CACHE_MODULE);
    cap_pack = temperature_at(SENSOR_AT_CAP_PACK);
  }
  packer p;
  p.put(cache_module, 4);
  p.put(cap_pack, 4);
  return send(CLASS_POLLED, REC_CACHE_INFO, p);
}

u32 fill_controller_temperature(u32*, u32) {
  packer p;
  p.put(temperature_at(SENSOR_AT_BOARD), TEMPERATURE);
  return send(CLASS_POLLED, REC_CONTROLLER_TEMPERATURE, p);
}

u32 fill_memory_errors(u32*, u32) {
  packer p;
  p.put(u64{corrected_ecc_messages} + uncorrectable_ecc_messages, MEMORY_ECC);
  return send(CLASS_POLLED, REC_MEMORY_ECC, p);
}

u32 fill_cpu_info(u32*, u32) {
  packer p;
  p.put(0, 1);
  p.put(pms_calculate_percent_busy(nullptr), 4);
  return send(CLASS_POLLED, REC_CPU_INFO, p);
}

static_assert(DRIVE_INFO == 2 + 8 + 8 + 4 * 6 + 2 + 2 + 1 + 1 + 2 + 2);
static_assert(UNIT_INFO == 1 + 4 * 4 && ERROR_LOG == 9 + 4 + 4 + 2 + 4 + 4 + 8);
static_assert(CACHE_INFO == 8 && MEMORY_ECC == 4 && CPU_INFO == 5);

// ---- the rows -----------------------------------------------------------------------------------
struct periodic_row {
  u32 (*fill)(u32* position, u32 elapsed);
  u32 interval_s;
  u8 class_selector;
  u8 record_id;
  u32 items;  // per cycle; 0 for a single record
  u32 last_cycle;
  u32 position;
};

constexpr u32 ROWS = 7;
constexpr std::array<periodic_row, ROWS> ROW_DEFAULTS = {{
    {fill_drive_error_log_info, 28800, CLASS_FIRMWARE, REC_DRIVE_ERROR_LOG, 0, 0, 0},
    {fill_drive_info, 3600, CLASS_POLLED, REC_DRIVE_INFO, 0, 0, 0},
    {fill_unit_info, 3600, CLASS_POLLED, REC_UNIT_INFO, 0, 0, 0},
    {fill_cache_info, 3600, CLASS_POLLED, REC_CACHE_INFO, 0, 0, 0},
    {fill_controller_temperature, 3600, CLASS_POLLED, REC_CONTROLLER_TEMPERATURE, 0, 0, 0},
    {fill_memory_errors, 3600, CLASS_POLLED, REC_MEMORY_ECC, 0, 0, 0},
    {fill_cpu_info, 300, CLASS_POLLED, REC_CPU_INFO, 0, 0, 0},
}};
std::array<periodic_row, ROWS> rows = ROW_DEFAULTS;
bool started;

}  // namespace

// The SAS address of the drive's active path, 0 without a device entry.
u64 bb_drive_wwid(u32 d) {
  const pal_device_info* e = pal_entry(d);
  if (!pal_present(e)) return 0;
  const u8 path = pal_resolve_path(e, 4);
  return path < PAL_MAX_PATHS ? pal_wwn_to_u64(e->Path[path].WWN) : 0;
}

// The two characters of the drive's connector name, second first.
u16 bb_port_id(u32 d) {
  const char* name = get_connector_name_for_device(d, 4);
  if (!name) return 0;
  const u8 first = static_cast<u8>(name[0]);
  const u8 second = first ? static_cast<u8>(name[1]) : 0;
  return static_cast<u16>(second | first << 8);
}

u8 bb_box_number(u32 d) {
  return encl_drive.get_box_number_for_device ? encl_drive.get_box_number_for_device(d, 4) : 0;
}

u32 fill_periodic_data(u32 now) {
  if (!started) {
    // The first pass: the sample rates of rows 1 to 6, all due at once; the error log waits for
    // its interval from the start of the tick counter.
    for (u32 r = 1; r < ROWS; ++r)
      if (!bb_com_set_sample_rate(rows[r].class_selector, rows[r].record_id)) return 0;
    for (u32 r = 1; r < ROWS; ++r) rows[r].last_cycle = now - rows[r].interval_s * OS_TICKS_PER_SECOND;
    rows[0].items = rows[1].items = PAL_MAX_DEVICES;
    rows[2].items = RIS_UNITS;
    started = true;
  }
  u32 written = 0;
  for (periodic_row& row : rows) {
    const u32 elapsed = now - row.last_cycle;
    if (elapsed < row.interval_s * OS_TICKS_PER_SECOND) continue;
    if (!row.fill) {
      sob_alert("fw bug in fill_periodic_data: null pointer\n");
      return written;
    }
    const u32 n = row.fill(&row.position, elapsed);
    written += n;
    // A row is done when every item went out (a single record: when it was written).
    const bool done = row.items ? row.position >= row.items : n != 0;
    if (done) {
      row.position = 0;
      row.last_cycle = now;
    }
  }
  return written;
}

void black_box_periodic_reset() {
  rows = ROW_DEFAULTS;
  for (error_tracker& t : trackers) t = {};
  tracker_map = 0;
  started = false;
}

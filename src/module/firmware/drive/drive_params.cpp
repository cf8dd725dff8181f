// The drive records: start-up, resets, key names, queue depths, the known-drive firmware check and
// the small per-drive queries.
#include "firmware/pal/drive_params.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/runtime/console.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/drive_cli.h"
#include "firmware/pal/drive_services.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/pal/host_services.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/ris/record/ris.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"

// Clears the drive records at start, derives key names, queue depths and known-drive firmware
// flags from them, and answers small questions about one drive or the whole table. Functions that
// take a device index mostly fetch the record first and return quietly when there is none. The
// derived values are snapshots: they follow the INQUIRY bytes, capacity, speed and write-cache
// limits only when their builder runs again. drive_init zeroes the whole table, so anything
// derived before it is lost.
std::atomic<u8> monitor_hiwatt_queue_depth_usage{0};
u32 monitor_hiwatt_queue_depth_interval = 0;
u16 max_drive_queue_depth = 0;

// Name and offset come from the same token, so a row cannot drift from its member when the
// record's layout changes.
#define DP_FIELD(name, count, width) \
  { #name, count, width, static_cast < u32>(offsetof(drive_parms, name)), nullptr }
#define DP_SCALAR(name) DP_FIELD(name, 1, sizeof(drive_parms::name))
// The element count follows from the member's size: a 2-byte width on a 64-byte member would give
// 32 elements.
#define DP_ARRAY(name, width) DP_FIELD(name, sizeof(drive_parms::name) / (width), width)

// These offsets count from the start of drive_led, not of drive_parms; the "led" row of the next
// table supplies the outer offset. The row with a null name ends the list and has to stay last.
const field_desc_record drive_led_fields[] = {
    {"update_needed", 1, 1, offsetof(drive_led, update_needed), nullptr},
    {"overrides", 6, 1, offsetof(drive_led, overrides), nullptr},
    {"do_not_remove", 1, 1, offsetof(drive_led, do_not_remove), nullptr},
    {"DriveControlLed", 1, 1, offsetof(drive_led, DriveControlLed), nullptr},
    {"DriveActivity_OnlineLedState", 1, 4, offsetof(drive_led, DriveActivity_OnlineLedState),
     nullptr},
    {"DriveFault_LocateLedState", 1, 4, offsetof(drive_led, DriveFault_LocateLedState), nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Also ended by a null-name row. Nested members appear in two ways: "led" points to its own table,
// while "errors_logged" is flattened by adding the offset inside the error log to the log's offset
// in the record.
const field_desc_record drive_parms_fields[] = {
    DP_SCALAR(qdepth_limit),
    DP_SCALAR(bmic_qdepth_limit),
    DP_SCALAR(qdepth_exceeded_printed),
    DP_SCALAR(media_error_count),
    DP_SCALAR(last_access_time),
    DP_SCALAR(cached_sectors_read),
    DP_SCALAR(cached_sectors_written),
    DP_SCALAR(rpm),
    DP_SCALAR(form_factor),
    DP_SCALAR(max_link_rate),
    DP_SCALAR(max_unmap_size),
    DP_SCALAR(drive_present),
    DP_SCALAR(offline),
    DP_SCALAR(disk_has_RIS_present),
    DP_SCALAR(veltra_vendor_id),
    DP_SCALAR(vendor_code),
    DP_SCALAR(veltra_drive),
    DP_SCALAR(non_disk_device_present),
    DP_SCALAR(write_cache_was_enabled),
    DP_SCALAR(write_cache_is_enabled),
    DP_SCALAR(write_cache_changeable),
    DP_SCALAR(disable_read_ahead),
    DP_SCALAR(box_index),
    DP_SCALAR(phys_bay_in_box),
    DP_SCALAR(overheated),
    DP_SCALAR(previously_overheated),
    DP_SCALAR(current_temp),
    DP_SCALAR(max_temp),
    DP_SCALAR(threshold_temp),
    DP_SCALAR(init_failure_reason),
    DP_SCALAR(supported_log_page_flags),
    DP_SCALAR(smart_supported),
    DP_SCALAR(predictive_failure_logged),
    DP_SCALAR(predictive_failure_detected),
    DP_SCALAR(predictive_failure_save_tray_data),
    DP_SCALAR(predictive_failure_ascq),
    DP_ARRAY(serial_number, 1),
    DP_SCALAR(drive_installed),
    DP_SCALAR(i2c_multipath_bp),
    DP_SCALAR(i2c_drive_bp_id),
    DP_SCALAR(bad_drive_model_flags),
    DP_SCALAR(bad_drive_fw_flags),
    DP_ARRAY(firmware_version, 1),
    DP_ARRAY(min_fw, 1),
    DP_SCALAR(drive_spin_state),
    DP_SCALAR(ses_array_elem_index),
    DP_SCALAR(physical_block_size_shift_factor),
    DP_SCALAR(sanitize_capabilities),
    DP_SCALAR(sanitize_state),
    DP_SCALAR(wce_queue_depth_limit),
    DP_SCALAR(wcd_queue_depth_limit),
    DP_SCALAR(rebuild_queue_depth),
    DP_SCALAR(remembered_len_inf_excpt),
    DP_SCALAR(monitor_saves),
    DP_SCALAR(mp_data_fixes_needed),
    DP_SCALAR(blocks),
    DP_SCALAR(block_size),
    DP_SCALAR(metadata_start),
    DP_SCALAR(bgms_service_time),
    DP_SCALAR(accel_io_path_enabled),
    DP_SCALAR(inquiry_valid),
    DP_SCALAR(addnl_inq_len),
    DP_SCALAR(addnl_inq_data),
    DP_ARRAY(inquiry_data, 1),
    DP_ARRAY(drive_key_name, 1),
    DP_ARRAY(short_drive_key_name, 1),
    {"led", 1, sizeof(drive_led), offsetof(drive_parms, led), drive_led_fields},
    DP_SCALAR(i2c_device_id),
    DP_SCALAR(i2c_box_number),
    DP_SCALAR(authentic_qx_hard_drive),
    DP_SCALAR(authentic_qx_dovetail_carrier),
    DP_SCALAR(dt_fw_version),
    DP_SCALAR(dt_bootloader_fw_version),
    DP_SCALAR(carrier_type),
    DP_SCALAR(lun_cnt),
    DP_SCALAR(ext_inq_support_flags),
    DP_SCALAR(ssd_gas_gauge_flags),
    DP_SCALAR(power_on_hours),
    DP_SCALAR(ssd_percentage_used),
    DP_SCALAR(support_flags),
    DP_SCALAR(errors_logged_since_last_mp_save),
    DP_SCALAR(array_drive_added),
    DP_SCALAR(hot_plugs),
    DP_SCALAR(hot_added),
    DP_SCALAR(global_spin_up_time),
    DP_SCALAR(last_overheated_check_time),
    DP_SCALAR(last_time_value),
    DP_ARRAY(bandwidth, 1),
    DP_SCALAR(monitor_data_ptr),
    {"monitor_data", 2 * DRIVE_MONITOR_DATA_SIZE, 1, offsetof(drive_parms, monitor_data), nullptr},
    DP_ARRAY(monitor_descriptors, 2),
    {"errors_logged", 1, 4,
     offsetof(drive_parms, error_log) + offsetof(drive_error_log, errors_logged), nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef DP_ARRAY
#undef DP_SCALAR
#undef DP_FIELD

void drive_init() {
  UART_Print(0, "Initializing drive parameters (entries=%u size=%u)...\n", DRIVE_PARAMS_COUNT,
             static_cast<u32>(DRIVE_PARAMS_COUNT * sizeof(drive_parms)));
  sob_passfail(0, "Drive parameter initialization\n\n");
  std::memset(drive_params, 0, DRIVE_PARAMS_COUNT * sizeof(drive_parms));
  // The sub-component messages of a previous load lay in its memory pools, freed with it.
  std::fill(std::begin(sub_component_info_message_list), std::end(sub_component_info_message_list),
            nullptr);
  drive_cli_init();
  drive_bandwidth_init();
  cli_runtime.cli_register("drive", nullptr, "is_attached", cli_is_drive_direct_attached,
                           "Is drive direct-attached?");
}

u32 set_drive_capacity(u32, u64, void*) { return 4; }

// ---- key names -------------------------------------------------------------------------------

namespace {

constexpr u32 KEY_PRODUCT_OFFSET = 16;  // INQUIRY product identification
constexpr u32 KEY_PRODUCT_LENGTH = 16;
constexpr u32 KEY_SERIAL_LENGTH = 20;
constexpr u32 KEY_CAPACITY_MAX_GB = 999999;  // six digits keep the name's layout
constexpr u32 KEY_SPEED_MAX = 99;

// Appends n characters, never past the end of the destination (size includes the terminator).
struct key_writer {
  // `at` is the index of the terminator, so the text is a valid string after each put.
  char* out;
  u32 size;
  u32 at = 0;
  void put(char c) {
    // With size 4, three characters fit, `at` stops at 3 and out[3] holds the terminator; further
    // characters are dropped without notice. The size must be at least 1, because the terminator
    // is written in any case.
    if (at + 1 < size) out[at++] = c;
    out[at] = 0;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
};

// Blanks turn into underscores, so padding inside the fixed 16-byte field keeps its width and the
// name contains no spaces.
void put_product(key_writer& w, const drive_parms& d) {
  for (u32 i = 0; i < KEY_PRODUCT_LENGTH; ++i) {
    const char c = static_cast<char>(d.inquiry_data[KEY_PRODUCT_OFFSET + i]);
    w.put(c == ' ' ? '_' : c);
  }
}

// Skips leading blanks, takes up to 20 characters or until a zero byte, then pads with underscores
// to exactly 20. Two blanks followed by "AB12" and a zero byte give "AB12" and sixteen
// underscores.
void put_serial(key_writer& w, const drive_parms& d) {
  u32 i = 0;
  while (i < DRIVE_SERIAL_LENGTH && d.serial_number[i] == ' ') ++i;
  u32 written = 0;
  for (u32 taken = 0; taken < KEY_SERIAL_LENGTH && i < DRIVE_SERIAL_LENGTH; ++taken, ++i) {
    const char c = d.serial_number[i];
    if (c == 0) break;
    w.put(c == ' ' ? '_' : c);
    ++written;
  }
  for (; written < KEY_SERIAL_LENGTH; ++written) w.put('_');
}

}  // namespace

void build_drive_key_name(u32 index) {
  drive_parms* d = drive_record(index);
  if (!d) return;
  // Cleared before the early return below, so a device that has gone away is left with empty names
  // and not with the previous drive's.
  std::memset(d->drive_key_name, 0, sizeof d->drive_key_name);
  std::memset(d->short_drive_key_name, 0, sizeof d->short_drive_key_name);
  if (d->inquiry_data[0] & 0xE0) return;  // peripheral qualifier: no device here
  // A missing PAL entry is tolerated: the name then says SATA, as it does for each type other than
  // SAS.
  const pal_device_info* e = pal_entry(index);
  const bool ssd = d->rpm == DRIVE_RPM_SSD;
  key_writer w{d->drive_key_name, sizeof d->drive_key_name};
  w.put("QX_");
  w.put(ssd ? "SSD_" : "HDD_");
  w.put(e && e->DeviceType == PAL_DEV_SAS ? "SAS__" : "SATA_");
  // The product is formed in 64 bits and divided by decimal gigabytes: 7814037168 blocks of 512
  // bytes give 4000.
  u64 gb = d->blocks * static_cast<u64>(d->block_size) / 1000000000ull;
  if (gb > KEY_CAPACITY_MAX_GB) gb = KEY_CAPACITY_MAX_GB;
  char capacity[16];
  std::snprintf(capacity, sizeof capacity, "%06uGB_", static_cast<u32>(gb));
  // Leading zeros become underscores but the sixth digit is kept: 4000 is printed as "004000" and
  // ends as "__4000". Only a capacity of 0 loses its last digit too, in the next step.
  for (u32 i = 0; i < 5 && capacity[i] == '0'; ++i) capacity[i] = '_';
  if (gb == 0) capacity[5] = '_';
  w.put(capacity);
  if (ssd) {
    w.put("00K_");
  } else {
    // Dividing by 995 and not 1000 lets a speed slightly under its nominal value still reach it:
    // 7200 gives 07, 9960 gives 10 and 15000 gives 15.
    u32 k = d->rpm / 995;
    if (k > KEY_SPEED_MAX) k = KEY_SPEED_MAX;
    char speed[8];
    std::snprintf(speed, sizeof speed, "%02uK_", k);
    w.put(speed);
  }
  put_product(w, *d);
  w.put('_');
  put_serial(w, *d);

  // The short name leaves out type, capacity and speed, so it depends on the product and serial
  // number alone.
  key_writer s{d->short_drive_key_name, sizeof d->short_drive_key_name};
  s.put("QX_");
  put_product(s, *d);
  s.put('_');
  put_serial(s, *d);
}

// ---- queue depths ----------------------------------------------------------------------------

void configure_queue_depth(u32 index) {
  drive_parms* d = drive_record(index);
  if (!d) return;
  // Kept before the field is overwritten, so the last step can tell whether the reported depth
  // really changed.
  const u16 old_reported = d->bmic_qdepth_limit;
  const u32 b = d->write_cache_is_enabled ? d->wce_queue_depth_limit : d->wcd_queue_depth_limit;
  // r is the reported depth. Limits of 9 and more give up four commands (32 becomes 28), 1 to 8
  // are taken as they are, and 0 yields 65531.
  u32 r = b >= 9 ? b - 4 : (b >= 1 ? b : 0xFFFB);
  // u is the depth the firmware itself uses. A present drive that is not solid-state is capped at
  // 32: a limit of 64 gives r = 60 and u = 32.
  u32 u = (d->rpm == DRIVE_RPM_SSD || !d->drive_present) ? r : (r < 32 ? r : 32);
  if (monitor_hiwatt_queue_depth_usage) {
    // Only the first matching unit counts, because u drops to 8 and ends the loop. With r = u = 28
    // the result is r = 20 and u = 8. Since u never exceeds r here, u > 8 also keeps the
    // subtraction from wrapping.
    for (u32 unit = 0; unit < RIS_UNITS && u > 8; ++unit) {
      if ((drive_in_unit(index, unit) || drive_in_old_unit(index, unit)) &&
          ris_drive.is_raid_offload_configured(unit)) {
        r -= 8;
        u = 8;
      }
    }
  }
  // The limit is read without the lock by the submission path (the elevator's gate and the
  // dispatch), while the background task may set it again: one whole store.
  u16 limit;
  // With the override option a non-zero maximum replaces both values, even when it is larger than
  // what the drive's own limits gave.
  if (diags_options() & DIAGS_QDEPTH_OVERRIDE) {
    if (max_drive_queue_depth != 0) {
      r = max_drive_queue_depth;
      limit = max_drive_queue_depth;
    } else {
      limit = static_cast<u16>(u);
    }
  } else {
    // Here the maximum can only take effect below the drive's own depth, and the reported value
    // stays untouched: r = 28 with a maximum of 16 sets the limit to 16 and still reports 28.
    limit = (max_drive_queue_depth != 0 && max_drive_queue_depth < r) ? max_drive_queue_depth
                                                                      : static_cast<u16>(u);
  }
  __atomic_store_n(&d->qdepth_limit, limit, __ATOMIC_RELAXED);
  d->bmic_qdepth_limit = static_cast<u16>(r);
  if (monitor_hiwatt_queue_depth_usage && (d->drive_present || d->non_disk_device_present)) {
    UART_Print(0, "D%03u QD: reported_to_host=%u, used_by_FW=%u, actual=%u\n", index, r, u, r);
  }
  // Repeating the calculation with the same outcome raises no notification.
  if (d->bmic_qdepth_limit != old_reported)
    ris_drive.set_accel_host_event_notification(0x80000000u);
}

void configure_queue_depth_for_all_drives() {
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) configure_queue_depth(i);
}

// ---- known-drive firmware check --------------------------------------------------------------

void check_device_fw_update_needed(u32 index) {
  drive_parms* d = drive_record(index);
  if (!d) return;
  // Cleared before any return, so a removed drive or one with newer firmware does not keep an old
  // verdict.
  d->bad_drive_model_flags = 0;
  d->bad_drive_fw_flags = 0;
  if (!d->drive_present && !d->non_disk_device_present) return;
  u32 rows = 0;
  // The rows are writable on purpose: the "already reported" mark is stored in the table itself.
  known_drive_row* table = known_drive_table(&rows);
  const char* product = reinterpret_cast<const char*>(d->inquiry_data + 16);
  const char* revision = reinterpret_cast<const char*>(d->inquiry_data + 32);
  for (u32 i = 0; i < rows; ++i) {
    known_drive_row& row = table[i];
    const size_t n = std::strlen(row.model_prefix);
    // The INQUIRY product is 16 bytes without a terminator, so a longer prefix could not match and
    // would read beyond it. The first matching row decides, so a more specific prefix has to stand
    // before a shorter one.
    if (n > 16 || std::memcmp(product, row.model_prefix, n) != 0) continue;
    d->bad_drive_model_flags = row.model_flags;
    std::memcpy(d->min_fw, row.min_fw, sizeof d->min_fw);
    // The four revision bytes are compared in character order: "A109" is below "A110", and an
    // equal revision counts as current.
    if (std::memcmp(revision, row.min_fw, 4) >= 0) return;
    // The table's reported mark is masked out so that it does not reach the drive's own flags.
    d->bad_drive_fw_flags =
        static_cast<u8>((row.fw_flags & ~KNOWN_DRIVE_REPORTED) | DRIVE_FW_UPDATE_NEEDED);
    // One event per table row: a second outdated drive of the same model still gets its flags but
    // logs nothing.
    if (!(row.fw_flags & KNOWN_DRIVE_REPORTED)) {
      // The event carries the model and the minimum revision as texts (the table's, which live
      // as long as the module).
      host_drive._log_event(4, 1, 1, reinterpret_cast<uintptr_t>(row.model_prefix),
                            reinterpret_cast<uintptr_t>(row.min_fw), index,
                            drive_event_box_bay(index), 0);
      row.fw_flags |= KNOWN_DRIVE_REPORTED;
    }
    return;
  }
}

// ---- queries ---------------------------------------------------------------------------------

u8 drive_was_hot_added() {
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    if (drive_params[i].drive_present && drive_params[i].hot_added) return 1;
  }
  return 0;
}

u8 drive_is_ssd(u32 index) {
  const drive_parms* d = drive_record(index);
  return d && d->drive_present && d->rpm == DRIVE_RPM_SSD;
}

// Direct-attached devices occupy the lowest indexes; this says nothing about whether a drive is
// present there.
u8 drive_direct_attached(u32 index) { return index < PALMGR.MaxDirectAttachDevices; }

u32 drive_present_count() {
  u32 n = 0;
  // Bounded by the controller's limit and by the table size, whichever is smaller.
  for (u32 i = 0; i < PALMGR.MaxDrivesOnCtlr && i < DRIVE_PARAMS_COUNT; ++i) {
    if (drive_params[i].drive_present) ++n;
  }
  return n;
}

u8 drive_is_exposed_to_host(u32 index) {
  if (index >= PALMGR.MaxDrivesOnCtlr || !drive_index_valid(index) || is_device_raid_mode(index)) {
    return 0;
  }
  // With the setting on and all connectors in HBA mode, a drive is exposed even if it carries RIS
  // data. Otherwise RIS data hides it.
  if (lnv_expose_drives_bit() && ctrlr_all_connectors_hba()) return 1;
  return drive_params[index].disk_has_RIS_present == 0;
}

u8 device_get_connector_index(u32 index, u8* out) {
  if (!out || index >= PALMGR.MaxDrivesOnCtlr) return 0;
  const pal_device_info* e = pal_entry(index);
  // ActivePath indexes the four Path entries, so a value above 3 means no usable path. On failure
  // `out` is left unwritten.
  if (!e || e->ActivePath > 3) return 0;
  *out = e->Path[e->ActivePath].connector_number;
  return 1;
}

void drive_start() {
  for (u32 p = 0; p < 255; ++p) ris_drive.drive_specific_restore(p);
}

void check_sep_sob_support(u32 index, const u8* inquiry) {
  pal_device_info* e = pal_entry(index);
  if (!e || !inquiry) return;
  // Only the value 1 in the two low bits qualifies; 0, 2 and 3 leave the flags as they were. The
  // caller's buffer must hold at least 53 bytes.
  const u8 bits = inquiry[52] & 0x03;
  if ((bits & 1) && !(bits & 2) && !encl_drive.is_switch_exp_upstream(index)) {
    e->Flags |= DEVFLAG_SEP_SOB;
    e->Flags &= ~DEVFLAG_SEP_SOB_NO_BUFFER1;
  }
}

// The ranges are inclusive: 0 and 32 to 46 answer true, 31 and 47 answer false. The expander phy
// scan in expander_smp.cpp tests the same ranges.
bool is_SES_end_device_connector(u32 connector) {
  return connector == 0 || (connector >= 32 && connector <= 46);
}

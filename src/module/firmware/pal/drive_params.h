// The drive records: one `drive_parms` per device position 0..31, in `drive_params`.
//
// Discovery, identification and hot plug fill a record; nearly every other subsystem reads it.
// The record lives in memory only (never stored or sent); `drive_parms_fields` describes it for
// the structure dumper. Entries are written by the task that owns the position at the time
// (PARSE during discovery, PAL_EVENT on hot plug, BKGND for queue depth and cache settings);
// readers take no lock.
//
// Positions: the index is the PAL device index. Use drive_index_valid() before indexing with a
// number that came from outside (the host, the console, a drive's data).
//
// The PAL owns this header and the table (pal/drive_params.cpp), as its topology moves and clears
// records by device index; the drive layer (drive/drive_params.cpp) defines the other functions
// declared here.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "firmware/runtime/dumper.h"
#include "kernel/types.h"

inline constexpr u32 DRIVE_PARAMS_COUNT = 32;
inline constexpr u32 DRIVE_INDEX_MAX = DRIVE_PARAMS_COUNT - 1;  // the highest drive index
inline constexpr u32 DRIVE_SERIAL_LENGTH = 40;
inline constexpr u32 DRIVE_FW_VERSION_LENGTH = 8;
inline constexpr u32 DRIVE_INQUIRY_LENGTH = 60;
inline constexpr u32 DRIVE_KEY_NAME_SIZE = 64;        // 62 characters and the terminator fit
inline constexpr u32 DRIVE_SHORT_KEY_NAME_SIZE = 41;  // 40 characters and the terminator
inline constexpr u32 DRIVE_ADDNL_INQUIRY_MAX = 40;
inline constexpr u32 DRIVE_ERROR_LOG_ENTRIES = 64;
inline constexpr u32 DRIVE_MONITOR_DATA_SIZE = 172;
inline constexpr u32 DRIVE_MONITOR_DESCRIPTORS = 64;
inline constexpr u32 DRIVE_PARMS_SIZE = 2216;  // the record size start-up reports

inline constexpr u8 DRIVE_BOX_NONE = 255;
inline constexpr u8 DRIVE_TEMP_NOT_AVAILABLE = 255;
inline constexpr u16 DRIVE_QDEPTH_UNSET = 0xFFFF;
inline constexpr u8 INQUIRY_UNSET_PERIPHERAL = 0x3F;
inline constexpr u32 DRIVE_RPM_SSD = 1;

// drive_spin_state
inline constexpr u8 DRIVE_SPINNING = 0;
inline constexpr u8 DRIVE_SPIN_UP_PENDING = 1;  // spin-up in progress or failed
inline constexpr u8 DRIVE_SPUN_DOWN = 2;

// init_failure_reason values set by drive management (configuration and enclosure code store
// their own reasons here too).
inline constexpr u8 DRIVE_FAIL_REQUEST_SENSE = 21;
inline constexpr u8 DRIVE_FAIL_SPIN_UP = 22;
inline constexpr u8 DRIVE_FAIL_INQUIRY = 23;
inline constexpr u8 DRIVE_FAIL_READ_CAPACITY = 25;
inline constexpr u8 DRIVE_FAIL_BLOCK_SIZE = 26;
inline constexpr u8 DRIVE_FAIL_NO_PATH = 30;
inline constexpr u8 DRIVE_FAIL_VPD = 34;
inline constexpr u8 DRIVE_FAIL_IE_PAGE = 35;

// supported_log_page_flags
inline constexpr u8 LOG_PAGE_0F = 1u << 0;
inline constexpr u8 LOG_PAGE_10 = 1u << 1;
inline constexpr u8 LOG_PAGE_15 = 1u << 2;
inline constexpr u8 LOG_PAGE_2F = 1u << 3;
inline constexpr u8 LOG_PAGE_36 = 1u << 4;
inline constexpr u8 LOG_PAGE_18 = 1u << 5;

// smart_supported
inline constexpr u8 SMART_SUPPORTED = 1u << 0;
inline constexpr u8 SMART_ENABLED = 1u << 2;

// support_flags
inline constexpr u32 DRIVE_SUPPORT_DEVICE_STATS = 1u << 2;  // SATA device statistics log
inline constexpr u32 DRIVE_SUPPORT_SCT = 1u << 4;           // SCT command transport
inline constexpr u32 DRIVE_SUPPORT_0X20 = 0x20;
inline constexpr u32 DRIVE_SUPPORT_0X40 = 0x40;
inline constexpr u32 DRIVE_SUPPORT_0X80 = 0x80;
inline constexpr u32 DRIVE_SUPPORT_DEFERRED_MICROCODE = 0x100;  // deferred downloads (mode 14)
inline constexpr u32 DRIVE_SUPPORT_0X200 = 0x200;
inline constexpr u32 DRIVE_SUPPORT_0X400 = 0x400;

// bad_drive_fw_flags bit 0: the drive's firmware is older than the known-drive table asks.
inline constexpr u8 DRIVE_FW_UPDATE_NEEDED = 1u << 0;

// The LED sub-record; the LED layer owns its meaning.
struct drive_led {
  u8 update_needed;
  u8 overrides[6];  // predictive failure, OK, rebuild, do-not-remove, identify, fault
  u8 do_not_remove;
  u8 DriveControlLed;
  u8 reserved[3];
  u32 DriveActivity_OnlineLedState;
  u32 DriveFault_LocateLedState;
};
static_assert(sizeof(drive_led) == 20);
static_assert(std::has_unique_object_representations_v<drive_led>);

struct drive_error_log_entry {
  u8 error_type;
  u8 scsi_operation;
  u8 scsi_status;
  u8 cam_status;
  u8 sense_key;
  u8 qualifier;
  u8 sense_code;
  u8 block_valid;
  u32 block;
  u32 reference_time;  // minutes
  u16 additional_info;
  u8 fru_code;
  u8 spare;
};
static_assert(sizeof(drive_error_log_entry) == 20);

// A ring: entry errors_logged mod 64 is the next one written.
struct drive_error_log {
  u8 error_parameter_length;
  u8 reserved0;
  u16 error_log_size;
  u8 error_param_offset;
  u8 reserved1[3];
  u32 errors_logged;
  drive_error_log_entry entries[DRIVE_ERROR_LOG_ENTRIES];
  u32 service_time;
};
static_assert(sizeof(drive_error_log) == 1296);
static_assert(std::has_unique_object_representations_v<drive_error_log>);

struct drive_parms {
  u16 qdepth_limit;       // used by the firmware; 0xFFFF after a partial reset, 1 for a SEP
  u16 bmic_qdepth_limit;  // reported to the host
  u8 qdepth_exceeded_printed;
  u8 reserved0[3];
  u32 media_error_count;
  u32 last_access_time;
  u32 cached_sectors_read;
  u32 cached_sectors_written;
  u32 rpm;  // 1: non-rotating; 0: not reported
  u8 form_factor;
  u8 max_link_rate;
  u8 reserved1[2];
  u32 max_unmap_size;
  u8 drive_present;
  u8 offline;
  u8 disk_has_RIS_present;
  u8 veltra_vendor_id;
  u8 vendor_code;
  u8 veltra_drive;
  u8 non_disk_device_present;
  u8 write_cache_was_enabled;
  u8 write_cache_is_enabled;
  u8 write_cache_changeable;
  u8 disable_read_ahead;
  u8 box_index;  // 255: no box
  u8 phys_bay_in_box;
  u8 overheated;
  u8 previously_overheated;
  u8 current_temp;  // 255: not available
  u8 max_temp;
  u8 threshold_temp;
  u8 init_failure_reason;
  u8 supported_log_page_flags;
  u8 smart_supported;
  u8 predictive_failure_logged;
  u8 predictive_failure_detected;
  u8 predictive_failure_save_tray_data;
  u8 predictive_failure_ascq;
  u8 reserved_a[3];
  char serial_number[DRIVE_SERIAL_LENGTH];
  u8 drive_installed;
  u8 i2c_multipath_bp;  // survives a full reset
  u16 i2c_drive_bp_id;
  u8 bad_drive_model_flags;
  u8 bad_drive_fw_flags;
  char firmware_version[DRIVE_FW_VERSION_LENGTH];
  char min_fw[4];
  u8 drive_spin_state;
  u8 ses_array_elem_index;
  u8 physical_block_size_shift_factor;
  u8 sanitize_capabilities;
  u8 sanitize_state;  // 1..254 while a sanitize runs
  u8 reserved2;
  u16 wce_queue_depth_limit;
  u16 wcd_queue_depth_limit;
  u16 rebuild_queue_depth;
  u16 remembered_len_inf_excpt;
  u32 monitor_saves;
  u8 mp_data_fixes_needed;
  u8 reserved3[3];
  u64 blocks;
  u32 block_size;
  u8 reserved4[4];
  u64 metadata_start;
  u32 bgms_service_time;
  u8 accel_io_path_enabled;
  u8 inquiry_valid;
  u8 addnl_inq_len;
  u8 reserved5;
  u8* addnl_inq_data;  // INQUIRY bytes from 60 on, a heap block of addnl_inq_len bytes
  u8 inquiry_data[DRIVE_INQUIRY_LENGTH];  // byte 0 = 0x3F after a partial reset
  char drive_key_name[DRIVE_KEY_NAME_SIZE];
  char short_drive_key_name[DRIVE_SHORT_KEY_NAME_SIZE];
  u8 reserved6[3];
  drive_led led;
  u8 i2c_device_id;
  u8 i2c_box_number;
  u8 authentic_qx_hard_drive;
  u8 authentic_qx_dovetail_carrier;
  u8 dt_fw_version;
  u8 dt_bootloader_fw_version;
  u8 carrier_type;
  u8 lun_cnt;
  u8 ext_inq_support_flags;
  u8 ssd_gas_gauge_flags;
  u16 power_on_hours;
  u16 ssd_percentage_used;
  u8 reserved7[2];
  u32 support_flags;
  u8 errors_logged_since_last_mp_save;
  u8 array_drive_added;
  u16 hot_plugs;
  u8 hot_added;
  u8 reserved8;
  u16 global_spin_up_time;
  u32 last_overheated_check_time;
  u32 last_time_value;
  u8 bandwidth[12];
  u8 reserved9[4];
  void* monitor_data_ptr;  // set by the monitor-data start-up; survives a full reset
  u8 monitor_data[2][DRIVE_MONITOR_DATA_SIZE];
  u16 monitor_descriptors[DRIVE_MONITOR_DESCRIPTORS];
  drive_error_log error_log;
  u8 reserved_tail[16];
};

// The rebuild's per-drive queue depth: BKGND sets it under the global lock, the submission and
// completion paths read it without that lock.
inline u16 rebuild_depth(const drive_parms& d) {
  return __atomic_load_n(&d.rebuild_queue_depth, __ATOMIC_RELAXED);
}
// The spin state: the error task, the submitting tasks and the background scans read it and the
// spin-up paths change it without a common lock.
inline u8 spin_state(const drive_parms& d) {
  return __atomic_load_n(&d.drive_spin_state, __ATOMIC_RELAXED);
}
inline void set_spin_state(drive_parms& d, u8 state) {
  __atomic_store_n(&d.drive_spin_state, state, __ATOMIC_RELAXED);
}
// The sanitize state: set by the background task and hot plug, read by both and by the host.
inline u8 sanitize_state_of(const drive_parms& d) {
  return __atomic_load_n(&d.sanitize_state, __ATOMIC_RELAXED);
}
inline void set_sanitize_state(drive_parms& d, u8 state) {
  __atomic_store_n(&d.sanitize_state, state, __ATOMIC_RELAXED);
}
// Whether the device is something other than a disk: set by discovery, hot plug and the host's
// tape and configuration paths, read by the background task's sanitize check without a lock.
inline u8 non_disk_present_of(const drive_parms& d) {
  return __atomic_load_n(&d.non_disk_device_present, __ATOMIC_RELAXED);
}
inline void set_non_disk_present(drive_parms& d, u8 present) {
  __atomic_store_n(&d.non_disk_device_present, present, __ATOMIC_RELAXED);
}
static_assert(sizeof(drive_parms) == DRIVE_PARMS_SIZE);
static_assert(std::has_unique_object_representations_v<drive_parms>);
static_assert(offsetof(drive_parms, serial_number) % 4 == 0);
static_assert(offsetof(drive_parms, blocks) % 8 == 0);

// The 32 records. Storage is static, so a reader that runs before drive_init (the PAL at
// start-up, interrupt-level code) sees zeroed records rather than a missing array.
extern drive_parms* const drive_params;
extern const field_desc_record drive_parms_fields[];
extern const field_desc_record drive_led_fields[];

inline bool drive_index_valid(u32 index) { return index < DRIVE_PARAMS_COUNT; }
// The record of a position, or null for an index outside 0..31.
inline drive_parms* drive_record(u32 index) {
  return drive_index_valid(index) ? &drive_params[index] : nullptr;
}

// Start-up: clears the records, prints their size and registers the "drive" console commands.
void drive_init();
// full != 0: clears the whole record except the monitor-data pointer and i2c_multipath_bp.
// full == 0: resets the identity and probe fields before an identification.
void sanitize_drive_params_entry(u32 index, u32 full);
// The bay the host tools name a drive by: its bay in the box that holds it, or, for a drive that
// no present box holds (attached to a controller port), its position + 1. Events carry it as
// box_index x 256 + that bay.
u8 drive_reported_bay(u32 index);
u32 drive_event_box_bay(u32 index);
u32 set_drive_capacity(u32 index, u64 blocks, void* physical);
void build_drive_key_name(u32 index);
void configure_queue_depth(u32 index);
void configure_queue_depth_for_all_drives();
void check_device_fw_update_needed(u32 index);
u8 drive_was_hot_added();
u8 drive_is_ssd(u32 index);
u8 drive_direct_attached(u32 index);
u32 drive_present_count();
u8 drive_is_exposed_to_host(u32 index);
u8 device_get_connector_index(u32 index, u8* out);
void drive_start();
void drive_removal_update_bandwidth(u32 index);
void check_sep_sob_support(u32 index, const u8* inquiry);
bool is_SES_end_device_connector(u32 connector);
// Link-rate codes (8 = 1.5 Gb/s .. 11 = 12 Gb/s); 0 when not known.
u8 drive_get_phy_rate(u32 index);
u8 drive_get_intermediate_phy_rate(u32 index);
bool drive_is_rate_limited(u32 index, u8* out_rate);

// Queue-depth tuning knobs (zero at load).
extern std::atomic<u8> monitor_hiwatt_queue_depth_usage;  // written by the console, read by BKGND
// Seconds between two rounds of the high-water queue-depth monitor (0: every background pass).
extern u32 monitor_hiwatt_queue_depth_interval;
extern u16 max_drive_queue_depth;

// diags_options bit 26: the firmware uses the reported depth (or the override) as is.
inline constexpr u32 DIAGS_QDEPTH_OVERRIDE = 1u << 26;

// The known-drive firmware table (drive/known_drives.cpp).
struct known_drive_row {
  const char* model_prefix;
  char min_fw[4];
  u8 model_flags;
  u8 fw_flags;  // bit 7: reported in this start
};
inline constexpr u8 KNOWN_DRIVE_REPORTED = 0x80;
known_drive_row* known_drive_table(u32* count);

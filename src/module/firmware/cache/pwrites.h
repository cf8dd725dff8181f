// Posted-write control: whether write-back caching is on, and why not (`cache_disable_reason`,
// recomputed in a fixed order of precedence), the persistence of serious reasons in the
// configuration record and the cache NVRAM, the events when caching goes off or comes back,
// backup power (on while dirty data exists, off when the cache is empty), the sizing and metadata
// layout of cache memory before the cache starts, the power-up check for data left in it, the
// signatures that tie that data to one configuration, the cache-memory ECC bookkeeping and the
// cache status word the host reads.
//
// Locking: every decision and every change of `enabled`, the condition bytes, batteries_enabled
// and the record's cache flags runs under mrv_lock (mrv_guard, so callers may already hold it);
// back-end status reads and record saves drop it for their duration.
#pragma once

#include "kernel/types.h"

// Disable reasons. 16 and above are permanent: persisted and logged.
inline constexpr u16 CDR_WRONG_CONFIGURATION = 0;
inline constexpr u16 CDR_NOT_CHARGED = 1;
inline constexpr u16 CDR_HOST_FLUSH = 2;
inline constexpr u16 CDR_CONFIG_BUSY = 3;
inline constexpr u16 CDR_NO_MEMORY = 4;
inline constexpr u16 CDR_RAM_LENT = 5;
inline constexpr u16 CDR_NOT_CHARGED_PIC = 12;
inline constexpr u16 CDR_ERASE_STARTED = 13;
inline constexpr u16 CDR_PERMANENT = 16;
inline constexpr u16 CDR_MEM_READ_ERROR = 17;
inline constexpr u16 CDR_MEM_WRITE_ERROR = 18;
inline constexpr u16 CDR_PERSISTED_19 = 19;
inline constexpr u16 CDR_TOO_MANY_ECC_LINES = 20;
inline constexpr u16 CDR_SOURCE_REMOVED = 22;
inline constexpr u16 CDR_TOO_FEW_UNITS = 23;
inline constexpr u16 CDR_UNSUPPORTED_MODULE = 24;
inline constexpr u16 CDR_TOO_FEW_UNITS_PIC = 26;
inline constexpr u16 CDR_BACKUP_ERROR = 27;
inline constexpr u16 CDR_RESTORE_ERROR = 28;
inline constexpr u16 CDR_HW_ERROR = 29;
inline constexpr u16 CDR_CHARGE_ERROR = 30;
inline constexpr u16 CDR_NOT_COMPATIBLE = 31;
inline constexpr u16 CDR_CHARGE_ERROR_2 = 32;
inline constexpr u16 CDR_SOURCE_REMOVED_2 = 33;

// Bits of the cache status word.
inline constexpr u32 CST_ON = 1u << 0;
inline constexpr u32 CST_OFF_TEMPORARY = 1u << 1;
inline constexpr u32 CST_OFF_PERMANENT = 1u << 2;
inline constexpr u32 CST_DIRTY_FOUND = 1u << 3;
inline constexpr u32 CST_LOST_POWER = 1u << 4;
inline constexpr u32 CST_OBSOLETE_DISCARDED = 1u << 7;
inline constexpr u32 CST_LINES_HELD = 1u << 8;
inline constexpr u32 CST_MANY_LINES_HELD = 1u << 9;
inline constexpr u32 CST_ECC_LINES = 1u << 10;
inline constexpr u32 CST_LOST_ERROR = 1u << 11;
inline constexpr u32 CST_SIZE_CHANGED = 1u << 12;
inline constexpr u32 CST_FLASH_BACKED = 1u << 16;
inline constexpr u32 CST_NOT_COMPATIBLE = 1u << 19;
inline constexpr u32 CST_MEMORY_ERROR = 1u << 30;

// Bytes of the cache configuration area (the head of the metadata).
inline constexpr u32 CFG_BATT_STATUS_BROKE = 0;
inline constexpr u32 CFG_CONFIG_SIGNATURE = 4;
inline constexpr u32 CFG_NAME_TAG = 8;
inline constexpr u32 CFG_LAYOUT_VERSION = 48;
inline constexpr u32 CFG_SAVE_COUNTER = 52;
// Everything from here on (the expansion's progress copies) is never written by this file.
inline constexpr u32 CFG_EXPANSION_COPIES = 56;
inline constexpr u32 CACHE_LAYOUT_VERSION = 2;
inline constexpr u32 CACHE_LAYOUT_VERSION_MAX = 100;
inline constexpr u32 CACHE_TAG_INVALID = 0x99999999u;

// Bits of the record's cache flags byte.
inline constexpr u8 RCF_CONFIGURED = 0x01;
inline constexpr u8 RCF_REASON_PERSISTED = 0x02;
inline constexpr u8 RCF_CONFIGURED_UNCHARGED = 0x04;
// ccf bit 1: the backup-charge and backup-error rules are waived.
inline constexpr u8 CCF_WAIVE_BACKUP_RULES = 0x02;

// Bits of the cache NVRAM flags byte.
inline constexpr u8 CNVF_UNCORRECTABLE = 0x02;
inline constexpr u8 CNVF_LOST_DEPLETED = 0x04;
inline constexpr u8 CNVF_LOST_DISCONNECTED = 0x08;
inline constexpr u8 CNVF_FLASH_MISSING = 0x10;

// Globals of posted-write control.
extern u32 cache_size_MiB;
extern u32 non_backed_cache_size;
extern u8 daughter_board_attached;
extern u64 cache_mem_start_address;
extern u64 cache_base_address;
extern u64 config_area_address;
extern u64 status_area_start;
extern u32 cache_offset_to_data;
extern u32 cache_data_only_size;
extern u16 battery_count;
extern u16 good_battery_count;
extern u16 last_check_battery_count;
extern u8 battery_hot_removed_flag;
extern u8 fbwcflsh_brnout_restore;
extern u8 wcxc_error_logging;
extern u32 old_cache_version;
extern u32 old_batt_status_broke;
extern u32 cache_read_error_count;
extern u32 cache_write_error_count;

// ---- queries ------------------------------------------------------------------------------
u8 cache_board_present();
u8 batteries_on();
u8 batteries_charged();
u16 backup_unit_count();  // battery_count, read under mrv_lock
u8 cache_configured();
u32 available_cache_size_MiB();
u32 cache_region_size_MiB();
u8 allow_caching_despite_fbwc_state();
u8 check_fbwc_restore_brownout_state();
u8 small_cache();
u8 cache_problem();
// What an expansion needs of the cache before it may start (read under mrv_lock): a fatal
// cache memory error; the backup power's hardware, backup or restore error; a module kept by enough
// backup units, and whether they are charged; no backup unit counted, or a backup-power reason
// persisted.
struct cache_expansion_view {
  bool memory_error = false;
  bool perm_disabled = false;
  bool backed_module = false;
  bool charged = false;
  bool no_backup = false;
};
cache_expansion_view cache_state_for_expansion();

// ---- actions ------------------------------------------------------------------------------
void update_cache_status();
void get_cache_status(u16* reason, u32* status, u32 use_persisted);
void update_battery_status();
void check_batteries();
void turn_batteries_on();
void turn_batteries_off();
void turn_batteries_off_if_cache_empty();
void clear_restore_brownout();
u32 config_stop_cache_activity();
void config_reenable_cache();
void config_disable_cache_temporarily();
// The component-flash mark (one of the reasons caching stays off), with the status recomputed.
void set_pic_update(bool active);

// ---- signatures ---------------------------------------------------------------------------
u32 write_config_signature();
u32 configuration_sig_match();
u32 check_cache_id();
void initialize_cache_signatures();
u32 destroy_cache_signature();

// ---- start-up -----------------------------------------------------------------------------
u32 Cache_PreInit();
void cache_data_check();
void cache_auto_reconfigure();
void reset_cache_config();

// ---- ECC errors ---------------------------------------------------------------------------
void log_parity_error(u32 address, u32 transfer_count, u32 type);

// The configuration area's save-counter copy may be written (backed memory, no data-retention
// test, no memory test running).
bool cache_area_takes_save_counter();
// Moves words between the configuration area at `offset` and `buffer` (dir 0 writes); false on a
// cache-memory error or outside the area. A write never reaches the expansion's copies.
bool config_area_move(u32 offset, void* buffer, u32 words, u32 dir);

// Per-part reset: the globals above as a fresh load has them.
void pwrites_reset();

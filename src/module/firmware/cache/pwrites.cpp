#include "firmware/cache/pwrites.h"
#include "firmware/cache/restart_backup.h"

#include <cstring>

#include "firmware/cache/cache_least.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/cli_cache.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/flush.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/nvram/cache_nvram.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "interface/byteorder.h"

u32 cache_size_MiB = 0;
u32 non_backed_cache_size = 0;
u8 daughter_board_attached = 0;
u64 cache_mem_start_address = 0;
u64 cache_base_address = 0;
u64 config_area_address = 0;
u64 status_area_start = 0;
u32 cache_offset_to_data = 0;
u32 cache_data_only_size = 0;
u16 battery_count = 0;
u16 good_battery_count = 0;
u16 last_check_battery_count = 0;
u8 battery_hot_removed_flag = 0;
u8 fbwcflsh_brnout_restore = 0;
u8 wcxc_error_logging = 0;
u32 old_cache_version = 0;
u32 old_batt_status_broke = 0;
u32 cache_read_error_count = 0;
u32 cache_write_error_count = 0;

namespace {

constexpr u32 MIB_SHIFT = 20;
// The backup kind of the cache-module PIC, and the size of the back end's status record.
constexpr u32 BACKUP_KIND_PIC = 1;
constexpr u32 BACKUP_STATUS_BYTES = 24;
constexpr u32 LINE_SHIFT = 14;
constexpr u32 SMALL_CACHE_MIB = 1024;
constexpr u32 LENDABLE_DATA_BYTES = 128u << 20;
constexpr u32 STATUS_AREA_ROUND = 18431;  // 2,048 bytes of configuration area + a line - 1
constexpr u32 DIAGS_WAIVE_BACKUP_RULES = 1u << 10;
constexpr u32 DIAGS_NO_UNITS_USABLE = 1u << 14;
constexpr u32 DIAGS_TOGGLE_GOOD_UNITS = 1u << 25;
constexpr u32 GOOD_UNITS_TOGGLE_TICKS = 800;
constexpr u32 SCAN_PIECE_BYTES = 8u << 20;
constexpr u32 SCAN_COPY_FLAGS = 0x6020;
constexpr u32 ID_CHECK_BYTES = 1024;
constexpr u32 LOCKUP_ID_COPY_FAILED = 19;
constexpr u32 PREINIT_RETENTION_TEST = 232;
constexpr u16 EVENT_CLASS_CACHE = 2;
constexpr u16 EVENT_SUBCLASS_CACHE_STATE = 4;
constexpr u16 EVENT_DETAIL_OFF = 0;
constexpr u16 EVENT_DETAIL_ON = 1;
constexpr u8 CHARGE_ERROR_CIRCUIT = 2;
constexpr u32 RIS_TOTAL_MIB = 0, RIS_READ_MIB = 1, RIS_WRITE_CFG_MIB = 2, RIS_READ_CFG_MIB = 3;
constexpr u32 RIS_READ_ERRORS = 4, RIS_WRITE_ERRORS = 5;
constexpr u16 RIS_ERROR_COUNT_MAX = 0xFFFF;
constexpr u32 ECC_WRITE_TYPE_BIT = 1u << 31;
constexpr u32 ADDRESS_BITS_MASK = 0x1FFFFFFFu;

// Whether backup power was switched off at least once (the first call always switches).
bool batteries_switched = false;

ris_rec_view ris() { return ris_view_of(ris_current()); }
u8 ris_flags() {
  const ris_rec_view r = ris();
  return r ? r.get<ris_ctlr::cache_flags>() : 0;
}
u8 ris_ccf() {
  const ris_rec_view r = ris();
  return r ? r.get<ris_ctlr::cache_cfg_flags>() : 0;
}
bool diag(u32 bit) { return (diags_options() & bit) != 0; }
bool retention_test_armed() { return diag_io.diag_data_retention_testing(); }
// A preserved cache-memory configuration (kept across a controller reset) is never needed on
// this platform, and no cache re-initialisation runs concurrently with these decisions.
bool preserved_config_needed() { return false; }
bool reinit_running() { return false; }
// Every cache module of this platform is compatible and supported.
bool module_compatible() { return true; }
bool module_unsupported() { return false; }
u32 kind() { return encl_backup.get_battery_type(); }

// ---- metadata access ----------------------------------------------------------------------
bool meta_usable() {
  return wcxc_ram_size != 0 && (wcxc_cache_error_status & CACHE_ERROR_FATAL) == 0 &&
         cache_mem.meta_start != nullptr && cache_mem.meta_bytes >= CACHE_CONFIG_AREA_BYTES;
}
bool access_ended(bool write) {
  if (wcxc_cache_error_status == 0) return true;
  mrv_guard g;
  if (write)
    wcache.mem_write_error = 1;
  else
    wcache.mem_read_error = 1;
  wcxc_cache_error_status = 0;
  return false;
}
bool area_read(u32 offset, void* out, u32 bytes) {
  if (!meta_usable() || offset > CACHE_CONFIG_AREA_BYTES || bytes > CACHE_CONFIG_AREA_BYTES - offset)
    return false;
  std::memcpy(out, cache_mem.meta_start + offset, bytes);
  return access_ended(false);
}
bool area_write(u32 offset, const void* in, u32 bytes) {
  if (!meta_usable() || offset > CACHE_CONFIG_AREA_BYTES || bytes > CACHE_CONFIG_AREA_BYTES - offset)
    return false;
  std::memcpy(cache_mem.meta_start + offset, in, bytes);
  return access_ended(true);
}
bool area_write32(u32 offset, u32 v) { return area_write(offset, &v, sizeof v); }
bool area_read32(u32 offset, u32* v) { return area_read(offset, v, sizeof *v); }

const char* expected_tag() { return cache_name; }
bool tag_matches() {
  char found[CACHE_NAME_SIZE];
  if (!expected_tag() || !area_read(CFG_NAME_TAG, found, CACHE_NAME_SIZE)) return false;
  return std::memcmp(found, expected_tag(), CACHE_NAME_SIZE) == 0;
}
// The first word of the tag back (backup on) or overwritten (backup off).
void restore_tag_word() {
  if (expected_tag()) (void)area_write(CFG_NAME_TAG, expected_tag(), sizeof(u32));
}
void invalidate_tag_word() { (void)area_write32(CFG_NAME_TAG, CACHE_TAG_INVALID); }

// ---- cache NVRAM --------------------------------------------------------------------------
void nvram_write() { (void)cache_nvram_write(); }
u8 nvram_flags() { return cache_nvram_contents[cnv::cache_nvram_flags]; }
// The cache NVRAM's error counts and log cleared and copied into the record.
void clear_error_log_into_ris() {
  cache_nvram_clear_error_log();
  cache_nvram_copy_to_ris();
}

void log_state_event(u16 detail, u16 reason, u32 status) {
  host_drive._log_event(EVENT_CLASS_CACHE, EVENT_SUBCLASS_CACHE_STATE, detail, reason, status, 0, 0,
                     0);
}

void wake_parse() {
  OS_AcquireSpinLock(&ParseVars.ciss_lock);
  const bool post = ParseVars.ciss_parse_posted == 0;
  ParseVars.ciss_parse_posted = 1;
  OS_ReleaseSpinLock(&ParseVars.ciss_lock);
  if (post) (void)OS_event_flags_set(ParseVars.parse_event, EVENT_PARSE, 0);
}

void reinitialize_from_ris(ris_rec_view r) {
  if (!(r.get<ris_ctlr::cache_flags>() & RCF_CONFIGURED)) return;
  (void)initialize_cache(r.get<ris_ctlr::cache_cfg_words>(RIS_READ_CFG_MIB),
                         r.get<ris_ctlr::cache_cfg_words>(RIS_WRITE_CFG_MIB),
                         r.get<ris_ctlr::cache_disable_map>(0),
                         r.get<ris_ctlr::cache_disable_map>(1));
}
void clear_persisted(ris_rec_view r) {
  r.set<ris_ctlr::cache_flags>(static_cast<u8>(r.get<ris_ctlr::cache_flags>() & ~RCF_REASON_PERSISTED));
  r.set<ris_ctlr::cache_status>(0);
  ecc_error_needs_logging = 1;
}

bool waived() {
  return ris_current() != nullptr && ((ris_ccf() & CCF_WAIVE_BACKUP_RULES) || diag(DIAGS_WAIVE_BACKUP_RULES));
}

// The reason caching is off, or -1 when it may run (the rules in order of precedence).
int decide_reason(u32 k) {
  const bool w = waived();
  const u16 min = min_good_battery_count;
  // Posted writes need backed memory: read-cache RAM alone keeps nothing over a power loss.
  if ((cache_size_MiB == 0 || wcxc_ram_size == 0) && !encl_backup.gb_hw_error()) return CDR_NO_MEMORY;
  if (!module_compatible()) return CDR_NOT_COMPATIBLE;
  if (wcache.wrong_configuration_signature) return CDR_WRONG_CONFIGURATION;
  if (wcache.mem_read_error) return CDR_MEM_READ_ERROR;
  if (wcache.mem_write_error) return CDR_MEM_WRITE_ERROR;
  if (wcache.too_many_ecc_lines) return CDR_TOO_MANY_ECC_LINES;
  if (wcache.use_persisted_reason) return ris().get<ris_ctlr::cache_status>();
  if (wcache.persisted_reason_19) return CDR_PERSISTED_19;
  if (encl_backup.gb_backup_error() && !w) return CDR_BACKUP_ERROR;
  if (encl_backup.gb_restore_error() && !w) return CDR_RESTORE_ERROR;
  if (encl_backup.gb_hw_error() && !w) return CDR_HW_ERROR;
  const u8 charge = encl_backup.gb_charge_error();
  if (charge != 0 && !w && (!fbwcflsh_brnout_restore || wcache.bkgnd_using_cache_ram))
    return charge == CHARGE_ERROR_CIRCUIT ? CDR_CHARGE_ERROR_2 : CDR_CHARGE_ERROR;
  if (wcache.host_flush_disable) return CDR_HOST_FLUSH;
  if (module_unsupported()) return CDR_UNSUPPORTED_MODULE;
  if (battery_count < min && fbwcflsh_brnout_restore != 1 && !w)
    return k == BACKUP_KIND_PIC ? CDR_TOO_FEW_UNITS_PIC : CDR_TOO_FEW_UNITS;
  if (good_battery_count < min && battery_count != 0 && !diag(DIAGS_WAIVE_BACKUP_RULES) &&
      !(ris_ccf() & CCF_WAIVE_BACKUP_RULES))
    return k == BACKUP_KIND_PIC ? CDR_NOT_CHARGED_PIC : CDR_NOT_CHARGED;
  if (encl_backup.gb_erase_started()) return CDR_ERASE_STARTED;
  if (encl_backup.gb_erase_needed() || wcache.trying_to_config) return CDR_CONFIG_BUSY;
  if (wcache.bkgnd_using_cache_ram) return CDR_RAM_LENT;
  if (battery_hot_removed_flag) return CDR_SOURCE_REMOVED;
  if (wcache.invalidate_pending || wcache.component_flash_active) return CDR_CONFIG_BUSY;
  return -1;
}

}  // namespace

// ---- queries ------------------------------------------------------------------------------
u8 cache_board_present() { return wcxc_ram_size != 0 ? 1 : 0; }
u8 batteries_on() { return batteries_enabled; }
u8 batteries_charged() {
  if (good_battery_count >= min_good_battery_count || battery_count == 0 ||
      diag(DIAGS_WAIVE_BACKUP_RULES))
    return 1;
  return (ris_ccf() & CCF_WAIVE_BACKUP_RULES) ? 1 : 0;
}
u16 backup_unit_count() {
  mrv_guard g;
  return battery_count;
}
u8 cache_configured() { return (ris_flags() & RCF_CONFIGURED) ? 1 : 0; }
u32 available_cache_size_MiB() { return cache_mem.cache_size_MiB; }
u32 cache_region_size_MiB() { return cache_mem.cache_size_MiB; }
u8 allow_caching_despite_fbwc_state() {
  if (!ris_current()) return 0;
  if (ris_ccf() & CCF_WAIVE_BACKUP_RULES) return 1;
  return diag(DIAGS_WAIVE_BACKUP_RULES) ? 1 : 0;
}
u8 check_fbwc_restore_brownout_state() { return fbwcflsh_brnout_restore; }
u8 small_cache() { return cache_module_size_MiB() < SMALL_CACHE_MIB ? 1 : 0; }
cache_expansion_view cache_state_for_expansion() {
  cache_expansion_view v;
  v.memory_error = (wcxc_cache_error_status & CACHE_ERROR_FATAL) != 0;
  v.perm_disabled = cache_backup_error() != 0;
  v.backed_module = memory_module_now() == 1;
  v.charged = batteries_charged() != 0;
  bool persisted_backup_reason = false;
  if (const ris_rec_view r = ris()) {
    const u8 reason = r.get<ris_ctlr::cache_status>();
    persisted_backup_reason = (r.get<ris_ctlr::cache_flags>() & RCF_REASON_PERSISTED) &&
                              (reason == CDR_SOURCE_REMOVED || reason == CDR_TOO_FEW_UNITS ||
                               reason == CDR_TOO_FEW_UNITS_PIC);
  }
  v.no_backup = battery_count == 0 || persisted_backup_reason;
  return v;
}

u8 cache_problem() {
  if (memory_module_now() != 1) return 0;
  if (wcxc_ram_size == 0 || (wcxc_cache_error_status & CACHE_ERROR_FATAL)) return 1;
  if (good_battery_count < min_good_battery_count && battery_count != 0 &&
      !diag(DIAGS_WAIVE_BACKUP_RULES) && !(ris_ccf() & CCF_WAIVE_BACKUP_RULES))
    return 1;
  if (battery_count == 0 && !diag(DIAGS_NO_UNITS_USABLE)) return 1;
  // The expansion never holds the cache permanently disabled on this platform.
  return 0;
}

// ---- backup units -------------------------------------------------------------------------
void update_battery_status() {
  const u32 k = kind();
  u8 record[BACKUP_STATUS_BYTES] = {};
  u8 present = 0, charged = 0, errors = 0;
  {
    mrv_drop_scope d;
    (void)encl_backup.gb_get_status(k, record);
    if (k == BACKUP_KIND_PIC) {
      present = encl_backup.gb_backup_power_source_present();
      charged = encl_backup.gb_backup_power_source_charged();
      errors = static_cast<u8>(encl_backup.gb_charge_error() != 0 || encl_backup.gb_hw_error() ||
                               encl_backup.gb_get_disabled_flag() != 0);
    }
  }
  mrv_guard g;
  if (k == BACKUP_KIND_PIC) {
    battery_count = present ? 1 : 0;
    good_battery_count = (present && charged && !errors) ? battery_count : 0;
  } else {
    battery_count = good_battery_count = 0;
  }
  if (diag(DIAGS_TOGGLE_GOOD_UNITS))
    good_battery_count = ((OS_time_get() / GOOD_UNITS_TOGGLE_TICKS) & 1) ? battery_count : 0;
  if (encl_backup.gb_is_cache_pic() && battery_count != last_check_battery_count) {
    // A unit gone while running keeps caching off until a unit is there again.
    battery_hot_removed_flag = battery_count == 0 ? 1 : 0;
    last_check_battery_count = battery_count;
  }
}

// ---- the status word ----------------------------------------------------------------------
void get_cache_status(u16* reason_out, u32* status_out, u32 use_persisted) {
  u16 reason = 0;
  u32 st = 0;
  const ris_rec_view r = ris();
  const u8 flags = ris_flags();
  if (!r || !(flags & RCF_CONFIGURED)) {
    reason = wcache.mem_write_error ? CDR_MEM_WRITE_ERROR
             : wcache.mem_read_error ? CDR_MEM_READ_ERROR
                                     : 0;
    if ((wcache.mem_write_error || wcache.mem_read_error) && wcxc_ram_size != 0)
      st = CST_MEMORY_ERROR | CST_OFF_PERMANENT;
  } else if (!wcache.enabled) {
    reason = wcache.disable_reason;
    st = reason < CDR_PERMANENT ? CST_OFF_TEMPORARY : CST_OFF_PERMANENT;
    if (reason == CDR_PERMANENT || reason == CDR_MEM_READ_ERROR || reason == CDR_MEM_WRITE_ERROR ||
        reason == CDR_TOO_MANY_ECC_LINES)
      st |= CST_MEMORY_ERROR;
  } else if ((flags & RCF_REASON_PERSISTED) && use_persisted) {
    st = CST_OFF_PERMANENT;
    const u8 p = r.get<ris_ctlr::cache_status>();
    reason = p >= CDR_PERMANENT ? p : 255;
  } else {
    st = CST_ON;
  }
  if (wcache.dirty_data_found) st |= CST_DIRTY_FOUND;
  if (wcache.obsolete_data_discarded) st |= CST_OBSOLETE_DISCARDED;
  const u8 nf = nvram_flags();
  const bool lost_error_cond =
      wcache.lost_data_error ||
      (encl_backup.gb_backup_error() && !encl_backup.gb_previous_backup_error()) ||
      (encl_backup.gb_restore_error() && !encl_backup.gb_previous_restore_error());
  if (!wcache.write_size_changed) {
    const u32 sig = r ? r.get<ris_arr::configuration_signature>() : 0;
    if (sig == cnv_get32(cnv::global_config_sig)) {
      if (wcache.lost_data_power || (nf & (CNVF_LOST_DEPLETED | CNVF_LOST_DISCONNECTED)))
        st |= CST_LOST_POWER;
      if (lost_error_cond || (nf & CNVF_UNCORRECTABLE)) st |= CST_LOST_ERROR;
    } else if (nf & (CNVF_UNCORRECTABLE | CNVF_LOST_DEPLETED | CNVF_LOST_DISCONNECTED |
                     CNVF_FLASH_MISSING)) {
      u8 keep = static_cast<u8>(nf & ~(CNVF_UNCORRECTABLE | CNVF_LOST_DEPLETED | CNVF_LOST_DISCONNECTED));
      if (encl_backup.gb_clear_error_flash_mem_present()) keep = static_cast<u8>(keep & ~CNVF_FLASH_MISSING);
      cache_nvram_contents[cnv::cache_nvram_flags] = keep;
      nvram_write();
    }
  } else {
    st |= CST_SIZE_CHANGED;
    if (kind() == BACKUP_KIND_PIC && lost_error_cond) st |= CST_LOST_ERROR;
  }
  if (wcache.lines_perm_locked) {
    st |= CST_LINES_HELD;
    if (wcache.lines_perm_locked > wcache.num_write_cache_lines / 2) st |= CST_MANY_LINES_HELD;
  }
  if (wcache.ecc_lines_removed) st |= CST_ECC_LINES;
  if (cache_module_fbwc_solution()) {
    st |= CST_FLASH_BACKED;
    if (encl_backup.gb_hw_error() || cache_nvram_contents[cnv::perm_disabled] == CDR_HW_ERROR) {
      st |= CST_OFF_PERMANENT;
      reason = CDR_HW_ERROR;
    }
  }
  if (wcxc_ram_size != 0 && !module_compatible()) st |= CST_NOT_COMPATIBLE;
  if (reason_out) *reason_out = reason;
  if (status_out) *status_out = st;
}

// ---- the reason and the on/off state ------------------------------------------------------
void update_cache_status() {
  update_battery_status();
  bool wake = false;
  {
  mrv_guard g;
  set_memory_module(battery_count < min_good_battery_count ? 2 : 1);
  u8 perm = 0;
  const ris_rec_view r = ris();
  if (!r || !(r.get<ris_ctlr::cache_flags>() & RCF_CONFIGURED) || reinit_running()) {
    wcache.enabled = 0;
    if (cache_module_fbwc_solution() && encl_backup.gb_hw_error()) {
      wcache.disable_reason = CDR_HW_ERROR;
      perm = CDR_HW_ERROR;
    }
  } else {
    const u8 was_on = wcache.enabled;
    const u32 k = kind();
    const int reason = decide_reason(k);
    const u8 now_on = reason < 0 ? 1 : 0;
    if (!now_on) wcache.disable_reason = static_cast<u16>(reason);
    if (now_on != was_on) {
      wcache.enabled = now_on;
      if (startup_complete.load() && now_on) {
        if (r.get<ris_ctlr::cache_flags>() & RCF_REASON_PERSISTED) {
          u16 rr = 0;
          u32 st = 0;
          get_cache_status(&rr, &st, was_on);
          log_state_event(EVENT_DETAIL_ON, rr, st);
        }
        if (wcache.enabled && wcache.disable_reason == CDR_NOT_CHARGED_PIC)
          sob_info("Backup power source has charged and cache has been enabled.\n");
      }
    }
    if (wcache.enabled) {
      const u8 f = r.get<ris_ctlr::cache_flags>();
      if (f & RCF_CONFIGURED_UNCHARGED) {
        r.set<ris_ctlr::cache_flags>(static_cast<u8>(f & ~RCF_CONFIGURED_UNCHARGED));
        ecc_error_needs_logging = 1;
      }
    } else {
      if (was_on) wcache.invalidate_pending = 1;
      const u16 dr = wcache.disable_reason;
      if (dr >= CDR_PERMANENT) {
        perm = static_cast<u8>(dr);
        const u8 f = r.get<ris_ctlr::cache_flags>();
        if (!(f & RCF_REASON_PERSISTED) || r.get<ris_ctlr::cache_status>() != dr) {
          r.set<ris_ctlr::cache_flags>(static_cast<u8>(f | RCF_REASON_PERSISTED));
          r.set<ris_ctlr::cache_status>(static_cast<u8>(dr));
          ecc_error_needs_logging = 1;
          u16 rr = 0;
          u32 st = 0;
          get_cache_status(&rr, &st, 0);
          log_state_event(EVENT_DETAIL_OFF, dr, st);
          if (!fbwcflsh_brnout_restore) turn_batteries_off();
        }
      }
    }
    // Persisted reasons whose condition has gone.
    if (r.get<ris_ctlr::cache_flags>() & RCF_REASON_PERSISTED) {
      const u8 p = r.get<ris_ctlr::cache_status>();
      const bool source = encl_backup.gb_backup_power_source_present() != 0;
      if (source && (p == CDR_SOURCE_REMOVED || p == CDR_TOO_FEW_UNITS_PIC || p == CDR_SOURCE_REMOVED_2)) {
        clear_persisted(r);
        reinitialize_from_ris(r);
      } else if (source && (p == CDR_BACKUP_ERROR || p == CDR_RESTORE_ERROR) &&
                 encl_backup.gb_clear_error_flash_mem_present()) {
        clear_persisted(r);
      } else if (wcache.enabled) {
        if (!source && p == CDR_TOO_FEW_UNITS_PIC) clear_persisted(r);
        if ((r.get<ris_ctlr::cache_flags>() & RCF_REASON_PERSISTED) &&
            r.get<ris_ctlr::cache_status>() == CDR_CHARGE_ERROR) {
          clear_persisted(r);
          reinitialize_from_ris(r);
        }
      }
    }
  }
  cache_nvram_contents[cnv::perm_disabled] = perm;
  nvram_write();
  wake = wcache.invalidate_pending && wcache.disable_reason == CDR_CONFIG_BUSY;
  }
  // PARSE carries out the invalidation; its wake-up lock is taken outside mrv_lock.
  if (wake && OS_interrupt_status_get() == 1) wake_parse();
}

void check_batteries() {
  if (memory_module_now() != 1) {
    update_cache_status();
  } else if (wcxc_ram_size != 0) {
    if (cache_configured())
      update_cache_status();  // the expansion has no status to update on this platform
    else
      update_battery_status();
  }
}

// ---- backup power -------------------------------------------------------------------------
void turn_batteries_on() {
  if (memory_module_now() != 1 && !fbwcflsh_brnout_restore &&
      !encl_backup.gb_data_preservation_event_detected())
    return;
  mrv_guard g;
  if (batteries_enabled) return;
  if (wcache.cache_started && !retention_test_armed()) restore_tag_word();
  if (memory_module_now() == 1 && good_battery_count >= min_good_battery_count)
    encl_backup.gb_set_preservation(1);
  batteries_enabled = 1;
}

void turn_batteries_off() {
  if (memory_module_now() != 1 && !battery_hot_removed_flag && !fbwcflsh_brnout_restore) return;
  mrv_guard g;
  if ((batteries_enabled || !batteries_switched) && !retention_test_armed() &&
      !preserved_config_needed()) {
    batteries_switched = true;
    encl_backup.gb_set_preservation(0);
    batteries_enabled = 0;
    clear_restore_brownout();
    if (wcache.cache_started) invalidate_tag_word();
  }
}

void turn_batteries_off_if_cache_empty() {
  bool flushed = false;
  {
    mrv_guard g;
    // No copy between the host and the lines may be in flight either: its data is not yet in a
    // line the dirty queue knows.
    if (batteries_enabled && DirtyQLength() == 0 && wcache.flush_write_reqs_pending == 0 &&
        wcache.dma_requests_pending == 0 && wcache.lines_perm_locked == 0 &&
        !wcache.bkgnd_using_cache_ram && !wcache.wrong_configuration_signature) {
      flushed = wcache.powerup_flush_needed != 0;
      wcache.powerup_flush_needed = 0;
      turn_batteries_off();
    }
  }
  if (flushed)
    UART_Print(0, "Power-up-flush complete: Valid data found in write cache has been flushed to disk\n");
}

void clear_restore_brownout() {
  if (!cache_module_fbwc_solution() || !fbwcflsh_brnout_restore || wcache.powerup_flush_needed)
    return;
  mrv_drop_scope d;
  if (encl_backup.gb_is_cache_pic()) {
    (void)encl_backup.gb_clear_pic_preserve_bits();
    fbwcflsh_brnout_restore = 0;
    save_ris();
    if (encl_backup.gb_erase_needed()) (void)encl_backup.gb_erase_flash_and_enable_preservation(1, 1);
  } else {
    fbwcflsh_brnout_restore = 0;
    save_ris();
    (void)encl_backup.gb_start_cleanup();
  }
}

// ---- configuration hooks ------------------------------------------------------------------
u32 config_stop_cache_activity() {
  if (!cache_configured()) {
    sob_error("Cannot stop cache if it's not configured\n");
    return 0;
  }
  if (load_relaxed(RunFlags.abnormal_volume_state) && DirtyQLength() != 0) {
    sob_error("Cannot stop cache with data trapped\n");
    return 0;
  }
  {
    mrv_guard g;
    wcache.trying_to_config = 1;
  }
  update_cache_status();
  invalidate_cache_for_all_failed_volumes();
  if (cease_cache_activity(1)) return 1;
  {
    mrv_guard g;
    wcache.trying_to_config = 0;
  }
  update_cache_status();
  UART_Print(0, "config_stop_cache_activity: failed to cease cache activity.\n");
  return 0;
}

void config_reenable_cache() {
  {
    mrv_guard g;
    wcache.trying_to_config = 0;
  }
  update_cache_status();
}

void config_disable_cache_temporarily() {
  {
    mrv_guard g;
    wcache.trying_to_config = 1;
  }
  update_cache_status();
}

void set_pic_update(bool active) {
  {
    mrv_guard g;
    wcache.component_flash_active = active ? 1 : 0;
  }
  update_cache_status();
}

// ---- signatures ---------------------------------------------------------------------------
void initialize_cache_signatures() {
  if (!expected_tag() || !area_write(CFG_NAME_TAG, expected_tag(), CACHE_NAME_SIZE)) return;
  if (!wcache.bkgnd_using_cache_ram && !preserved_config_needed()) {
    mrv_guard g;
    if (!area_write32(CFG_NAME_TAG, CACHE_TAG_INVALID)) return;
  }
  const ris_rec_view r = ris();
  if (r && !area_write32(CFG_CONFIG_SIGNATURE, r.get<ris_arr::configuration_signature>())) return;
  if (!area_write32(CFG_LAYOUT_VERSION, CACHE_LAYOUT_VERSION)) return;
  if (!area_write32(CFG_BATT_STATUS_BROKE, batt_status_broke)) return;
  (void)area_write32(CFG_SAVE_COUNTER, r ? r.get<ris_arr::save_counter>() : 0);
}

u32 write_config_signature() {
  const ris_rec_view r = ris();
  if (!r) return 0;
  return area_write32(CFG_CONFIG_SIGNATURE, r.get<ris_arr::configuration_signature>()) ? 1 : 0;
}

u32 configuration_sig_match() {
  const ris_rec_view r = ris();
  if (!r) return 1;
  u32 sig = 0;
  if (!area_read32(CFG_CONFIG_SIGNATURE, &sig)) return 0;
  if (sig != r.get<ris_arr::configuration_signature>()) return 0;
  if (!area_read32(CFG_LAYOUT_VERSION, &old_cache_version)) return 0;
  return old_cache_version >= CACHE_LAYOUT_VERSION && old_cache_version <= CACHE_LAYOUT_VERSION_MAX;
}

u32 check_cache_id() {
  if (!meta_usable()) return 0;
  static u8 work[2 * CACHE_BLOCK_BYTES];
  wcxc_transfer_status done{};
  done.sequence_count = 1;
  if (HAL_API_DMA_SimpleMove(SCAN_COPY_FLAGS, reinterpret_cast<u64>(cache_mem.meta_start),
                             reinterpret_cast<u64>(work), ID_CHECK_BYTES, &done) != HAL_DMA_OK ||
      done.status != 0)
    HAL_LockUp(LOCKUP_ID_COPY_FAILED, 0, nullptr, __func__, __FILE__, __LINE__);
  if (mem_ecc_test_status & 1) return 0;
  const char* want = expected_tag();
  const char* got = reinterpret_cast<const char*>(work + CFG_NAME_TAG);
  if (want && std::memcmp(want, got, CACHE_NAME_SIZE) == 0) return 1;
  sob_alert("Cache signature does not match expected value!\n");
  UART_Print(0, "       Expected cache signature: ");
  for (u32 i = 0; i < CACHE_NAME_SIZE; ++i) UART_Print(0, "%c", want ? want[i] : ' ');
  UART_Print(0, "\n");
  UART_Print(0, "       Actual cache signature:   ");
  for (u32 i = 0; i < CACHE_NAME_SIZE; ++i) UART_Print(0, "%c", got[i]);
  UART_Print(0, "\n\n");
  return 0;
}

u32 destroy_cache_signature() {
  mrv_guard g;
  return area_write32(CFG_NAME_TAG, CACHE_TAG_INVALID) ? 1 : 0;
}

bool cache_area_takes_save_counter() {
  return meta_usable() && !retention_test_armed() && !wcache.mem_test_running;
}

bool config_area_move(u32 offset, void* buffer, u32 words, u32 dir) {
  if (!buffer || offset % sizeof(u32) != 0 || words > CACHE_CONFIG_AREA_BYTES / sizeof(u32))
    return false;
  const u32 bytes = words * static_cast<u32>(sizeof(u32));
  return dir == 0 ? area_write(offset, buffer, bytes) : area_read(offset, buffer, bytes);
}

// ---- start-up -----------------------------------------------------------------------------
void cache_data_check() {
  {
    mrv_guard g;
    const u8 started = wcache.cache_started;
    wcache.invalidate_pending = wcache.powerup_flush_needed = wcache.bkgnd_using_cache_ram = 0;
    wcache.component_flash_active = wcache.host_flush_disable = 0;
    wcache.ecc_lines_removed = 0;
    wcache.mem_read_error = wcache.mem_write_error = wcache.dirty_data_found = 0;
    wcache.too_many_ecc_lines = wcache.obsolete_data_discarded = 0;
    cache_stale_configuration = 0;
    wcache.lost_data_error = wcache.lost_data_power = wcache.wrong_configuration_signature = 0;
    wcache.trying_to_config = wcache.use_persisted_reason = wcache.write_size_changed = 0;
    wcache.persisted_reason_19 = 0;
    wcache.cache_started = started;
    fbwcflsh_brnout_restore = 0;
  }
  if (wcxc_ram_size != 0) {
    const u8 event = encl_backup.gb_data_preservation_event_detected();
    if (event) {
      fbwcflsh_brnout_restore = event;
      encl_backup.gb_clear_brnout_restore_flag();
    }
    if (retention_test_armed()) {
      wcxc_error_logging = 1;
      return;
    }
    if (memory_module_now() != 1 && !(ris_ccf() & CCF_WAIVE_BACKUP_RULES) &&
        !fbwcflsh_brnout_restore) {
      // nothing was preserved
    } else if (!batteries_were_left_on) {
      if (nvram_flags() & CNVF_UNCORRECTABLE) wcache.mem_read_error = 1;
      turn_batteries_off();
    } else {
      bool error = (wcxc_cache_error_status & CACHE_ERROR_FATAL) != 0;
      const u64 start = reinterpret_cast<u64>(cache_mem.backed_start);
      static u8 work[SCAN_PIECE_BYTES];
      for (u64 at = 0; !error && start != 0 && at < cache_mem.backed_bytes; at += SCAN_PIECE_BYTES) {
        const u32 n = static_cast<u32>(
            cache_mem.backed_bytes - at < SCAN_PIECE_BYTES ? cache_mem.backed_bytes - at : SCAN_PIECE_BYTES);
        mem_ecc_test_status = 0;
        wcxc_transfer_status done{};
        done.sequence_count = 1;
        (void)HAL_API_DMA_SimpleMove(SCAN_COPY_FLAGS, start + at, reinterpret_cast<u64>(work), n,
                                     &done);
        if (mem_ecc_test_status & 1) {
          error = true;
          wcxc_cache_error_status |= CACHE_ERROR_FATAL;
          const u8 nf = nvram_flags();
          if (kind() == BACKUP_KIND_PIC) {
            cache_nvram_contents[cnv::cache_nvram_flags] = static_cast<u8>(nf | CNVF_UNCORRECTABLE);
            wcache.mem_read_error = 1;
            sob_alert("Cache UnCorr ECC Errors encountered!\n");
          } else if (nf & CNVF_LOST_DEPLETED) {
            sob_alert("Cache UnCorr ECC Errors encountered due to Depleted Batteries!\n");
          } else if (nf & CNVF_LOST_DISCONNECTED) {
            sob_alert("Cache UnCorr ECC Errors encountered due to Disconnected Batteries!\n");
          }
        }
      }
      if (!error) {
        u32 word = 0;
        if (!area_read32(CFG_BATT_STATUS_BROKE, &word)) {
          error = true;
        } else {
          old_batt_status_broke = word;
          // The tag is required whatever the first word holds: a zero word does not make data
          // of an unknown board valid.
          if (!tag_matches()) error = true;
        }
      }
      if (error) {
        const u8 nf = nvram_flags();
        if (nf & (CNVF_LOST_DEPLETED | CNVF_LOST_DISCONNECTED)) {
          if (nf & CNVF_UNCORRECTABLE) wcache.mem_read_error = 1;
        } else if (!batt_status_broke && (nf & CNVF_UNCORRECTABLE)) {
          nvram_write();
        }
        turn_batteries_off();
      } else {
        UART_Print(0, "dirty cache found!\n");
        {
          mrv_guard g;
          wcache.dirty_data_found = 1;
          // Backup power stays on.
          batteries_enabled = 1;
          batteries_switched = true;
        }
        if (cache_bkgnd.expansion_holds_cache_ram && cache_bkgnd.expansion_holds_cache_ram())
          cache_keep_lent_memory_over_restart();
      }
    }
  }
  mem_ecc_test_status = 0;
  update_battery_status();
  wcxc_error_logging = 1;
}

u32 Cache_PreInit() {
  UART_Print(0, "Pre-initializing Cache...\n");
  cache_update_status_hook = update_cache_status;
  daughter_board_attached = wcxc_ram_size != 0 ? 1 : 0;
  cache_mem = {};
  if (wcxc_ram_size != 0 || rc_ram_size != 0) {
    non_backed_cache_size = rc_ram_size;
    cache_size_MiB = (wcxc_ram_size >> MIB_SHIFT) + (rc_ram_size >> MIB_SHIFT);
    cache_mem_start_address = wcxc_ram_size != 0 ? wcxc_ram_start : rc_ram_start;
    cache_base_address = wcxc_ram_size != 0 ? cache_meta_start : rc_ram_start;
    config_area_address = cache_meta_start;
    status_area_start = cache_meta_start + CACHE_CONFIG_AREA_BYTES;
    const u64 bytes = static_cast<u64>(cache_size_MiB) << MIB_SHIFT;
    cache_offset_to_data = bytes > LENDABLE_DATA_BYTES ? static_cast<u32>(bytes - LENDABLE_DATA_BYTES) : 0;
    cache_data_only_size = LENDABLE_DATA_BYTES;
    cache_mem.write_MiB = wcxc_ram_size >> MIB_SHIFT;
    cache_mem.cache_size_MiB = cache_size_MiB;
    if (wcxc_ram_size != 0) {
      // The backed region is reached through its mapped start (the metadata lies at its head).
      cache_mem.backed_start = reinterpret_cast<u8*>(cache_meta_start);
      cache_mem.backed_bytes = wcxc_ram_size;
    }
    if (rc_ram_size != 0) {
      cache_mem.read_start = reinterpret_cast<u8*>(rc_ram_start);
      cache_mem.read_bytes = rc_ram_size;
    }
    cache_mem.meta_start = reinterpret_cast<u8*>(cache_meta_start);
    cache_mem.meta_bytes = wcxc_ram_size;
    cache_size_from_memory();
    // 2,048 bytes of configuration area and 12 status bytes per backed line, in whole lines.
    wcache.reserved_lines =
        static_cast<u32>(((wcxc_ram_size >> LINE_SHIFT) * CACHE_STATUS_ENTRY_BYTES + STATUS_AREA_ROUND) >>
                         LINE_SHIFT);
    wcache.reserved_first = 0;
    wcache.reserved_last = wcache.reserved_lines ? wcache.reserved_lines - 1 : 0;
  }
  UART_Print(0, "Cache configuration at Cache PreInit:\n");
  UART_Print(0, "wcxc_start = 0x%llx, wcxc_size = 0x%x\n",
             static_cast<unsigned long long>(wcxc_ram_start), wcxc_ram_size);
  UART_Print(0, "rc_start = 0x%p, rc_size = 0x%x\n", reinterpret_cast<void*>(rc_ram_start),
             rc_ram_size);
  UART_Print(0, "config_start = 0x%p, cache_size = 0x%x\n",
             reinterpret_cast<void*>(cache_meta_start), cache_size_MiB);
  cli_cache_init();
  if (wcxc_ram_size != 0) {
    cache_data_check();
    if (batteries_were_left_on && retention_test_armed()) return PREINIT_RETENTION_TEST;
  }
  return 0;
}

// ---- the record's cache sizes -------------------------------------------------------------
void cache_auto_reconfigure() {
  const ris_rec_view r = ris();
  if (!r) return;
  const u16 read_mib = static_cast<u16>(rc_ram_size >> MIB_SHIFT);
  const u16 total = static_cast<u16>(cache_size_MiB);
  mrv_guard g;
  if (wcache.dirty_data_found) {
    if (r.get<ris_ctlr::cache_cfg_words>(RIS_READ_MIB) != read_mib) {
      (void)r.set<ris_ctlr::cache_cfg_words>(RIS_READ_MIB, read_mib);
      (void)r.set<ris_ctlr::cache_cfg_words>(RIS_READ_CFG_MIB, read_mib);
    }
    return;
  }
  u8 f = r.get<ris_ctlr::cache_flags>();
  const u16 was_total = r.get<ris_ctlr::cache_cfg_words>(RIS_TOTAL_MIB);
  if (was_total == 0 && total != 0) f |= RCF_CONFIGURED;
  r.set<ris_ctlr::cache_flags>(f);
  if ((f & RCF_CONFIGURED) && was_total == total &&
      r.get<ris_ctlr::cache_cfg_words>(RIS_READ_MIB) == read_mib)
    return;
  if (f & RCF_CONFIGURED) {
    const u16 backed = static_cast<u16>(total - read_mib);
    if (backed != r.get<ris_ctlr::cache_cfg_words>(RIS_WRITE_CFG_MIB)) wcache.write_size_changed = 1;
    if (was_total != 0 && total == 0) r.set<ris_ctlr::cache_flags>(static_cast<u8>(f & ~RCF_CONFIGURED));
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_WRITE_CFG_MIB, backed);
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_READ_CFG_MIB, read_mib);
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_READ_MIB, read_mib);
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_TOTAL_MIB, total);
    if (!load_relaxed(RunFlags.abnormal_volume_state)) save_ris_needed = 1;
    clear_error_log_into_ris();
  } else {
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_WRITE_CFG_MIB, 0);
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_READ_CFG_MIB, 0);
  }
}

void reset_cache_config() {
  {
    mrv_guard g;
    const ris_rec_view r = ris();
    if (!r) return;
    r.set<ris_ctlr::cache_flags>(0);
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_TOTAL_MIB, static_cast<u16>(cache_size_MiB));
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_READ_MIB, static_cast<u16>(rc_ram_size >> MIB_SHIFT));
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_WRITE_CFG_MIB, 0);
    (void)r.set<ris_ctlr::cache_cfg_words>(RIS_READ_CFG_MIB, 0);
    (void)r.set<ris_ctlr::cache_disable_map>(0, 0);
    (void)r.set<ris_ctlr::cache_disable_map>(1, 0);
  }
  clear_error_log_into_ris();
}

// ---- ECC errors ---------------------------------------------------------------------------
void log_parity_error(u32 address, u32 transfer_count, u32 type) {
  if (!wcxc_error_logging) return;
  mrv_guard g;
  // The lines the transfer touched, clamped to the real lines: an address outside the cache
  // memory counts on no line.
  const u64 start = cache_mem_start_address;
  const u64 real = wcache.num_real_cache_lines;
  if (address >= start && real != 0) {
    const u64 first = (address - start) >> LINE_SHIFT;
    const u64 end = transfer_count ? (address - start + transfer_count - 1) >> LINE_SHIFT : first;
    for (u64 line = first; line <= end && line < real; ++line) track_ecc_errors(static_cast<u32>(line));
  }
  const bool read = type == PARITY_ERROR_READ;
  const u32 nv_count = read ? cnv::read_errors : cnv::write_errors;
  if (read)
    ++cache_read_error_count;
  else
    ++cache_write_error_count;
  if (cnv_get16(nv_count) != RIS_ERROR_COUNT_MAX) cnv_set16(nv_count, cnv_get16(nv_count) + 1u);
  const u32 entry_address = (address >> 3) & ADDRESS_BITS_MASK;
  const u32 entry_count = (transfer_count & ~ECC_WRITE_TYPE_BIT) | ((type & 1u) << 31);
  (void)cache_nvram_log_in({entry_address, entry_count});
  const ris_rec_view r = ris();
  if (r) {
    const u32 at = read ? RIS_READ_ERRORS : RIS_WRITE_ERRORS;
    const u16 n = r.get<ris_ctlr::cache_cfg_words>(at);
    if (n != RIS_ERROR_COUNT_MAX) (void)r.set<ris_ctlr::cache_cfg_words>(at, static_cast<u16>(n + 1));
    // The first slot whose count is 0 (none free: slot 0), the next slot's count cleared as the
    // end marker.
    u32 slot = 0;
    while (slot < cnv::ERROR_LOG_ENTRIES && r.get<ris_ctlr::cache_error_log>(2 * slot + 1) != 0)
      ++slot;
    if (slot == cnv::ERROR_LOG_ENTRIES) slot = 0;
    (void)r.set<ris_ctlr::cache_error_log>(2 * slot, entry_address);
    (void)r.set<ris_ctlr::cache_error_log>(2 * slot + 1, entry_count);
    (void)r.set<ris_ctlr::cache_error_log>(2 * ((slot + 1) % cnv::ERROR_LOG_ENTRIES) + 1, 0);
  }
  ecc_error_needs_logging = 1;
}

void pwrites_reset() {
  cache_size_MiB = non_backed_cache_size = 0;
  daughter_board_attached = 0;
  cache_mem_start_address = cache_base_address = config_area_address = status_area_start = 0;
  cache_offset_to_data = cache_data_only_size = 0;
  battery_count = good_battery_count = last_check_battery_count = 0;
  battery_hot_removed_flag = fbwcflsh_brnout_restore = 0;
  ecc_error_needs_logging = 0;
  wcxc_error_logging = 0;
  old_cache_version = old_batt_status_broke = 0;
  cache_read_error_count = cache_write_error_count = 0;
  batteries_switched = false;
}

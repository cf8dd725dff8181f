#include "firmware/cache/cache_cmds.h"

#include <cstring>

#include "firmware/cache/cache_least.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/cache/pwrites.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/health_log.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "interface/byteorder.h"

namespace {

using zbytes::put_le16;
using zbytes::put_le32;

// Offsets of the sense reply.
namespace sense {
constexpr u32 OFF_MASK_LOW = 0;
constexpr u32 READ_MIB = 4;
constexpr u32 WRITE_MIB = 6;
constexpr u32 NOT_CONFIGURED = 8;
constexpr u32 OFF_MASK_AT = 9;
constexpr u32 SECOND_MASK_AT = 11;
constexpr u32 CCF = 15;
constexpr u32 TOTAL_LENGTH = 16;
constexpr u32 BITS_PER_MASK = 20;
constexpr u32 FIXED_LENGTH = 24;
constexpr u32 MCCF = 28;
constexpr u32 STATUS_WORD = 32;
constexpr u32 REASON = 36;
constexpr u32 CACHE_MIB = 38;
constexpr u32 UNITS = 40;
constexpr u32 GOOD_UNITS = 42;
constexpr u32 NV_READ_ERRORS = 44;
constexpr u32 NV_WRITE_ERRORS = 46;
constexpr u32 NV_ERROR_LOG = 48;
constexpr u32 BACKED_PRESENT = 210;
constexpr u32 SECOND_MASK_WORD = 211;
constexpr u32 LOG_ENTRIES = 215;
constexpr u32 CONSTANT_217 = 217;
constexpr u32 READ_RAM_MIB = 218;
constexpr u32 MODULE_MIB = 222;
constexpr u32 FLAGS_230 = 230;
constexpr u32 POWER_TYPE = 256;
constexpr u32 POWER_MW = 257;
constexpr u32 BACKUP_MS = 261;
constexpr u32 OFF_MASK = 265;
constexpr u32 SECOND_MASK = 273;
static_assert(SECOND_MASK + 16 == CACHE_SENSE_REPLY_BYTES);
constexpr u32 MASK_BITS = 64;
constexpr u8 LOG_ENTRY_COUNT = 12;
constexpr u8 VALUE_217 = 10;
constexpr u8 VALUE_230 = 0x1C;
constexpr u8 BACKUP_ERROR_230 = 0x20;
}  // namespace sense

constexpr u16 REASON_BACKUP_ERROR = 27;
constexpr u16 REASON_BACKUP_HW_ERROR = 29;
constexpr u32 RESULT_REFUSED = 4;
constexpr u32 RESULT_BAD_PARAMETERS = 16;
constexpr u32 MIN_CACHE_MIB = 2;
constexpr u32 DIAGS_WAIVE_BACKUP = 1u << 10;
constexpr u32 DIAGS_NO_BACKUP_OK = 1u << 14;
constexpr u8 CCF_WAIVE_BACKUP = 0x02;
constexpr u32 CONFIG_EVENT = 136;
constexpr u32 WORD_TOTAL_MIB = 0;  // RIS 4608

// The memory without backup, which only the read cache uses.
u32 read_memory_MiB() { return cache_mem.cache_size_MiB - cache_mem.write_MiB; }

u16 nv16(u32 at) {
  return static_cast<u16>(cache_nvram_contents[at] | cache_nvram_contents[at + 1] << 8);
}

// A refusal from the checks on: the configuration change is over, caching as it was.
u32 give_up(u32 result, const char* text) {
  {
    mrv_guard g;
    wcache.trying_to_config = 0;
  }
  update_cache_status();
  sob_passfail(1, "%s", text);
  return result;
}

}  // namespace

void build_cache_sense_reply(u8 r[CACHE_SENSE_REPLY_BYTES]) {
  std::memset(r, 0, CACHE_SENSE_REPLY_BYTES);
  put_le32(r + sense::TOTAL_LENGTH, CACHE_SENSE_REPLY_BYTES);
  put_le16(r + sense::BITS_PER_MASK, sense::MASK_BITS);
  put_le32(r + sense::FIXED_LENGTH, sense::OFF_MASK);
  r[sense::POWER_TYPE] = static_cast<u8>(cache_module_backup_power_type());
  put_le32(r + sense::POWER_MW, cache_module_backup_power_needed_mw());
  put_le32(r + sense::BACKUP_MS, cache_module_backup_time_ms());
  u16 reason = 0;
  u32 status = 0;
  get_cache_status(&reason, &status, 1);
  const ris_rec_cview rec{ris_current() ? ris_current()->bytes : nullptr};
  if (rec) {
    put_le32(r + sense::OFF_MASK_LOW, rec.get<ris_ctlr::cache_disable_map>(0));
    put_le16(r + sense::READ_MIB, rec.get<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_READ));
    put_le16(r + sense::WRITE_MIB, rec.get<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_WRITE));
    r[sense::NOT_CONFIGURED] = (rec.get<ris_ctlr::cache_flags>() & RIS_CACHE_CONFIGURED) ? 0 : 1;
    put_le16(r + sense::OFF_MASK_AT, sense::OFF_MASK);
    put_le16(r + sense::SECOND_MASK_AT, sense::SECOND_MASK);
    r[sense::CCF] = rec.get<ris_ctlr::cache_cfg_flags>();
    put_le32(r + sense::MCCF, rec.get<ris_ctlr::more_cache_cfg_flags>());
    for (u32 w = 0; w < 2; ++w) {
      put_le32(r + sense::OFF_MASK + 4 * w, rec.get<ris_ctlr::cache_disable_map>(w));
      put_le32(r + sense::SECOND_MASK + 4 * w, rec.get<ris_ctlr::lost_posted_data_map>(w));
    }
    put_le32(r + sense::SECOND_MASK_WORD, rec.get<ris_ctlr::lost_posted_data_map>(0));
  } else {
    r[sense::NOT_CONFIGURED] = 1;
  }
  put_le32(r + sense::STATUS_WORD, status);
  put_le16(r + sense::REASON, reason);
  put_le16(r + sense::CACHE_MIB, static_cast<u16>(cache_mem.cache_size_MiB));
  put_le16(r + sense::UNITS, battery_count);
  put_le16(r + sense::GOOD_UNITS, good_battery_count);
  r[sense::BACKED_PRESENT] = (wcxc_ram_size != 0 || reason == REASON_BACKUP_HW_ERROR) ? 1 : 0;
  put_le16(r + sense::NV_READ_ERRORS, nv16(cnv::read_errors));
  put_le16(r + sense::NV_WRITE_ERRORS, nv16(cnv::write_errors));
  std::memcpy(r + sense::NV_ERROR_LOG, cache_nvram_contents + cnv::error_log,
              cnv::ERROR_LOG_ENTRIES * cnv::ERROR_LOG_ENTRY_SIZE);
  r[sense::LOG_ENTRIES] = sense::LOG_ENTRY_COUNT;
  r[sense::CONSTANT_217] = sense::VALUE_217;
  put_le16(r + sense::READ_RAM_MIB, static_cast<u16>(read_memory_MiB()));
  put_le16(r + sense::MODULE_MIB, static_cast<u16>(cache_module_size_MiB()));
  r[sense::FLAGS_230] = static_cast<u8>(
      sense::VALUE_230 | (reason == REASON_BACKUP_ERROR ? sense::BACKUP_ERROR_230 : 0));
}

void bmic_sense_cache_status_onboard(logical_request* L) {
  u8 r[CACHE_SENSE_REPLY_BYTES];
  build_cache_sense_reply(r);
  bmic_send_reply(L, r, CACHE_SENSE_REPLY_BYTES);
}

u32 cache_set_configuration(const cache_config_record* c) {
  if (load_relaxed(RunFlags.abnormal_volume_state) && DirtyQLength() != 0) {
    UART_Print(0, "Abnormal volume state\n");
    return RESULT_REFUSED;
  }
  if (c->disable_flag != 1 && (wcxc_ram_size == 0 || (wcxc_cache_error_status & CACHE_ERROR_FATAL))) {
    sob_passfail(1, "No module or fatal error, cache_error_status=0x%04X\n",
                 static_cast<u32>(wcxc_cache_error_status));
    return RESULT_REFUSED;
  }
  {
    mrv_guard g;
    wcache.trying_to_config = 1;
  }
  update_cache_status();

  const u32 read = c->mbytes_for_read_cache;
  const u32 write = c->mbytes_for_write_cache;
  bool bad = false;
  if (c->disable_flag == 0) {
    if (read + write > cache_mem.cache_size_MiB) {
      UART_Print(0, "Cache Cfg Buf Invalid: Requested size=%u MiB, Maximum size=%u MiB\n",
                 read + write, cache_mem.cache_size_MiB);
      bad = true;
    }
    if (read == 1) {
      UART_Print(0, "Cache Cfg Buf Invalid: Requested read size=%u MiB.  Minimum size=%u MiB\n",
                 read, MIN_CACHE_MIB);
      bad = true;
    }
    if (write == 1) {
      UART_Print(0, "Cache Cfg Buf Invalid: Requested write size=%u MiB.  Minimum size=%u MiB\n",
                 write, MIN_CACHE_MIB);
      bad = true;
    }
    const u32 diags = diags_options();
    if (write != 0 && battery_count == 0 && !(diags & (DIAGS_WAIVE_BACKUP | DIAGS_NO_BACKUP_OK)) &&
        !(c->cache_cfg_flags & CCF_WAIVE_BACKUP)) {
      UART_Print(0, "Cache Cfg Buf Invalid: batt count=%u, diag opt=0x%08X, cfg flags=0x%02X\n", 0u,
                 diags, static_cast<u32>(c->cache_cfg_flags));
      bad = true;
    }
  } else if (c->disable_flag != 1) {
    UART_Print(0, "Cache Cfg Buf Invalid: Disable flag = 0x%02X\n",
               static_cast<u32>(c->disable_flag));
    bad = true;
  }
  if (bad) return give_up(RESULT_BAD_PARAMETERS, "Bad parameters\n");

  if (!invalidate_cache_pre_config()) return give_up(RESULT_REFUSED, "Unable to flush dirty data\n");
  invalidate_cache();

  turn_batteries_off_if_cache_empty();
  const ris_rec_view rec = ris_view_of(ris_current());
  if (!rec) return give_up(RESULT_REFUSED, "Set Cache Configuration: No RIS\n");
  {
    mrv_guard g;
    rec.set<ris_ctlr::cache_cfg_flags>(c->cache_cfg_flags);
    rec.set<ris_ctlr::more_cache_cfg_flags>(c->more_cache_cfg_flags);
    if (rec.get<ris_ctlr::cache_cfg_words>(WORD_TOTAL_MIB) == 0)
      (void)rec.set<ris_ctlr::cache_cfg_words>(WORD_TOTAL_MIB,
                                              static_cast<u16>(cache_mem.cache_size_MiB));
  }

  if (c->disable_flag == 1) {
    {
      mrv_guard g;
      wcache.read_cache_present = 0;
      wcache.write_cache_present = 0;
      rec.set<ris_ctlr::cache_flags>(0);
      (void)rec.set<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_WRITE, 0);
      (void)rec.set<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_READ, 0);
    }
    UART_Print(0, "Cache disabled at user request\n");
    save_ris();
    return 0;
  }

  // The sizes applied are what the memory holds: all backed memory for writes, all of the rest
  // for reads.
  const u32 write_mib = cache_mem.write_MiB;
  const u32 read_mib = read_memory_MiB();
  UART_Print(0, "Set Cache Configuration: Write=%u MiB, Read=%u MiB\n", write_mib, read_mib);
  diag_drive.log_rvl_event(CONFIG_EVENT, HEALTH_SEVERITY, "Cache configuration: Write=%u MiB, Read=%u MiB",
                write_mib, read_mib);
  if (!initialize_cache(static_cast<u16>(read_mib), static_cast<u16>(write_mib), c->map_low,
                        c->map_high))
    return give_up(RESULT_REFUSED, "Cache won't initialize\n");

  reset_cache_config();
  {
    mrv_guard g;
    cache_record& w = wcache;
    w.dirty_data_found = 0;
    cache_stale_configuration = 0;
    w.obsolete_data_discarded = 0;
    w.lost_data_error = 0;
    w.lost_data_power = 0;
    w.wrong_configuration_signature = 0;
    w.host_flush_disable = 0;
    w.trying_to_config = 0;
    w.mem_read_error = 0;
    w.mem_write_error = 0;
    w.too_many_ecc_lines = 0;
    w.use_persisted_reason = 0;
    w.persisted_reason_19 = 0;
    w.write_size_changed = 0;
    rec.set<ris_ctlr::cache_flags>(RIS_CACHE_CONFIGURED);
    (void)rec.set<ris_ctlr::cache_disable_map>(0, c->map_low);
    if (c->map_width == 64) (void)rec.set<ris_ctlr::cache_disable_map>(1, c->map_high);
    (void)rec.set<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_WRITE, static_cast<u16>(write_mib));
    (void)rec.set<ris_ctlr::cache_cfg_words>(RIS_CACHE_WORD_READ, static_cast<u16>(read_mib));
  }
  update_cache_status();
  {
    const u32 diags = diags_options();
    mrv_guard g;
    if (good_battery_count < min_good_battery_count && battery_count >= 1 &&
        !(diags & DIAGS_WAIVE_BACKUP) && !(rec.get<ris_ctlr::cache_cfg_flags>() & CCF_WAIVE_BACKUP))
      rec.set<ris_ctlr::cache_flags>(
          static_cast<u8>(rec.get<ris_ctlr::cache_flags>() | RIS_CACHE_UNCHARGED));
  }
  if (!wcache.bkgnd_using_cache_ram) backed_status_zero_all();
  initialize_cache_signatures();
  if (!wcache.bkgnd_using_cache_ram) turn_batteries_off();
  save_ris();
  return 0;
}

s32 flush_write_cache(u32 disable_flag) {
  if (diag_io.diag_data_retention_testing() ||
      (!ris_current() && check_fbwc_restore_brownout_state()))
    return 0;
  {
    mrv_guard g;
    wcache.host_flush_disable = static_cast<u8>(disable_flag);
  }
  update_cache_status();
  cache_lift_flush_hold();
  if (!cease_cache_activity(1)) return -1;
  turn_batteries_off_if_cache_empty();
  return 0;
}

u32 local_cache_move(u8* base, u32 offset, void* buffer, u16 count, u32 direction) {
  if (wcxc_ram_size == 0 || (wcxc_cache_error_status & CACHE_ERROR_FATAL) || !base || !buffer)
    return 0;
  const u64 bytes = static_cast<u64>(count) * sizeof(u32);
  if (base == cache_mem.meta_start && offset + bytes > CACHE_CONFIG_AREA_BYTES) return 0;
  if (direction)
    std::memcpy(buffer, base + offset, bytes);
  else
    std::memcpy(base + offset, buffer, bytes);
  if (wcxc_cache_error_status != 0) {
    if (direction)
      wcache.mem_read_error = 1;
    else
      wcache.mem_write_error = 1;
    wcxc_cache_error_status = 0;
    return 0;
  }
  return 1;
}

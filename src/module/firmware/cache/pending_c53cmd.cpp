#include "firmware/cache/pending_c53cmd.h"

#include <cstring>

#include "firmware/cache/cache_memtest.h"
#include "firmware/cache/cache_state.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_init.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/standin.h"

u16 battery_count = 0;
u16 good_battery_count = 0;

namespace {
constexpr u32 AREA_SIGNATURE = 4;
constexpr u32 AREA_NAME_TAG = 8;
constexpr u32 AREA_VERSION = 48;
constexpr u32 LAYOUT_VERSION = 2;
constexpr u32 LAYOUT_VERSION_MAX = 100;
constexpr char NAME_TAG[] = "This is the signature for a cache board!";
constexpr u32 NAME_TAG_BYTES = 40;
static_assert(sizeof NAME_TAG == NAME_TAG_BYTES + 1);
constexpr u32 SMALL_CACHE_MIB = 1024;
constexpr u32 STATUS_WORD_TEMPORARY = 1u << 1;
constexpr u32 STATUS_WORD_PERMANENT = 1u << 2;
constexpr u32 STATUS_WORD_MEMORY_ERROR = 1u << 30;
constexpr u16 FIRST_PERMANENT_REASON = 16;
constexpr u16 REASON_HOST_FLUSH = 2;
constexpr u16 REASON_CONFIGURING = 3;
constexpr u16 REASON_NO_MEMORY = 4;

u32 area_word(u32 at) {
  u32 v = 0;
  std::memcpy(&v, cache_mem.meta_start + at, sizeof v);
  return v;
}
void set_area_word(u32 at, u32 v) { std::memcpy(cache_mem.meta_start + at, &v, sizeof v); }
bool area_usable() { return cache_mem.meta_start && cache_mem.meta_bytes >= CACHE_CONFIG_AREA_BYTES; }
u32 ris_signature() {
  const ris_rec_cview rec{ris_current() ? ris_current()->bytes : nullptr};
  return rec ? rec.get<ris_arr::configuration_signature>() : 0;
}
}  // namespace

ZORVA_PLACEHOLDER void update_battery_status() {
  battery_count = cache_mem.backed_bytes != 0 && cache_module_power_source_valid() ? 1 : 0;
  good_battery_count = battery_count;
}

ZORVA_PLACEHOLDER void update_cache_status() {
  update_battery_status();
  wcache.enabled = 0;
}

ZORVA_PLACEHOLDER u8 check_fbwc_restore_brownout_state() { return 0; }

ZORVA_PLACEHOLDER void get_cache_status(u16* reason, u32* status, u8) {
  u16 r = cache_status_reason_unconfigured();
  if (r == 0)
    r = wcache.trying_to_config    ? REASON_CONFIGURING
        : wcache.host_flush_disable ? REASON_HOST_FLUSH
        : cache_mem.cache_size_MiB == 0 ? REASON_NO_MEMORY
                                        : REASON_CONFIGURING;
  u32 w = r >= FIRST_PERMANENT_REASON ? STATUS_WORD_PERMANENT : STATUS_WORD_TEMPORARY;
  if (wcache.mem_read_error || wcache.mem_write_error || wcache.too_many_ecc_lines)
    w |= STATUS_WORD_MEMORY_ERROR;
  if (reason) *reason = r;
  if (status) *status = w;
}

ZORVA_PLACEHOLDER void turn_batteries_off() {}
ZORVA_PLACEHOLDER void turn_batteries_off_if_cache_empty() {}

ZORVA_PLACEHOLDER bool configuration_sig_match() {
  if (!area_usable()) return false;
  const u32 version = area_word(AREA_VERSION);
  return area_word(AREA_SIGNATURE) == ris_signature() && version >= LAYOUT_VERSION &&
         version <= LAYOUT_VERSION_MAX;
}

ZORVA_PLACEHOLDER void initialize_cache_signatures() {
  if (!area_usable()) return;
  set_area_word(0, batt_status_broke);
  set_area_word(AREA_SIGNATURE, ris_signature());
  std::memcpy(cache_mem.meta_start + AREA_NAME_TAG, NAME_TAG, NAME_TAG_BYTES);
  set_area_word(AREA_VERSION, LAYOUT_VERSION);
}

ZORVA_PLACEHOLDER void cache_auto_reconfigure() {}
ZORVA_PLACEHOLDER void reset_cache_config() {}
ZORVA_PLACEHOLDER u32 available_cache_size_MiB() { return cache_mem.cache_size_MiB; }
ZORVA_PLACEHOLDER u8 small_cache() { return cache_module_size_MiB() < SMALL_CACHE_MIB ? 1 : 0; }

ZORVA_PLACEHOLDER void cache_data_check() {
  wcache.dirty_data_found = 0;
  if (!area_usable() || cache_mem.backed_bytes == 0) return;
  if (std::memcmp(cache_mem.meta_start + AREA_NAME_TAG, NAME_TAG, NAME_TAG_BYTES) != 0) return;
  const u32 n = backed_status_entries();
  for (u32 i = 0; i < n; ++i) {
    u32 mask = 0;
    if (backed_status_read(i, nullptr, &mask) && mask != 0) {
      wcache.dirty_data_found = 1;
      return;
    }
  }
}

ZORVA_PLACEHOLDER u8 cache_backup_status_readable() { return 1; }
ZORVA_PLACEHOLDER u8 cache_backup_error() { return 0; }
ZORVA_PLACEHOLDER void cache_backup_set_persisted(u16) {}

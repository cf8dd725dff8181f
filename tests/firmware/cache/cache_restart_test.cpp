// The cache's restart over a synthetic backed region with a loaded configuration: the dirty
// lines of the line-status area reloaded into the line table and the dirty trees, the backed
// data refused when it belongs to another configuration or is obsolete, the persisted disable
// reasons carried forward or forgotten, and the default split of the sizes. The status entries
// and the configuration area are written here from their byte layouts.
#include <cstring>
#include <string>
#include <vector>

#include "firmware/cache/cache_least.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/encl/backup_layer.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "fw_test.h"
#include "kernel/log.h"
#include "ris_fixture.h"
#include "ztest.h"

namespace {

constexpr u32 MIB = 64;
constexpr u32 SIGNATURE = 0x0C0FFEE5;
constexpr u32 RIS_CACHE_WORDS = 4608, RIS_CACHE_FLAGS = 4620, RIS_PERSISTED_REASON = 4621;

struct entry {
  u32 line;
  u64 tag;
  u8 volume;
  u32 mask;
};

class cache_restart : public fwtest::runtime_test {
 protected:
  void TearDown() override {
    ris_uninstall();
    cache_stale_configuration = 0;
    wcxc_ram_size = 0;
    std::memset(cache_nvram_contents, 0, sizeof cache_nvram_contents);
    fwtest::runtime_test::TearDown();
  }
  // The board, its configuration area naming configuration `area_signature`, the entries, and a
  // record with the cache bytes given.
  void board(u32 area_signature, const std::vector<entry>& entries, u8 flags, u16 write_mib,
             u16 read_mib, u8 persisted = 0) {
    mem_.assign(static_cast<size_t>(MIB) << 20, 0);
    cache_mem = {};
    cache_mem.backed_start = cache_mem.meta_start = mem_.data();
    cache_mem.backed_bytes = cache_mem.meta_bytes = mem_.size();
    cache_mem.cache_size_MiB = cache_mem.write_MiB = MIB;
    wcxc_ram_size = static_cast<u32>(mem_.size());  // the HAL found this much backed memory
    cache_size_from_memory();
    put32(4, area_signature);
    std::memcpy(mem_.data() + 8, "This is the signature for a cache board!", 40);
    put32(48, 2);
    for (const entry& e : entries) {
      const u64 word = e.tag | static_cast<u64>(e.volume) << 56;
      for (u32 i = 0; i < 8; ++i) mem_[2048 + e.line * 12 + i] = static_cast<u8>(word >> (8 * i));
      put32(2048 + e.line * 12 + 8, e.mask);
    }
    auto r = ztest::raid0_record(SIGNATURE);
    r->bytes[RIS_CACHE_FLAGS] = flags;
    r->bytes[RIS_PERSISTED_REASON] = persisted;
    put16(r->bytes + RIS_CACHE_WORDS + 4, write_mib);
    put16(r->bytes + RIS_CACHE_WORDS + 6, read_mib);
    ASSERT_TRUE(ris_install(r.get()));
  }
  void put32(u32 at, u32 v) {
    for (u32 i = 0; i < 4; ++i) mem_[at + i] = static_cast<u8>(v >> (8 * i));
  }
  static void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
  }
  static u8 ris_byte(u32 at) { return ris_current()->bytes[at]; }
  std::vector<u8> mem_;
};

TEST_F(cache_restart, dirty_lines_of_this_configuration_are_reloaded_into_the_table_and_trees) {
  const std::vector<entry> entries = {
      {40, 0, 0, 0xFFFFFFFF}, {41, 9, 0, 0x0000FF00}, {42, 3, 0, 0}, {900, 0x7FFF, 0, 0x1}};
  board(SIGNATURE, entries, 1, MIB, 0);
  wcache.dirty_data_found = 1;
  const u64 mark = klog_last_seq();
  cache_init(1);
  EXPECT_TRUE(klog_contains("^load_cache_status: Checking data held in write cache$", mark));
  EXPECT_TRUE(klog_contains("^load_cache_status: 3 dirty lines found$", mark));
  EXPECT_FALSE(klog_contains("Starting Cache Mem Test", mark)) << "dirty data is never tested";
  EXPECT_EQ(wcache.powerup_flush_needed, 1);
  EXPECT_EQ(wcache.dirty_data_found, 1);
  EXPECT_EQ(wcache.flush_hold, 0);
  EXPECT_EQ(DirtyQLength(), 3u);
  u32 reloaded = 0;
  for (const entry& e : entries) {
    if (e.mask == 0) continue;
    ++reloaded;
    const cache_line& l = wcache.table[e.line];
    EXPECT_EQ(l.tag, e.tag) << e.line;
    EXPECT_EQ(l.volume, e.volume) << e.line;
    EXPECT_EQ(l.valid_mask, e.mask) << e.line;
    EXPECT_EQ(l.dirty_mask, e.mask) << e.line;
    EXPECT_EQ(l.invalid_mask & e.mask, 0u) << e.line;
    EXPECT_EQ(wcache.usage[e.line], USAGE_DIRTY) << e.line;
    const u16 set = static_cast<u16>((e.volume * 1024u + e.tag) & 0x7FFF);
    EXPECT_EQ(find_line_in_set(set, e.tag, e.volume), e.line) << e.line;
  }
  EXPECT_EQ(wcache.table[42].tag, CACHE_NO_TAG) << "a mask of 0 holds nothing";
  // Every write line that holds no metadata is available but the reloaded ones.
  EXPECT_EQ(wcache.available_write_lines, MIB * 64 - wcache.reserved_lines - reloaded);
}

TEST_F(cache_restart, backed_data_of_another_or_an_older_configuration_is_not_reloaded) {
  struct row {
    const char* what;
    u32 area_signature;
    u8 stale;
    const char* line;
    u8 cache_record::*flag;
  };
  const row rows[] = {
      {"another configuration", SIGNATURE + 1, 0,
       "^dirty cache does not match data for this controller!$",
       &cache_record::wrong_configuration_signature},
      {"an older save", SIGNATURE, 1, "^dirty cache data obsolete!$",
       &cache_record::obsolete_data_discarded},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    board(r.area_signature, {{40, 1, 0, 0xFFFFFFFF}}, 1, MIB, 0);
    cache_stale_configuration = r.stale;
    wcache.dirty_data_found = 1;
    const u64 mark = klog_last_seq();
    cache_init(0);
    EXPECT_TRUE(klog_contains(r.line, mark));
    EXPECT_EQ(wcache.*r.flag, 1);
    EXPECT_EQ(wcache.dirty_data_found, 0);
    EXPECT_FALSE(klog_contains("load_cache_status", mark));
    EXPECT_EQ(DirtyQLength(), 0u);
    ris_uninstall();
    cache_stale_configuration = 0;
    cache_state_reset();
  }
}

TEST_F(cache_restart, persisted_reasons_are_carried_forward_or_forgotten) {
  struct row {
    const char* what;
    u8 flags;
    u8 reason;
    u8 perm_disabled;
    bool reloaded;
    bool caching_off;
    u8 flags_after;
    u8 cache_record::*flag;  // set by the reason, or null
    const char* line;
  };
  const row rows[] = {
      {"read error persisted", 0x03, 0x11, 0x11, false, true, 0x03, &cache_record::mem_read_error,
       nullptr},
      {"ECC lines persisted", 0x03, 0x14, 0x14, false, true, 0x03,
       &cache_record::too_many_ecc_lines, nullptr},
      {"an unknown code", 0x03, 0x15, 0x15, false, true, 0x03, &cache_record::use_persisted_reason,
       "Cache Disable code is unknown 0x15"},
      {"a known code with nothing to set", 0x03, 0x16, 0x16, false, true, 0x03, nullptr, nullptr},
      {"the cache NVRAM forgot it", 0x03, 0x12, 0x05, true, false, 0x01, nullptr, nullptr},
      {"bit 3 with the reason: sized and reloaded", 0x0B, 0x12, 0x12, true, true, 0x0B,
       &cache_record::mem_write_error, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    board(SIGNATURE, {{50, 2, 0, 0xF0F0F0F0}}, r.flags, MIB, 0, r.reason);
    cache_nvram_contents[cnv::perm_disabled] = r.perm_disabled;
    wcache.dirty_data_found = 1;
    const u64 mark = klog_last_seq();
    cache_init(0);
    EXPECT_EQ(klog_contains("^load_cache_status: 1 dirty lines found$", mark), r.reloaded);
    EXPECT_EQ(wcache.volumes[0].caching_off, r.caching_off ? 1 : 0);
    EXPECT_EQ(wcache.volumes[63].caching_off, r.caching_off ? 1 : 0);
    EXPECT_EQ(ris_byte(RIS_CACHE_FLAGS), r.flags_after);
    if (r.flag) {
      EXPECT_EQ(wcache.*r.flag, 1);
    }
    if (r.line) {
      EXPECT_TRUE(klog_contains(r.line, mark));
    }
    EXPECT_EQ(wcache.flush_hold, 0);
    ris_uninstall();
    std::memset(cache_nvram_contents, 0, sizeof cache_nvram_contents);
    cache_state_reset();
  }
}

// A back end of the test's own behind the backup-power layer: its flags by id (1 hardware error,
// 2 backup error, 3 restore error, 6 charge error), read and set through the layer.
class cache_restart_backup : public cache_restart {
 protected:
  void SetUp() override {
    cache_restart::SetUp();
    saved_ = gb_api;
    std::memset(flags_, 0, sizeof flags_);
    gb_api.is_flag_set = [](u8 id) -> u8 { return id < sizeof flags_ ? flags_[id] : 0; };
    gb_api.set_flag = [](u8 id, u8 v) {
      if (id < sizeof flags_) flags_[id] = v;
    };
  }
  void TearDown() override {
    gb_api = saved_;
    batt_status_broke = 0;
    batteries_were_left_on = 0;
    cache_restart::TearDown();
  }
  static inline u8 flags_[20] = {};
  gb_api_table saved_{};
};

TEST_F(cache_restart_backup, persisted_backup_reasons_set_the_layer_s_error_flags_again) {
  struct row {
    u8 reason;
    u8 flag_id;  // 0: none
    u8 value;
  };
  const row rows[] = {{0x1B, 2, 1}, {0x1C, 3, 1}, {0x1D, 1, 1}, {0x20, 6, 2}, {0x1E, 0, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.reason));
    board(SIGNATURE, {}, 0x03, MIB, 0, r.reason);
    cache_nvram_contents[cnv::perm_disabled] = r.reason;
    std::memset(flags_, 0, sizeof flags_);
    cache_init(0);
    for (size_t id = 0; id < sizeof flags_; ++id)
      EXPECT_EQ(flags_[id], id == r.flag_id ? r.value : 0) << "flag " << id;
    EXPECT_EQ(wcache.volumes[0].caching_off, 1);
    ris_uninstall();
    std::memset(cache_nvram_contents, 0, sizeof cache_nvram_contents);
    cache_state_reset();
  }
}

// What a restart finds lost: with backup power left on, data that is not reloaded was lost
// because backup power ran out, unless the layer's status cannot be read; a backup error of the
// layer drops the dirty data and counts the loss as an error.
TEST_F(cache_restart_backup, the_layer_s_status_and_errors_decide_how_a_loss_is_reported) {
  struct row {
    const char* what;
    u8 status_broke, left_on, backup_error, dirty_found;
    bool reloaded;
    u8 lost_power, lost_error;
  };
  const row rows[] = {
      {"left on, nothing found", 0, 1, 0, 0, false, 1, 0},
      {"left on, the layer's status unreadable", 1, 1, 0, 0, false, 0, 0},
      {"left on, dirty data found", 0, 1, 0, 1, true, 0, 0},
      {"left on, dirty data but a backup error", 0, 1, 1, 1, false, 0, 1},
      {"not left on", 0, 0, 0, 0, false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    board(SIGNATURE, {{50, 2, 0, 0xF0F0F0F0}}, 0x01, MIB, 0);
    std::memset(flags_, 0, sizeof flags_);
    flags_[2] = r.backup_error;
    batt_status_broke = r.status_broke;
    batteries_were_left_on = r.left_on;
    wcache.dirty_data_found = r.dirty_found;
    const u64 mark = klog_last_seq();
    cache_init(0);
    EXPECT_EQ(klog_contains("^load_cache_status: 1 dirty lines found$", mark), r.reloaded);
    EXPECT_EQ(wcache.lost_data_power, r.lost_power);
    EXPECT_EQ(wcache.lost_data_error, r.lost_error);
    ris_uninstall();
    cache_state_reset();
  }
}

TEST_F(cache_restart, sizes_come_from_the_record_or_the_default_split) {
  struct row {
    u16 write, read;
    u32 want_write, want_read;
  };
  // A module the HAL does not describe counts as small: the read cache gets 25 %.
  const row rows[] = {{0, 0, MIB - MIB * 25 / 100, MIB * 25 / 100}, {40, 0, 40, 0},
                      {48, 16, 48, 16}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.write);
    board(SIGNATURE, {}, 1, r.write, r.read);
    const u64 mark = klog_last_seq();
    cache_init(0);
    EXPECT_TRUE(klog_contains("^Initializing cache: Write=" + std::to_string(r.want_write) +
                                  " MiB, Read=" + std::to_string(r.want_read) + " MiB$",
                              mark));
    EXPECT_FALSE(klog_contains("load_cache_status", mark)) << "no dirty data was found";
    ris_uninstall();
    cache_state_reset();
  }
  // Sizes the memory cannot hold leave the cache unconfigured.
  board(SIGNATURE, {}, 1, MIB + 8, 0);
  cache_init(0);
  EXPECT_EQ(ris_byte(RIS_CACHE_FLAGS), 0);
}

}  // namespace

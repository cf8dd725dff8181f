// Posted-write control over a synthetic backed region, a loaded configuration record and a
// backup-power back end whose answers each case sets: the reason caching is off (the order of
// precedence), what is persisted in the record and the cache NVRAM, the events, backup power
// following the dirty data, the power-up check of data left in the memory, and the ECC log.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/cache/cache_state.h"
#include "firmware/cache/pwrites.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/encl/backup_layer.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/host/event_log.h"
#include "firmware/io/io_tasks.h"
#include "interface/lock_ranks.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "fw_test.h"
#include "ztest.h"

namespace {

// Offsets of the stored bytes, as the record's and the NVRAM's layouts give them.
constexpr u32 AT_RIS_CACHE_WORDS = 4608;  // 6 x u16: total, read, write cfg, read cfg, errors
constexpr u32 AT_RIS_CACHE_FLAGS = 4620;
constexpr u32 AT_RIS_REASON = 4621;
constexpr u32 AT_RIS_CCF = 4623;
constexpr u32 AT_RIS_ERROR_LOG = 4624;
constexpr u32 AT_RIS_SIGNATURE = 24612;
constexpr u32 AT_NV_READ_ERRORS = 0;
constexpr u32 AT_NV_LOG = 4;
constexpr u32 AT_NV_PERM = 100;
constexpr u32 AREA_TAG = 8;
constexpr u32 AREA_XP = 56;
constexpr const char TAG[] = "This is the signature for a cache board!";
constexpr u32 SIGNATURE = 0x5157A7E5u;
constexpr u32 BACKED_MIB = 16;
constexpr u64 BACKED_PHYS = 0x80000000ull;

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The back end's answers.
struct fake_backend {
  u8 present = 1;
  u8 charged = 1;
  u8 flags[32] = {};
  std::vector<u32> preservation;  // every switch asked for
};
fake_backend fake;

struct logged_event {
  u16 cls, sub, detail;
  u64 a1, a2;
};
std::vector<logged_event> events;

// The message the host reads for a cache state event, written here from the event's fields.
std::string expected_text(const logged_event& e) {
  char b[96];
  if (e.detail == 0)
    std::snprintf(b, sizeof b, "Cache disabled, disable_code=0x%04X status=0x%08X",
                  static_cast<unsigned>(e.a1), static_cast<unsigned>(e.a2));
  else
    std::snprintf(b, sizeof b, "Cache enabled, status=0x%08X", static_cast<unsigned>(e.a2));
  return b;
}
std::string host_text(const logged_event& e) {
  u8 rec[EVR_SIZE] = {};
  fill_detail(rec, e.cls, e.sub, e.detail, e.a1, e.a2, 0, 0, 0, false);
  return std::string(reinterpret_cast<const char*>(rec + EVR_MESSAGE));
}

class pwrites : public fwtest::runtime_test {
 protected:
  void SetUp() override {
    fwtest::runtime_test::SetUp();
    // PARSE's wake-up lock, as the transport's start makes it (caching off for a reason that
    // needs an invalidation wakes PARSE).
    os_spinlock_set_rank(&ParseVars.ciss_lock, &ZORVA_LOCK_CISS);
    OS_InitializeSpinLock(&ParseVars.ciss_lock);
    saved_gb_ = gb_api;
    saved_log_ = host_drive._log_event;
    fake = {};
    events.clear();
    gb_api = {};
    gb_api.kind = GB_KIND_CACHE_PIC;
    gb_api.get_status = [](u32, u8*) { return 0u; };
    gb_api.source_present = [] { return fake.present; };
    gb_api.source_charged = [] { return fake.charged; };
    gb_api.is_flag_set = [](u8 id) { return id < 32 ? fake.flags[id] : u8{0}; };
    gb_api.get_flag = [](u8 id) { return id < 32 ? fake.flags[id] : u8{0}; };
    gb_api.set_flag = [](u8 id, u8 v) {
      if (id < 32) fake.flags[id] = v;
    };
    gb_api.set_preservation = [](u32 on) { fake.preservation.push_back(on); };
    host_drive._log_event = [](u16 c, u16 s, u16 d, u64 a1, u64 a2, u32, u32, u32) {
      events.push_back({c, s, d, a1, a2});
    };
    mem_.assign(BACKED_MIB << 20, 0);
    wcxc_ram_size = BACKED_MIB << 20;
    wcxc_ram_start = BACKED_PHYS;
    cache_meta_start = reinterpret_cast<u64>(mem_.data());
    rc_ram_size = 0;
    rc_ram_start = 0;
    min_good_battery_count = 1;
    memory_module = 1;
    batteries_were_left_on = 0;
    wcxc_cache_error_status = 0;
    std::memset(cache_nvram_contents, 0, sizeof cache_nvram_contents);
    startup_complete = 1;
    std::memcpy(name_, TAG, 40);
    cache_name = name_;
    ASSERT_EQ(Cache_PreInit(), 0u);
    rec_ = std::make_unique<ris_record>();
    std::memcpy(rec_->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
    put32(rec_->bytes + AT_RIS_SIGNATURE, SIGNATURE);
    rec_->bytes[AT_RIS_CACHE_FLAGS] = 0x01;  // cache configured
    ASSERT_TRUE(ris_install(rec_.get()));
    fake.preservation.clear();
  }
  void TearDown() override {
    ris_uninstall();
    cache_name = nullptr;
    gb_api = saved_gb_;
    host_drive._log_event = saved_log_;
    startup_complete = 0;
    fwtest::runtime_test::TearDown();
  }
  u8* ris_bytes() const { return ris_current()->bytes; }
  u8* area() { return mem_.data(); }

  gb_api_table saved_gb_{};
  decltype(host_drive._log_event) saved_log_ = nullptr;
  std::vector<u8> mem_;
  std::unique_ptr<ris_record> rec_;
  char name_[40] = {};
};

// ---- the reason, in order of precedence ------------------------------------------------------

struct reason_case {
  const char* what;
  void (*set)();
  int reason;  // -1: caching on
};

void ccf_waiver() { ris_current()->bytes[AT_RIS_CCF] |= 0x02; }

const reason_case reason_cases[] = {
    {"nothing wrong", [] {}, -1},
    {"no cache memory", [] { cache_size_MiB = 0; }, 4},
    {"read-cache memory alone", [] { wcxc_ram_size = 0; }, 4},
    {"another configuration's dirty data",
     [] {
       wcache.wrong_configuration_signature = 1;
       wcache.mem_read_error = 1;
     },
     0},
    {"read and write errors: the read error wins",
     [] {
       wcache.mem_read_error = 1;
       wcache.mem_write_error = 1;
     },
     17},
    {"write error over a host flush",
     [] {
       wcache.mem_write_error = 1;
       wcache.host_flush_disable = 1;
     },
     18},
    {"too many ECC lines", [] { wcache.too_many_ecc_lines = 1; }, 20},
    {"persisted 19 kept", [] { wcache.persisted_reason_19 = 1; }, 19},
    {"backup error", [] { fake.flags[GB_FLAG_BACKUP_ERROR] = 1; }, 27},
    {"backup error waived by ccf",
     [] {
       fake.flags[GB_FLAG_BACKUP_ERROR] = 1;
       ccf_waiver();
     },
     -1},
    {"restore error", [] { fake.flags[GB_FLAG_RESTORE_ERROR] = 1; }, 28},
    {"hardware error", [] { fake.flags[GB_FLAG_HW_ERROR] = 1; }, 29},
    {"charge error", [] { fake.flags[GB_FLAG_CHARGE_ERROR] = 1; }, 30},
    {"charger circuit failure", [] { fake.flags[GB_FLAG_CHARGE_ERROR] = 2; }, 32},
    {"host flush over uncharged backup",
     [] {
       wcache.host_flush_disable = 1;
       fake.charged = 0;
     },
     2},
    {"no backup unit, one required", [] { fake.present = 0; }, 26},
    {"no backup unit over lent RAM",
     [] {
       fake.present = 0;
       wcache.bkgnd_using_cache_ram = 1;
     },
     26},
    {"unit present, not charged", [] { fake.charged = 0; }, 12},
    {"unit present, preservation disabled",
     [] { fake.flags[GB_FLAG_PRESERVATION_DISABLED] = 1; }, 12},
    {"not charged, waived by ccf",
     [] {
       fake.charged = 0;
       ccf_waiver();
     },
     -1},
    {"erase started over erase needed",
     [] {
       fake.flags[GB_FLAG_ERASE_STARTED] = 1;
       fake.flags[GB_FLAG_ERASE_NEEDED] = 1;
     },
     13},
    {"erase needed", [] { fake.flags[GB_FLAG_ERASE_NEEDED] = 1; }, 3},
    {"configuration change over lent RAM",
     [] {
       wcache.trying_to_config = 1;
       wcache.bkgnd_using_cache_ram = 1;
     },
     3},
    {"RAM lent to background work", [] { wcache.bkgnd_using_cache_ram = 1; }, 5},
    {"component flash", [] { wcache.component_flash_active = 1; }, 3},
};

// Each case starts from caching on, changes its inputs and recomputes: the reason, the persisted
// bytes of the record and the NVRAM (permanent reasons only) and the event, whose host text is
// checked against the message written here; a second recompute logs nothing more.
TEST_F(pwrites, the_first_rule_that_holds_gives_the_reason_persisted_and_logged_when_permanent) {
  for (const reason_case& c : reason_cases) {
    SCOPED_TRACE(c.what);
    // Back to caching on.
    wcache = {};
    fake = {};
    cache_size_MiB = BACKED_MIB;
    wcxc_ram_size = BACKED_MIB << 20;
    min_good_battery_count = 1;
    battery_hot_removed_flag = 0;
    last_check_battery_count = 0;
    ris_bytes()[AT_RIS_CACHE_FLAGS] = 0x01;
    ris_bytes()[AT_RIS_REASON] = 0;
    ris_bytes()[AT_RIS_CCF] = 0;
    update_cache_status();
    ASSERT_EQ(wcache.enabled, 1u);
    events.clear();

    c.set();
    update_cache_status();
    if (c.reason < 0) {
      EXPECT_EQ(wcache.enabled, 1u);
      EXPECT_EQ(wcache.invalidate_pending, 0u);
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_EQ(wcache.enabled, 0u);
    EXPECT_EQ(wcache.disable_reason, static_cast<u16>(c.reason));
    EXPECT_EQ(wcache.invalidate_pending, 1u) << "caching went off while it was on";
    const bool permanent = c.reason >= 16;
    EXPECT_EQ((ris_bytes()[AT_RIS_CACHE_FLAGS] & 0x02) != 0, permanent);
    EXPECT_EQ(ris_bytes()[AT_RIS_REASON], permanent ? c.reason : 0);
    EXPECT_EQ(cache_nvram_contents[AT_NV_PERM], permanent ? c.reason : 0);
    if (!permanent) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const logged_event& e = events[0];
    EXPECT_EQ(e.cls, 2u);
    EXPECT_EQ(e.sub, 4u);
    EXPECT_EQ(e.detail, 0u);
    EXPECT_EQ(e.a1, static_cast<u64>(c.reason));
    // Off for a permanent reason; the memory-error bit for 17, 18 and 20.
    const bool memory = c.reason == 17 || c.reason == 18 || c.reason == 20;
    EXPECT_EQ(e.a2, (1u << 2) | (memory ? 1u << 30 : 0u));
    EXPECT_EQ(host_text(e), expected_text(e));
    update_cache_status();
    EXPECT_EQ(events.size(), 1u) << "the same persisted reason is logged once";
  }
}

// A unit that disappears while caching runs, with no unit required: the hot removal keeps caching
// off with reason 22, persisted; the unit back clears the persisted reason.
TEST_F(pwrites, a_unit_removed_while_running_keeps_caching_off_until_it_returns) {
  // A board that never had a unit, and none required: caching runs.
  min_good_battery_count = 0;
  last_check_battery_count = 0;
  fake.present = 0;
  update_cache_status();
  EXPECT_EQ(wcache.enabled, 1u);
  EXPECT_EQ(battery_hot_removed_flag, 0u);
  fake.present = 1;
  update_cache_status();
  ASSERT_EQ(wcache.enabled, 1u);
  fake.present = 0;
  update_cache_status();
  EXPECT_EQ(battery_hot_removed_flag, 1u);
  EXPECT_EQ(wcache.enabled, 0u);
  EXPECT_EQ(wcache.disable_reason, 22u);
  EXPECT_EQ(ris_bytes()[AT_RIS_REASON], 22u);
  events.clear();
  EXPECT_EQ(wcache.invalidate_pending, 1u);
  update_cache_status();
  EXPECT_EQ(wcache.enabled, 0u) << "the invalidation is still to be done";
  wcache.invalidate_pending = 0;  // the I/O path invalidated the cache
  fake.present = 1;
  update_cache_status();
  EXPECT_EQ(battery_hot_removed_flag, 0u) << "the unit is back";
  EXPECT_EQ(wcache.enabled, 1u);
  EXPECT_EQ(ris_bytes()[AT_RIS_CACHE_FLAGS] & 0x02, 0u) << "the persisted 22 is cleared";
  EXPECT_EQ(ris_bytes()[AT_RIS_REASON], 0u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(host_text(events[0]), "Cache enabled, status=0x00000001");
  update_cache_status();
  EXPECT_EQ(events.size(), 1u) << "no event while nothing changes";
}

// Reason 12 clears once the unit has charged: one line says so. A persisted 26 that clears logs
// the enable event first (its status read with the old state).
TEST_F(pwrites, caching_comes_back_with_the_charged_line_and_the_enable_event) {
  fake.charged = 0;
  update_cache_status();
  ASSERT_EQ(wcache.disable_reason, 12u);
  fake.charged = 1;
  update_cache_status();
  EXPECT_EQ(wcache.enabled, 1u);
  update_cache_status();
  EXPECT_EQ(log_count("Backup power source has charged and cache has been enabled\\.$"), 1u);
  EXPECT_TRUE(events.empty()) << "12 was never persisted";

  fake.present = 0;
  update_cache_status();
  ASSERT_EQ(wcache.disable_reason, 26u);
  ASSERT_EQ(events.size(), 1u);
  events.clear();
  wcache.invalidate_pending = 0;  // the I/O path invalidated the cache
  fake.present = 1;
  update_cache_status();
  EXPECT_EQ(wcache.enabled, 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, 1u);
  EXPECT_EQ(events[0].a2, 1u) << "status: caching on";
  EXPECT_EQ(host_text(events[0]), expected_text(events[0]));
  EXPECT_EQ(ris_bytes()[AT_RIS_CACHE_FLAGS] & 0x02, 0u);
}

// Without a configured cache caching stays off with no persisted reason; the status reports the
// memory errors.
TEST_F(pwrites, an_unconfigured_cache_stays_off_and_reports_memory_errors) {
  ris_bytes()[AT_RIS_CACHE_FLAGS] = 0;
  wcache.mem_read_error = 1;
  update_cache_status();
  EXPECT_EQ(wcache.enabled, 0u);
  EXPECT_EQ(cache_nvram_contents[AT_NV_PERM], 0u);
  u16 reason = 0;
  u32 status = 0;
  get_cache_status(&reason, &status, 0);
  EXPECT_EQ(reason, 17u);
  EXPECT_EQ(status, 0x40000004u);
  wcache.mem_write_error = 1;
  get_cache_status(&reason, &status, 0);
  EXPECT_EQ(reason, 18u) << "unconfigured, a write error is reported before a read error";
}

// ---- backup power ----------------------------------------------------------------------------

// Backup power goes on before dirty data is made (the tag's first word comes back), and off only
// when nothing is dirty, flushing, held, lent or being copied into a line (the tag's first word
// overwritten, so that the memory is not taken for valid data at the next start).
TEST_F(pwrites, backup_power_follows_the_dirty_data) {
  update_cache_status();
  wcache.cache_started = 1;
  std::memcpy(area() + AREA_TAG, TAG, 40);
  put32(area() + AREA_TAG, 0x99999999u);
  std::memset(area() + AREA_XP, 0xA5, 64);
  batteries_enabled = 0;
  turn_batteries_on();
  EXPECT_EQ(batteries_enabled, 1u);
  EXPECT_EQ(std::memcmp(area() + AREA_TAG, TAG, 40), 0);
  ASSERT_EQ(fake.preservation, std::vector<u32>{1});

  struct busy {
    const char* what;
    u16* u16_field;
    u32* u32_field;
  };
  const busy holds[] = {
      {"a copy into a line in flight", &wcache.dma_requests_pending, nullptr},
      {"a flush write pending", &wcache.flush_write_reqs_pending, nullptr},
      {"dirty lines queued", nullptr, &wcache.simple_dirty_list_length},
      {"lines held after failed flushes", nullptr, &wcache.lines_perm_locked},
  };
  for (const busy& h : holds) {
    SCOPED_TRACE(h.what);
    if (h.u16_field) *h.u16_field = 1;
    if (h.u32_field) *h.u32_field = 1;
    turn_batteries_off_if_cache_empty();
    EXPECT_EQ(batteries_enabled, 1u);
    if (h.u16_field) *h.u16_field = 0;
    if (h.u32_field) *h.u32_field = 0;
  }
  wcache.bkgnd_using_cache_ram = 1;
  turn_batteries_off_if_cache_empty();
  EXPECT_EQ(batteries_enabled, 1u) << "lent RAM";
  wcache.bkgnd_using_cache_ram = 0;
  EXPECT_EQ(fake.preservation.size(), 1u);

  wcache.powerup_flush_needed = 1;
  turn_batteries_off_if_cache_empty();
  EXPECT_EQ(batteries_enabled, 0u);
  EXPECT_EQ(fake.preservation, (std::vector<u32>{1, 0}));
  EXPECT_EQ(le32(area() + AREA_TAG), 0x99999999u);
  EXPECT_EQ(std::memcmp(area() + AREA_TAG + 4, TAG + 4, 36), 0);
  EXPECT_EQ(wcache.powerup_flush_needed, 0u);
  EXPECT_TRUE(log_has("^Power-up-flush complete: Valid data found in write cache has been flushed "
                      "to disk$"));
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(area()[AREA_XP + i], 0xA5) << "expansion copy byte " << i;
}

// ---- the power-up check ----------------------------------------------------------------------

// Data left in the memory counts as this board's dirty data only with backup power left on and
// the whole name tag in place, whatever the first word of the area holds; otherwise backup power
// goes off.
TEST_F(pwrites, data_left_in_memory_counts_only_with_backup_left_on_and_the_tag_in_place) {
  struct row {
    const char* what;
    u8 left_on;
    bool tag;
    u32 word0;
    bool found;
  };
  const row rows[] = {
      {"left on, tag, word 0 set", 1, true, 1, true},
      {"left on, tag, word 0 clear", 1, true, 0, true},
      {"left on, no tag, word 0 clear", 1, false, 0, false},
      {"left on, no tag, word 0 set", 1, false, 7, false},
      {"not left on, tag", 0, true, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const u64 mark = klog_last_seq();
    std::memset(area(), 0, 2048);
    put32(area(), r.word0);
    std::memcpy(area() + AREA_TAG, r.tag ? TAG : "This is not the signature of this board", 40);
    batteries_were_left_on = r.left_on;
    batteries_enabled = r.left_on;
    memory_module = 1;
    cache_data_check();
    EXPECT_EQ(wcache.dirty_data_found, r.found ? 1u : 0u);
    EXPECT_EQ(batteries_enabled, r.found ? 1u : 0u);
    EXPECT_EQ(klog_contains("^dirty cache found!$", mark), r.found);
    EXPECT_EQ(wcxc_error_logging, 1u);
  }
}

// Without a usable memory or without backup power left on, nothing left in it counts; an
// uncorrectable error recorded in the NVRAM before start keeps caching off with reason 17.
TEST_F(pwrites, a_memory_error_or_lost_backup_leaves_no_dirty_data_and_backup_off) {
  struct row {
    const char* what;
    u8 left_on;
    u16 error_status;
    u8 nvram_flags;
    u8 read_error;
  };
  const row rows[] = {
      {"fatal memory status, backup left on", 1, CACHE_ERROR_FATAL, 0, 0},
      {"backup not left on, uncorrectable error noted", 0, 0, 0x02, 1},
      {"backup not left on, nothing noted", 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::memcpy(area() + AREA_TAG, TAG, 40);
    put32(area(), 1);
    batteries_were_left_on = r.left_on;
    batteries_enabled = 1;
    wcxc_cache_error_status = r.error_status;
    cache_nvram_contents[103] = r.nvram_flags;
    memory_module = 1;
    cache_data_check();
    EXPECT_EQ(wcache.dirty_data_found, 0u);
    EXPECT_EQ(batteries_enabled, 0u);
    EXPECT_EQ(wcache.mem_read_error, r.read_error);
    wcxc_cache_error_status = 0;
    update_cache_status();
    if (r.read_error) EXPECT_EQ(wcache.disable_reason, 17u);
    else EXPECT_EQ(wcache.enabled, 1u);
  }
}

// ---- signatures and the configuration area ---------------------------------------------------

// The fresh signatures fill bytes 0 to 55 of the area and nothing after them; the configuration
// matches while the signature and a layout version 2..100 are there.
TEST_F(pwrites, the_signatures_fill_the_area_head_and_leave_the_expansion_copies) {
  std::memset(area(), 0xEE, 2048);
  ris_bytes()[24616] = 9;  // save counter (low byte)
  batt_status_broke = 0;
  initialize_cache_signatures();
  EXPECT_EQ(le32(area() + 0), 0u);
  EXPECT_EQ(le32(area() + 4), SIGNATURE);
  EXPECT_EQ(le32(area() + AREA_TAG), 0x99999999u) << "backup is off: the tag does not count";
  EXPECT_EQ(std::memcmp(area() + AREA_TAG + 4, TAG + 4, 36), 0);
  EXPECT_EQ(le32(area() + 48), 2u);
  EXPECT_EQ(le32(area() + 52), le32(ris_bytes() + 24616));
  for (u32 i = AREA_XP; i < 2048; ++i) ASSERT_EQ(area()[i], 0xEE) << i;
  EXPECT_EQ(configuration_sig_match(), 1u);
  for (const u32 version : {1u, 101u}) {
    put32(area() + 48, version);
    EXPECT_EQ(configuration_sig_match(), 0u) << version;
  }
  put32(area() + 48, 100);
  EXPECT_EQ(configuration_sig_match(), 1u);
  put32(area() + 4, SIGNATURE + 1);
  EXPECT_EQ(configuration_sig_match(), 0u);
  // The save counter alone: one word at 52, the next word untouched.
  u32 counter = 0x01020304;
  EXPECT_TRUE(config_area_move(52, &counter, 1, 0));
  EXPECT_EQ(le32(area() + 52), 0x01020304u);
  EXPECT_EQ(area()[AREA_XP], 0xEE);
  // Moves that would leave the area are refused.
  u32 big[600] = {};
  EXPECT_FALSE(config_area_move(0, big, 513, 1));
  EXPECT_FALSE(config_area_move(2046, big, 1, 1));
  EXPECT_FALSE(config_area_move(2048, big, 1, 0));
}

// A failed metadata access (the memory-error handler sets the status during it) turns caching off
// with the matching reason and clears the status.
TEST_F(pwrites, a_failed_metadata_access_sets_the_memory_error_of_its_direction) {
  update_cache_status();
  ASSERT_EQ(wcache.enabled, 1u);
  wcxc_cache_error_status = 0x0002;
  u32 w = 0;
  EXPECT_FALSE(config_area_move(52, &w, 1, 1));
  EXPECT_EQ(wcache.mem_read_error, 1u);
  EXPECT_EQ(wcache.mem_write_error, 0u);
  EXPECT_EQ(wcxc_cache_error_status, 0u);
  wcxc_cache_error_status = 0x0002;
  EXPECT_FALSE(config_area_move(52, &w, 1, 0));
  EXPECT_EQ(wcache.mem_write_error, 1u);
  update_cache_status();
  EXPECT_EQ(wcache.disable_reason, 17u);
}

// ---- ECC errors ------------------------------------------------------------------------------

// Each corrected error counts in the NVRAM and the record and enters both logs; the record's log
// wraps after 12 entries into slot 0 with slot 1 as the end marker; the record's count saturates.
TEST_F(pwrites, corrected_errors_fill_the_logs_which_wrap_after_twelve_entries) {
  wcxc_error_logging = 1;
  for (u32 i = 0; i < 13; ++i)
    log_parity_error(static_cast<u32>(BACKED_PHYS) + i * 0x4000, 0x200 + i, 0x80);
  const u8* r = ris_bytes();
  EXPECT_EQ(le16(r + AT_RIS_CACHE_WORDS + 8), 13u);
  EXPECT_EQ(le16(cache_nvram_contents + AT_NV_READ_ERRORS), 13u);
  EXPECT_EQ(cache_read_error_count, 13u);
  // Slot 0 holds the 13th entry, slot 1 is the end marker, slot 2 the third entry.
  auto ris_slot = [&](u32 s) { return std::pair(le32(r + AT_RIS_ERROR_LOG + 8 * s), le32(r + AT_RIS_ERROR_LOG + 8 * s + 4)); };
  const u32 base = static_cast<u32>(BACKED_PHYS);
  EXPECT_EQ(ris_slot(0), std::pair((base + 12 * 0x4000) >> 3, 0x200u + 12));
  EXPECT_EQ(ris_slot(1).second, 0u);
  EXPECT_EQ(ris_slot(2), std::pair((base + 2 * 0x4000) >> 3, 0x202u));
  EXPECT_EQ(le32(cache_nvram_contents + AT_NV_LOG), (base + 12 * 0x4000) >> 3);
  // A write error whose type has bit 0 set: bit 31 of the entry's count, the write count.
  log_parity_error(base, 0x10, 0x01);
  EXPECT_EQ(le16(r + AT_RIS_CACHE_WORDS + 10), 1u);
  EXPECT_EQ(ris_slot(1), std::pair(base >> 3, 0x80000010u));
  EXPECT_EQ(ris_slot(2).second, 0u) << "the next slot is the end marker";
  // Saturation.
  ris_bytes()[AT_RIS_CACHE_WORDS + 8] = 0xFF;
  ris_bytes()[AT_RIS_CACHE_WORDS + 9] = 0xFF;
  log_parity_error(static_cast<u32>(BACKED_PHYS), 0x10, 0x80);
  EXPECT_EQ(le16(r + AT_RIS_CACHE_WORDS + 8), 0xFFFFu);
  // Addresses outside the memory, and a transfer past its end, count on no line beyond it.
  log_parity_error(0x100, 0x10, 0x80);
  log_parity_error(static_cast<u32>(BACKED_PHYS) + (BACKED_MIB << 20) - 0x10, 0xFFFFFFF, 0x80);
  EXPECT_EQ(ecc_error_needs_logging, 1u);
  // Nothing is recorded before the power-up check ends.
  wcxc_error_logging = 0;
  const u32 before = cache_read_error_count;
  log_parity_error(static_cast<u32>(BACKED_PHYS), 0x10, 0x80);
  EXPECT_EQ(cache_read_error_count, before);
}

// ---- sizing ----------------------------------------------------------------------------------

// The pre-initialisation's sizes and metadata layout, from the memory the HAL found.
TEST_F(pwrites, the_pre_initialisation_lays_out_the_metadata_over_the_backed_memory) {
  struct row {
    u32 backed_mib, read_mib;
  };
  for (const row& c : {row{16, 0}, row{512, 0}, row{0, 64}, row{16, 64}}) {
    SCOPED_TRACE(std::to_string(c.backed_mib) + "+" + std::to_string(c.read_mib));
    std::vector<u8> read(c.read_mib ? 1u << 20 : 0);  // the read region is not touched here
    wcxc_ram_size = c.backed_mib << 20;
    rc_ram_size = c.read_mib << 20;
    rc_ram_start = c.read_mib ? reinterpret_cast<u64>(read.data()) : 0;
    cache_meta_start = c.backed_mib ? reinterpret_cast<u64>(mem_.data()) : rc_ram_start;
    if (c.backed_mib > BACKED_MIB) wcxc_ram_size = BACKED_MIB << 20;  // keep to the region
    const u32 backed = wcxc_ram_size >> 20;
    (void)Cache_PreInit();
    EXPECT_EQ(cache_size_MiB, backed + c.read_mib);
    EXPECT_EQ(wcache.num_real_cache_lines, (backed + c.read_mib) * 64);
    EXPECT_EQ(daughter_board_attached, backed ? 1u : 0u);
    EXPECT_EQ(status_area_start, cache_meta_start + 2048);
    // 2,048 bytes plus 12 per backed line, in whole 16 KiB lines.
    const u64 bytes = 2048 + 12ull * (static_cast<u64>(backed) << 20) / 16384;
    EXPECT_EQ(wcache.reserved_lines, (bytes + 16383) / 16384);
  }
}

}  // namespace

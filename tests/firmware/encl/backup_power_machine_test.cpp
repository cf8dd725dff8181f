// The backup-power layer on booted machines. The product board has no back end: no unit, no
// error, every wrapper its fixed answer. The backed-cache test board starts the cache-PIC back
// end over the PIC model, and each injected backup error shows as the flag the write cache
// turns into its disable reason; the reason is worked out here by the write cache's rules (an
// independent model in this file) from what the layer answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/adapter/adapter.h"
#include "emu/i2c/cache_pic.h"
#include "emu/machine/machine.h"
#include "wait_for.h"
#include "ztest.h"

namespace {

using ztest::module_symbol;

// The layer's questions as the module exports them.
struct layer {
  u8 (*hw_error)() = module_symbol<u8()>("_Z11gb_hw_errorv");
  u8 (*backup_error)() = module_symbol<u8()>("_Z15gb_backup_errorv");
  u8 (*restore_error)() = module_symbol<u8()>("_Z16gb_restore_errorv");
  u8 (*charge_error)() = module_symbol<u8()>("_Z15gb_charge_errorv");
  u8 (*erase_needed)() = module_symbol<u8()>("_Z15gb_erase_neededv");
  u8 (*erase_started)() = module_symbol<u8()>("_Z16gb_erase_startedv");
  u8 (*brownout)() = module_symbol<u8()>("_Z26gb_brownout_event_detectedv");
  u8 (*source_present)() = module_symbol<u8()>("_Z30gb_backup_power_source_presentv");
  u8 (*disabled)() = module_symbol<u8()>("_Z20gb_get_disabled_flagv");
  bool (*is_cache_pic)() = module_symbol<bool()>("_Z15gb_is_cache_picv");
  u32 (*init)(u32*, u32*, u32*) = module_symbol<u32(u32*, u32*, u32*)>("_Z7gb_initPjS_S_");
  u32 (*status)(u32, u8*) = module_symbol<u32(u32, u8*)>("_Z13gb_get_statusjPh");
  const char* (*decode)(u8) = module_symbol<const char*(u8)>("_Z23gb_decode_backup_statush");
  s32 (*clear_reg_bit)(u8, u8) = module_symbol<s32(u8, u8)>("_Z20gb_clear_pic_reg_bithh");
  u8 (*verify_image)() = module_symbol<u8()>("_Z26gb_verify_pic_loaded_imagev");
  u32 (*program)(u8) = module_symbol<u32(u8)>("_Z14gb_program_pich");
  u16* min_units = module_symbol<u16>("min_good_battery_count");
  u8* left_on = module_symbol<u8>("batteries_were_left_on");
  u32 (*backup_mib)() = module_symbol<u32()>("_Z19get_backup_ram_sizev");
  bool complete() const {
    return hw_error && backup_error && restore_error && charge_error && erase_needed &&
           erase_started && brownout && source_present && disabled && is_cache_pic && init &&
           status && decode && clear_reg_bit && verify_image && program && min_units && left_on &&
           backup_mib;
  }
};

// The write cache's reasons for keeping caching off that come from backup power, in the order of
// precedence of its rules, for the cache-PIC kind; `waived` is the host's waiver of the charge
// and error rules. 0 when none holds.
struct backup_view {
  u8 backup_error, restore_error, hw_error, charge_error;
  u16 units, good_units, min_units;
  u8 erase_started, erase_needed, hot_removed;
};
u32 backup_reason(const backup_view& v, bool waived = false) {
  if (v.backup_error && !waived) return 27;
  if (v.restore_error && !waived) return 28;
  if (v.hw_error && !waived) return 29;
  if (v.charge_error && !waived) return v.charge_error == 2 ? 32 : 30;
  if (v.units < v.min_units && !waived) return 26;
  if (v.good_units < v.min_units && v.units > 0 && !waived) return 12;
  if (v.erase_started) return 13;
  if (v.erase_needed) return 3;
  if (v.hot_removed) return 22;
  return 0;
}

class backup_power_machine : public ztest::machine_test {
 protected:
  emu::machine& boot_with(const std::vector<std::string>& lines) {
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    std::string err;
    for (const std::string& l : lines) {
      EXPECT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
    }
    mark_ = klog_last_seq();
    emu::machine& m = boot(d);
    EXPECT_TRUE(ztest::wait_for([&] { return has_line("Start Up Complete"); }, 60 * HZ));
    return m;
  }
  std::vector<std::string> boot_lines() {
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(mark_)) out.push_back(l.text);
    return out;
  }
  bool has_line(const std::string& want) {
    for (const klog_line& l : klog_lines_since(mark_))
      if (l.text == want) return true;
    return false;
  }
  bool has_text(const std::string& part) {
    for (const klog_line& l : klog_lines_since(mark_))
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  // The layer's answers as the write cache reads them; units from the source's presence (one
  // unit, good when present, charged and free of errors), the hot removal from the change of
  // that count since the previous look.
  backup_view view(const layer& g, const u8* record) {
    backup_view v{};
    v.backup_error = g.backup_error();
    v.restore_error = g.restore_error();
    v.hw_error = g.hw_error();
    v.charge_error = g.charge_error();
    v.units = g.source_present() ? 1 : 0;
    u32 charged = 0;
    if (record) std::memcpy(&charged, record + 4, sizeof charged);  // the record's word 4
    v.good_units = v.units && charged && !v.charge_error && !v.hw_error && !g.disabled() ? 1 : 0;
    v.min_units = *g.min_units;
    v.erase_started = g.erase_started();
    v.erase_needed = g.erase_needed();
    if (last_units_ && v.units == 0) hot_removed_ = true;
    last_units_ = v.units;
    v.hot_removed = hot_removed_;
    return v;
  }
  // One look of the background task's backup check: the status, then the answers.
  backup_view check(const layer& g) {
    u8 record[24] = {};
    EXPECT_EQ(g.status(1, record), 0u);
    return view(g, record);
  }
  ztest::temp_dir dir_;
  u64 mark_ = 0;
  u16 last_units_ = 0;
  bool hot_removed_ = false;
};

TEST_F(backup_power_machine, ProductBoardHasNoUnitsAndNoErrors) {
  boot_with({});
  layer g;
  ASSERT_TRUE(g.complete());
  EXPECT_TRUE(has_line("HAL RAM Not Found"));
  EXPECT_TRUE(has_line("initializing Green Backup layer..."));
  EXPECT_FALSE(has_text("Cache module detected"));
  EXPECT_FALSE(g.is_cache_pic());
  EXPECT_EQ(g.source_present(), 0);
  EXPECT_EQ(*g.min_units, 0);
  EXPECT_EQ(*g.left_on, 0);
  EXPECT_EQ(g.backup_mib(), 0u);  // no memory to back up
  for (auto* q : {g.hw_error, g.backup_error, g.restore_error, g.charge_error, g.erase_needed,
                  g.erase_started, g.brownout, g.disabled})
    EXPECT_EQ(q(), 0);
  // Empty slots answer their fixed values and leave the outputs alone.
  u32 kind = 77, on = 77, min = 77;
  EXPECT_EQ(g.init(&kind, &on, &min), 1u);
  EXPECT_EQ(kind, 77u);
  EXPECT_EQ(on, 77u);
  EXPECT_EQ(min, 77u);
  u8 record[24];
  std::memset(record, 0xA5, sizeof record);
  EXPECT_EQ(g.status(1, record), 1u);
  EXPECT_EQ(record[0], 0xA5);
  EXPECT_STREQ(g.decode(1), "decoding is disabled");
  EXPECT_EQ(g.clear_reg_bit(0, 0x80), -1);
  EXPECT_EQ(g.verify_image(), 1);
  EXPECT_EQ(g.program(0), 1u);
  // Nothing for the write cache to turn caching off for, and no unit: caching may run.
  EXPECT_EQ(backup_reason(view(g, nullptr)), 0u);
}

TEST_F(backup_power_machine, TestBoardBootLogAndChargedSource) {
  boot_with({"cache = backed 512", "backup_power = charged"});
  layer g;
  ASSERT_TRUE(g.complete());
  const std::vector<std::string> want = {
      "Initializing XRRAM, DMA/XOR Engine, FBWC...",
      "Found 512 MiB of cache memory",
      "wcxc_ram_start = 0x80000000",
      "wcxc_ram_size  = 0x20000000",
      "initializing Green Backup layer...",
      "Cache module detected, type=0x0",
      "  Super-cap Status:",
      "    Super-cap is attached",
      "    Super-cap is charged",
      "  PIC running firmware version 20",
      "  Flash Memory is present",
      "PASSED: DMAXOR Initialization",
  };
  const std::vector<std::string> lines = boot_lines();
  size_t at = 0;
  for (const std::string& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    EXPECT_LT(at, lines.size()) << "missing, or out of order: " << w;
  }
  EXPECT_FALSE(has_line("HAL RAM Not Found"));
  EXPECT_TRUE(g.is_cache_pic());
  EXPECT_EQ(*g.min_units, 1);
  EXPECT_EQ(*g.left_on, 0);
  EXPECT_EQ(g.backup_mib(), 512u);
  const backup_view v = check(g);
  EXPECT_EQ(v.units, 1);
  EXPECT_EQ(v.good_units, 1);
  EXPECT_EQ(backup_reason(v), 0u);
}

TEST_F(backup_power_machine, BackupPowerLeftOnIsABrownOutTheMemorySurvived) {
  boot_with({"cache = backed 512", "backup_power = left-on"});
  layer g;
  ASSERT_TRUE(g.complete());
  EXPECT_TRUE(has_line("FBWC -- Brown Out: Found BRN set"));
  EXPECT_EQ(*g.left_on, 1);
  // The cache's power-up check takes the brown-out over from the back end and, the memory holding
  // no data of this board, ends the restore: the back end's mark is cleared (and the erase the
  // mark asked for), and no restore stays pending.
  u8* restore = module_symbol<u8>("fbwcflsh_brnout_restore");
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(*restore, 0);
  EXPECT_EQ(g.brownout(), 0);
  EXPECT_EQ(g.erase_needed(), 0);
  EXPECT_EQ(g.backup_error(), 0);
}

// Each injected error, and the write cache's reason the layer's answers lead to.
struct fault_case {
  const char* name;
  std::vector<std::string> lines;
  u32 reason;
  const char* logged;  // a line start-up or the backup check printed
};
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class backup_faults : public backup_power_machine,
                      public ::testing::WithParamInterface<fault_case> {};

TEST_P(backup_faults, ReachesItsReason) {
  const fault_case& c = GetParam();
  std::vector<std::string> lines = {"cache = backed 512"};
  lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  boot_with(lines);
  layer g;
  ASSERT_TRUE(g.complete());
  const backup_view v = check(g);
  EXPECT_EQ(backup_reason(v), c.reason);
  EXPECT_TRUE(has_text(c.logged)) << c.logged;
}

INSTANTIATE_TEST_SUITE_P(
    Injected, backup_faults,
    ::testing::Values(
        fault_case{"backup", {"backup_fault = backup"}, 27, "FAILED: FBWC -- Backup Fail: Found BDtF set"},
        fault_case{"restore", {"backup_fault = restore"}, 28, "Restore Fail: Found FCD set and Restore Time at 0x0"},
        fault_case{"hw", {"backup_fault = hw"}, 29, "FBWC - Write cache non-idle"},
        fault_case{"bootloader", {"backup_fault = bootloader"}, 29, "FAILED: FBWC - PIC device stuck in bootloader."},
        fault_case{"unreadable", {"backup_fault = unreadable"}, 29, "FAILED: FBWC - PIC device not responding."},
        fault_case{"charge", {"backup_fault = charge"}, 30, "FAILED: FBWC - Super-cap charge error!!"},
        fault_case{"charger", {"backup_fault = charger"}, 32, "Cache module charger circuit failure."},
        fault_case{"absent", {"backup_power = absent"}, 26, "    Super-cap not attached"}),
    [](const ::testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

// A source pulled while running: too few units (26); with the host's waiver of the unit rules
// the removal itself is the reason (22). The back end counts the source gone until a restart.
TEST_F(backup_power_machine, SourceRemovedWhileRunning) {
  emu::machine& m = boot_with({"cache = backed 512"});
  layer g;
  ASSERT_TRUE(g.complete());
  ASSERT_NE(m.adapter(), nullptr);
  EXPECT_EQ(backup_reason(check(g)), 0u);
  emu::cache_pic_set_source(m.adapter()->fabric, false, false);
  const backup_view gone = check(g);
  EXPECT_EQ(gone.units, 0);
  EXPECT_EQ(backup_reason(gone), 26u);
  EXPECT_EQ(backup_reason(gone, true), 22u);
  EXPECT_TRUE(has_text("FBWC - Super-cap has been disconnected."));
  emu::cache_pic_set_source(m.adapter()->fabric, true, true);
  EXPECT_EQ(check(g).units, 0);
}

// The console's battery lines ("show batt_info") ask the layer for the count of backup sources and
// the map of the charged ones: none on the product board; one, charged, on the test board with a charged
// source; none once the source is pulled.
TEST_F(backup_power_machine, TheConsoleCountsTheSourcesAndMapsTheChargedOnes) {
  struct battery {
    u32 count = 0xEE, charged = 0xEE;
  };
  const auto ask = [] {
    battery b;
    auto status = module_symbol<u32(u32*, u32*)>("_Z17gb_battery_statusPjS_");
    EXPECT_TRUE(status);
    if (status) (void)status(&b.count, &b.charged);
    return b;
  };
  boot_with({});
  battery none = ask();
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.charged, 0u);
  shutdown_machine();

  emu::machine& m = boot_with({"cache = backed 512", "backup_power = charged"});
  const battery one = ask();
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.charged, 1u);
  ASSERT_NE(m.adapter(), nullptr);
  emu::cache_pic_set_source(m.adapter()->fabric, false, false);
  layer g;
  ASSERT_TRUE(g.complete());
  (void)check(g);  // the background check's look that notices the removal
  none = ask();
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.charged, 0u);
}

}  // namespace

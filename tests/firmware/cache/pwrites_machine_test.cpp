// The power-up check of the test board's backed memory across a power loss and a restart: the
// bytes the test leaves at the head of the memory (the cache configuration area) decide whether
// the next start takes them for this board's dirty data and keeps backup power on.

#include <cstring>
#include <string>
#include <vector>

#include "emu/machine/backed_cache.h"
#include "emu/machine/machine.h"
#include "firmware/cache/cache_state.h"
#include "kernel/log.h"
#include "ztest.h"

namespace {

constexpr const char TAG[] = "This is the signature for a cache board!";
constexpr u32 AREA_BYTES = 64;

void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

class pwrites_machine : public ztest::machine_test {
 protected:
  emu::machine_desc describe(const std::vector<std::string>& lines) {
    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    std::string err;
    for (const std::string& l : lines) EXPECT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
    return d;
  }
  emu::machine& start(const emu::machine_desc& d) {
    mark_ = klog_last_seq();
    emu::machine& m = boot(d);
    EXPECT_TRUE(klog_wait_for("Start Up Complete", 60 * 100, mark_)) << "the firmware started";
    return m;
  }
  ztest::temp_dir dir_;
  u64 mark_ = 0;
};

// Each row: the area's first word and tag as the power loss leaves them, the backup power of the
// board, and whether the next start finds dirty data (backup power then stays on). The tag is
// required even when the first word is 0. Without a configuration the restart keeps none of it.
TEST_F(pwrites_machine, the_next_start_takes_the_memory_for_dirty_data_only_with_the_tag_kept) {
  struct row {
    const char* what;
    const char* power;
    u32 word0;
    bool tag_valid;
    bool found;
  };
  const row rows[] = {
      {"tag in place, backup charged", "charged", 1, true, true},
      {"tag in place, first word 0", "charged", 0, true, true},
      {"tag's first word overwritten (backup was off)", "charged", 1, false, false},
      {"no backup source: the memory is lost", "absent", 1, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const emu::machine_desc d = describe({"cache = backed 512", std::string("backup_power = ") + r.power});
    emu::machine& m = start(d);
    u8* area = m.host_memory(emu::BACKED_CACHE_PHYS, AREA_BYTES);
    ASSERT_NE(area, nullptr);
    std::memset(area, 0, AREA_BYTES);
    put32(area, r.word0);
    std::memcpy(area + 8, TAG, 40);
    if (!r.tag_valid) put32(area + 8, 0x99999999u);
    std::string out;
    ASSERT_EQ(emu::machine_power_loss(m, &out), 0);
    shutdown_machine();

    start(d);
    EXPECT_EQ(klog_contains("^dirty cache found!$", mark_), r.found);
    auto* wc = ztest::module_symbol<cache_record>("wcache");
    auto* backup_on = ztest::module_symbol<u8>("batteries_enabled");
    ASSERT_NE(wc, nullptr);
    ASSERT_NE(backup_on, nullptr);
    // No configuration is loaded, so the restart has nothing to take the lines into: it drops
    // the mark but leaves backup power as the check set it (on while the memory holds data).
    EXPECT_EQ(wc->dirty_data_found, 0u);
    EXPECT_EQ(*backup_on, r.found ? 1u : 0u);
    shutdown_machine();
  }
}

}  // namespace

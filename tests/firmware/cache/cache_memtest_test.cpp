// The start-up test of the backed cache memory over a synthetic region. The platform's copy engine
// has no LFSR operations, so every test that gets past the size check fails at its first fill;
// the memory is never written and the cache is left with reason 18.

#include <cstring>
#include <string>
#include <vector>

#include "firmware/cache/cache_least.h"
#include "firmware/cache/cache_memtest.h"
#include "firmware/cache/cache_state.h"
#include "fw_test.h"
#include "ztest.h"

namespace {

class cache_memtest : public fwtest::runtime_test {
 protected:
  void region(u64 bytes) {
    mem_.assign(bytes, 0x6B);
    cache_mem = {};
    cache_mem.backed_start = bytes ? mem_.data() : nullptr;
    cache_mem.backed_bytes = bytes;
    cache_mem.meta_start = cache_mem.backed_start;
    cache_mem.meta_bytes = bytes;
    cache_mem.cache_size_MiB = static_cast<u32>(bytes >> 20);
    cache_mem.write_MiB = cache_mem.cache_size_MiB;
    cache_size_from_memory();
  }
  bool untouched() const {
    for (u8 b : mem_)
      if (b != 0x6B) return false;
    return true;
  }
  std::vector<u8> mem_;
};

TEST_F(cache_memtest, every_test_fails_and_leaves_reason_18_without_writing_the_memory) {
  struct row {
    u32 mib;
    const char* failure;
  };
  const row rows[] = {
      {12, "FAILED: Cache Mem Test: Cache Mem size 0xC00000 not 8 MiB aligned"},
      {8, "FAILED: Cache Mem Test: LFSR Fill Failed"},  // the only block is the last
      {16, "FAILED: Cache Mem Test: LFSR Fill$"},        // the first of two blocks
  };
  for (const row& c : rows) {
    region(static_cast<u64>(c.mib) << 20);
    wcache.mem_write_error = 0;
    EXPECT_EQ(cache_status_reason_unconfigured(), 0u);
    EXPECT_EQ(initialize_cache_LFSR(), 1u) << c.mib;
    EXPECT_TRUE(log_has("Starting Cache Mem Test \\(start=0x[0-9a-f]+, size=0x" +
                        [&] {
                          char b[16];
                          std::snprintf(b, sizeof b, "%08X", c.mib << 20);
                          return std::string(b);
                        }() +
                        "\\)\\.\\.\\."))
        << c.mib;
    EXPECT_TRUE(log_has(c.failure)) << c.mib;
    EXPECT_FALSE(log_has("PASSED: Cache Mem Test")) << c.mib;
    EXPECT_EQ(wcache.mem_write_error, 1u) << c.mib;
    EXPECT_EQ(wcache.mem_test_running, 0u) << c.mib;
    EXPECT_EQ(cache_status_reason_unconfigured(), 18u) << c.mib;
    EXPECT_TRUE(untouched()) << c.mib;
  }
  // While the cache is not configured, a failed write is reported before a failed read.
  wcache.mem_read_error = 1;
  EXPECT_EQ(cache_status_reason_unconfigured(), 18u);
  wcache.mem_write_error = 0;
  EXPECT_EQ(cache_status_reason_unconfigured(), 17u);
}

TEST_F(cache_memtest, the_restart_tests_only_backed_memory_without_dirty_data_when_asked) {
  struct row {
    const char* what;
    u32 mib;
    bool dirty;
    u32 mode;
    bool tested;
  };
  const row rows[] = {
      {"clean backed memory, asked", 8, false, 1, true},
      {"clean backed memory, not asked", 8, false, 0, false},
      {"a status entry with dirty blocks", 8, true, 1, false},
      {"no backed memory", 0, false, 1, false},
  };
  for (const row& c : rows) {
    const u64 mark = klog_last_seq();
    region(static_cast<u64>(c.mib) << 20);
    if (c.mib) {
      std::memset(mem_.data() + 2048, 0, 12 * 512);
      if (c.dirty) mem_[2048 + 12 * 300 + 8] = 0x01;
    }
    wcache.mem_write_error = 0;
    // The power-up check's verdict on the backed memory (it runs before the restart).
    wcache.dirty_data_found = c.dirty ? 1 : 0;
    cache_init(c.mode);
    EXPECT_EQ(klog_contains("Starting Cache Mem Test", mark), c.tested) << c.what;
    EXPECT_EQ(wcache.mem_write_error, c.tested ? 1u : 0u) << c.what;
    cache_state_reset();
  }
}

}  // namespace

// The data-retention test: subtest 1 fills the cache memory with a pattern that can be rebuilt
// after a restart (per 16-KiB chunk a header naming the chunk's address and the copy engine's
// LFSR sequence) and arms a marker at the head of the cache metadata; subtest 2 checks the
// pattern and ends the test. While a test is armed the write cache, the configuration saves and
// the host's cache commands keep away from the cache memory.
//
// The fill overwrites the whole cache memory, so it runs only once the write cache has lent it
// (caching stopped, nothing held); the memory stays lent while the test is armed and goes back
// at the clean-up.
//
// Locking: the flags are atomic; the marker, the preservation setting and the battery mark
// change under mrv_lock; the cache NVRAM is written outside it.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/io/cache_entry.h"
#include "firmware/nvram/cache_nvram.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u8 TEST_RETENTION_ID = 3;
constexpr u16 RETENTION_FILL_SUBTEST = 1;
constexpr u16 RETENTION_VERIFY_SUBTEST = 2;

constexpr char MARKER[] = "Disable normal mode startup for cache power-cycling testing";
constexpr u32 MARKER_BYTES = sizeof MARKER - 1;
static_assert(MARKER_BYTES == 59);

constexpr u32 CHUNK_BYTES = 0x4000;
constexpr u32 CHUNK_SHIFT = 14;
constexpr u32 CHUNK0_ZERO_BYTES = 256;
constexpr u32 HEADER_BYTES = 16;
constexpr u32 SEQUENCE_BYTES = CHUNK_BYTES - HEADER_BYTES;  // 0x3FF0
constexpr u32 ZERO_BLOCK_SHIFT = 23;
constexpr u32 SMALL_CACHE_BYTES = 32 * 1024;
constexpr u32 MISMATCH_DUMP_BYTES = 128;
constexpr u32 DUMP_16_BIT = 0x10;
constexpr int BACKUP_TYPE_SUPERCAP = 1;
constexpr u32 STARTUP_PROBE_BYTES = 1024;
constexpr u8 RETENTION_MAX_REBOOTS = 5;
constexpr u16 MEM_ECC_UNCORRECTABLE_SEEN = 1;

std::atomic<u32> data_retention_testing{0};
std::atomic<u32> data_retention_discarded{0};
bool memory_lent = false;

u8* mapped_start() { return wcxc_ram_size ? reinterpret_cast<u8*>(cache_meta_start) : nullptr; }

// The 16-byte header of the chunk at `address`: the address, then its bytes reversed.
void build_header(u8* out, u64 address) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<u8>(address >> (8 * i));
    out[8 + i] = static_cast<u8>(address >> (8 * (7 - i)));
  }
}

u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo(u64 v) { return static_cast<u32>(v); }

// The backup-power layer's error checks of both subtests: 11, 12, 13, or the ECC rule (9).
u8 initial_checks() {
  if (encl_backup.gb_backup_error && encl_backup.gb_backup_error()) return DIAG_ERR_BACKUP;
  if (encl_backup.gb_restore_error && encl_backup.gb_restore_error()) return DIAG_ERR_RESTORE;
  if (encl_backup.gb_hw_error && encl_backup.gb_hw_error()) return DIAG_ERR_BACKUP_HARDWARE;
  return diag_cache_check_for_previous_ecc_errors();
}

void write_restart_counter(u8 value) {
  cache_nvram_contents[cnv::diags_data_retention_reboots] = value;
  (void)cache_nvram_write();
}

}  // namespace

bool diag_data_retention_testing() { return data_retention_testing.load() != 0; }
bool diag_data_retention_discarded() { return data_retention_discarded.load() != 0; }

bool diag_data_retention_okay_to_test() {
  return cache_module_backup_power_type() == BACKUP_TYPE_SUPERCAP &&
         encl_backup.gb_backup_power_source_charged &&
         encl_backup.gb_backup_power_source_charged();
}

u8 data_retention_data_write() {
  static constexpr const char* fn = "data_retention_data_write";
  UART_Print(0, "Data Retention Fill Test\n");
  if (u8 e = initial_checks()) {
    UART_Print(0, "%s: initial checks failed\n", fn);
    return e;
  }
  u8* const start = mapped_start();
  const u32 size = start ? wcxc_ram_size : 0;
  if (!start || size < CHUNK_BYTES) return DIAG_ERR_ZERO_FILL;
  // The write cache gives up the memory only while it holds nothing of its own.
  if (!memory_lent) {
    if (!cache_io.cache_lend_memory_for_test()) {
      UART_Print(0, "%s: could not flush previous dirty data\n", fn);
      return DIAG_ERR_FLUSH;
    }
    memory_lent = true;
  }
  data_retention_testing.store(1);

  const u32 blocks = size >> ZERO_BLOCK_SHIFT;
  for (u32 k = 0; k < blocks; ++k) {
    const u64 at = reinterpret_cast<u64>(start) + (static_cast<u64>(k) << ZERO_BLOCK_SHIFT);
    const u64 shown = wcxc_ram_start + (static_cast<u64>(k) << ZERO_BLOCK_SHIFT);
    wcxc_transfer_status done{};
    done.sequence_count = 1;
    if (DMA_PatternFill(HAL_DMA_XFER_SYNCHRONOUS, 0, 0, at, 1u << ZERO_BLOCK_SHIFT, &done) !=
        HAL_DMA_OK) {
      UART_Print(0, "%s: DMA_PatternFill failed at offset 0x%08X_%08X\n", fn, hi(shown), lo(shown));
      return DIAG_ERR_ZERO_FILL;
    }
    if (done.status != 0) {
      UART_Print(0, "%s: zero fill failed at offset 0x%08X_%08X\n", fn, hi(shown), lo(shown));
      return DIAG_ERR_ZERO_FILL;
    }
  }
  const u64 seed = DIAG_LFSR_SEED_1 ^ DIAG_LFSR_SEED_2;
  const u32 chunks = size >> CHUNK_SHIFT;
  for (u32 c = 0; c < chunks; ++c) {
    const u32 header_at = c == 0 ? CHUNK0_ZERO_BYTES : 0;
    u8* chunk = start + static_cast<u64>(c) * CHUNK_BYTES;
    const u64 shown = wcxc_ram_start + static_cast<u64>(c) * CHUNK_BYTES;
    u8 header[HEADER_BYTES];
    build_header(header, shown + header_at);
    wcxc_transfer_status moved{};
    moved.sequence_count = 1;
    if (DMA_SimpleMove(HAL_DMA_XFER_SYNCHRONOUS, reinterpret_cast<u64>(header),
                       reinterpret_cast<u64>(chunk + header_at), HEADER_BYTES,
                       &moved) != HAL_DMA_OK ||
        moved.status != 0) {
      UART_Print(0, "%s: simple move chunk header at offset 0x%08X_%08X\n", fn, hi(shown),
                 lo(shown));
      return diag_cache_check_for_errors(DIAG_ERR_HEADER_WRITE, moved.status ? moved.status : 1);
    }
    const u32 sequence_at = header_at + HEADER_BYTES;
    wcxc_transfer_status done{};
    done.sequence_count = 1;
    if (HAL_API_DMA_LFSRFill(DIAG_FILL_FLAGS, seed, reinterpret_cast<u64>(chunk + sequence_at),
                             CHUNK_BYTES - sequence_at, &done) != HAL_DMA_OK) {
      UART_Print(0, "%s: HAL_API_DMA_LFSRFill failed at offset 0x%08X_%08X\n", fn, hi(shown),
                 lo(shown));
      return DIAG_ERR_LFSR_FILL;
    }
    if (done.status != 0) {
      UART_Print(0, "%s: pattern fill failed at offset 0x%08X_%08X\n", fn, hi(shown), lo(shown));
      return diag_cache_check_for_errors(DIAG_ERR_LFSR_FILL, done.status);
    }
  }
  {
    mrv_guard g;
    std::memcpy(start, MARKER, MARKER_BYTES);
    if (encl_backup.gb_set_preservation) encl_backup.gb_set_preservation(1);
    batteries_enabled = 1;
  }
  write_restart_counter(0);
  UART_Print(0, "Data Fill Test Passed\n");
  return DIAG_PASSED;
}

u8 verify_data_retention() {
  static constexpr const char* fn = "verify_data_retention";
  u8* const start = mapped_start();
  const u32 size = start ? wcxc_ram_size : 0;
  if (!start || size < CHUNK_BYTES) return DIAG_ERR_MISMATCH;
  auto* reference = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, SEQUENCE_BYTES));
  auto* actual = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, CHUNK_BYTES));
  auto done_with = [&](u8 code) {
    __mem_free(MEM_POOL_LPRAM, reference);
    __mem_free(MEM_POOL_LPRAM, actual);
    return code;
  };
  const u64 seed = DIAG_LFSR_SEED_1 ^ DIAG_LFSR_SEED_2;
  wcxc_transfer_status ref{};
  ref.sequence_count = 1;
  if (HAL_API_DMA_LFSRFill(DIAG_FILL_FLAGS, seed, reinterpret_cast<u64>(reference), SEQUENCE_BYTES,
                           &ref) != HAL_DMA_OK) {
    UART_Print(0, "%s: init HAL_API_DMA_LFSRFill failed\n", fn);
    return done_with(DIAG_ERR_LFSR_FILL);
  }
  if (ref.status != 0) {
    UART_Print(0, "%s: init of reference LFSR block failed\n", fn);
    return done_with(diag_cache_check_for_errors(DIAG_ERR_LFSR_FILL, ref.status));
  }
  const u32 chunks = size < SMALL_CACHE_BYTES ? 1 : size >> CHUNK_SHIFT;
  for (u32 c = 0; c < chunks; ++c) {
    const u32 header_at = c == 0 ? CHUNK0_ZERO_BYTES : 0;
    u8* chunk = start + static_cast<u64>(c) * CHUNK_BYTES;
    const u64 shown = wcxc_ram_start + static_cast<u64>(c) * CHUNK_BYTES;
    wcxc_transfer_status moved{};
    moved.sequence_count = 1;
    const u32 call = DMA_SimpleMove(HAL_DMA_XFER_SYNCHRONOUS, reinterpret_cast<u64>(chunk),
                                    reinterpret_cast<u64>(actual), CHUNK_BYTES, &moved);
    if (call != HAL_DMA_OK || moved.status != 0)
      return done_with(diag_cache_check_for_errors(DIAG_ERR_MISMATCH, moved.status ? moved.status : 1));
    u8 expected[HEADER_BYTES];
    build_header(expected, shown + header_at);
    bool same = std::memcmp(actual + header_at, expected, HEADER_BYTES) == 0;
    if (same) {
      const u32 sequence_at = header_at + HEADER_BYTES;
      wcxc_transfer_status done{};
      done.sequence_count = 1;
      same = HAL_API_DMA_LFSRCheck(DIAG_CHECK_FLAGS, seed, reinterpret_cast<u64>(chunk + sequence_at),
                                   CHUNK_BYTES - sequence_at, &done) == HAL_DMA_OK &&
             done.status == 0;
    }
    if (!same && !diag_data_retention_discarded()) {
      UART_Print(0, "%s: pattern check failed at offset 0x%08X_%08X\n", fn, hi(shown), lo(shown));
      u8 want[MISMATCH_DUMP_BYTES] = {};
      std::memcpy(want + header_at % MISMATCH_DUMP_BYTES, expected,
                  std::min<u32>(HEADER_BYTES, MISMATCH_DUMP_BYTES - header_at % MISMATCH_DUMP_BYTES));
      UART_Print(0, "==== EXPECTED DATA ====\n");
      dump_hex(want, MISMATCH_DUMP_BYTES, DUMP_16_BIT);
      UART_Print(0, "\n==== ACTUAL DATA ====\n");
      dump_hex(actual + header_at - header_at % MISMATCH_DUMP_BYTES, MISMATCH_DUMP_BYTES,
               DUMP_16_BIT);
      return done_with(DIAG_ERR_MISMATCH);
    }
  }
  return done_with(DIAG_PASSED);
}

void cleanup_data_retention_testing() {
  u8* const start = mapped_start();
  {
    mrv_guard g;
    if (encl_backup.gb_set_preservation) encl_backup.gb_set_preservation(0);
    batteries_enabled = 0;
    // The marker shares the head of the metadata with the cache's configuration area: it is
    // zeroed only where it is.
    if (start && std::memcmp(start, MARKER, MARKER_BYTES) == 0) std::memset(start, 0, MARKER_BYTES);
    data_retention_testing.store(0);
  }
  if (memory_lent) {
    cache_io.cache_return_memory_from_test();
    memory_lent = false;
  }
  write_restart_counter(0);
}

// The start-up step of an armed test (before the write cache starts): each restart is counted
// in the cache NVRAM, and the fifth validates the pattern and ends the test.
void check_for_data_retention_testing() {
  u8* const start = mapped_start();
  if (!start || wcxc_ram_size < STARTUP_PROBE_BYTES) return;
  // The head of the cache memory is the head of its metadata, where the marker lies: one read
  // with the copy engine serves both the ECC probe and the marker's comparison.
  u8 head[STARTUP_PROBE_BYTES] = {};
  mem_ecc_test_status = 0;
  wcxc_transfer_status done{};
  done.sequence_count = 1;
  const u32 call = DMA_SimpleMove(HAL_DMA_XFER_SYNCHRONOUS, reinterpret_cast<u64>(start),
                                  reinterpret_cast<u64>(head), sizeof head, &done);
  if (mem_ecc_test_status & MEM_ECC_UNCORRECTABLE_SEEN) {
    sob_alert("FAILED: Cache UnCorr ECC Errors encountered looking for Diags String\n");
    mem_ecc_test_status = 0;
    return;
  }
  if (call != HAL_DMA_OK || done.status != 0) return;
  if (std::memcmp(head, MARKER, MARKER_BYTES) != 0) return;

  const u8 stored = cache_nvram_contents[cnv::diags_data_retention_reboots];
  // A counter already past the limit (a damaged NVRAM byte) validates now.
  const u8 reboots = stored < RETENTION_MAX_REBOOTS ? static_cast<u8>(stored + 1) : RETENTION_MAX_REBOOTS;
  if (reboots < RETENTION_MAX_REBOOTS) {
    write_restart_counter(reboots);
    data_retention_testing.store(1);
    UART_Print(0, "DIAGS: Data retention testing, reboot %u (Max=%u)\n", reboots,
               RETENTION_MAX_REBOOTS);
    return;
  }
  UART_Print(0, "DIAGS: Maximum reboots of %u with data retention testing reached\n",
             RETENTION_MAX_REBOOTS);
  const u8 code = verify_data_retention();
  UART_Print(0, "DIAGS: Validating retention data ...");
  if (code != DIAG_PASSED) {
    UART_Print(0, "FAIL\n");
    if (encl_backup.gb_set_hw_error_flag) encl_backup.gb_set_hw_error_flag(1);
  } else {
    UART_Print(0, "PASS\n");
  }
  // The data-preservation event of the backup-power layer is carried into the write cache's
  // brown-out restore mark by the cache's own start-up, which follows.
  UART_Print(0, "Diags: Performing cleanup for test\n");
  cleanup_data_retention_testing();
  batteries_were_left_on = 0;
  data_retention_discarded.store(1);
}

void diag_execute_data_retention_test(u16 subtest) {
  diag_result_begin(TEST_RETENTION_ID, subtest);
  UART_Print(0, "Cache module start address: 0x%llx\n",
             static_cast<unsigned long long>(wcxc_ram_start));
  UART_Print(0, "Cache module size:          %uMiB\n", wcxc_ram_size >> 20);
  if (subtest == RETENTION_FILL_SUBTEST) {
    diag_result_end(data_retention_data_write());
    return;
  }
  if (subtest != RETENTION_VERIFY_SUBTEST) {
    UART_Print(0, "Invalid Cache Test: 0x%04X\n", subtest);
    diag_result_end(DIAG_ERR_INVALID);
    return;
  }
  UART_Print(0, "Data Verify Test\n");
  u8 code = initial_checks();
  if (code == DIAG_PASSED) code = verify_data_retention();
  diag_result_end(code);
  if (code == DIAG_PASSED)
    UART_Print(0, "Data Verify Test Passed\n");
  else
    UART_Print(0, "Data Verify Test Failed:  error code = 0x%02X\n", code);
  cleanup_data_retention_testing();
}

void diag_retention_reset() {
  data_retention_testing.store(0);
  data_retention_discarded.store(0);
  memory_lent = false;
}

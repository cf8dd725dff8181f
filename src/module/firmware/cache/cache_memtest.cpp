// The start-up test of the backed cache memory: every 8 MiB block filled with the copy engine's
// LFSR sequence and checked against it, then the whole memory zeroed. A failed test keeps
// caching off with reason 18 (mem_write_error).
//
// The copy engine of this platform has no LFSR operations: each answers failure, so on this
// system the test always fails at the first fill and never writes the memory.
#include "firmware/cache/cache_memtest.h"

#include "firmware/cache/cache_state.h"
#include "firmware/hal/cache_errors.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_init.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u64 TEST_BLOCK_BYTES = 8ull << 20;
constexpr u32 FILL_FLAGS = 0x4040;
constexpr u32 CHECK_FLAGS = 0x4020;
constexpr u32 ZERO_PIECE_BYTES = 8192u * 512u;
constexpr u16 CACHE_ERROR_FATAL_BIT = 0x0001;

// The seed pair of the first block, and the word-wise step from one block's pair to the next.
// The engine takes one seed word per block: the pair folded into one.
constexpr u64 SEED_FIRST_A = 0x5A17C0DE00C0FFEEull;
constexpr u64 SEED_FIRST_B = 0x0BADF00D13572468ull;
constexpr u32 SEED_STEP_LOW = 0x9E3779B9u;
constexpr u32 SEED_STEP_HIGH = 0x7F4A7C15u;

u64 step_seed(u64 s) {
  const u32 low = static_cast<u32>(s) + SEED_STEP_LOW;
  const u32 high = static_cast<u32>(s >> 32) + SEED_STEP_HIGH;
  return static_cast<u64>(high) << 32 | low;
}

u32 fail() {
  mrv_guard g;
  wcache.mem_write_error = 1;
  wcache.mem_test_running = 0;
  return 1;
}

}  // namespace

u32 initialize_cache_LFSR() {
  const u64 start = reinterpret_cast<u64>(cache_mem.backed_start);
  const u64 size = cache_mem.backed_bytes;
  {
    mrv_guard g;
    wcxc_cache_error_status = static_cast<u16>(wcxc_cache_error_status & ~CACHE_ERROR_FATAL_BIT);
    wcache.mem_test_running = 1;
  }
  UART_Print(0, "Starting Cache Mem Test (start=0x%08llx, size=0x%08X)...\n",
             static_cast<unsigned long long>(wcxc_ram_start), static_cast<u32>(size));
  if (start == 0 || size == 0 || size % TEST_BLOCK_BYTES != 0 || size > 0xFFFFFFFFull) {
    sob_alert("FAILED: Cache Mem Test: Cache Mem size 0x%X not 8 MiB aligned\n",
              static_cast<u32>(size));
    return fail();
  }
  const u32 blocks = static_cast<u32>(size / TEST_BLOCK_BYTES);
  u64 a = SEED_FIRST_A, b = SEED_FIRST_B;
  for (u32 k = 0; k < blocks; ++k) {
    wcxc_transfer_status done{};
    done.sequence_count = 1;
    const u64 at = start + k * TEST_BLOCK_BYTES;
    if (HAL_API_DMA_LFSRFill(FILL_FLAGS, a ^ b, at, static_cast<u32>(TEST_BLOCK_BYTES), &done) !=
            HAL_DMA_OK ||
        done.status != 0) {
      UART_Print(0, k + 1 < blocks ? "FAILED: Cache Mem Test: LFSR Fill\n"
                                   : "FAILED: Cache Mem Test: LFSR Fill Failed\n");
      return fail();
    }
    a = step_seed(a);
    b = step_seed(b);
  }
  a = SEED_FIRST_A;
  b = SEED_FIRST_B;
  for (u32 k = 0; k < blocks; ++k) {
    wcxc_transfer_status done{};
    done.sequence_count = 1;
    const u64 at = start + k * TEST_BLOCK_BYTES;
    if (HAL_API_DMA_LFSRCheck(CHECK_FLAGS, a ^ b, at, static_cast<u32>(TEST_BLOCK_BYTES), &done) !=
            HAL_DMA_OK ||
        done.status != 0) {
      UART_Print(0, "FAILED: Cache Mem Test: LFSR Check Failed at Block %u\n",
                 static_cast<u32>(k * (TEST_BLOCK_BYTES >> 20)));
      return fail();
    }
    a = step_seed(a);
    b = step_seed(b);
  }
  for (u64 at = 0; at < size; at += ZERO_PIECE_BYTES) {
    const u32 n = static_cast<u32>(size - at < ZERO_PIECE_BYTES ? size - at : ZERO_PIECE_BYTES);
    wcxc_transfer_status done{};
    done.sequence_count = 1;
    if (DMA_PatternFill(FILL_FLAGS, 0, 0, start + at, n, &done) != HAL_DMA_OK) return fail();
  }
  UART_Print(0, "PASSED: Cache Mem Test\n");
  mrv_guard g;
  wcache.mem_test_running = 0;
  return 0;
}

u16 cache_status_reason_unconfigured() {
  mrv_guard g;
  if (wcache.mem_write_error) return 18;
  if (wcache.mem_read_error) return 17;
  return 0;
}

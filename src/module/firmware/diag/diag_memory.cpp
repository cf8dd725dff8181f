// The memory test (a buffer of the shared memory pool) and the cache memory test (the backed
// memory the write cache uses), each selected by its subtest word, with one result record per
// subtest run; the ECC checks the data-retention test shares, and the software analysis of a
// block whose LFSR check failed.
//
// The cache test overwrites every byte of the backed memory, so it runs only while the write
// cache has lent it the whole memory (caching stopped, nothing held); otherwise it is refused.
#include <algorithm>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/io/cache_entry.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"

namespace {

constexpr u8 TEST_MEMORY_ID = 1;
constexpr u8 TEST_CACHE_ID = 2;

// The memory subtests are separate bits and may be combined in one subtest word; the cache
// subtests below are compared as whole values, one per request.
constexpr u16 MEM_MOVING_INVERSION = 0x001;
constexpr u16 MEM_MOVING_INVERSION_TURBO = 0x002;
constexpr u16 MEM_FIXED_BIT = 0x004;
constexpr u16 MEM_ECC_COUNT = 0x100;

constexpr u16 CACHE_LFSR = 0x0020;
constexpr u16 CACHE_PATTERN_FILL = 0x0040;
constexpr u16 CACHE_WALKING_ONES = 0x0080;
constexpr u16 CACHE_WALKING_ZEROS = 0x0100;
constexpr u16 CACHE_DATA_INVERSION = 0x0200;

constexpr u32 CACHE_TEST_MIN_BYTES = 1024;
// 16 MiB less 32 bytes: the largest chunk that is still a multiple of 32, so each following chunk
// starts aligned too.
constexpr u32 CACHE_CHUNK_MAX = 0xFFFFE0;
constexpr u64 CACHE_ALIGN = 32;
constexpr u64 WALKING_REGION_MAX = 0x5000000;
constexpr u64 LFSR_BLOCK_BYTES = 8ull << 20;
constexpr u32 LFSR_LAST_BLOCK_BYTES = 0x7FF800;

constexpr u32 INVERSION_START_MASK = 0x01010101;
constexpr u32 FBT_SHIFT_START = 0x1FC0F872;
constexpr u32 FBT_AUX_START = 0x0000000A;

u32 corrected() { return __atomic_load_n(&corrected_ecc_messages, __ATOMIC_RELAXED); }
u32 uncorrectable() { return __atomic_load_n(&uncorrectable_ecc_messages, __ATOMIC_RELAXED); }
u32 low32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
unsigned long long addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---- memory test ---------------------------------------------------------------------------

// A non-zero corrected ECC count ends a memory subtest with 7 (the count in detail 1).
bool corrected_ecc_seen(u8* code) {
  // The count is read once, so the value tested is the value recorded.
  const u32 n = corrected();
  if (n == 0) return false;
  diag_result_details(n, 0);
  *code = DIAG_ERR_CORRECTED_ECC;
  return true;
}

// Every dword visited is checked for the previous value and at once overwritten with the next,
// first in ascending and then in descending address order. Turbo visits one dword in four: with 16
// dwords, indices 0, 4, 8, 12 going up and 15, 11, 7, 3 going down.
void moving_inversion(bool turbo, u32 iterations, u32* first, u32 dwords) {
  const u16 subtest = turbo ? MEM_MOVING_INVERSION_TURBO : MEM_MOVING_INVERSION;
  diag_result_begin(TEST_MEMORY_ID, subtest);
  UART_Print(0, turbo ? "Moving Inversion Turbo Test\n" : "Moving Inversion Normal Test\n");
  const u32 step = turbo ? 4 : 1;
  u8 code = DIAG_PASSED;
  if (!corrected_ecc_seen(&code)) {
    for (u32 it = 0; it < iterations && code == DIAG_PASSED; ++it) {
      // Both directions expect zeros at the start. In turbo the descending pass visits dwords the
      // ascending one never wrote, so it relies on this clearing.
      std::memset(first, 0, static_cast<size_t>(dwords) * 4);
      for (int pass = 0; pass < 2 && code == DIAG_PASSED; ++pass) {
        u32 expected = 0, mask = INVERSION_START_MASK;
        for (;;) {
          // Each sweep flips one more bit in every byte: 0x01010101, 0x03030303 and so on to
          // 0xFFFFFFFF after eight sweeps, then 0xFEFEFEFE down to 0 after sixteen.
          const u32 value = mask ^ expected;
          for (u32 k = 0; k < dwords; k += step) {
            u32* p = pass == 0 ? first + k : first + (dwords - 1 - k);
            if (CheckAndReportError(p, expected)) {
              code = DIAG_ERR_MISMATCH;
              break;
            }
            *p = value;
          }
          // Checked after each sweep, so a corrected error ends the subtest even though the data
          // compared equal.
          if (code != DIAG_PASSED || corrected_ecc_seen(&code)) break;
          mask = mask << 1 | mask >> 31;
          expected = value;
          // Writing 0 closes the cycle and leaves the visited dwords as the next pass expects
          // them.
          if (value == 0) break;
        }
      }
    }
  }
  diag_result_end(code);
  if (code == DIAG_PASSED)
    UART_Print(0, "Moving Inversion Test Passed\n");
  else
    UART_Print(0, "Moving Inversion Test Failed:  error code = 0x%02X\n", code);
}

// One phase of the fixed-bit test: fill every dword with value(index, address), then check
// them in ascending order.
template <typename F>
bool fbt_phase(u32* first, u32 dwords, F value) {
  // The fill is finished before the first check, so a write that lands on another dword's address
  // shows up as a mismatch. The value function is called again for the check and must return the
  // same result for the same arguments.
  for (u32 k = 0; k < dwords; ++k) first[k] = value(k, first + k);
  for (u32 k = 0; k < dwords; ++k)
    if (CheckAndReportError(first + k, value(k, first + k))) return false;
  return true;
}

// Five patterns per iteration: each dword's own address, its complement, the address with its
// halves swapped, the complement of that, and a shift-register sequence. The corrected ECC count
// is looked at between the groups, and the first error ends the subtest.
void fixed_bit_test(u32 iterations, u32* first, u32 dwords) {
  diag_result_begin(TEST_MEMORY_ID, MEM_FIXED_BIT);
  UART_Print(0, "FBT Test\n");
  u8 code = DIAG_PASSED;
  if (!corrected_ecc_seen(&code)) {
    for (u32 it = 0; it < iterations && code == DIAG_PASSED; ++it) {
      auto swapped = [](const u32* p) {
        const u32 a = low32(p);
        // Swapping moves the fast-changing low address bits into the upper half: 0x12345678
        // becomes 0x56781234.
        return a << 16 | a >> 16;
      };
      if (!fbt_phase(first, dwords, [](u32, const u32* p) { return low32(p); }) ||
          !fbt_phase(first, dwords, [](u32, const u32* p) { return ~low32(p); })) {
        code = DIAG_ERR_MISMATCH;
        break;
      }
      if (corrected_ecc_seen(&code)) break;
      if (!fbt_phase(first, dwords, [&](u32, const u32* p) { return swapped(p); }) ||
          !fbt_phase(first, dwords, [&](u32, const u32* p) { return ~swapped(p); })) {
        code = DIAG_ERR_MISMATCH;
        break;
      }
      if (corrected_ecc_seen(&code)) break;
      // The shift-register sequence: filled, then checked from the start again.
      for (int check = 0; check < 2 && code == DIAG_PASSED; ++check) {
        // Both rounds restart from the same seeds, so the check regenerates the filled sequence
        // without storing it.
        u32 v = FBT_SHIFT_START, aux = FBT_AUX_START;
        for (u32 k = 0; k < dwords; ++k) {
          if (check == 0) {
            first[k] = v;
          } else if (CheckAndReportError(first + k, v)) {
            code = DIAG_ERR_MISMATCH;
            break;
          }
          // Bit 3 of aux enters v at bit 0, and the bit leaving v enters aux at bit 1, so 35 bits
          // rotate and the sequence repeats every 35 dwords. The first value 0x1FC0F872 is
          // followed by 0x3F81F0E5, then 0x7F03E1CA.
          const u32 next = v << 1 | (aux >> 3 & 1);
          aux = aux << 1 | (v >> 31 & 1) << 1;
          v = next;
        }
      }
      if (code != DIAG_PASSED || corrected_ecc_seen(&code)) break;
    }
  }
  diag_result_end(code);
  if (code == DIAG_PASSED)
    UART_Print(0, "FBT Test Passed");
  else
    UART_Print(0, "FBT Test Failed:  error code = 0x%02X\n", code);
}

// ---- cache test ---------------------------------------------------------------------------

// The subtest's closing line: its pass line, or its failure line with the error code.
u8 report(u8 code, const char* passed, const char* failed) {
  if (code == DIAG_PASSED)
    UART_Print(0, "%s", passed);
  else
    UART_Print(0, failed, code);
  return code;
}

// The part of the cache memory a subtest may overwrite. diag_execute_cache_test does the rounding;
// walking_test takes a shortened copy.
struct cache_region {
  u64 start;   // mapped, 32-byte aligned
  u64 length;  // a multiple of 32
};

// Error of one fill or check by the rules of the cache test.
u8 engine_result(u32 call, const wcxc_transfer_status& done, u8 code) {
  // A call that was not accepted says nothing about the memory, so the caller's code is returned
  // without looking at the ECC counters. A failed transfer is blamed on ECC only if an
  // uncorrectable error was counted, and a completed one still fails if a corrected error was.
  // Both counters were 0 when the cache test started.
  if (call != HAL_DMA_OK) return code;
  if (done.status != 0) {
    if (uncorrectable()) {
      diag_result_details(0, uncorrectable());
      return DIAG_ERR_ECC;
    }
    return code;
  }
  if (corrected()) {
    diag_result_details(corrected(), 0);
    return DIAG_ERR_ECC;
  }
  return DIAG_PASSED;
}

// Fills and then checks the region with one pattern, chunk by chunk.
u8 fill_and_check(const cache_region& r, u64 word1, u64 word2) {
  // The whole region is filled before any of it is checked, so damage done by a later chunk's fill
  // is caught as well.
  for (int check = 0; check < 2; ++check) {
    for (u64 at = 0; at < r.length; at += CACHE_CHUNK_MAX) {
      // The last chunk takes what is left: 0x2000000 bytes are handled as 0xFFFFE0, 0xFFFFE0 and
      // 0x40.
      const u32 n = static_cast<u32>(std::min<u64>(CACHE_CHUNK_MAX, r.length - at));
      wcxc_transfer_status done{};
      done.sequence_count = 1;
      // The engine calls take word2 ahead of word1. Fill and check must keep the same order, or
      // the check compares against the wrong pattern.
      const u32 call = check ? DMA_PatternCheck(DIAG_CHECK_FLAGS, word2, word1, r.start + at, n, &done)
                             : DMA_PatternFill(DIAG_FILL_FLAGS, word2, word1, r.start + at, n, &done);
      if (u8 e = engine_result(call, done, check ? DIAG_ERR_PATTERN_CHECK : DIAG_ERR_PATTERN_FILL))
        return e;
    }
  }
  return DIAG_PASSED;
}

u8 pattern_fill_test(const cache_region& r, u32 iterations, u32 width) {
  UART_Print(0, "Cache Pattern Fill Test\n");
  u64 w1, w2;
  // The pattern alternates 5s and As in lanes as wide as the data path, so neighbouring lanes are
  // complements of each other. At 64 bits one word is a single lane, so the alternation needs two
  // different words.
  switch (width) {
    case 64:
      w1 = 0x5555555555555555ull;
      w2 = 0xAAAAAAAAAAAAAAAAull;
      break;
    case 16:
      w1 = w2 = 0x5555AAAA5555AAAAull;
      break;
    case 8:
      w1 = w2 = 0x55AA55AA55AA55AAull;
      break;
    default:
      w1 = w2 = 0x55555555AAAAAAAAull;
      break;
  }
  u8 code = DIAG_PASSED;
  for (u32 it = 0; it < iterations && code == DIAG_PASSED; ++it) code = fill_and_check(r, w1, w2);
  return report(code, "Pattern Fill Passed\n", "Pattern Fill Failed:  error code = 0x%02X\n");
}

// The walking lanes of a pattern word: lanes of `width` bits that began as 1 (walking ones) or
// as all but bit 0 (walking zeros) move left one bit a pass, a 0 or a 1 entering.
u64 walk(u64 word, u64 walking_lanes, u32 width, bool zeros) {
  // Width 64 is a separate case because shifting a 64-bit value by 64 is undefined.
  const u64 lane = width == 64 ? ~0ull : ((1ull << width) - 1);
  u64 out = word;
  for (u32 at = 0; at < 64; at += width) {
    // Lanes without a mark keep their value and serve as the steady background between the walking
    // ones.
    if (!((walking_lanes >> at) & 1)) continue;
    const u64 v = (word >> at) & lane;
    // With 8-bit lanes a walking one goes 0x01, 0x02 up to 0x80, and a walking zero goes 0xFE,
    // 0xFD up to 0x7F; the mask keeps the bit shifted out from entering the next lane.
    const u64 nv = ((v << 1) | (zeros ? 1 : 0)) & lane;
    out = (out & ~(lane << at)) | nv << at;
  }
  return out;
}
// Marks each walking lane with a bit at its lowest position: 0xFF01FF01FF01FF01 at width 8 gives
// 0x0001000100010001. It must be given the start word, because after one step a lane no longer
// matches the start value.
u64 lanes_of(u64 word, u32 width, bool zeros) {
  const u64 lane = width == 64 ? ~0ull : ((1ull << width) - 1);
  const u64 start = zeros ? lane - 1 : 1;
  u64 lanes = 0;
  for (u32 at = 0; at < 64; at += width)
    if (((word >> at) & lane) == start) lanes |= 1ull << at;
  return lanes;
}

u8 walking_test(const cache_region& whole, u32 iterations, u32 width, bool zeros) {
  UART_Print(0, zeros ? "Cache Walking Zeros Test\n" : "Cache Walking Ones Test\n");
  // Each iteration makes one full fill and check per bit of the width, 64 of them at width 64, so
  // the region is cut to its first 80 MiB.
  const cache_region r{whole.start, std::min<u64>(whole.length, WALKING_REGION_MAX)};
  u64 s1, s2;
  switch (width) {
    case 64:
      s1 = zeros ? 0 : ~0ull;
      s2 = zeros ? 0xFFFFFFFFFFFFFFFEull : 1;
      break;
    case 16:
      s1 = s2 = zeros ? 0x0000FFFE0000FFFEull : 0xFFFF0001FFFF0001ull;
      break;
    case 8:
      s1 = s2 = zeros ? 0x00FE00FE00FE00FEull : 0xFF01FF01FF01FF01ull;
      break;
    default:
      s1 = s2 = zeros ? 0x00000000FFFFFFFEull : 0xFFFFFFFF00000001ull;
      break;
  }
  // At width 64 the first word is all background and gets no mark; only the second word walks.
  const u64 l1 = lanes_of(s1, width, zeros), l2 = lanes_of(s2, width, zeros);
  u8 code = DIAG_PASSED;
  for (u32 it = 0; it < iterations && code == DIAG_PASSED; ++it) {
    // Every iteration starts again from the start words, since after the last pass the walking bit
    // has been shifted out of its lane.
    u64 w1 = s1, w2 = s2;
    for (u32 pass = 0; pass < width && code == DIAG_PASSED; ++pass) {
      code = fill_and_check(r, w1, w2);
      w1 = walk(w1, l1, width, zeros);
      w2 = walk(w2, l2, width, zeros);
    }
  }
  return report(code, "Walking Test Passed\n", "Walking Test Failed:  error code = 0x%02X\n");
}

u8 data_inversion_test(const cache_region& r, u32 iterations) {
  static constexpr u64 values[] = {0x0000000000000000ull, 0x00FF00FF00FF00FFull,
                                   0x0F0F0F0F0F0F0F0Full, 0x3333333333333333ull,
                                   0x5555555555555555ull};
  u8 code = DIAG_PASSED;
  for (u32 it = 0; it < iterations && code == DIAG_PASSED; ++it)
    for (u64 v : values) {
      // Each value is followed by its complement, so the second fill flips every bit of the
      // region. The break leaves only the value loop; the iteration loop then ends on its own
      // condition.
      if ((code = fill_and_check(r, v, v)) != DIAG_PASSED) break;
      if ((code = fill_and_check(r, ~v, ~v)) != DIAG_PASSED) break;
    }
  return report(code, "Data Inversion Test Passed\n", "Data Inversion Test Failed:  error code = 0x%02X\n");
}

// The LFSR subtest over 8-MiB blocks: zero, fill, check, inverted fill, inverted check.
u8 lfsr_test(const cache_region& r, u32 iterations) {
  UART_Print(0, "Cache LFSR Test\n");
  const u32 blocks = static_cast<u32>(r.length >> 23);
  // The engine is given the two seeds combined by XOR, while LFSRCheckVal further down takes them
  // apart as four 32-bit words.
  const u64 seed = DIAG_LFSR_SEED_1 ^ DIAG_LFSR_SEED_2;
  auto block_length = [blocks](u32 k) {
    // The last block is 2 KiB short of 8 MiB. Fill, check and analysis all take their length from
    // here, so they cover the same bytes.
    return k + 1 == blocks ? LFSR_LAST_BLOCK_BYTES : static_cast<u32>(LFSR_BLOCK_BYTES);
  };
  u8 code = DIAG_PASSED;
  for (u32 it = 0; it < iterations && code == DIAG_PASSED; ++it) {
    for (int inverted = 0; inverted < 2 && code == DIAG_PASSED; ++inverted) {
      for (u32 k = 0; k < blocks && code == DIAG_PASSED; ++k) {
        wcxc_transfer_status done{};
        done.sequence_count = 1;
        // Clearing first removes the sequence left by an earlier iteration, so a fill that did not
        // reach the memory cannot pass the check on old data.
        if (DMA_PatternFill(HAL_DMA_XFER_SYNCHRONOUS, 0, 0, r.start + k * LFSR_BLOCK_BYTES,
                            block_length(k), &done) != HAL_DMA_OK)
          code = DIAG_ERR_ZERO_FILL;
      }
      for (u32 k = 0; k < blocks && code == DIAG_PASSED; ++k) {
        wcxc_transfer_status done{};
        done.sequence_count = 1;
        const u64 at = r.start + k * LFSR_BLOCK_BYTES;
        const u32 call = inverted ? HAL_API_DMA_LFSRFillInv(DIAG_FILL_FLAGS, seed, at, block_length(k), &done)
                                  : HAL_API_DMA_LFSRFill(DIAG_FILL_FLAGS, seed, at, block_length(k), &done);
        if (call != HAL_DMA_OK) code = DIAG_ERR_LFSR_FILL;
      }
      for (u32 k = 0; k < blocks && code == DIAG_PASSED; ++k) {
        wcxc_transfer_status done{};
        done.sequence_count = 1;
        const u64 at = r.start + k * LFSR_BLOCK_BYTES;
        const u32 call = inverted
                             ? HAL_API_DMA_LFSRCheckInv(DIAG_CHECK_FLAGS, seed, at, block_length(k), &done)
                             : HAL_API_DMA_LFSRCheck(DIAG_CHECK_FLAGS, seed, at, block_length(k), &done);
        if (call != HAL_DMA_OK) {
          code = DIAG_ERR_MISMATCH;
        } else if (done.status != 0) {
          if (uncorrectable()) {
            diag_result_details(0, uncorrectable());
            code = DIAG_ERR_ECC;
          } else {
            // The engine reports only that the block failed, so the processor reads it again to
            // find the first wrong dword and record it. The result is a mismatch even if this
            // second reading finds nothing.
            LFSRCheckVal(static_cast<u32>(DIAG_LFSR_SEED_1), static_cast<u32>(DIAG_LFSR_SEED_1 >> 32),
                         static_cast<u32>(DIAG_LFSR_SEED_2), static_cast<u32>(DIAG_LFSR_SEED_2 >> 32),
                         inverted != 0, reinterpret_cast<const u32*>(at), block_length(k));
            code = DIAG_ERR_MISMATCH;
          }
        }
      }
    }
  }
  return report(code, "LFSR Test Passed\n", "LFSR Test Failed:  error code = 0x%02X\n");
}

// Used when a subtest is turned away for earlier ECC errors, so the console shows the same line as
// a failed run. Both walking subtests share the default, so the subtest must have been validated
// before. Each string takes the error code as its one argument.
const char* failure_line(u16 subtest) {
  switch (subtest) {
    case CACHE_LFSR:
      return "LFSR Test Failed:  error code = 0x%02X\n";
    case CACHE_PATTERN_FILL:
      return "Pattern Fill Failed:  error code = 0x%02X\n";
    case CACHE_DATA_INVERSION:
      return "Data Inversion Test Failed:  error code = 0x%02X\n";
    default:
      return "Walking Test Failed:  error code = 0x%02X\n";
  }
}

// Exactly one subtest must be named: 0x0060, which joins two of the values, is invalid.
bool valid_cache_subtest(u16 s) {
  return s == CACHE_LFSR || s == CACHE_PATTERN_FILL || s == CACHE_WALKING_ONES ||
         s == CACHE_WALKING_ZEROS || s == CACHE_DATA_INVERSION;
}

}  // namespace

// Returns 1 on a mismatch and 0 otherwise. The console shows the full address, but the result
// record holds only its low 32 bits, together with the expected value. A later mismatch in the
// same subtest would record its details again, so callers stop at the first.
u32 CheckAndReportError(const u32* address, u32 expected) {
  if (*address == expected) return 0;
  UART_Print(0, "-----DATA MISMATCH-----\n");
  UART_Print(0, "Expected : 0x%08X \n", expected);
  UART_Print(0, "Address  : 0x%08llX \n", addr(address));
  UART_Print(0, "-----------------------\n");
  diag_result_details(low32(address), expected);
  return 1;
}

// The counters are not cleared here. A count left from earlier would be taken for an error of the
// coming test, so a test must not start unless both are 0.
u8 diag_cache_check_for_previous_ecc_errors() {
  const u32 c = corrected(), u = uncorrectable();
  if (c == 0 && u == 0) return DIAG_PASSED;
  diag_result_details(c, u);
  return DIAG_ERR_ECC;
}

// Applies the order of engine_result to a completion status the caller already holds: the given
// code is returned only when the transfer failed with no uncorrectable error counted.
u8 diag_cache_check_for_errors(u8 code, u32 completion_status) {
  if (completion_status != 0) {
    if (const u32 u = uncorrectable()) {
      diag_result_details(0, u);
      return DIAG_ERR_ECC;
    }
    return code;
  }
  if (const u32 c = corrected()) {
    diag_result_details(c, 0);
    return DIAG_ERR_ECC;
  }
  return DIAG_PASSED;
}

// Works out the expected sequence in software and stops at the first difference. The address must
// be the start of a filled block, because every block begins again from the seeds.
void LFSRCheckVal(u32 w0, u32 w1, u32 w2, u32 w3, bool inverted, const u32* address, u32 length) {
  const u32 dwords = length / 4;
  if (dwords == 0) return;
  UART_Print(0, "Analyzing Address 0x%08llX to 0x%08llX\n", addr(address),
             addr(address + dwords - 1));
  u32 w[4] = {w0, w1, w2, w3};
  // Four independent registers are interleaved, so dword k belongs to register k modulo 4, and
  // each register advances once every 16 bytes.
  for (u32 k = 0; k + 4 <= dwords; k += 4) {
    for (u32 j = 0; j < 4; ++j) {
      if (CheckAndReportError(address + k + j, inverted ? ~w[j] : w[j])) return;
      const u32 x = w[j];
      // Shifts right by one; the XOR of bits 0, 1, 2 and 22 enters at bit 31. So 0x00000001 is
      // followed by 0x80000000, and 0x00000003 by 0x00000001. Inversion applies only to the
      // compared value, never to the register.
      w[j] = x >> 1 | ((x ^ x >> 1 ^ x >> 2 ^ x >> 22) & 1) << 31;
    }
  }
  UART_Print(0, "No failure detected\n");
}

void diag_execute_memory_test(u16 subtest, u32 iterations) {
  // Takes half of what is free, leaving the rest of the pool to other users, and rounds down to 16
  // bytes so the dword count is a multiple of 4. With 0x12345 bytes free, 0x91A0 are tested.
  const u32 bytes = (MEM_Avail(MEM_POOL_SHRAM) / 2) & ~15u;
  UART_Print(0, "System Memory Avilable for testing = 0x%08X \n", bytes);
  auto* first = bytes ? static_cast<u32*>(__mem_alloc(MEM_POOL_SHRAM, 0, bytes)) : nullptr;
  if (!first) {
    UART_Print(0, "UNABLE to allocate shared memory\n");
    diag_result_begin(TEST_MEMORY_ID, subtest);
    diag_result_end(DIAG_ERR_NO_MEMORY);
    return;
  }
  const u32 dwords = bytes / 4;
  UART_Print(0, "start_addr = 0x%08llX \n", addr(first));
  UART_Print(0, "end_addr = 0x%08llX \n", addr(first + dwords - 1));
  std::memset(first, 0, bytes);
  // Each bit set runs its own subtest with its own result record, so 0x005 runs the normal moving
  // inversion and then the fixed-bit test. A failure in one does not keep the next from running.
  if (subtest & MEM_MOVING_INVERSION) moving_inversion(false, iterations, first, dwords);
  if (subtest & MEM_MOVING_INVERSION_TURBO) moving_inversion(true, iterations, first, dwords);
  if (subtest & MEM_FIXED_BIT) fixed_bit_test(iterations, first, dwords);
  if (subtest & MEM_ECC_COUNT) {
    diag_result_begin(TEST_MEMORY_ID, MEM_ECC_COUNT);
    const u32 n = corrected();
    diag_result_details(n, 0);
    diag_result_end(n ? DIAG_ERR_CORRECTED_ECC : DIAG_PASSED);
    // The subtests above fail at once while this count is non-zero and do not clear it. Clearing
    // it here, after it is recorded, lets the next run start from 0.
    __atomic_store_n(&corrected_ecc_messages, 0, __ATOMIC_RELAXED);
  }
  // Reached with no known bit set; unknown bits next to a known one are ignored.
  if (!(subtest & (MEM_MOVING_INVERSION | MEM_MOVING_INVERSION_TURBO | MEM_FIXED_BIT |
                   MEM_ECC_COUNT))) {
    UART_Print(0, "Invalid Memory Test!\n");
    diag_result_begin(TEST_MEMORY_ID, subtest);
    diag_result_end(DIAG_ERR_INVALID);
  }
  __mem_free(MEM_POOL_SHRAM, first);
}

// Returns false only when the write cache refuses to lend its memory; the result record begun here
// is then left without an end. Every other outcome, failures included, ends the record and returns
// true.
bool diag_execute_cache_test(u16 subtest, u32 iterations) {
  // A missing mapping and a size of 0 both lead to size 0, which the minimum-size check below
  // turns away.
  const u64 mapped = wcxc_ram_size ? cache_meta_start : 0;
  const u32 size = mapped ? wcxc_ram_size : 0;
  diag_result_begin(TEST_CACHE_ID, subtest);
  UART_Print(0, "Cache Start Address = 0x%08llX\n", static_cast<unsigned long long>(wcxc_ram_start));
  UART_Print(0, "Cache size = %u\n", size);
  // The comparison keeps the unsigned subtraction from wrapping when the memory is smaller than
  // the minimum.
  UART_Print(0, "DWORD count   = 0x%X\n", size >= CACHE_TEST_MIN_BYTES ? (size - CACHE_TEST_MIN_BYTES) / 4 : 0);
  if (size < CACHE_TEST_MIN_BYTES) {
    UART_Print(0, "Cache Test Failed size = %u\n", size);
    diag_result_end(DIAG_ERR_CACHE_TOO_SMALL);
    return true;
  }
  UART_Print(0, "Cache End Address   = 0x%08llX\n",
             static_cast<unsigned long long>(wcxc_ram_start + size - CACHE_TEST_MIN_BYTES));
  if (!valid_cache_subtest(subtest)) {
    UART_Print(0, "Invalid Cache Test \n");
    diag_result_end(DIAG_ERR_INVALID);
    return true;
  }
  if (u8 e = diag_cache_check_for_previous_ecc_errors()) {
    UART_Print(0, failure_line(subtest), e);
    diag_result_end(e);
    return true;
  }
  if (iterations == 0) {
    diag_result_end(DIAG_PASSED);
    return true;
  }
  // All checks that can end the test early come before this call, so none of them has memory to
  // give back. Once it succeeds, every path must reach the return call below, or the write cache
  // stays without its memory.
  if (!cache_io.cache_lend_memory_for_test()) {
    UART_Print(0, "Cache Test refused: the write cache is using the cache memory\n");
    UART_Print(0, "Stop caching and flush the cache before the Cache Test\n");
    return false;
  }
  // The start is rounded up and the bytes skipped are taken off the length before that is rounded
  // down. A mapping at 0x1010 of 0x1000 bytes gives start 0x1020 and length 0xFE0, ending at
  // 0x2000, inside the mapping.
  const u64 start = (mapped + CACHE_ALIGN - 1) & ~(CACHE_ALIGN - 1);
  const cache_region r{start, (size - (start - mapped)) & ~(CACHE_ALIGN - 1)};
  const u16 width = cache_module_data_width();
  u8 code;
  switch (subtest) {
    case CACHE_LFSR:
      code = lfsr_test(r, iterations);
      break;
    case CACHE_PATTERN_FILL:
      code = pattern_fill_test(r, iterations, width);
      break;
    case CACHE_WALKING_ONES:
    case CACHE_WALKING_ZEROS:
      code = walking_test(r, iterations, width, subtest == CACHE_WALKING_ZEROS);
      break;
    default:
      code = data_inversion_test(r, iterations);
      break;
  }
  cache_io.cache_return_memory_from_test();
  diag_result_end(code);
  return true;
}

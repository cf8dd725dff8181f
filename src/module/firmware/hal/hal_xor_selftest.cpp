// The CPU XOR self-test run at cache-memory start and from the console.
#include <cstdint>

#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_xor.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"

namespace {

// Checks the CPU XOR path end to end: two 1 MiB pool buffers are filled with constant patterns,
// one is folded into the other through hal_xor_accumulate, and every result word is compared with
// a value fixed at compile time. Both entry points share this one test; the first returns its
// result, the second only prints it.
constexpr u32 XOR_TEST_BYTES = 1u << 20;
constexpr u32 XOR_TEST_ALIGN = 32;
constexpr u32 XOR_TEST_WORD_A = 0x12345678;
constexpr u32 XOR_TEST_WORD_B = 0xABCDEF01;
constexpr u32 XOR_TEST_EXPECTED = XOR_TEST_WORD_A ^ XOR_TEST_WORD_B;  // 0xB9F9B979
static_assert(XOR_TEST_EXPECTED == 0xB9F9B979);

// A pool block with room to start its payload on a 32-byte boundary.
struct aligned_block {
  // The extra 32 bytes cover the at most 31 that words() skips, so the payload still fits.
  void* raw = __mem_alloc(MEM_POOL_LPRAM, 1, XOR_TEST_BYTES + XOR_TEST_ALIGN);
  ~aligned_block() {
    if (raw) __mem_free(MEM_POOL_LPRAM, raw);
  }
  u32* words() const {
    auto p = reinterpret_cast<uintptr_t>(raw);
    // Rounds up to the boundary: an address ending in 0x10 becomes 0x2F, then 0x20.
    return reinterpret_cast<u32*>((p + XOR_TEST_ALIGN - 1) & ~uintptr_t{XOR_TEST_ALIGN - 1});
  }
  aligned_block() = default;
  // A copy would free the same block twice.
  aligned_block(const aligned_block&) = delete;
  aligned_block& operator=(const aligned_block&) = delete;
};

}  // namespace

u32 xor_test() {
  aligned_block first, second;
  // An early return still frees whichever block was obtained.
  if (!first.raw || !second.raw) return 1;
  u32* a = first.words();
  u32* b = second.words();
  constexpr u32 words = XOR_TEST_BYTES / sizeof(u32);
  for (u32 i = 0; i < words; ++i) {
    a[i] = XOR_TEST_WORD_A;
    b[i] = XOR_TEST_WORD_B;
  }
  const void* sources[1] = {a};
  hal_xor_accumulate(b, sources, 1, XOR_TEST_BYTES);
  UART_Print(0, "XOR Verify: ");
  for (u32 i = 0; i < words; ++i) {
    if (b[i] != XOR_TEST_EXPECTED) {
      UART_Print(0, "FAILED! got=0x%x, exp=0x%x, cnt=%d\n", b[i], XOR_TEST_EXPECTED,
                 static_cast<int>(i));
      return 1;
    }
  }
  UART_Print(0, "PASSED!\n");
  return 0;
}

u32 HAL_XOR_Init() { return xor_test(); }

void HAL_XOR_ReInit() {
  UART_Print(0, "Not really applicable for this compile...\n");
  u32 status = xor_test();
  // One retry, whose result replaces the first.
  if (status != 0) status = xor_test();
  UART_Print(0, "Done with HAL_XOR_ReInit. Status=%d\n\n", static_cast<int>(status));
}

// XOR kernels. Each kernel keeps a block of the destination in registers, folds every source into
// it and stores it once, so memory is read once per source and written once, whatever the count.
#include "firmware/hal/hal_xor.h"

#include <immintrin.h>

#include <cstring>

namespace {

// Sources folded in one pass; longer lists are folded in further accumulating passes.
constexpr u32 XOR_PASS_SOURCES_MAX = 16;

using xor_kernel = void (*)(u8* dst, const u8* const* src, u32 count, size_t length,
                            bool accumulate);

u64 load_u64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_u64(u8* p, u64 v) { std::memcpy(p, &v, sizeof v); }

// The portable kernel, and the tail of the vector kernels: 64-bit words, then single bytes.
void xor_words(u8* dst, const u8* const* src, u32 count, size_t from, size_t length,
               bool accumulate) {
  size_t i = from;
  const u32 first = accumulate ? 0 : 1;
  for (; i + 8 <= length; i += 8) {
    u64 v = accumulate ? load_u64(dst + i) : load_u64(src[0] + i);
    for (u32 k = first; k < count; ++k) v ^= load_u64(src[k] + i);
    store_u64(dst + i, v);
  }
  for (; i < length; ++i) {
    u8 v = accumulate ? dst[i] : src[0][i];
    for (u32 k = first; k < count; ++k) v ^= src[k][i];
    dst[i] = v;
  }
}

void kernel_words(u8* dst, const u8* const* src, u32 count, size_t length, bool accumulate) {
  xor_words(dst, src, count, 0, length, accumulate);
}

__attribute__((target("sse2"))) void kernel_sse2(u8* dst, const u8* const* src, u32 count,
                                                 size_t length, bool accumulate) {
  constexpr size_t W = 16;
  const u32 first = accumulate ? 0 : 1;
  const u8* base = accumulate ? dst : src[0];
  size_t i = 0;
  for (; i + 4 * W <= length; i += 4 * W) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + W));
    __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 2 * W));
    __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 3 * W));
    for (u32 k = first; k < count; ++k) {
      const u8* p = src[k] + i;
      a0 = _mm_xor_si128(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      a1 = _mm_xor_si128(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + W)));
      a2 = _mm_xor_si128(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * W)));
      a3 = _mm_xor_si128(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * W)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + W), a1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 2 * W), a2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 3 * W), a3);
  }
  xor_words(dst, src, count, i, length, accumulate);
}

__attribute__((target("avx2"))) void kernel_avx2(u8* dst, const u8* const* src, u32 count,
                                                 size_t length, bool accumulate) {
  constexpr size_t W = 32;
  const u32 first = accumulate ? 0 : 1;
  const u8* base = accumulate ? dst : src[0];
  size_t i = 0;
  for (; i + 4 * W <= length; i += 4 * W) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + W));
    __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + 2 * W));
    __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + 3 * W));
    for (u32 k = first; k < count; ++k) {
      const u8* p = src[k] + i;
      a0 = _mm256_xor_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
      a1 = _mm256_xor_si256(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + W)));
      a2 = _mm256_xor_si256(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * W)));
      a3 = _mm256_xor_si256(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * W)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + W), a1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 2 * W), a2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 3 * W), a3);
  }
  xor_words(dst, src, count, i, length, accumulate);
}

// The widest kernel, specialised by source count so that every source pointer stays in a
// register and the fold is unrolled; counts above the largest specialisation use the generic
// loop.
template <u32 N>
__attribute__((target("avx512f"))) void avx512_fixed(u8* dst, const u8* const* src, size_t length,
                                                     bool accumulate) {
  constexpr size_t W = 64;
  const u8* p[N];
  for (u32 k = 0; k < N; ++k) p[k] = src[k];
  const u8* base = accumulate ? dst : p[0];
  const u32 first = accumulate ? 0 : 1;
  size_t i = 0;
  for (; i + 4 * W <= length; i += 4 * W) {
    __m512i a0 = _mm512_loadu_si512(base + i);
    __m512i a1 = _mm512_loadu_si512(base + i + W);
    __m512i a2 = _mm512_loadu_si512(base + i + 2 * W);
    __m512i a3 = _mm512_loadu_si512(base + i + 3 * W);
    if (accumulate) {
      a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(p[0] + i));
      a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(p[0] + i + W));
      a2 = _mm512_xor_si512(a2, _mm512_loadu_si512(p[0] + i + 2 * W));
      a3 = _mm512_xor_si512(a3, _mm512_loadu_si512(p[0] + i + 3 * W));
    }
    for (u32 k = 1; k < N; ++k) {
      a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(p[k] + i));
      a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(p[k] + i + W));
      a2 = _mm512_xor_si512(a2, _mm512_loadu_si512(p[k] + i + 2 * W));
      a3 = _mm512_xor_si512(a3, _mm512_loadu_si512(p[k] + i + 3 * W));
    }
    _mm512_storeu_si512(dst + i, a0);
    _mm512_storeu_si512(dst + i + W, a1);
    _mm512_storeu_si512(dst + i + 2 * W, a2);
    _mm512_storeu_si512(dst + i + 3 * W, a3);
  }
  for (; i + W <= length; i += W) {
    __m512i a = _mm512_loadu_si512(base + i);
    for (u32 k = first; k < N; ++k) a = _mm512_xor_si512(a, _mm512_loadu_si512(p[k] + i));
    _mm512_storeu_si512(dst + i, a);
  }
  xor_words(dst, src, N, i, length, accumulate);
}

__attribute__((target("avx512f"))) void avx512_any(u8* dst, const u8* const* src, u32 count,
                                                   size_t length, bool accumulate) {
  constexpr size_t W = 64;
  const u32 first = accumulate ? 0 : 1;
  const u8* base = accumulate ? dst : src[0];
  size_t i = 0;
  for (; i + 4 * W <= length; i += 4 * W) {
    __m512i a0 = _mm512_loadu_si512(base + i);
    __m512i a1 = _mm512_loadu_si512(base + i + W);
    __m512i a2 = _mm512_loadu_si512(base + i + 2 * W);
    __m512i a3 = _mm512_loadu_si512(base + i + 3 * W);
    for (u32 k = first; k < count; ++k) {
      const u8* q = src[k] + i;
      a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(q));
      a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(q + W));
      a2 = _mm512_xor_si512(a2, _mm512_loadu_si512(q + 2 * W));
      a3 = _mm512_xor_si512(a3, _mm512_loadu_si512(q + 3 * W));
    }
    _mm512_storeu_si512(dst + i, a0);
    _mm512_storeu_si512(dst + i + W, a1);
    _mm512_storeu_si512(dst + i + 2 * W, a2);
    _mm512_storeu_si512(dst + i + 3 * W, a3);
  }
  for (; i + W <= length; i += W) {
    __m512i a = _mm512_loadu_si512(base + i);
    for (u32 k = first; k < count; ++k) a = _mm512_xor_si512(a, _mm512_loadu_si512(src[k] + i));
    _mm512_storeu_si512(dst + i, a);
  }
  xor_words(dst, src, count, i, length, accumulate);
}

void kernel_avx512(u8* dst, const u8* const* src, u32 count, size_t length, bool accumulate) {
  switch (count) {
    case 1: return avx512_fixed<1>(dst, src, length, accumulate);
    case 2: return avx512_fixed<2>(dst, src, length, accumulate);
    case 3: return avx512_fixed<3>(dst, src, length, accumulate);
    case 4: return avx512_fixed<4>(dst, src, length, accumulate);
    case 5: return avx512_fixed<5>(dst, src, length, accumulate);
    case 6: return avx512_fixed<6>(dst, src, length, accumulate);
    case 7: return avx512_fixed<7>(dst, src, length, accumulate);
    case 8: return avx512_fixed<8>(dst, src, length, accumulate);
    default: return avx512_any(dst, src, count, length, accumulate);
  }
}

struct kernel_choice {
  xor_kernel run;
  const char* name;
};

kernel_choice choose_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {kernel_avx512, "avx512"};
  if (__builtin_cpu_supports("avx2")) return {kernel_avx2, "avx2"};
  if (__builtin_cpu_supports("sse2")) return {kernel_sse2, "sse2"};
  return {kernel_words, "words"};
}

const kernel_choice& kernel() {
  static const kernel_choice chosen = choose_kernel();
  return chosen;
}

void xor_run(void* dst, const void* const* src, u32 count, size_t length, bool accumulate) {
  auto* d = static_cast<u8*>(dst);
  auto* const* s = reinterpret_cast<const u8* const*>(src);
  if (length == 0) return;
  if (count == 0) {
    if (!accumulate) std::memset(d, 0, length);
    return;
  }
  const xor_kernel run = kernel().run;
  while (count > 0) {
    const u32 n = count < XOR_PASS_SOURCES_MAX ? count : XOR_PASS_SOURCES_MAX;
    run(d, s, n, length, accumulate);
    accumulate = true;
    s += n;
    count -= n;
  }
}

}  // namespace

void hal_xor_gen(void* dst, const void* const* src, u32 count, size_t length) {
  xor_run(dst, src, count, length, false);
}

void hal_xor_accumulate(void* dst, const void* const* src, u32 count, size_t length) {
  xor_run(dst, src, count, length, true);
}

const char* hal_xor_kernel_name() { return kernel().name; }

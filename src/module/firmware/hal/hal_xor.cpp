// XOR kernels. Each kernel keeps a block of the destination in registers, folds every source into
// it and stores it once, so memory is read once per source and written once, whatever the count.
#include "firmware/hal/hal_xor.h"

#include <cstring>

namespace {

// Sources folded in one pass; longer lists are folded in further accumulating passes.
constexpr u32 XOR_PASS_SOURCES_MAX = 16;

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

// The vector kernels share one body over GCC's generic vectors: each wrapper below compiles it
// for its instruction set (the body is inlined into a function with that target), and the body
// is specialised by source count so that every source pointer stays in a register and the fold
// is unrolled. Counts above the largest specialisation use the loop over the pointer list.
// Vectors pass by reference only: a vector argument or result outside its target would change
// the calling convention.
template <typename V>
[[gnu::always_inline]] inline void vload(V& v, const u8* p) {
  __builtin_memcpy(&v, p, sizeof v);
}

template <typename V>
[[gnu::always_inline]] inline void vxor(V& v, const u8* p) {
  V t;
  __builtin_memcpy(&t, p, sizeof t);
  v ^= t;
}

template <typename V>
[[gnu::always_inline]] inline void vstore(u8* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

constexpr u32 XOR_UNROLL_SOURCES_MAX = 8;

// N > 0: exactly N sources, unrolled; N == 0: count sources from the list.
template <typename V, u32 N>
[[gnu::always_inline]] inline void vector_fold(u8* dst, const u8* const* src, u32 count,
                                               size_t length, bool accumulate) {
  constexpr size_t W = sizeof(V);
  const u32 n = N ? N : count;
  const u8* p[N ? N : 1];
  if constexpr (N != 0)
    for (u32 k = 0; k < N; ++k) p[k] = src[k];
  auto source = [&](u32 k) { return N ? p[k] : src[k]; };
  const u8* base = accumulate ? dst : source(0);
  const u32 first = accumulate ? 0 : 1;
  size_t i = 0;
  for (; i + 4 * W <= length; i += 4 * W) {
    V a0, a1, a2, a3;
    vload(a0, base + i);
    vload(a1, base + i + W);
    vload(a2, base + i + 2 * W);
    vload(a3, base + i + 3 * W);
    for (u32 k = first; k < n; ++k) {
      const u8* q = source(k) + i;
      vxor(a0, q);
      vxor(a1, q + W);
      vxor(a2, q + 2 * W);
      vxor(a3, q + 3 * W);
    }
    vstore(dst + i, a0);
    vstore(dst + i + W, a1);
    vstore(dst + i + 2 * W, a2);
    vstore(dst + i + 3 * W, a3);
  }
  for (; i + W <= length; i += W) {
    V a;
    vload(a, base + i);
    for (u32 k = first; k < n; ++k) vxor(a, source(k) + i);
    vstore(dst + i, a);
  }
  xor_words(dst, src, n, i, length, accumulate);
}

template <typename V>
[[gnu::always_inline]] inline void vector_kernel(u8* dst, const u8* const* src, u32 count,
                                                 size_t length, bool accumulate) {
  static_assert(XOR_UNROLL_SOURCES_MAX == 8);
  switch (count) {
    case 1:
      return vector_fold<V, 1>(dst, src, count, length, accumulate);
    case 2:
      return vector_fold<V, 2>(dst, src, count, length, accumulate);
    case 3:
      return vector_fold<V, 3>(dst, src, count, length, accumulate);
    case 4:
      return vector_fold<V, 4>(dst, src, count, length, accumulate);
    case 5:
      return vector_fold<V, 5>(dst, src, count, length, accumulate);
    case 6:
      return vector_fold<V, 6>(dst, src, count, length, accumulate);
    case 7:
      return vector_fold<V, 7>(dst, src, count, length, accumulate);
    case 8:
      return vector_fold<V, 8>(dst, src, count, length, accumulate);
    default:
      return vector_fold<V, 0>(dst, src, count, length, accumulate);
  }
}

using v128 = u64 __attribute__((vector_size(16)));
using v256 = u64 __attribute__((vector_size(32)));
using v512 = u64 __attribute__((vector_size(64)));

__attribute__((target("sse2"))) void kernel_sse2(u8* dst, const u8* const* src, u32 count,
                                                 size_t length, bool accumulate) {
  vector_kernel<v128>(dst, src, count, length, accumulate);
}

__attribute__((target("avx2"))) void kernel_avx2(u8* dst, const u8* const* src, u32 count,
                                                 size_t length, bool accumulate) {
  vector_kernel<v256>(dst, src, count, length, accumulate);
}

__attribute__((target("avx512f"))) void kernel_avx512(u8* dst, const u8* const* src, u32 count,
                                                      size_t length, bool accumulate) {
  vector_kernel<v512>(dst, src, count, length, accumulate);
}

const hal_xor_kernel all_kernels[] = {
    {"avx512", kernel_avx512},
    {"avx2", kernel_avx2},
    {"sse2", kernel_sse2},
    {"words", kernel_words},
};
constexpr u32 KERNEL_COUNT = sizeof all_kernels / sizeof all_kernels[0];

// The kernels this processor can run, widest first.
struct kernel_set {
  const hal_xor_kernel* first;
  u32 count;
};

kernel_set usable_kernels() {
  static const kernel_set set = [] {
    __builtin_cpu_init();
    u32 skip = 3;
    if (__builtin_cpu_supports("avx512f"))
      skip = 0;
    else if (__builtin_cpu_supports("avx2"))
      skip = 1;
    else if (__builtin_cpu_supports("sse2"))
      skip = 2;
    return kernel_set{all_kernels + skip, KERNEL_COUNT - skip};
  }();
  return set;
}

const hal_xor_kernel& kernel() { return usable_kernels().first[0]; }

void xor_run(void* dst, const void* const* src, u32 count, size_t length, bool accumulate) {
  auto* d = static_cast<u8*>(dst);
  auto* const* s = reinterpret_cast<const u8* const*>(src);
  if (length == 0) return;
  if (count == 0) {
    if (!accumulate) std::memset(d, 0, length);
    return;
  }
  const hal_xor_kernel_fn run = kernel().run;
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

std::span<const hal_xor_kernel> hal_xor_kernels_usable() {
  const kernel_set k = usable_kernels();
  return {k.first, k.count};
}

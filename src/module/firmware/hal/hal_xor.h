// The CPU XOR kernels under every parity computation: one pass over memory for any number of
// sources, vectorised with the widest unit the processor offers (chosen once at run time), with a
// word and byte tail so that no length leaves bytes out.
//
// Locking: none. Callers own every buffer they pass; sources may alias each other, and the
// destination may be one of the sources only in the accumulating form.
#pragma once

#include <cstddef>

#include "kernel/types.h"

// dst = src[0] ^ src[1] ^ ... ^ src[count - 1]. count 0 zero-fills; count 1 copies.
void hal_xor_gen(void* dst, const void* const* src, u32 count, size_t length);

// dst ^= src[0] ^ ... ^ src[count - 1].
void hal_xor_accumulate(void* dst, const void* const* src, u32 count, size_t length);

// Name of the kernel in use ("avx512", "avx2", "sse2" or "words"), for the benchmarks and the log.
const char* hal_xor_kernel_name();

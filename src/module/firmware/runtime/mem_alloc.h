// The firmware's allocation entry points over its memory pools (pool 0 the byte pool "MEM_LPRAM",
// pool 1 the shared-memory pool).
#pragma once

#include "kernel/types.h"

inline constexpr u32 MEM_POOL_LPRAM = 0;
inline constexpr u32 MEM_POOL_SHRAM = 1;

// wait 0: none when nothing is free; any other value retries until memory is free.
void* __mem_alloc(u32 pool, u32 wait, u32 size);
void __mem_free(u32 pool, void* block);

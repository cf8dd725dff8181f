// The firmware's scatter-gather element: one piece of a transfer buffer.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct sg_descriptor {
  u64 address;
  u32 length;
  u32 flags;  // SG_DESC_CHAIN: the element points at a further list
};
static_assert(sizeof(sg_descriptor) == 16);
static_assert(offsetof(sg_descriptor, length) == 8);
static_assert(offsetof(sg_descriptor, flags) == 12);

inline constexpr u32 SG_DESC_CHAIN = 1u << 31;

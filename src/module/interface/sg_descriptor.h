// The scatter-gather element: one piece of a transfer buffer. The same 16 bytes sit in the CISS
// command block (from byte 52), in a chained segment the block points at, in the lists the
// firmware builds for its requests and in the lists the driver maps for the physical layer.
//
// Part of the glue-firmware interface: a plain record, no code. The glue writes elements into
// command blocks and maps the physical layer's lists; the firmware reads the block's elements and
// builds its own lists.
#pragma once

#include <cstddef>
#include <type_traits>

#include "kernel/types.h"

// The command block puts its element array at byte 52, so there an element is only 4-byte
// aligned: the address is declared with that alignment, which lets one type serve the block, the
// chained segments and the firmware's lists alike (the layout is the same 16 bytes everywhere).
typedef u64 sg_address_t __attribute__((aligned(4)));

struct sg_descriptor {
  sg_address_t address;
  u32 length;  // bytes
  u32 flags;   // SG_DESC_CHAIN: the element points at a further list of elements
};
static_assert(sizeof(sg_descriptor) == 16 && alignof(sg_descriptor) == 4);
static_assert(offsetof(sg_descriptor, length) == 8);
static_assert(offsetof(sg_descriptor, flags) == 12);
static_assert(std::has_unique_object_representations_v<sg_descriptor>);

// The element's address and length give the next segment of the list (length = 16 x elements).
inline constexpr u32 SG_DESC_CHAIN = 1u << 31;

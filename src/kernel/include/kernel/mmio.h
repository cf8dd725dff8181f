// Register windows as device models serve them. A window is an address range reserved for one
// BAR of one function: it is not readable memory, and every access goes through the accessors
// of kernel/io.h, which find the window and call the model synchronously.
//
// The model's callbacks run on the accessing thread, possibly concurrently from several threads:
// the model does its own locking. A read of a window whose function was removed answers all
// ones and a write is dropped, without calling the model.
#pragma once

#include "kernel/types.h"

struct mmio_ops {
  // offset is relative to the start of the BAR; width is 1, 2, 4 or 8 bytes.
  u64 (*read)(void* opaque, u64 offset, unsigned width);
  void (*write)(void* opaque, u64 offset, u64 value, unsigned width);
};

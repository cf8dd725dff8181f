// A working buffer from LPRAM for one NV device transfer, freed on scope exit. A size of 0 (an
// absent device) allocates nothing, since the allocator treats a 0-byte request as fatal.
#pragma once

#include <span>

#include "firmware/runtime/mem_alloc.h"
#include "kernel/types.h"

class nv_buffer {
 public:
  explicit nv_buffer(u32 size)
      : data_(size ? static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, size)) : nullptr),
        size_(data_ ? size : 0) {}
  ~nv_buffer() {
    if (data_) __mem_free(MEM_POOL_LPRAM, data_);
  }
  nv_buffer(const nv_buffer&) = delete;
  nv_buffer& operator=(const nv_buffer&) = delete;

  u8* data() const { return data_; }
  u32 size() const { return size_; }
  std::span<const u8> bytes() const { return {data_, size_}; }

 private:
  u8* data_;
  u32 size_;
};

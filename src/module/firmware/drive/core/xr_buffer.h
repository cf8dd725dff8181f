// A transfer-buffer (XRRAM) block owned by a scope: taken on demand, freed when the scope ends.
#pragma once

#include <cstring>

#include "firmware/runtime/xrram.h"
#include "kernel/types.h"

class xr_buffer {
 public:
  xr_buffer() = default;
  xr_buffer(const xr_buffer&) = delete;
  xr_buffer& operator=(const xr_buffer&) = delete;
  ~xr_buffer() { release(); }

  // Waits for `sectors` sectors, cleared; null only when the request can never be served.
  u8* take(u32 sectors) {
    release();
    void* p = XRRAM_Alloc(sectors, &desc_, 1);
    if (!p) {
      desc_ = nullptr;
      return nullptr;
    }
    std::memset(p, 0, sectors * XRRAM_SECTOR_SIZE);
    data_ = static_cast<u8*>(p);
    return data_;
  }
  u8* get() const { return data_; }
  void release() {
    if (desc_) XRRAM_Free(desc_);
    desc_ = nullptr;
    data_ = nullptr;
  }

 private:
  mem_block_desc* desc_ = nullptr;
  u8* data_ = nullptr;
};

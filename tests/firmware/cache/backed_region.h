// A synthetic cache region of backed memory only: the lines, the configuration area and the
// line-status area all in one buffer of the test's, laid out as the cache lays out a board's
// backed memory (write line i at + i x 16 KiB, the metadata at the start).
#pragma once

#include <vector>

#include "firmware/cache/cache_state.h"

namespace cachetest {

// Lays the cache out over `mib` MiB of zeroed backed memory held in `backed`, every volume
// cached; true when the layout fitted.
inline bool lay_out_backed_region(std::vector<u8>& backed, u32 mib) {
  backed.assign(static_cast<size_t>(mib) << 20, 0);
  cache_mem = {};
  cache_mem.backed_start = cache_mem.meta_start = backed.data();
  cache_mem.backed_bytes = cache_mem.meta_bytes = backed.size();
  cache_mem.cache_size_MiB = cache_mem.write_MiB = mib;
  cache_size_from_memory();
  return initialize_cache(0, static_cast<u16>(mib), 0, 0) == 1u;
}

}  // namespace cachetest

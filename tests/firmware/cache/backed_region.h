// Synthetic cache regions: backed memory (the write lines, the configuration area and the
// line-status area in one buffer of the test's, laid out as the cache lays out a board's backed
// memory: write line i at + i x 16 KiB, the metadata at the start), and optionally a read-cache
// region beside it.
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

// Lays the cache out over two regions of the test's, as they are (sized and filled by the
// caller): `backed` for the write lines and the metadata, `read` for the read lines; true when
// the layout fitted.
inline bool lay_out_backed_and_read_regions(std::vector<u8>& backed, std::vector<u8>& read) {
  cache_mem = {};
  cache_mem.backed_start = cache_mem.meta_start = backed.data();
  cache_mem.backed_bytes = cache_mem.meta_bytes = backed.size();
  cache_mem.read_start = read.data();
  cache_mem.read_bytes = read.size();
  const u32 write_mib = static_cast<u32>(backed.size() >> 20);
  const u32 read_mib = static_cast<u32>(read.size() >> 20);
  cache_mem.cache_size_MiB = write_mib + read_mib;
  cache_mem.write_MiB = write_mib;
  cache_size_from_memory();
  return initialize_cache(static_cast<u16>(read_mib), static_cast<u16>(write_mib), 0, 0) == 1u;
}

}  // namespace cachetest

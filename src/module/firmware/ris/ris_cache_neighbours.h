// What the configuration layer asks of the write cache, through `cache_ris`: whether battery- or
// flash-backed cache memory holds a copy of the save counter, and the move of that one word into
// the cache configuration area (the saver); whether posted writes are on, the lines of a unit that
// leaves, the held lines of a unit whose state changes (the unit states). The host command set
// asks the same of it through this table.
//
// Default rows: there is no backed cache memory, so nothing takes the save-counter copy and posted
// writes are off. The cache fills the rows for its lines (bringup/install_cache.cpp).
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// Byte offset of the save-counter copy in the cache configuration area.
inline constexpr u32 CACHE_AREA_SAVE_COUNTER = 52;

struct cache_ris_ops {
  // True when backed cache memory is present and neither a data-retention diagnostic nor a cache
  // memory test runs, so the area may be written.
  bool (*cache_area_takes_save_counter)();
  // Moves `words` 32-bit words between `buffer` and the cache configuration area at `offset`
  // (dir 0 writes the area, any other value reads it); false on a cache-memory error.
  bool (*local_cache_move)(u32 offset, void* buffer, u32 words, u32 dir);
  // The cache configuration area holds this configuration's signature and a known layout.
  bool (*configuration_sig_match)();
  // The last save ran into a brown-out during a flash-backed cache restore: the save counter is
  // not raised, so the restored copy stays the newest.
  bool (*fbwcflsh_brnout_restore)();
  // The write cache's `enabled` byte: posted writes are on.
  u8 (*write_cache_enabled)();
  // Drops every cache line of a unit.
  void (*invalidate_cache_for_volume)(u32 unit);
  // Lines of the cache's dirty queue (written data not yet on the drives).
  u32 (*DirtyQLength)();
  // Releases held lines whose unit may take writes again and queues their dirty data once more.
  void (*reset_flush_errors)();
};
extern cache_ris_ops cache_ris;

// Bytes of the cache configuration area read back at load: the save-counter copy alone (the
// expansion's copies follow it and are neither read nor written by a save or a load).
inline constexpr u32 CACHE_AREA_LOAD_BYTES = 4;

// The stale-configuration mark: set by the load when the configuration area's copy of the save
// counter is older than the installed record or cannot be read, cleared by every load; the
// cache's start-up reads it (data held back by backup power belongs to an older configuration).
extern u8 cache_stale_configuration;

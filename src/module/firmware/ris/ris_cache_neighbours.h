// What the configuration layer asks of the write cache: whether battery- or flash-backed cache
// memory holds a copy of the save counter, and the move of that one word into the cache
// configuration area (the saver); whether posted writes are on, the lines of a unit that leaves,
// the held lines of a unit whose state changes (the unit states).
//
// The configuration layer owns this header so that it names no floor above; the write cache
// (cache/) defines what it declares.
#pragma once

#include "kernel/types.h"

// True when backed cache memory is present and neither a data-retention diagnostic nor a cache
// memory test runs, so the area may be written.
bool cache_area_takes_save_counter();
// Byte offset of the save-counter copy in the cache configuration area.
inline constexpr u32 CACHE_AREA_SAVE_COUNTER = 52;
// Moves `words` 32-bit words between `buffer` and the cache configuration area at `offset`
// (dir 0 writes the area, any other value reads it).
void local_cache_move(u32 offset, void* buffer, u32 words, u32 dir);
// The last save ran into a brown-out during a flash-backed cache restore: the save counter is
// not raised, so the restored copy stays the newest.
bool fbwcflsh_brnout_restore();

// The write cache's `enabled` byte: posted writes are on.
u8 write_cache_enabled();
// Drops every cache line of a unit.
void invalidate_cache_for_volume(u32 unit);
// Lines of the cache's dirty queue (written data not yet on the drives).
u32 DirtyQLength();
// Releases held lines whose unit may take writes again and queues their dirty data once more.
void reset_flush_errors();

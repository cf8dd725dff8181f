// The write cache's FLUSH event group and the state the HAL's I2C layer reads of it (its task
// bodies are the write cache's: cache/cache_tasks.h).
#pragma once

#include <atomic>

#include "kernel/types.h"

inline constexpr u32 EVENT_FLUSH = 8;

struct cache_state {
  u32 flush_event;
  // 1 while the host's component-flash command reprograms the cache-module PIC (set under the
  // global lock); the HAL I2C layer then takes the PIC as present without probing it.
  std::atomic<u8> pic_flash;
};
extern cache_state cache;

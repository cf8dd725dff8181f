// The write cache's task bodies and the FLUSH event group (least behaviour: FLUSH sleeps 10 ticks
// at a time and ends when thread_exit asks it to).
#pragma once

#include "kernel/types.h"

inline constexpr u32 EVENT_FLUSH = 8;

struct cache_state {
  u32 flush_event;
};
extern cache_state cache;

void Flush_Task();
void DirtyQ_Thread();

// The write cache's task bodies (the task table's rows name them).
//
// Placeholders until the write cache is built: FLUSH sleeps 10 ticks at a time and ends when
// thread_exit asks it to; DIRTYQ returns at once.
#pragma once

#include "firmware/hal/cache_tasks.h"

void Flush_Task();
void DirtyQ_Thread();

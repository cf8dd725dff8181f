// The write cache's task bodies (the task table's rows name them).
//
// FLUSH (flush.cpp) writes dirty lines to the volumes and ends when thread_exit asks it to;
// DIRTYQ is a placeholder that returns at once.
#pragma once

#include "firmware/hal/cache_tasks.h"

void Flush_Task();
void DirtyQ_Thread();

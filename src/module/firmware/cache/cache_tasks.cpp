#include "firmware/cache/cache_tasks.h"

// The dirty-queue sorting task: its row in the task table is disabled (the flush sorts the queue
// itself), so its body is empty.
void DirtyQ_Thread() {}

#include "firmware/cache/cache_tasks.h"

#include "firmware/runtime/standin.h"

ZORVA_PLACEHOLDER void DirtyQ_Thread() {}

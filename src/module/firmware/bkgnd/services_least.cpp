#include "firmware/bkgnd/services_least.h"

#include "firmware/runtime/standin.h"
#include "firmware/runtime/tasks.h"

ZORVA_PLACEHOLDER void services_init() {}
void service_task_start() { task_start(TASK_SERVICES); }
ZORVA_PLACEHOLDER void service_start(u32, void*, u32, u32) {}
ZORVA_PLACEHOLDER void vrkd_init(u64, u32) {}
ZORVA_PLACEHOLDER void vrkd_initiate_sampling() {}

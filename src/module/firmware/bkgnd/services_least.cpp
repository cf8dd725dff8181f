#include "firmware/bkgnd/services_least.h"

#include "firmware/runtime/tasks.h"

void services_init() {}
void service_task_start() { task_start(TASK_SERVICES); }
void service_start(u32, void*, u32, u32) {}
void vrkd_init(u64, u32) {}
void vrkd_initiate_sampling() {}

// The task table's rows: the one place that names the task entry of every subsystem. The
// table's mechanism (creation, start, the suspend/wake handshake) is the base's (runtime/tasks).
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/bkgnd/services.h"
#include "firmware/cache/cache_tasks.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/pal_event.h"
#include "firmware/bringup/startup.h"
#include "firmware/runtime/tasks.h"

// Rows in table order; the task index, not the row, names a task.
const task_table_entry Table[TASK_COUNT] = {
    {"PAL_EVENT", 0, 0, PAL_Event_Task, 16384, 2, 2, 0, 0, 0, 1, &PALMgr_Events},
    {"ERROR", 1, 0, Error_Task, 16384, 3, 3, 0, 0, 1, 1, &Recover_Events},
    {"PARSE", 2, 0, Parse_Task, 16384, 4, 4, 1, 1, 1, 1, &ParseVars.parse_event},
    {"CMPLT", 3, 4, Complete_Task, 16384, 4, 4, 1, 1, 1, 1, &CompletionVars.cmplt_event},
    {"BKGND", 5, 0, Bkgnd_Disk_Task, 16384, 6, 4, 0, 1, 0, 1, nullptr},
    {"SERVICES", 6, 0, services_task, 4096, 2, 2, 0, 0, 0, 1, &services_event},
    {"IDLE", 7, 0, Idle_Task, 16384, 8, 8, 0, 0, 0, 1, &Bkgnd_Events},
    {"HEARTBEAT", 8, 0, Heartbeat_Task, 16384, 1, 1, 0, 0, 1, 1, nullptr},
    {"FLUSH", 4, 0, Flush_Task, 16384, 6, 6, 0, 0, 1, 1, &cache.flush_event},
    // Disabled rows: nothing is created for them.
    {"DISPATCH", 9, 0, Dispatch_Thread, 16384, 4, 4, 1, 1, 1, 0, nullptr},
    {"DQSORT", 10, 5, DirtyQ_Thread, 16384, 6, 6, 0, 0, 0, 0, nullptr},
    {"LUC_FLUSH", 11, 0, Dummy_Thread, 16384, 6, 6, 0, 0, 0, 0, nullptr},
    {"DMA", 12, 1, DMA_Complete_Task, 16384, 2, 2, 0, 0, 1, 0, nullptr},
    {"MAPPER", 13, 1, Mapper_Task, 16384, 4, 4, 0, 0, 1, 0, nullptr},
    {"RF_CMPLT", 14, 0, Readfill_Complete_Task, 16384, 4, 4, 0, 1, 1, 0, nullptr},
    {"BH", 15, 0, nullptr, 16384, 1, 1, 0, 0, 1, 0, nullptr},
    {"MAPPER2", 16, 0, Mapper_Task, 16384, 4, 4, 0, 0, 1, 0, nullptr},
    {"CMPLT2", 17, 5, Complete_Task, 16384, 4, 4, 1, 1, 1, 0, nullptr},
    {"DMA2", 18, 0, DMA_Complete_Task, 16384, 2, 2, 0, 0, 1, 0, nullptr},
};

const task_table_entry* task_table_rows() { return Table; }

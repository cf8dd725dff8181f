// The logical request pool: 1,053 records on a free stack; 19 are reserved, one per task-table
// row, and two task-owned requests serve the PAL event task and the error task.
//
// Locking: LogicalPoolVars.logical_lock guards the stack, its count and the stall FIFO. The
// allocator may be entered with mrv_lock held; it keeps it while it looks at the pool and drops it
// only while it waits. Wakes are issued after the lock is released.
#pragma once

#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "kernel/types.h"

inline constexpr u32 LOGICAL_POOL_SIZE = 1053;

// The pool's lock and the height of its free stack. Zero at load; init_logical_request_pool
// initialises the lock and fills the stack.
struct logical_pool_vars {
  // Locking: logical_lock guards free_logical_count, logical_list and logical_stall; the count
  // changes by single atomic stores, so logical_requests_available reads it without the lock.
  os_spinlock logical_lock;
  u32 free_logical_count;  // height of the free stack = number of free requests
};
extern logical_pool_vars LogicalPoolVars;

extern logical_request* logical_pool_start;
extern logical_request** logical_list;  // the free stack, top at [free_logical_count - 1]
extern mem_stall_fifo logical_stall;    // ids only
extern logical_request* thread_logical[TASK_COUNT];
extern logical_request* hot_logical;      // the PAL event task's (task 0)
extern logical_request* recover_logical;  // the error task's (task 1)
extern u32 alloc_logical_stall_count;
extern u32 lreq_sg_free_count;
// The fields an operator may set by name: unit, pdrive (fourth byte of block), block, count, cdb.
extern const field_desc_record logical_request_fields[];

[[nodiscard]] int init_logical_request_pool();
// Waits while the stack is empty (never fails for a firmware task).
logical_request* alloc_logical_request();
logical_request* alloc_logical_request_no_wait();
logical_request* get_logical_request();
// The calling task's reserved request; null when the caller is not a firmware task.
logical_request* get_thread_logical();
void free_logical_request(logical_request* request);
void release_logical_request(logical_request* request);
physical_request* get_physical_from_logical(logical_request* request);
physical_request* alloc_or_get_physical_request(logical_request* request);
void finished_with_physical(logical_request* request);
void free_logical_sg(logical_request* request);
void sanitize_logical_request(logical_request* request);
u32 logical_request_is_free(const logical_request* request);
u32 logical_requests_available();
[[nodiscard]] int check_sg_data(const logical_request* request);
void print_logical_request(const logical_request* request);
int show_logical_request_pool();
void check_logicals(u32 mode);

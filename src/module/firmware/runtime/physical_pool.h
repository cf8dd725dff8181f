// The physical request pool: 2,150 records, of which the first 1,053 are bound for life to the
// logical requests; the rest form a free chain headed in PhysicalPoolVars.
//
// Locking: PhysicalPoolVars.physical_lock guards the chain and the stall FIFO; mrv_lock is dropped
// before it is taken (while OS_started) and wakes are issued after both are released.
// free_physical_sg works under mrv_lock so that a shared list's count goes down consistently.
#pragma once

#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

inline constexpr u32 PHYSICAL_POOL_SIZE = 2150;

// The pool's lock and the head of its free chain. Zero at load; init_physical_request_pool
// initialises the lock and builds the chain.
struct physical_pool_vars {
  // Locking: physical_lock guards free_physical_head (and the chain behind it) and physical_stall.
  os_spinlock physical_lock;
  physical_request* free_physical_head;  // handed out first; freed requests are pushed here
};
extern physical_pool_vars PhysicalPoolVars;

extern physical_request* physical_pool_start;
extern mem_stall_fifo physical_stall;  // ids only
extern u32 alloc_physical_stall_count;
extern u32 preq_sg_free_count;

[[nodiscard]] int init_physical_request_pool();
// Waits while the chain is empty (never fails for a firmware task).
physical_request* alloc_physical_request();
// Start-up only: no lock, no wait; an empty chain stops the firmware (lockup 163).
physical_request* alloc_physical_startup();
void free_physical_request(physical_request* request);
void free_physical_sg(physical_request* request);
void sanitize_physical(physical_request* request);
u32 physical_requests_available();
u32 physical_request_is_free(const physical_request* request);
// The record at this address, or null when it is not one of the pool's records.
physical_request* physical_request_at(u64 address);

void print_physical(const char* title, const physical_request* request);
void print_raw(const char* name, const u8* bytes, u32 length);
int cli_print_physical_req(int argc, char** argv);
int show_physical_request_pool();
void init_pal_request_pool();

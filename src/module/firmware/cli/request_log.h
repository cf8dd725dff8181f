// The request and allocation logs of the console (cli/request_log.cpp): their records, state and
// recorders. The completion paths reach log_lreq and log_preq through `diag_io` and `diag_pal`;
// the allocators reach the allocation recorder through `cli_runtime`.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Low-precision timer units of a latency stop, and the lock-up a ":max_lat_lockup=" stop raises.
inline constexpr u32 LU_CLI_REQUESTED = 239;
// Entries a log may have: the logs come from the byte pool, so a log is bounded.
inline constexpr u32 REQUEST_LOG_MAX_ENTRIES = 16384;

struct request_log {
  void* buffer;  // size records, from the byte pool
  u32 size;
  u32 index;
  u8 wrap;
  u8 wrapped;
  u8 lockup;
  u32 max_latency;  // low-precision timer units, 0 none
};

struct lreq_log_record {
  u8 unit;
  u8 command;
  u8 status;
  u8 status2;
  u16 in_use;
  u32 submit_time;
  u32 complete_time;
  u32 block_count;
  u32 host_block_count;
  u32 request_flags;
  u32 watched;
  u64 block;
};
static_assert(sizeof(lreq_log_record) == 40);

struct preq_log_record {
  u32 drive;
  u8 opcode;
  u8 status;
  u32 outstanding;
  u32 elevator_depth;
  u32 submit_time;
  u32 complete_time;
  u32 block_count;
  u64 block;
  u32 request_type;
  u64 tweak;
  u8 encrypted;
  u16 key_index;
};
static_assert(sizeof(preq_log_record) == 64);

struct dma_log_record {
  u8 bytes[88];
  u32 operation;
  u32 size;
  u32 strip;
  u32 submit_time;
  u8 crypto[24];
};
static_assert(sizeof(dma_log_record) == 128);

struct malloc_log_entry {
  u8 alloc;
  u8 pool;
  u8 task;
  u32 time;
  u32 caller;
  u64 buffer;
  u32 size;
};
static_assert(sizeof(malloc_log_entry) == 32);

extern request_log lrequest_log_state;
extern request_log prequest_log_state;
extern request_log dma_log_state;
extern request_log malloc_log_state;
extern u32* lrequest_log_global_ptr;
extern char lrequest_log_global_name[20];

void log_lreq(logical_request* request);
void log_preq(physical_request* request, u32 completion_time);
void cli_log_malloc_record(u32 kind, u32 pool, u32 size, const void* address);
void malloc_stop_logging();
bool cli_request_logging_on();
void cli_request_logging_off();

// Registrations: the "log" group, and the log displays of the "show" group.
void cli_log_init();
void cli_log_show_init();
void cli_log_malloc_show_init();
// Frees the logs and turns every switch off (the per-case reset of the test programs).
void cli_request_log_reset();

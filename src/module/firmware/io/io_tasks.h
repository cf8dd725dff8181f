// Task bodies of the I/O engine and the heartbeat tick (least behaviour: each task waits on its
// event and ends when thread_exit asks it to).
#pragma once

#include <atomic>

#include "firmware/drive/neighbour_flags.h"
#include "firmware/io/io_path.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

struct ciss_list_buffer;
struct logical_request;
struct physical_request;

// PARSE's record: its event group, the inbound list of host command blocks, the lists of work
// handed back to it, and the counters of host commands it took. Created and initialised at
// start-up (the event by the application-define step, ciss_lock by the transport's init).
struct parse_vars {
  u32 parse_event;  // event-flags group: PARSE waits on flag value 0 (and 1 inside the cache)

  // Locking: ciss_lock guards the inbound list and ciss_parse_posted (and the transport's free
  // stack of list buffers); it is held only for those list operations.
  os_spinlock ciss_lock;
  ciss_list_buffer* cmd_request_q_head;  // oldest first, linked through `next`
  ciss_list_buffer* cmd_request_q_tail;
  u32 ciss_parse_posted;  // 1 while a PARSE wake-up is posted and not yet consumed

  // Locking: mrv_lock guards the retry and dispatch lists; parse_work_pending is changed under it
  // too and read by PARSE without it (relaxed: PARSE takes the lock before it looks at a list).
  std::atomic<u8> parse_work_pending;  // 1 while a retry or handed-over request waits for PARSE
  logical_request* Retry_QHead;
  logical_request* Retry_QTail;
  logical_request* queued_for_dispatch_head;
  logical_request* queued_for_dispatch_tail;

  // No lock: atomics. cmds and the two totals decide that no host I/O is outstanding
  // (shutdown, quiesce), so they keep the default order; cmds_average is a statistic (relaxed).
  std::atomic<u32> cmds;                    // host commands taken by PARSE, not yet completed
  std::atomic<u32> cmds_average;            // scaled by 1,024; PARSE writes it
  std::atomic<u32> logical_io_submitted;    // host requests handed to execution
  std::atomic<u32> logical_io_completed;    // host requests completed
  std::atomic<u8> artificial_failure_mode;  // test switch; PARSE clears it when it starts
};
extern parse_vars ParseVars;

// The completion task's record: its event group, the physical completions it must run, and the
// counters of host requests in execution.
struct completion_vars {
  u32 cmplt_event;  // event-flags group: CMPLT waits on flag value 4

  // Locking: mrv_lock guards these.
  u32 cmplt_posted;  // 1 while a CMPLT wake-up is posted
  physical_request* Phys_CompleteQHead;
  physical_request* Phys_CompleteQTail;
  void* free_transfer_buffers;  // chain CMPLT returns to the byte pool

  // No lock: statistics, changed and read with relaxed order (a count returns to 0 when every
  // request it counted has completed, whatever order the changes came in).
  std::atomic<u32> active_host_read_count;              // host reads in execution
  std::atomic<u32> active_write_thru_count;             // write-through writes in execution
  std::atomic<u32> unit_active_requests[IO_MAX_UNITS];  // both, per unit
  std::atomic<u32> last_read_idle_time;  // when active_host_read_count last dropped to 0
};
extern completion_vars CompletionVars;

inline constexpr u32 EVENT_PARSE = 0;
inline constexpr u32 EVENT_CMPLT = 4;
inline constexpr u32 EVENT_RECOVER = 14;
inline constexpr u32 EVENT_HEARTBEAT = 18;

extern u32 Recover_Events;
extern u32 Heartbeat_Events;
extern std::atomic<u8> parse_ready_to_accept_cmd;
extern u32 alloc_logical_stall_count_2;

void Parse_Task();
// PARSE's intake: takes, parses and executes every command of the inbound list (PARSE only).
void parse_inbound_commands();
// Takes from the inbound list, parses and answers only the commands that read what the controller
// holds in memory, leaving every other command where it is (PARSE only, while it waits for host
// requests to drain).
void parse_state_queries();
void Error_Task();
void Complete_Task();
void Heartbeat_Task();
void heartbeat_timer_timeout(unsigned long arg);
void DMA_Complete_Task();
void Readfill_Complete_Task();
void Dispatch_Thread();
void Mapper_Task();

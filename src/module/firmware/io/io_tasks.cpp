#include "firmware/io/io_tasks.h"

#include <cstdio>

#include "firmware/io/completion.h"
#include "firmware/io/heartbeat.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/ris_entry.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/runtime/console.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/io/host_transport.h"
#include "firmware/pal/io_engine.h"
#include "firmware/io/io_exec.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"

u32 Recover_Events = 0;
u32 Heartbeat_Events = 0;
std::atomic<u8> parse_ready_to_accept_cmd{0};

u32 alloc_logical_stall_count_2 = 0;

namespace {

constexpr u32 INTAKE_RESERVE = 6;  // logical requests kept free for other work

// The request logs the local NVRAM asks for from the start, started as the console would start
// them (flags: bit 0 the logical log, bit 1 wrapping; bits 16 and 17 the same for the physical).
constexpr u32 IO_LOG_LREQ = 1u << 0;
constexpr u32 IO_LOG_LREQ_WRAP = 1u << 1;
constexpr u32 IO_LOG_PREQ = 1u << 16;
constexpr u32 IO_LOG_PREQ_WRAP = 1u << 17;
constexpr u32 IO_LOG_LINE_SIZE = 32;
constexpr u32 IO_LOG_START_TICKS = 2;

void start_request_log(const char* format, u32 entries, bool wrap) {
  char line[IO_LOG_LINE_SIZE];
  (void)snprintf(line, sizeof line, format, entries, wrap ? "wrap" : "");
  line[sizeof line - 1] = '\n';  // a line cut short still ends as a line
  (void)cli_runtime.cli_pass_through_vendor(line);
  OS_sleep(IO_LOG_START_TICKS);
}

void start_request_logs() {
  const u32 flags = lnv_io_log_flags();
  if (flags & IO_LOG_LREQ)
    start_request_log("log lreq %u %s\n", lnv_io_log_logical_entries(), flags & IO_LOG_LREQ_WRAP);
  if (flags & IO_LOG_PREQ)
    start_request_log("log preq %u %s\n", lnv_io_log_physical_entries(), flags & IO_LOG_PREQ_WRAP);
}

// Takes one command off the inbound list and runs it; the list lock is not held.
void parse_one(ciss_list_buffer* b) {
  const u32 outstanding = ParseVars.cmds.fetch_add(1) + 1;
  const u8 sample = load_relaxed(RunFlags.pms_running);
  if (sample) {
    if (outstanding == 1) pms_record.logical_io_start_time.store(OS_LP_Timer(), std::memory_order_relaxed);
    // Only PARSE raises the most outstanding; a clear may lower it meanwhile.
    if (outstanding > load_relaxed(pms_record.max_outstanding_comm_lists))
      pms_record.max_outstanding_comm_lists.store(outstanding, std::memory_order_relaxed);
  }
  // Only PARSE writes the average; others read it as a statistic.
  const u32 average = load_relaxed(ParseVars.cmds_average);
  ParseVars.cmds_average.store(((average * 1023) >> 10) + outstanding, std::memory_order_relaxed);
  const u32 intake = OS_LP_Timer();
  u8 completed = 0;
  const host_transport_ops* t = host_transport_ops_active();
  logical_request* L = t ? t->transport_parse(b, &completed) : nullptr;
  if (L) {
    L->host.latency_sample = sample;
    L->host.start_time = intake;
    L->fatal_phys_drive = 0xFF;
    ParseVars.logical_io_submitted.fetch_add(1);
    execute_logical_request(L);
    return;
  }
  if (completed) {
    // Handed back by the diagnostic short-circuit: it is no longer outstanding.
    ParseVars.cmds.fetch_sub(1);
    return;
  }
  lreq_host_command header{};
  header.transport_id = HOST_TRANSPORT_CISS;
  header.parent = b;
  mrv_guard g;
  host_io.handle_invalid_ciss_request(&header);
}

}  // namespace

// Runs every command of the inbound list; one PARSE wake-up is posted per idle-to-busy change.
void parse_inbound_commands() {
  OS_AcquireSpinLock(&ParseVars.ciss_lock);
  while (ParseVars.cmd_request_q_head) {
    if (logical_requests_available() != 0) {
      ciss_list_buffer* b = ParseVars.cmd_request_q_head;
      ParseVars.cmd_request_q_head = b->next;
      if (!ParseVars.cmd_request_q_head) ParseVars.cmd_request_q_tail = nullptr;
      OS_ReleaseSpinLock(&ParseVars.ciss_lock);
      parse_one(b);
    } else {
      OS_ReleaseSpinLock(&ParseVars.ciss_lock);
    }
    if (load_relaxed(ParseVars.parse_work_pending)) dispatch_ready_logicals();
    if (load_relaxed(IoPathVars.spare_service_state) == SPARE_SERVICE_ACTIVATE)
      ris_io.service_activate_spare();
    while (logical_requests_available() < INTAKE_RESERVE) {
      ++alloc_logical_stall_count_2;
      if (load_relaxed(ParseVars.parse_work_pending)) dispatch_ready_logicals();
      if (threads_should_stop.load()) return;
      OS_sleep(1);
    }
    OS_AcquireSpinLock(&ParseVars.ciss_lock);
  }
  ParseVars.ciss_parse_posted = 0;
  OS_ReleaseSpinLock(&ParseVars.ciss_lock);
  dispatch_ready_logicals();
}

void parse_state_queries() {
  const host_transport_ops* t = host_transport_ops_active();
  if (!t) return;
  for (;;) {
    ciss_list_buffer* found = nullptr;
    {
      os_spin_guard g(&ParseVars.ciss_lock);
      if (logical_requests_available() < INTAKE_RESERVE) return;
      ciss_list_buffer* before = nullptr;
      for (ciss_list_buffer* b = ParseVars.cmd_request_q_head; b; before = b, b = b->next) {
        if (!t->transport_reads_state_only(b)) continue;
        (before ? before->next : ParseVars.cmd_request_q_head) = b->next;
        if (ParseVars.cmd_request_q_tail == b) ParseVars.cmd_request_q_tail = before;
        b->next = nullptr;
        found = b;
        break;
      }
    }
    if (!found) return;
    parse_one(found);
  }
}

namespace {

// Waits for one flag value at a time until the stop is asked.
void wait_loop(u32 group, u32 flag, void (*work)()) {
  for (;;) {
    u32 actual = 0;
    (void)OS_event_flags_get(group, flag, 1, &actual, OS_WAIT_FOREVER);
    if (thread_exit()) return;
    if (work) work();
  }
}

}  // namespace

void Parse_Task() {
  bringup_runtime.Init_Task();
  ParseVars.artificial_failure_mode.store(0, std::memory_order_relaxed);
  check_for_disabled_discovery();
  do_device_discovery();
  task_start(TASK_PAL_EVENT);
  task_start(TASK_BKGND);
  start_request_logs();
  parse_ready_to_accept_cmd = 1;
  u32 actual = 0;
  (void)OS_event_flags_get(ParseVars.parse_event, EVENT_PARSE, 1, &actual, OS_WAIT_FOREVER);
  if (thread_exit()) return;
  UART_Print(0, "Starting first command initialization\n");
  UART_Print(0, "\n");
  FirstCmdFlag = 0;
  MEM_Info();
  for (;;) {
    if (load_relaxed(ParseVars.parse_work_pending)) dispatch_ready_logicals();
    if (thread_exit()) return;
    parse_inbound_commands();
    {
      mrv_guard g;
      ris_io.service_activate_spare();
    }
    (void)OS_event_flags_get(ParseVars.parse_event, EVENT_PARSE, 1, &actual, OS_WAIT_FOREVER);
  }
}

void Complete_Task() { wait_loop(CompletionVars.cmplt_event, EVENT_CMPLT, process_completions); }
void Heartbeat_Task() { wait_loop(Heartbeat_Events, EVENT_HEARTBEAT, heartbeat_process); }

void DMA_Complete_Task() {}
void Readfill_Complete_Task() {}
void Dispatch_Thread() {}
void Mapper_Task() {}

// The request and allocation logs: "log lreq|preq|dma|malloc|all|stop", the recorders the
// completion paths and the allocators call while a log is on, and the displays "show lreq",
// "show preq", "show dma" and "show malloc".
//
// Locking: a log's state is changed and read under mrv_lock; the switch bytes are turned off
// before a log is freed and a circular log is frozen before a display reads it.
#include "firmware/cli/request_log.h"

#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/malloc_log.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

request_log lrequest_log_state;
request_log prequest_log_state;
request_log dma_log_state;
request_log malloc_log_state;
u32* lrequest_log_global_ptr = nullptr;
char lrequest_log_global_name[20] = {};

namespace {

constexpr u32 LP_HZ = LP_TIMER_UNITS_PER_SECOND;
constexpr u8 OP_READ16 = 0x88, OP_WRITE16 = 0x8A, OP_WRITE_SAME16 = 0x93;
constexpr u8 OP_READ10 = 0x28, OP_WRITE10 = 0x2A;

struct log_kind {
  request_log* log;
  const char* word;       // "lreq"
  const char* name;       // "logical request"
  const char* what;       // what "Logging next %u ..." counts
  const char* usage;
  u32 record;
  std::atomic<u8>* sw;    // the request switch, null for malloc
};

const log_kind kinds[] = {
    {&lrequest_log_state, "lreq", "logical request", "host requests",
     "   Usage:  log lreq <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n",
     sizeof(lreq_log_record), &IoPathVars.lreq_logging},
    {&prequest_log_state, "preq", "physical request", "physical disk requests",
     "   Usage:  log preq <request_count> [wrap[:max_lat[_lockup]=#]]\n",
     sizeof(preq_log_record), &IoPathVars.preq_logging},
    {&dma_log_state, "dma", "dma", "DMA requests", "   Usage:  log dma <request_count> [wrap]\n",
     sizeof(dma_log_record), &IoPathVars.dma_logging},
    {&malloc_log_state, "malloc", "malloc", nullptr, "   Usage:  log malloc <count>\n",
     sizeof(malloc_log_entry), nullptr},
};
const log_kind& LREQ = kinds[0];
const log_kind& PREQ = kinds[1];
const log_kind& DMA = kinds[2];
const log_kind& MALLOC = kinds[3];

bool starts(const char* word, const char* prefix) {
  return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

// Takes the slot the next record goes to, or null when a non-circular log is full.
template <class T>
T* take_slot(request_log& l) {
  if (!l.buffer || l.index >= l.size) return nullptr;
  T* slot = static_cast<T*>(l.buffer) + l.index;
  if (++l.index == l.size && l.wrap) {
    l.index = 0;
    l.wrapped = 1;
  }
  return slot;
}

// The physical log's switch has a copy on the drive-access floor, which the completion tests.
void set_preq_switch(u8 on) {
  IoPathVars.preq_logging.store(on);
  PalIoVars.request_log_on.store(on);
}

void set_switch(std::atomic<u8>* sw, u8 on) {
  if (sw == &IoPathVars.preq_logging) set_preq_switch(on);
  else if (sw) sw->store(on);
}

void latency_stop(request_log& l, u32 latency, const char* which) {
  if (l.max_latency == 0 || latency <= l.max_latency) return;
  IoPathVars.lreq_logging.store(0);
  set_preq_switch(0);
  UART_Print(0, "Logging stopped (max %s latency exceeded)\n", which);
  if (l.lockup) HAL_LockUp(LU_CLI_REQUESTED, latency, nullptr, __func__, __FILE__, __LINE__);
}

void free_log(const log_kind& k) {
  set_switch(k.sw, 0);
  if (k.log == &malloc_log_state) malloc_log_enabled &= static_cast<u8>(~MALLOC_LOG_ON);
  void* old = nullptr;
  {
    mrv_guard g;
    old = k.log->buffer;
    *k.log = {};
  }
  if (old) {
    UART_Print(0, "   Deallocating old %s log.\n", k.name);
    __mem_free(MEM_POOL_LPRAM, old);
  }
}

void pms_on() {
  if (RunFlags.pms_running.load() == 0) {
    RunFlags.pms_running.store(1);
    UART_Print(0, "   Automatically enabling PMS.\n");
  }
}

int start_log(const log_kind& k, int argc, char** argv) {
  if (cli_check_invalid_mode()) {
    UART_Print(0, "can't start logging from ISR context\n");
    return -1;
  }
  if (argc < 2) {
    UART_Print(0, "%s", k.usage);
    return -1;
  }
  free_log(k);
  const u64 count = aton(argv[1]);
  if (count == 0) {
    UART_Print(0, "   Zero log size specified.\n");
    return 0;
  }
  // The log comes from the byte pool: a count that would take more than a bounded share of it
  // is refused before anything is sized.
  if (count > REQUEST_LOG_MAX_ENTRIES) {
    UART_Print(0, "   Log size limited to %u entries.\n", REQUEST_LOG_MAX_ENTRIES);
    return -1;
  }
  const u32 n = static_cast<u32>(count);
  const u32 bytes = n * k.record;
  if (k.log == &malloc_log_state) {
    UART_Print(0, "   Logging %u malloc/free functions in circular list (%u bytes LPRAM needed).\n",
               n, bytes);
  } else {
    UART_Print(0, "   Logging next %u %s (%u bytes LPRAM needed).\n", n, k.what, bytes);
    pms_on();
  }
  request_log fresh{};
  fresh.size = n;
  if (k.log == &malloc_log_state) {
    fresh.wrap = 1;
  } else if (argc >= 3 && starts(argv[2], "wrap")) {
    fresh.wrap = 1;
    const char* w = argv[2];
    const size_t len = std::strlen(w);
    const bool physical = k.log == &prequest_log_state;
    if (k.log != &dma_log_state) {
      if (starts(w, "wrap:max_lat_lockup=") && (!physical || len > 19)) {
        fresh.max_latency = static_cast<u32>(aton(w + 20));
        fresh.lockup = 1;
      } else if (starts(w, "wrap:max_lat=") && (!physical || len >= 13)) {
        fresh.max_latency = static_cast<u32>(aton(w + 13));
      }
    }
  }
  if (k.log != &malloc_log_state) {
    if (!fresh.wrap) {
      UART_Print(0, "   Logging will STOP when log is full (wrap disabled).\n");
    } else if (fresh.max_latency == 0) {
      UART_Print(0, "   Log will WRAP (circular log) until manually stopped.\n");
    } else {
      UART_Print(0, "   Log will WRAP until a request completes with latency > %u.%05u seconds.\n",
                 fresh.max_latency / LP_HZ, fresh.max_latency % LP_HZ);
      if (fresh.lockup) UART_Print(0, "   *** Firmware will lock up when max latency reached!\n");
    }
  }
  u32* watch = nullptr;
  char watch_name[sizeof lrequest_log_global_name] = {};
  if (k.log == &lrequest_log_state && argc >= 4) {
    const u64 address = aton(argv[3]) & ~u64{3};
    // The recorder reads the watched word at every completion: only a word inside a known
    // record of the firmware is watched.
    if (cli_known_region(address, sizeof(u32))) {
      watch = reinterpret_cast<u32*>(static_cast<uintptr_t>(address));
      std::strncpy(watch_name, argv[3], sizeof watch_name - 1);
    } else {
      UART_Print(0, "   0x%llX is not inside a known record, nothing watched\n",
                 static_cast<unsigned long long>(address));
    }
  }
  void* buffer = __mem_alloc(MEM_POOL_LPRAM, 0, bytes);
  if (!buffer) {
    UART_Print(0, "  MEMORY ALLOCATION FAILED\n");
    return -1;
  }
  std::memset(buffer, 0, bytes);
  fresh.buffer = buffer;
  {
    mrv_guard g;
    *k.log = fresh;
    if (k.log == &lrequest_log_state) {
      lrequest_log_global_ptr = watch;
      std::memcpy(lrequest_log_global_name, watch_name, sizeof watch_name);
    }
  }
  if (k.sw) {
    set_switch(k.sw, 1);
  } else {
    malloc_log_enabled |= MALLOC_LOG_ON;
  }
  if (k.log == &malloc_log_state)
    UART_Print(0, "   Use 'show malloc' to view malloc log.\n");
  else
    UART_Print(0, "   Use 'show %s' to view %s log contents.\n", k.word,
               k.log == &dma_log_state ? "dma request" : k.name);
  UART_Print(0, "   Log will remain allocated until erased via 'log %s 0'\n", k.word);
  return 0;
}

int cli_log_lreq(int argc, char** argv) { return start_log(LREQ, argc, argv); }
int cli_log_preq(int argc, char** argv) { return start_log(PREQ, argc, argv); }
int cli_log_dma(int argc, char** argv) { return start_log(DMA, argc, argv); }
int cli_log_malloc(int argc, char** argv) { return start_log(MALLOC, argc, argv); }

int cli_log_all(int, char**) {
  if (cli_check_invalid_mode()) {
    UART_Print(0, "can't start logging from ISR context\n");
    return -1;
  }
  for (const log_kind* k : {&LREQ, &PREQ, &MALLOC, &DMA}) {
    char count[] = "1024";
    char wrap[] = "wrap";
    char word[8];
    std::strncpy(word, k->word, sizeof word - 1);
    word[sizeof word - 1] = '\0';
    char* args[] = {word, count, wrap};
    UART_Print(0, "\n### 'log %s %s %s' ###\n", k->word, count, wrap);
    (void)start_log(*k, 3, args);
  }
  return 0;
}

int cli_log_stop(int, char**) {
  const struct {
    const log_kind* k;
    const char* label;
  } rows[] = {{&LREQ, "Lreq"}, {&PREQ, "Preq"}, {&DMA, "DMA"}};
  for (const auto& r : rows) {
    if (r.k == &DMA) malloc_stop_logging();
    mrv_guard g;
    if (!r.k->log->buffer) {
      UART_Print(0, "   %s log wasn't enabled.\n", r.label);
    } else if (r.k->sw->load() == 0) {
      UART_Print(0, "   %s logging ALREADY stopped.\n", r.label);
    } else {
      set_switch(r.k->sw, 0);
      UART_Print(0, "   %s logging stopped.\n", r.label);
    }
  }
  return 0;
}

// The entries of a log oldest first: a wrapped log from the index for its whole size, else from
// 0 to the index.
// A log that does not wrap may still be filling: the entries below the index taken under
// mrv_lock are complete, and recorders only write beyond it.
template <class F>
void for_each_entry(const request_log& log, F&& f) {
  request_log l{};
  {
    mrv_guard g;
    l = log;
  }
  if (l.size == 0) return;
  const u32 n = l.wrapped ? l.size : l.index;
  const u32 first = l.wrapped ? l.index : 0;
  for (u32 i = 0; i < n; ++i) {
    if (cli_check_break_requested()) return;
    f(i, (first + i) % l.size);
  }
}

// Freezes a running circular log before it is read.
void freeze(const log_kind& k) {
  if (k.log->wrap && k.sw->load()) {
    set_switch(k.sw, 0);
    UART_Print(0, "   Stopped logging (since WRAP enabled).\n");
  }
}

bool block_filter(int argc, char** argv, u64* block) {
  if (argc >= 2 && starts(argv[1], "block=")) {
    *block = aton(argv[1] + 6);
    UART_Print(0, " Limiting log entries to those containing LBA 0x%llX\n",
               static_cast<unsigned long long>(*block));
    return true;
  }
  UART_Print(0, " Displaying entire log (no 'block=' parameter specified)\n");
  return false;
}

struct rate {
  u32 number = 0;
  u32 first = 0, last = 0;
  u64 blocks = 0;
  void add(u32 done, u64 count) {
    if (number == 0) first = done;
    else blocks += count;
    last = done;
    ++number;
  }
  void print(const char* format) const {
    const u32 span = last - first;
    if (number < 2 || span == 0) return;
    UART_Print(0, format, static_cast<u32>(blocks * 48 / span),
               static_cast<u32>(u64{number - 1} * LP_HZ / span));
  }
};

// The frame both request-log displays share: false (after its message) without a log; else the
// log frozen, the filter announced and the notes printed.
bool log_frame(const log_kind& k, const char* none, const char* which, const char* qdep, int argc,
               char** argv, bool* limited, u64* block) {
  if (!k.log->buffer) {
    UART_Print(0, "%s", none);
    return false;
  }
  freeze(k);
  *limited = block_filter(argc, argv, block);
  UART_Print(0, " Notes on interpreting %s request log:\n", which);
  UART_Print(0, "   Completion time stamp & latency measured in %u Hz.\n", LP_HZ);
  UART_Print(0, "   CompletionTime = SubmitTime + Latency.\n");
  UART_Print(0, "   Log entries are sorted by completion time, not submit time.\n");
  UART_Print(0, "%s", qdep);
  return true;
}

int cli_show_lreq_log(int argc, char** argv) {
  const request_log& l = lrequest_log_state;
  u64 block = 0;
  bool limited = false;
  if (!log_frame(LREQ, "   Logical request logging is not enabled.\n", "logical",
                 "   QDep = active host command count (queue depth) when req completed.\n\n", argc,
                 argv, &limited, &block))
    return 0;
  const bool watched = lrequest_log_global_ptr != nullptr;
  UART_Print(0,
             "Ref# SubmitTime Latency Vol Cmd  LBA          Count  HCount QDep Stat CPDb ReqType  "
             "  %s\n",
             watched ? lrequest_log_global_name : "");
  UART_Print(0, "---- ---------- ------- --- ---- ------------ ------ ------ ---- ---- ---- "
                "----------%s",
             watched ? " ----------\n" : "\n");
  rate host, flush;
  sob_temporary_mute();
  for_each_entry(l, [&](u32 ref, u32 slot) {
    const lreq_log_record& e = static_cast<const lreq_log_record*>(l.buffer)[slot];
    if (limited && !(block >= e.block && block < e.block + e.block_count)) return;
    UART_Print(0,
               "%4u %10u %7u U%02u 0x%02X 0x%010llX 0x%04X 0x%04X %4u 0x%02X 0x%02X 0x%08X%s",
               ref, e.submit_time, e.complete_time - e.submit_time, e.unit > 99 ? 99 : e.unit,
               e.command, static_cast<unsigned long long>(e.block), e.block_count,
               e.host_block_count, e.in_use, e.status, e.status2, e.request_flags,
               watched ? "" : "\n");
    if (watched) UART_Print(0, " 0x%08X\n", e.watched);
    if ((e.request_flags & LREQ_RT_HOST) && (e.command == 0x20 || e.command == 0x30)) {
      const bool host_count = (e.request_flags & (0x400u | 0x400000u)) != 0;
      host.add(e.complete_time, host_count ? e.host_block_count : e.block_count);
    }
    if ((e.request_flags & 0x84u) == 4u) flush.add(e.complete_time, e.block_count);
  });
  sob_temporary_unmute();
  host.print("Avg %5u MiB/sec and %5u IO/sec for HOST requests\n");
  flush.print("Avg %5u MiB/sec and %5u IO/sec for cache FLUSH reqs\n");
  UART_Print(0, "\n");
  return 0;
}

int cli_show_preq_log(int argc, char** argv) {
  const request_log& l = prequest_log_state;
  u64 block = 0;
  bool limited = false;
  if (!log_frame(PREQ, "   Physical request logging is not enabled.\n", "physical",
                 "   QDep = # of outstanding q-tags (queue depth) when req completed.\n\n", argc,
                 argv, &limited, &block))
    return 0;
  UART_Print(0, "Ref# SubmitTime Latency Drv  Cmd  LBA         Count  QDep ElQD Stat ReqType    "
                "DEK Tweak_LBA\n");
  UART_Print(0, "---- ---------- ------- ---- ---- ----------- ------ ---- ---- ---- ---------- "
                "--- ------------\n");
  rate rw;
  for_each_entry(l, [&](u32 ref, u32 slot) {
    const preq_log_record& e = static_cast<const preq_log_record*>(l.buffer)[slot];
    if (limited && !(block >= e.block && block < e.block + e.block_count)) return;
    UART_Print(0, "%4u %10u %7u D%03u 0x%02X 0x%09llX 0x%04X %4u %4u 0x%02X 0x%08X", ref,
               e.submit_time, e.complete_time - e.submit_time, e.drive, e.opcode,
               static_cast<unsigned long long>(e.block), e.block_count, e.outstanding + 1,
               e.elevator_depth, e.status, e.request_type);
    if (e.encrypted & 1)
      UART_Print(0, " %03u 0x%010llX\n", e.key_index,
                 static_cast<unsigned long long>(e.tweak));
    else
      UART_Print(0, "\n");
    if (e.opcode == OP_READ10 || e.opcode == OP_WRITE10 || e.opcode == OP_READ16 ||
        e.opcode == OP_WRITE16)
      rw.add(e.complete_time, e.block_count);
  });
  rw.print("Avg %5u MiB/sec and %5u IO/sec for above requests.\n\n");
  return 0;
}

int cli_show_dma_log(int argc, char** argv) {
  const request_log& l = dma_log_state;
  if (!l.buffer) {
    UART_Print(0, "   DMA request logging is not enabled.\n");
    return 0;
  }
  freeze(DMA);
  bool limited = false;
  u64 op = 0;
  if (argc >= 2 && starts(argv[1], "request=")) {
    op = aton(argv[1] + 8);
    limited = true;
    UART_Print(0, " Limiting log entries to those containing request type 0x%x\n",
               static_cast<u32>(op));
  } else {
    UART_Print(0, " Displaying entire log (no 'request=' parameter specified)\n");
  }
  UART_Print(0, " DMA request log:\n");
  UART_Print(0, "Ref# SubmitTime LRequest StatusPt Callback CallSub  Physical DFlg U Cmd Op SeqCnt"
                "  XferFlags   Size        Src/SGC-Ofs-SGL0      Dest1/SGC-Ofs-SGL0     "
                "Dest2/CDB_ptr      Strip    DEK Tweak_LBA\n");
  UART_Print(0, "---- ---------- -------- -------- -------- -------- -------- ---- - --- -- ------"
                "  ---------- ----------  -------------------- ---------------------- "
                "------------------ ---------- --- ------------\n");
  // Nothing in this firmware records DMA requests: the log stays empty.
  for_each_entry(l, [&](u32 ref, u32 slot) {
    const dma_log_record& e = static_cast<const dma_log_record*>(l.buffer)[slot];
    if (limited && e.operation != op) return;
    UART_Print(0, "%4u %10u 0x%02X 0x%08X\n", ref, e.submit_time, e.operation, e.size);
  });
  return 0;
}

int cli_show_malloc(int, char**) {
  const request_log& l = malloc_log_state;
  if (!l.buffer) {
    UART_Print(0, "   Malloc log wasn't enabled.\n");
    return 0;
  }
  malloc_stop_logging();
  UART_Print(0, "Time       Alloc? Pool BufAddr    Size     TID Caller\n");
  for_each_entry(l, [&](u32, u32 slot) {
    const malloc_log_entry& e = static_cast<const malloc_log_entry*>(l.buffer)[slot];
    UART_Print(0, "0x%08X %s  %1u    0x%08llX %8X %2X  0x%08X\n", e.time,
               e.alloc ? "Alloc" : "Free ", e.pool, static_cast<unsigned long long>(e.buffer),
               e.size, e.task, e.caller);
  });
  return 0;
}

u64 be(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void log_lreq(logical_request* L) {
  mrv_guard g;
  if (IoPathVars.lreq_logging.load(std::memory_order_relaxed) == 0) return;
  request_log& l = lrequest_log_state;
  lreq_log_record* e = take_slot<lreq_log_record>(l);
  if (!e) return;
  const u32 now = OS_LP_Timer();
  *e = {};
  e->unit = L->unit;
  e->command = L->command;
  e->status = L->status;
  e->status2 = L->retry_count;
  e->in_use = static_cast<u16>(logical_io_count());
  e->submit_time = L->host.start_time ? L->host.start_time : now;
  e->complete_time = now;
  e->block_count = L->block_count;
  e->host_block_count = L->block_count;
  e->request_flags = L->request_type;
  if (lrequest_log_global_ptr) e->watched = __atomic_load_n(lrequest_log_global_ptr, __ATOMIC_RELAXED);
  e->block = L->block;
  if (L->request_type & LREQ_RT_HOST) latency_stop(l, now - e->submit_time, "lreq");
}

void log_preq(physical_request* P, u32 now) {
  mrv_guard g;
  if (IoPathVars.preq_logging.load(std::memory_order_relaxed) == 0) return;
  request_log& l = prequest_log_state;
  preq_log_record* e = take_slot<preq_log_record>(l);
  if (!e) return;
  *e = {};
  e->drive = P->drive;
  e->opcode = P->cdb[0];
  e->status = P->driver_status;
  e->submit_time = P->start_time;
  e->complete_time = now;
  const u8 op = P->cdb[0];
  if (op == OP_READ16 || op == OP_WRITE16 || op == OP_WRITE_SAME16) {
    e->block_count = static_cast<u32>(be(P->cdb + 10, 4));
    e->block = be(P->cdb + 2, 8);
  } else {
    e->block_count = static_cast<u32>(be(P->cdb + 7, 2));
    e->block = be(P->cdb + 2, 4);
  }
  e->request_type = P->request_type;
  latency_stop(l, now - P->start_time, "preq");
}

void cli_log_malloc_record(u32 kind, u32 pool, u32 size, const void* address) {
  mrv_guard g;
  if ((malloc_log_enabled & MALLOC_LOG_ON) == 0) return;
  malloc_log_entry* e = take_slot<malloc_log_entry>(malloc_log_state);
  if (!e) return;
  e->alloc = static_cast<u8>(kind == MALLOC_LOG_ALLOC);
  e->pool = static_cast<u8>(pool);
  e->task = static_cast<u8>(current_task_id());
  e->time = OS_LP_Timer();
  e->caller = 0;
  e->buffer = reinterpret_cast<uintptr_t>(address);
  e->size = size;
}

void malloc_stop_logging() {
  if (!malloc_log_state.buffer) {
    UART_Print(0, "   Malloc log wasn't enabled.\n");
  } else if ((malloc_log_enabled & MALLOC_LOG_ON) == 0) {
    UART_Print(0, "   Malloc logging ALREADY stopped.\n");
  } else {
    malloc_log_enabled &= static_cast<u8>(~MALLOC_LOG_ON);
    UART_Print(0, "   Malloc logging stopped.\n");
  }
}

bool cli_request_logging_on() {
  return IoPathVars.lreq_logging.load() != 0 || IoPathVars.preq_logging.load() != 0;
}

void cli_request_logging_off() {
  IoPathVars.lreq_logging.store(0);
  set_preq_switch(0);
}

void cli_log_init() {
  cli_register("log", nullptr, "lreq", cli_log_lreq, "log logical requests");
  cli_register("log", nullptr, "preq", cli_log_preq, "log physical requests");
  cli_register("log", nullptr, "malloc", cli_log_malloc, "log malloc");
  cli_register("log", nullptr, "dma", cli_log_dma, "log dma");
  cli_register("log", nullptr, "all", cli_log_all, "log all");
  cli_register("log", nullptr, "stop", cli_log_stop, "Stop all logging");
}

void cli_log_show_init() {
  cli_register("show", nullptr, "lreq", cli_show_lreq_log, "Show logical request log");
  cli_register("show", nullptr, "preq", cli_show_preq_log, "Show physical request log");
  cli_register("show", nullptr, "dma", cli_show_dma_log, "Show dma log");
}

void cli_log_malloc_show_init() {
  cli_register("show", nullptr, "malloc", cli_show_malloc, "Show malloc");
}

void cli_request_log_reset() {
  for (const log_kind& k : kinds) {
    // The byte pool is started afresh with the runtime: the buffers are forgotten, not freed.
    set_switch(k.sw, 0);
    *k.log = {};
  }
  malloc_log_enabled = 0;
  // Starting a log turned the statistics on; nothing else resets that flag between cases.
  RunFlags.pms_running.store(0);
  lrequest_log_global_ptr = nullptr;
  std::memset(lrequest_log_global_name, 0, sizeof lrequest_log_global_name);
}

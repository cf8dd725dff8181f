// The logical request pool: the free stack, task-reserved requests, FIFO waits, the pairing with
// physical requests, separate SG lists, and the request and pool dumps.
#include "firmware/runtime/logical_pool.h"

#include <cstdio>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"
#include "interface/lock_ranks.h"

// Hands out a fixed array of request records from a last-in, first-out stack and queues callers
// when the stack is empty. Start-up allocates both tables, stacks the records, gives each one its
// own physical request and then takes one record per task. After that a record leaves by a pop and
// returns through free_logical_request, which releases what hangs on it, clears it, pushes it and
// wakes the longest waiter. The stack, its height and the wait queue change together under
// logical_lock. The printing routines at the end walk the whole array, allocated records included.
logical_pool_vars LogicalPoolVars = {};
logical_request* logical_pool_start = nullptr;
logical_request** logical_list = nullptr;
mem_stall_fifo logical_stall = {};
logical_request* thread_logical[TASK_COUNT] = {};
logical_request* hot_logical = nullptr;
logical_request* recover_logical = nullptr;
// Counts waits, not calls: a caller that wakes to find the stack empty again is counted a second
// time.
u32 alloc_logical_stall_count = 0;
u32 lreq_sg_free_count = 0;

// pdrive lies inside block, so setting block by name also overwrites pdrive, and setting pdrive
// changes one byte of block.
const field_desc_record logical_request_fields[] = {
    {"unit", 1, 1, offsetof(logical_request, unit), nullptr},
    {"pdrive", 1, 1, LREQ_PDRIVE_OFFSET, nullptr},
    {"block", 1, 8, offsetof(logical_request, block), nullptr},
    {"count", 1, 4, offsetof(logical_request, block_count), nullptr},
    {"cdb", 16, 1, offsetof(logical_request, cdb), nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

namespace {

constexpr u32 PRINT_SG_MAX = 128;
constexpr u32 ROW_MAX = 255;
// Sixteen hex digits hold a full 64-bit address, so the headings and the rows line up.
constexpr int PTR_COLUMN = 16;

// The height changes under the lock, each time as one store, so logical_requests_available may
// read it without the lock.
void set_free_count_locked(u32 n) {
  __atomic_store_n(&LogicalPoolVars.free_logical_count, n, __ATOMIC_RELAXED);
}

// Null means the stack is empty. The record comes back as the last free left it, and its slot in
// logical_list keeps the old pointer; only the height says which slots count.
logical_request* pop_locked() {
  os_assert_held(&LogicalPoolVars.logical_lock);
  const u32 n = LogicalPoolVars.free_logical_count;
  if (n == 0) return nullptr;
  set_free_count_locked(n - 1);
  return logical_list[n - 1];
}

// The list has one slot per record, which is enough as long as a record is pushed only while it is
// off the stack.
void push_locked(logical_request* r) {
  os_assert_held(&LogicalPoolVars.logical_lock);
  const u32 n = LogicalPoolVars.free_logical_count;
  logical_list[n] = r;
  set_free_count_locked(n + 1);
}

// Position on the stack, 1 = top; 0 when allocated.
u32 stack_position_locked(const logical_request* r) {
  // Searches from the top down. With 1,034 free requests the record in slot 1033 is found at i =
  // 1034 and gives position 1; the one in slot 0 gives 1034.
  for (u32 i = LogicalPoolVars.free_logical_count; i > 0; --i) {
    if (logical_list[i - 1] == r) return LogicalPoolVars.free_logical_count - i + 1;
  }
  return 0;
}

// Taken unless a lockup is in progress, so that the dumps still run from the lockup console.
struct dump_lock {
  // The choice is stored in taken_, so the destructor releases exactly what was taken even if a
  // lockup begins while the dump runs.
  dump_lock() : taken_(current_lockup_code.load() == 0) {
    if (taken_) OS_AcquireSpinLock(&LogicalPoolVars.logical_lock);
  }
  ~dump_lock() {
    if (taken_) OS_ReleaseSpinLock(&LogicalPoolVars.logical_lock);
  }
  dump_lock(const dump_lock&) = delete;
  dump_lock& operator=(const dump_lock&) = delete;
  bool taken_;
};

// The number of list elements a request's SG pointer may be read for.
u32 readable_sg_count(const logical_request* r) {
  if (!r->sg) return 0;
  // A count above 64 cannot describe the inline array. With sg_count 80 only 64 elements may be
  // read, and sg_adds_up then fails because 64 differs from 80.
  if (r->sg == r->simple_array && r->sg_count > LREQ_SG_INLINE) return LREQ_SG_INLINE;
  return r->sg_count;
}

// The element lengths must sum to the transfer size: 8 blocks need 4,096 bytes in total. The sum
// is 64 bits wide so that many large elements cannot wrap it. A request with no list passes only
// when sg_count and block_count are both zero.
bool sg_adds_up(const logical_request* r) {
  u64 total = 0;
  const u32 n = readable_sg_count(r);
  for (u32 i = 0; i < n; ++i) total += r->sg[i].length;
  return n == r->sg_count && total == static_cast<u64>(r->block_count) * LREQ_BLOCK_BYTES;
}

// A record never used: all bytes zero apart from wake_id.
bool never_used(const logical_request& r) {
  const u16 w = r.wake_id;
  const u8 wake_bytes[2] = {static_cast<u8>(w), static_cast<u8>(w >> 8)};
  return byte_checksum(&r, sizeof r) == byte_checksum(wake_bytes, sizeof wake_bytes);
}

}  // namespace

// Clears what could leak into the next use, but not everything: status, command, cdb, block_count
// and private_data keep their old values, so a new owner must set them. The physical pointer stays
// because the pairing is for life. It frees nothing, so a separate list or work buffer must be
// released first.
void sanitize_logical_request(logical_request* r) {
  if (!r) return;
  r->host = {};
  r->callback_link = nullptr;
  r->callback = nullptr;
  r->notify = nullptr;
  r->notify_argument = nullptr;
  r->chain_next = nullptr;
  r->retry_once_count = 0;
  r->recovery_flags = 0;
  r->layout = nullptr;
  // Only this flag is dropped; LREQ_FLAG_TASK_RESERVED and the others survive.
  r->flags &= static_cast<u8>(~LREQ_FLAG_CONTROLLER_DATA);
  r->wcxc_transfer_status.flags = 0;
  r->block = 0;
  r->request_type = 0;
  r->wake_id = LREQ_WAKE_NONE;
  r->sg = nullptr;
  r->sg_count = 0;
}

int init_logical_request_pool() {
  // The task-owned requests of an earlier load went with its pool.
  hot_logical = nullptr;
  recover_logical = nullptr;
  auto* a = static_cast<logical_request*>(__mem_alloc(
      MEM_POOL_LPRAM, 0, LOGICAL_POOL_SIZE * static_cast<u32>(sizeof(logical_request))));
  if (!a) return -1;
  auto* list = static_cast<logical_request**>(__mem_alloc(
      MEM_POOL_LPRAM, 0, LOGICAL_POOL_SIZE * static_cast<u32>(sizeof(logical_request*))));
  if (!list) {
    __mem_free(MEM_POOL_LPRAM, a);
    return -1;
  }
  // The whole record is zeroed first because sanitize_logical_request leaves many fields alone.
  std::memset(a, 0, LOGICAL_POOL_SIZE * sizeof(logical_request));
  os_spinlock_set_rank(&LogicalPoolVars.logical_lock, &ZORVA_LOCK_LOGICAL_POOL);
  OS_InitializeSpinLock(&LogicalPoolVars.logical_lock);
  {
    os_spin_guard g(&LogicalPoolVars.logical_lock);
    logical_pool_start = a;
    logical_list = list;
    logical_stall = {};
    set_free_count_locked(0);
    // Record 0 ends on top and is handed out first.
    for (u32 i = LOGICAL_POOL_SIZE; i > 0; --i) {
      sanitize_logical_request(&a[i - 1]);
      push_locked(&a[i - 1]);
    }
  }
  // The physical pool must already be able to supply one record for each logical request, or
  // start-up fails here.
  for (u32 i = 0; i < LOGICAL_POOL_SIZE; ++i) {
    physical_request* p = alloc_physical_request();
    if (!p) return -1;
    a[i].physical = p;
    p->logical = &a[i];
    p->flags |= PREQ_FLAG_BOUND;
  }
  // The stack is full at this point, so these calls neither wait nor return null. Tasks 0 to 18
  // receive records 0 to 18, leaving 1,034 of 1,053 for general use.
  for (u32 id = 0; id < TASK_COUNT; ++id) {
    thread_logical[id] = alloc_logical_request();
    thread_logical[id]->flags |= LREQ_FLAG_TASK_RESERVED;
  }
  return 0;
}

logical_request* alloc_logical_request() {
  for (;;) {
    u32 id;
    {
      os_spin_guard g(&LogicalPoolVars.logical_lock);
      if (logical_request* r = pop_locked()) return r;
      id = current_task_id();
      // Queued under the same lock hold as the failed pop, so a free cannot slip in between and
      // miss this waiter.
      mem_stall_push(logical_stall, id, 0);
      ++alloc_logical_stall_count;
    }
    // Lives until the end of the loop pass, so mrv_lock, if it was held, is taken back before the
    // next try at the stack.
    mem_mrv_drop unlocked;  // for the rebuild check and the wait
    bkgnd_runtime.mem_stall_rebuild_check(id);
    // Being woken does not reserve a record. The loop pops again, and if another caller was
    // quicker this one queues again. False means that the caller is not a firmware task, which
    // gets null.
    if (!mem_stall_suspend()) return nullptr;
  }
}

logical_request* alloc_logical_request_no_wait() {
  os_spin_guard g(&LogicalPoolVars.logical_lock);
  return pop_locked();
}

logical_request* get_logical_request() {
  const u32 id = current_task_id();
  // These two tasks reuse their own request once it is set, so they do not depend on the free
  // stack. It is handed out as it stands, without being cleared.
  if (id == TASK_PAL_EVENT && hot_logical) return hot_logical;
  if (id == TASK_ERROR && recover_logical) return recover_logical;
  mem_mrv_drop unlocked(true);
  return alloc_logical_request();
}

logical_request* get_thread_logical() {
  const u32 id = current_task_id();
  return id < TASK_COUNT ? thread_logical[id] : nullptr;
}

// The order matters: the work buffer and the list are released while the record still points at
// them, then the fields are cleared, and only then is the record pushed, since another task may
// pop it at once.
void free_logical_request(logical_request* r) {
  if (!r) return;
  finished_with_physical(r);
  if (r->work_buffer) {
    __mem_free(MEM_POOL_LPRAM, r->work_buffer);
    r->work_buffer = nullptr;
    r->work_buffer_length = 0;
  }
  // More than 64 elements do not fit inline, so the list was allocated for this request. A shorter
  // list is inline or belongs to the host command, and only the pointer is dropped.
  if (r->sg_count > LREQ_SG_INLINE) free_logical_sg(r);
  sanitize_logical_request(r);
  u32 wake = TASK_ID_NONE;
  {
    os_spin_guard g(&LogicalPoolVars.logical_lock);
    push_locked(r);
    // One record came back, so one waiter is taken off the queue; with nobody waiting, wake stays
    // TASK_ID_NONE.
    if (!mem_stall_empty(logical_stall)) wake = mem_stall_pop(logical_stall);
  }
  wake_suspended_task(wake);
}

void release_logical_request(logical_request* r) {
  if (!r) return;
  // Task-owned requests never go onto the stack; only their physical side is finished, and
  // get_logical_request hands them out again.
  if (r == hot_logical || r == recover_logical) {
    finished_with_physical(r);
    return;
  }
  free_logical_request(r);
}

physical_request* get_physical_from_logical(logical_request* r) {
  if (!r) return nullptr;
  r->flags |= LREQ_FLAG_PHYSICAL_IN_USE;
  sanitize_physical(r->physical);
  return r->physical;
}

// The first drive command of a request uses the paired physical request; further ones come from
// the pool and are linked back to r. Null means that the pool had none, or that r is null.
physical_request* alloc_or_get_physical_request(logical_request* r) {
  if (!r) return nullptr;
  if ((r->flags & LREQ_FLAG_PHYSICAL_IN_USE) == 0) return get_physical_from_logical(r);
  physical_request* p = alloc_physical_request();
  if (p) p->logical = r;
  return p;
}

void finished_with_physical(logical_request* r) {
  if (!r) return;
  r->flags &= static_cast<u8>(~LREQ_FLAG_PHYSICAL_IN_USE);
  free_physical_sg(r->physical);
}

void free_logical_sg(logical_request* r) {
  if (!r) return;
  r->sg_count = 0;
  // The inline array is part of the record, so there is nothing to free and the counter below
  // stays as it is.
  if (r->sg == r->simple_array) return;
  if (r->sg) {
    if (current_task_id() != TASK_ID_NONE) {
      __mem_free(MEM_POOL_LPRAM, r->sg);
    } else {
      // LPRAM is left alone outside a task: the completion task frees the list later.
      mrv_guard g;
      io_runtime.queue_free_lpram(r->sg);
    }
    r->sg = nullptr;
  }
  r->flags &= static_cast<u8>(~LREQ_FLAG_SG_ALLOCATED);
  OS_AtomicDwordIncrement(&lreq_sg_free_count);
}

// Returns the stack position rather than a plain 1, so any non-zero answer means free.
u32 logical_request_is_free(const logical_request* r) {
  if (!logical_pool_start || !r) return 0;
  os_spin_guard g(&LogicalPoolVars.logical_lock);
  return stack_position_locked(r);
}

// A count for a decision the caller makes after the lock would have been released anyway (the
// parse task's intake reserve): read without the lock, as the free stack's height of a moment.
u32 logical_requests_available() {
  if (!logical_pool_start) return 0;
  return __atomic_load_n(&LogicalPoolVars.free_logical_count, __ATOMIC_RELAXED);
}

int check_sg_data(const logical_request* r) {
  if (!r || sg_adds_up(r)) return 0;
  print_logical_request(r);
  return -1;
}

void print_logical_request(const logical_request* r) {
  if (!r) return;
  UART_Print(0, "Logical request %p\n", static_cast<const void*>(r));
  UART_Print(0, "  Unit: %d\n", r->unit);
  UART_Print(0, "  Command: %d\n", r->command);
  UART_Print(0, "  Status: %d\n", r->status);
  UART_Print(0, "  Retry Count: %d\n", r->retry_count);
  UART_Print(0, "  fatal_phys_drive: %d\n", r->fatal_phys_drive);
  UART_Print(0, "  lreq_log_enabled: %d\n", r->lreq_log_enabled);
  UART_Print(0, "  wake_id: %d\n", r->wake_id);
  UART_Print(0, "  request_type: 0x%x\n", r->request_type);
  UART_Print(0, "  parent: %p\n", r->host.parent);
  UART_Print(0, "  block: %lld\n", static_cast<long long>(r->block));
  UART_Print(0, "  block_count: %u\n", r->block_count);
  UART_Print(0, "  physical_count: %u\n", r->physical_count);
  UART_Print(0, "%sSG Pointers: sg 0x%08llX simple_array 0x%08llX\n", "  ", mem_ptr(r->sg),
             mem_ptr(r->simple_array));
  UART_Print(0, "%sSG Count: %u\n", "  ", r->sg_count);
  // A request with 200 elements is listed up to the first 128.
  const u32 shown = r->sg_count < PRINT_SG_MAX ? r->sg_count : PRINT_SG_MAX;
  // Elements past what the list can hold are never read.
  const u32 in_list = readable_sg_count(r);
  for (u32 i = 0; i < shown; ++i) {
    const sg_descriptor* list = r->sg && i < in_list ? &r->sg[i] : nullptr;
    if (i < LREQ_SG_INLINE) {
      const sg_descriptor& s = r->simple_array[i];
      UART_Print(0, "%s %s[%d]: Address -- 0x%x%08x, Count -- %u\n", "  ", "simple_array",
                 static_cast<int>(i), static_cast<u32>(s.address >> 32),
                 static_cast<u32>(s.address), s.length);
      // When sg points at simple_array, this element has just been printed.
      if (!list || list == &s) continue;
      if (std::memcmp(list, &s, 1) == 0) continue;
    }
    if (!list) continue;
    UART_Print(0, "%s %s[%d]: Address -- 0x%x%08x, Count -- %u\n", "  ", "sg", static_cast<int>(i),
               static_cast<u32>(list->address >> 32), static_cast<u32>(list->address),
               list->length);
  }
  UART_Print(0, "  callback: %p\n", reinterpret_cast<const void*>(r->callback));
  UART_Print(0, "  private: %p\n", r->private_data);
}

int show_logical_request_pool() {
  UART_Print(0, "Logical Request Pool (size=%u)\n", LOGICAL_POOL_SIZE);
  UART_Print(0,
             " Idx %-*s Free Vol %-*s ReqType  %-*s Op L-Block          Count    PhysC DMAf DMAsc "
             "Stat Flg %-*s (Type)\n",
             PTR_COLUMN, "Ptr", PTR_COLUMN, "PReqPtr", PTR_COLUMN, "CmdList", PTR_COLUMN, "SGDesc");
  if (!logical_pool_start) {
    UART_Print(0, "Allocated: %u\nFree: %u\n", 0u, 0u);
    return 0;
  }
  u32 allocated = 0;
  u32 free = 0;
  dump_lock lock;
  for (u32 i = 0; i < LOGICAL_POOL_SIZE; ++i) {
    // After a break, the totals below cover only the rows reached.
    if (cli_runtime.cli_check_break_requested()) break;
    const logical_request& r = logical_pool_start[i];
    const u32 pos = stack_position_locked(&r);
    if (pos) {
      ++free;
    } else {
      ++allocated;
    }
    char row[ROW_MAX + 1];
    int n = std::snprintf(row, sizeof row, "%4u %0*llx %4u U%02u %0*llx %08X %0*llx %02X", i,
                          PTR_COLUMN, mem_ptr(&r), pos, r.unit, PTR_COLUMN, mem_ptr(r.physical),
                          r.request_type, PTR_COLUMN, mem_ptr(r.host.parent), r.command);
    n += std::snprintf(
        row + n, sizeof row - static_cast<size_t>(n), " %016llX %08X %04X  %04X %04X  %02X   %02X ",
        static_cast<unsigned long long>(r.block), r.block_count, r.physical_count,
        r.wcxc_transfer_status.flags, r.wcxc_transfer_status.sequence_count, r.status, r.flags);
    // snprintf returns the length it wanted to write, so n is checked before it serves as an
    // offset; past the end, the remaining size would wrap to a huge value.
    if (r.sg && n < static_cast<int>(sizeof row)) {
      const char* type = r.sg_count > LREQ_SG_INLINE ? "(Allocated)"
                         : r.sg == r.simple_array    ? "(Simple)"
                                                     : "(Host)";
      std::snprintf(row + n, sizeof row - static_cast<size_t>(n), " %0*llx %s", PTR_COLUMN,
                    mem_ptr(r.sg), type);
    }
    UART_Print(0, "%s\n", row);
  }
  UART_Print(0, "Allocated: %u\nFree: %u\n", allocated, free);
  return 0;
}

void check_logicals(u32 mode) {
  u32 qualified = 0;
  u32 analyzed = 0;
  u32 errors = 0;
  if (logical_pool_start) {
    dump_lock lock;
    for (u32 i = 0; i < LOGICAL_POOL_SIZE; ++i) {
      if (cli_runtime.cli_check_break_requested()) break;
      const logical_request& r = logical_pool_start[i];
      if (never_used(r)) continue;
      const bool is_free = stack_position_locked(&r) != 0;
      // Mode 1 looks at free requests only; any other value takes free and allocated ones.
      if (mode == 1 && !is_free) continue;
      ++qualified;
      // Skipped requests still count as qualified: those without a list, free ones whose list is
      // not the inline array, and those with neither host-data bit set.
      if (!r.sg || (is_free && r.sg != r.simple_array) ||
          (r.request_type & (LREQ_TYPE_HOST_DATA_A | LREQ_TYPE_HOST_DATA_B)) == 0) {
        continue;
      }
      ++analyzed;
      if (!sg_adds_up(&r)) {
        UART_Print(0, "%s() error LREQ=%p\n", __func__, static_cast<const void*>(&r));
        print_logical_request(&r);
        ++errors;
      }
    }
  }
  UART_Print(0, "Logicals Qualified (analyzed + skipped)=%i (%i + %i).  Errors=%i.\n",
             static_cast<int>(qualified), static_cast<int>(analyzed),
             static_cast<int>(qualified - analyzed), static_cast<int>(errors));
}

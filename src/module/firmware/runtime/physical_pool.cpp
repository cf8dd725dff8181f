// The physical request pool: the free chain, allocation with FIFO waits, separate SG lists, and
// the request and pool dumps.
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/mem_block.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"
#include "interface/byteorder.h"
#include "interface/lock_ranks.h"

// Hands out physical requests from one table allocated at start-up and takes them back, and prints
// single records or the whole pool. Free records are chained through next_free under
// physical_lock; a task that finds the chain empty queues itself in physical_stall and sleeps
// until free_physical_request names it. Freeing first releases the separate scatter-gather lists,
// then resets the record, then chains it and wakes one waiter. init_physical_request_pool must
// come before everything else, and the queries and dumps answer "nothing" until it has.
physical_pool_vars PhysicalPoolVars = {};
physical_request* physical_pool_start = nullptr;
mem_stall_fifo physical_stall = {};
// Goes up each time a task is queued, so one that wakes to an empty chain and queues again counts
// twice.
u32 alloc_physical_stall_count = 0;
// Counts firmware scatter-gather lists really released, not those merely given up by one of
// several sharers.
u32 preq_sg_free_count = 0;

namespace {

constexpr int LABEL_WIDTH = 27;
constexpr u32 RAW_PER_LINE = 8;
constexpr u32 RAW_GROUP = 4;
constexpr u32 BITS_TEXT_SIZE = 80;

// Start-up takes from the chain before any task can race it, without the lock.
physical_request* pop_chain() {
  physical_request* p = PhysicalPoolVars.free_physical_head;
  if (p) {
    PhysicalPoolVars.free_physical_head = p->next_free;
    // The link is cleared so that the new owner does not carry a pointer into the free chain.
    p->next_free = nullptr;
  }
  return p;
}

physical_request* pop_locked() {
  // The caller must already hold physical_lock; the start-up path calls pop_chain directly
  // instead.
  os_assert_held(&PhysicalPoolVars.physical_lock);
  return pop_chain();
}

const char* originator_name(u8 v) {
  // Indexed by the raw code, so the order of the names is part of their meaning; a value past the
  // end gives "Unknown".
  static constexpr const char* names[] = {"ORIG_HOST_IO", "ORIG_PASS_THROUGH", "ORIG_TRANSFER",
                                          "ORIG_INTERNAL_COMMAND", "ORIG_ICL_COMPLETION"};
  return v < std::size(names) ? names[v] : "Unknown";
}

const char* operation_name(u8 v) {
  static constexpr const char* names[] = {"DISK_OPERATION",       "HOST_BUFFER_OPERATION",
                                          "ZERO_CHECK_OPERATION", "ZERO_CHECK_OPERATION_FIND_MM",
                                          "RECOVER_OPERATION",    "RECOVER_OPERATION_POTENTIAL"};
  return v < std::size(names) ? names[v] : "Unknown";
}

const char* priority_name(u8 v) {
  if (v == SMGR_PRIORITY_NONE) return "SMGR_PRIORITY_NONE";
  if (v == SMGR_PRIORITY_HIGHEST) return "SMGR_PRIORITY_HIGHEST";
  if (v == SMGR_PRIORITY_LOWEST) return "SMGR_PRIORITY_LOWEST";
  return "Unknown";
}

const char* request_type_name(u32 v) {
  switch (v) {
    case PAL_REQ_TYPE_SAS:
      return "PAL_REQ_TYPE_SAS";
    case PAL_REQ_TYPE_SMP:
      return "PAL_REQ_TYPE_SMP";
    case PAL_REQ_TYPE_ADAPTER:
      return "PAL_REQ_TYPE_ADAPTER";
    case PAL_REQ_TYPE_ATA_PASSTHRU:
      return "PAL_REQ_TYPE_ATA_PASSTHRU";
    default:
      return "Unknown";
  }
}

// The names of the set bits; bits beyond `names` are "Unknown bit n".
void bits_text(char (&out)[BITS_TEXT_SIZE], u32 value, u32 bits, const char* const* names,
               u32 named) {
  size_t pos = 0;
  out[0] = '\0';
  // snprintf answers the length it wanted, so pos can pass the end of the buffer after a cut; this
  // test then stops the loop before the remaining size could wrap. bits must not exceed 32, the
  // width of the shift.
  for (u32 b = 0; b < bits && pos < sizeof out; ++b) {
    if ((value & (1u << b)) == 0) continue;
    // Unnamed bits bring their own leading space. With the two transfer flag names, value 5 reads
    // "CACHE_DMA_WAIT Unknown bit 2".
    const int n = b < named && names[b]
                      ? std::snprintf(out + pos, sizeof out - pos, "%s%s", pos ? " " : "", names[b])
                      : std::snprintf(out + pos, sizeof out - pos, " Unknown bit %u", b);
    if (n < 0) break;
    pos += static_cast<size_t>(n);
  }
}

// One "name: value" line with the values of a block lined up.
__attribute__((format(printf, 3, 4))) void field(const char* indent, const char* name,
                                                 const char* fmt, ...) {
  char label[64];
  std::snprintf(label, sizeof label, "%s%s:", indent, name);
  char value[UART_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(value, sizeof value, fmt, ap);
  va_end(ap);
  // Pads the label on the right to 27 columns. A longer label is not cut but pushes its value to
  // the right.
  UART_Print(0, "%-*s%s\n", LABEL_WIDTH, label, value);
}

// Both headings are printed twice by print_physical, because the two groups of fields alternate.
constexpr const char* SECTION_FW = "----- Lumarc FW (above PAL) specific fields -----\n";
constexpr const char* SECTION_COMMON = "----- Fields that are common to PAL and Lumarc FW -----\n";

void print_transfer_status(const struct wcxc_transfer_status& t) {
  static constexpr const char* status_names[] = {"NON_FATAL_ERROR"};
  static constexpr const char* flag_names[] = {"CACHE_DMA_WAIT", "CACHE_DMA_NO_WAIT"};
  char text[BITS_TEXT_SIZE];
  bits_text(text, t.status, 16, status_names, 1);
  field("  ", "status", "0x%X (%s)", t.status, text);
  bits_text(text, t.flags, 16, flag_names, 2);
  field("  ", "flags", "0x%X (%s)", t.flags, text);
  field("  ", "sequence_count", "%u", t.sequence_count);
  field("  ", "callback", "0x%llx", mem_ptr(reinterpret_cast<const void*>(t.callback)));
  field("  ", "dma_sequence_request", "0x%llx", mem_ptr(t.dma_sequence_request));
  field("  ", "pal_sequence_request", "0x%llx", mem_ptr(t.pal_sequence_request));
  field("  ", "offset_to_first_mismatch", "%u", t.offset_to_first_mismatch);
  field("  ", "callback_sub", "0x%llx", mem_ptr(reinterpret_cast<const void*>(t.callback_sub)));
  field("  ", "sequence_num", "%u", t.sequence_num);
}

void print_transfer(const struct physical_transfer& t) {
  UART_Print(0, "physical_transfer (%p)\n", static_cast<const void*>(&t));
  field("  ", "parity_buffer_offset", "%u", t.parity_buffer_offset);
  field("  ", "buffer_size", "%u", t.buffer_size);
  field("  ", "buffer_index", "0x%llx", mem_ptr(t.buffer_index));
  field("  ", "datum_staging_buffer_index", "0x%llx", mem_ptr(t.datum_staging_buffer_index));
  field("  ", "sg_offset", "%u", t.sg_offset);
  field("  ", "sg_ptr", "0x%llx", mem_ptr(t.sg_ptr));
  field("  ", "PAL_sg_ptr", "0x%llx", mem_ptr(t.PAL_sg_ptr));
  field("  ", "ee_word", "0x%X", t.ee_word);
  field("  ", "bytes_to_transfer", "%u", t.bytes_to_transfer);
  field("  ", "host_sg_flags", "0x%llx", static_cast<unsigned long long>(t.host_sg_flags));
  field("  ", "flags", "0x%X", t.flags);
  field("  ", "sg_count", "%u", t.sg_count);
  field("  ", "next_address", "0x%llx", static_cast<unsigned long long>(t.next_address));
  field("  ", "next_length", "%u", t.next_length);
  UART_Print(0, "  Private Transfer:\n");
  field("    ", "sg_offset", "%u", t.priv.sg_offset);
  field("    ", "stripe_size", "%u", t.priv.stripe_size);
  field("    ", "bytes_to_transfer", "%u", t.priv.bytes_to_transfer);
  field("    ", "next_sg_length", "%u", t.priv.next_sg_length);
  field("    ", "next_sg_addr", "0x%llx", static_cast<unsigned long long>(t.priv.next_sg_addr));
}

// A record never used since start-up: all bytes zero but its chain link and its (empty)
// stripe-lock id.
bool never_used(const physical_request& p) {
  // A record in use by a stripe-locked chain is ruled out here without the byte scan.
  if (p.stripe_lock_id != PREQ_STRIPE_LOCK_NONE) return false;
  const auto* b = reinterpret_cast<const u8*>(&p);
  constexpr size_t link = offsetof(physical_request, next_free);
  constexpr size_t lock_id = offsetof(physical_request, stripe_lock_id);
  // Compares raw bytes, padding included, which works because init_physical_request_pool zeroes
  // the whole table. sanitize_physical leaves many fields as they were, so a record that has
  // carried a command normally stays recognisable after it is freed.
  for (size_t i = 0; i < sizeof p; ++i) {
    if (i >= link && i < link + sizeof p.next_free) continue;
    if (i >= lock_id && i < lock_id + sizeof p.stripe_lock_id) continue;
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Runs when the pool is built and whenever a record is freed. Only the fields below are reset:
// cdb, block, start_time and others keep the last user's values, so a new owner must set what it
// relies on, and the pool dump can still show the last command of a free record.
void sanitize_physical(physical_request* p) {
  if (!p) return;
  p->wcxc_transfer_status.status = 0;
  p->wcxc_transfer_status.flags = 0;
  p->wcxc_transfer_status.sequence_count = 0;
  p->wcxc_transfer_status.callback = nullptr;
  p->physical_transfer.host_sg_flags = 0;
  p->scsi_lun = 0;
  p->request_type = 0;
  p->q_type = 0;
  p->priority = 0;
  p->xor_read = 0;
  p->xor_work = 0;
  p->physical_transfer.flags = 0;
  p->timeout_seconds = 0;                     // the next user's dispatch takes its time-out afresh
  p->stripe_lock_id = PREQ_STRIPE_LOCK_NONE;  // a stale id would release another chain's lock
}

int init_physical_request_pool() {
  auto* a = static_cast<physical_request*>(__mem_alloc(
      MEM_POOL_LPRAM, 0, PHYSICAL_POOL_SIZE * static_cast<u32>(sizeof(physical_request))));
  // No waiting at start-up: MEM_Init turns the -1 into a lockup.
  if (!a) return -1;
  std::memset(a, 0, PHYSICAL_POOL_SIZE * sizeof(physical_request));
  for (u32 i = 0; i < PHYSICAL_POOL_SIZE; ++i) {
    // After the zero fill this matters for the stripe-lock id, which must hold the "none" value
    // that never_used looks for.
    sanitize_physical(&a[i]);
    // Chains the records in table order and ends with null, so the first allocation returns record
    // 0.
    a[i].next_free = i + 1 < PHYSICAL_POOL_SIZE ? &a[i + 1] : nullptr;
  }
  os_spinlock_set_rank(&PhysicalPoolVars.physical_lock, &ZORVA_LOCK_PHYSICAL_POOL);
  OS_InitializeSpinLock(&PhysicalPoolVars.physical_lock);
  // The empty FIFO, the table and the chain head are put in place under one hold of the lock.
  os_spin_guard g(&PhysicalPoolVars.physical_lock);
  physical_stall = {};
  physical_pool_start = a;
  PhysicalPoolVars.free_physical_head = a;
  return 0;
}

// Waits until a record is free. Null comes back only when mem_stall_suspend says to give up, so
// callers still have to test for it.
physical_request* alloc_physical_request() {
  // Covers the whole call, waits included, so a task that needs mrv_lock to free a request is not
  // blocked by the one waiting for it.
  mem_mrv_drop unlocked;
  for (;;) {
    physical_request* p;
    u32 id = TASK_ID_NONE;
    {
      os_spin_guard g(&PhysicalPoolVars.physical_lock);
      p = pop_locked();
      if (!p) {
        id = current_task_id();
        // Queued under the same hold of the lock that found the chain empty. If the lock were
        // dropped in between, a request could be freed with no waiter on record, and this task
        // would sleep although one is available. The byte count is 0 because requests have a fixed
        // size.
        mem_stall_push(physical_stall, id, 0);
        ++alloc_physical_stall_count;
      }
    }
    if (p) return p;
    // Called after the spinlock is released, as pool spinlocks are never nested or held across a
    // wait.
    bkgnd_runtime.mem_stall_rebuild_check(id);
    // Being woken reserves nothing: the loop pops again, and if another task took the record
    // first, this one queues at the tail once more.
    if (!mem_stall_suspend()) return nullptr;
  }
}

physical_request* alloc_physical_startup() {
  physical_request* p = pop_chain();
  // An empty chain at this stage is a lockup, not a wait.
  if (!p) MEM_LOCKUP(LU_MEM_ALLOC_PHYSICAL_STARTUP);
  return p;
}

// Accepts null. The record must not be touched by the caller afterwards unless it is bound, since
// another task may own it at once.
void free_physical_request(physical_request* p) {
  if (!p) return;
  free_physical_sg(p);
  // A bound request stays with its owner: it loses its separate scatter-gather lists but is
  // neither reset nor chained.
  if (p->flags & PREQ_FLAG_BOUND) return;
  // Reset before chaining, because once it is on the chain another task can pop it.
  sanitize_physical(p);
  u32 wake = TASK_ID_NONE;
  {
    mem_mrv_drop unlocked;
    // Declared after the mrv_lock guard, so it is released first and mrv_lock is never taken with
    // the pool spinlock held.
    os_spin_guard g(&PhysicalPoolVars.physical_lock);
    // Goes back at the head, so the record freed last is handed out next.
    p->next_free = PhysicalPoolVars.free_physical_head;
    PhysicalPoolVars.free_physical_head = p;
    // One freed record wakes at most one waiter, the oldest. With tasks 4 and 9 queued in that
    // order, this free names 4 and the next one names 9.
    if (!mem_stall_empty(physical_stall)) wake = mem_stall_pop(physical_stall);
  }
  // The wake-up happens after the spinlock is released.
  wake_suspended_task(wake);
}

void free_physical_sg(physical_request* p) {
  // Up to PREQ_SG_INLINE entries there is no separate list to free. This test also makes a second
  // call harmless, since sg_count is set to 0 below.
  if (!p || p->physical_transfer.sg_count <= PREQ_SG_INLINE) return;
  void* firmware_list;
  void* pal_list;
  {
    // The pointers are detached under the lock and freed after it, so no one else can pick up a
    // list that is about to go.
    mrv_guard g;
    physical_transfer& t = p->physical_transfer;
    firmware_list = t.sg_ptr;
    pal_list = t.PAL_sg_ptr;
    t.sg_ptr = nullptr;
    t.PAL_sg_ptr = nullptr;
    t.sg_count = 0;
    if (firmware_list) {
      // The first word of a firmware list counts its users beyond one. With 1 stored, two requests
      // share it: the first release lowers it to 0 and leaves the list alone, the second finds 0
      // and frees it.
      auto* share = static_cast<u32*>(firmware_list);
      if (__atomic_load_n(share, __ATOMIC_ACQUIRE) != 0) {
        OS_AtomicDwordDecrement(share);
        firmware_list = nullptr;  // another request still uses it
      } else {
        OS_AtomicDwordIncrement(&preq_sg_free_count);
      }
    }
  }
  __mem_free(MEM_POOL_LPRAM, firmware_list);
  // The PAL list has no share count and is freed with each request. Either pointer may be null
  // here, which __mem_free ignores.
  __mem_free(MEM_POOL_SHRAM, pal_list);
}

u32 physical_requests_available() {
  // Before the pool is built neither the lock nor the chain is ready for use.
  if (!physical_pool_start) return 0;
  mem_mrv_drop unlocked;
  os_spin_guard g(&PhysicalPoolVars.physical_lock);
  u32 n = 0;
  // The bound on n ends the walk even if the chain were to loop, so the answer never exceeds the
  // pool size.
  for (const physical_request* p = PhysicalPoolVars.free_physical_head; p && n < PHYSICAL_POOL_SIZE;
       p = p->next_free)
    ++n;
  return n;
}

// Answers the place in the free chain counted from 1, so the head gives 1, and 0 means not free.
// It is a snapshot: the lock is gone by the time the caller sees it.
u32 physical_request_is_free(const physical_request* request) {
  if (!physical_pool_start || !request) return 0;
  mem_mrv_drop unlocked;
  os_spin_guard g(&PhysicalPoolVars.physical_lock);
  u32 pos = 1;
  for (const physical_request* p = PhysicalPoolVars.free_physical_head;
       p && pos <= PHYSICAL_POOL_SIZE; p = p->next_free, ++pos) {
    if (p == request) return pos;
  }
  return 0;
}

physical_request* physical_request_at(u64 address) {
  if (!physical_pool_start) return nullptr;
  const u64 base = mem_ptr(physical_pool_start);
  const u64 size = static_cast<u64>(PHYSICAL_POOL_SIZE) * sizeof(physical_request);
  // The test against base comes first because the unsigned subtraction would wrap below it. The
  // remainder must be 0, so an address inside a record is refused: if records were 0x400 bytes
  // from 0x10000, 0x10800 would give record 2 and 0x10804 null.
  if (address < base || address - base >= size ||
      (address - base) % sizeof(physical_request) != 0) {
    return nullptr;
  }
  return physical_pool_start + (address - base) / sizeof(physical_request);
}

void print_raw(const char* name, const u8* bytes, u32 length) {
  UART_Print(0, "%s:\n", name);
  char line[64];
  u32 pos = 0;
  for (u32 i = 0; i < length; ++i) {
    // Each line restarts the buffer and holds at most 3 spaces, 16 hex digits and one gap, well
    // within 64 bytes.
    if (i % RAW_PER_LINE == 0) pos = static_cast<u32>(std::snprintf(line, sizeof line, "   "));
    if (i % RAW_PER_LINE != 0 && i % RAW_GROUP == 0) line[pos++] = ' ';
    pos += static_cast<u32>(std::snprintf(line + pos, sizeof line - pos, "%02X", bytes[i]));
    // A line goes out at its eighth byte or at the end of the data. Ten bytes counting from 0
    // print as "00010203 04050607" and then "0809"; length 0 prints just the name.
    if (i % RAW_PER_LINE == RAW_PER_LINE - 1 || i + 1 == length) UART_Print(0, "%s\n", line);
  }
}

// Takes no lock of its own and follows no pointer in the record, printing addresses only.
void print_physical(const char* title, const physical_request* p) {
  UART_Print(0, "%s\n", title ? title : "");
  UART_Print(0, "Physical Request: %p\n", static_cast<const void*>(p));
  if (!p) return;
  UART_Print(0, "%s", SECTION_FW);
  field("", "originator_code", "%s (0x%X)", originator_name(p->originator_code),
        p->originator_code);
  field("", "operation_type", "%s (0x%X)", operation_name(p->operation_type), p->operation_type);
  field("", "drive", "%u", p->drive);
  field("", "parity_drive", "%u", p->parity_drive);
  field("", "sequence_count", "%u", p->sequence_count);
  field("", "unlock_count", "%u", p->unlock_count);
  field("", "stripe_operation", "%u", preq_stripe_operation(p));
  field("", "stripe", "%lld", static_cast<long long>(p->stripe));
  field("", "stripe_length", "%u", p->stripe_length);
  field("", "block", "%lld", static_cast<long long>(p->block));
  field("", "unrotated_drive_index", "%u", p->unrotated_drive_index);
  field("", "xor_multiply_count", "%u", p->xor_multiply_count);
  field("", "parity_group_number", "%u", p->parity_group_number);
  UART_Print(0, "%s%s (%p)\n", "", "wcxc_transfer_status",
             static_cast<const void*>(&p->wcxc_transfer_status));
  print_transfer_status(p->wcxc_transfer_status);
  field("", "next_request", "0x%llx", mem_ptr(p->next_request));
  field("", "sequence", "0x%llx", mem_ptr(p->sequence));

  UART_Print(0, "%s", SECTION_COMMON);
  field("", "logical", "0x%llx", mem_ptr(p->logical));
  print_raw("cdb", p->cdb, sizeof p->cdb);
  field("", "scsi_lun", "%u", p->scsi_lun);
  field("", "priority", "%s (%u)", priority_name(p->priority), p->priority);
  field("", "msix_vector", "%u", p->msix_vector);
  field("", "queue_flags", "0x%X", p->queue_flags);
  field("", "cdb_length", "%u", p->cdb_length);
  field("", "abort_on_timeout", "%u", p->abort_on_timeout);
  {
    char text[BITS_TEXT_SIZE];
    // Only bit 0 is spelled out, and without a name table it reads "Unknown bit 0"; the other bits
    // show up in the hex value alone.
    bits_text(text, p->driver_status & 1u, 1, nullptr, 0);
    field("", "driver_status", "0x%X (%s)", p->driver_status, text);
  }
  print_transfer(p->physical_transfer);

  UART_Print(0, "%s", SECTION_FW);
  field("", "elevator_down", "0x%llx", mem_ptr(p->elevator_down));
  field("", "next_stripe", "0x%llx", mem_ptr(p->next_stripe));
  field("", "next_io", "0x%llx", mem_ptr(p->next_io));
  field("", "next_free", "0x%llx", mem_ptr(p->next_free));
  field("", "prev_outst", "0x%llx", mem_ptr(p->prev_outst));
  field("", "next_outst", "0x%llx", mem_ptr(p->next_outst));
  field("", "next_complete", "0x%llx", mem_ptr(p->next_complete));
  field("", "next_recover", "0x%llx", mem_ptr(p->next_recover));
  field("", "timeout_value", "%u", p->timeout_value);
  field("", "request_type", "%u", p->request_type);
  field("", "bus_resets_occurred", "%u", p->bus_resets_occurred);
  field("", "recover_retry_count", "%u", p->recover_retry_count);
  field("", "retry_count", "%u", p->retry_count);
  field("", "reset_count", "%u", p->reset_count);
  field("", "q_type", "%u", p->q_type);
  field("", "reject_code", "%u", preq_reject_code(p));

  UART_Print(0, "%s", SECTION_COMMON);
  field("", "actual_drive", "D%03u", p->actual_drive);
  field("", "bus_id", "%u", p->bus_id);
  field("", "iop_error", "0x%X", p->iop_error);
  field("", "iop_scsi_status", "0x%X", p->iop_scsi_status);
  field("", "path", "%u", p->path);
  field("", "iop_residual", "%u", p->iop_residual);
  field("", "parity_buffer_address", "0x%llx", mem_ptr(p->parity_buffer_address));
  field("", "xor_read", "%u", p->xor_read);
  field("", "xor_rd_count", "%u", p->xor_rd_count);
  print_raw("xor_align", p->xor_align, sizeof p->xor_align);
  field("", "next_xor", "0x%llx", mem_ptr(p->next_xor));
  field("", "iop_sense_byte_0", "0x%02X", p->iop_sense_byte_0);
  field("", "iop_sense_byte_1", "0x%02X", p->iop_sense_byte_1);
  field("", "iop_sense_key", "0x%02X", p->iop_sense_key);
  print_raw("iop_info_dword", p->iop_info_dword, sizeof p->iop_info_dword);
  field("", "iop_sense_addl_length", "%u", p->iop_sense_addl_length);
  print_raw("iop_sense_reserved", p->iop_sense_reserved, sizeof p->iop_sense_reserved);
  field("", "iop_sense_code", "0x%02X", p->iop_sense_code);
  field("", "iop_sense_qual", "0x%02X", p->iop_sense_qual);
  field("", "iop_sense_fru_code", "0x%02X", p->iop_sense_fru_code);
  field("", "iop_sense_bit_pointer", "0x%02X", p->iop_sense_bit_pointer);
  field("", "iop_sense_field_pointer", "0x%02X", p->iop_sense_field_pointer);
  field("", "iop_sense_product_unique", "0x%02X", p->iop_sense_product_unique);
  print_raw("iop_sense_align", p->iop_sense_align, sizeof p->iop_sense_align);
  field("", "iop", "0x%llx", mem_ptr(p->iop));
  UART_Print(0, "PALPhyReq (%p)\n", static_cast<const void*>(&p->PALPhyReq));
  field("  ", "PALRootPtr", "0x%llx", mem_ptr(p->PALPhyReq.PALRootPtr));
  field("  ", "RequestType", "%s (%u)", request_type_name(p->PALPhyReq.RequestType),
        p->PALPhyReq.RequestType);
  field("  ", "UserCmdPtr", "0x%llx", mem_ptr(p->PALPhyReq.UserCmdPtr));
  field("  ", "Handle", "0x%lx", static_cast<unsigned long>(p->PALPhyReq.Handle));
  field("  ", "PLErr", "0x%X", p->PALPhyReq.PLErr);
  field("", "start_time", "%u", p->start_time);
}

int cli_print_physical_req(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, " Usage: show preq_struct <address of physical request>\n");
    return -1;
  }
  const u64 address = cli_runtime.aton(argv[1]);
  // aton's 0 is treated as a null pointer and gets its own message.
  if (address == 0) {
    UART_Print(0, "ptr is NULL\n");
    return -1;
  }
  // Only a record of the pool is ever read: any other address is refused, not dereferenced.
  physical_request* p = physical_request_at(address);
  if (!p) {
    UART_Print(0, "0x%llx is not a physical request\n", static_cast<unsigned long long>(address));
    return -1;
  }
  print_physical("CLI print physical", p);
  return 0;
}

int show_physical_request_pool() {
  UART_Print(0, "Physical Request Pool (size=%u)\n", PHYSICAL_POOL_SIZE);
  UART_Print(0,
             " Idx Ptr      Free LReqPtr  Drive Op P-Block  Count Rej Stat StartTicks DMAf DMAsc "
             "DMAst Callback Cb_sub   NextFree Sequence HA EE XM\n");
  if (!physical_pool_start) {
    UART_Print(0, "Allocated: %u\nFree: %u\n", 0u, 0u);
    return 0;
  }
  // Chain positions first, under the chain's own lock.
  auto* position =
      static_cast<u16*>(__mem_alloc(MEM_POOL_LPRAM, 1, PHYSICAL_POOL_SIZE * sizeof(u16)));
  // Allocated with waiting allowed, so this must come before either lock below is taken.
  if (!position) return 0;
  std::memset(position, 0, PHYSICAL_POOL_SIZE * sizeof(u16));
  {
    mem_mrv_drop unlocked;
    os_spin_guard g(&PhysicalPoolVars.physical_lock);
    u16 pos = 1;
    for (const physical_request* p = PhysicalPoolVars.free_physical_head;
         p && pos <= PHYSICAL_POOL_SIZE; p = p->next_free) {
      // Indexes by table position: if the chain starts with records 5 and 2, position[5] is 1 and
      // position[2] is 2. Entries left at 0 are allocated.
      position[p - physical_pool_start] = pos++;
    }
  }
  u32 allocated = 0;
  u32 free = 0;
  {
    mrv_guard g;
    for (u32 i = 0; i < PHYSICAL_POOL_SIZE; ++i) {
      // A break ends the table early, so the totals below then cover only the rows visited.
      if (cli_runtime.cli_check_break_requested()) break;
      const physical_request& p = physical_pool_start[i];
      // Untouched records are in neither total, so "Free" can be lower than
      // physical_requests_available.
      if (never_used(p)) continue;
      // Uses the snapshot taken above, not the live chain, which may have moved on since its lock
      // was released.
      if (position[i]) {
        ++free;
      } else {
        ++allocated;
      }
      const struct wcxc_transfer_status& t = p.wcxc_transfer_status;
      UART_Print(
          0,
          "%4u %08llx %4u %08llx D%03u  %02X %08X %04X  %02X  %02X   %08X   %04X %04X  %04X  "
          "%08llx %08llx %08llx %08llx %-2u %-2u %02X\n",
          i, mem_ptr(&p), position[i], mem_ptr(p.logical), p.actual_drive, p.cdb[0],
          static_cast<u32>(p.block), p.block_count & 0xFFFF, preq_reject_code(&p), p.driver_status,
          p.start_time, t.flags, t.sequence_count, t.status,
          mem_ptr(reinterpret_cast<const void*>(t.callback)),
          mem_ptr(reinterpret_cast<const void*>(t.callback_sub)), mem_ptr(p.next_free),
          mem_ptr(p.sequence), p.physical_transfer.host_sg_flags != 0 ? 1u : 0u,
          p.physical_transfer.ee_word & PREQ_TRANSFER_EE, p.xor_multiply_count);
    }
  }
  // Released once the guard's scope has ended, as the array is no longer read.
  __mem_free(MEM_POOL_LPRAM, position);
  UART_Print(0, "Allocated: %u\nFree: %u\n", allocated, free);
  return 0;
}

// Nothing to build: the PAL part of a request, PALPhyReq, is a member of physical_request and
// comes with the pool's records.
void init_pal_request_pool() {}

// XRRAM: the transfer-buffer heap.
#include "firmware/runtime/xrram.h"
#include "firmware/runtime/mem_block.h"

#include <algorithm>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/runtime/malloc_log.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/utils.h"
#include "interface/lock_ranks.h"

u8* xrram_start_address = nullptr;
u8* xrram_end_address = nullptr;
u32 xrram_size_in_bytes = 0;
u32 xrram_size_in_sectors = 0;
u32 xrram_num_descriptors = 0;
u32 xrram_max_alloc_size_in_sectors = 0;
mem_block_desc* XRRAM_FirstDesc = nullptr;
mem_block_desc* XRRAM_FreeBuf = nullptr;
mem_block_desc* XRRAM_FreeDesc = nullptr;
mem_stall_fifo XRRAM_Stall = {};
os_spinlock XRRAM_Lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_XRRAM);
void* XRRAM_Owner = nullptr;
u32 alloc_xrram_stall_count = 0;

namespace {

void give_spare(mem_block_desc* d) { mem_desc_give(&XRRAM_FreeDesc, d); }

// Inserts a released block by address, merging with the neighbours it touches. Answers the size
// of the free block it ends up in.
u32 insert_free_locked(mem_block_desc* d) {
  mem_block_desc* prev = nullptr;
  mem_block_desc* cur = XRRAM_FreeBuf;
  while (cur && cur->end_addr <= d->start_addr) {
    prev = cur;
    cur = cur->next_free;
  }
  const bool joins_next = cur && d->end_addr == cur->start_addr;
  const bool joins_prev = prev && prev->end_addr == d->start_addr;
  if (joins_next && joins_prev) {
    prev->end_addr = cur->end_addr;
    prev->size += d->size + cur->size;
    prev->next_free = cur->next_free;
    give_spare(cur);
    give_spare(d);
    return prev->size;
  }
  if (joins_next) {
    cur->start_addr = d->start_addr;
    cur->size += d->size;
    give_spare(d);
    return cur->size;
  }
  if (joins_prev) {
    prev->end_addr = d->end_addr;
    prev->size += d->size;
    give_spare(d);
    return prev->size;
  }
  d->next_free = cur;
  if (prev) {
    prev->next_free = d;
  } else {
    XRRAM_FreeBuf = d;
  }
  return d->size;
}

enum class xrram_wait { yes, no };

void* xrram_alloc(u32 sectors, mem_block_desc** out_desc, u32 free_count, xrram_wait wait) {
  if (sectors == 0) {
    MEM_LOCKUP(LU_XRRAM_INVALID_XFER_SIZE);
    return nullptr;
  }
  const u64 bytes64 = static_cast<u64>(sectors) * XRRAM_SECTOR_SIZE;
  if (!XRRAM_FirstDesc || bytes64 > xrram_size_in_bytes) {
    // Larger than the whole region: waiting would park the caller for ever.
    if (wait == xrram_wait::yes)
      sob_alert("XRRAM_Alloc: %u sectors can never be served\n", sectors);
    return nullptr;
  }
  const u32 bytes = static_cast<u32>(bytes64);
  mem_mrv_drop unlocked;
  u32 task_id = TASK_ID_NONE;
  bool looked_up = false;
  bool waited = false;
  for (;;) {
    mem_block_desc* d;
    u32 wake = TASK_ID_NONE;
    {
      os_spin_guard g(&XRRAM_Lock);
      d = mem_first_fit(&XRRAM_FreeBuf, &XRRAM_FreeDesc, bytes);
      if (d) {
        d->free_count = free_count;
        if (waited && !mem_stall_empty(XRRAM_Stall) &&
            mem_largest_free(XRRAM_FreeBuf) >= mem_stall_oldest_bytes(XRRAM_Stall)) {
          // What is left may serve the next waiter, which no free would wake otherwise.
          wake = mem_stall_pop(XRRAM_Stall);
        }
      } else if (wait == xrram_wait::yes) {
        if (!looked_up) {
          task_id = current_task_id();
          looked_up = true;
        }
        mem_stall_push(XRRAM_Stall, task_id, bytes);
        ++alloc_xrram_stall_count;
      }
    }
    if (d) {
      wake_suspended_task(wake);
      if (out_desc) *out_desc = d;
      if (malloc_log_enabled != 0)
        cli_runtime.log_malloc(MALLOC_LOG_ALLOC, MEM_POOL_XRRAM, bytes, 0, d->start_addr);
      return d->start_addr;
    }
    if (wait == xrram_wait::no) return nullptr;
    bkgnd_runtime.mem_stall_rebuild_check(task_id);
    if (!mem_stall_suspend()) return nullptr;
    waited = true;
  }
}

// What show_xrram_pool works from: a copy of the table taken under XRRAM_Lock, so that the
// checks and the listing see one consistent state without holding the lock while printing.
struct xrram_snapshot {
  mem_block_desc* table = nullptr;  // copy
  u8* on_spare = nullptr;
  u8* on_free = nullptr;
  mem_block_desc* live_free_buf = nullptr;
  mem_block_desc* live_free_desc = nullptr;
  bool list_error = false;
};

u32 index_of(const mem_block_desc* d) {
  const auto i = d - XRRAM_FirstDesc;
  return d >= XRRAM_FirstDesc && i < static_cast<std::ptrdiff_t>(xrram_num_descriptors)
             ? static_cast<u32>(i)
             : xrram_num_descriptors;
}

bool take_snapshot(xrram_snapshot& s) {
  const u32 n = xrram_num_descriptors;
  s.table =
      static_cast<mem_block_desc*>(__mem_alloc(MEM_POOL_LPRAM, 1, n * sizeof(mem_block_desc)));
  s.on_spare = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, n));
  s.on_free = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, n));
  if (!s.table || !s.on_spare || !s.on_free) return false;
  std::memset(s.on_spare, 0, n);
  std::memset(s.on_free, 0, n);
  mem_mrv_drop unlocked;
  os_spin_guard g(&XRRAM_Lock);
  std::memcpy(s.table, XRRAM_FirstDesc, n * sizeof(mem_block_desc));
  s.live_free_buf = XRRAM_FreeBuf;
  s.live_free_desc = XRRAM_FreeDesc;
  // Both lists must end within the table's size; a longer walk is a loop.
  u32 steps = 0;
  for (mem_block_desc* d = XRRAM_FreeDesc; d; d = d->next_free) {
    const u32 i = index_of(d);
    if (i == n || ++steps > n || s.on_spare[i]) {
      s.list_error = true;
      break;
    }
    s.on_spare[i] = 1;
  }
  steps = 0;
  for (mem_block_desc* d = XRRAM_FreeBuf; d; d = d->next_free) {
    const u32 i = index_of(d);
    if (i == n || ++steps > n || s.on_free[i]) {
      s.list_error = true;
      break;
    }
    s.on_free[i] = 1;
    const mem_block_desc* next = d->next_free;
    if (next && !(d->end_addr < next->start_addr)) {
      sob_error(
          "***XRRAM free bufs desc1 (%p - %p/%p) and desc2 (%p - %p/%p) are not sorted properly\n",
          static_cast<void*>(d), static_cast<void*>(d->start_addr), static_cast<void*>(d->end_addr),
          static_cast<const void*>(next), static_cast<void*>(next->start_addr),
          static_cast<void*>(next->end_addr));
      s.list_error = true;
    }
  }
  return true;
}

void drop_snapshot(xrram_snapshot& s) {
  __mem_free(MEM_POOL_LPRAM, s.table);
  __mem_free(MEM_POOL_LPRAM, s.on_spare);
  __mem_free(MEM_POOL_LPRAM, s.on_free);
}

mem_block_desc* live(u32 i) { return XRRAM_FirstDesc + i; }

bool overlaps(const mem_block_desc& a, const mem_block_desc& b) {
  return a.start_addr < b.end_addr && b.start_addr < a.end_addr;
}

// The checks of every descriptor; answers the number of inconsistencies.
u32 check_snapshot(const xrram_snapshot& s, u64* free_bytes, u32* free_desc, u64* busy_bytes,
                   u32* busy_desc) {
  const u32 n = xrram_num_descriptors;
  u32 errors = s.list_error ? 1 : 0;
  // Free blocks in address order, for the overlap search.
  u32* free_index = static_cast<u32*>(__mem_alloc(MEM_POOL_LPRAM, 1, n * sizeof(u32)));
  u32 free_n = 0;
  for (u32 i = 0; i < n; ++i) {
    if (s.on_free[i]) free_index[free_n++] = i;
  }
  std::sort(free_index, free_index + free_n,
            [&](u32 a, u32 b) { return s.table[a].start_addr < s.table[b].start_addr; });
  for (u32 i = 0; i < n; ++i) {
    const mem_block_desc& d = s.table[i];
    if (s.on_spare[i]) {
      if (d.free_count != 0) {
        sob_error("***XRRAM desc %p is unused but free_count!=0\n", static_cast<void*>(live(i)));
        ++errors;
      }
      continue;
    }
    if (d.end_addr != d.start_addr + d.size) {
      sob_error("***XRRAM desc %p inconsistent end_addr!\n", static_cast<void*>(live(i)));
      ++errors;
    }
    if (s.on_free[i]) {
      if (d.free_count != 0) {
        sob_error("***XRRAM desc %p on Free Buffer pool but free_count!=0\n",
                  static_cast<void*>(live(i)));
        ++errors;
      }
      *free_bytes += d.size;
      ++*free_desc;
      continue;
    }
    *busy_bytes += d.size;
    ++*busy_desc;
    // The first free block that ends above this block's start is the only one that can overlap
    // it first; keep looking while free blocks still start below its end.
    const u32* it = std::upper_bound(free_index, free_index + free_n, d.start_addr,
                                     [&](u8* addr, u32 f) { return addr < s.table[f].end_addr; });
    for (; it != free_index + free_n && s.table[*it].start_addr < d.end_addr; ++it) {
      if (overlaps(s.table[*it], d)) {
        sob_error("***XRRAM free buf (desc %p) overlaps busy buf (desc %p)\n",
                  static_cast<void*>(live(*it)), static_cast<void*>(live(i)));
        ++errors;
      }
    }
  }
  __mem_free(MEM_POOL_LPRAM, free_index);
  if (s.list_error) sob_error("***XRRAM pool error; circular list or not properly sorted\n");
  return errors;
}

// Free and busy blocks must add up to the region.
u32 check_total(u64 free_bytes, u64 busy_bytes) {
  if (free_bytes + busy_bytes == xrram_size_in_bytes) return 0;
  sob_error("***XRRAM pool error; original size was %u bytes (%u sectors)\n", xrram_size_in_bytes,
            xrram_size_in_sectors);
  return 1;
}

u32 pct_of(u64 part, u64 whole) { return whole ? static_cast<u32>(part * PERCENT / whole) : 0; }

}  // namespace

void set_xrram_start_address(void* address) { xrram_start_address = static_cast<u8*>(address); }

void set_xrram_size_in_bytes(u32 bytes) {
  const u64 rounded =
      (static_cast<u64>(bytes) + XRRAM_SECTOR_SIZE - 1) / XRRAM_SECTOR_SIZE * XRRAM_SECTOR_SIZE;
  xrram_size_in_bytes = static_cast<u32>(std::min<u64>(rounded, 0xFFFFFE00u));
  xrram_size_in_sectors = xrram_size_in_bytes / XRRAM_SECTOR_SIZE;
  xrram_num_descriptors = xrram_size_in_sectors / XRRAM_SECTORS_PER_DESC;
  xrram_max_alloc_size_in_sectors = xrram_size_in_sectors / XRRAM_SECTORS_PER_DESC;
  xrram_end_address = xrram_start_address + xrram_size_in_bytes;
}

void XRRAM_Init() {
  auto* table = static_cast<mem_block_desc*>(__mem_alloc(
      MEM_POOL_LPRAM, 0, xrram_num_descriptors * static_cast<u32>(sizeof(mem_block_desc))));
  if (!table) {
    MEM_LOCKUP(LU_XRRAM_DESCRIPTORS_UNAVAILABLE);
    return;
  }
  const u32 n = xrram_num_descriptors;
  std::memset(table, 0, n * sizeof(mem_block_desc));
  OS_InitializeSpinLock(&XRRAM_Lock);
  os_spin_guard g(&XRRAM_Lock);
  XRRAM_Stall = {};
  XRRAM_FreeDesc = mem_desc_chain(table, n);
  mem_block_desc* first = mem_desc_take(&XRRAM_FreeDesc);
  first->start_addr = xrram_start_address;
  first->size = xrram_size_in_bytes;
  first->end_addr = xrram_start_address + xrram_size_in_bytes;
  first->next_free = nullptr;
  first->free_count = 0;
  XRRAM_FreeBuf = first;
  XRRAM_FirstDesc = table;
}

void xrram_forget() {
  XRRAM_FirstDesc = nullptr;
  XRRAM_FreeBuf = nullptr;
  XRRAM_FreeDesc = nullptr;
  XRRAM_Stall = {};
  XRRAM_Owner = nullptr;
  alloc_xrram_stall_count = 0;
}

void* XRRAM_Alloc(u32 sectors, mem_block_desc** out_desc, u32 free_count) {
  return xrram_alloc(sectors, out_desc, free_count, xrram_wait::yes);
}

void* XRRAM_Alloc_No_Wait(u32 sectors, mem_block_desc** out_desc, u32 free_count) {
  return xrram_alloc(sectors, out_desc, free_count, xrram_wait::no);
}

void XRRAM_Free(mem_block_desc* desc) {
  if (!desc) return;
  mem_mrv_drop unlocked;
  u32 wake = TASK_ID_NONE;
  u32 size = 0;
  void* start = nullptr;
  bool zero = false;
  bool released = false;
  {
    os_spin_guard g(&XRRAM_Lock);
    if (desc->free_count == 0) {
      zero = true;
    } else if (--desc->free_count == 0) {
      released = true;
      size = desc->size;
      start = desc->start_addr;
      const u32 merged = insert_free_locked(desc);
      if (!mem_stall_empty(XRRAM_Stall) && merged >= mem_stall_oldest_bytes(XRRAM_Stall)) {
        wake = mem_stall_pop(XRRAM_Stall);
      }
    }
  }
  if (zero) {
    MEM_LOCKUP(LU_XRRAM_ZERO_FREE_COUNT);
    return;
  }
  if (released && malloc_log_enabled != 0)
    cli_runtime.log_malloc(MALLOC_LOG_FREE, MEM_POOL_XRRAM, size, 0, start);
  wake_suspended_task(wake);
}

u32 XRRAM_Avail() {
  if (!XRRAM_FirstDesc) return 0;
  mem_mrv_drop unlocked;
  os_spin_guard g(&XRRAM_Lock);
  return static_cast<u32>(mem_total_free(XRRAM_FreeBuf) / XRRAM_SECTOR_SIZE);
}

u32 XRRAM_Largest() {
  if (!XRRAM_FirstDesc) return 0;
  mem_mrv_drop unlocked;
  os_spin_guard g(&XRRAM_Lock);
  return mem_largest_free(XRRAM_FreeBuf) / XRRAM_SECTOR_SIZE;
}

void XRRAM_Info() {
  const u64 size = xrram_size_in_bytes;
  const u64 avail = static_cast<u64>(XRRAM_Avail()) * XRRAM_SECTOR_SIZE;
  const u64 largest = static_cast<u64>(XRRAM_Largest()) * XRRAM_SECTOR_SIZE;
  const u64 used = size - avail;
  const u32 pct = pct_of(used, size);
  UART_Print(0, "XRRAM %10u %10u %10u  %3u%% largest=%10u (bytes)\n", static_cast<u32>(size),
             static_cast<u32>(used), static_cast<u32>(avail), pct, static_cast<u32>(largest));
  UART_Print(0, "XRRAM %10u %10u %10u  %3u%% largest=%10u (sectors)\n",
             static_cast<u32>(size / XRRAM_SECTOR_SIZE), static_cast<u32>(used / XRRAM_SECTOR_SIZE),
             static_cast<u32>(avail / XRRAM_SECTOR_SIZE), pct,
             static_cast<u32>(largest / XRRAM_SECTOR_SIZE));
}

u32 xrram_check_pool() {
  if (!XRRAM_FirstDesc) return 0;
  xrram_snapshot s;
  if (!take_snapshot(s)) {
    drop_snapshot(s);
    return 0;
  }
  u64 free_bytes = 0, busy_bytes = 0;
  u32 free_desc = 0, busy_desc = 0;
  u32 errors = check_snapshot(s, &free_bytes, &free_desc, &busy_bytes, &busy_desc);
  drop_snapshot(s);
  errors += check_total(free_bytes, busy_bytes);
  return errors;
}

int show_xrram_pool(u32 argument_given, u32 argument) {
  if (!XRRAM_FirstDesc) {
    UART_Print(0, "XRRAM pool not allocated\n");
    return -1;
  }
  u32 select = XRRAM_SHOW_FREE | XRRAM_SHOW_ALLOCATED;
  bool spares = true;
  if (argument_given) {
    select = argument;
    spares = false;
    if (select & XRRAM_SHOW_FREE) UART_Print(0, "Show free slots\n");
    if (select & XRRAM_SHOW_ALLOCATED) UART_Print(0, "Show allocated slots\n");
  }
  xrram_snapshot s;
  if (!take_snapshot(s)) {
    drop_snapshot(s);
    return 0;
  }
  UART_Print(0, "XRRAM_Owner=0x%llx\n", mem_ptr(XRRAM_Owner));
  UART_Print(0, "XRRAM_FreeDesc=0x%llx\n", mem_ptr(s.live_free_desc));
  UART_Print(0, "XRRAM_FreeBuf=0x%llx\n", mem_ptr(s.live_free_buf));
  u64 free_bytes = 0, busy_bytes = 0;
  u32 free_desc = 0, busy_desc = 0;
  check_snapshot(s, &free_bytes, &free_desc, &busy_bytes, &busy_desc);

  UART_Print(0, "XRRAM Pool\n");
  UART_Print(0,
             " Index   Desc_Ptr   Start_Addr End_Addr   Size(Bytes) Next_Free  Free_Count "
             "Free_Desc? Free_Buf?\n");
  for (u32 i = 0; i < xrram_num_descriptors; ++i) {
    const mem_block_desc& d = s.table[i];
    const bool listed = s.on_spare[i]  ? spares
                        : s.on_free[i] ? (select & XRRAM_SHOW_FREE) != 0
                                       : (select & XRRAM_SHOW_ALLOCATED) != 0;
    if (!listed) continue;
    if (cli_runtime.cli_check_break_requested()) {
      UART_Print(0, "Output stopped at desc index %u (desc=%p)\n", i, static_cast<void*>(live(i)));
      drop_snapshot(s);
      return 0;
    }
    UART_Print(0, "%8u 0x%08llx 0x%08llx 0x%08llx 0x%08X  0x%08llx %10u %10u %9u\n", i,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(live(i))),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d.start_addr)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d.end_addr)), d.size,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(d.next_free)),
               d.free_count, static_cast<u32>(s.on_spare[i]), static_cast<u32>(s.on_free[i]));
  }
  drop_snapshot(s);
  const u64 total_bytes = free_bytes + busy_bytes;
  UART_Print(0, "Total free XRRAM: %10u bytes, %8u sect, %u desc\n", static_cast<u32>(free_bytes),
             static_cast<u32>(free_bytes / XRRAM_SECTOR_SIZE), free_desc);
  UART_Print(0, "Total busy XRRAM: %10u bytes, %8u sect, %u desc\n", static_cast<u32>(busy_bytes),
             static_cast<u32>(busy_bytes / XRRAM_SECTOR_SIZE), busy_desc);
  UART_Print(0, "Total XRRAM pool: %10u bytes, %8u sect, %u desc\n", static_cast<u32>(total_bytes),
             static_cast<u32>(total_bytes / XRRAM_SECTOR_SIZE), free_desc + busy_desc);
  check_total(free_bytes, busy_bytes);
  return 0;
}

u32 get_xrram_sector_size_in_bytes() { return XRRAM_SECTOR_SIZE; }
u32 get_xrram_size_in_sectors() { return xrram_size_in_sectors; }
u32 get_xrram_size_in_bytes() { return xrram_size_in_bytes; }
void* get_xrram_start_address() { return xrram_start_address; }
void* get_xrram_end_address() { return xrram_end_address; }
u32 get_xrram_max_alloc_size_in_sectors() { return xrram_max_alloc_size_in_sectors; }

// The memory entry points over LPRAM and SHRAM, start-up of the managers and request pools, and
// the statistics of every pool.
#include "firmware/runtime/mem_manager.h"

#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/runtime/malloc_log.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/shram.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/utils.h"
#include "firmware/runtime/xrram.h"

// Routes allocation and release to the LPRAM byte pool or the SHRAM heap, and gathers the figures
// of every pool for the summary. MEM_Init must run first to build both heaps and the request
// pools; after that __mem_alloc and __mem_free are the common path, with the aligned and PAL
// variants layered on top of them. LPRAM work goes through mem_mrv_drop, so a caller may arrive
// holding mrv_lock. An allocation must be released through the matching call with the same pool
// number, because the block carries no pool mark that is checked here.
lpram_defer_vars LpramDeferVars = {};
// Always filled by bring-up.
ZORVA_OPS_TABLE io_runtime_ops io_runtime = {};
// Zero-initialised as "MEM_LPRAM", so that allocations made before MEM_Init (console
// registrations of stage one) are served too.
os_byte_pool System_Memory = {0, "MEM_LPRAM", nullptr, 0};
// Counts failed LPRAM tries, not callers: a waiter that fails three times before it succeeds adds
// 3.
u32 alloc_mem_stall_count = 0;

namespace {

constexpr u32 PAL_MEM_LPRAM = 0;
constexpr u32 PAL_MEM_SHRAM = 1;
constexpr u32 ALIGN_LINK_SIZE = 8;  // the raw address just below an aligned block

void* lpram_try(u32 size) {
  // Lives until the return, so the byte pool is entered without mrv_lock and the caller has it
  // back afterwards.
  mem_mrv_drop unlocked;
  void* p = nullptr;
  return OS_byte_allocate(&System_Memory, &p, size) == OS_SUCCESS ? p : nullptr;
}

// v & (v - 1) clears the lowest set bit: 16 & 15 is 0, so 16 passes, while 24 & 23 leaves 16 and
// fails. Zero needs its own test because it would pass the mask.
bool is_power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

u32 MEM_Init(void* first_free) {
  UART_Print(0, "Initializing memory (FirstAvailMem=0x%08llx)...\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(first_free)));
  // LPRAM has to exist before the request pools, since the physical pool takes its whole table
  // from it.
  const u32 r = OS_byte_pool_create(&System_Memory, "MEM_LPRAM", first_free, LPRAM_SIZE);
  if (r != OS_SUCCESS) return r;
  SHRAM_Init();
  // A lockup comes back only at module removal: nothing more is built then.
  if (init_physical_request_pool() < 0) {
    MEM_LOCKUP(LU_MEM_PHYSICAL_POOL_UNAVAILABLE);
    return LU_MEM_PHYSICAL_POOL_UNAVAILABLE;
  }
  if (init_logical_request_pool() < 0) {
    MEM_LOCKUP(LU_MEM_LOGICAL_POOL_UNAVAILABLE);
    return LU_MEM_LOGICAL_POOL_UNAVAILABLE;
  }
  mem_cli_init();
  return 0;
}

void* __mem_alloc(u32 pool, u32 wait, u32 size) {
  if (size == 0) {
    UART_Print(0, "FAILED: malloc(0) from 0x%X\n", 0u);
    MEM_LOCKUP(LU_MEM_BAD_ADDR);
    return nullptr;
  }
  void* p = nullptr;
  // The wait argument plays no part for SHRAM; only the LPRAM loop below looks at it.
  if (pool == MEM_POOL_SHRAM) {
    p = SHRAM_Alloc(size);
  } else {
    for (;;) {
      p = lpram_try(size);
      if (p) break;
      ++alloc_mem_stall_count;
      if (wait == 0) return nullptr;
      // Once start-up is complete a waiter sleeps between tries, which lets other tasks run and
      // give memory back.
      if (startup_complete.load() != 0) OS_sleep(1);  // drops mrv_lock while it sleeps
    }
  }
  if (p && malloc_log_enabled != 0) cli_runtime.log_malloc(MALLOC_LOG_ALLOC, pool, size, 0, p);
  return p;
}

void __mem_free(u32 pool, void* block) {
  if (!block) return;
  // The size is read and logged before the release, while the block's header still belongs to the
  // caller.
  if (malloc_log_enabled != 0)
    cli_runtime.log_malloc(MALLOC_LOG_FREE, pool, mem_block_size(pool, block), 0, block);
  if (pool == MEM_POOL_SHRAM) {
    SHRAM_Free(block);
    return;
  }
  u32 r;
  {
    mem_mrv_drop unlocked;
    r = OS_byte_free(block);
  }
  if (r != OS_SUCCESS) MEM_LOCKUP(LU_MEM_BAD_ADDR);
}

u32 mem_block_size(u32 pool, const void* block) {
  if (!block) return 0;
  if (pool == MEM_POOL_SHRAM) return shram_block_size(block);
  // The byte pool keeps its header directly below the address it hands out. Any pool number other
  // than SHRAM is read this way.
  const auto* h = reinterpret_cast<const byte_pool_header*>(static_cast<const u8*>(block) -
                                                            BYTE_POOL_HEADER_SIZE);
  return h->node.size;
}

void* mem_alloc_aligned(u32 pool, u32 wait, u32 size, u32 alignment) {
  // A bad alignment is logged and replaced by 8 rather than refused, so the caller still gets a
  // block.
  if (alignment < MEM_ALIGN_MIN || !is_power_of_two(alignment)) {
    sob_info("mem_alloc_aligned: Wrong alignment requested size=0x%x, align=0x%x, pool=%u\n", size,
             alignment, pool);
    alignment = MEM_ALIGN_MIN;
  }
  // Summed in 64 bits so that a huge size is refused instead of wrapping to a small one. The extra
  // alignment + 8 bytes just cover the worst case: size 100 with alignment 64 asks for 172, and a
  // raw block at 0x1038 gives 0x1080, whose 100 bytes end at 0x10E4, exactly the raw end.
  const u64 raw_size = static_cast<u64>(size) + alignment + ALIGN_LINK_SIZE;
  if (raw_size > 0xFFFFFFFFull) return nullptr;
  u8* raw = static_cast<u8*>(__mem_alloc(pool, wait, static_cast<u32>(raw_size)));
  if (!raw) return nullptr;
  const uintptr_t above = reinterpret_cast<uintptr_t>(raw) + ALIGN_LINK_SIZE;
  // Strictly above raw + 8, so the link always fits below the result.
  u8* aligned = raw + ((above / alignment + 1) * alignment - reinterpret_cast<uintptr_t>(raw));
  std::memcpy(aligned - ALIGN_LINK_SIZE, &raw, sizeof raw);
  return aligned;
}

void mem_free_aligned(u32 pool, void* block) {
  if (!block) return;
  void* raw;
  // Reads back the raw address stored by mem_alloc_aligned, so a block from plain __mem_alloc must
  // not come here.
  std::memcpy(&raw, static_cast<u8*>(block) - ALIGN_LINK_SIZE, sizeof raw);
  __mem_free(pool, raw);
}

void* PAL_CO_AllocMemory(u8 type, u32 size) {
  // LPRAM requests of the PAL do not wait: an exhausted pool gives null at once.
  if (type == PAL_MEM_LPRAM) return __mem_alloc(MEM_POOL_LPRAM, 0, size);
  if (type == PAL_MEM_SHRAM) return __mem_alloc(MEM_POOL_SHRAM, 1, size);
  return nullptr;
}

void PAL_CO_FreeMemory(u8 type, void* block) {
  // The PAL type doubles as the pool number, 0 for LPRAM and 1 for SHRAM. Other types are ignored.
  if (type == PAL_MEM_LPRAM || type == PAL_MEM_SHRAM) __mem_free(type, block);
}

void* PAL_CO_MemConvert(void* address) { return address; }

void MEM_Defrag() {}

u32 MEM_Avail(u32 pool) {
  if (pool == MEM_POOL_SHRAM) return SHRAM_Avail();
  if (pool == MEM_POOL_XRRAM) return XRRAM_Avail();
  return 0;
}

u32 MEM_Largest(u32 pool) {
  if (pool == MEM_POOL_SHRAM) return SHRAM_Avail();
  if (pool == MEM_POOL_XRRAM) return XRRAM_Largest();
  return 0;
}

void get_mem_info(mem_info_record* record, u32 pool) {
  if (!record) return;
  *record = {};
  switch (pool) {
    case MEM_POOL_SHRAM:
      record->total = SHRAM_Avail();
      break;
    case MEM_POOL_XRRAM:
      record->total = get_xrram_size_in_sectors();
      record->available = XRRAM_Avail();
      record->largest = XRRAM_Largest();
      break;
    case MEM_POOL_LREQS:
      record->total = LOGICAL_POOL_SIZE;
      record->available = logical_requests_available();
      break;
    case MEM_POOL_PREQS:
      record->total = PHYSICAL_POOL_SIZE;
      record->available = physical_requests_available();
      break;
    default:
      break;
  }
}

void MEM_Info() {
  struct row {
    u32 id;
    const char* name;
  };
  static constexpr row rows[] = {{MEM_POOL_LPRAM, "LPRAM"},
                                 {MEM_POOL_SHRAM, "SHRAM"},
                                 {MEM_POOL_XRRAM, "XRRAM"},
                                 {MEM_POOL_LREQS, "LREQS"},
                                 {MEM_POOL_PREQS, "PREQS"}};
  UART_Print(0, "***** Memory Pool Information *****\n");
  UART_Print(0, "Pool         Size       Used      Avail Used%%\n");
  UART_Print(0, "----- ----------- ---------- ---------- -----\n");
  for (const row& r : rows) {
    mem_info_record m;
    get_mem_info(&m, r.id);
    const u32 used = m.total - m.available;
    // Widened before the multiplication so a large pool cannot overflow 32 bits; a pool with total
    // 0 shows 0 percent instead of dividing by zero.
    const u32 pct = m.total ? static_cast<u32>(static_cast<u64>(used) * PERCENT / m.total) : 0;
    UART_Print(0, "%s  %10u %10u %10u  %3u%%, ", r.name, m.total, used, m.available, pct);
    if (r.id == MEM_POOL_XRRAM) {
      UART_Print(0, "largest=%u (sectors)\n", m.largest);
    } else {
      UART_Print(0, "frags=%u\n", m.largest);
    }
  }
  void* head;
  {
    // Only the head pointer is copied under the lock; printing happens after it is released.
    mrv_guard g;
    head = LpramDeferVars.deferred_free_lpram_head;
  }
  UART_Print(0, "deferred_free_lpram_head = 0x%llx\n", mem_ptr(head));
  UART_Print(0, "\n");
}

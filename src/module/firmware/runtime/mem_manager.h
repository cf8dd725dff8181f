// The firmware's memory managers: the byte pool "MEM_LPRAM" (pool 0), the shared-memory heap
// SHRAM (pool 1), their entry points and the statistics of every pool (LPRAM, SHRAM, XRRAM and
// the two request pools).
//
// Locking: every allocator may be entered with mrv_lock held; it drops it while it works or waits
// and takes it again before returning (LPRAM only while OS_started). The pool spinlocks are taken
// after mrv_lock is dropped, never together, never across a wait.
#pragma once

#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/ops_table.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

// Statistics rows, in the order of the summary.
inline constexpr u32 MEM_POOL_SRAM = 2;   // not present: zeros
inline constexpr u32 MEM_POOL_XRRAM = 3;  // counted in sectors
inline constexpr u32 MEM_POOL_LREQS = 4;
inline constexpr u32 MEM_POOL_PREQS = 5;

inline constexpr u32 LPRAM_SIZE = 0x3000000;        // 48 MiB
inline constexpr u32 SHRAM_HANDOVER_SIZE = 0x1000;  // start-up hand-over area before SHRAM
inline constexpr u32 SHRAM_SIZE = 0x7FF000;         // 8 MiB less the hand-over area
inline constexpr u32 SHRAM_NUM_DESCRIPTORS = 4096;
inline constexpr u32 CONTROLLER_MEM_XRRAM_OFFSET = 0x800000;  // XRRAM follows the first 8 MiB

inline constexpr u32 MEM_ALIGN_MIN = 8;

struct mem_info_record {
  u32 total;
  u32 available;
  u32 largest;
};
static_assert(sizeof(mem_info_record) == 12);

// LPRAM buffers released where LPRAM must not be entered (interrupt context, a foreign thread):
// the completion task frees them later (io/lpram_defer.h). The list belongs to the byte pool, so
// the memory summary can show it.
struct lpram_defer_vars {
  // Locking: mrv_lock guards both fields.
  void* deferred_free_lpram_head;  // each buffer's first word links to the next
  u8 deferred_free_lpram_pending;  // 1 while a completion-task wake-up for the list is posted
};
extern lpram_defer_vars LpramDeferVars;

extern os_byte_pool System_Memory;
extern u32 alloc_mem_stall_count;
// Base of the controller memory region (start-up sets it from the HAL's memory information).
extern u8* SHRAM_START;

// Creates LPRAM, SHRAM and both request pools and registers their console commands.
[[nodiscard]] u32 MEM_Init(void* first_free);

void* mem_alloc_aligned(u32 pool, u32 wait, u32 size, u32 alignment);
void mem_free_aligned(u32 pool, void* block);

void* PAL_CO_AllocMemory(u8 type, u32 size);
void PAL_CO_FreeMemory(u8 type, void* block);
void* PAL_CO_MemConvert(void* address);

void MEM_Defrag();
u32 MEM_Avail(u32 pool);
u32 MEM_Largest(u32 pool);
void get_mem_info(mem_info_record* record, u32 pool);
void MEM_Info();

// SHRAM (reached through the entry points above).
u32 SHRAM_Init();
void* SHRAM_Alloc(u32 size);
void SHRAM_Free(void* block);
u32 SHRAM_Avail();
void SHRAM_Info();

// The size the pool records for a block (used by the allocation log).
u32 mem_block_size(u32 pool, const void* block);

// Pushes the buffer on the LPRAM deferral list (its first word links to the previous head). When
// the list was empty and no flush is pending, marks one pending and sets event 4 of the completion
// task. The I/O engine defines it (io/lpram_defer.cpp), as its completion task frees the list;
// the request pools call it through `io_runtime`, which bring-up always fills (locking of the
// table: see runtime/ops_table.h).
void queue_free_lpram(void* buffer);
struct io_runtime_ops {
  void (*queue_free_lpram)(void* buffer);
};
extern io_runtime_ops io_runtime;

// Registers the pool and memory console commands (MEM_Init does it once the pools exist).
void mem_cli_init();

// Lockup codes raised by the memory managers and request pools.
inline constexpr u32 LU_MEM_BAD_ADDR = 0xA2;                   // 162
inline constexpr u32 LU_MEM_ALLOC_PHYSICAL_STARTUP = 0xA3;     // 163
inline constexpr u32 LU_MEM_PHYSICAL_POOL_UNAVAILABLE = 0xA4;  // 164
inline constexpr u32 LU_MEM_LOGICAL_POOL_UNAVAILABLE = 0xA5;   // 165
inline constexpr u32 LU_XRRAM_DESCRIPTORS_UNAVAILABLE =
    0xBF;                                                // 191 (the code table names it otherwise)
inline constexpr u32 LU_MEM_ZLPALLOC_FAILED = 0xCB;      // 203
inline constexpr u32 LU_XRRAM_ZERO_FREE_COUNT = 0xE0;    // 224
inline constexpr u32 LU_XRRAM_INVALID_XFER_SIZE = 0xE1;  // 225

#define MEM_LOCKUP(code) HAL_LockUp((code), 0, nullptr, __func__, __FILE__, __LINE__)

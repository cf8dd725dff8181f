// SHRAM: the shared-memory heap, first fit over an unordered free list, in bytes. Every
// allocation waits until it can be served.
#include "firmware/runtime/shram.h"

#include <cstring>

#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/tasks.h"
#include "interface/lock_ranks.h"

u8* SHRAM_START = nullptr;
mem_block_desc* SHRAM_Desc = nullptr;
mem_block_desc* SHRAM_FreeBuf = nullptr;
mem_block_desc* SHRAM_FreeDesc = nullptr;
mem_stall_fifo SHRAM_Stall = {};
os_spinlock SHRAM_Lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_SHRAM);

namespace {

constexpr u32 SHRAM_GRAIN = 8;
constexpr u32 SHRAM_LINK_SIZE = 8;  // the descriptor address in front of every block

// First fit; the block keeps its descriptor's address in its first bytes.
u8* carve_locked(u32 needed) {
  mem_block_desc* used = mem_first_fit(&SHRAM_FreeBuf, &SHRAM_FreeDesc, needed);
  if (!used) return nullptr;
  std::memcpy(used->start_addr, &used, sizeof used);
  return used->start_addr + SHRAM_LINK_SIZE;
}

// The descriptor of a block handed out by SHRAM_Alloc, or null when the address is not one.
mem_block_desc* desc_of(const void* block) {
  if (!SHRAM_Desc || !block) return nullptr;
  const u8* p = static_cast<const u8*>(block);
  if (p < SHRAM_START + SHRAM_HANDOVER_SIZE + SHRAM_LINK_SIZE ||
      p > SHRAM_START + SHRAM_HANDOVER_SIZE + SHRAM_SIZE) {
    return nullptr;
  }
  uintptr_t link;
  std::memcpy(&link, p - SHRAM_LINK_SIZE, sizeof link);
  // The link must name a descriptor of the table, and that descriptor this block.
  const uintptr_t table = reinterpret_cast<uintptr_t>(SHRAM_Desc);
  if (link < table || (link - table) % sizeof(mem_block_desc) != 0 ||
      (link - table) / sizeof(mem_block_desc) >= SHRAM_NUM_DESCRIPTORS) {
    return nullptr;
  }
  mem_block_desc* d = SHRAM_Desc + (link - table) / sizeof(mem_block_desc);
  return d->start_addr == p - SHRAM_LINK_SIZE ? d : nullptr;
}

}  // namespace

u32 SHRAM_Init() {
  auto* table = static_cast<mem_block_desc*>(
      __mem_alloc(MEM_POOL_LPRAM, 0, SHRAM_NUM_DESCRIPTORS * sizeof(mem_block_desc)));
  if (!table) {
    MEM_LOCKUP(LU_MEM_ZLPALLOC_FAILED);
    return 0;
  }
  std::memset(table, 0, SHRAM_NUM_DESCRIPTORS * sizeof(mem_block_desc));
  OS_InitializeSpinLock(&SHRAM_Lock);
  os_spin_guard g(&SHRAM_Lock);
  SHRAM_Stall = {};
  SHRAM_Desc = table;
  SHRAM_FreeDesc = mem_desc_chain(table, SHRAM_NUM_DESCRIPTORS);
  SHRAM_FreeBuf = nullptr;
  if (!SHRAM_START) {
    // No controller memory region: the heap stays empty and every request is refused.
    sob_error("SHRAM: no controller memory region\n");
    return 0;
  }
  mem_block_desc* first = mem_desc_take(&SHRAM_FreeDesc);
  first->start_addr = SHRAM_START + SHRAM_HANDOVER_SIZE;
  first->size = SHRAM_SIZE;
  first->end_addr = first->start_addr + SHRAM_SIZE;
  first->next_free = nullptr;
  SHRAM_FreeBuf = first;
  return 0;
}

void shram_forget() {
  SHRAM_START = nullptr;
  SHRAM_Desc = nullptr;
  SHRAM_FreeBuf = nullptr;
  SHRAM_FreeDesc = nullptr;
  SHRAM_Stall = {};
}

void* SHRAM_Alloc(u32 size) {
  const u64 needed64 =
      (static_cast<u64>(size) + SHRAM_GRAIN - 1) / SHRAM_GRAIN * SHRAM_GRAIN + SHRAM_LINK_SIZE;
  if (!SHRAM_Desc || !SHRAM_START || needed64 > SHRAM_SIZE) {
    // Such a request could only wait for ever.
    sob_alert("SHRAM_Alloc: %u bytes can never be served\n", size);
    return nullptr;
  }
  const u32 needed = static_cast<u32>(needed64);
  mem_mrv_drop unlocked(true);
  bool waited = false;
  for (;;) {
    u32 wake = TASK_ID_NONE;
    u8* p = nullptr;
    {
      os_spin_guard g(&SHRAM_Lock);
      p = carve_locked(needed);
      if (!p) {
        mem_stall_push(SHRAM_Stall, current_task_id(), needed);
      } else if (waited && !mem_stall_empty(SHRAM_Stall) &&
                 mem_largest_free(SHRAM_FreeBuf) >= mem_stall_oldest_bytes(SHRAM_Stall)) {
        // What this waiter left may serve the next one, which no free would wake otherwise.
        wake = mem_stall_pop(SHRAM_Stall);
      }
    }
    if (p) {
      wake_suspended_task(wake);
      return p;
    }
    if (!mem_stall_suspend()) return nullptr;
    waited = true;
  }
}

void SHRAM_Free(void* block) {
  if (!block) return;
  mem_mrv_drop unlocked(true);
  mem_block_desc* d = desc_of(block);
  if (!d) {
    sob_error("SHRAM_Free: %p is not a SHRAM block\n", block);
    MEM_LOCKUP(LU_MEM_BAD_ADDR);
    return;
  }
  u32 wake = TASK_ID_NONE;
  {
    os_spin_guard g(&SHRAM_Lock);
    bool above = false;
    bool below = false;
    mem_block_desc** link = &SHRAM_FreeBuf;
    while (*link && !(above && below)) {
      mem_block_desc* f = *link;
      if (!above && f->start_addr == d->end_addr) {
        above = true;
        d->end_addr = f->end_addr;
      } else if (!below && f->end_addr == d->start_addr) {
        below = true;
        d->start_addr = f->start_addr;
      } else {
        link = &f->next_free;
        continue;
      }
      d->size += f->size;
      *link = f->next_free;
      mem_desc_give(&SHRAM_FreeDesc, f);
    }
    d->next_free = SHRAM_FreeBuf;
    SHRAM_FreeBuf = d;
    if (!mem_stall_empty(SHRAM_Stall) && d->size >= mem_stall_oldest_bytes(SHRAM_Stall)) {
      wake = mem_stall_pop(SHRAM_Stall);
    }
  }
  wake_suspended_task(wake);
}

u32 SHRAM_Avail() {
  if (!SHRAM_Desc) return 0;
  mem_mrv_drop unlocked;
  os_spin_guard g(&SHRAM_Lock);
  return static_cast<u32>(mem_total_free(SHRAM_FreeBuf));
}

void SHRAM_Info() { UART_Print(0, "Shared Memory Avail %u bytes\n", SHRAM_Avail()); }

u32 shram_block_size(const void* block) {
  const mem_block_desc* d = desc_of(block);
  return d ? d->size : 0;
}

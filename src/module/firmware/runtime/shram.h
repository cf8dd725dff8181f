// SHRAM's state, for the memory managers and their tests. The heap is reached through
// __mem_alloc / __mem_free with pool 1 (mem_manager.h).
//
// Locking: SHRAM_Lock guards the free list, the spare descriptors and the stall FIFO.
#pragma once

#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos.h"

extern mem_block_desc* SHRAM_Desc;  // the 4,096 descriptors
extern mem_block_desc* SHRAM_FreeBuf;
extern mem_block_desc* SHRAM_FreeDesc;
extern mem_stall_fifo SHRAM_Stall;
extern os_spinlock SHRAM_Lock;

// The descriptor table lived in the dynamic memory the stop frees and the heap in the machine's
// controller memory: a later start in this process finds neither until SHRAM_Init builds its own.
void shram_forget();

// The heap's size of a block handed out by SHRAM_Alloc (0 when it is not one).
u32 shram_block_size(const void* block);

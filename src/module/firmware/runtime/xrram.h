// XRRAM: transfer-buffer memory behind the first 8 MiB of the controller memory region, in
// 512-byte sectors, first fit over an address-ordered free list whose neighbours are always
// merged. A block carries the number of frees still needed, so several requests can share one
// buffer and the last of them releases it. A task that finds no fitting block waits in a FIFO.
//
// Locking: XRRAM_Lock guards the free list, the spare descriptors and the stall FIFO; while the
// firmware runs (OS_started) mrv_lock is dropped for every operation and wait. Wakes are issued
// after XRRAM_Lock is released.
#pragma once

#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

inline constexpr u32 XRRAM_SECTOR_SIZE = 512;
inline constexpr u32 XRRAM_SECTORS_PER_DESC = 8;
// show_xrram_pool selections.
inline constexpr u32 XRRAM_SHOW_FREE = 0x1;
inline constexpr u32 XRRAM_SHOW_ALLOCATED = 0x2;

extern u8* xrram_start_address;
extern u8* xrram_end_address;
extern u32 xrram_size_in_bytes;
extern u32 xrram_size_in_sectors;
extern u32 xrram_num_descriptors;
extern u32 xrram_max_alloc_size_in_sectors;
extern mem_block_desc* XRRAM_FirstDesc;
extern mem_block_desc* XRRAM_FreeBuf;
extern mem_block_desc* XRRAM_FreeDesc;
extern mem_stall_fifo XRRAM_Stall;
extern os_spinlock XRRAM_Lock;
extern void* XRRAM_Owner;  // printed by the dump, never set
extern u32 alloc_xrram_stall_count;

void set_xrram_start_address(void* address);
void set_xrram_size_in_bytes(u32 bytes);
void XRRAM_Init();
// The descriptor table lived in the dynamic memory the stop frees: a later start in this process
// finds no table until XRRAM_Init builds its own.
void xrram_forget();

// Waits until a block fits. 0 sectors stops the firmware (lockup 225); a request larger than the
// whole region can never be served and answers null with an alert.
void* XRRAM_Alloc(u32 sectors, mem_block_desc** out_desc, u32 free_count);
// Null (out untouched) when no block fits; never waits.
void* XRRAM_Alloc_No_Wait(u32 sectors, mem_block_desc** out_desc, u32 free_count);
// A block whose free count is already 0 stops the firmware (lockup 224).
void XRRAM_Free(mem_block_desc* desc);

u32 XRRAM_Avail();
u32 XRRAM_Largest();
void XRRAM_Info();
int show_xrram_pool(u32 argument_given, u32 argument);
// The checks of show_xrram_pool without the listing: the number of inconsistencies found (each
// reported through sob_error), or 0 when XRRAM does not exist.
u32 xrram_check_pool();

u32 get_xrram_sector_size_in_bytes();
u32 get_xrram_size_in_sectors();
u32 get_xrram_size_in_bytes();
void* get_xrram_start_address();
void* get_xrram_end_address();
u32 get_xrram_max_alloc_size_in_sectors();

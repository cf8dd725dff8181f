// Driver-internal command blocks: INQUIRY, REPORT LUNS, TEST UNIT READY, the cache flush, the
// reset message and the pass-through ioctls. Each block is DMA-coherent with its own error
// information, and owns the data buffers it carries (the caller's data is copied in and out).
//
// Ownership: the firmware owns a block from new_command until it completes it. An issuer that
// stops waiting (time-out, module removal) marks the wait abandoned under the ctlr lock; the
// completion then releases the block, its buffers and its mappings itself. Blocks the firmware
// never completes are released at teardown, after the firmware has stopped.
#pragma once

#include <atomic>

#include "glue/zorva.h"

struct zorva_internal_buffer {
  void* buf;
  u32 len;
  dma_addr_t dma;
  dma_data_direction dir;
};

struct zorva_internal_wait {
  std::atomic<bool> completed;
  bool abandoned;  // under the ctlr lock
  u32 nbuf;
  zorva_internal_buffer bufs[CISS_SG_IN_BLOCK];
  ciss_command_list* block;
  zorva_internal_wait* next_abandoned;
};

// Allocates a block, its error information and its wait record (ctlr lock held around the
// allocation when locked is set). Null when any of them cannot be had.
ciss_command_list* zorva_internal_alloc(zorva_ctlr_info* h, bool locked);
// Adds a data buffer owned by the block (copied from src when given, else zeroed), maps it for
// DMA and appends its descriptor. Answers false when it cannot be had.
bool zorva_internal_add_buffer(zorva_ctlr_info* h, ciss_command_list* c, const void* src, u32 len,
                               dma_data_direction dir);
zorva_internal_wait* zorva_internal_wait_of(ciss_command_list* c);
// Waits for the completion for at most ticks (0: no limit). With ends_on_removal the wait also
// ends when the driver is being removed. Answers true when the block completed; false when the
// wait was abandoned (the block then belongs to the completion path and must not be touched).
bool zorva_internal_wait_for(zorva_ctlr_info* h, ciss_command_list* c, unsigned long ticks,
                             bool ends_on_removal = true);
// True once the firmware completed the block (the issuer still owns it).
bool zorva_internal_done(ciss_command_list* c);
// Releases a completed block: unmaps and frees its buffers, its error information and itself.
void zorva_internal_release(zorva_ctlr_info* h, ciss_command_list* c);
// Called by the completion under the ctlr lock for a block with a waiter.
void zorva_internal_completed(zorva_ctlr_info* h, ciss_command_list* c);
// Teardown, after the firmware stopped: releases abandoned blocks it never completed, and wakes
// every unbounded wait so that it abandons its block.
void zorva_internal_wake_all(zorva_ctlr_info* h);
void zorva_internal_release_abandoned(zorva_ctlr_info* h);

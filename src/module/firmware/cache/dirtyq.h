// The dirty queue: per volume a FIFO of newly dirtied lines and a red-black tree of lines ordered
// by tag, a ring of priority lines served first, and the chooser of the next line to flush.
//
// Locking: every change under mrv_lock (taken here when the caller does not hold it).
#pragma once

#include "kernel/types.h"

struct dirty_queue_node {
  dirty_queue_node* left;
  dirty_queue_node* right;
  dirty_queue_node* parent;
  u16 colour;  // 1 red, 0 black
  u32 line;    // all ones when free
};
static_assert(sizeof(dirty_queue_node) == 32);

u32 DirtyQMemBytes(u32 n);
void DirtyQInit(u32 n, dirty_queue_node* pool);
bool DirtyQReady();
u32 DirtyQLength();
void DirtyQAddSimple(u32 line);
void DirtyQAdd(u32 line);
void DirtyQAdd_LockHeld(u32 line);
// Removes the line from its FIFO or its tree, wherever it is.
void DirtyQRemove(u32 line, u32 take_lock);
void DirtyQClearVolume(u32 v);
void DirtyQPrioritize(u32 line);
bool DirtyQPriorityLinesWaiting();
// Bit 1: on a FIFO; bit 0: in the tree.
u32 DirtyQCheckLinePresent(u32 line);
u32 DirtyQNext(u8* priority_taken);
// The tag of the last position the flush took, per volume.
u64 DirtyQLastTag(u32 v);
void DirtyQSetLastTag(u32 v, u64 tag);
// Forgets the queue (tests' per-part reset and unload).
void DirtyQReset();

// What the chooser asks of the volume's drives and the configuration flags; see dirtyq.cpp.
bool drives_too_busy(u32 volume);
// The drive that serves member `member` of volume configuration `ld`: the member itself while it
// is good and its mapped spare is not, else the spare.
u32 cache_serving_drive(const u8* ld, u32 member);
u32 dirtyq_mccf();

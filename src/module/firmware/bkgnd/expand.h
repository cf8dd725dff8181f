// Capacity expansion and level transformation (expand.cpp): the data of a unit whose
// configuration changed moves window by window from its old layout (`old_cfg`) to its new one
// (`cfg`), staged in cache memory that the write cache lends, while the unit stays online. The
// progress record `xp` is saved, in two checksummed copies in the cache configuration area,
// before every step of a window, so that a window cut short by a power loss is finished after
// the restart (read again at step 0, written again from the buffer at step 1).
//
// Context: expand, restart_expand and init_expand run in BKGND; expand_abort also in PARSE
// (set-configuration, unit deletion); logical_request_to_logical_data in whatever task maps a
// volume request. The queue, `xp`, the old-layout list and the codes change under mrv_lock.
#pragma once

#include "firmware/pal/bkgnd_services.h"
#include "kernel/types.h"

struct logical_request;

// expand_disable_code bits.
inline constexpr u8 EXPAND_DISABLED_NOTHING_QUEUED = 0x01;
inline constexpr u8 EXPAND_DISABLED_NO_CACHE_BOARD = 0x02;
inline constexpr u8 EXPAND_DISABLED_CACHE_ERROR = 0x04;
inline constexpr u8 EXPAND_DISABLED_CACHE_PERM = 0x08;
inline constexpr u8 EXPAND_DISABLED_NO_MEMORY = 0x10;
inline constexpr u8 EXPAND_DISABLED_NOT_CHARGED = 0x20;
inline constexpr u8 EXPAND_DISABLED_NO_BACKUP = 0x40;

// Why an expansion ended (byte 0 of the unit's `expand` area).
inline constexpr u32 EXPAND_END_COMPLETED = 0;
inline constexpr u32 EXPAND_END_NO_CACHE_BOARD = 1;
inline constexpr u32 EXPAND_END_STALE = 2;
inline constexpr u32 EXPAND_END_FAILED = 3;
inline constexpr u32 EXPAND_END_RECONFIGURED = 4;

// Why expansion cannot run now (0: it can).
extern u8 expand_disable_code;
// Cache memory is lent to the expansion's windows.
extern u8 cache_ram_allocated_for_expand;

void init_expand();
// The module's state as a fresh load finds it (tests load the firmware again in one process).
void expand_reset_state();
void restart_expand();
// Reads `xp` back from the cache configuration area: 1 when a running expansion's record was
// restored.
u32 expand_read_progress_from_cache();
void expand_update_status();
void expand_abort(u32 unit, u32 reason);
// Appends a unit to the queue (direction: EXPAND_UPWARD or EXPAND_DOWNWARD); false when it is
// queued already or the queue is full.
bool expand_queue(u32 unit, u8 direction, u32 value);
const u8* logical_request_to_logical_data(logical_request* request);
void expand_dequeue_req_for_old_cfg(logical_request* request);
bool expand_pending(u32 unit);
bool drive_being_expanded(u32 drive);
bool drive_is_in_expanding_unit(u32 drive);
bool expand_is_running();
u8 expand_get_unit_progress(u32 unit);
// 1 when a data-moving change can be queued (0x59's first word would be 0x1F).
u32 expand_possible();
u32 bmic_expand_sense_capability(logical_request* request);

// The window size rule for new layout `n` and old layout `o`.
u32 expand_iteration_block_count(const u8* n, const u8* o);
u32 least_common_multiple(u32 a, u32 b);
// Leading zero bits of x (64 for 0).
u32 CLZQ(u64 x);
// Both zone masks of the new layout from the old one's.
void expand_update_nwy_zones(u8* n, const u8* o);

// The direction a change moves its windows in: upward when no block's new place lies past its
// old one on the drives (at least as many data drives), else downward.
u8 expand_direction_for(const u8* n, const u8* o);
// Queues a unit whose layout changed, in the direction its layouts allow.
bool expand_queue_unit(u32 unit);

// The cache's side of the host's cache commands: the sense-cache-status reply, the set-cache-
// configuration checks and effects, the host flush, and the word copy between the configuration
// area of cache metadata and a buffer (the configuration load and save use it for the save-counter
// copy).
//
// Locking: the commands run in PARSE; the condition bytes change under mrv_lock; the flush and the
// re-layout wait in the calling task. local_cache_move takes no lock.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct cache_config_record;

// Length of the sense-cache-status reply.
inline constexpr u32 CACHE_SENSE_REPLY_BYTES = 289;

// Builds the reply and sends it to the host's buffers.
void bmic_sense_cache_status_onboard(logical_request* request);
// Builds the 289-byte reply into `reply`.
void build_cache_sense_reply(u8 reply[CACHE_SENSE_REPLY_BYTES]);
// 0 done, 4 refused or failed, 16 bad parameters.
u32 cache_set_configuration(const cache_config_record* record);
// 0, or -1 when lines stay held after their flush failed.
s32 flush_write_cache(u32 disable_flag);
// Copies `count` 32-bit words between `base` + `offset` in cache memory and `buffer` (direction
// non-zero reads the memory, zero writes it): 1 done, 0 not done or failed. The range must lie in
// the configuration area when base is its start.
u32 local_cache_move(u8* base, u32 offset, void* buffer, u16 count, u32 direction);

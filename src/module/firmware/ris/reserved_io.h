// The three ways every owner of a per-drive record reaches the reserved metadata area: a read
// (waiting or not), a write that waits and retries, and a write that is only submitted, for
// callers that send to several drives at once and collect the completions themselves. Places
// and lengths come from the reserved-area map (firmware/ris/record/reserved_area.h).
//
// Statuses are the internal command's (2 or less: success).
//
// Context: firmware tasks only (the waiting forms block on the task's mailbox). The caller may
// hold mrv_lock; the wait releases it.
#pragma once

#include "firmware/io/ris_entry.h"
#include "firmware/ris/record/reserved_area.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Internal-command parameter values these primitives pass: the low three bits count the copies
// the drive is sent back to back, bit 3 writes the second buffer ahead of each copy.
inline constexpr u8 METADATA_ONE_COPY = 1;
inline constexpr u8 METADATA_TWO_COPIES = 2;
inline constexpr u8 METADATA_SECOND_BUFFER = 0x08;

// At most this many attempts for a waiting read or write.
inline constexpr u32 METADATA_ATTEMPTS_MAX = 3;

// metadata_read, metadata_read_wait and metadata_write: firmware/io/ris_entry.h (the I/O engine
// reaches the area through them too).
[[nodiscard]] u8 metadata_read_no_wait(u32 device, u32 sector, u32 length, void* buffer,
                                       physical_request* physical, logical_request* logical,
                                       u8 parameter);
// Submits without a mode check or retry; the caller has set the logical request's count of
// outstanding requests. With second_length the second buffer precedes the main one.
[[nodiscard]] u8 metadata_write_no_wait(u32 device, u32 sector, u32 second_length,
                                        void* second_buffer, u32 length, void* buffer,
                                        physical_request* physical, logical_request* logical,
                                        u8 parameter);

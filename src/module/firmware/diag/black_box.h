// The black box's section in the management processor's sampling reply (diag_io rows): adopt
// the caller's space, fill it with the next records of the stream, forget it again. The events
// and the console text it streams are queued through drive/health_log.h and runtime/console.h.
#pragma once

#include "kernel/types.h"

void bb_com_setup_buffer(u8* at, u32 space);
// The section's bytes used, its size word included (never more than the space adopted).
u32 fill_bb_data();
void bb_com_clear_buffer();
// The start-up state: no section, the stream from its first descriptor, no event, no text.
void black_box_reset();

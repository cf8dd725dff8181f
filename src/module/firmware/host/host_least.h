// Entry points of the host command interface that the transport and start-up use, beyond the
// transport itself.
//
// Least behaviour until the BMIC command set lands:
// - the BMIC dispatcher serves only the cache flush (0xC2), which carries out the host's system
//   power action; every other BMIC command completes with command status 4 (invalid);
// - units 0..63 are valid BMIC units; no BMIC opcode is a volume read or write;
//   the event notifier has nothing to set up.
#pragma once

#include "firmware/host/scsi_targets.h"
#include "firmware/io/host_entry.h"
#include "kernel/types.h"

struct logical_request;


// A handler as execute_bmic_request (io/host_entry.h) is.
u32 bmic_flush_dirty_cache_buffers(logical_request* request);

u8 valid_bmic_unit(const logical_request* request);
u8 bmic_command_is_read_or_write(u8 opcode);

void init_event_notifier();

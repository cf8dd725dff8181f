// Entry points of background operations that the drive-access layer calls.
//
// Least behaviour until background operations land: no rebuild quiet period exists and no media
// error is recorded.
//
// Drive access owns this header so that it names no floor above; background operations (bkgnd/)
// defines what it declares.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct physical_request;

// Bit 0: the host suspended background work with hot-plug events off; bit 7: events were dropped
// meanwhile. Any nonzero value suppresses hot-plug events.
extern std::atomic<u8> disable_hot_plug_events;
inline constexpr u8 HOTPLUG_SUSPENDED = 1u << 0;
inline constexpr u8 HOTPLUG_EVENTS_DROPPED = 1u << 7;

void update_rebuild_quiescing_end(u32 drive, u32 request_type);
u32 is_disk_io_quiesced_for_rebuild(u32 drive);
void log_media_error(physical_request* r);
// Nonzero when the media-error log answered the read at once (MEDIUM ERROR in the request).
u32 short_circuit_ure(physical_request* r);
// Nonzero when a read of a rebuilding member reaches past the part already rebuilt.
u32 reading_from_rebuilt_blocks(physical_request* r);
// A request that must wait for a stripe lock while a rebuild runs: the rebuild gives up its
// quiet period so that what holds the lock can finish.
void rebuild_quiesce_cancel_on_blocking_io(physical_request* r);

// The copy-or-compare engine: moves or compares one drive block range between two drives of a
// unit (a source and a target) with one chain of physical requests. Copy reads the source into
// a buffer and writes it to the target; compare reads both, XORs them into a zeroed buffer and
// has the pattern check say whether the result is all zero, writing nothing.
//
// The chain: read 0 from the source heads it (and takes the stripe lock of the range), read 1
// from the target follows in compare mode; both name the final request as their sequence, which
// runs (write, or zero check) once every read has completed and releases the lock.
//
// Locking: the blocking form sleeps in its calling thread until the chain completes; the
// non-blocking form finishes in the completion path and touches only its own requests and the
// unit's scan slot (relaxed atomics).
#pragma once

#include <atomic>

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Engine modes: copy, compare, compare and locate the first mismatch.
inline constexpr u32 COC_MODE_COPY = 0;
inline constexpr u32 COC_MODE_COMPARE = 1;
inline constexpr u32 COC_MODE_FIND_MISMATCH = 3;
// Flags, which become the logical request's request_type.
inline constexpr u32 COC_FLAG_RETRY = 0x8;
inline constexpr u32 COC_FLAG_SURFACE = 0x1000;
inline constexpr u32 COC_FLAG_REBUILD = 0x4000;
// Engine status bits.
inline constexpr u32 COC_OK = 0;
inline constexpr u32 COC_SOURCE_READ_ERROR = 1;
inline constexpr u32 COC_TARGET_READ_ERROR = 2;
inline constexpr u32 COC_DIFFERENT = 4;
inline constexpr u32 COC_WRITE_FAILED = 8;
inline constexpr u32 COC_NOT_POSSIBLE = 16;

inline constexpr u32 COC_MAX_UNITS = 64;
inline constexpr u32 COC_MAX_DRIVES = 256;

// The surface scan's per-unit counters that the engine keeps, and the block it last read per
// drive.
struct surface_scan_slot {
  std::atomic<u32> consecutive_clean;  // surface operations in a row without a difference or error
  std::atomic<u8> error;
  u8 flags;  // SCAN_SLOT_NO_READ_ERROR_EVENT
  u8 inconsistency_found;
  // Set by the surface task while a mirror difference of the current range must not be
  // reported; the mirror scan clears it before each comparison of a consistency check.
  u8 report_suppress;
  u32 inconsistency_count;  // parity and mirror inconsistencies alerted during the scan, up to
                            // SCAN_SLOT_INCONSISTENCY_ALERTS
  u32 range_length;
  u64 range_start;  // logical block
  u64 last_inconsistent_block;
};
inline constexpr u8 SCAN_SLOT_NO_READ_ERROR_EVENT = 0x10;
inline constexpr u32 SCAN_SLOT_INCONSISTENCY_ALERTS = 10;
struct surface_scan_state {
  surface_scan_slot unit[COC_MAX_UNITS];
  std::atomic<u64> drive_scan_block[COC_MAX_DRIVES];
};
extern surface_scan_state SurfaceScan;

struct coc_chain {
  physical_request* head;
  physical_request* final_request;
  void* buffer;
};

u32 copy_or_compare_build_ios(u8 unit, u8 target, u8 source, u64 drive_block, u32 count,
                              const u8* cfg, u32 mode, u32 flags, logical_request* request,
                              coc_chain* out);
u32 copy_or_compare_drives(u8 unit, u8 target, u8 source, u64 drive_block, u32 count, const u8* cfg,
                           u32 mode, u32 flags);
// 0 started; 16 refused (its completion has then already run).
u32 copy_or_compare_non_blocking(u8 unit, u8 target, u8 source, u64 drive_block, u32 count,
                                 const u8* cfg, u32 mode, u32 flags);
u32 copy_or_compare_callback(logical_request* request, void* context, u32 status);

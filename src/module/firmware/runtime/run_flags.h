// Controller-wide switches that code on every floor reads and that the upper floors set: the
// diagnostic option bits (console and host), performance monitoring (the sampling code), a
// running rebuild (background operations) and an abnormal configuration (configuration load).
// They live at the base because the memory managers and the drive-access layer read them too.
//
// Locking: none. Every field is a std::atomic read and written with relaxed order: a reader acts
// on the value it sees, and no switch publishes other data (whoever needs more takes the lock of
// that data).
#pragma once

#include <atomic>

#include "kernel/types.h"

// A switch or statistic as every reader reads it: whatever value it has now.
template <typename T>
inline T load_relaxed(const std::atomic<T>& field) {
  return field.load(std::memory_order_relaxed);
}

struct run_flags {
  std::atomic<u32> diags_options;         // diagnostic option bits, below
  std::atomic<u8> pms_running;            // performance monitoring is on
  std::atomic<u8> rebuild_in_progress;    // 1 while a rebuild runs (completion, XRRAM allocator)
  std::atomic<u8> abnormal_volume_state;  // the loaded configuration is abnormal
};
extern run_flags RunFlags;

// diags_options bits.
inline constexpr u32 DIAGS_HOST_CMD_SHORT_CIRCUIT = 1u << 28;  // hand every command back at once
inline constexpr u32 DIAGS_READ10_SHORT_CIRCUIT = 1u << 31;    // READ(10) completes without data

inline u32 diags_options() { return load_relaxed(RunFlags.diags_options); }

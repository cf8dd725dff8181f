// The write cache's memory-error records that the HAL's ECC call-out feeds: the two status words
// (the HAL's) and the write cache's log of a parity error, through `cache_errors`.
//
// Default row: write-cache error logging is off, so log_parity_error records nothing.
//
// Locking: see runtime/ops_table.h; the status words are written by the ECC call-out only.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

inline constexpr u32 PARITY_ERROR_READ = 0x80;
inline constexpr u16 CACHE_ERROR_FATAL = 0x0001;

extern u16 mem_ecc_test_status;
extern u16 wcxc_cache_error_status;
// The write cache's error state changed: the background task saves the record with the ECC event.
extern std::atomic<u8> ecc_error_needs_logging;

struct cache_error_ops {
  void (*log_parity_error)(u32 address, u32 length, u32 kind);
};
extern cache_error_ops cache_errors;

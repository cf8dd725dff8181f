// The write cache's memory-error records that the HAL's ECC call-out feeds.
//
// Least behaviour until the write cache lands: write-cache error logging is off, so
// log_parity_error records nothing; the two status words exist.
//
// The HAL owns this header so that it names no floor above; the write cache (cache/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

inline constexpr u32 PARITY_ERROR_READ = 0x80;
inline constexpr u16 CACHE_ERROR_FATAL = 0x0001;

extern u16 mem_ecc_test_status;
extern u16 wcxc_cache_error_status;

void log_parity_error(u32 address, u32 length, u32 kind);

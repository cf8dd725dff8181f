// The firmware's side of three platform events: the host-ordered controller reset (with its
// pre-reset and power-state hooks, which first let the cache-module PIC record a brownout),
// memory ECC errors and PCI Express bridge errors reported by a platform HAL; and the memory
// bandwidth queries and the bad-memory reason texts.
//
// Locking: reset_controller sleeps, so it runs in a firmware thread without mrv_lock. The ECC
// counters and the threshold are plain words written only by the call-out; the idle task reads
// and clears log_ecc_error under mrv_lock.
#pragma once

#include "kernel/types.h"

struct hal_ecc_error_info {
  u32 address;
  u32 interrupt_status;
  u64 data;
  u8 incorrect_bit;  // 0..63 data bit, 64..71 check bit (value - 64), above 71 none
};

// ECC severities.
inline constexpr u32 ECC_SEVERITY_MULTIPLE_UNCORRECTABLE = 3;
inline constexpr u32 ECC_SEVERITY_MAX = 7;

inline constexpr u32 ECC_NEXT_LOG_THRESHOLD_START = 256;

extern u32 corrected_ecc_messages;
extern u32 uncorrectable_ecc_messages;
extern u32 rt_corrected_ecc_messages;
extern u32 next_log_threshold;
extern u8 log_ecc_error;

void reset_controller(u8 type_flag, u8 skip_shutdown);
void controller_pre_reset();
void HAL_API_ResetController(u8 type);
u32 HAL_CO_PowerStateChange(u32 state);
void HAL_CO_RAM_ECC_Error(u32 severity, hal_ecc_error_info record);
void HAL_CO_Bridge_Error(u32 fatal, u32 ll_status, u32 tl_status);
void print_ecc_error_info(hal_ecc_error_info record);
void dump_hw_specific_ecc_error_info(u32 severity);
const char* decode_hal_bad_mem_reason(u8 code);
void mem_bandwidth_show();
u32 get_memory_bandwidth_MBs();

// The lockup path: the firmware's fatal stop.
//
// HAL_LockUp prints where it happened, records the code in the local NVRAM image (lockup log and
// last-lockup record, nvram/lockup_log.h, through runtime/lockup_save.h), and stops the firmware:
// the stopping thread parks without the global lock, flushes the deferred NVRAM write once so that
// the record reaches the device, and then serves console input once per tick. Every other context
// that enters a critical section (takes mrv_lock) or raises a further lockup parks too. A lockup
// raised in interrupt context hands the flush and the console to a thread of its own. Parked
// contexts leave only when the module is removed (threads_should_stop): firmware threads end as
// their loops would, other contexts return to their caller.
#pragma once

#include <atomic>

#include "kernel/types.h"

// Lockup codes named by the runtime's own call sites (each call site passes its own code).
inline constexpr u32 LU_MEM_INVALID_CFG = 0xA0;
inline constexpr u32 LU_NU_INVALID_TASK_ID = 0xAF;
inline constexpr u32 LU_NU_RECV_MAILBOX = 0xB0;
inline constexpr u32 LU_NU_SEND_MAILBOX = 0xB1;
inline constexpr u32 LU_THREAD_UNAVAILABLE = 0xB5;
inline constexpr u32 LU_PAL_EVENT_OVERFLOW = 0xEA;
inline constexpr u32 DLU_MEMORY_CORR_ERR = 0xE9;
inline constexpr u32 LU_CLI_FORCED_LOCKUP = 0xEF;
inline constexpr u32 LU_REQ_INVALID_INTERNAL = 0xBC;
inline constexpr u32 LU_NOT_LOGGED = 0x1A;  // printed, but kept out of both NVRAMs

// Records in the local NVRAM image (their place: lnv::last_lockup_context, lnv::error_log).
inline constexpr u32 LAST_LOCKUP_REGISTERS = 10;
inline constexpr u32 LAST_LOCKUP_CALL_STACK = 8;  // words of the call stack kept with them
inline constexpr u32 ERROR_LOG_ENTRIES = 16;
inline constexpr u32 ERROR_LOG_ENTRY_SIZE = 12;
// Fields of one lockup-log entry.
inline constexpr u32 ERRLOG_WORD0 = 0;       // u16: detail high half / LED state
inline constexpr u32 ERRLOG_CODE = 2;        // u16: lockup code, 0 = free entry
inline constexpr u32 ERRLOG_SAVE_COUNT = 4;  // u32: configuration save counter
inline constexpr u32 ERRLOG_FW_REV = 8;      // u16: major x 100 + minor
inline constexpr u32 ERRLOG_DETAIL_LO = 10;  // u16: detail low half

extern std::atomic<u8> in_lockup_state;
extern std::atomic<u32> current_lockup_code;
extern std::atomic<u32> current_lockup_detail;
extern u32 lockup_ints_enabled;
extern std::atomic<u8> OS_started;
extern u32 leds_save;
extern u8 last_lockup_saved;

void HAL_LockUp(u32 code, u32 detail, const char* text, const char* function, const char* file,
                u32 line);
void HAL_CO_PreLockUp_SaveInfo(u32 code, u32 detail);
void HAL_CO_LockUp();
u32 lockup_save_ints_enabled();
void dump_stack_trace();
void print_all_other_threads_callstack();
void debug_print_callstack();

// The printed name of a lockup code ("Other" when it has none).
const char* lockup_code_name(u32 code);

// Called by mrv_lock's take: after a lockup, parks every context but the stopping one.
void lockup_gate();
// Ends the console thread of an interrupt-context lockup (module removal).
void lockup_release_all();
// Forgets a lockup once the stopped firmware is gone (its threads ended, its resources freed): a
// later start in the same process begins unlocked.
void lockup_forget();

// The HAL's debug checks and debug breaks: both only report and let the caller go on, as the
// firmware's own debug builds do.
#pragma once

#include "kernel/types.h"

// "DEBUG ASSERT: <text> file=... function=... line=..." when the condition is false.
void hal_debug_check(bool condition, const char* text, const char* file, const char* function,
                     u32 line);
// "DBGBREAKPOINT at file ..., line ..., function ..." and the caller's call stack.
void hal_debug_break(const char* file, const char* function, u32 line);

#define HAL_DEBUG_CHECK(cond) hal_debug_check((cond), #cond, __FILE__, __func__, __LINE__)
#define HAL_DEBUG_BREAK() hal_debug_break(__FILE__, __func__, __LINE__)

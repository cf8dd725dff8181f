/*
 * Turns failed checks and debug breaks into log lines. Since both return, code after a check must
 * still cope with the condition being false.
 */
#include "firmware/hal/hal_debug.h"

#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"

void hal_debug_check(bool condition, const char* text, const char* file, const char* function,
                     u32 line) {
  if (condition) return;
  UART_Print(0, "DEBUG ASSERT: %s file=%s function=%s line=%d\n", text, file, function,
             static_cast<int>(line));
}

void hal_debug_break(const char* file, const char* function, u32 line) {
  UART_Print(0, "DBGBREAKPOINT at file %s, line %d, function %s\n", file, static_cast<int>(line),
             function);
  // The call stack is what tells apart the different callers that can reach the same break.
  debug_print_callstack();
}

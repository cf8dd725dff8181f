// Console input: the pass-through channels, the poll that BKGND, HEARTBEAT and the lock-up path
// call, the line editor with its history, and the break and mode checks.
#include <algorithm>
#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "interface/firmware_entry.h"

cli_console_state cli_console = {};
std::atomic<u8> cli_pass_through_command_ready{CLI_PASS_FREE};

namespace {

cli_console_state& S = cli_console;

bool lockup_set() { return current_lockup_code.load() != 0; }

char* current_slot() { return S.cli_command_buffers[S.cmd_history_idx_current]; }

// Takes the pass-through channel for one producer; false while earlier text is still pending
// (or another producer is copying).
bool claim_pass_through() {
  u8 expected = CLI_PASS_FREE;
  return cli_pass_through_command_ready.compare_exchange_strong(expected, CLI_PASS_FILLING,
                                                                std::memory_order_acquire);
}

void publish_pass_through(u32 length) {
  S.cli_pass_through_command_buffer[std::min(length, CLI_LINE_MAX)] = '\0';
  S.cli_pass_through_command_buffer[CLI_LINE_MAX] = '\0';
  S.cli_pass_through_byte_ptr = S.cli_pass_through_command_buffer;
  cli_pass_through_command_ready.store(CLI_PASS_PENDING, std::memory_order_release);
}

// One character for the editor: the serial console first (never one in this system), then the
// pending pass-through text. A NUL ends the text and frees the channel. -1 when none.
int next_input_char() {
  if (cli_pass_through_command_ready.load(std::memory_order_acquire) != CLI_PASS_PENDING &&
      HAL_API_UART_KBHit()) {
    return static_cast<int>(HAL_API_UART_GetChar() & 0xFF);
  }
  while (cli_pass_through_command_ready.load(std::memory_order_acquire) == CLI_PASS_PENDING) {
    const u8 c = static_cast<u8>(*S.cli_pass_through_byte_ptr);
    if (c == 0) {
      cli_pass_through_command_ready.store(CLI_PASS_FREE, std::memory_order_release);
      if (HAL_API_UART_KBHit()) return static_cast<int>(HAL_API_UART_GetChar() & 0xFF);
      return -1;
    }
    ++S.cli_pass_through_byte_ptr;
    return c;
  }
  return -1;
}

void erase_displayed(u32 length) {
  for (u32 i = 0; i < length; ++i) UART_Print(0, "\b \b");
}

void recall_history(bool back) {
  if (back)
    S.cmd_history_idx_scroll =
        S.cmd_history_idx_scroll == 0 ? CLI_HISTORY_LINES - 1 : S.cmd_history_idx_scroll - 1;
  else
    S.cmd_history_idx_scroll = (S.cmd_history_idx_scroll + 1) % CLI_HISTORY_LINES;
  char* line = current_slot();
  if (S.cmd_history_idx_scroll != S.cmd_history_idx_current) {
    std::memcpy(line, S.cli_command_buffers[S.cmd_history_idx_scroll], CLI_LINE_SIZE);
  }
  line[CLI_LINE_MAX] = '\0';
  erase_displayed(S.cli_buf_idx);
  S.cli_buf_idx = static_cast<u32>(std::strlen(line));
  if (S.cli_buf_idx) UART_Print(0, "%s", line);
}

void submit_line() {
  S.cmd_history_idx_current = (S.cmd_history_idx_current + 1) % CLI_HISTORY_LINES;
  S.cmd_history_idx_scroll = S.cmd_history_idx_current;
  S.cli_command_buffers[S.cmd_history_idx_current][0] = '\0';
  S.cli_command_submit_time = HAL_API_Timer_ReadLPTimer();
  S.cli_command_force_enable = 0;
  S.cli_command_ready = 1;
}

// After the waiting line ran or was dropped, the editor works in the new current slot.
void start_next_line() {
  S.cli_command_buffer = current_slot();
  S.cli_buf_idx = static_cast<u32>(std::strlen(S.cli_command_buffer));
}

bool in_heartbeat() { return current_task_id() == TASK_HEARTBEAT; }

// The waiting line has waited long enough on a stuck BKGND: offer to force or drop it once.
// Answers true when the line was discarded.
bool heartbeat_prompt() {
  if (!S.cli_command_force_enable &&
      HAL_API_Timer_ReadLPTimer() - S.cli_command_submit_time > CLI_FORCE_PROMPT_UNITS) {
    UART_Print(0, "**Bkgnd hasn't started CLI command! (F)orce, (D)iscard, or keep waiting.\n");
    S.cli_command_force_enable = 1;
  }
  if (!S.cli_command_force_enable || !HAL_API_UART_KBHit()) return false;
  const u32 c = HAL_API_UART_GetChar() & 0xFF;
  if (c == 'f' || c == 'F') {
    UART_Print(0, "Forcing CLI command in Heartbeat context!\n");
    S.cli_command_forced = 1;
  } else if (c == 'd' || c == 'D') {
    UART_Print(0, "CLI command discarded!\n");
    S.cli_command_buffer[0] = '\0';
    S.cli_command_ready = 0;
    start_next_line();
    return true;
  }
  return false;
}

}  // namespace

void cli_edit_char(u32 c) {
  if (S.cli_command_buffer == nullptr) S.cli_command_buffer = current_slot();
  if (c == CLI_KEY_ESC || c == CLI_KEY_CSI) {
    S.cli_escape_sequence = static_cast<u8>(c);
    return;
  }
  if (S.cli_escape_sequence) {
    if (c == '[') return;
    S.cli_escape_sequence = 0;
    c = CLI_KEY_SEQUENCE + c;
  }
  if (c == CLI_KEY_UP || c == CLI_KEY_DOWN) {
    recall_history(c == CLI_KEY_UP);
    return;
  }
  if (c == CLI_KEY_DEL || c == CLI_KEY_FS || c == CLI_KEY_LEFT) c = CLI_KEY_BACKSPACE;
  const bool ignored =
      c <= 0x07 || c == '\t' || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c > 0x7E;
  if (ignored) {
    S.discard_next_char_if = 0;
    return;
  }
  const bool swallow = S.discard_next_char_if != 0 && c == S.discard_next_char_if;
  S.discard_next_char_if = 0;
  if (swallow) return;

  char* line = current_slot();
  S.cli_command_buffer = line;
  if (c == '\n' || c == '\r') {
    S.discard_next_char_if = c == '\n' ? '\r' : '\n';
    UART_Print(0, "\n");
    if (S.cli_buf_idx == 0) return;
    submit_line();
    return;
  }
  if (c == CLI_KEY_BACKSPACE) {
    if (S.cli_buf_idx == 0) return;
    UART_Print(0, "\b \b");
    line[--S.cli_buf_idx] = '\0';
    return;
  }
  if (S.cli_buf_idx >= CLI_LINE_MAX) return;
  UART_Print(0, "%c", static_cast<char>(c));
  line[S.cli_buf_idx++] = static_cast<char>(c);
  line[S.cli_buf_idx] = '\0';
}

u32 host_cli_pass_through(const char* text, u32 length) {
  if (!text || length > CLI_LINE_MAX) return static_cast<u32>(-1);
  if (!claim_pass_through()) return static_cast<u32>(-1);
  std::memcpy(S.cli_pass_through_command_buffer, text, length);
  publish_pass_through(length);
  return 0;
}

u32 cli_pass_through(const char* text, u32 length) {
  if (!text) return 1;
  if (!claim_pass_through()) return 2;
  const u32 room = std::min(length, CLI_LINE_MAX);
  u32 n = 0;
  for (; n < room && text[n]; ++n) S.cli_pass_through_command_buffer[n] = text[n];
  publish_pass_through(n);
  return 0;
}

u32 cli_pass_through_vendor(const char* text) { return cli_pass_through(text, CLI_LINE_MAX); }

void check_for_cli_input() {
  const bool took = OS_interrupt_status_get() == 1;
  if (took) OS_int_global_disable();
  auto release = [took] {
    if (took) OS_int_global_enable();
  };

  while (!S.cli_command_ready) {
    const int c = next_input_char();
    if (c < 0) break;
    cli_edit_char(static_cast<u32>(c));
  }

  if (S.cli_command_ready) {
    const bool locked_up = lockup_set();
    if (S.cli_command_in_progress && !locked_up) {
      release();
      return;
    }
    const bool bang = S.cli_command_buffer[0] == '!';
    if (in_heartbeat()) {
      if (bang)
        S.cli_command_forced = 1;
      else if (heartbeat_prompt()) {
        release();
        return;
      }
    }
    if (locked_up) S.cli_command_forced = 1;
    const bool run = locked_up || S.cli_command_forced || (!in_heartbeat() && !bang);
    if (!run) {
      release();
      return;
    }
    S.cli_command_in_progress = 1;
    const u32 length = std::min(S.cli_buf_idx, CLI_LINE_MAX);
    std::memcpy(S.cli_parse_buffer, S.cli_command_buffer, length + 1);
    S.cli_parse_buffer[length] = '\0';
    S.cli_buf_idx = 0;
    S.cli_command_ready = 0;
    start_next_line();
    release();
    S.cli_output_stopped = 0;
    cli_run_line(S.cli_parse_buffer, length);
    // Other pollers test these under the lock while the command runs without it.
    mrv_guard g;
    S.cli_command_forced = 0;
    S.cli_command_in_progress = 0;
    return;
  }
  release();
  // The queue watch runs only with a threshold set, which nothing in this system does; the cache
  // watch's interval has no console setter (tests set it), the bump watcher's none at all.
  cli_queue_watch();
  // Not while stopped: the stopped firmware serves the console through this poll.
  if (current_lockup_code.load() == 0 &&
      cli_cache_watch_interval.load(std::memory_order_relaxed) != 0)
    cli_peers.cli_cache_watch();
}

u32 cli_check_break_requested() {
  if (S.cli_output_stopped) return 1;
  if (!HAL_API_UART_KBHit()) return 0;
  char c = static_cast<char>(HAL_API_UART_GetChar() & 0xFF);
  if (c == CLI_XOFF) {
    const u32 since = HAL_API_Timer_ReadLPTimer();
    while (HAL_API_Timer_ReadLPTimer() - since < CLI_XOFF_WAIT_UNITS) {
      if (HAL_API_UART_KBHit()) {
        c = static_cast<char>(HAL_API_UART_GetChar() & 0xFF);
        if (c != CLI_XOFF) break;
      }
      mrv_drop_scope unlocked;
      OS_sleep(1);
    }
  }
  if (c == '\r' || c == '\n' || c == CLI_XON || c == CLI_XOFF) return 0;
  UART_Print(0, "***Output stopped by serial input***\n");
  S.cli_output_stopped = 1;
  return 1;
}

bool cli_check_invalid_mode() {
  if (!lockup_set() && !S.cli_command_forced) return false;
  UART_Print(0, "   Sorry that CLI command is disallowed in lock-up & forced contexts\n");
  return true;
}

// The console's entry points used by the rest of the firmware; the console (cli/) defines them.
// The runtime and the floors up to the host command set call them through `cli_runtime`, which
// bring-up always fills; the plain declarations are the console's definitions.
//
// Every subsystem registers its commands with cli_register from its initialisation routine;
// lines arrive through the host's pass-through and run in BKGND (or, marked '!', in HEARTBEAT)
// when check_for_cli_input polls. Long listings call cli_check_break_requested between lines;
// commands that change state or wait call cli_check_invalid_mode first.
//
// Locking: check_for_cli_input takes mrv_lock when its caller does not hold it and releases it
// before a command runs. The pass-through producers need no lock: the pending flag is taken
// atomically before the text is copied and published after it. The table: see
// runtime/ops_table.h.
#pragma once

#include <atomic>

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// Handler of a registered sub-command: argv[0] is the command word and argv[1..argc-1] the words
// typed after it (argc counts the command word); answers 0, or -1 after a usage or refusal
// message.
using cli_handler = int (*)(int argc, char** argv);

// A registered command (48 bytes, from the system byte pool, never freed). The strings are the
// registrant's constants; nodes are pushed at the head, so the newest registration wins.
struct cli_cmd {
  const char* group;
  const char* subgroup;  // or null
  const char* command;
  cli_handler handler;
  const char* help;
  cli_cmd* next;
};

void cli_register(const char* group, const char* subgroup, const char* command, cli_handler handler,
                  const char* help);
// The newest registration of a command, or null (for tests and group dispatch).
const cli_cmd* cli_find_command(const char* group, const char* subgroup, const char* command);

// The poll: gathers input, edits, runs at most one waiting line, then the watchers.
void check_for_cli_input();
// Queues console text as if typed (the BMIC CLI_PASS_THRU line, start-up logging lines): at most
// `length` characters, cut at the first NUL and at 255. 0 queued; 1 without text; 2 while earlier
// text is still pending (nothing copied). The text runs once it holds a line end.
u32 cli_pass_through(const char* text, u32 length);
u32 cli_pass_through_vendor(const char* text);
// Appends console output to the black box's copy of it (the diagnostics' own, in firmware/diag).
void bb_sob_put_data(u32 length, const char* text);
// True when the running command's output is to stop.
u32 cli_check_break_requested();
// True (after the refusal message) in a lock-up or a forced console context.
bool cli_check_invalid_mode();
// The keyword row's number ("on" 1, "off" 0, "dword" 4, ...), 255 when the word is none of them.
u32 cli_arg_to_keyword_num(const char* word);
// The console number grammar; a word it cannot read is 0 after a message.
u64 aton(const char* text);
// Hexadecimal digits up to the end or the first 'h'.
u64 atoh(const char* text);
// Registers the console's own command groups (stage one, before the HAL starts).
void cli_init();

// The cache watch's console variables: low-precision timer units between two integrity checks
// (0: no watch), and whether a failed check stops the firmware.
extern std::atomic<u32> cli_cache_watch_interval;
extern std::atomic<u8> cli_cache_watch_lockup_enabled;

struct cli_runtime_ops {
  void (*cli_register)(const char* group, const char* subgroup, const char* command,
                       cli_handler handler, const char* help);
  void (*check_for_cli_input)();
  u32 (*cli_pass_through)(const char* text, u32 length);
  u32 (*cli_pass_through_vendor)(const char* text);
  void (*bb_sob_put_data)(u32 length, const char* text);
  u32 (*cli_check_break_requested)();
  bool (*cli_check_invalid_mode)();
  u64 (*aton)(const char* text);
  u64 (*atoh)(const char* text);
  // The allocation log (runtime/malloc_log.h).
  void (*log_malloc)(u32 kind, u32 pool, u32 size, u32 unused, const void* address);
};
extern cli_runtime_ops cli_runtime;

// The console's entry points used by the rest of the firmware.
//
// Least behaviour until the console lands: cli_register records the command (newest first) and
// cli_find_command finds it by name, so that a registered command can be run; there is no
// console input, and output is never stopped by a break request.
#pragma once

#include "kernel/types.h"

using cli_handler = int (*)(int argc, char** argv);

struct cli_command_record {
  const char* group;     // null for a top-level command
  const char* subgroup;  // or null
  const char* command;
  cli_handler handler;
  const char* help;
  cli_command_record* next;
};

void cli_register(const char* group, const char* subgroup, const char* command,
                  cli_handler handler, const char* help);
// The newest registration of a command, or null.
const cli_command_record* cli_find_command(const char* group, const char* subgroup,
                                           const char* command);

void check_for_cli_input();
void bb_sob_put_data(u32 length, const char* text);
u32 cli_pass_through_vendor(const char* text);
// The host's console line (BMIC CLI_PASS_THRU): at most `length` characters of text, cut at its
// first NUL, queued for the console. 0 queued, 2 a previous line is still pending, 1 no line.
u32 cli_pass_through(const char* text, u32 length);
u32 cli_check_break_requested();
// True when the console refuses commands that touch devices in the current mode (never yet).
bool cli_check_invalid_mode();
u64 aton(const char* text);
// Registers the console command groups (stage one, before the HAL starts); nothing yet.
void cli_init();

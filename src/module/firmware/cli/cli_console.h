// The console's own state and routines: input channels, line editor, tokeniser, the top-level
// table and group dispatch (cli_input.cpp, cli_dispatch.cpp), the number grammar, the global
// variable and record tables and the inspection commands (cli_numbers.cpp, cli_memory.cpp).
// Tests include this header; the rest of the firmware uses runtime/console.h.
//
// Locking: every field of cli_console_state except the pass-through flag is read and changed
// under mrv_lock (check_for_cli_input takes it when its caller does not hold it). The flag is
// taken by an atomic exchange before a producer copies its text and published after the copy.
#pragma once

#include <atomic>

#include "firmware/runtime/console.h"
#include "kernel/types.h"

inline constexpr u32 CLI_HISTORY_LINES = 20;
inline constexpr u32 CLI_LINE_SIZE = 256;
inline constexpr u32 CLI_LINE_MAX = CLI_LINE_SIZE - 1;
inline constexpr u32 CLI_MAX_WORDS = 32;
inline constexpr u32 CLI_TABLE_ROWS = 35;
inline constexpr u32 CLI_KEYWORD_NONE = 255;

// Key codes of the line editor: ESC (or CSI) and the key that ends the sequence.
inline constexpr u32 CLI_KEY_ESC = 0x1B;
inline constexpr u32 CLI_KEY_CSI = 0x9B;
inline constexpr u32 CLI_KEY_SEQUENCE = 0x1B00;  // + the final character
inline constexpr u32 CLI_KEY_UP = CLI_KEY_SEQUENCE + 'A';
inline constexpr u32 CLI_KEY_DOWN = CLI_KEY_SEQUENCE + 'B';
inline constexpr u32 CLI_KEY_LEFT = CLI_KEY_SEQUENCE + 'D';
inline constexpr u32 CLI_KEY_BACKSPACE = 0x08;
inline constexpr u32 CLI_KEY_DEL = 0x7F;
inline constexpr u32 CLI_KEY_FS = 0x1C;
inline constexpr char CLI_XON = 0x11;
inline constexpr char CLI_XOFF = 0x13;

// Low-precision timer units (100,000 a second).
inline constexpr u32 CLI_FORCE_PROMPT_UNITS = 1500000;  // 15 s before the (F)orce/(D)iscard prompt
inline constexpr u32 CLI_XOFF_WAIT_UNITS = 300000;      // 3 s

// Values of the pass-through flag: free, a producer copying its text, text pending.
inline constexpr u8 CLI_PASS_FREE = 0;
inline constexpr u8 CLI_PASS_PENDING = 1;
inline constexpr u8 CLI_PASS_FILLING = 2;

struct cli_console_state {
  char cli_command_buffers[CLI_HISTORY_LINES][CLI_LINE_SIZE];
  char* cli_command_buffer;
  u32 cmd_history_idx_current;
  u32 cmd_history_idx_scroll;
  u32 cli_buf_idx;
  char cli_parse_buffer[CLI_LINE_SIZE];
  char cli_pass_through_command_buffer[CLI_LINE_SIZE];
  const char* cli_pass_through_byte_ptr;
  u8 cli_command_ready;
  u8 cli_command_in_progress;
  u32 cli_command_submit_time;
  u8 cli_command_force_enable;
  u8 cli_command_forced;
  u8 discard_next_char_if;
  u8 cli_escape_sequence;
  u8 cli_output_stopped;
};
extern cli_console_state cli_console;
extern std::atomic<u8> cli_pass_through_command_ready;

// A row of the top-level table: the handler gets (count, words, lengths); with CLI_ALL_WORDS the
// words include the command word. The handler's result is ignored.
using cli_table_handler = int (*)(int argc, char** argv, u32* lens);
inline constexpr u64 CLI_ALL_WORDS = 1u << 0;
struct cli_table_entry {
  const char* command;
  cli_table_handler handler;
  u64 flags;
};
extern const cli_table_entry cli_table[CLI_TABLE_ROWS];

struct cli_keyword {
  const char* word;
  u32 number;
};
inline constexpr u32 CLI_KEYWORD_ROWS = 13;
extern const cli_keyword cli_keywords[CLI_KEYWORD_ROWS];

// The line editor: one character or key code.
void cli_edit_char(u32 c);
// Splits `line` (cut in place) into at most 32 words; answers the count.
u32 cli_tokenise(char* line, u32 length, char** words, u32* lens);
// Runs one line as the poll does once it decided to (comment check, tokenise, table lookup).
void cli_run_line(char* line, u32 length);

int cli_handle_cmd(const char* group, int argc, char** argv);
void show_available_group_commands(const char* group, const char* word);
int cli_help(int argc, char** argv, u32* lens);

// Number grammar, tables and inspection commands (10.102).
int cli_calc(int argc, char** argv, u32* lens);
int cli_mem_dump(int argc, char** argv, u32* lens);
int cli_host_mem_dump(int argc, char** argv, u32* lens);
int cli_set_global(int argc, char** argv);
int cli_show_globals(int argc, char** argv);
int cli_show_pointers(int argc, char** argv);
extern u64 cli_calc_result;
extern u64 cli_scratch_variable_0;
extern u64 cli_scratch_variable_1;

struct global_variable {
  const char* name;
  void* address;
  u16 width;  // bytes: 1, 2, 4 or 8
};
inline constexpr u32 cli_num_global_variables = 39;
extern const global_variable global_variables[cli_num_global_variables];

struct global_pointer {
  const char* name;
  void* address;  // the record, or (indirect) the variable holding a pointer to it
  u32 length;     // of the record, bytes
  u8 indirect;
};
inline constexpr u32 CLI_NUM_GLOBAL_POINTERS = 9;
extern const global_pointer global_pointers[CLI_NUM_GLOBAL_POINTERS];

// True when [address, address + length) lies inside one known record of the firmware: a global
// variable, a record of the pointer table, or the request pools. Operator-typed addresses are
// read or written only then.
bool cli_known_region(u64 address, u64 length);

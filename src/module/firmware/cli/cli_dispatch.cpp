// Console dispatch: the registration list, the tokeniser, the top-level table, group dispatch
// with its listings, "help" and the keyword table.
#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/cli/request_log.h"
#include "firmware/host/bmic.h"
#include "firmware/nvram/cache_nvram.h"
#include "firmware/pal/pal_diag.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "interface/lock_ranks.h"
#include "kernel/sync.h"

namespace {

cli_cmd* cli_cmds = nullptr;
// Registrations come from start-up routines of several threads; the list only grows.
spinlock_t cli_cmds_lock = {0, 0, 0, &ZORVA_LOCK_CLI_COMMANDS};

bool same(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

cli_cmd* list_head() {
  spin_guard g(&cli_cmds_lock);
  return cli_cmds;
}

bool is_separator(char c, bool quoted, u32 position) {
  if (c == '\0' || c == '\t' || c == '\r' || c == '\n') return true;
  if (quoted) return false;
  return c == ' ' || c == ',' || (c == '!' && position == 0);
}

void print_group_listing(const char* group) {
  UART_Print(0, "Available Commands:\n");
  for (const cli_cmd* n = list_head(); n; n = n->next) {
    if (!same(n->group, group)) continue;
    UART_Print(0, " %.16s ", n->group);
    if (n->subgroup) UART_Print(0, "%.16s ", n->subgroup);
    UART_Print(0, "%.24s : %s\n", n->command, n->help ? n->help : "");
    if (cli_check_break_requested()) return;
  }
}

// The group rows of the top-level table: each hands its words to the group's registered nodes.
#define CLI_GROUP(fn, name) \
  int fn(int argc, char** argv, u32*) { return cli_handle_cmd(name, argc, argv); }
CLI_GROUP(cli_show, "show")
CLI_GROUP(cli_set, "set")
CLI_GROUP(cli_test, "test")
CLI_GROUP(cli_hal, "hal")
CLI_GROUP(cli_log, "log")
CLI_GROUP(cli_dt_test, "dt_test")
CLI_GROUP(cli_brisq_test, "brisq_test")
CLI_GROUP(cli_lu_cache, "lu_cache")
CLI_GROUP(cli_power, "power")
CLI_GROUP(cli_ris, "ris")
CLI_GROUP(cli_drive, "drive")
CLI_GROUP(cli_phy, "phy")
CLI_GROUP(cli_local_nvram, "local_nvram")
CLI_GROUP(cli_ctrlr, "ctrlr")
CLI_GROUP(cli_sensor, "sensor")
CLI_GROUP(cli_hw, "hw")
CLI_GROUP(cli_services, "services")
CLI_GROUP(cli_resource, "resource")
CLI_GROUP(cli_background, "bkgnd")
CLI_GROUP(cli_pci, "pci")
CLI_GROUP(cli_cache, "cache")
CLI_GROUP(cli_pbsi, "pbsi")
#undef CLI_GROUP

int cli_uart(int argc, char** argv, u32*) { return UART_command_handler(argc, argv); }
// The managed-cable layer's command, with the console's number reader; without the layer the
// row answers as a row without a handler.
int cli_mancab(int argc, char** argv, u32*) {
  if (!cli_peers.managed_cable_cmd) {
    sob_alert("CLI handler table error: NULL callback\n");
    return 0;
  }
  return cli_peers.managed_cable_cmd(argc, argv, aton);
}

}  // namespace

const cli_table_entry cli_table[CLI_TABLE_ROWS] = {
    {"help", cli_help, 0},
    {"show", cli_show, 0},
    {"set", cli_set, 0},
    {"test", cli_test, 0},
    {"hal", cli_hal, 0},
    {"bmic", cli_bmic, CLI_ALL_WORDS},
    {"bmic_hex", cli_bmic, CLI_ALL_WORDS},
    {"ciss", cli_bmic, CLI_ALL_WORDS},
    {"ciss_hex", cli_bmic, CLI_ALL_WORDS},
    {"mem_dump", cli_mem_dump, CLI_ALL_WORDS},
    {"mem_dump_dw", cli_mem_dump, CLI_ALL_WORDS},
    {"log", cli_log, 0},
    {"ahci", cli_ahci_handler, CLI_ALL_WORDS},
    {"host_mem_dump", cli_host_mem_dump, CLI_ALL_WORDS},
    {"host_mem_dump_dw", cli_host_mem_dump, CLI_ALL_WORDS},
    {"calc", cli_calc, 0},
    {"dt_test", cli_dt_test, 0},
    {"brisq_test", cli_brisq_test, 0},
    {"uart", cli_uart, 0},
    {"lu_cache", cli_lu_cache, 0},
    {"power", cli_power, 0},
    {"ris", cli_ris, 0},
    {"drive", cli_drive, 0},
    {"phy", cli_phy, 0},
    {"local_nvram", cli_local_nvram, 0},
    {"ctrlr", cli_ctrlr, 0},
    {"sensor", cli_sensor, 0},
    {"hw", cli_hw, 0},
    {"services", cli_services, 0},
    {"resource", cli_resource, 0},
    {"bkgnd", cli_background, 0},
    {"pci", cli_pci, 0},
    {"cache", cli_cache, 0},
    {"pbsi", cli_pbsi, 0},
    {"mancab", cli_mancab, CLI_ALL_WORDS},
};

const cli_keyword cli_keywords[CLI_KEYWORD_ROWS] = {
    {"off", 0},  {"on", 1},       {"false", 0},   {"true", 1}, {"no", 0},
    {"yes", 1},  {"disabled", 0}, {"enabled", 1}, {"0", 0},    {"1", 1},
    {"byte", 1}, {"hword", 2},    {"dword", 4},
};

void cli_register(const char* group, const char* subgroup, const char* command, cli_handler handler,
                  const char* help) {
  static_assert(sizeof(cli_cmd) == 48);
  auto* n = static_cast<cli_cmd*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(cli_cmd)));
  if (!n) {
    UART_Print(0, "Failed allocating cli meta struct for %s\n", command ? command : "");
    return;
  }
  spin_guard g(&cli_cmds_lock);
  *n = {group, subgroup, command, handler, help, cli_cmds};
  cli_cmds = n;
}

const cli_cmd* cli_find_command(const char* group, const char* subgroup, const char* command) {
  for (const cli_cmd* n = list_head(); n; n = n->next) {
    if (same(n->group, group) && same(n->subgroup, subgroup) && same(n->command, command)) return n;
  }
  return nullptr;
}

u32 cli_tokenise(char* line, u32 length, char** words, u32* lens) {
  u32 count = 0;
  bool quoted = false;
  bool in_word = false;
  for (u32 i = 0; i <= length; ++i) {
    char& c = line[i];
    if (!quoted && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (is_separator(c, quoted, i)) {
      c = '\0';
      if (in_word) {
        in_word = false;
        if (++count == CLI_MAX_WORDS) break;
      }
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!in_word) {
      in_word = true;
      words[count] = &c;
      lens[count] = 0;
    }
    ++lens[count];
  }
  return count;
}

void cli_run_line(char* line, u32 length) {
  if (length > 3 && line[0] == '/' && line[1] == '/') return;
  char* words[CLI_MAX_WORDS + 1] = {};
  u32 lens[CLI_MAX_WORDS + 1] = {};
  const u32 count = cli_tokenise(line, length, words, lens);
  UART_disable_timestamps();
  if (count > 0) {
    const cli_table_entry* row = nullptr;
    for (const cli_table_entry& r : cli_table) {
      if (std::strcmp(r.command, words[0]) == 0) {
        row = &r;
        break;
      }
    }
    if (!row) {
      UART_Print(0, "   Unknown CLI command, %s\n", words[0]);
    } else if (!row->handler) {
      sob_alert("CLI handler table error: NULL callback\n");
    } else if (row->flags & CLI_ALL_WORDS) {
      (void)row->handler(static_cast<int>(count), words, lens);
    } else {
      (void)row->handler(static_cast<int>(count - 1), count > 1 ? words + 1 : nullptr,
                         count > 1 ? lens + 1 : nullptr);
    }
  }
  UART_enable_timestamps();
}

int cli_handle_cmd(const char* group, int argc, char** argv) {
  if (argc <= 0 || !argv) {
    print_group_listing(group);
    return 0;
  }
  const char* w1 = argv[0];
  for (const cli_cmd* n = list_head(); n; n = n->next) {
    if (same(n->group, group) && !n->subgroup && same(n->command, w1))
      return n->handler(argc, argv);
  }
  if (argc == 1) {
    show_available_group_commands(group, w1);
    return 0;
  }
  const char* w2 = argv[1];
  for (const cli_cmd* n = list_head(); n; n = n->next) {
    if (same(n->group, group) && same(n->subgroup, w1) && same(n->command, w2)) {
      return n->handler(argc - 1, argv + 1);
    }
  }
  UART_Print(0, "Unrecognized command %s\n", w2);
  show_available_group_commands(group, w1);
  return 0;
}

void show_available_group_commands(const char* group, const char* word) {
  bool subgroup = false;
  for (const cli_cmd* n = list_head(); n && !subgroup; n = n->next) {
    subgroup = same(n->group, group) && same(n->subgroup, word);
  }
  if (!subgroup) {
    print_group_listing(group);
    return;
  }
  UART_Print(0, "%s %s Commands:\n", group, word);
  for (const cli_cmd* n = list_head(); n; n = n->next) {
    if (!same(n->group, group) || !same(n->subgroup, word)) continue;
    UART_Print(0, " %.16s : %s\n", n->command, n->help ? n->help : "");
    if (cli_check_break_requested()) return;
  }
}

int cli_help(int, char**, u32*) {
  UART_Print(0, "Available commands are:\n");
  for (u32 i = 0; i < CLI_TABLE_ROWS; ++i) {
    const bool line_end = (i % 4) == 3 || i == CLI_TABLE_ROWS - 1;
    UART_Print(0, "%-18s%s", cli_table[i].command, line_end ? "\n" : ", ");
  }
  UART_Print(0, "\n");
  UART_Print(0, "Hints:\n");
  UART_Print(0, "   ! prefix forces execution in Heartbeat context (otherwise bkgnd).\n");
  UART_Print(0, "   Hit any key during lengthy serial output to abort.\n");
  return 0;
}

u32 cli_arg_to_keyword_num(const char* word) {
  if (!word) return CLI_KEYWORD_NONE;
  for (const cli_keyword& k : cli_keywords) {
    if (std::strcmp(k.word, word) == 0) return k.number;
  }
  return CLI_KEYWORD_NONE;
}

void cli_reset_state() {
  {
    // The nodes were in the byte pool, which starts afresh with the runtime.
    spin_guard g(&cli_cmds_lock);
    cli_cmds = nullptr;
  }
  cli_console = {};
  cli_pass_through_command_ready.store(CLI_PASS_FREE);
  cli_cache_watch_interval = 0;
  cli_cache_watch_lockup_enabled = 0;
}

void cli_init() {
  cli_set_init();
  cli_show_init();
  cli_log_init();
  hal_cli_init();
  cache_nvram_cli_init();
  cli_test_init();
  pal_diag_cli_init();
}

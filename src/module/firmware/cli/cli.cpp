#include "firmware/runtime/console.h"

#include <cstdlib>
#include <cstring>

#include "firmware/pal/pal_diag.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "kernel/sync.h"

namespace {

cli_command_record* cli_head = nullptr;
spinlock_t cli_list_lock = {0, 0};

bool same(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

void cli_register(const char* group, const char* subgroup, const char* command,
                  cli_handler handler, const char* help) {
  auto* r = static_cast<cli_command_record*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(cli_command_record)));
  if (!r) {
    UART_Print(0, "Failed allocating cli meta struct for %s\n", command ? command : "");
    return;
  }
  *r = {group, subgroup, command, handler, help, nullptr};
  spin_guard g(&cli_list_lock);
  r->next = cli_head;
  cli_head = r;
}

const cli_command_record* cli_find_command(const char* group, const char* subgroup,
                                           const char* command) {
  spin_guard g(&cli_list_lock);
  for (const cli_command_record* r = cli_head; r; r = r->next) {
    if (same(r->group, group) && same(r->subgroup, subgroup) && same(r->command, command)) return r;
  }
  return nullptr;
}

void check_for_cli_input() {}
void bb_sob_put_data(u32, const char*) {}
u32 cli_pass_through_vendor(const char* text) { return text ? 0 : 1; }
u32 cli_check_break_requested() { return 0; }

u64 aton(const char* text) {
  if (!text || !*text) return 0;
  const size_t n = std::strlen(text);
  char* end = nullptr;
  u64 v;
  if (n > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    v = std::strtoull(text + 2, &end, 16);
  } else if (text[n - 1] == 'h' || text[n - 1] == 'H') {
    v = std::strtoull(text, &end, 16);
    if (end != text + n - 1) return 0;
    return v;
  } else {
    v = std::strtoull(text, &end, 10);
  }
  return end && *end == '\0' ? v : 0;
}
bool cli_check_invalid_mode() { return false; }

// The show and test tables hold the PAL's commands.
void cli_init() { pal_diag_cli_init(); }

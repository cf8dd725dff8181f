#include "firmware/bringup/runtime_cli.h"

#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"

namespace {

int cli_sob_replay(int, char**) {
  sob_replay();
  return 0;
}

}  // namespace

void runtime_cli_init() {
  cli_register("show", nullptr, "sob_replay", cli_sob_replay, "Replay the serial output buffer");
  cli_register("show", nullptr, "rom_table", ROM_layout_dump_table, "Show the ROM layout table");
}

// The console's entry points into the runtime's table, and what the console asks of its peers.
#include "firmware/bringup/banner.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/malloc_log.h"

void install_cli_runtime() {
  cli_runtime.cli_register = cli_register;
  cli_runtime.check_for_cli_input = check_for_cli_input;
  cli_runtime.cli_pass_through = cli_pass_through;
  cli_runtime.cli_pass_through_vendor = cli_pass_through_vendor;
  cli_runtime.bb_sob_put_data = bb_sob_put_data;
  cli_runtime.cli_check_break_requested = cli_check_break_requested;
  cli_runtime.cli_check_invalid_mode = cli_check_invalid_mode;
  cli_runtime.aton = aton;
  cli_runtime.atoh = atoh;
  cli_runtime.log_malloc = log_malloc;
  cli_peers.print_fw_and_rom_info = print_fw_and_rom_info;
}

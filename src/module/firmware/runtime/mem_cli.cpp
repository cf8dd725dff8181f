// Console commands of the memory managers and the request pools.
#include "firmware/runtime/console.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/xrram.h"

namespace {

// Wires the console to the dumps and checks of the memory managers and request pools. mem_cli_init
// registers thin handlers that turn the text arguments into numbers and hand the work to the
// pool's own function.
constexpr u32 LREQ_SGL_ALL = 2;

int cli_show_lreq_pool(int, char**) { return show_logical_request_pool(); }
int cli_show_preq_pool(int, char**) { return show_physical_request_pool(); }

int cli_show_xrram_pool(int argc, char** argv) {
  const bool given = argc > 1;
  // The first argument tells show_xrram_pool whether a number was typed, so an explicit 0 differs
  // from none: "5" gives (1, 5), no argument gives (0, 0).
  return show_xrram_pool(given ? 1 : 0, given ? static_cast<u32>(cli_runtime.aton(argv[1])) : 0);
}

int cli_show_mem_info(int, char**) {
  MEM_Info();
  return 0;
}

int cli_test_lreq_sgl(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, " Usage: test lreq_sgl <type>.  type 1=free logicals, 2=all logicals\n");
    return -1;
  }
  // Type 2 passes 0 and every other number passes 1, so both 1 and 7 check the free logicals.
  check_logicals(cli_runtime.aton(argv[1]) == LREQ_SGL_ALL ? 0 : 1);
  return 0;
}

}  // namespace

void mem_cli_init() {
  cli_runtime.cli_register("show", nullptr, "lreq_pool", cli_show_lreq_pool,
                           "Show logical request pool");
  cli_runtime.cli_register("show", nullptr, "preq_pool", cli_show_preq_pool,
                           "Show physical request pool");
  cli_runtime.cli_register("show", nullptr, "preq_struct", cli_print_physical_req,
                           "Display address of physical request");
  cli_runtime.cli_register("show", nullptr, "xrram_pool", cli_show_xrram_pool, "Show xrram pool");
  cli_runtime.cli_register("show", nullptr, "mem_info", cli_show_mem_info, "Show memory info");
  cli_runtime.cli_register("test", nullptr, "lreq_sgl", cli_test_lreq_sgl,
                           "Test logical request sgl");
}

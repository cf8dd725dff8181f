// The console's "test mark_ure" command: marks a drive block unreadable.
#include "firmware/io/media_remap.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"

namespace {

int cli_test_mark_ure(int argc, char** argv) {
  if (argc < 3) {
    UART_Print(0, "Missing parameter\n");
    UART_Print(0, "syntax - test mark_ure (drive) (block)\n");
    return -1;
  }
  const u64 drive = cli_runtime.atoh(argv[1]);
  const u64 block = cli_runtime.atoh(argv[2]);
  // A drive number past the drive table is refused by mark_ure itself; it is printed as given.
  const u32 d = drive > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(drive);
  if (mark_ure(d, block) == MARK_BAD_FAILED) {
    UART_Print(0, "failed to mark URE to D%03u\n", d);
    return -1;
  }
  UART_Print(0, "mark_ure succeed to drive D%03u \n", d);
  return 0;
}

}  // namespace

void media_remap_cli_init() {
  cli_runtime.cli_register("test", nullptr, "mark_ure", cli_test_mark_ure, "Generate ure");
}

// CLI_PASS_THRU (0x6A): a host tool types a console line; the console runs it as if typed.
#include "firmware/host/bmic.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/logical_request.h"

namespace {
constexpr u32 CLI_PASS_TEXT_MAX = 255;  // the console's buffer keeps its last byte 0
constexpr u32 CLI_PASS_QUEUED = 0;
}  // namespace

u32 bmic_cli_pass_through(logical_request* L) {
  char text[CLI_PASS_TEXT_MAX + 1] = {};
  (void)bmic_fetch_parse_data(L, reinterpret_cast<u8*>(text), CLI_PASS_TEXT_MAX);
  if (cli_runtime.cli_pass_through(text, CLI_PASS_TEXT_MAX) != CLI_PASS_QUEUED)
    L->status = BMIC_STATUS_INVALID;
  return 1;
}

// Least behaviour of the console's host channel until the console lands: a line the console
// would take (at most 255 bytes) is accepted and dropped.
#include "interface/firmware_entry.h"

namespace {
constexpr u32 CLI_LINE_MAX = 255;
}

u32 host_cli_pass_through(const char* text, u32 length) {
  return (!text || length > CLI_LINE_MAX) ? 1 : 0;
}

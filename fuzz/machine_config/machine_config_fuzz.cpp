// The server's machine description (zorva-host --config FILE and its option lines): every line
// of the input through the line parser as the file reader feeds it, then the whole-description
// checks a boot runs first.
#include <string>

#include "emu/machine/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  emu::machine_desc d;
  d.var_dir = "/nonexistent/zorva-fuzz";
  d.source = "fuzz.conf";
  std::string err;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    ++d.line;
    if (!emu::parse_machine_line(text.substr(at, end - at), &d, &err)) return 0;
    at = end + 1;
  }
  emu::machine_validate(d, &err);
  emu::machine_board(d);
  emu::machine_has_adapter(d);
  return 0;
}

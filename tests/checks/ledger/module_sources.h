// The module's sources as the ledger tests read them: every .cpp and .h under src/module, with
// its path relative to that folder, in a stable order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ledger_support {

// The marks of least behaviour (firmware/runtime/standin.h), as a regex alternative.
inline constexpr const char* MARKS = R"(\bZORVA_(STANDIN|PLACEHOLDER|DEFAULT_ROW)\b)";

struct module_source {
  std::string rel;   // e.g. "firmware/host/event_text.cpp"
  std::string text;  // the whole file
};

inline std::vector<module_source> module_sources() {
  namespace fs = std::filesystem;
  const fs::path root = ZTEST_MODULE_SOURCE_DIR;
  std::vector<module_source> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    std::ifstream in(p);
    std::stringstream whole;
    whole << in.rdbuf();
    out.push_back({fs::relative(p, root).generic_string(), whole.str()});
  }
  std::sort(out.begin(), out.end(),
            [](const module_source& a, const module_source& b) { return a.rel < b.rel; });
  return out;
}

}  // namespace ledger_support

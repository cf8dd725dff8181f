// constants_check <module root> <vocabulary file> <pending file|-> <stamp file|-> [hw header...]
//
// Refuses a value that the module names twice. It reads every header and source under the module
// root, and the kernel's hardware headers named after the stamp (device models and the module
// share those, so the module must not define their names again), and collects each name=value
// constant: `constexpr ... NAME = value` (every declarator of the statement), `#define NAME value`
// and every enumerator (an enum class's enumerators are named through the enum). A name is
// qualified by the named namespaces, classes and enums around it; an unnamed namespace adds
// nothing, so a file-local copy of a shared name is caught like any other.
//
// Two rules:
//  - one name, one place: the same qualified name defined at two places fails;
//  - one value, one name: the vocabulary file declares families (a name pattern and the file
//    that owns the family); two names of one family with the same value fail unless both sit in
//    the family's own file (an owner may list qualifiers that repeat a number under another
//    code), and so does a family's name defined outside its owner when the family says so.
//
// The pending file holds names still waiting to be merged, one per line (# comments): a
// violation that names one is tolerated, and an entry that matches no violation fails, so the
// list only shrinks. Exit status 0 when clean (the stamp says how many constants were read).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct definition {
  std::string name;  // qualified
  std::string leaf;  // the name as written
  std::string file;  // relative to its root
  int line = 0;
  std::string value;  // the text after '='
  std::string scope;  // qualifier used to resolve names in the value
};

struct family {
  std::string name;
  std::string owner;  // file that holds the family
  std::regex pattern;
  bool owner_only = false;
};

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The text with comments, string and character literals blanked (line breaks kept).
std::string strip(const std::string& in) {
  std::string out = in;
  enum { code, line_comment, block_comment, str, chr } st = code;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    char n = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (st) {
      case code:
        if (c == '/' && n == '/') {
          st = line_comment;
          out[i] = ' ';
        } else if (c == '/' && n == '*') {
          st = block_comment;
          out[i] = ' ';
          out[++i] = ' ';
        } else if (c == '"') {
          st = str;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1])))) {
          st = chr;
        }
        break;
      case line_comment:
        if (c == '\n')
          st = code;
        else
          out[i] = ' ';
        break;
      case block_comment:
        if (c == '*' && n == '/') {
          st = code;
          out[i] = ' ';
          out[++i] = ' ';
        } else if (c != '\n')
          out[i] = ' ';
        break;
      case str:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size()) out[++i] = ' ';
        } else if (c == '"')
          st = code;
        else if (c != '\n')
          out[i] = ' ';
        break;
      case chr:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size()) out[++i] = ' ';
        } else if (c == '\'')
          st = code;
        else
          out[i] = ' ';
        break;
    }
  }
  return out;
}

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_constant_char(char c) {
  return std::isupper(static_cast<unsigned char>(c)) ||
         std::isdigit(static_cast<unsigned char>(c)) || c == '_';
}

// Splits a declarator list at top-level commas.
std::vector<std::string> split_top(const std::string& s) {
  std::vector<std::string> parts;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(' || c == '{' || c == '[' || c == '<') ++depth;
    if (c == ')' || c == '}' || c == ']' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  parts.push_back(cur);
  return parts;
}

struct scanner {
  std::vector<definition>& defs;
  std::string file;
  std::string text;
  std::vector<int> line_at;  // line of each offset

  int line_of(size_t off) const { return line_at[std::min(off, line_at.size() - 1)]; }

  static std::string join(const std::vector<std::string>& scopes) {
    std::string q;
    for (const auto& s : scopes)
      if (!s.empty()) q += s + "::";
    return q;
  }

  void add(const std::vector<std::string>& scopes, const std::string& leaf, size_t off,
           const std::string& value) {
    defs.push_back({join(scopes) + leaf, leaf, file, line_of(off), trim(value), join(scopes)});
  }

  // The enumerators of an enum body (from after '{' to its '}').
  void enumerators(std::vector<std::string> scopes, size_t from, size_t to) {
    std::string body = text.substr(from, to - from);
    size_t at = from;
    std::string prev;
    long long next = 0;
    bool known = true;
    for (const std::string& item : split_top(body)) {
      size_t off = at;
      at += item.size() + 1;
      std::string t = trim(item);
      if (t.empty()) continue;
      size_t eq = t.find('=');
      std::string leaf = trim(t.substr(0, eq));
      if (leaf.empty() || !std::all_of(leaf.begin(), leaf.end(), is_ident)) continue;
      size_t lead = item.find_first_not_of(" \t\r\n");
      off += lead == std::string::npos ? 0 : lead;
      std::string value;
      if (eq != std::string::npos) {
        value = trim(t.substr(eq + 1));
      } else {
        value = known ? std::to_string(next) : prev + " + 1";
      }
      add(scopes, leaf, off, value);
      // An implicit enumerator follows the last one's value.
      char* end = nullptr;
      long long v = std::strtoll(value.c_str(), &end, 0);
      while (end && (*end == 'u' || *end == 'U' || *end == 'l' || *end == 'L')) ++end;
      known = end && *end == '\0' && !value.empty();
      if (known) next = v + 1;
      prev = join(scopes) + leaf;
    }
  }

  void run() {
    line_at.resize(text.size() + 1);
    int ln = 1;
    for (size_t i = 0; i < text.size(); ++i) {
      line_at[i] = ln;
      if (text[i] == '\n') ++ln;
    }
    line_at[text.size()] = ln;

    static const std::regex define_re(
        R"(^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)[ \t]+(\S[^\n]*)$)");
    static const std::regex constexpr_re(R"(\bconstexpr\b)");
    static const std::regex head_re(
        R"((namespace|struct|class|union|enum(?:[ \t\n]+(?:class|struct))?)[ \t\n]+([A-Za-z_]\w*)?[^;{}()=]*$)");

    // Macros first: they are line based.
    {
      std::istringstream lines(text);
      std::string l;
      int n = 0;
      while (std::getline(lines, l)) {
        ++n;
        std::smatch m;
        if (std::regex_match(l, m, define_re) &&
            std::isupper(static_cast<unsigned char>(
                l.find_first_not_of(" \t#") == std::string::npos ? 'x' : m.str(1)[0]))) {
          defs.push_back({m[1], m[1], file, n, trim(m[2]), ""});
        }
      }
    }

    // Everything else: walk statements and braces.
    std::vector<std::string> scopes;
    size_t stmt = 0;  // start of the current statement
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '#') {  // a preprocessor line is no statement
        size_t e = text.find('\n', i);
        while (e != std::string::npos && e > 0 && text[e - 1] == '\\') e = text.find('\n', e + 1);
        i = e == std::string::npos ? text.size() : e;
        stmt = i + 1;
        continue;
      }
      if (c == '{') {
        std::string head = text.substr(stmt, i - stmt);
        std::smatch m;
        std::string label;
        bool is_enum = false, scoped = false;
        if (std::regex_search(head, m, head_re)) {
          std::string kw = m[1];
          label = m[2];
          if (kw.rfind("enum", 0) == 0) {
            is_enum = true;
            scoped =
                kw.find("class") != std::string::npos || kw.find("struct") != std::string::npos;
          }
        }
        if (is_enum) {
          size_t close = text.find('}', i);
          if (close == std::string::npos) break;
          std::vector<std::string> es = scopes;
          if (scoped) es.push_back(label);
          enumerators(es, i + 1, close);
          i = close;
          stmt = i + 1;
          continue;
        }
        scopes.push_back(label);
        stmt = i + 1;
        continue;
      }
      if (c == '}') {
        if (!scopes.empty()) scopes.pop_back();
        stmt = i + 1;
        continue;
      }
      if (c == ';') {
        statement(scopes, stmt, i);
        stmt = i + 1;
        continue;
      }
    }
  }

  // A statement from `from` to its ';': the constants it defines.
  void statement(const std::vector<std::string>& scopes, size_t from, size_t to) {
    std::string s = text.substr(from, to - from);
    size_t k = s.find("constexpr");
    if (k == std::string::npos) return;
    if (k > 0 && is_ident(s[k - 1])) return;
    if (k + 9 < s.size() && is_ident(s[k + 9])) return;
    // The declarators follow the type: the first `NAME =` after constexpr.
    std::string rest = s.substr(k + 9);
    if (rest.find('(') != std::string::npos && rest.find('=') == std::string::npos) return;
    static const std::regex first_re(R"(([A-Za-z_]\w*)[ \t\n]*(\[[^\]]*\])?[ \t\n]*=(?!=))");
    std::smatch m;
    if (!std::regex_search(rest, m, first_re)) return;
    if (m[2].matched) return;  // an array: a table, not a name for a value
    size_t decl = static_cast<size_t>(m.position(0));
    // A function's parameter list before the '=' means this is no variable.
    std::string before = rest.substr(0, decl);
    if (before.find('(') != std::string::npos) return;
    std::string list = rest.substr(decl);
    size_t off = from + k + 9 + decl;
    for (const std::string& d : split_top(list)) {
      size_t eq = d.find('=');
      if (eq != std::string::npos) {
        std::string leaf = trim(d.substr(0, eq));
        // Constants are spelt in capitals; a lower-case constexpr is a local value.
        if (!leaf.empty() && std::all_of(leaf.begin(), leaf.end(), is_constant_char) &&
            std::isupper(static_cast<unsigned char>(leaf[0]))) {
          size_t lead = d.find_first_not_of(" \t\r\n");
          add(scopes, leaf, off + (lead == std::string::npos ? 0 : lead), d.substr(eq + 1));
        }
      }
      off += d.size() + 1;
    }
  }
};

// ---- values ---------------------------------------------------------------------------------

struct evaluator {
  explicit evaluator(const std::map<std::string, std::vector<const definition*>>& names)
      : by_name(names) {}
  const std::map<std::string, std::vector<const definition*>>& by_name;
  std::map<std::string, std::optional<long long>> memo;
  std::set<std::string> busy;

  std::optional<long long> name(const std::string& scope, const std::string& n) {
    // Innermost scope first, then outwards, then as written.
    std::string s = scope;
    while (true) {
      auto it = by_name.find(s + n);
      if (it != by_name.end()) return of(*it->second.front());
      if (s.empty()) break;
      size_t cut = s.rfind("::", s.size() - 3);
      s = cut == std::string::npos ? std::string() : s.substr(0, cut + 2);
    }
    return std::nullopt;
  }

  std::optional<long long> of(const definition& d) {
    std::string key = d.file + ":" + std::to_string(d.line) + ":" + d.name;
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    if (busy.count(key)) return std::nullopt;
    busy.insert(key);
    auto v = expr(d.scope, d.value);
    busy.erase(key);
    memo[key] = v;
    return v;
  }

  // Integer literals, names, casts to an integer type, parentheses, + - * << >> | & ~.
  std::optional<long long> expr(const std::string& scope, std::string t) {
    static const std::regex cast_re(R"(static_cast<[^>]*>)");
    t = std::regex_replace(t, cast_re, "");
    pos = 0;
    src = t;
    sc = scope;
    auto v = parse_or();
    skip();
    if (!v || pos != src.size()) return std::nullopt;
    return v;
  }

 private:
  std::string src, sc;
  size_t pos = 0;

  void skip() {
    while (pos < src.size() && std::isspace(static_cast<unsigned char>(src[pos]))) ++pos;
  }
  bool eat(const char* op) {
    skip();
    size_t n = std::strlen(op);
    if (src.compare(pos, n, op) == 0) {
      pos += n;
      return true;
    }
    return false;
  }
  std::optional<long long> parse_or() {
    auto a = parse_and();
    while (a) {
      skip();
      if (pos < src.size() && src[pos] == '|' && (pos + 1 >= src.size() || src[pos + 1] != '|')) {
        ++pos;
        auto b = parse_and();
        if (!b) return std::nullopt;
        a = *a | *b;
      } else
        break;
    }
    return a;
  }
  std::optional<long long> parse_and() {
    auto a = parse_shift();
    while (a) {
      skip();
      if (pos < src.size() && src[pos] == '&' && (pos + 1 >= src.size() || src[pos + 1] != '&')) {
        ++pos;
        auto b = parse_shift();
        if (!b) return std::nullopt;
        a = *a & *b;
      } else
        break;
    }
    return a;
  }
  std::optional<long long> parse_shift() {
    auto a = parse_sum();
    while (a) {
      if (eat("<<")) {
        auto b = parse_sum();
        if (!b || *b < 0 || *b > 62) return std::nullopt;
        a = *a << *b;
      } else if (eat(">>")) {
        auto b = parse_sum();
        if (!b || *b < 0 || *b > 62) return std::nullopt;
        a = *a >> *b;
      } else
        break;
    }
    return a;
  }
  std::optional<long long> parse_sum() {
    auto a = parse_term();
    while (a) {
      if (eat("+")) {
        auto b = parse_term();
        if (!b) return std::nullopt;
        a = *a + *b;
      } else if (eat("-")) {
        auto b = parse_term();
        if (!b) return std::nullopt;
        a = *a - *b;
      } else
        break;
    }
    return a;
  }
  std::optional<long long> parse_term() {
    auto a = parse_unary();
    while (a) {
      if (eat("*")) {
        auto b = parse_unary();
        if (!b) return std::nullopt;
        a = *a * *b;
      } else
        break;
    }
    return a;
  }
  std::optional<long long> parse_unary() {
    if (eat("~")) {
      auto a = parse_unary();
      if (!a) return std::nullopt;
      return ~*a;
    }
    if (eat("-")) {
      auto a = parse_unary();
      if (!a) return std::nullopt;
      return -*a;
    }
    if (eat("(")) {
      auto a = parse_or();
      if (!a || !eat(")")) return std::nullopt;
      return a;
    }
    skip();
    if (pos >= src.size()) return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(src[pos]))) {
      size_t b = pos;
      while (pos < src.size() &&
             (std::isalnum(static_cast<unsigned char>(src[pos])) || src[pos] == '\''))
        ++pos;
      std::string lit = src.substr(b, pos - b);
      lit.erase(std::remove(lit.begin(), lit.end(), '\''), lit.end());
      char* end = nullptr;
      long long v = static_cast<long long>(std::strtoull(lit.c_str(), &end, 0));
      while (end && (*end == 'u' || *end == 'U' || *end == 'l' || *end == 'L')) ++end;
      if (!end || *end != '\0') return std::nullopt;
      return v;
    }
    if (is_ident(src[pos])) {
      size_t b = pos;
      while (pos < src.size() && (is_ident(src[pos]) || (src[pos] == ':' && pos + 1 < src.size() &&
                                                         src[pos + 1] == ':'))) {
        pos += src[pos] == ':' ? 2 : 1;
      }
      std::string n = src.substr(b, pos - b);
      std::string save_src = src, save_sc = sc;
      size_t save_pos = pos;
      auto v = name(sc, n);
      src = save_src;
      sc = save_sc;
      pos = save_pos;
      return v;
    }
    return std::nullopt;
  }
};

std::string hex(long long v) {
  char b[32];
  std::snprintf(b, sizeof b, v >= 0 && v < 10 ? "%lld" : "0x%llX", v);
  return b;
}

std::string where(const definition& d) { return d.file + ":" + std::to_string(d.line); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(
        stderr,
        "usage: constants_check <module root> <vocabulary> <pending|-> <stamp|-> [hw header...]\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<definition> defs;

  auto scan = [&](const fs::path& p, const std::string& shown) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    scanner s{defs, shown, strip(ss.str()), {}};
    s.run();
  };
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension();
    if (ext == ".h" || ext == ".cpp") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) scan(p, fs::relative(p, root).generic_string());
  for (int i = 5; i < argc; ++i) {
    fs::path p = argv[i];
    scan(p, "hw/" + p.filename().generic_string());
  }

  // Families: "name | owner | pattern [| owner-only]" per line.
  std::vector<family> families;
  {
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "constants: cannot read the vocabulary file %s\n", argv[2]);
      return 2;
    }
    std::string l;
    while (std::getline(in, l)) {
      l = trim(l);
      if (l.empty() || l[0] == '#') continue;
      // Fields are parted by " | " so that a pattern may hold alternatives.
      std::vector<std::string> f;
      for (size_t b = 0;;) {
        size_t e = l.find(" | ", b);
        f.push_back(trim(l.substr(b, e == std::string::npos ? std::string::npos : e - b)));
        if (e == std::string::npos) break;
        b = e + 3;
      }
      if (f.size() < 3) {
        std::fprintf(stderr, "constants: bad vocabulary line: %s\n", l.c_str());
        return 2;
      }
      families.push_back({f[0], f[1], std::regex(f[2]), f.size() > 3 && f[3] == "owner-only"});
    }
  }

  std::vector<std::string> pending;
  if (std::string(argv[3]) != "-") {
    std::ifstream in(argv[3]);
    std::string l;
    while (std::getline(in, l)) {
      l = trim(l);
      if (!l.empty() && l[0] != '#') pending.push_back(l);
    }
  }

  std::map<std::string, std::vector<const definition*>> by_name;
  for (const auto& d : defs) by_name[d.name].push_back(&d);

  struct violation {
    std::set<std::string> names;
    std::string text;
  };
  std::vector<violation> found;

  // One name, one place.
  for (const auto& [n, list] : by_name) {
    std::set<std::string> places;
    for (const definition* d : list) places.insert(where(*d));
    if (places.size() < 2) continue;
    std::string text = n + " is defined " + std::to_string(places.size()) + " times:";
    for (const auto& p : places) text += " " + p;
    found.push_back({{n}, text});
  }

  // The hardware headers' names are the module's too (it reaches them through their namespace or
  // a using-directive), so a module constant under one of them is a second copy.
  {
    // Keyed by the name below the hw namespace: an enum class's enumerators keep their enum.
    std::map<std::string, const definition*> hw_names;
    for (const auto& d : defs)
      if (d.file.rfind("hw/", 0) == 0)
        hw_names.emplace(d.name.rfind("hw::", 0) == 0 ? d.name.substr(4) : d.name, &d);
    for (const auto& d : defs) {
      if (d.file.rfind("hw/", 0) == 0) continue;
      auto it = hw_names.find(d.name);
      if (it == hw_names.end()) continue;
      found.push_back({{d.name},
                       d.name + " (" + where(d) + ") is " + it->second->name + " of " +
                           where(*it->second) + " again"});
    }
  }

  // One value, one name.
  evaluator ev(by_name);
  for (const family& f : families) {
    std::map<long long, std::map<std::string, const definition*>> by_value;
    for (const auto& d : defs) {
      if (!std::regex_match(d.leaf, f.pattern) && !std::regex_match(d.name, f.pattern)) continue;
      if (f.owner_only && d.file != f.owner) {
        found.push_back({{d.name},
                         d.name + " (" + where(d) + ") belongs to the " + f.name +
                             " family, whose names live in " + f.owner});
      }
      auto v = ev.of(d);
      if (!v) continue;
      by_value[*v].emplace(d.name, &d);
    }
    for (const auto& [v, names] : by_value) {
      if (names.size() < 2) continue;
      bool outside = std::any_of(names.begin(), names.end(),
                                 [&](const auto& e) { return e.second->file != f.owner; });
      if (!outside) continue;
      violation x;
      x.text = f.name + " " + hex(v) + " has " + std::to_string(names.size()) + " names:";
      for (const auto& [n, d] : names) {
        x.names.insert(n);
        x.text += " " + n + " (" + where(*d) + ")";
      }
      x.text += "; keep the one in " + f.owner;
      found.push_back(x);
    }
  }

  std::vector<std::string> refused;
  std::set<std::string> used;
  for (const auto& v : found) {
    bool tolerated = false;
    for (const auto& n : v.names)
      if (std::find(pending.begin(), pending.end(), n) != pending.end()) {
        used.insert(n);
        tolerated = true;
      }
    if (!tolerated) refused.push_back(v.text);
  }
  for (const auto& p : pending)
    if (!used.count(p))
      refused.push_back("pending entry '" + p + "' matches no duplicate any more: remove it");

  if (!refused.empty()) {
    std::fprintf(stderr, "constants: %zu value(s) named more than once in the module:\n",
                 refused.size());
    for (const auto& r : refused) std::fprintf(stderr, "  %s\n", r.c_str());
    std::fprintf(
        stderr,
        "A value has one name, defined once on the lowest floor that needs it (a family's "
        "values in the file the vocabulary names); include that header instead of a copy.\n");
    return 1;
  }
  if (std::string(argv[4]) != "-") {
    std::ofstream out(argv[4]);
    out << defs.size() << " constants checked\n";
  }
  return 0;
}

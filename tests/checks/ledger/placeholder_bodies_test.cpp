// Least behaviour hides nowhere: a function whose body does next to nothing (nothing at all, a
// bare return, a return of a literal or a name, a `(void)x;`, a literal stored through an out
// parameter) and whose comment says it waits for something ("not built", "until", "yet",
// "stand-in", "placeholder", "stub") is least behaviour, so it carries one of the marks of
// firmware/runtime/standin.h and the ledger lists it. Unmarked, it would stay invisible to the
// ledger's checks.
//
// The scan works on the text: comments, string and character literals and preprocessor lines are
// blanked before definitions are looked for, so that neither a comment nor a macro reads as code.
#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_sources.h"

namespace {

struct finding {
  int line;
  std::string name;
  bool operator==(const finding& o) const { return line == o.line && name == o.name; }
};
void PrintTo(const finding& f, std::ostream* os) { *os << f.line << ": " << f.name; }

// The source split into code (comments, literals and preprocessor lines blanked, the length and
// the line breaks kept) and, per line, the text of its comments.
struct split_source {
  std::string code;
  std::vector<std::string> comment_of_line;  // 0-based lines
  std::vector<bool> only_comment;            // the line holds a comment and no code
};

split_source split(const std::string& text) {
  split_source s;
  s.code = text;
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  s.comment_of_line.assign(lines, {});
  std::vector<bool> has_code(lines, false), has_comment(lines, false);
  size_t line = 0;
  bool line_start = true;  // only blanks so far on this line
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      continue;
    }
    if (line_start && c == '#') {  // a preprocessor line, with its continuations
      while (i < text.size() && !(text[i] == '\n' && text[i - 1] != '\\')) {
        if (text[i] == '\n') ++line;
        if (text[i] != '\n') s.code[i] = ' ';
        ++i;
      }
      --i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const bool block = text[i + 1] == '*';
      has_comment[line] = true;
      s.code[i] = s.code[i + 1] = ' ';
      i += 2;
      for (; i < text.size(); ++i) {
        if (!block && text[i] == '\n') break;
        if (block && text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          s.code[i] = s.code[i + 1] = ' ';
          ++i;
          break;
        }
        if (text[i] == '\n') {
          ++line;
          has_comment[line] = true;
          continue;
        }
        s.comment_of_line[line] += text[i];
        s.code[i] = ' ';
      }
      if (!block) --i;  // the line break is handled above
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) {
      line_start = false;
      has_code[line] = true;
    }
    // A literal keeps its quotes; its contents are blanked (a digit separator ' is no quote).
    if ((c == '"' || c == '\'') &&
        !(c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1])))) {
      const bool raw = c == '"' && i > 0 && text[i - 1] == 'R';
      if (raw) {
        // R"delimiter( ... )delimiter"
        const size_t open = std::min(text.find('(', i), text.size());
        std::string close(1, ')');
        close.append(text, i + 1, open - i - 1);
        close.push_back('"');
        const size_t end = text.find(close, open);
        const size_t last = end == std::string::npos ? text.size() : end + close.size() - 1;
        for (size_t k = i + 1; k < last && k < text.size(); ++k)
          if (text[k] == '\n')
            ++line;
          else
            s.code[k] = ' ';
        i = last;
        continue;
      }
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        s.code[i] = ' ';
        if (text[i] == '\\' && i + 1 < text.size()) s.code[++i] = ' ';
      }
      continue;
    }
  }
  s.only_comment.resize(lines);
  for (size_t l = 0; l < lines; ++l) s.only_comment[l] = has_comment[l] && !has_code[l];
  return s;
}

std::string trim(const std::string& t) {
  const size_t a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return t.substr(a, t.find_last_not_of(" \t\r\n") + 1 - a);
}

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A statement that does next to nothing.
bool trivial_statement(const std::string& statement) {
  static const std::string value =
      R"((?:[-+!~]\s*)?(?:[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*|[0-9][0-9A-Za-z_.']*|"\s*"|'\s*'|\{\s*\}))";
  static const std::regex forms[] = {
      std::regex(R"(return)"),
      std::regex("return\\s*" + value),
      std::regex(
          R"(\(void\)\s*[A-Za-z_][A-Za-z_0-9]*(?:\s*,\s*\(void\)\s*[A-Za-z_][A-Za-z_0-9]*)*)"),
      // A literal stored through an out parameter, possibly into several places at once.
      std::regex(R"((?:(?:\*\s*[A-Za-z_]\w*|[A-Za-z_]\w*\s*(?:\[\s*\w+\s*\]|->\s*\w+))\s*=\s*)+)" +
                 value),
  };
  const std::string t = trim(statement);
  if (t.empty()) return true;
  return std::any_of(std::begin(forms), std::end(forms),
                     [&](const std::regex& f) { return std::regex_match(t, f); });
}

bool trivial_body(const std::string& body) {
  if (body.find_first_of("{}") != std::string::npos) return false;
  std::vector<std::string> statements;
  std::stringstream in(body);
  for (std::string st; std::getline(in, st, ';');) statements.push_back(st);
  if (!statements.empty() && trim(statements.back()).empty()) statements.pop_back();
  return statements.size() <= 2 &&
         std::all_of(statements.begin(), statements.end(), trivial_statement);
}

const std::regex& waiting_words() {
  static const std::regex r(R"(not built|until|\byet\b|stand-in|placeholder|\bstubs?\b)",
                            std::regex::icase);
  return r;
}

int line_of(const std::string& code, size_t pos) {
  return 1 +
         static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(pos), '\n'));
}

// Unmarked functions with a do-nothing body and a waiting comment, in the order they appear.
std::vector<finding> find_unmarked_placeholders(const std::string& text) {
  const split_source s = split(text);
  const std::string& code = s.code;
  static const std::set<std::string> not_functions = {
      "if",      "for",      "while",    "switch",        "catch",   "return",       "sizeof",
      "alignof", "decltype", "noexcept", "__attribute__", "alignas", "static_assert"};
  static const std::set<std::string> qualifiers = {"const", "noexcept", "override", "final"};
  static const std::regex marks(ledger_support::MARKS);
  std::vector<std::string> code_lines;
  std::istringstream lines_in(code);
  for (std::string l; std::getline(lines_in, l);) code_lines.push_back(l);
  std::vector<finding> out;
  for (size_t open = code.find('{'); open != std::string::npos; open = code.find('{', open + 1)) {
    // `) qualifiers {`: the close of a parameter list.
    size_t rp = open;
    for (;;) {
      while (rp > 0 && std::isspace(static_cast<unsigned char>(code[rp - 1]))) --rp;
      if (rp == 0) break;
      if (code[rp - 1] == '&') {
        --rp;
        continue;
      }
      size_t w = rp;
      while (w > 0 && is_ident(code[w - 1])) --w;
      if (w == rp || !qualifiers.count(code.substr(w, rp - w))) break;
      rp = w;
    }
    if (rp == 0 || code[rp - 1] != ')') continue;
    --rp;
    int depth = 0;
    size_t lp = rp;
    for (;; --lp) {
      if (code[lp] == ')') ++depth;
      if (code[lp] == '(' && --depth == 0) break;
      if (lp == 0) break;
    }
    if (depth != 0) continue;
    size_t name_end = lp;
    while (name_end > 0 && std::isspace(static_cast<unsigned char>(code[name_end - 1]))) --name_end;
    size_t name_begin = name_end;
    while (name_begin > 0 && is_ident(code[name_begin - 1])) --name_begin;
    const std::string name = code.substr(name_begin, name_end - name_begin);
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) ||
        not_functions.count(name))
      continue;
    // A member of a constructor's initializer list is no function.
    size_t before = name_begin;
    while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
    if (before > 0 && (code[before - 1] == ',' ||
                       (code[before - 1] == ':' && (before < 2 || code[before - 2] != ':'))))
      continue;

    // The body, up to its matching brace.
    depth = 0;
    size_t end = open;
    for (; end < code.size(); ++end) {
      if (code[end] == '{') ++depth;
      if (code[end] == '}' && --depth == 0) break;
    }
    if (end >= code.size()) continue;
    if (!trivial_body(code.substr(open + 1, end - open - 1))) continue;

    // The declaration starts after the end of whatever came before it; its marks sit there.
    const size_t prior = code.find_last_of(";{}", name_begin);
    const size_t decl_from = prior == std::string::npos ? 0 : prior + 1;
    const std::string head = code.substr(decl_from, name_begin - decl_from);
    if (std::regex_search(head, marks)) continue;
    const size_t decl = code.find_first_not_of(" \t\r\n", decl_from);

    const int at = line_of(code, name_begin);
    const int first = line_of(code, decl);
    const int last = line_of(code, end);
    // The comments: on the definition's lines (its body included), and the contiguous comment
    // lines above it; a run of one-line definitions under one comment shares it.
    std::string comment;
    for (int l = first; l <= last; ++l) comment += s.comment_of_line[static_cast<size_t>(l - 1)];
    for (int l = first - 1; l >= 1; --l) {
      const size_t i = static_cast<size_t>(l - 1);
      const std::string c = i < code_lines.size() ? trim(code_lines[i]) : std::string();
      const bool one_line_definition = !c.empty() && c.back() == '}' &&
                                       c.find('{') != std::string::npos &&
                                       c.find(')') != std::string::npos;
      if (!s.only_comment[i] && !one_line_definition) break;
      comment += s.comment_of_line[i];
    }
    if (!std::regex_search(comment, waiting_words())) continue;

    out.push_back({at, name});
    open = end;
  }
  return out;
}

TEST(placeholder_bodies, the_detector_finds_exactly_the_unmarked_waiting_bodies) {
  struct snippet {
    const char* what;
    const char* text;
    std::vector<finding> found;
  };
  const snippet cases[] = {
      {"a marked placeholder passes",
       "// Not built yet: answers 0.\nZORVA_PLACEHOLDER u32 count_boxes() { return 0; }\n",
       {}},
      {"a marked default row passes",
       "namespace x_ops_default {\n// No records until the owner keeps them.\n"
       "ZORVA_DEFAULT_ROW void fill(u32, char out[2]) { out[0] = out[1] = '?'; }\n}\n",
       {}},
      {"an unmarked one with \"until\" is found",
       "#include <x.h>\n\n// Nothing is kept until the enclosure layer fills it.\n"
       "u8 box_number(u32) { return 0; }\n",
       {{4, "box_number"}}},
      {"a group under one waiting comment is found whole",
       "// The box records keep nothing yet.\nvoid a(u32, char out[2]) { out[0] = '?'; }\n"
       "u8 b(u32) { return BOX_NONE; }\nvoid c(u32, char* out) { *out = 0; }\n",
       {{2, "a"}, {3, "b"}, {4, "c"}}},
      {"a waiting comment inside the body counts",
       "void flush(u32 unit) {\n  (void)unit;  // a stub: nothing to flush\n}\n",
       {{1, "flush"}}},
      {"a definition across lines is found at its name",
       "// Placeholder.\nstatic bool\nready(int a,\n      int b) const {\n  return false;\n}\n",
       {{3, "ready"}}},
      {"a real one-line function with an unrelated comment is not found",
       "// The number of bays of a box.\nu32 bays() { return BAY_COUNT; }\n"
       "// Waits until the drive answers.\nbool answered(const drive& d) { return d.ready; }\n",
       {}},
      {"a multi-statement body is not found",
       "// Stand-in until the owner lands.\nu32 f(u32* out) {\n  *out = 1;\n  log(1);\n"
       "  return 0;\n}\n",
       {}},
      {"a body with a branch is not found",
       "// Not yet complete.\nu32 g(u32 a) { if (a) return 1; return 0; }\n",
       {}},
      {"words in strings and macros do not count",
       "#define STUB() {}\nvoid h() { return; }\nconst char* t() { return \"until\"; }\n"
       "const char* u() { return R\"x(until) yet)x\"; }\n",
       {}},
      {"a raw string keeps its parentheses out of the code",
       "void v() { run(R\"(a) b)\"); }\n// Stub.\nvoid w() {}\n",
       {{3, "w"}}},
      {"control statements and lambdas are no functions",
       "void k() {\n  // not built yet\n  auto f = [](int) { return 0; };\n  if (x) { return; }\n"
       "  run(f);\n}\n",
       {}},
  };
  for (const snippet& c : cases) {
    EXPECT_EQ(find_unmarked_placeholders(c.text), c.found) << c.what;
  }
}

TEST(placeholder_bodies, every_waiting_do_nothing_body_in_the_module_is_marked) {
  std::vector<std::string> found;
  for (const ledger_support::module_source& source : ledger_support::module_sources()) {
    for (const finding& f : find_unmarked_placeholders(source.text))
      found.push_back(source.rel + ":" + std::to_string(f.line) + ": " + f.name);
  }
  std::string list;
  for (const std::string& f : found) list += "  " + f + "\n";
  EXPECT_TRUE(found.empty())
      << found.size() << " function(s) with a do-nothing body and a waiting comment are not "
      << "marked as least behaviour: mark each (firmware/runtime/standin.h) and list it on the "
      << "ledger, build it, or say in its comment what it does and why that is complete\n"
      << list;
}

}  // namespace

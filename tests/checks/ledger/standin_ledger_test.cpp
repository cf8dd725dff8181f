// The ledger of least behaviour against the module as it is linked, against the interface
// tables of a started module, and against the module's sources.
//
// The least behaviour of what an owner has not built yet is a default row of an interface table,
// a placeholder entry point, or a weak stand-in (firmware/runtime/standin.h). The ledger
// (src/module/firmware/standin_ledger.txt) names each one with the subsystem that will build it;
// the module keeps them in the section "zorva_standin" and its tables in "zorva_ops". These tests
// fail when
//  - one is live that the ledger does not list, or a ledger entry is no longer live (its owner
//    built it: strike it from the ledger);
//  - after a full start-up, a listed default row no longer sits in any table (bring-up installs
//    the real function: delete the default and strike its line), or a table holds a default row
//    the ledger does not list, or a row is empty (bring-up does not fill it);
//  - one shares its name with a real definition (callers would keep reaching the least
//    behaviour: install the real function in the row, or give the stand-in's signature);
//  - only a stand-in is weak; the sources make a weak definition any other way than with
//    ZORVA_STANDIN, mark a stand-in or placeholder outside its owner's folder, or a default row
//    away from its table.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_sources.h"
#include "ztest.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* STANDIN_SECTION = "zorva_standin";
constexpr const char* OPS_SECTION = "zorva_ops";
// A default row `<record>_default::row(...)` is listed as `<record>.row(...)`.
constexpr const char* DEFAULT_NAMESPACE = "_default::";

std::string demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// The function's own name: "ns::f(int)" -> "f"; a plain C name stays as it is.
std::string base_name(const std::string& demangled) {
  std::string s = demangled.substr(0, demangled.find('('));
  const size_t colon = s.rfind("::");
  return colon == std::string::npos ? s : s.substr(colon + 2);
}

struct elf_symbol {
  std::string name;  // demangled
  bool weak;
  bool in_standin_section;
  bool function;
  uint64_t value;  // its address in the file's layout
  uint64_t size;
};

struct elf_section {
  uint64_t address = 0;  // in the file's layout
  uint64_t size = 0;
};

// The ledger's name of a symbol in the stand-in section: `<record>_default::row(...)` is the
// default row `<record>.row(...)`; any other name is listed as it is.
std::string ledger_name(const std::string& symbol) {
  const size_t ns = symbol.find(DEFAULT_NAMESPACE);
  if (ns == std::string::npos || ns > symbol.find('(')) return symbol;
  return symbol.substr(0, ns) + "." + symbol.substr(ns + std::strlen(DEFAULT_NAMESPACE));
}
bool is_default_row(const std::string& ledger_name) {
  return ledger_name.substr(0, ledger_name.find('(')).find('.') != std::string::npos;
}

// The defined symbols of the module's dynamic and static symbol tables, read from the ELF file.
// The file is the test's own input, but it is still checked: every offset is bounded.
class elf_file {
 public:
  explicit elf_file(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY);
    if (fd_ < 0) return;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) return;
    size_ = static_cast<size_t>(st.st_size);
    void* m = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<const unsigned char*>(m);
  }
  ~elf_file() {
    if (base_) munmap(const_cast<unsigned char*>(base_), size_);
    if (fd_ >= 0) close(fd_);
  }
  elf_file(const elf_file&) = delete;
  elf_file& operator=(const elf_file&) = delete;

  bool ok() const {
    return base_ && std::memcmp(base_, ELFMAG, SELFMAG) == 0 && base_[EI_CLASS] == ELFCLASS64;
  }

  // Returns false when the file is not what an ELF file must be.
  bool symbols(std::vector<elf_symbol>* out, bool* found_section, elf_section* ops) const {
    const auto* eh = at<Elf64_Ehdr>(0);
    if (!eh || eh->e_shentsize != sizeof(Elf64_Shdr)) return false;
    const auto* sh = at<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
    if (!sh || eh->e_shstrndx >= eh->e_shnum) return false;
    const Elf64_Shdr& names = sh[eh->e_shstrndx];
    unsigned standin = 0;
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      const std::string name = str(names, sh[i].sh_name);
      if (name == STANDIN_SECTION) standin = i;
      if (name == OPS_SECTION) *ops = {sh[i].sh_addr, sh[i].sh_size};
    }
    *found_section = standin != 0;
    std::set<std::string> seen;
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB && sh[i].sh_type != SHT_DYNSYM) continue;
      if (sh[i].sh_entsize != sizeof(Elf64_Sym) || sh[i].sh_link >= eh->e_shnum) return false;
      const auto* syms = at<Elf64_Sym>(sh[i].sh_offset, sh[i].sh_size / sizeof(Elf64_Sym));
      if (!syms) return false;
      for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
        const Elf64_Sym& s = syms[k];
        if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE) continue;
        const unsigned bind = ELF64_ST_BIND(s.st_info);
        if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
        const std::string raw = str(sh[sh[i].sh_link], s.st_name);
        if (raw.empty() || !seen.insert(raw).second) continue;
        out->push_back({demangle(raw), bind == STB_WEAK, standin && s.st_shndx == standin,
                        ELF64_ST_TYPE(s.st_info) == STT_FUNC, s.st_value, s.st_size});
      }
    }
    return true;
  }

 private:
  template <typename T>
  const T* at(uint64_t offset, uint64_t count = 1) const {
    if (offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(base_ + offset);
  }
  std::string str(const Elf64_Shdr& table, uint32_t offset) const {
    if (table.sh_offset > size_ || offset >= table.sh_size ||
        table.sh_size > size_ - table.sh_offset)
      return {};
    const char* p = reinterpret_cast<const char*>(base_ + table.sh_offset + offset);
    return std::string(p, strnlen(p, table.sh_size - offset));
  }

  int fd_ = -1;
  size_t size_ = 0;
  const unsigned char* base_ = nullptr;
};

struct ledger_entry {
  std::string owner;      // the firmware subsystem folder that will replace it
  std::string signature;  // demangled, as the symbol table shows it
  int line;
};

std::vector<ledger_entry> read_ledger(std::string* error) {
  std::ifstream in(ZTEST_STANDIN_LEDGER);
  if (!in) {
    *error = "cannot read " + std::string(ZTEST_STANDIN_LEDGER);
    return {};
  }
  std::vector<ledger_entry> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t gap = line.find_first_of(" \t", start);
    const size_t sig = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
    if (sig == std::string::npos) {
      *error += "ledger line " + std::to_string(n) + ": want \"OWNER SIGNATURE\"\n";
      continue;
    }
    std::string signature = line.substr(sig);
    signature.erase(signature.find_last_not_of(" \t\r") + 1);
    out.push_back({line.substr(start, gap - start), signature, n});
  }
  return out;
}

class standin_ledger : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ledger_ = read_ledger(&error);
    ASSERT_TRUE(error.empty()) << error;
    elf_file f(ztest::module_path("zorva.so"));
    ASSERT_TRUE(f.ok()) << "cannot read " << ztest::module_path("zorva.so");
    ASSERT_TRUE(f.symbols(&symbols_, &has_section_, &ops_)) << "malformed ELF file";
  }

  std::vector<ledger_entry> ledger_;
  std::vector<elf_symbol> symbols_;
  bool has_section_ = false;
  elf_section ops_;
};

TEST_F(standin_ledger, live_stand_ins_are_exactly_the_ledger) {
  std::map<std::string, const ledger_entry*> listed;
  for (const ledger_entry& e : ledger_) {
    EXPECT_TRUE(listed.emplace(e.signature, &e).second)
        << "ledger line " << e.line << " repeats " << e.signature;
  }
  if (!ledger_.empty()) {
    ASSERT_TRUE(has_section_) << "the module has no stand-in section";
  }

  std::set<std::string> live;
  for (const elf_symbol& s : symbols_) {
    if (!s.in_standin_section) continue;
    const std::string name = ledger_name(s.name);
    live.insert(name);
    if (is_default_row(name)) {
      EXPECT_FALSE(s.weak) << name << ": a default row is never weak";
    }
    EXPECT_TRUE(listed.count(name))
        << "live least behaviour " << name << " is not on the ledger: add it, with its owner";
  }
  for (const ledger_entry& e : ledger_) {
    EXPECT_TRUE(live.count(e.signature))
        << "ledger line " << e.line << ": " << e.signature
        << " is no longer live (built or removed): strike it from the ledger";
  }
}

// The module's load bias, found from its link map.
bool module_bias(uintptr_t* bias) {
  void* h = dlopen(ztest::module_path("zorva.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  link_map* map = nullptr;
  const bool ok = dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map;
  if (ok) *bias = map->l_addr;
  dlclose(h);
  return ok;
}

// A booted machine whose firmware has started, with the module's symbols and its tables' section.
class started_module_tables : public ztest::machine_test {
 protected:
  void start() {
    elf_file f(ztest::module_path("zorva.so"));
    bool has_section = false;
    ASSERT_TRUE(f.ok() && f.symbols(&symbols_, &has_section, &ops_)) << "malformed ELF file";
    ASSERT_NE(ops_.size, 0u) << "the module has no interface tables";

    emu::machine_desc d;
    d.module_path = ztest::module_path("zorva.so");
    d.var_dir = dir_.path();
    boot(d);
    ASSERT_TRUE(klog_wait_for("Start Up Complete", 3000 * HZ)) << "the firmware did not start";
    ASSERT_TRUE(module_bias(&bias_)) << "the module is not loaded";
  }
  // The tables' slots as the loaded module holds them.
  const uintptr_t* slots() const {
    return reinterpret_cast<const uintptr_t*>(bias_ + ops_.address);
  }
  size_t slot_count() const { return ops_.size / sizeof(uintptr_t); }

  ztest::temp_dir dir_;
  std::vector<elf_symbol> symbols_;
  elf_section ops_;
  uintptr_t bias_ = 0;
};

// Once bring-up has installed every table, the slots that still hold a default row are exactly
// the ledger's default rows, and no slot is empty.
TEST_F(started_module_tables, slots_still_holding_a_default_are_exactly_the_ledgers_default_rows) {
  std::string error;
  const std::vector<ledger_entry> ledger = read_ledger(&error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_NO_FATAL_FAILURE(start());

  std::map<uintptr_t, std::string> default_rows;  // loaded address -> ledger name
  for (const elf_symbol& s : symbols_) {
    const std::string name = ledger_name(s.name);
    if (s.in_standin_section && s.function && is_default_row(name))
      default_rows.emplace(bias_ + s.value, name);
  }
  std::set<std::string> held;
  for (size_t i = 0; i < slot_count(); ++i) {
    const auto it = default_rows.find(slots()[i]);
    if (it != default_rows.end()) held.insert(it->second);
  }

  std::set<std::string> listed;
  for (const ledger_entry& e : ledger)
    if (is_default_row(e.signature)) listed.insert(e.signature);
  for (const std::string& name : listed)
    EXPECT_TRUE(held.count(name)) << name << ": bring-up installs this row, so its default is "
                                  << "dead: delete it and strike its ledger line";
  for (const std::string& name : held)
    EXPECT_TRUE(listed.count(name)) << "a table still holds the default " << name
                                    << " after start-up, and the ledger does not list it";
}

// A row that no default fills and bring-up does not install would be called as a null pointer:
// after a start-up every slot of every table, the glue-firmware ones included, holds a function.
// The tables are the data symbols in the section (a sanitizer may pad between them).
TEST_F(started_module_tables, every_row_of_every_table_holds_a_function_after_start_up) {
  ASSERT_NO_FATAL_FAILURE(start());
  size_t tables = 0;
  std::vector<std::string> empty;
  for (const elf_symbol& s : symbols_) {
    if (s.function || s.value < ops_.address || s.value + s.size > ops_.address + ops_.size)
      continue;
    ++tables;
    const size_t first = (s.value - ops_.address) / sizeof(uintptr_t);
    for (size_t i = 0; i < s.size / sizeof(uintptr_t); ++i)
      if (slots()[first + i] == 0) empty.push_back(s.name + " row " + std::to_string(i));
  }
  EXPECT_GE(tables, 3u) << "the glue-firmware tables are not in the section";
  EXPECT_TRUE(empty.empty()) << empty.size() << " empty row(s), the first: " << empty.front();
}

TEST_F(standin_ledger, no_least_behaviour_shares_its_name_with_a_real_definition) {
  std::multimap<std::string, std::string> real;  // base name -> signature
  for (const elf_symbol& s : symbols_)
    if (s.function && !s.in_standin_section) real.emplace(base_name(s.name), s.name);
  for (const elf_symbol& s : symbols_) {
    if (!s.in_standin_section) continue;
    auto [from, to] = real.equal_range(base_name(s.name));
    for (auto it = from; it != to; ++it)
      ADD_FAILURE() << s.name << " beside the real " << it->second
                    << ": callers reach the least behaviour, never the real one";
  }
}

// The sources: every weak definition is a ZORVA_STANDIN; each stand-in and placeholder sits in
// the folder of the owner the ledger names for it, each default row in the file of its table.
TEST_F(standin_ledger, sources_mark_least_behaviour_only_with_the_macros_in_their_places) {
  std::multimap<std::string, std::string> owner_of;  // name -> owner (stand-ins, placeholders)
  std::set<std::string> rows;                        // row names of the default rows
  for (const ledger_entry& e : ledger_) {
    const std::string name = base_name(e.signature);
    const size_t dot = name.find('.');
    if (dot != std::string::npos)
      rows.insert(name.substr(dot + 1));
    else
      owner_of.emplace(name, e.owner);
  }

  const std::regex weak(R"(__attribute__\s*\(\(\s*weak|\[\[\s*gnu::weak|#\s*pragma\s+weak)");
  const std::regex marked(std::string(ledger_support::MARKS) +
                          R"([^(]*?\b([A-Za-z_][A-Za-z_0-9]*)\s*\()");
  size_t marks = 0;
  for (const ledger_support::module_source& source : ledger_support::module_sources()) {
    const std::string& rel = source.rel;
    std::istringstream whole(source.text);
    const bool holds_a_table = source.text.find("ZORVA_OPS_TABLE ") != std::string::npos;
    std::string line;
    for (int n = 1; std::getline(whole, line); ++n) {
      const std::string where = rel + ":" + std::to_string(n);
      // The regular expressions only where a cheap look finds their words: they are slow in the
      // sanitizer builds, over every line of the module.
      if (rel != "firmware/runtime/standin.h" && line.find("weak") != std::string::npos &&
          std::regex_search(line, weak))
        ADD_FAILURE() << where << ": a weak definition without ZORVA_STANDIN";
      std::smatch m;
      if (line.find("ZORVA_") == std::string::npos || line.find("#define") != std::string::npos ||
          !std::regex_search(line, m, marked))
        continue;
      ++marks;
      const std::string name = m[2];
      if (m[1] == "DEFAULT_ROW") {
        EXPECT_TRUE(rows.count(name))
            << where << ": default row " << name << " is not on the ledger";
        EXPECT_TRUE(holds_a_table) << where << ": default row " << name << " away from its table";
        continue;
      }
      const std::string folder = rel.rfind("firmware/", 0) == 0
                                     ? rel.substr(9, rel.find('/', 9) - 9)
                                     : rel.substr(0, rel.find('/'));
      auto [from, to] = owner_of.equal_range(name);
      if (from == to) {
        ADD_FAILURE() << where << ": " << name << " is not on the ledger";
        continue;
      }
      for (auto it = from; it != to; ++it)
        EXPECT_EQ(it->second, folder) << where << ": " << name << " belongs in its owner's folder";
    }
  }
  EXPECT_EQ(marks, ledger_.size())
      << "every least behaviour is marked once, and every mark is listed";
}

}  // namespace

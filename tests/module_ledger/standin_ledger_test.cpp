// The stand-in ledger against the module as it is linked and against its sources.
//
// A stand-in is the least behaviour of an entry point whose owner is not built yet. The ledger
// (src/module/firmware/standin_ledger.txt) names each one with the subsystem that will replace
// it; the module keeps its live stand-ins in the section "zorva_standin". These tests fail when
//  - a stand-in is live that the ledger does not list, or a ledger entry is no longer a live
//    stand-in (its owner landed: strike it from the ledger);
//  - a stand-in shares its name with a real definition of another signature (callers built
//    against the stand-in's declaration would keep reaching the stand-in);
//  - the sources make a weak definition any other way than with ZORVA_STANDIN, or mark a
//    stand-in outside its owner's folder.
#include <cxxabi.h>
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

#include "ztest.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* STANDIN_SECTION = "zorva_standin";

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
};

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
  bool symbols(std::vector<elf_symbol>* out, bool* found_section) const {
    const auto* eh = at<Elf64_Ehdr>(0);
    if (!eh || eh->e_shentsize != sizeof(Elf64_Shdr)) return false;
    const auto* sh = at<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
    if (!sh || eh->e_shstrndx >= eh->e_shnum) return false;
    const Elf64_Shdr& names = sh[eh->e_shstrndx];
    unsigned standin = 0;
    for (unsigned i = 0; i < eh->e_shnum; ++i)
      if (str(names, sh[i].sh_name) == STANDIN_SECTION) standin = i;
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
                        ELF64_ST_TYPE(s.st_info) == STT_FUNC});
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
    if (table.sh_offset > size_ || offset >= table.sh_size || table.sh_size > size_ - table.sh_offset)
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
    ASSERT_TRUE(f.symbols(&symbols_, &has_section_)) << "malformed ELF file";
  }

  std::vector<ledger_entry> ledger_;
  std::vector<elf_symbol> symbols_;
  bool has_section_ = false;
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
    live.insert(s.name);
    EXPECT_TRUE(s.weak) << s.name << " sits among the stand-ins but is not weak";
    EXPECT_TRUE(listed.count(s.name))
        << "live stand-in " << s.name << " is not on the ledger: add it, with its owner";
  }
  for (const ledger_entry& e : ledger_) {
    EXPECT_TRUE(live.count(e.signature))
        << "ledger line " << e.line << ": " << e.signature
        << " is no longer a live stand-in (replaced or removed): strike it from the ledger";
  }
}

TEST_F(standin_ledger, no_stand_in_shares_its_name_with_a_real_definition) {
  std::multimap<std::string, std::string> real;  // base name -> signature
  for (const elf_symbol& s : symbols_)
    if (s.function && !s.in_standin_section) real.emplace(base_name(s.name), s.name);
  for (const elf_symbol& s : symbols_) {
    if (!s.in_standin_section) continue;
    auto [from, to] = real.equal_range(base_name(s.name));
    for (auto it = from; it != to; ++it)
      ADD_FAILURE() << "stand-in " << s.name << " and the real " << it->second
                    << " differ in signature: callers of the stand-in never reach the real one";
  }
}

// The sources: every weak definition is a ZORVA_STANDIN, each in the folder of the owner the
// ledger names for it.
TEST_F(standin_ledger, sources_mark_stand_ins_only_with_the_macro_in_the_owners_folder) {
  std::multimap<std::string, std::string> owner_of;  // base name -> owner
  for (const ledger_entry& e : ledger_) owner_of.emplace(base_name(e.signature), e.owner);

  const fs::path root = ZTEST_MODULE_SOURCE_DIR;
  const std::regex weak(R"(__attribute__\s*\(\(\s*weak|\[\[\s*gnu::weak|#\s*pragma\s+weak)");
  const std::regex marked(R"(ZORVA_STANDIN\b[^(]*?\b([A-Za-z_][A-Za-z_0-9]*)\s*\()");
  size_t marks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    const std::string rel = fs::relative(p, root).generic_string();
    std::ifstream in(p);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string where = rel + ":" + std::to_string(n);
      if (rel != "firmware/runtime/standin.h" && std::regex_search(line, weak))
        ADD_FAILURE() << where << ": a weak definition without ZORVA_STANDIN";
      std::smatch m;
      if (line.find("#define") != std::string::npos || !std::regex_search(line, m, marked)) continue;
      ++marks;
      const std::string name = m[1];
      const std::string folder = rel.rfind("firmware/", 0) == 0
                                     ? rel.substr(9, rel.find('/', 9) - 9)
                                     : rel.substr(0, rel.find('/'));
      auto [from, to] = owner_of.equal_range(name);
      if (from == to) {
        ADD_FAILURE() << where << ": stand-in " << name << " is not on the ledger";
        continue;
      }
      for (auto it = from; it != to; ++it)
        EXPECT_EQ(it->second, folder) << where << ": stand-in " << name
                                      << " belongs in its owner's folder";
    }
  }
  EXPECT_EQ(marks, ledger_.size()) << "every stand-in is marked once, and every mark is listed";
}

}  // namespace

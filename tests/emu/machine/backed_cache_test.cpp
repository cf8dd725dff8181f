// The backed-cache test board: its memory is a file under var/ that a power loss keeps while
// backup power is on and scrambles when it is off; the product board has no such memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <iterator>
#include <vector>

#include "emu/machine/control.h"
#include "emu/machine/machine.h"
#include "emu/sata/sata_drive.h"
#include "ztest.h"

namespace {

constexpr u64 MIB = 1ull << 20;
constexpr u64 PHYS = 0x80000000ull;  // where the board's memory sits in the machine's map
constexpr u64 BOARD_BYTES = 512 * MIB;

// What the test writes into the memory: a pattern of its own, at a few places of the board.
struct stamp {
  u64 offset;
  u32 length;
};
constexpr stamp kStamps[] = {{0, 4096}, {2048, 40}, {128 * MIB + 12, 777}, {BOARD_BYTES - 512, 512}};

u8 pattern_byte(u64 at) { return static_cast<u8>((at * 131u + (at >> 9) * 7u + 0x5A) & 0xFF); }

std::vector<u8> file_bytes(const std::string& path, u64 offset, u32 length) {
  std::ifstream in(path, std::ios::binary);
  std::vector<u8> b(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(b.data()), length);
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}

class backed_cache_test : public ztest::machine_test {
 protected:
  emu::machine_desc describe(const std::vector<std::string>& lines) {
    emu::machine_desc d;
    d.var_dir = var.path();
    std::string err;
    for (const std::string& l : lines) {
      EXPECT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
    }
    return d;
  }
  void write_stamps(emu::machine& m) {
    for (const stamp& s : kStamps) {
      u8* p = m.host_memory(PHYS + s.offset, s.length);
      ASSERT_NE(p, nullptr) << "offset " << s.offset;
      for (u32 i = 0; i < s.length; ++i) p[i] = pattern_byte(s.offset + i);
    }
  }
  // Bytes of the stamps that the file still holds as written.
  u64 matching_in_file(const std::string& path) {
    u64 same = 0;
    for (const stamp& s : kStamps) {
      const std::vector<u8> b = file_bytes(path, s.offset, s.length);
      EXPECT_EQ(b.size(), s.length);
      for (size_t i = 0; i < b.size(); ++i) same += b[i] == pattern_byte(s.offset + i);
    }
    return same;
  }
  u64 stamp_bytes() const {
    u64 n = 0;
    for (const stamp& s : kStamps) n += s.length;
    return n;
  }
  int power_loss(emu::machine& m, std::string* out) {
    emu::machine_control c(m);
    return c.run("power-loss", true, out);
  }
  ztest::temp_dir var;
};

TEST_F(backed_cache_test, DescriptionKeysAndTheirRefusals) {
  struct row {
    const char* line;
    bool ok;
  };
  const row rows[] = {
      {"cache = read", true},           {"cache = backed 512", true},
      {"cache = backed", true},         {"cache = backed 256", false},
      {"cache = backed 512 x", false},  {"cache = write", false},
      {"backup_power = charged", true}, {"backup_power = absent", true},
      {"backup_power = left-on", true}, {"backup_power = on", false},
      {"backup_fault = depleted", true}, {"backup_fault = none", true},
      {"backup_fault = melted", false},
  };
  for (const row& r : rows) {
    emu::machine_desc d;
    std::string err;
    EXPECT_EQ(emu::parse_machine_line(r.line, &d, &err), r.ok) << r.line;
    if (!r.ok) {
      EXPECT_FALSE(err.empty()) << r.line;
    }
  }
  emu::machine_desc d;
  std::string err;
  EXPECT_EQ(d.backed.mib, 0u);  // the product board unless the description says otherwise
  ASSERT_TRUE(emu::parse_machine_line("cache = backed 512", &d, &err));
  EXPECT_EQ(d.backed.mib, 512u);
  EXPECT_EQ(d.backed.power, emu::backup_power::charged);
}

// Backup power on (a charged source, or power left on): the power loss keeps every byte in the
// file, and the next start of the board sees them in its memory.
TEST_F(backed_cache_test, PowerLossWithBackupOnKeepsTheFileBytes) {
  for (const char* power : {"charged", "left-on"}) {
    SCOPED_TRACE(power);
    emu::machine_desc d = describe({"cache = backed 512", std::string("backup_power = ") + power,
                                    "drive = 0:0 size=64M image=memory"});
    emu::machine& m = boot(d);
    const std::string path = emu::backed_cache_path(d);
    write_stamps(m);
    std::string out;
    ASSERT_EQ(power_loss(m, &out), 0);
    EXPECT_NE(out.find("kept by backup power"), std::string::npos) << out;
    EXPECT_FALSE(emu::sata_drive_powered(emu::machine_sata_drive(m, 0, 0)));
    EXPECT_EQ(matching_in_file(path), stamp_bytes());
    shutdown_machine();
    // The next start: the memory holds what the board kept.
    emu::machine& again = boot(d);
    for (const stamp& s : kStamps) {
      const u8* p = again.host_memory(PHYS + s.offset, s.length);
      ASSERT_NE(p, nullptr);
      for (u32 i = 0; i < s.length; ++i)
        ASSERT_EQ(p[i], pattern_byte(s.offset + i)) << "offset " << s.offset + i;
    }
    shutdown_machine();
  }
}

// Backup power off (no source, or one that runs out): the power loss scrambles what the memory
// held. Noise matches a pattern byte one time in 256; the bound leaves room for that.
TEST_F(backed_cache_test, PowerLossWithBackupOffScramblesTheFileBytes) {
  const std::vector<std::vector<std::string>> boards = {
      {"cache = backed 512", "backup_power = absent"},
      {"cache = backed 512", "backup_power = charged", "backup_fault = depleted"},
  };
  for (const auto& lines : boards) {
    SCOPED_TRACE(lines.back());
    emu::machine_desc d = describe(lines);
    emu::machine& m = boot(d);
    const std::string path = emu::backed_cache_path(d);
    write_stamps(m);
    std::string out;
    ASSERT_EQ(power_loss(m, &out), 0);
    EXPECT_NE(out.find("lost"), std::string::npos) << out;
    EXPECT_LT(matching_in_file(path), stamp_bytes() / 32);
    // The memory the machine still maps is the file's: it reads the same noise.
    const std::vector<u8> f = file_bytes(path, kStamps[2].offset, kStamps[2].length);
    const u8* p = m.host_memory(PHYS + kStamps[2].offset, kStamps[2].length);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), p));
    shutdown_machine();
  }
}

// An orderly stop is no power loss: the board's memory is kept whatever the backup power.
TEST_F(backed_cache_test, OrderlyStopKeepsTheMemory) {
  emu::machine_desc d = describe({"cache = backed 512", "backup_power = absent"});
  write_stamps(boot(d));
  shutdown_machine();
  EXPECT_EQ(matching_in_file(emu::backed_cache_path(d)), stamp_bytes());
}

// One file is one board's memory: a board whose file another server holds does not boot.
TEST_F(backed_cache_test, MemoryHeldByAnotherServerIsRefused) {
  emu::machine_desc d = describe({"cache = backed 512"});
  std::filesystem::create_directories(std::filesystem::path(emu::backed_cache_path(d)).parent_path());
  const int held = ::open(emu::backed_cache_path(d).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  {
    emu::machine m(d);
    std::string err;
    EXPECT_FALSE(m.boot(&err));
    EXPECT_NE(err.find("in use by another server"), std::string::npos) << err;
    m.shutdown();
  }
  ::close(held);
}

// The product board: no backed memory in the machine's map, and a power loss still cuts the
// drives.
TEST_F(backed_cache_test, ProductBoardHasNoBackedMemory) {
  emu::machine_desc d = describe({"drive = 0:1 size=64M image=memory"});
  emu::machine& m = boot(d);
  EXPECT_EQ(m.host_memory(PHYS, 4096), nullptr);
  EXPECT_EQ(m.backed_memory(), nullptr);
  std::string out;
  emu::machine_control c(m);
  EXPECT_EQ(c.run("power-loss", false, &out), -EPERM);
  EXPECT_TRUE(emu::sata_drive_powered(emu::machine_sata_drive(m, 0, 1)));
  EXPECT_EQ(c.run("power-loss now", true, &out), -EINVAL);
  ASSERT_EQ(c.run("power-loss", true, &out), 0);
  EXPECT_NE(out.find("no backed cache memory"), std::string::npos) << out;
  EXPECT_FALSE(emu::sata_drive_powered(emu::machine_sata_drive(m, 0, 1)));
  EXPECT_EQ(emu::sata_drive_get_counters(emu::machine_sata_drive(m, 0, 1)).power_losses, 1u);
}

}  // namespace

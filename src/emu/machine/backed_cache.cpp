// The test board's backed cache memory and the whole-server power loss.
#include "emu/machine/backed_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>
#include <sstream>
#include <utility>

#include "emu/i2c/cache_pic.h"
#include "emu/machine/machine.h"
#include "hw/orom_handoff.h"
#include "kernel/hostmem.h"
#include "kernel/log.h"

namespace emu {

namespace {

constexpr u64 MIB = 1ull << 20;

// One 64-bit step of a splitmix generator: what a memory without refresh reads as.
u64 next_noise(u64& s) {
  u64 z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Overwrites every byte of the file that holds data with noise. The holes of the sparse file
// were never written and stay as they are, so a lost memory costs no disk space. The noise goes
// in through the file, as the loss comes from outside the processor: the firmware's threads may
// still be running for a moment and reach the same memory through the shared mapping.
bool scramble(int fd, u8* map, u64 size) {
  if (::msync(map, size, MS_SYNC) != 0) return false;
  u64 seed = std::random_device{}();
  seed = seed << 32 | std::random_device{}();
  std::vector<u8> noise(MIB);
  off_t at = 0;
  while (static_cast<u64>(at) < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: no data after `at`
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || static_cast<u64>(hole) > size) hole = static_cast<off_t>(size);
    for (off_t o = data; o < hole;) {
      const u64 n = std::min<u64>(noise.size(), static_cast<u64>(hole - o));
      for (u64 i = 0; i < n; i += 8) {
        const u64 v = next_noise(seed);
        std::memcpy(noise.data() + i, &v, std::min<u64>(8, n - i));
      }
      if (::pwrite(fd, noise.data(), n, o) != static_cast<ssize_t>(n)) return false;
      o += static_cast<off_t>(n);
    }
    at = hole;
  }
  return ::fsync(fd) == 0;
}

// The option ROM of a board with backed memory tells the firmware its size and that backup
// power guards it, in the hand-off block at the start of the transfer buffer.
void write_handoff(const machine_desc& d) {
  for (const host_region_desc& r : d.host_regions) {
    if (r.signature != "$XFB") continue;
    for (const hostmem_region_info& h : hostmem_regions()) {
      if (h.phys != r.phys || h.size < hw::OROM_BLOCK_SIZE) continue;
      u8* b = static_cast<u8*>(h.backing);
      auto put_le32 = [b](u32 at, u32 v) {
        for (u32 i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
      };
      put_le32(hw::OROM_SIGNATURE_OFFSET, hw::OROM_SIGNATURE);
      b[hw::OROM_FEATURES_OFFSET] |= hw::OROM_FEATURE_BACKUP;
      put_le32(hw::OROM_CACHE_MEM_SIZE_OFFSET, d.backed.mib * static_cast<u32>(MIB));
      return;
    }
  }
}

}  // namespace

int parse_backed_cache_key(const std::string& key, const std::string& val, backed_cache_desc* d,
                           std::string* error) {
  if (key == "cache") {
    std::istringstream in(val);
    std::string kind, size, extra;
    in >> kind >> size >> extra;
    if (kind == "read" && size.empty()) {
      d->mib = 0;
      return 1;
    }
    if (kind == "backed" && extra.empty() &&
        (size.empty() || size == std::to_string(BACKED_CACHE_MIB))) {
      d->mib = BACKED_CACHE_MIB;
      return 1;
    }
    *error = "cache must be 'read' or 'backed " + std::to_string(BACKED_CACHE_MIB) +
             "' (the controller's hand-off knows only that size): " + val;
    return 0;
  }
  if (key == "backup_power") {
    if (val == "charged")
      d->power = backup_power::charged;
    else if (val == "absent")
      d->power = backup_power::absent;
    else if (val == "left-on")
      d->power = backup_power::left_on;
    else {
      *error = "backup_power must be charged, absent or left-on: " + val;
      return 0;
    }
    return 1;
  }
  if (key == "backup_fault") {
    backup_faults& f = d->faults;
    const std::pair<const char*, bool*> words[] = {
        {"depleted", &f.depleted},     {"backup", &f.backup_failed},
        {"restore", &f.restore_failed}, {"hw", &f.not_idle},
        {"charge", &f.charge_error},    {"charger", &f.charger_failure},
        {"bootloader", &f.bootloader},  {"unreadable", &f.unreadable},
    };
    if (val == "none") {
      f = {};
      return 1;
    }
    for (const auto& [word, flag] : words)
      if (val == word) {
        *flag = true;
        if (flag == &f.charger_failure) f.charge_error = true;
        return 1;
      }
    *error = "backup_fault must be one of depleted, backup, restore, hw, charge, charger, "
             "bootloader, unreadable or none: " + val;
    return 0;
  }
  return -1;
}

std::string backed_cache_path(const machine_desc& d) {
  return (std::filesystem::path(d.var_dir) / BACKED_CACHE_FILE).string();
}

bool backed_cache_kept_on_power_loss(const backed_cache_desc& d) {
  return d.mib != 0 && d.power != backup_power::absent && !d.faults.depleted;
}

cache_pic_state backed_cache_pic_state(const machine_desc& d) {
  cache_pic_state s;
  const backup_faults& f = d.backed.faults;
  s.present = s.charged = d.backed.power != backup_power::absent;
  const std::filesystem::path mark = std::filesystem::path(d.var_dir) / BACKED_CACHE_KEPT_MARK;
  std::error_code ec;
  const bool kept = std::filesystem::remove(mark, ec);
  s.brownout = d.backed.power == backup_power::left_on || kept;
  s.backup_failed = f.backup_failed;
  s.flash_data = f.restore_failed;
  s.not_idle = f.not_idle;
  s.charge_error = f.charge_error;
  s.charger_failure = f.charger_failure;
  s.bootloader = f.bootloader;
  s.unreadable = f.unreadable;
  return s;
}

bool backed_cache_attach(machine& m, std::string* error) {
  const machine_desc& d = m.desc();
  if (d.backed.mib == 0) return true;
  const u64 size = static_cast<u64>(d.backed.mib) * MIB;
  const std::string path = backed_cache_path(d);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot open the backed cache memory " + path + ": " +
             (fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) ::close(fd);
    return false;
  }
  // One board's memory: a second server on the same file would share it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = "the backed cache memory " + path + " is in use by another server";
    ::close(fd);
    return false;
  }
  // A file of another size is not this board's memory: it is taken at the board's size (what
  // lies past it is cut, what is missing reads as never written).
  if (static_cast<u64>(st.st_size) != size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *error = "cannot size the backed cache memory " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    *error = "cannot map the backed cache memory " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!hostmem_add_region_backed(BACKED_CACHE_PHYS, size, "backed cache", hostmem_kind::reserved,
                                 map)) {
    *error = "the backed cache memory overlaps another region";
    ::munmap(map, size);
    ::close(fd);
    return false;
  }
  m.set_backed_memory(static_cast<u8*>(map), size);
  write_handoff(d);
  m.add_teardown([&m, fd, map, size] {
    // An orderly stop: the memory's contents stay in the file as the board keeps them.
    hostmem_remove_region(BACKED_CACHE_PHYS);
    m.set_backed_memory(nullptr, 0);
    ::msync(map, size, MS_SYNC);
    ::munmap(map, size);
    ::close(fd);
  });
  printk(KERN_INFO "machine: backed cache memory %u MiB at 0x%llx from %s (backup power %s)\n",
         d.backed.mib, static_cast<unsigned long long>(BACKED_CACHE_PHYS), path.c_str(),
         d.backed.power == backup_power::charged  ? "charged"
         : d.backed.power == backup_power::absent ? "absent"
                                                  : "left on");
  return true;
}

int machine_power_loss(machine& m, std::string* out) {
  const machine_desc& d = m.desc();
  // Every drive at once: what sits in a volatile write cache is gone.
  machine_ahci_power(m, false);
  std::string kept = "no backed cache memory";
  if (u8* map = m.backed_memory()) {
    const std::string path = backed_cache_path(d);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0;
    if (backed_cache_kept_on_power_loss(d.backed)) {
      ok = ok && ::msync(map, m.backed_size(), MS_SYNC) == 0;
      const std::string mark = (std::filesystem::path(d.var_dir) / BACKED_CACHE_KEPT_MARK).string();
      const int mfd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ok = ok && mfd >= 0 && ::fsync(mfd) == 0;
      if (mfd >= 0) ::close(mfd);
      kept = "backed cache memory kept by backup power";
    } else {
      ok = ok && scramble(fd, map, m.backed_size());
      kept = "backed cache memory lost (no backup power)";
    }
    if (fd >= 0) ::close(fd);
    if (!ok) kept += "; the file " + path + " may not hold it";
  }
  *out = "power lost: " + kept + "\n";
  printk(KERN_WARNING "machine: power loss: %s\n", kept.c_str());
  if (m.power_cut_hook()) m.power_cut_hook()();
  return 0;
}

}  // namespace emu

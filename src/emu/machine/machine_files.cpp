// The files a machine keeps (drive images, the NVRAM folder), opened and locked before it boots.
//
// The locks are POSIX record locks on the whole file: a second process asking for one learns the
// holder's process id, which the refusal names. The NVRAM images are replaced whole on every
// write (see adapter_devices.cpp), so their lock is a file of its own beside them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "emu/machine/machine.h"

namespace emu {
namespace {

std::string binary_size(u64 bytes) {
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  unsigned u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) v /= 1024, ++u;
  char b[48];
  if (u == 0) std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(bytes));
  else std::snprintf(b, sizeof b, "%.1f %s", v, units[u]);
  return b;
}

// Opens (creating 0600) and write-locks the file; -1 with the reason.
int open_locked(const std::string& path, const std::string& what, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + what + " " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) == 0) return fd;
  const int err = errno;
  struct flock who{};
  who.l_type = F_WRLCK;
  who.l_whence = SEEK_SET;
  std::string holder = "another process";
  if (::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK && who.l_pid > 0)
    holder = "process " + std::to_string(who.l_pid);
  ::close(fd);
  if (err == EACCES || err == EAGAIN)
    *error = what + " " + path + " is in use by " + holder +
             " (another server on the same files?); stop it first or give this one its own --var";
  else
    *error = "cannot lock " + what + " " + path + ": " + std::strerror(err);
  return -1;
}

}  // namespace

bool machine::claim_files(std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (claimed_) return true;
  auto fail = [&] {
    for (int fd : locks_) ::close(fd);
    locks_.clear();
    return false;
  };
  for (unsigned c = 0; c < desc_.ahci.size(); ++c) {
    for (const machine_ahci_device& dev : desc_.ahci[c].devices) {
      const std::string img = machine_drive_image(desc_, dev);
      if (img.empty()) continue;
      const std::string name = "drive " + std::to_string(c) + ":" + std::to_string(dev.port);
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(img).parent_path(), ec);
      const int fd = open_locked(img, "the image of " + name, error);
      if (fd < 0) return fail();
      locks_.push_back(fd);
      sata_drive_config dc;
      if (!sata_parse_config(dev.settings, &dc, error)) return fail();
      const u64 want = dc.capacity_sectors * dc.logical_sector_size;
      struct stat st{};
      if (::fstat(fd, &st) != 0) {
        *error = "cannot stat " + img + ": " + std::strerror(errno);
        return fail();
      }
      const u64 have = static_cast<u64>(st.st_size);
      // A new image is made at the drive's size; an existing shorter one is the wrong file or
      // the wrong size, and growing it silently would hide which.
      if (have != 0 && have < want && !dev.grow) {
        *error = (dev.line && !desc_.source.empty() ? desc_.source + ":" + std::to_string(dev.line) + ": " : "") +
                 "the image " + img + " of " + name + " holds " + binary_size(have) +
                 " but the drive is " + binary_size(want) +
                 "; fix size= or add grow=yes to extend the image";
        return fail();
      }
    }
  }
  if (desc_.i2c.persist && machine_has_adapter(desc_)) {
    const std::filesystem::path dir = std::filesystem::path(desc_.var_dir) / "nvram";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + dir.string() + ": " + std::strerror(errno);
      return fail();
    }
    const int fd = open_locked((dir / "lock").string(), "the NVRAM folder's lock", error);
    if (fd < 0) return fail();
    locks_.push_back(fd);
  }
  claimed_ = true;
  return true;
}

void machine_release_files(std::vector<int>& locks) {
  for (int fd : locks) ::close(fd);
  locks.clear();
}

}  // namespace emu

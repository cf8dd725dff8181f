// The files a machine keeps (drive images, the NVRAM folder), opened and locked before it boots.
//
// The locks are POSIX record locks on the whole file: a second process asking for one learns the
// holder's process id, which the refusal names. The NVRAM images are replaced whole on every
// write (see adapter_devices.cpp), so their lock is a file of its own beside them.
//
// A description can name any path as an image, so what it names is checked before a drive uses
// it: a regular file or a block device only (never a folder, a FIFO or a character device); no
// file behind two drives, by device and inode, so a hard link or a second name is caught too;
// missing folders made only inside the var folder; and an image extended (grow=yes) only when
// this server made it. The images it made are listed, by device, inode, birth time and path, in
// VAR/made-images (the birth time tells a made image from a later file that reused its inode
// number at the same path). The drive then uses the very descriptor that was checked.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "emu/machine/machine.h"

namespace emu {
namespace {

std::string binary_size(u64 bytes) {
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  unsigned u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) v /= 1024, ++u;
  char b[48];
  if (u == 0)
    std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(b, sizeof b, "%.1f %s", v, units[u]);
  return b;
}

// Write-locks the open file; false (fd closed) with the reason.
bool lock_file(int fd, const std::string& path, const std::string& what, std::string* error) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
  const int err = errno;
  struct flock who {};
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
  return false;
}

// Opens (creating 0600) and write-locks the file; -1 with the reason.
int open_locked(const std::string& path, const std::string& what, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + what + " " + path + ": " + std::strerror(errno);
    return -1;
  }
  return lock_file(fd, path, what, error) ? fd : -1;
}

std::string not_an_image(const std::string& what, const std::string& path, mode_t m) {
  const char* kind = S_ISDIR(m)    ? "a folder"
                     : S_ISCHR(m)  ? "a character device"
                     : S_ISFIFO(m) ? "a FIFO"
                     : S_ISSOCK(m) ? "a socket"
                                   : "not a regular file";
  return what + " " + path + " is " + kind +
         "; a drive image must be a regular file or a block device";
}

// Opens an image for a drive: the existing file, or a new one (0600) that *made says this call
// created. Only a regular file or a block device is kept; -1 with the reason.
int open_image(const std::string& path, const std::string& what, bool* made, struct stat* st,
               std::string* error) {
  *made = false;
  // Non-blocking so that a FIFO in the image's place cannot hold the open; the flag is cleared
  // once the file is known to be one that I/O may block on only briefly.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    *made = fd >= 0;
  }
  if (fd < 0) {
    const int err = errno;
    if (::stat(path.c_str(), st) == 0 && !S_ISREG(st->st_mode) && !S_ISBLK(st->st_mode))
      *error = not_an_image(what, path, st->st_mode);
    else
      *error = "cannot open " + what + " " + path + ": " + std::strerror(err);
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    *error = "cannot stat " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode) && !S_ISBLK(st->st_mode)) {
    *error = not_an_image(what, path, st->st_mode);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The images this server made (the birth time is 0 where the file system keeps none).
struct made_image {
  u64 dev = 0, ino = 0, born_ns = 0;
  std::string path;
};

made_image identity(int fd, const struct stat& st, const std::string& path) {
  made_image m{static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino), 0, path};
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    m.born_ns = static_cast<u64>(sx.stx_btime.tv_sec) * 1'000'000'000ull + sx.stx_btime.tv_nsec;
  return m;
}

std::string made_list(const machine_desc& d) {
  return (std::filesystem::path(d.var_dir) / "made-images").string();
}

std::vector<made_image> read_made(const machine_desc& d) {
  std::vector<made_image> out;
  std::ifstream in(made_list(d));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    made_image m;
    if (w >> m.dev >> m.ino >> m.born_ns && std::getline(w >> std::ws, m.path)) out.push_back(m);
  }
  return out;
}

bool was_made(const std::vector<made_image>& made, const made_image& f) {
  for (const made_image& m : made)
    if (m.dev == f.dev && m.ino == f.ino && m.born_ns == f.born_ns && m.path == f.path) return true;
  return false;
}

// Remembers an image this server made; a failure only costs the right to grow it later.
void note_made(const machine_desc& d, const made_image& f) {
  const std::string list = made_list(d);
  const int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string line = std::to_string(f.dev) + " " + std::to_string(f.ino) + " " +
                           std::to_string(f.born_ns) + " " + f.path + "\n";
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::fprintf(stderr, "machine: cannot note the new image %s in %s: %s\n", f.path.c_str(),
                 list.c_str(), std::strerror(errno));
  if (fd >= 0) ::close(fd);
}

// Makes the missing folders above an image, inside the var folder only, one level at a time
// through descriptors that follow no link. A folder that exists is used wherever it is.
bool make_image_folder(const machine_desc& d, const std::string& image, std::string* error) {
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(image).parent_path();
  struct stat st {};
  if (parent.empty() || (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return true;
  std::error_code ec;
  const fs::path var = fs::absolute(d.var_dir, ec).lexically_normal();
  const fs::path rel = fs::absolute(parent, ec).lexically_normal().lexically_relative(var);
  if (ec || rel.empty() || *rel.begin() == "..") {
    *error = "the folder " + parent.string() + " of the image " + image +
             " does not exist; folders are made only inside the var folder " + d.var_dir;
    return false;
  }
  fs::create_directories(var, ec);
  int at = ::open(var.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const fs::path& part : rel) {
    if (at < 0 || part == ".") break;
    if (::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) break;
    const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at < 0) {
    *error = "cannot make the folder " + parent.string() + " of the image " + image + ": " +
             std::strerror(errno) +
             (errno == ELOOP || errno == ENOTDIR
                  ? " (a symbolic link or a file on the way; folders are not made through one)"
                  : "");
    return false;
  }
  ::close(at);
  return true;
}

u64 image_bytes(int fd, const struct stat& st) {
  if (!S_ISBLK(st.st_mode)) return static_cast<u64>(st.st_size);
  u64 n = 0;
  return ::ioctl(fd, BLKGETSIZE64, &n) == 0 ? n : 0;
}

}  // namespace

bool machine::claim_files(std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (claimed_) return true;
  auto fail = [&] {
    for (int fd : locks_) ::close(fd);
    locks_.clear();
    image_fds_.clear();
    return false;
  };
  const std::vector<made_image> made = read_made(desc_);
  std::map<std::pair<u64, u64>, std::string> seen;  // device and inode -> the drive it backs
  for (unsigned c = 0; c < desc_.ahci.size(); ++c) {
    for (const machine_ahci_device& dev : desc_.ahci[c].devices) {
      const std::string img = machine_drive_image(desc_, dev);
      if (img.empty()) continue;
      const std::string name = "drive " + std::to_string(c) + ":" + std::to_string(dev.port);
      const std::string at = dev.line && !desc_.source.empty()
                                 ? desc_.source + ":" + std::to_string(dev.line) + ": "
                                 : "";
      if (!make_image_folder(desc_, img, error)) {
        *error = at + *error;
        return fail();
      }
      bool fresh = false;
      struct stat st {};
      const int fd = open_image(img, "the image of " + name, &fresh, &st, error);
      if (fd < 0 || !lock_file(fd, img, "the image of " + name, error)) {
        *error = at + *error;
        return fail();
      }
      locks_.push_back(fd);
      auto [other, first] = seen.emplace(std::make_pair(u64(st.st_dev), u64(st.st_ino)), name);
      if (!first) {
        *error = at + "the image " + img + " of " + name + " is the same file as the image of " +
                 other->second +
                 " (a hard link or another name for it): each drive needs its own image file";
        return fail();
      }
      sata_drive_config dc;
      if (!sata_parse_config(dev.settings, &dc, error)) return fail();
      const u64 want = dc.capacity_sectors * dc.logical_sector_size;
      const u64 have = image_bytes(fd, st);
      const made_image self = identity(fd, st, img);
      if (fresh) note_made(desc_, self);
      if (have < want) {
        // A new (or empty) image is made at the drive's size; an existing shorter one is the
        // wrong file or the wrong size, and growing it silently would hide which.
        std::string why;
        if (S_ISBLK(st.st_mode))
          why = "the block device " + img + " of " + name + " holds " + binary_size(have) +
                " but the drive is " + binary_size(want) + "; fix size=";
        else if (have != 0 && !dev.grow)
          why = "the image " + img + " of " + name + " holds " + binary_size(have) +
                " but the drive is " + binary_size(want) +
                "; fix size= or add grow=yes to extend the image";
        else if (have != 0 && !fresh && !was_made(made, self))
          why = "the image " + img + " of " + name + " holds " + binary_size(have) +
                " but the drive is " + binary_size(want) +
                "; grow=yes extends only an image this server made, and this one it did not";
        if (!why.empty()) {
          *error = at + why;
          return fail();
        }
        if (::ftruncate(fd, static_cast<off_t>(want)) != 0) {
          *error = "cannot size image " + img + ": " + std::strerror(errno);
          return fail();
        }
      }
      image_fds_[{c, dev.port}] = fd;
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

int machine::image_fd(unsigned controller, unsigned port) const {
  const auto it = image_fds_.find({controller, port});
  return it == image_fds_.end() ? -1 : it->second;
}

void machine_release_files(std::vector<int>& locks) {
  for (int fd : locks) ::close(fd);
  locks.clear();
}

}  // namespace emu

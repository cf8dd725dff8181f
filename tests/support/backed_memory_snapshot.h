// The test board's backed memory file as a power loss leaves it: its non-zero pieces, put back
// later over a file that the stopped firmware may have written to since (an unload after the
// loss still runs the firmware's stop, which a real board would never reach).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kernel/types.h"

namespace ztest {

struct memory_snapshot {
  static constexpr size_t PIECE = 1 << 20;
  std::map<off_t, std::vector<u8>> pieces;
  off_t size = 0;
  bool take(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size = ::lseek(fd, 0, SEEK_END);
    std::vector<u8> buf(PIECE);
    for (off_t at = 0; at < size; at += PIECE) {
      const ssize_t n = ::pread(fd, buf.data(), PIECE, at);
      if (n <= 0) break;
      if (std::any_of(buf.begin(), buf.begin() + n, [](u8 c) { return c != 0; }))
        pieces[at].assign(buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    return true;
  }
  bool put_back(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, size) == 0;
    for (const auto& [at, bytes] : pieces)
      ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
  }
};

}  // namespace ztest

// The drive's medium (a sparse image file or sparse memory) and its volatile write cache.
//
// An image file is created at its full size with ftruncate, so a 2 TiB drive costs only the
// blocks that were written; nothing reads the image whole. Memory stores keep 64 KiB chunks that
// come into being on first write. After an overwrite sanitize with a pattern the medium is
// emptied and unwritten chunks read as the pattern; for an image file that knowledge lives in
// the drive object (a restarted program sees zeros there).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sata_internal.h"
#include "kernel/mem.h"

namespace emu::sata {
namespace {

void fill(u8* dst, size_t len, u64 offset, u32 pattern) {
  for (size_t i = 0; i < len; ++i) dst[i] = static_cast<u8>(pattern >> (8 * ((offset + i) & 3)));
}

bool full_pread(int fd, u8* dst, size_t len, u64 off) {
  while (len) {
    const ssize_t n = pread(fd, dst, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // past the end of a shorter file: unwritten
      std::memset(dst, 0, len);
      return true;
    }
    dst += n;
    off += static_cast<u64>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool full_pwrite(int fd, const u8* src, size_t len, u64 off) {
  while (len) {
    const ssize_t n = pwrite(fd, src, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    src += n;
    off += static_cast<u64>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool store_open(store* s, const std::string& path, int given, u64 bytes, std::string* error) {
  s->bytes = bytes;
  if (given >= 0) {
    s->fd = fcntl(given, F_DUPFD_CLOEXEC, 0);
    if (s->fd < 0) *error = "cannot use image " + path + ": " + std::strerror(errno);
    return s->fd >= 0;
  }
  if (path.empty()) return true;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open image " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 ||
      (static_cast<u64>(st.st_size) < bytes && ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
    *error = "cannot size image " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  s->fd = fd;
  return true;
}

void store_close(store* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->chunks.clear();
}

bool store_read(store* s, u64 offset, void* dst_v, size_t len) {
  if (offset > s->bytes || len > s->bytes - offset) return false;
  u8* dst = static_cast<u8*>(dst_v);
  if (s->fd >= 0 && !s->fill_active) return full_pread(s->fd, dst, len, offset);
  while (len) {
    const u64 chunk = offset / STORE_CHUNK;
    const u64 in = offset % STORE_CHUNK;
    const size_t n = static_cast<size_t>(std::min<u64>(len, STORE_CHUNK - in));
    const auto it = s->chunks.find(chunk);
    if (s->fd >= 0) {
      if (s->written.count(chunk)) {
        if (!full_pread(s->fd, dst, n, offset)) return false;
      } else {
        fill(dst, n, offset, s->fill_pattern);
      }
    } else if (it != s->chunks.end())
      kmemcpy(dst, it->second.get() + in, n);
    else if (s->fill_active)
      fill(dst, n, offset, s->fill_pattern);
    else
      std::memset(dst, 0, n);
    dst += n;
    offset += n;
    len -= n;
  }
  return true;
}

bool store_write(store* s, u64 offset, const void* src_v, size_t len) {
  if (offset > s->bytes || len > s->bytes - offset) return false;
  const u8* src = static_cast<const u8*>(src_v);
  if (s->fd >= 0 && !s->fill_active) return full_pwrite(s->fd, src, len, offset);
  while (len) {
    const u64 chunk = offset / STORE_CHUNK;
    const u64 in = offset % STORE_CHUNK;
    const size_t n = static_cast<size_t>(std::min<u64>(len, STORE_CHUNK - in));
    if (s->fd >= 0) {
      // First write to a chunk since the overwrite: lay the pattern down around the data.
      if (!s->written.count(chunk)) {
        const u64 base = chunk * STORE_CHUNK;
        const size_t span = static_cast<size_t>(std::min<u64>(STORE_CHUNK, s->bytes - base));
        std::vector<u8> pat(span);
        fill(pat.data(), span, base, s->fill_pattern);
        if (!full_pwrite(s->fd, pat.data(), span, base)) return false;
        s->written.insert(chunk);
      }
      if (!full_pwrite(s->fd, src, n, offset)) return false;
      src += n;
      offset += n;
      len -= n;
      continue;
    }
    auto& slot = s->chunks[chunk];
    if (!slot) {
      slot = std::make_unique<u8[]>(STORE_CHUNK);
      if (s->fill_active)
        fill(slot.get(), STORE_CHUNK, chunk * STORE_CHUNK, s->fill_pattern);
      else
        std::memset(slot.get(), 0, STORE_CHUNK);
    }
    kmemcpy(slot.get() + in, src, n);
    src += n;
    offset += n;
    len -= n;
  }
  return true;
}

bool store_erase(store* s, u32 pattern) {
  s->chunks.clear();
  s->written.clear();
  s->fill_active = pattern != 0;
  s->fill_pattern = pattern;
  if (s->fd < 0) return true;
  // Dropping every block keeps the file sparse; holes then read as zeros or the pattern.
  if (fallocate(s->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                static_cast<off_t>(s->bytes)) == 0)
    return true;
  return ftruncate(s->fd, 0) == 0 && ftruncate(s->fd, static_cast<off_t>(s->bytes)) == 0;
}

// ---- Medium with the cache ----------------------------------------------------------------------

u32 sector_size(const drive& d) { return d.cfg.logical_sector_size; }

bool medium_read(drive& d, u64 lba, u32 sectors, u8* dst) {
  const u32 ss = sector_size(d);
  if (!store_read(&d.medium, lba * ss, dst, static_cast<size_t>(sectors) * ss)) return false;
  if (d.cache.sectors.empty()) return true;
  for (auto it = d.cache.sectors.lower_bound(lba);
       it != d.cache.sectors.end() && it->first < lba + sectors; ++it)
    std::memcpy(dst + (it->first - lba) * ss, it->second.get(), ss);
  return true;
}

bool cache_flush(drive& d) {
  const u32 ss = sector_size(d);
  std::vector<u8> run;
  u64 run_lba = 0;
  bool ok = true;
  auto put = [&] {
    if (!run.empty()) ok = store_write(&d.medium, run_lba * ss, run.data(), run.size()) && ok;
    run.clear();
  };
  for (auto& [lba, data] : d.cache.sectors) {
    if (run.empty() || lba != run_lba + run.size() / ss || run.size() >= (1u << 20)) {
      put();
      run_lba = lba;
    }
    run.insert(run.end(), data.get(), data.get() + ss);
  }
  put();
  d.cache.sectors.clear();
  return ok;
}

bool medium_write(drive& d, u64 lba, u32 sectors, const u8* src, bool fua) {
  note_write(d, lba, sectors);
  const u32 ss = sector_size(d);
  for (auto it = d.uncorrectable.lower_bound(lba);
       it != d.uncorrectable.end() && *it < lba + sectors;)
    it = d.uncorrectable.erase(it);
  if (!d.wc_enabled || fua) {
    for (auto it = d.cache.sectors.lower_bound(lba);
         it != d.cache.sectors.end() && it->first < lba + sectors;)
      it = d.cache.sectors.erase(it);
    return store_write(&d.medium, lba * ss, src, static_cast<size_t>(sectors) * ss);
  }
  for (u32 i = 0; i < sectors; ++i) {
    auto& slot = d.cache.sectors[lba + i];
    if (!slot) slot = std::make_unique<u8[]>(ss);
    std::memcpy(slot.get(), src + static_cast<size_t>(i) * ss, ss);
  }
  // A full cache destages everything, as a drive with a small buffer would.
  if (d.cache.sectors.size() > d.cfg.write_cache_sectors) return cache_flush(d);
  return true;
}

void cache_drop(drive& d) {
  d.counters.lost_cached_sectors += d.cache.sectors.size();
  d.cache.sectors.clear();
}

}  // namespace emu::sata

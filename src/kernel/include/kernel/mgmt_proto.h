// The management socket's wire format, shared by the emulated server and its client.
//
// A frame is u32 magic, u32 body length, then the body; every integer is little-endian and
// every field is read with its length checked against what remains. A request body starts with
// u16 kind and u16 flags:
//   PROC_READ   u16 path length, path
//   PROC_WRITE  u16 path length, path, u32 text length, text
//   IOCTL       u32 number, u8 compat, u64 argument, u16 segment count, segments:
//               u64 user address, u32 length, u8 flags (SEG_IN: its bytes follow; SEG_OUT: the
//               reply carries them back)
//   LIST        nothing
//   CONTROL     u32 text length, text (one command line for the server program's control
//               handler, on the kernel socket only)
// A reply body: i32 status (0 or more: success; negative errno), u32 text length, text (the
// page, a listing or an error message), u16 segment count, segments: u64 address, u32 length,
// bytes (the SEG_OUT segments after the call).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/types.h"

namespace mgmt {

inline constexpr u32 MAGIC = 0x31474D5A;  // "ZMG1"
inline constexpr u32 MAX_BODY = 64u << 20;
inline constexpr u32 MAX_PATH = 4096;
inline constexpr u32 MAX_TEXT = 1u << 20;
inline constexpr u32 MAX_SEGMENTS = 64;
inline constexpr u32 MAX_SEGMENT = 16u << 20;

enum kind : u16 { PROC_READ = 1, PROC_WRITE = 2, IOCTL = 3, LIST = 4, CONTROL = 5 };
inline constexpr u8 SEG_IN = 1;
inline constexpr u8 SEG_OUT = 2;

// The socket of the kernel itself (proc and listing); each character device has its own,
// named as the device.
inline constexpr const char* KERNEL_SOCKET = "kernel";

// Where a server started without options puts its sockets: $XDG_RUNTIME_DIR/zorva, else
// /tmp/zorva-<uid>.
inline std::string default_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/zorva";
  return "/tmp/zorva-" + std::to_string(getuid());
}

// Whole-buffer socket I/O; false when the peer went away or timed out.
inline bool read_all(int fd, u8* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, const u8* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct segment {
  u64 uaddr = 0;
  u32 len = 0;
  u8 flags = 0;
  std::vector<u8> data;  // SEG_IN bytes in a request; bytes after the call in a reply
};

struct request {
  u16 kind = 0;
  u16 flags = 0;
  std::string path;
  std::string text;
  u32 number = 0;
  bool compat = false;
  u64 arg = 0;
  std::vector<segment> segments;
};

struct reply {
  s32 status = 0;
  std::string text;
  std::vector<segment> segments;
};

class writer {
 public:
  void u8_(u8 v) { b_.push_back(v); }
  void u16_(u16 v) {
    for (int i = 0; i < 2; ++i) b_.push_back(static_cast<u8>(v >> (8 * i)));
  }
  void u32_(u32 v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<u8>(v >> (8 * i)));
  }
  void u64_(u64 v) {
    for (int i = 0; i < 8; ++i) b_.push_back(static_cast<u8>(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    b_.insert(b_.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
  }
  // The framed message.
  std::vector<u8> frame() const {
    writer f;
    f.u32_(MAGIC);
    f.u32_(static_cast<u32>(b_.size()));
    f.bytes(b_.data(), b_.size());
    return f.b_;
  }
  const std::vector<u8>& body() const { return b_; }

 private:
  std::vector<u8> b_;
};

class reader {
 public:
  reader(const u8* p, size_t n) : p_(p), n_(n) {}
  bool u8_(u8* v) { return take(1) && (*v = p_[at_ - 1], true); }
  bool u16_(u16* v) {
    if (!take(2)) return false;
    *v = static_cast<u16>(p_[at_ - 2] | p_[at_ - 1] << 8);
    return true;
  }
  bool u32_(u32* v) {
    if (!take(4)) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<u32>(p_[at_ - 4 + i]) << (8 * i);
    return true;
  }
  bool u64_(u64* v) {
    if (!take(8)) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v |= static_cast<u64>(p_[at_ - 8 + i]) << (8 * i);
    return true;
  }
  bool bytes(size_t n, std::string* out) {
    if (!take(n)) return false;
    out->assign(reinterpret_cast<const char*>(p_ + at_ - n), n);
    return true;
  }
  bool bytes(size_t n, std::vector<u8>* out) {
    if (!take(n)) return false;
    out->assign(p_ + at_ - n, p_ + at_);
    return true;
  }
  bool done() const { return at_ == n_; }

 private:
  bool take(size_t n) {
    if (n > n_ - at_) return false;
    at_ += n;
    return true;
  }
  const u8* p_;
  size_t n_;
  size_t at_ = 0;
};

inline std::vector<u8> encode(const request& r) {
  writer w;
  w.u16_(r.kind);
  w.u16_(r.flags);
  switch (r.kind) {
    case PROC_READ:
      w.u16_(static_cast<u16>(r.path.size()));
      w.bytes(r.path.data(), r.path.size());
      break;
    case PROC_WRITE:
      w.u16_(static_cast<u16>(r.path.size()));
      w.bytes(r.path.data(), r.path.size());
      w.u32_(static_cast<u32>(r.text.size()));
      w.bytes(r.text.data(), r.text.size());
      break;
    case IOCTL:
      w.u32_(r.number);
      w.u8_(r.compat ? 1 : 0);
      w.u64_(r.arg);
      w.u16_(static_cast<u16>(r.segments.size()));
      for (const segment& s : r.segments) {
        w.u64_(s.uaddr);
        w.u32_(s.len);
        w.u8_(s.flags);
        if (s.flags & SEG_IN) w.bytes(s.data.data(), s.len);
      }
      break;
    case CONTROL:
      w.u32_(static_cast<u32>(r.text.size()));
      w.bytes(r.text.data(), r.text.size());
      break;
    default:
      break;
  }
  return w.frame();
}

// Answers an empty string, or what is wrong with the body.
inline std::string decode(const u8* body, size_t n, request* r) {
  reader in(body, n);
  if (!in.u16_(&r->kind) || !in.u16_(&r->flags)) return "short request";
  u16 plen = 0;
  switch (r->kind) {
    case PROC_READ:
    case PROC_WRITE:
      if (!in.u16_(&plen) || plen > MAX_PATH || !in.bytes(plen, &r->path)) return "bad path";
      if (r->path.find('\0') != std::string::npos) return "bad path";
      if (r->kind == PROC_WRITE) {
        u32 tlen = 0;
        if (!in.u32_(&tlen) || tlen > MAX_TEXT || !in.bytes(tlen, &r->text)) return "bad text";
      }
      break;
    case IOCTL: {
      u8 compat = 0;
      u16 nseg = 0;
      if (!in.u32_(&r->number) || !in.u8_(&compat) || !in.u64_(&r->arg) || !in.u16_(&nseg))
        return "short ioctl request";
      if (compat > 1) return "bad compat flag";
      r->compat = compat != 0;
      if (nseg > MAX_SEGMENTS) return "too many segments";
      u64 total = 0;
      for (u16 i = 0; i < nseg; ++i) {
        segment s;
        if (!in.u64_(&s.uaddr) || !in.u32_(&s.len) || !in.u8_(&s.flags)) return "short segment";
        if (s.len == 0 || s.len > MAX_SEGMENT || (s.flags & ~(SEG_IN | SEG_OUT)) || !s.flags)
          return "bad segment";
        if (s.uaddr + s.len < s.uaddr) return "segment wraps around";
        if (r->compat && s.uaddr + s.len > 0x100000000ull)
          return "segment above 4 GiB on a 32-bit call";
        if ((total += s.len) > MAX_BODY) return "segments too large";
        if (s.flags & SEG_IN) {
          if (!in.bytes(s.len, &s.data)) return "short segment data";
        } else {
          s.data.assign(s.len, 0);
        }
        for (const segment& o : r->segments)
          if (s.uaddr < o.uaddr + o.len && o.uaddr < s.uaddr + s.len) return "segments overlap";
        r->segments.push_back(std::move(s));
      }
      break;
    }
    case LIST:
      break;
    case CONTROL: {
      u32 tlen = 0;
      if (!in.u32_(&tlen) || tlen > MAX_PATH || !in.bytes(tlen, &r->text))
        return "bad control text";
      break;
    }
    default:
      return "unknown request kind";
  }
  if (!in.done()) return "trailing bytes";
  return "";
}

inline std::vector<u8> encode(const reply& r) {
  writer w;
  w.u32_(static_cast<u32>(r.status));
  w.u32_(static_cast<u32>(r.text.size()));
  w.bytes(r.text.data(), r.text.size());
  w.u16_(static_cast<u16>(r.segments.size()));
  for (const segment& s : r.segments) {
    w.u64_(s.uaddr);
    w.u32_(static_cast<u32>(s.data.size()));
    w.bytes(s.data.data(), s.data.size());
  }
  return w.frame();
}

inline std::string decode(const u8* body, size_t n, reply* r) {
  reader in(body, n);
  u32 st = 0, tlen = 0;
  u16 nseg = 0;
  if (!in.u32_(&st) || !in.u32_(&tlen) || tlen > MAX_BODY || !in.bytes(tlen, &r->text) ||
      !in.u16_(&nseg) || nseg > MAX_SEGMENTS)
    return "bad reply";
  r->status = static_cast<s32>(st);
  for (u16 i = 0; i < nseg; ++i) {
    segment s;
    if (!in.u64_(&s.uaddr) || !in.u32_(&s.len) || s.len > MAX_SEGMENT || !in.bytes(s.len, &s.data))
      return "bad reply segment";
    r->segments.push_back(std::move(s));
  }
  return in.done() ? "" : "bad reply";
}

}  // namespace mgmt

// zorvactl: the management client of the emulated server. It speaks the management socket's
// protocol (kernel/mgmt_proto.h) and needs nothing else of the kernel.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "kernel/mgmt_proto.h"

namespace {

using zctl::ARG_UADDR;
using zctl::BUF_STRIDE;
using zctl::BUF_UADDR;

void usage(std::FILE* f) {
  std::fprintf(f,
      "usage: zorvactl [--socket PATH] <command> ...\n"
      "\n"
      "commands:\n"
      "  proc read PATH             print a /proc page (PATH below /proc, e.g. driver/zorva/zorva0)\n"
      "  proc write PATH TEXT       write TEXT to a /proc entry\n"
      "  list                       list the server's character devices\n"
      "  ioctl [options] NUMBER     send a raw ioctl to a character device\n"
      "      --device NAME          the device (default: the only one the server has)\n"
      "      --compat               use the 32-bit compatibility path\n"
      "      --arg HEX              argument record (its bytes in hex); the reply prints it back\n"
      "      --size N               argument record of N zero bytes\n"
      "      --value N              pass N itself as the argument (no record)\n"
      "      --buf OFF:SIZE[:HEX]   a user buffer whose address is stored at byte OFF of the record\n"
      "                             (8 bytes, 4 with --compat), filled with HEX or zeros\n"
      "  passthru [options]         send one CISS pass-through to the controller\n"
      "      --lun HEX16            the LUN address (8 bytes in hex)\n"
      "      --cdb HEX              the CDB (1 to 16 bytes in hex)\n"
      "      --in LENGTH            read LENGTH bytes from the controller\n"
      "      --out FILE             write the bytes of FILE to the controller\n"
      "      --raw                  print only the data read, as binary\n"
      "      --big                  use the big pass-through (chunks of --chunk bytes, 128000)\n"
      "      --device NAME          the device (default: the only one the server has)\n"
      "\n"
      "The server's sockets are found in var/run (the default server's, from its checkout),\n"
      "else in %s, unless --socket names one.\n",
      mgmt::default_dir().c_str());
}

// The default server keeps its sockets in var/run below the folder it was started from.
std::string socket_dir() {
  struct stat st {};
  const std::string local = std::string("var/run/") + mgmt::KERNEL_SOCKET;
  if (::stat(local.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "var/run";
  return mgmt::default_dir();
}

}  // namespace

namespace zctl {

int connect_to(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool exchange(const std::string& path, const mgmt::request& rq, mgmt::reply* rp) {
  const int fd = connect_to(path);
  if (fd < 0) {
    std::fprintf(stderr, "zorvactl: cannot reach the server at %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const std::vector<u8> f = mgmt::encode(rq);
  bool ok = mgmt::write_all(fd, f.data(), f.size());
  u8 head[8];
  ok = ok && mgmt::read_all(fd, head, sizeof head);
  u32 magic = 0, len = 0;
  if (ok) {
    mgmt::reader hr(head, sizeof head);
    hr.u32_(&magic);
    hr.u32_(&len);
    ok = magic == mgmt::MAGIC && len <= mgmt::MAX_BODY;
  }
  std::vector<u8> body(ok ? len : 0);
  ok = ok && (len == 0 || mgmt::read_all(fd, body.data(), len)) && mgmt::decode(body.data(), body.size(), rp).empty();
  ::close(fd);
  if (!ok) std::fprintf(stderr, "zorvactl: bad reply from %s\n", path.c_str());
  return ok;
}

// The device socket to use when none is named: the only one in the folder besides "kernel".
std::string default_device_socket(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n != mgmt::KERNEL_SOCKET) found.push_back(n);
    }
    ::closedir(d);
  }
  if (found.size() == 1) return dir + "/" + found[0];
  std::fprintf(stderr, "zorvactl: %s devices in %s: name one with --device\n", found.empty() ? "no" : "several",
               dir.c_str());
  return "";
}

bool parse_hex(const std::string& s, std::vector<u8>* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = s.substr(i, 2);
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<u8>(v));
  }
  return true;
}

bool parse_number(const std::string& s, u64* v) {
  char* end = nullptr;
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  return !s.empty() && !*end && errno == 0;
}

std::string hex(const std::vector<u8>& v) {
  std::string s;
  char b[3];
  for (u8 c : v) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

int report_status(const char* what, const mgmt::reply& rp) {
  if (rp.status >= 0) return 0;
  std::fprintf(stderr, "zorvactl: %s: %s (%d)%s%s\n", what, std::strerror(-rp.status), rp.status,
               rp.text.empty() ? "" : ": ", rp.text.c_str());
  return 1;
}

}  // namespace zctl

namespace {

using namespace zctl;

int cmd_ioctl(const std::string& dir, const std::string& socket, std::vector<std::string> args) {
  mgmt::request rq;
  rq.kind = mgmt::IOCTL;
  std::string device;
  std::vector<u8> record;
  bool have_record = false, have_value = false;
  struct buf {
    u64 off;
    std::vector<u8> data;
  };
  std::vector<buf> bufs;
  std::string number;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    u64 n = 0;
    if (a == "--compat") {
      rq.compat = true;
    } else if (a == "--device" && next(&device)) {
    } else if (a == "--arg" && next(&v) && parse_hex(v, &record)) {
      have_record = true;
    } else if (a == "--size" && next(&v) && parse_number(v, &n) && n > 0 && n <= mgmt::MAX_SEGMENT) {
      record.assign(n, 0);
      have_record = true;
    } else if (a == "--value" && next(&v) && parse_number(v, &rq.arg)) {
      have_value = true;
    } else if (a == "--buf" && next(&v)) {
      const auto c1 = v.find(':');
      const auto c2 = v.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      u64 off = 0, size = 0;
      std::vector<u8> data;
      if (c1 == std::string::npos || !parse_number(v.substr(0, c1), &off) ||
          !parse_number(v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), &size) ||
          size == 0 || size > mgmt::MAX_SEGMENT ||
          (c2 != std::string::npos && (!parse_hex(v.substr(c2 + 1), &data) || data.size() > size))) {
        std::fprintf(stderr, "zorvactl: --buf OFF:SIZE[:HEX]: %s\n", v.c_str());
        return 2;
      }
      data.resize(size, 0);
      bufs.push_back({off, std::move(data)});
    } else if (number.empty() && a[0] != '-') {
      number = a;
    } else {
      std::fprintf(stderr, "zorvactl: ioctl: bad option %s\n", a.c_str());
      return 2;
    }
  }
  u64 num = 0;
  if (number.empty() || !parse_number(number, &num) || num > 0xFFFFFFFFull || (have_record && have_value) ||
      (!bufs.empty() && !have_record)) {
    std::fprintf(stderr, "zorvactl: ioctl NUMBER [--arg HEX | --size N | --value N] [--buf OFF:SIZE[:HEX]]...\n");
    return 2;
  }
  rq.number = static_cast<u32>(num);
  const unsigned ptr = rq.compat ? 4 : 8;
  for (size_t k = 0; k < bufs.size(); ++k) {
    const u64 ua = BUF_UADDR + k * BUF_STRIDE;
    if (bufs[k].off + ptr > record.size()) {
      std::fprintf(stderr, "zorvactl: --buf offset %llu lies outside the record\n",
                   static_cast<unsigned long long>(bufs[k].off));
      return 2;
    }
    for (unsigned b = 0; b < ptr; ++b) record[bufs[k].off + b] = static_cast<u8>(ua >> (8 * b));
    rq.segments.push_back({ua, static_cast<u32>(bufs[k].data.size()), mgmt::SEG_IN | mgmt::SEG_OUT, bufs[k].data});
  }
  if (have_record) {
    rq.arg = ARG_UADDR;
    rq.segments.insert(rq.segments.begin(),
                       {ARG_UADDR, static_cast<u32>(record.size()), mgmt::SEG_IN | mgmt::SEG_OUT, record});
  }
  const std::string path = !socket.empty() ? socket
                           : !device.empty() ? dir + "/" + device
                                             : default_device_socket(dir);
  if (path.empty()) return 1;
  mgmt::reply rp;
  if (!exchange(path, rq, &rp)) return 1;
  std::printf("status %d\n", rp.status);
  for (const mgmt::segment& s : rp.segments) {
    if (s.uaddr == ARG_UADDR && have_record) std::printf("arg %s\n", hex(s.data).c_str());
    else std::printf("buf %llu %s\n", static_cast<unsigned long long>((s.uaddr - BUF_UADDR) / BUF_STRIDE), hex(s.data).c_str());
  }
  return report_status("ioctl", rp);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket;
  if (args.size() >= 2 && args[0] == "--socket") {
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string dir = socket_dir();
  const std::string kernel_socket = socket.empty() ? dir + "/" + mgmt::KERNEL_SOCKET : socket;
  if (args[0] == "proc" && args.size() == 3 && args[1] == "read") {
    mgmt::request rq;
    rq.kind = mgmt::PROC_READ;
    rq.path = args[2];
    mgmt::reply rp;
    if (!exchange(kernel_socket, rq, &rp)) return 1;
    if (rp.status < 0) return report_status(("proc read " + args[2]).c_str(), rp);
    std::fwrite(rp.text.data(), 1, rp.text.size(), stdout);
    return 0;
  }
  if (args[0] == "proc" && args.size() == 4 && args[1] == "write") {
    mgmt::request rq;
    rq.kind = mgmt::PROC_WRITE;
    rq.path = args[2];
    rq.text = args[3];
    mgmt::reply rp;
    if (!exchange(kernel_socket, rq, &rp)) return 1;
    return report_status(("proc write " + args[2]).c_str(), rp);
  }
  if (args[0] == "list" && args.size() == 1) {
    mgmt::request rq;
    rq.kind = mgmt::LIST;
    mgmt::reply rp;
    if (!exchange(kernel_socket, rq, &rp)) return 1;
    std::fwrite(rp.text.data(), 1, rp.text.size(), stdout);
    return report_status("list", rp);
  }
  if (args[0] == "passthru")
    return zctl::cmd_passthru(dir, socket, std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "ioctl") return cmd_ioctl(dir, socket, std::vector<std::string>(args.begin() + 1, args.end()));
  std::fprintf(stderr, "zorvactl: unknown command %s (see --help)\n", args[0].c_str());
  return 2;
}

// The management socket server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "kernel/chrdev.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mgmt.h"
#include "kernel/mgmt_proto.h"
#include "kernel/procfs.h"
#include "kernel/thread.h"
#include "kernel/uaccess.h"

namespace {

constexpr int MAX_CONNECTIONS = 16;
constexpr int IO_TIMEOUT_S = 30;  // a peer that stops sending in the middle of a frame is dropped
// How long stop waits for requests still inside a kernel call before it leaves them behind.
constexpr auto STOP_WAIT = std::chrono::seconds(5);

struct listener {
  std::string name;  // device name, or mgmt::KERNEL_SOCKET
  std::string path;
  int fd = -1;
};

struct server {
  std::mutex m;
  std::string dir;
  std::map<std::string, listener> listeners;
  int wake[2] = {-1, -1};
  std::thread loop;
  // Open connections (by descriptor), each served by a detached thread that holds the server
  // and removes itself when its peer closes; stop shuts the descriptors so idle ones end.
  std::set<int> open;
  std::condition_variable gone;
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};
};

std::mutex g_lock;  // start / stop
std::shared_ptr<server> g_server;
std::mutex g_control_lock;
mgmt_control_handler g_control;

void send_reply(int fd, const mgmt::reply& r) {
  const std::vector<u8> f = mgmt::encode(r);
  mgmt::write_all(fd, f.data(), f.size());
}

cred peer_cred(int fd) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return {65534, 65534, false};
  return {static_cast<u32>(uc.uid), static_cast<u32>(uc.gid), uc.uid == 0 || uc.uid == geteuid()};
}

mgmt::reply run_ioctl(const std::string& device, mgmt::request& rq) {
  mgmt::reply out;
  if (device == mgmt::KERNEL_SOCKET) {
    out.status = -ENOTTY;
    out.text = "ioctls go to a device's socket";
    return out;
  }
  std::vector<user_region> regions;
  for (mgmt::segment& s : rq.segments)
    regions.push_back({s.uaddr, s.data.data(), s.len, (s.flags & mgmt::SEG_OUT) != 0});
  {
    user_memory_scope um(std::move(regions));
    kernel_adopt_scope adopt("mgmt");
    file* f = nullptr;
    long r = chrdev_open(device, &f);
    if (r == 0) {
      r = chrdev_ioctl(f, rq.number, static_cast<unsigned long>(rq.arg), rq.compat);
      chrdev_release(f);
    }
    out.status = static_cast<s32>(r);
  }
  for (mgmt::segment& s : rq.segments)
    if (s.flags & mgmt::SEG_OUT) out.segments.push_back({s.uaddr, s.len, s.flags, std::move(s.data)});
  return out;
}

mgmt::reply run(const std::string& device, mgmt::request& rq) {
  mgmt::reply out;
  switch (rq.kind) {
    case mgmt::PROC_READ: {
      kernel_adopt_scope adopt("mgmt");
      out.status = proc_read(rq.path, &out.text);
      break;
    }
    case mgmt::PROC_WRITE: {
      kernel_adopt_scope adopt("mgmt");
      out.status = static_cast<s32>(proc_write(rq.path, rq.text));
      break;
    }
    case mgmt::IOCTL: return run_ioctl(device, rq);
    case mgmt::LIST:
      for (const chrdev_info& c : chrdev_list()) out.text += c.name + " " + std::to_string(c.major) + "\n";
      break;
    case mgmt::CONTROL: {
      mgmt_control_handler h;
      {
        std::lock_guard<std::mutex> g(g_control_lock);
        h = g_control;
      }
      if (device != mgmt::KERNEL_SOCKET) {
        out.status = -ENOTTY;
        out.text = "machine commands go to the kernel socket";
      } else if (!h) {
        out.status = -ENOSYS;
        out.text = "this server takes no machine commands";
      } else {
        kernel_adopt_scope adopt("mgmt");
        out.status = h(rq.text, current_cred().admin, &out.text);
      }
      break;
    }
  }
  return out;
}

}  // namespace

std::vector<u8> mgmt_handle_body(const std::string& device, const u8* body, size_t n) {
  mgmt::request rq;
  const std::string bad = mgmt::decode(body, n, &rq);
  if (!bad.empty()) return mgmt::encode(mgmt::reply{-EINVAL, "malformed request: " + bad, {}});
  return mgmt::encode(run(device, rq));
}

namespace {

void serve_connection(std::shared_ptr<server> s, int fd, std::string device) {
  timeval tv{IO_TIMEOUT_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const cred who = peer_cred(fd);
  while (!s->stopping.load()) {
    u8 head[8];
    if (!mgmt::read_all(fd, head, sizeof head)) break;
    mgmt::reader hr(head, sizeof head);
    u32 magic = 0, len = 0;
    hr.u32_(&magic);
    hr.u32_(&len);
    if (magic != mgmt::MAGIC || len > mgmt::MAX_BODY) {
      // The stream cannot be followed any further.
      send_reply(fd, {-EPROTO, magic != mgmt::MAGIC ? "bad frame" : "frame too large", {}});
      break;
    }
    std::vector<u8> body(len);
    if (len && !mgmt::read_all(fd, body.data(), len)) break;
    cred_scope cs(who);
    const std::vector<u8> reply = mgmt_handle_body(device, body.data(), body.size());
    mgmt::write_all(fd, reply.data(), reply.size());
  }
  {
    std::lock_guard<std::mutex> g(s->m);
    s->open.erase(fd);
    ::close(fd);
    --s->connections;
  }
  s->gone.notify_all();
}

int open_listener(const std::string& path, std::string* error) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = "socket path too long: " + path;
    return -1;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  // A socket file left by a server that is gone is taken over; a live one is not.
  if (int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (live) {
      *error = "another server answers on " + path;
      return -1;
    }
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const mode_t old = ::umask(0077);
  const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (b != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool valid_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.size() < 64;
}

void poke(const std::shared_ptr<server>& s) {
  const char c = 1;
  [[maybe_unused]] const ssize_t w = ::write(s->wake[1], &c, 1);
}

void add_listener(const std::shared_ptr<server>& s, const std::string& name) {
  if (!valid_name(name)) {
    printk(KERN_WARNING "mgmt: no socket for device \"%s\"\n", name.c_str());
    return;
  }
  std::string err;
  const std::string path = s->dir + "/" + name;
  const int fd = open_listener(path, &err);
  if (fd < 0) {
    printk(KERN_WARNING "mgmt: %s\n", err.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> g(s->m);
    s->listeners[name] = {name, path, fd};
  }
  poke(s);
}

void drop_listener(const std::shared_ptr<server>& s, const std::string& name) {
  std::lock_guard<std::mutex> g(s->m);
  auto it = s->listeners.find(name);
  if (it == s->listeners.end()) return;
  ::close(it->second.fd);
  ::unlink(it->second.path.c_str());
  s->listeners.erase(it);
  poke(s);
}

void on_chrdev(const char* name, bool added) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_server) return;
  if (added) add_listener(g_server, name);
  else drop_listener(g_server, name);
}

void loop(std::shared_ptr<server> s) {
  while (!s->stopping.load()) {
    std::vector<pollfd> fds{{s->wake[0], POLLIN, 0}};
    std::vector<std::string> names{""};
    {
      std::lock_guard<std::mutex> g(s->m);
      for (auto& [n, l] : s->listeners) {
        fds.push_back({l.fd, POLLIN, 0});
        names.push_back(n);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      [[maybe_unused]] const ssize_t r = ::read(s->wake[0], buf, sizeof buf);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      std::lock_guard<std::mutex> g(s->m);
      auto it = s->listeners.find(names[i]);
      if (it == s->listeners.end() || it->second.fd != fds[i].fd) continue;  // closed meanwhile
      const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (s->connections.load() >= MAX_CONNECTIONS) {
        send_reply(c, {-EBUSY, "too many connections", {}});
        ::close(c);
        continue;
      }
      ++s->connections;
      s->open.insert(c);
      std::thread(serve_connection, s, c, names[i]).detach();
    }
  }
}

}  // namespace

bool mgmt_server_start(const std::string& dir, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_server) {
    *error = "already serving in " + g_server->dir;
    return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    *error = dir + " is not a folder of this user";
    return false;
  }
  ::chmod(dir.c_str(), 0700);
  auto s = std::make_shared<server>();
  s->dir = dir;
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "pipe failed";
    return false;
  }
  const int kfd = open_listener(dir + "/" + mgmt::KERNEL_SOCKET, error);
  if (kfd < 0) {
    ::close(s->wake[0]);
    ::close(s->wake[1]);
    return false;
  }
  s->listeners[mgmt::KERNEL_SOCKET] = {mgmt::KERNEL_SOCKET, dir + "/" + mgmt::KERNEL_SOCKET, kfd};
  g_server = s;
  for (const chrdev_info& c : chrdev_list()) add_listener(g_server, c.name);
  chrdev_set_listener(on_chrdev);
  g_server->loop = std::thread(loop, g_server);
  printk(KERN_INFO "mgmt: serving in %s\n", dir.c_str());
  return true;
}

// A server that stopped serving, its requests still inside calls not yet waited for.
std::shared_ptr<server> g_closed;

void mgmt_server_close() {
  std::shared_ptr<server> s;
  {
    std::lock_guard<std::mutex> g(g_lock);
    s = std::move(g_server);
    g_server = nullptr;
  }
  if (!s) return;
  chrdev_set_listener(nullptr);
  s->stopping.store(true);
  poke(s);
  s->loop.join();
  {
    std::lock_guard<std::mutex> g(s->m);
    for (auto& [n, l] : s->listeners) {
      ::close(l.fd);
      ::unlink(l.path.c_str());
    }
    s->listeners.clear();
    // Idle peers are cut off now; a request inside a call finishes it and then sees the end.
    for (int fd : s->open) ::shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_closed = std::move(s);
}

void mgmt_server_stop() {
  mgmt_server_close();
  std::shared_ptr<server> s;
  {
    std::lock_guard<std::mutex> g(g_lock);
    s = std::move(g_closed);
    g_closed = nullptr;
  }
  if (!s) return;
  std::unique_lock<std::mutex> g(s->m);
  if (!s->gone.wait_for(g, STOP_WAIT, [&] { return s->open.empty(); }))
    printk(KERN_WARNING "mgmt: stopped with %zu request(s) still inside a call\n", s->open.size());
  g.unlock();
  ::close(s->wake[0]);
  ::close(s->wake[1]);
  s->wake[0] = s->wake[1] = -1;
}

void mgmt_set_control_handler(mgmt_control_handler handler) {
  std::lock_guard<std::mutex> g(g_control_lock);
  g_control = std::move(handler);
}

std::string mgmt_server_dir() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_server ? g_server->dir : "";
}

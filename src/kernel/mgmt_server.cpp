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

using steady = std::chrono::steady_clock;

// How long stop waits for requests still inside a call before it leaves them behind.
constexpr auto STOP_WAIT = std::chrono::seconds(5);
// A body is read in pieces of this size, so memory follows the bytes that arrived.
constexpr size_t BODY_PIECE = 64 * 1024;
constexpr int LISTEN_BACKLOG = 8;
// Displaced connections whose threads have not ended yet; beyond this newcomers are refused, so
// that a flood cannot pile up threads faster than they end.
constexpr size_t LEAVING_MAX = 64;

struct listener {
  std::string name;  // device name, or mgmt::KERNEL_SOCKET
  int fd = -1;
  dev_t dev = 0;  // the socket file it bound, removed only while it is still that file
  ino_t ino = 0;
};

enum class conn_phase { waiting, running };

struct connection {
  conn_phase phase = conn_phase::waiting;
  steady::time_point since;  // when it began to wait for its next request
  bool displaced = false;
};

struct server {
  std::mutex m;
  std::string dir;
  int dir_fd = -1;
  mgmt_options options;
  std::map<std::string, listener> listeners;
  int wake[2] = {-1, -1};
  std::thread loop;
  // Open connections (by descriptor), each served by a detached thread that holds the server
  // and removes itself when its peer closes; stop and displacement shut the descriptor so the
  // thread ends.
  std::map<int, connection> open;
  std::condition_variable gone;
  std::atomic<bool> stopping{false};
};

std::mutex g_lock;  // start / stop
std::shared_ptr<server> g_server;
std::mutex g_control_lock;
mgmt_control_handler g_control;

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
    if (s.flags & mgmt::SEG_OUT)
      out.segments.push_back({s.uaddr, s.len, s.flags, std::move(s.data)});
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
    case mgmt::IOCTL:
      return run_ioctl(device, rq);
    case mgmt::LIST:
      for (const chrdev_info& c : chrdev_list())
        out.text += c.name + " " + std::to_string(c.major) + "\n";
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

// Waits until fd is ready for `events` or the deadline passes; false on time-out or error.
bool wait_ready(int fd, short events, steady::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

// Reads exactly n bytes before the deadline; false when the peer closed, failed or was too slow.
bool read_until(int fd, u8* p, size_t n, steady::time_point deadline) {
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_until(int fd, const u8* p, size_t n, steady::time_point deadline) {
  while (n > 0) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The body a header announced, grown as its bytes arrive: a peer that announces the largest body
// and sends nothing costs one piece, not the announced length.
bool read_body(int fd, u32 len, steady::time_point deadline, std::vector<u8>* body) {
  body->clear();
  while (body->size() < len) {
    const size_t at = body->size();
    body->resize(at + std::min<size_t>(BODY_PIECE, len - at));
    if (!read_until(fd, body->data() + at, body->size() - at, deadline)) return false;
  }
  return true;
}

void set_phase(const std::shared_ptr<server>& s, int fd, conn_phase phase) {
  std::lock_guard<std::mutex> g(s->m);
  auto it = s->open.find(fd);
  if (it == s->open.end()) return;
  it->second.phase = phase;
  if (phase == conn_phase::waiting) it->second.since = steady::now();
}

void serve_connection(std::shared_ptr<server> s, int fd, std::string device) {
  const cred who = peer_cred(fd);
  const auto timeout = std::chrono::milliseconds(s->options.request_timeout_ms);
  while (!s->stopping.load()) {
    // The whole request, header and body, is due within the time-out.
    const steady::time_point deadline = steady::now() + timeout;
    u8 head[8];
    if (!read_until(fd, head, sizeof head, deadline)) break;
    mgmt::reader hr(head, sizeof head);
    u32 magic = 0, len = 0;
    hr.u32_(&magic);
    hr.u32_(&len);
    if (magic != mgmt::MAGIC || len > mgmt::MAX_BODY) {
      // The stream cannot be followed any further.
      const std::vector<u8> f = mgmt::encode(
          mgmt::reply{-EPROTO, magic != mgmt::MAGIC ? "bad frame" : "frame too large", {}});
      write_until(fd, f.data(), f.size(), steady::now() + timeout);
      break;
    }
    std::vector<u8> body;
    if (!read_body(fd, len, deadline, &body)) break;
    set_phase(s, fd, conn_phase::running);
    std::vector<u8> reply;
    {
      cred_scope cs(who);
      reply = mgmt_handle_body(device, body.data(), body.size());
    }
    body = {};
    set_phase(s, fd, conn_phase::waiting);
    if (!write_until(fd, reply.data(), reply.size(), steady::now() + timeout)) break;
  }
  {
    std::lock_guard<std::mutex> g(s->m);
    s->open.erase(fd);
    ::close(fd);
  }
  s->gone.notify_all();
}

// The path of `name` inside the folder through its open descriptor: binding and connecting by
// this path reach the folder the server checked, whatever its own path names meanwhile.
std::string in_dir(const std::shared_ptr<server>& s, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(s->dir_fd) + "/" + name;
}

bool socket_address(const std::string& path, sockaddr_un* a) {
  if (path.size() >= sizeof a->sun_path) return false;
  *a = {};
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

// Frees `name` for a new socket: nothing there, or this user's socket that nobody answers on
// (removed). Anything else stays and is reported; *busy when another server answers.
bool clear_name(const std::shared_ptr<server>& s, const std::string& name, const sockaddr_un& a,
                bool* busy, std::string* error) {
  const std::string shown = s->dir + "/" + name;
  struct stat st {};
  if (::fstatat(s->dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *error = "cannot look at " + shown + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                       : S_ISREG(st.st_mode)  ? "a regular file"
                       : S_ISDIR(st.st_mode)  ? "a folder"
                       : S_ISSOCK(st.st_mode) ? "another user's socket"
                                              : "not a socket";
    *error = shown + " is " + what + ", not a socket this server left; it is left in place";
    return false;
  }
  if (int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (live) {
      *busy = true;
      *error = "another server answers on " + shown;
      return false;
    }
  }
  if (::unlinkat(s->dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    *error = "cannot remove the stale socket " + shown + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A listening socket named `name` in the folder; false with the reason.
bool open_listener(const std::shared_ptr<server>& s, const std::string& name, listener* out,
                   bool* busy, std::string* error) {
  sockaddr_un a{};
  if (!socket_address(in_dir(s, name), &a)) {
    *error = "socket name too long: " + name;
    return false;
  }
  if (!clear_name(s, name, a, busy, error)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const std::string shown = s->dir + "/" + name;
  struct stat st {};
  const mode_t old = ::umask(0077);
  const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  // The folder is this user's alone, so what bind made is the socket; it is still looked at
  // without following a link before its mode is set.
  const bool ok = b == 0 && ::fstatat(s->dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISSOCK(st.st_mode) &&
                  ::fchmodat(s->dir_fd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0 &&
                  ::listen(fd, LISTEN_BACKLOG) == 0;
  if (!ok) {
    *error = "cannot listen on " + shown + ": " + std::strerror(errno);
    ::close(fd);
    if (b == 0) ::unlinkat(s->dir_fd, name.c_str(), 0);
    return false;
  }
  *out = {name, fd, st.st_dev, st.st_ino};
  return true;
}

// Removes a listener's socket file if the name still holds the socket it bound.
void remove_socket_file(const std::shared_ptr<server>& s, const listener& l) {
  struct stat st {};
  if (::fstatat(s->dir_fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == l.dev && st.st_ino == l.ino)
    ::unlinkat(s->dir_fd, l.name.c_str(), 0);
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
  listener l;
  bool busy = false;
  if (!open_listener(s, name, &l, &busy, &err)) {
    printk(KERN_WARNING "mgmt: %s\n", err.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> g(s->m);
    s->listeners[name] = l;
  }
  poke(s);
}

void drop_listener(const std::shared_ptr<server>& s, const std::string& name) {
  std::lock_guard<std::mutex> g(s->m);
  auto it = s->listeners.find(name);
  if (it == s->listeners.end()) return;
  ::close(it->second.fd);
  remove_socket_file(s, it->second);
  s->listeners.erase(it);
  poke(s);
}

void on_chrdev(const char* name, bool added) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_server) return;
  if (added)
    add_listener(g_server, name);
  else
    drop_listener(g_server, name);
}

// Room for one more connection (the server's lock held): true when there is room or the
// connection that has waited longest for its next request was displaced to make it.
bool make_room(server& s) {
  size_t live = 0, leaving = 0;
  auto oldest = s.open.end();
  for (auto it = s.open.begin(); it != s.open.end(); ++it) {
    if (it->second.displaced) {
      ++leaving;
      continue;
    }
    ++live;
    if (it->second.phase == conn_phase::waiting &&
        (oldest == s.open.end() || it->second.since < oldest->second.since))
      oldest = it;
  }
  if (live < s.options.max_connections) return true;
  if (oldest == s.open.end() || leaving >= LEAVING_MAX) return false;
  oldest->second.displaced = true;
  ::shutdown(oldest->first, SHUT_RDWR);
  return true;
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
      if (!make_room(*s)) {
        // A fresh socket's buffer takes this short reply without blocking.
        const std::vector<u8> f = mgmt::encode(mgmt::reply{-EBUSY, "too many connections", {}});
        [[maybe_unused]] const ssize_t w =
            ::send(c, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(c);
        continue;
      }
      s->open[c] = connection{conn_phase::waiting, steady::now(), false};
      std::thread(serve_connection, s, c, names[i]).detach();
    }
  }
}

// Opens the socket folder, making it when it is missing; refuses a link, another user's folder
// and one that group or others may enter. -1 with the reason.
int open_socket_dir(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create the socket folder " + dir + ": " + std::strerror(errno);
    return -1;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    const int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      *error = "the socket folder " + dir +
               " is a symbolic link; the sockets need a real folder of this user's";
    else
      *error = "cannot open the socket folder " + dir + ": " + std::strerror(err);
    return -1;
  }
  char mode[8];
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = std::string("cannot be looked at: ") + std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    why = "is not a folder";
  else if (st.st_uid != geteuid())
    why = "belongs to uid " + std::to_string(st.st_uid) + ", not to this server's user (uid " +
          std::to_string(geteuid()) + ")";
  else if (st.st_mode & (S_IRWXG | S_IRWXO))
    why = (std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777)),
           std::string("is open to others (mode ") + mode +
               "); it must be 0700 (chmod 700 it, or remove it and let the server make it)");
  if (!why.empty()) {
    *error = "the socket folder " + dir + " " + why;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool mgmt_server_start(const std::string& dir, std::string* error, const mgmt_options& options,
                       mgmt_start_error* kind) {
  std::string dummy;
  mgmt_start_error ignored;
  if (!error) error = &dummy;
  if (!kind) kind = &ignored;
  *kind = mgmt_start_error::refused;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_server) {
    *error = "already serving in " + g_server->dir;
    return false;
  }
  if (options.request_timeout_ms == 0 || options.max_connections == 0) {
    *error = "the request time-out and the connection limit must not be 0";
    return false;
  }
  auto s = std::make_shared<server>();
  s->dir = dir;
  s->options = options;
  s->dir_fd = open_socket_dir(dir, error);
  if (s->dir_fd < 0) return false;
  auto fail = [&] {
    if (s->wake[0] >= 0) ::close(s->wake[0]);
    if (s->wake[1] >= 0) ::close(s->wake[1]);
    ::close(s->dir_fd);
    return false;
  };
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "pipe failed";
    return fail();
  }
  listener k;
  bool busy = false;
  if (!open_listener(s, mgmt::KERNEL_SOCKET, &k, &busy, error)) {
    if (busy) *kind = mgmt_start_error::busy;
    return fail();
  }
  s->listeners[mgmt::KERNEL_SOCKET] = k;
  g_server = s;
  for (const chrdev_info& c : chrdev_list()) add_listener(g_server, c.name);
  chrdev_set_listener(on_chrdev);
  g_server->loop = std::thread(loop, g_server);
  *kind = mgmt_start_error::none;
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
      remove_socket_file(s, l);
    }
    s->listeners.clear();
    // Idle peers are cut off now; a request inside a call finishes it and then sees the end.
    for (auto& [fd, c] : s->open) ::shutdown(fd, SHUT_RDWR);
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
  ::close(s->dir_fd);
  s->dir_fd = -1;
}

void mgmt_set_control_handler(mgmt_control_handler handler) {
  std::lock_guard<std::mutex> g(g_control_lock);
  g_control = std::move(handler);
}

std::string mgmt_server_dir() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_server ? g_server->dir : "";
}

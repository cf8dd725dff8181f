// The management socket under load and at stop: a connection's thread ends with the connection,
// an idle client does not hold the stop, idle, slow and oversized connections cost a bounded
// time and memory, a flood of connections leaves a way in, and machine commands reach the
// program's handler.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel/mgmt.h"
#include "kernel/mgmt_proto.h"
#include "ztest.h"

namespace host_test {
namespace {

using namespace std::chrono_literals;

int connect_unix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ask(const std::string& path, const mgmt::request& rq, mgmt::reply* rp) {
  const int fd = connect_unix(path);
  if (fd < 0) return false;
  const std::vector<u8> f = mgmt::encode(rq);
  // A server that refuses the connection answers before it reads: its reply is read even when
  // the request could not be written whole.
  mgmt::write_all(fd, f.data(), f.size());
  u8 head[8];
  bool ok = mgmt::read_all(fd, head, sizeof head);
  u32 magic = 0, len = 0;
  mgmt::reader hr(head, sizeof head);
  hr.u32_(&magic);
  hr.u32_(&len);
  std::vector<u8> body(ok ? len : 0);
  ok = ok && magic == mgmt::MAGIC && (!len || mgmt::read_all(fd, body.data(), len)) &&
       mgmt::decode(body.data(), body.size(), rp).empty();
  close(fd);
  return ok;
}

// Thread stacks mapped in the process: a thread that ended but was never joined keeps its
// stack (a mapping of the default stack size) until the join.
size_t thread_stacks() {
  pthread_attr_t a;
  size_t size = 0;
  if (pthread_getattr_default_np(&a) != 0) return 0;
  pthread_attr_getstacksize(&a, &size);
  pthread_attr_destroy(&a);
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2) continue;
    const size_t len = hi - lo;
    if (len <= size && len + 64 * 1024 >= size) ++n;  // the stack less its guard page
  }
  return n;
}

// The process's resident memory in bytes.
size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Whether the server closed its end: a read answers end of file (after what was sent, if any)
// within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  while (true) {
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

bool still_open(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

mgmt::request list_request() {
  mgmt::request r;
  r.kind = mgmt::LIST;
  return r;
}

class mgmt_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(mgmt_server_start(dir_.path() + "/run", &err)) << err;
  }
  void restart(const mgmt_options& o) {
    mgmt_server_stop();
    std::string err;
    ASSERT_TRUE(mgmt_server_start(dir_.path() + "/run", &err, o)) << err;
  }
  void TearDown() override {
    mgmt_set_control_handler(nullptr);
    mgmt_server_stop();
  }
  std::string kernel() const { return dir_.path() + "/run/" + mgmt::KERNEL_SOCKET; }
  ztest::temp_dir dir_;
};

TEST_F(mgmt_test, ConnectionsEndTheirThreadsWhenTheyClose) {
  constexpr int CALLS = 300;
  mgmt::request list;
  list.kind = mgmt::LIST;
  mgmt::reply rp;
  ASSERT_TRUE(ask(kernel(), list, &rp));
  std::this_thread::sleep_for(100ms);
  const size_t before = thread_stacks();
  for (int i = 0; i < CALLS; ++i) {
    rp = {};
    ASSERT_TRUE(ask(kernel(), list, &rp)) << "call " << i;
    ASSERT_EQ(rp.status, 0);
  }
  // Unjoined threads would keep 300 stacks mapped; ended ones leave a few in the C library's
  // cache of stacks at most.
  size_t kept = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    const size_t now = thread_stacks();
    kept = now > before ? now - before : 0;
    if (kept < 32) break;
  }
  EXPECT_LT(kept, 32u) << "thread stacks kept after " << CALLS << " closed connections";
}

TEST_F(mgmt_test, AnIdleClientDoesNotHoldTheStop) {
  const int idle = connect_unix(kernel());
  ASSERT_GE(idle, 0);
  // A half-sent frame too: the stop does not wait for the rest of it.
  const int partial = connect_unix(kernel());
  ASSERT_GE(partial, 0);
  const u8 half[4] = {0x5A, 0x4D, 0x47, 0x31};
  ASSERT_EQ(send(partial, half, sizeof half, 0), 4);
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  mgmt_server_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  char c;
  EXPECT_EQ(recv(idle, &c, 1, 0), 0) << "the idle connection was not closed";
  close(idle);
  close(partial);
}

TEST_F(mgmt_test, MachineCommandsReachTheHandlerOnTheKernelSocketOnly) {
  mgmt::request rq;
  rq.kind = mgmt::CONTROL;
  rq.text = "pull 3";
  mgmt::reply rp;
  ASSERT_TRUE(ask(kernel(), rq, &rp));
  EXPECT_EQ(rp.status, -ENOSYS) << rp.text;

  std::string seen;
  bool seen_admin = false;
  mgmt_set_control_handler([&](const std::string& line, bool admin, std::string* out) {
    seen = line;
    seen_admin = admin;
    *out = "done: " + line;
    return line == "refuse" ? -EPERM : 0;
  });
  rp = {};
  ASSERT_TRUE(ask(kernel(), rq, &rp));
  EXPECT_EQ(rp.status, 0);
  EXPECT_EQ(rp.text, "done: pull 3");
  EXPECT_EQ(seen, "pull 3");
  EXPECT_TRUE(seen_admin) << "the socket's peer is this user: the administrator";
  rq.text = "refuse";
  rp = {};
  ASSERT_TRUE(ask(kernel(), rq, &rp));
  EXPECT_EQ(rp.status, -EPERM);
  // A text longer than the protocol allows is malformed, not passed on.
  rq.text = std::string(mgmt::MAX_PATH + 1, 'x');
  rp = {};
  seen.clear();
  ASSERT_TRUE(ask(kernel(), rq, &rp));
  EXPECT_EQ(rp.status, -EINVAL);
  EXPECT_TRUE(seen.empty());
}

// A connection must deliver each whole request within the time-out: one that sends nothing and
// one that sends a byte at a time are both dropped, while other clients are answered meanwhile.
TEST_F(mgmt_test, IdleAndSlowConnectionsAreDroppedWhileOthersAreServed) {
  mgmt_options o;
  o.request_timeout_ms = 1000;
  restart(o);
  const int idle = connect_unix(kernel());
  const int slow = connect_unix(kernel());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  const std::vector<u8> frame = mgmt::encode(list_request());
  std::atomic<bool> cut{false};
  std::thread dribble([&] {
    for (u8 b : frame) {
      if (send(slow, &b, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    mgmt::reply rp;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(ask(kernel(), list_request(), &rp)) << "call " << i;
    EXPECT_EQ(rp.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms)
        << "a client waited behind the slow one";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed_within(idle, 3s)) << "the idle connection was kept";
  EXPECT_TRUE(closed_within(slow, 3s)) << "the slow connection was kept";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  dribble.join();
  EXPECT_TRUE(cut) << "the slow frame was taken in whole";
  close(idle);
  close(slow);
}

// A header announcing the largest body costs the server only the bytes that arrived; one
// announcing more than the protocol allows is answered "frame too large" and closed.
TEST_F(mgmt_test, AnAnnouncedBodyCostsOnlyWhatArrives) {
  constexpr int PEERS = 6;
  auto header = [](u32 len) {
    mgmt::writer w;
    w.u32_(mgmt::MAGIC);
    w.u32_(len);
    return w.body();
  };
  const size_t before = resident_bytes();
  std::vector<int> peers;
  for (int i = 0; i < PEERS; ++i) {
    const int fd = connect_unix(kernel());
    ASSERT_GE(fd, 0);
    const std::vector<u8> h = header(mgmt::MAX_BODY);
    ASSERT_EQ(send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    // A little of the body, so that the server is surely reading it.
    const u8 some[16] = {};
    ASSERT_EQ(send(fd, some, sizeof some, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof some));
    peers.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, 32u << 20) << PEERS << " announced bodies of " << mgmt::MAX_BODY
                              << " bytes cost " << grown;
  for (int fd : peers) close(fd);

  const int big = connect_unix(kernel());
  ASSERT_GE(big, 0);
  const std::vector<u8> h = header(mgmt::MAX_BODY + 1);
  ASSERT_EQ(send(big, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
  u8 head[8];
  ASSERT_TRUE(mgmt::read_all(big, head, sizeof head));
  mgmt::reader hr(head, sizeof head);
  u32 magic = 0, len = 0;
  hr.u32_(&magic);
  hr.u32_(&len);
  ASSERT_EQ(magic, mgmt::MAGIC);
  ASSERT_LT(len, 4096u);
  std::vector<u8> body(len);
  ASSERT_TRUE(mgmt::read_all(big, body.data(), len));
  mgmt::reply rp;
  ASSERT_EQ(mgmt::decode(body.data(), len, &rp), "");
  EXPECT_EQ(rp.status, -EPROTO);
  EXPECT_EQ(rp.text, "frame too large");
  EXPECT_TRUE(closed_within(big, 2s));
  close(big);
}

// With every connection taken by clients that send nothing, a newcomer displaces the one that
// has waited longest and is answered; connections whose request is running are never displaced,
// and only when all are running is the newcomer turned away.
TEST_F(mgmt_test, AFloodOfConnectionsLeavesAWayIn) {
  mgmt_options o;
  o.max_connections = 4;
  restart(o);
  std::vector<int> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(connect_unix(kernel()));
    ASSERT_GE(flood.back(), 0);
    std::this_thread::sleep_for(20ms);  // so that their ages differ
  }
  mgmt::reply rp;
  ASSERT_TRUE(ask(kernel(), list_request(), &rp));
  EXPECT_EQ(rp.status, 0) << rp.text;
  EXPECT_TRUE(closed_within(flood[0], 2s)) << "the oldest idle connection was not the one dropped";
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(still_open(flood[i])) << "connection " << i;
  // Many more than the limit: each newcomer still gets in.
  for (int i = 0; i < 20; ++i) {
    flood.push_back(connect_unix(kernel()));
    rp = {};
    ASSERT_TRUE(ask(kernel(), list_request(), &rp)) << "newcomer " << i;
    EXPECT_EQ(rp.status, 0) << rp.text;
  }
  for (int fd : flood) close(fd);

  // Four requests held inside the handler fill the table.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  mgmt_set_control_handler([&](const std::string&, bool, std::string* out) {
    std::unique_lock<std::mutex> g(m);
    ++inside;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    *out = "released";
    return 0;
  });
  mgmt::request hold;
  hold.kind = mgmt::CONTROL;
  hold.text = "hold";
  std::vector<std::thread> held;
  std::vector<mgmt::reply> replies(4);
  // Released on every way out of the test, so that the held requests end.
  struct releaser {
    std::function<void()> f;
    ~releaser() { f(); }
  } let_go{[&] {
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
    for (std::thread& t : held) t.join();
    held.clear();
  }};
  for (int i = 0; i < 4; ++i) held.emplace_back([&, i] { ask(kernel(), hold, &replies[i]); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return inside == 4; }));
  }
  rp = {};
  ASSERT_TRUE(ask(kernel(), list_request(), &rp));
  EXPECT_EQ(rp.status, -EBUSY);
  EXPECT_EQ(rp.text, "too many connections");
  let_go.f();
  for (const mgmt::reply& r : replies) EXPECT_EQ(r.text, "released");
}

}  // namespace
}  // namespace host_test

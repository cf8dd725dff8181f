// The management socket under load and at stop: a connection's thread ends with the connection,
// an idle client does not hold the stop, and machine commands reach the program's handler.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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
  bool ok = mgmt::write_all(fd, f.data(), f.size());
  u8 head[8];
  ok = ok && mgmt::read_all(fd, head, sizeof head);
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

class mgmt_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(mgmt_server_start(dir_.path() + "/run", &err)) << err;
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

}  // namespace
}  // namespace host_test

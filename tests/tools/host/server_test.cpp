// zorva-host as a process, from outside: descriptions it refuses before anything boots, the
// files it keeps (and will not share), the driver module it needs, and stopping it in every
// state within its bound.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "server_process.h"
#include "ztest.h"

namespace host_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server's bound on a stop (tools/zorva-host) and a margin for a loaded machine.
constexpr auto STOP_BOUND = 10s;
constexpr auto MARGIN = 5s;

class server_test : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path(); }
  std::string var() const { return dir() + "/var"; }
  std::string write_desc(const std::string& text, const std::string& name = "machine.conf") {
    std::string p = dir() + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::vector<std::string> base(const std::string& desc) const {
    return {"--config", desc, "--var", var(), "--quiet"};
  }
  ztest::temp_dir tmp_;
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A Unix socket bound at `path`, listening or not (a socket nobody answers on, as a server that
// died leaves it); -1 when it cannot be made.
int bind_socket(const std::string& path, bool listening) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listening && listen(fd, 1) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int connect_socket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Every bad value is refused with the key and the line, exit 2, and no machine is built.
TEST_F(server_test, BadDescriptionsAreRefusedBeforeAnythingBoots) {
  struct bad_case {
    const char* what;
    std::string desc;                 // the description file (empty: none)
    std::vector<std::string> extra;   // more options
    std::vector<std::string> expect;  // in the message
  };
  const std::string folder = dir() + "/a-folder";
  fs::create_directories(folder);
  const std::vector<bad_case> cases = {
      {"sector=0",
       "# a comment\ndrive = 0:0 size=1G sector=0 image=drives/a.img\n",
       {},
       {"machine.conf:2:", "sector=0"}},
      {"sector=1000", "drive = 0:0 size=1G sector=1000\n", {}, {"machine.conf:1:", "sector=1000"}},
      {"physical below logical",
       "drive = 0:0 size=1G 4kn physical=512\n",
       {},
       {"machine.conf:1:", "physical=512"}},
      {"size without a unit",
       "drive = 0:0 size=100 image=drives/a.img\n",
       {},
       {"machine.conf:1:", "size=100"}},
      {"speed inf in the file", "speed = inf\n", {}, {"machine.conf:1:", "speed"}},
      {"speed nan in the file", "speed = nan\n", {}, {"machine.conf:1:", "speed"}},
      {"--speed 1e308", "drive = 0:0 size=1G\n", {"--speed", "1e308"}, {"--speed", "1e308"}},
      {"--speed 1e-6", "drive = 0:0 size=1G\n", {"--speed", "1e-6"}, {"--speed", "1e-6"}},
      {"--speed empty", "drive = 0:0 size=1G\n", {"--speed", ""}, {"--speed"}},
      {"--stop-wait 0", "drive = 0:0 size=1G\n", {"--stop-wait", "0"}, {"--stop-wait", "'0'"}},
      {"--stop-wait 3601",
       "drive = 0:0 size=1G\n",
       {"--stop-wait", "3601"},
       {"--stop-wait", "'3601'"}},
      {"--stop-wait 5s", "drive = 0:0 size=1G\n", {"--stop-wait", "5s"}, {"--stop-wait", "'5s'"}},
      {"--socket-timeout 0",
       "drive = 0:0 size=1G\n",
       {"--socket-timeout", "0"},
       {"--socket-timeout", "'0'"}},
      {"one image for two drives",
       "drive = 0:0 size=1G image=drives/a.img\ndrive = 0:1 size=1G image=drives/../drives/a.img\n",
       {},
       {"machine.conf:2:", "image=", "drive 0:0 (line 1)"}},
      {"unknown key", "drvie = 0:0 size=1G\n", {}, {"machine.conf:1:", "drvie"}},
      {"temperature out of range",
       "drive = 0:0 size=1G\nfault = 0:0 temp=300\n",
       {},
       {"machine.conf:2:", "temp=300"}},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(var());
    std::vector<std::string> args = base(write_desc(c.desc));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--no-module");
    std::string out;
    const int rc = run_program(ZORVA_HOST_PATH, args, dir(), &out, 15s);
    EXPECT_EQ(rc, 2) << out;
    for (const std::string& e : c.expect)
      EXPECT_NE(out.find(e), std::string::npos) << e << " not in: " << out;
    EXPECT_FALSE(fs::exists(var())) << "the server began to boot: " << out;
  }
  // A folder given as the description.
  std::string out;
  EXPECT_EQ(run_program(ZORVA_HOST_PATH, {"--config", folder, "--var", var(), "--no-module"}, dir(),
                        &out, 15s),
            2)
      << out;
  EXPECT_NE(out.find("a-folder is a folder"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(var()));
}

// An image the server made at 1 GiB is not a 100 GiB drive: refused, untouched; grow=yes
// extends it. An image the server did not make is never extended, grow=yes or not.
TEST_F(server_test, AShorterImageIsRefusedUnlessTheDescriptionSaysGrow) {
  const std::string img = var() + "/drives/a.img";
  std::string out;
  {
    const std::string made = write_desc("drive = 0:0 size=1G image=drives/a.img\n", "made.conf");
    server_process s(ZORVA_HOST_PATH, {"--config", made, "--var", var(), "--no-module", "--quiet"},
                     dir(), dir() + "/out0");
    ASSERT_TRUE(s.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s))
        << read_file(dir() + "/out0");
    s.signal(SIGINT);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc));
    ASSERT_EQ(fs::file_size(img), 1ull << 30);
  }
  const std::string refused = write_desc("drive = 0:0 size=100G image=drives/a.img\n");
  EXPECT_EQ(
      run_program(ZORVA_HOST_PATH, {"--config", refused, "--var", var(), "--no-module", "--quiet"},
                  dir(), &out),
      1)
      << out;
  EXPECT_NE(out.find("machine.conf:1:"), std::string::npos) << out;
  EXPECT_NE(out.find("holds 1.0 GiB but the drive is 100.0 GiB"), std::string::npos) << out;
  EXPECT_NE(out.find("grow=yes"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(img), 1ull << 30);

  const std::string grown =
      write_desc("drive = 0:0 size=100G image=drives/a.img grow=yes\n", "grow.conf");
  {
    fs::remove(var() + "/log/zorva-host.log");  // the first server's ready line
    server_process s(ZORVA_HOST_PATH, {"--config", grown, "--var", var(), "--no-module", "--quiet"},
                     dir(), dir() + "/out");
    ASSERT_TRUE(s.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s))
        << read_file(dir() + "/out");
    EXPECT_EQ(fs::file_size(img), 100ull << 30);
    s.signal(SIGINT);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc));
    EXPECT_EQ(rc, 0) << read_file(dir() + "/out");
  }

  // Somebody else's file, named with grow=yes; and a file put in the place of a made image.
  const std::string theirs = var() + "/drives/theirs.img";
  std::ofstream(theirs, std::ios::binary) << std::string(1 << 20, 'x');
  const std::string other =
      write_desc("drive = 0:0 size=100G image=drives/theirs.img grow=yes\n", "other.conf");
  EXPECT_EQ(run_program(ZORVA_HOST_PATH,
                        {"--config", other, "--var", var(), "--no-module", "--quiet"}, dir(), &out),
            1)
      << out;
  EXPECT_NE(out.find("other.conf:1:"), std::string::npos) << out;
  EXPECT_NE(out.find("grow=yes extends only an image this server made"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(theirs), 1u << 20);
  fs::remove(img);
  fs::copy_file(theirs, img);
  EXPECT_EQ(run_program(ZORVA_HOST_PATH,
                        {"--config", grown, "--var", var(), "--no-module", "--quiet"}, dir(), &out),
            1)
      << out;
  EXPECT_NE(out.find("grow=yes extends only an image this server made"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(img), 1u << 20);
}

// What a description names as an image is checked before any drive uses it: only a regular
// file (or a block device), one file per drive whatever its names, and no folders made outside
// the var folder. Each is refused with the line, exit 1, and nothing is made or changed.
TEST_F(server_test, ImagesThatCannotBackADriveAreRefused) {
  struct image_case {
    const char* what;
    std::string desc;
    std::function<void()> make;  // what the test puts in place first
    std::vector<std::string> expect;
    std::function<void()> check;  // what must hold after the refusal
  };
  const std::string drives = var() + "/drives";
  const std::vector<image_case> cases = {
      {"a folder",
       "drive = 0:0 size=1G image=drives/f.img\n",
       [&] { fs::create_directories(drives + "/f.img"); },
       {"machine.conf:1:",
        "f.img is a folder; a drive image must be a regular file or a block device"},
       [&] { EXPECT_TRUE(fs::is_empty(drives + "/f.img")); }},
      {"a FIFO",
       "drive = 0:0 size=1G image=drives/p.img\n",
       [&] { ASSERT_EQ(mkfifo((drives + "/p.img").c_str(), 0600), 0); },
       {"machine.conf:1:", "p.img is a FIFO"},
       [&] { EXPECT_TRUE(fs::is_fifo(drives + "/p.img")); }},
      {"a character device",
       "drive = 0:0 size=1G image=/dev/null\n",
       [] {},
       {"machine.conf:1:", "/dev/null is a character device"},
       [] { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
      {"a hard link to another drive's image",
       "drive = 0:0 size=1G image=drives/a.img\ndrive = 0:1 size=1G image=drives/b.img\n",
       [&] {
         std::ofstream(drives + "/a.img").close();
         fs::resize_file(drives + "/a.img", 1ull << 30);
         fs::create_hard_link(drives + "/a.img", drives + "/b.img");
       },
       {"machine.conf:2:", "b.img of drive 0:1 is the same file as the image of drive 0:0"},
       [] {}},
      {"a missing folder above the var folder",
       "drive = 0:0 size=1G image=../outside/x/a.img\n",
       [] {},
       {"machine.conf:1:", "folders are made only inside the var folder"},
       [&] { EXPECT_FALSE(fs::exists(dir() + "/outside")); }},
      {"a missing folder elsewhere",
       "drive = 0:0 size=1G image=" + dir() + "/abs/x/a.img\n",
       [] {},
       {"machine.conf:1:", "folders are made only inside the var folder"},
       [&] { EXPECT_FALSE(fs::exists(dir() + "/abs")); }},
      {"a missing folder through a link out of the var folder",
       "drive = 0:0 size=1G image=drives/out/x/a.img\n",
       [&] {
         fs::create_directories(dir() + "/linked");
         fs::create_directory_symlink(dir() + "/linked", drives + "/out");
       },
       {"machine.conf:1:", "folders are not made through one"},
       [&] { EXPECT_TRUE(fs::is_empty(dir() + "/linked")); }},
  };
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(var());
    fs::remove_all(dir() + "/linked");
    fs::create_directories(drives);
    c.make();
    std::string out;
    EXPECT_EQ(
        run_program(ZORVA_HOST_PATH,
                    {"--config", write_desc(c.desc), "--var", var(), "--no-module", "--quiet"},
                    dir(), &out),
        1)
        << out;
    for (const std::string& e : c.expect)
      EXPECT_NE(out.find(e), std::string::npos) << e << " not in: " << out;
    c.check();
  }
  // A folder missing inside the var folder is made.
  fs::remove_all(var());
  const std::string inside = write_desc("drive = 0:0 size=1G image=drives/deep/er/a.img\n");
  server_process s(ZORVA_HOST_PATH, {"--config", inside, "--var", var(), "--no-module", "--quiet"},
                   dir(), dir() + "/out");
  ASSERT_TRUE(s.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s))
      << read_file(dir() + "/out");
  EXPECT_EQ(fs::file_size(var() + "/drives/deep/er/a.img"), 1ull << 30);
  s.signal(SIGINT);
  int rc = -1;
  ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc));
  EXPECT_EQ(rc, 0);
}

// The socket folder is made owner-only; a folder that is a link, another user's or open to
// others stops the server (exit 1, the reason on standard error) and is left as it was, and an
// idle connection is dropped after --socket-timeout.
TEST_F(server_test, AnUnfitSocketFolderStopsTheServerAndIsLeftAsItWas) {
  const std::string desc = write_desc("drive = 0:0 size=1G memory\n");
  const std::string run = var() + "/run";
  const std::string elsewhere = dir() + "/elsewhere";
  std::vector<std::string> args = base(desc);
  args.push_back("--no-module");
  {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--socket-timeout", "1"});
    server_process s(ZORVA_HOST_PATH, a, dir(), dir() + "/out");
    ASSERT_TRUE(s.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s))
        << read_file(dir() + "/out");
    EXPECT_EQ(mode_of(run), 0700u);
    const int idle = connect_socket(run + "/kernel");
    ASSERT_GE(idle, 0);
    timeval tv{10, 0};
    setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto t0 = std::chrono::steady_clock::now();
    char c;
    EXPECT_EQ(recv(idle, &c, 1, 0), 0) << "the idle connection was kept";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    close(idle);
    s.signal(SIGINT);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc));
  }
  struct folder_case {
    const char* what;
    std::function<void()> make;
    std::string expect;
    std::function<void()> check;
  };
  std::vector<folder_case> cases = {
      {"a symbolic link",
       [&] {
         fs::create_directories(elsewhere);
         chmod(elsewhere.c_str(), 0755);
         fs::create_directory_symlink(elsewhere, run);
       },
       "the socket folder " + run + " is a symbolic link",
       [&] {
         EXPECT_EQ(mode_of(elsewhere), 0755u) << "changed through the link";
         EXPECT_TRUE(fs::is_empty(elsewhere));
       }},
      {"open to others",
       [&] {
         fs::create_directories(run);
         chmod(run.c_str(), 0755);
       },
       "is open to others (mode 0755)", [&] { EXPECT_EQ(mode_of(run), 0755u); }},
  };
  if (geteuid() == 0)
    cases.push_back({"another user's",
                     [&] {
                       fs::create_directories(run);
                       chmod(run.c_str(), 0700);
                       ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
                     },
                     "belongs to uid 65534", [&] { EXPECT_TRUE(fs::is_empty(run)); }});
  for (const folder_case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(var());
    fs::remove_all(elsewhere);
    fs::create_directories(var());
    c.make();
    std::string out;
    EXPECT_EQ(run_program(ZORVA_HOST_PATH, args, dir(), &out), 1) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.expect << " not in: " << out;
    c.check();
  }
}

// Only a stale socket of its own is taken over at a socket's name: a regular file there is left
// and reported, and a live socket is another server's.
TEST_F(server_test, OnlyItsOwnStaleSocketIsReplaced) {
  const std::string desc = write_desc("drive = 0:0 size=1G memory\n");
  const std::string run = var() + "/run";
  std::vector<std::string> args = base(desc);
  args.insert(args.end(), {"--no-module", "--socket-dir", run});
  fs::create_directories(run);
  chmod(run.c_str(), 0700);
  std::string out;
  {
    SCOPED_TRACE("a regular file");
    std::ofstream(run + "/kernel") << "keep me";
    EXPECT_EQ(run_program(ZORVA_HOST_PATH, args, dir(), &out), 1) << out;
    EXPECT_NE(
        out.find(run +
                 "/kernel is a regular file, not a socket this server left; it is left in place"),
        std::string::npos)
        << out;
    EXPECT_EQ(read_file(run + "/kernel"), "keep me");
    fs::remove(run + "/kernel");
  }
  {
    SCOPED_TRACE("a live socket");
    const int live = bind_socket(run + "/kernel", true);
    ASSERT_GE(live, 0);
    EXPECT_EQ(run_program(ZORVA_HOST_PATH, args, dir(), &out), 1) << out;
    EXPECT_NE(out.find("another server answers on " + run + "/kernel"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_socket(run + "/kernel"));
    close(live);
  }
  {
    SCOPED_TRACE("a stale socket");
    const std::string log = var() + "/log/zorva-host.log";
    server_process s(ZORVA_HOST_PATH, args, dir(), dir() + "/out");
    ASSERT_TRUE(s.wait_for_text(log, "zorva-host: ready", 20s)) << read_file(dir() + "/out");
    const int c = connect_socket(run + "/kernel");
    EXPECT_GE(c, 0) << "the stale socket was not replaced";
    if (c >= 0) close(c);
    s.signal(SIGINT);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc));
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(run + "/kernel")) << "the server left its socket behind";
  }
}

// A second server on the same files refuses, naming the first; the files are the owner's only.
TEST_F(server_test, ASecondServerOnTheSameFilesRefusesNamingTheHolder) {
  const std::string desc = write_desc("drive = 0:0 size=1G image=drives/a.img\n");
  server_process first(ZORVA_HOST_PATH,
                       {"--config", desc, "--var", var(), "--no-module", "--quiet"}, dir(),
                       dir() + "/out1");
  ASSERT_TRUE(first.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s))
      << read_file(dir() + "/out1");
  std::string out;
  // Another folder for the sockets: the images alone must keep the second server out.
  EXPECT_EQ(run_program(ZORVA_HOST_PATH,
                        {"--config", desc, "--var", var(), "--no-module", "--quiet", "--socket-dir",
                         dir() + "/run2", "--log", dir() + "/log2"},
                        dir(), &out),
            1)
      << out;
  EXPECT_NE(out.find("in use by process " + std::to_string(first.pid())), std::string::npos) << out;
  EXPECT_TRUE(first.running());
  first.signal(SIGTERM);
  int rc = -1;
  ASSERT_TRUE(first.wait_exit(STOP_BOUND + MARGIN, &rc));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(mode_of(var() + "/drives/a.img"), 0600u);
  EXPECT_EQ(mode_of(var() + "/log/zorva-host.log"), 0600u);
  for (const char* f : {"bootstrap.bin", "local.bin", "cache.bin"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mode_of(var() + "/nvram/" + f), 0600u);
  }
  // The first one gone, the files are free again.
  server_process again(ZORVA_HOST_PATH,
                       {"--config", desc, "--var", var(), "--no-module", "--quiet"}, dir(),
                       dir() + "/out3");
  EXPECT_TRUE(again.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s))
      << read_file(dir() + "/out3");
}

// Only --no-module means no module: a missing default module and a missing --module are errors.
TEST_F(server_test, AMissingModuleIsAnErrorUnlessNoModuleIsAsked) {
  // The program alone in a folder of its own: nothing at ../lib/zorva.so.
  fs::create_directories(dir() + "/bin");
  const std::string lone = dir() + "/bin/zorva-host";
  fs::copy_file(ZORVA_HOST_PATH, lone);
  const std::string desc = write_desc("drive = 0:0 size=1G\n");
  std::string out;
  EXPECT_EQ(run_program(lone, {"--config", desc, "--var", var(), "--quiet"}, dir(), &out), 2)
      << out;
  EXPECT_NE(out.find("no driver module at " + fs::path(dir()).lexically_normal().string() +
                     "/lib/zorva.so"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("--no-module"), std::string::npos) << out;
  EXPECT_EQ(
      run_program(ZORVA_HOST_PATH,
                  {"--config", desc, "--var", var(), "--quiet", "--module", dir() + "/none.so"},
                  dir(), &out),
      2)
      << out;
  EXPECT_NE(out.find("none.so"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(var()));

  server_process s(lone, {"--config", desc, "--var", var(), "--no-module", "--quiet"}, dir(),
                   dir() + "/out");
  ASSERT_TRUE(s.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s))
      << read_file(dir() + "/out");
  s.signal(SIGINT);
  int rc = -1;
  ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc));
  EXPECT_EQ(rc, 0);
}

// Drives that never answer hold the start-up in discovery (each one's time-out takes eight
// seconds before the next is tried, so nine outlast the bound): a first SIGTERM still ends the
// server within its bound, saying what it waited for; a second one ends it at once.
TEST_F(server_test, AStalledStartUpStopsWithinItsBound) {
  std::string lines = "drive = 0:0 size=1G image=drives/a.img\n";
  for (const std::string port : {"0:1", "0:2", "0:3", "0:4", "0:5", "1:0", "1:1", "1:2", "1:3"})
    lines += "drive = " + port + " size=1G memory\nfault = " + port + " hang\n";
  const std::string desc = write_desc(lines);
  const std::string log = var() + "/log/zorva-host.log";
  {
    server_process s(ZORVA_HOST_PATH, base(desc), dir(), dir() + "/out");
    ASSERT_TRUE(s.wait_for_text(log, "PAL_AHCI_ScanDevice", 20s)) << read_file(log);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(read_file(log).find("zorva-host: ready"), std::string::npos)
        << "the drive did answer";
    const auto t0 = std::chrono::steady_clock::now();
    s.signal(SIGTERM);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc)) << "still running after the bound:\n"
                                                       << read_file(log);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, STOP_BOUND - 1s);
    EXPECT_EQ(rc, 1);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("SIGTERM received, stopping"), std::string::npos) << text;
    EXPECT_NE(text.find("still waiting for the driver module's start-up"), std::string::npos)
        << text;
    EXPECT_NE(text.find("no answer from drive 1 (0:1)"), std::string::npos) << text;
  }
  {
    fs::remove(log);
    server_process s(ZORVA_HOST_PATH, base(desc), dir(), dir() + "/out2");
    ASSERT_TRUE(s.wait_for_text(log, "PAL_AHCI_ScanDevice", 20s)) << read_file(log);
    s.signal(SIGINT);
    ASSERT_TRUE(s.wait_for_text(log, "SIGINT received", 5s));
    const auto t0 = std::chrono::steady_clock::now();
    s.signal(SIGINT);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(3s, &rc)) << read_file(log);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(read_file(log).find("second SIGINT: exiting at once"), std::string::npos)
        << read_file(log);
  }
  {
    // --stop-wait sets the bound.
    fs::remove(log);
    std::vector<std::string> args = base(desc);
    args.insert(args.end(), {"--stop-wait", "3"});
    server_process s(ZORVA_HOST_PATH, args, dir(), dir() + "/out3");
    ASSERT_TRUE(s.wait_for_text(log, "PAL_AHCI_ScanDevice", 20s)) << read_file(log);
    const auto t0 = std::chrono::steady_clock::now();
    s.signal(SIGTERM);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(3s + MARGIN, &rc)) << read_file(log);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(read_file(log).find("the stop did not end within 3 s"), std::string::npos)
        << read_file(log);
  }
}

// A signal early in a healthy start-up waits for the start-up to end, then stops in order (on a
// loaded machine the start-up alone may take most of one bound: the stop's own bound counts from
// the start-up's end). The case is about the order, not the bound, so the stop wait is long: a
// sanitizer build on a busy machine can take more than the default ten seconds to start.
TEST_F(server_test, ASignalDuringAHealthyStartUpStopsInOrder) {
  const std::string desc = write_desc("drive = 0:0 size=1G image=drives/a.img\n");
  const std::string log = var() + "/log/zorva-host.log";
  std::vector<std::string> args = base(desc);
  args.insert(args.end(), {"--stop-wait", "60"});
  server_process s(ZORVA_HOST_PATH, args, dir(), dir() + "/out");
  ASSERT_TRUE(s.wait_for_text(log, "zorva: loaded", 20s)) << read_file(log);
  s.signal(SIGINT);
  int rc = -1;
  // The start-up ends within the first bound; the stop then has a bound of its own.
  ASSERT_TRUE(s.wait_exit(60s + 60s + MARGIN, &rc)) << read_file(log);
  EXPECT_EQ(rc, 0) << read_file(log);
  const std::string text = read_file(log);
  EXPECT_NE(text.find("module zorva: unloaded"), std::string::npos) << text;
  EXPECT_EQ(text.find("zorva-host: ready"), std::string::npos)
      << "the signal came after the start-up";
}

// The ready line comes after the controller's device exists and the firmware's start-up ended;
// a stop once ready is orderly and quick.
TEST_F(server_test, TheReadyLineFollowsTheDeviceAndTheFirstScan) {
  const std::string desc = write_desc("drive = 0:0 size=1G image=drives/a.img\n");
  const std::string log = var() + "/log/zorva-host.log";
  server_process s(ZORVA_HOST_PATH, base(desc), dir(), dir() + "/out");
  ASSERT_TRUE(s.wait_for_text(log, "zorva-host: ready", 30s)) << read_file(log);
  const std::string text = read_file(log);
  const size_t ready = text.find("zorva-host: ready");
  for (const char* before :
       {"Start Up Complete", "Created character device zorva0", "zorva - driver version"}) {
    SCOPED_TRACE(before);
    const size_t at = text.find(before);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(at, ready);
  }
  EXPECT_TRUE(fs::exists(var() + "/run/zorva0"));
  const auto t0 = std::chrono::steady_clock::now();
  s.signal(SIGINT);
  int rc = -1;
  ASSERT_TRUE(s.wait_exit(STOP_BOUND, &rc));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, STOP_BOUND);
  EXPECT_EQ(rc, 0) << read_file(log);
  EXPECT_NE(read_file(log).find("module zorva: unloaded"), std::string::npos);
}

}  // namespace
}  // namespace host_test

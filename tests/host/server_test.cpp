// zorva-host as a process, from outside: descriptions it refuses before anything boots, the
// files it keeps (and will not share), the driver module it needs, and stopping it in every
// state within its bound.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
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
      {"sector=0", "# a comment\ndrive = 0:0 size=1G sector=0 image=drives/a.img\n", {}, {"machine.conf:2:", "sector=0"}},
      {"sector=1000", "drive = 0:0 size=1G sector=1000\n", {}, {"machine.conf:1:", "sector=1000"}},
      {"physical below logical", "drive = 0:0 size=1G 4kn physical=512\n", {}, {"machine.conf:1:", "physical=512"}},
      {"size without a unit", "drive = 0:0 size=100 image=drives/a.img\n", {}, {"machine.conf:1:", "size=100"}},
      {"speed inf in the file", "speed = inf\n", {}, {"machine.conf:1:", "speed"}},
      {"speed nan in the file", "speed = nan\n", {}, {"machine.conf:1:", "speed"}},
      {"--speed 1e308", "drive = 0:0 size=1G\n", {"--speed", "1e308"}, {"--speed", "1e308"}},
      {"--speed 1e-6", "drive = 0:0 size=1G\n", {"--speed", "1e-6"}, {"--speed", "1e-6"}},
      {"--speed empty", "drive = 0:0 size=1G\n", {"--speed", ""}, {"--speed"}},
      {"--stop-wait 0", "drive = 0:0 size=1G\n", {"--stop-wait", "0"}, {"--stop-wait", "'0'"}},
      {"--stop-wait 3601", "drive = 0:0 size=1G\n", {"--stop-wait", "3601"}, {"--stop-wait", "'3601'"}},
      {"--stop-wait 5s", "drive = 0:0 size=1G\n", {"--stop-wait", "5s"}, {"--stop-wait", "'5s'"}},
      {"one image for two drives",
       "drive = 0:0 size=1G image=drives/a.img\ndrive = 0:1 size=1G image=drives/../drives/a.img\n", {},
       {"machine.conf:2:", "image=", "drive 0:0 (line 1)"}},
      {"unknown key", "drvie = 0:0 size=1G\n", {}, {"machine.conf:1:", "drvie"}},
      {"temperature out of range", "drive = 0:0 size=1G\nfault = 0:0 temp=300\n", {}, {"machine.conf:2:", "temp=300"}},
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
    for (const std::string& e : c.expect) EXPECT_NE(out.find(e), std::string::npos) << e << " not in: " << out;
    EXPECT_FALSE(fs::exists(var())) << "the server began to boot: " << out;
  }
  // A folder given as the description.
  std::string out;
  EXPECT_EQ(run_program(ZORVA_HOST_PATH, {"--config", folder, "--var", var(), "--no-module"}, dir(), &out, 15s), 2) << out;
  EXPECT_NE(out.find("a-folder is a folder"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(var()));
}

// A 1 MiB image is not a 100 GiB drive: refused, untouched; grow=yes extends it.
TEST_F(server_test, AShorterImageIsRefusedUnlessTheDescriptionSaysGrow) {
  fs::create_directories(var() + "/drives");
  const std::string img = var() + "/drives/a.img";
  std::ofstream(img, std::ios::binary) << std::string(1 << 20, 'x');
  std::string out;
  const std::string refused = write_desc("drive = 0:0 size=100G image=drives/a.img\n");
  EXPECT_EQ(run_program(ZORVA_HOST_PATH, {"--config", refused, "--var", var(), "--no-module", "--quiet"}, dir(), &out), 1) << out;
  EXPECT_NE(out.find("machine.conf:1:"), std::string::npos) << out;
  EXPECT_NE(out.find("holds 1.0 MiB but the drive is 100.0 GiB"), std::string::npos) << out;
  EXPECT_NE(out.find("grow=yes"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(img), 1u << 20);

  const std::string grown = write_desc("drive = 0:0 size=100G image=drives/a.img grow=yes\n", "grow.conf");
  server_process s(ZORVA_HOST_PATH, {"--config", grown, "--var", var(), "--no-module", "--quiet"}, dir(), dir() + "/out");
  ASSERT_TRUE(s.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s)) << read_file(dir() + "/out");
  EXPECT_EQ(fs::file_size(img), 100ull << 30);
  s.signal(SIGINT);
  int rc = -1;
  ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc));
  EXPECT_EQ(rc, 0) << read_file(dir() + "/out");
}

// A second server on the same files refuses, naming the first; the files are the owner's only.
TEST_F(server_test, ASecondServerOnTheSameFilesRefusesNamingTheHolder) {
  const std::string desc = write_desc("drive = 0:0 size=1G image=drives/a.img\n");
  server_process first(ZORVA_HOST_PATH, {"--config", desc, "--var", var(), "--no-module", "--quiet"}, dir(), dir() + "/out1");
  ASSERT_TRUE(first.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s)) << read_file(dir() + "/out1");
  std::string out;
  // Another folder for the sockets: the images alone must keep the second server out.
  EXPECT_EQ(run_program(ZORVA_HOST_PATH, {"--config", desc, "--var", var(), "--no-module", "--quiet",
                                          "--socket-dir", dir() + "/run2", "--log", dir() + "/log2"},
                        dir(), &out), 1) << out;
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
  server_process again(ZORVA_HOST_PATH, {"--config", desc, "--var", var(), "--no-module", "--quiet"}, dir(), dir() + "/out3");
  EXPECT_TRUE(again.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s)) << read_file(dir() + "/out3");
}

// Only --no-module means no module: a missing default module and a missing --module are errors.
TEST_F(server_test, AMissingModuleIsAnErrorUnlessNoModuleIsAsked) {
  // The program alone in a folder of its own: nothing at ../lib/zorva.so.
  fs::create_directories(dir() + "/bin");
  const std::string lone = dir() + "/bin/zorva-host";
  fs::copy_file(ZORVA_HOST_PATH, lone);
  const std::string desc = write_desc("drive = 0:0 size=1G\n");
  std::string out;
  EXPECT_EQ(run_program(lone, {"--config", desc, "--var", var(), "--quiet"}, dir(), &out), 2) << out;
  EXPECT_NE(out.find("no driver module at " + fs::path(dir()).lexically_normal().string() + "/lib/zorva.so"),
            std::string::npos) << out;
  EXPECT_NE(out.find("--no-module"), std::string::npos) << out;
  EXPECT_EQ(run_program(ZORVA_HOST_PATH, {"--config", desc, "--var", var(), "--quiet", "--module", dir() + "/none.so"},
                        dir(), &out), 2) << out;
  EXPECT_NE(out.find("none.so"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(var()));

  server_process s(lone, {"--config", desc, "--var", var(), "--no-module", "--quiet"}, dir(), dir() + "/out");
  ASSERT_TRUE(s.wait_for_text(var() + "/log/zorva-host.log", "zorva-host: ready", 20s)) << read_file(dir() + "/out");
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
    ASSERT_EQ(read_file(log).find("zorva-host: ready"), std::string::npos) << "the drive did answer";
    const auto t0 = std::chrono::steady_clock::now();
    s.signal(SIGTERM);
    int rc = -1;
    ASSERT_TRUE(s.wait_exit(STOP_BOUND + MARGIN, &rc)) << "still running after the bound:\n" << read_file(log);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, STOP_BOUND - 1s);
    EXPECT_EQ(rc, 1);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("SIGTERM received, stopping"), std::string::npos) << text;
    EXPECT_NE(text.find("still waiting for the driver module's start-up"), std::string::npos) << text;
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
    EXPECT_NE(read_file(log).find("second SIGINT: exiting at once"), std::string::npos) << read_file(log);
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
    EXPECT_NE(read_file(log).find("the stop did not end within 3 s"), std::string::npos) << read_file(log);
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
  EXPECT_EQ(text.find("zorva-host: ready"), std::string::npos) << "the signal came after the start-up";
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
  for (const char* before : {"Start Up Complete", "Created character device zorva0", "zorva - driver version"}) {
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

/*
 * Boots one emulated server in the process, loads the driver on it and sends it commands through
 * the controller's character device. boot() and in_child() each fill the global state, call
 * enter_kernel() and then start(), which sleeps on the virtual clock and so needs the adopted
 * thread. boot() leaves the machine running, while in_child() works in a forked process and takes
 * it down with stop(). passthru() and machine() use that state unchecked, so a boot must come
 * first.
 */
#include "fuzz_machine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bmic_replies.h"
#include "emu/machine/machine.h"
#include "firmware/io/io_tasks.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/log.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"

int init_module();
void cleanup_module();

namespace zfuzz {
namespace {

// User addresses with no real memory behind them: passthru() maps them onto its own vectors for
// the length of one call.
constexpr u64 RECORD_UADDR = 0x10000000, BUFFER_UADDR = 0x20000000;

struct state {
  machine_setup setup;
  std::string var;
  bool volumes_made = false;
  std::unique_ptr<emu::machine> m;
  file* dev = nullptr;
  Scsi_Host* host = nullptr;
};
state* g = nullptr;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "fuzz machine: %s\n", why.c_str());
  std::abort();
}

file* open_controller() {
  file* f = nullptr;
  for (int n = 0; n < 8; ++n)
    if (chrdev_open(("zorva" + std::to_string(n)).c_str(), &f) == 0) return f;
  return nullptr;
}

void start() {
  emu::machine_desc d;
  d.var_dir = g->var;
  std::string err;
  for (const std::string& l : g->setup.lines)
    if (!emu::parse_machine_line(l, &d, &err))
      give_up("bad description line \"" + l + "\": " + err);
  d.clock = clock_mode::virt;
  g->m = std::make_unique<emu::machine>(std::move(d));
  if (!g->m->boot(&err)) give_up("boot: " + err);
  if (init_module() != 0) give_up("the driver did not load");
  // 12000 sleeps of 10 ms allow 120 seconds of virtual time, and the device nodes are tried only
  // after the firmware takes commands.
  for (int i = 0; i < 12000 && !parse_ready_to_accept_cmd.load(); ++i) msleep(10);
  if (!parse_ready_to_accept_cmd.load()) give_up("the controller never took commands");
  for (int i = 0; i < 3000 && !(g->dev = open_controller()); ++i) msleep(10);
  if (!g->dev) give_up("no controller device");
  for (unsigned n = 0; n < 8 && !g->host; ++n) g->host = scsi_host_lookup(n);
  if (!g->host) give_up("no SCSI host");
  // Running out of these 10 seconds is not an error, unlike the waits above.
  for (int i = 0; i < 1000 && !scsi_scan_done(g->host); ++i) msleep(10);
  if (g->volumes_made) return;
  g->volumes_made = true;
  for (size_t unit = 0; unit < g->setup.volumes.size(); ++unit) {
    std::vector<u8> buf = bmic::create_buffer(g->setup.volumes[unit]);
    const std::vector<u8> cdb =
        bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit));
    u16 status = 0xFFFF;
    const int rc = passthru({}, cdb, CISS_XFER_WRITE, buf, &status);
    if (rc != 0 || status != 0)
      give_up("volume " + std::to_string(unit) + " of the fixture was refused (" +
              std::to_string(rc) + ", status " + std::to_string(status) + ")");
  }
  if (!g->setup.volumes.empty()) {
    // The scan above came before these volumes, so the driver is asked to look again and the scan
    // is awaited once more; otherwise devices_of_type() could miss them.
    cred_scope admin(cred{0, 0, true});
    chrdev_ioctl(g->dev, ZORVA_IOCTL_REVALIDVOLS, 0, false);
    for (int i = 0; i < 1000 && !scsi_scan_done(g->host); ++i) msleep(10);
  }
}

void stop() {
  // The device closes before the driver unloads, and the driver unloads while its machine still
  // runs.
  if (g->dev) chrdev_release(g->dev);
  g->dev = nullptr;
  g->host = nullptr;
  cleanup_module();
  g->m->shutdown();
  g->m.reset();
}

std::string make_var_dir() {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/zorva-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) give_up("no temporary folder");
  return tmpl;
}

void enter_kernel() {
  if (std::getenv("ZORVA_FUZZ_ECHO"))
    klog_add_echo(stderr);
  else
    klog_set_echo(nullptr);
  clock_configure(clock_mode::virt);
  kernel_adopt_current("fuzz");
}

}  // namespace

machine_setup four_drives(bool volumes, bool images) {
  machine_setup s;
  s.lines = {"board = ahci-6"};
  for (u32 d = 0; d < 4; ++d)
    s.lines.push_back("drive = 0:" + std::to_string(d) + " size=64M serial=FUZZDRV" +
                      std::to_string(d) +
                      (images ? " image=drives/d" + std::to_string(d) + ".img" : " memory"));
  if (volumes) {
    auto plan = [](bmic::raid_level level, std::vector<u32> drives, u32 signature, u32 configured) {
      bmic::volume_plan p;
      p.level = level;
      p.drives = std::move(drives);
      p.blocks = 16384;
      p.signature = signature;
      p.configured_drives = configured;
      return p;
    };
    // The last number is the running total of configured drives: 2 after the first volume, 4 once
    // drives 2 and 3 join.
    s.volumes = {plan(bmic::raid_level::raid0, {0, 1}, 0x46555A30, 2),
                 plan(bmic::raid_level::raid1, {2, 3}, 0x46555A31, 4)};
  }
  return s;
}

void boot(const machine_setup& setup) {
  // A later call changes nothing, even with a different setup.
  if (g) return;
  g = new state;
  g->setup = setup;
  g->var = temp_folder();
  enter_kernel();
  start();
}

std::string temp_folder() {
  // The vector is never freed, so the exit handler can still walk it. Removal errors are dropped,
  // and an abort skips the handler and leaves the folders.
  static std::vector<std::string>* made = [] {
    auto* v = new std::vector<std::string>;
    std::atexit([] {
      std::error_code ec;
      for (const std::string& f : *made) std::filesystem::remove_all(f, ec);
    });
    return v;
  }();
  made->push_back(make_var_dir());
  return made->back();
}

int in_child(const machine_setup& setup, const std::string& var, unsigned seconds, void (*work)()) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) give_up("fork failed");
  if (child == 0) {
    alarm(seconds);  // a hang ends the child with SIGALRM
    g = new state;
    g->setup = setup;
    g->var = var;
    enter_kernel();
    start();
    if (work) work();
    stop();
    kernel_release_current();
    // _Exit() skips the exit handlers the child inherited; a plain exit would delete the parent's
    // temporary folders, `var` among them if it came from temp_folder().
    std::_Exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A hang shows up here as death by SIGALRM, and a nonzero exit counts as failure too, so the
  // function can only return 0.
  if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
    std::fprintf(stderr, "fuzz machine: the child's start-up failed (%s %d)\n",
                 WIFSIGNALED(status) ? "signal" : "exit",
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    std::abort();
  }
  return 0;
}

std::string drive_image(const std::string& var, u32 n) {
  return var + "/drives/d" + std::to_string(n) + ".img";
}

file* controller_device() { return g ? g->dev : nullptr; }
emu::machine& machine() { return *g->m; }
Scsi_Host* scsi_host() { return g ? g->host : nullptr; }

std::vector<scsi_device*> devices_of_type(u8 type) {
  std::vector<scsi_device*> all(64), out;
  const int n =
      g && g->host ? scsi_host_devices(g->host, all.data(), static_cast<int>(all.size())) : 0;
  for (int i = 0; i < n; ++i)
    if (all[static_cast<size_t>(i)]->type == type) out.push_back(all[static_cast<size_t>(i)]);
  return out;
}

int passthru(const std::array<u8, 8>& lun, std::span<const u8> cdb, u8 direction,
             std::vector<u8>& buffer, u16* status) {
  std::vector<u8> r(PT_RECORD_SIZE, 0);
  std::memcpy(r.data(), lun.data(), 8);
  const size_t n = std::min<size_t>(cdb.size(), 16);
  r[PT_REQUEST] = static_cast<u8>(n);
  // The attribute starts at bit 3 and the direction fills bits 6-7, so direction 2 adds 0x80.
  r[PT_REQUEST + 1] = static_cast<u8>((CISS_ATTR_SIMPLE << 3) | ((direction & 3) << 6));
  if (n) std::memcpy(&r[PT_REQUEST + 4], cdb.data(), n);
  // The record's size field has 16 bits: a buffer of 70000 bytes is announced as 65535.
  const u16 size = static_cast<u16>(std::min<size_t>(buffer.size(), 0xFFFF));
  r[PT_BUF_SIZE] = static_cast<u8>(size);
  r[PT_BUF_SIZE + 1] = static_cast<u8>(size >> 8);
  for (int i = 0; i < 8; ++i) r[PT_BUF + i] = static_cast<u8>(BUFFER_UADDR >> (8 * i));
  cred_scope admin(cred{0, 0, true});
  std::vector<user_region> regions = {{RECORD_UADDR, r.data(), r.size(), true}};
  if (!buffer.empty()) regions.push_back({BUFFER_UADDR, buffer.data(), buffer.size(), true});
  user_memory_scope mem(std::move(regions));
  const int rc = static_cast<int>(chrdev_ioctl(g->dev, ZORVA_IOCTL_PASSTHRU, RECORD_UADDR, false));
  // The record starts zeroed, so the status also reads 0 when the ioctl wrote nothing back;
  // callers need the result as well.
  if (status) *status = zbytes::le16(r.data() + PT_ERROR + 2);
  return rc;
}

}  // namespace zfuzz

// The host side of the kernel, driven through the toy driver module on the toy device: probe
// with MSI-X retry, SCSI scan and data through scatter lists, the error-handler ladder, ioctls
// with user memory, /proc, the management socket with zorvactl, and unload leftovers.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "kernel/chrdev.h"
#include "kernel/errno.h"
#include "kernel/mgmt.h"
#include "kernel/mgmt_proto.h"
#include "kernel/pci.h"
#include "kernel/procfs.h"
#include "kernel/scsi.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/uaccess.h"
#include "toy_device.h"
#include "toy_driver.h"
#include "ztest.h"

namespace {

class host_fixture : public ztest::machine_test {
 protected:
  void boot_toy(std::vector<std::string> params = {}) {
    kernel_set_online_cpus(4);
    emu::machine_desc d;
    d.module_path = ztest::module_path("ktoy_driver.so");
    d.module_params = std::move(params);
    d.devices.push_back({"toy", {}, [this](emu::machine& m, std::string* err) {
                           dev_ = toy::add();
                           if (!dev_) {
                             *err = "toy device not added";
                             return false;
                           }
                           // The platform grants fewer vectors than the driver asks for.
                           pci_function_set_faults(dev_->fn, {.msix_available = 3});
                           m.add_teardown([this] {
                             toy::remove(dev_);
                             dev_ = nullptr;
                           });
                           return true;
                         }});
    boot(std::move(d));
    void* h = dlopen(ztest::module_path("ktoy_driver.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    st_ = static_cast<toydrv::state*>(dlsym(h, toydrv::STATE_SYMBOL));
    dlclose(h);
    ASSERT_NE(st_, nullptr);
    ASSERT_GE(st_->host_no, 0);
    host_ = scsi_host_lookup(static_cast<unsigned>(st_->host_no));
    ASSERT_NE(host_, nullptr);
    (void)ztest::wait_for([this] { return scsi_scan_done(host_); }, HZ);
    ASSERT_TRUE(scsi_scan_done(host_));
  }

  toy::device* dev_ = nullptr;
  toydrv::state* st_ = nullptr;
  Scsi_Host* host_ = nullptr;
};

TEST_F(host_fixture, ProbeTakesFewerVectorsAfterARetryAndScanFindsTheDisk) {
  boot_toy();
  const auto ev = st_->snapshot();
  EXPECT_EQ(ev.at(0), "probe");
  EXPECT_EQ(ev.at(1), "msix retry 3");  // asked for 4 (the CPUs), offered 3
  EXPECT_EQ(st_->vectors, 3u);
  EXPECT_TRUE(pci_function_dev(dev_->fn)->msix_enabled);

  scsi_device* devs[4];
  ASSERT_EQ(scsi_host_devices(host_, devs, 4), 1);  // target 1 answered "bad target"
  scsi_device* d = devs[0];
  EXPECT_EQ(d->id, 0u);
  EXPECT_EQ(d->type, TYPE_DISK);
  EXPECT_STREQ(d->vendor, "TOYCO   ");
  EXPECT_EQ(std::string(scsi_device_type_name(d->type)), "Direct-Access    ");
  EXPECT_EQ(d->queue_depth, 1);
  scsi_adjust_queue_depth(d, 0, 1);
  std::string text;
  ASSERT_TRUE(scsi_host_attribute(host_, "commands", &text));
  EXPECT_NE(text, "0\n");
  EXPECT_FALSE(scsi_host_attribute(host_, "missing", &text));
  EXPECT_TRUE(klog_contains("scsi [0-9]+:0:0:0: Direct-Access", log_mark_));
}

TEST_F(host_fixture, AnAsynchronousScanIsPolledUntilTheDriverFinishes) {
  boot_toy({"async_scan=1"});
  const auto ev = st_->snapshot();
  std::vector<std::string> scan;
  for (const auto& e : ev)
    if (e.rfind("scan", 0) == 0 || e.rfind("added", 0) == 0 || e.rfind("slave", 0) == 0)
      scan.push_back(e);
  EXPECT_EQ(scan, (std::vector<std::string>{"scan_start", "slave_alloc 0:0", "added 0:0",
                                            "scan_finished 0", "scan_finished 1"}));
  scsi_device* d = scsi_device_lookup(host_, 0, 0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(scsi_add_device(host_, 0, 0, 0), -EEXIST);
  EXPECT_EQ(scsi_add_device(host_, 0, 1, 0), -ENODEV);  // bad target: nothing there
  scsi_remove_device(d);
  scsi_device_put(d);
  EXPECT_EQ(scsi_device_lookup(host_, 0, 0, 0), nullptr);
}

TEST_F(host_fixture, InquiryAndReadWriteRoundTripThroughScatterLists) {
  boot_toy();
  scsi_device* d = scsi_device_lookup(host_, 0, 0, 0);
  ASSERT_NE(d, nullptr);
  u8 inq[36] = {};
  ASSERT_EQ(scsi_disk_inquiry(d, inq, sizeof inq), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 16), 8), "TOY DISK");
  scsi_disk_capacity cap{};
  ASSERT_EQ(scsi_disk_read_capacity(d, &cap), 0);
  EXPECT_EQ(cap.blocks, toydrv::DISK_BLOCKS);
  EXPECT_EQ(cap.block_size, toydrv::BLOCK);

  // Write 8 blocks from three segments of odd sizes, read them back through two others.
  std::vector<u8> a(1000), b(2096), c(1000);
  std::iota(a.begin(), a.end(), 1);
  std::iota(b.begin(), b.end(), 7);
  std::iota(c.begin(), c.end(), 13);
  scatterlist wsg[3];
  sg_init_table(wsg, 3);
  sg_set_buf(&wsg[0], a.data(), 1000);
  sg_set_buf(&wsg[1], b.data(), 2096);
  sg_set_buf(&wsg[2], c.data(), 1000);
  ASSERT_EQ(scsi_disk_write(d, 100, 8, toydrv::BLOCK, wsg, 3), 0);
  EXPECT_EQ(std::memcmp(dev_->medium.data() + 100 * 512 + 1000, b.data(), b.size()), 0);
  std::vector<u8> r1(3000, 0), r2(1096, 0);
  scatterlist rsg[2];
  sg_init_table(rsg, 2);
  sg_set_buf(&rsg[0], r1.data(), 3000);
  sg_set_buf(&rsg[1], r2.data(), 1096);
  ASSERT_EQ(scsi_disk_read(d, 100, 8, toydrv::BLOCK, rsg, 2), 0);
  std::vector<u8> all(a), got(r1);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  got.insert(got.end(), r2.begin(), r2.end());
  EXPECT_EQ(got, all);
  // A driver that cannot map the data answers "requeue later": the mid-layer tries again.
  dma_inject_map_failures(0, 2);
  std::fill(r1.begin(), r1.end(), 0);
  ASSERT_EQ(scsi_disk_read(d, 100, 8, toydrv::BLOCK, rsg, 2), 0);
  EXPECT_EQ(std::memcmp(r1.data(), all.data(), r1.size()), 0);
  dma_inject_clear();
  // Out of range: CHECK CONDITION from the driver.
  EXPECT_EQ(scsi_disk_read(d, toydrv::DISK_BLOCKS - 1, 8, toydrv::BLOCK, rsg, 2),
            SAM_STAT_CHECK_CONDITION);
  // Lengths that do not add up are refused before anything is sent.
  EXPECT_EQ(scsi_disk_read(d, 0, 9, toydrv::BLOCK, rsg, 2), -EINVAL);
  scsi_device_put(d);
}

TEST_F(host_fixture, ACommandThatNeverCompletesClimbsTheErrorLadder) {
  boot_toy();
  scsi_device* d = scsi_device_lookup(host_, 0, 0, 0);
  ASSERT_NE(d, nullptr);
  const u64 start = jiffies_get();
  const u8 cdb[6] = {toydrv::OPCODE_HANG};
  const int r = scsi_execute(d, cdb, 6, DMA_NONE, nullptr, 0, 0, nullptr, nullptr, 500, 0);
  EXPECT_EQ(host_byte(r), DID_TIME_OUT);
  EXPECT_GE(jiffies_get() - start, 500u);
  auto ev = st_->snapshot();
  std::vector<std::string> eh;
  for (const auto& e : ev)
    if (e == "abort" || e == "device reset" || e == "bus reset" || e == "host reset")
      eh.push_back(e);
  EXPECT_EQ(eh, (std::vector<std::string>{"abort", "device reset", "bus reset"}));
  EXPECT_TRUE(klog_contains("command 0xc0 timed out", log_mark_));

  // The host works again afterwards.
  u8 inq[36];
  EXPECT_EQ(scsi_disk_inquiry(d, inq, sizeof inq), 0);

  // A host reset is the last step; when it fails too the device goes offline.
  st_->bus_reset_succeeds = false;
  const int r2 = scsi_execute(d, cdb, 6, DMA_NONE, nullptr, 0, 0, nullptr, nullptr, 100, 0);
  EXPECT_EQ(host_byte(r2), DID_TIME_OUT);
  EXPECT_EQ(st_->snapshot().back(), "host reset");
  st_->host_reset_succeeds = false;
  const int r3 = scsi_execute(d, cdb, 6, DMA_NONE, nullptr, 0, 0, nullptr, nullptr, 100, 0);
  EXPECT_EQ(host_byte(r3), DID_NO_CONNECT);
  EXPECT_FALSE(d->online);
  EXPECT_EQ(scsi_disk_inquiry(d, inq, sizeof inq), -ENODEV);
  scsi_device_put(d);
}

// A chain of commands, each sent by the completion of the one before it; the last may be one the
// toy never completes. Records where each completion ran.
struct chain {
  scsi_device* d = nullptr;
  int left = 0;              // reads still to send after the running one
  bool hang_at_end = false;  // then the never-completing command, with a short time-out
  std::vector<u8> block = std::vector<u8>(toydrv::BLOCK);
  scatterlist sg[1]{};
  std::mutex m;
  std::vector<std::string> seen;  // per completion: "<thread> <interrupt?> <result>"
  completion done{};
};

void chain_send(chain* ch, bool hang);

void chain_complete(scsi_cmnd* c, void* ctx) {
  auto* ch = static_cast<chain*>(ctx);
  const bool hang = c->cmnd[0] == toydrv::OPCODE_HANG;
  {
    const kthread* t = current_thread();
    std::lock_guard<std::mutex> g(ch->m);
    ch->seen.push_back(std::string(t ? kthread_name(t) : "?") +
                       (in_interrupt() ? " irq " : " task ") + std::to_string(c->result));
  }
  scsi_cmd_free(c);
  if (!hang && ch->left > 0) {
    --ch->left;
    chain_send(ch, false);
  } else if (!hang && ch->hang_at_end) {
    chain_send(ch, true);
  } else {
    complete(&ch->done);
  }
}

void chain_send(chain* ch, bool hang) {
  scsi_cmnd* c = scsi_cmd_alloc(ch->d);
  u8 cdb[16] = {READ_16};
  cdb[13] = 1;  // one block from block 0
  if (hang) cdb[0] = toydrv::OPCODE_HANG;
  std::memcpy(c->cmnd, cdb, sizeof cdb);
  c->cmd_len = 16;
  if (!hang) {
    sg_init_table(ch->sg, 1);
    sg_set_buf(&ch->sg[0], ch->block.data(), toydrv::BLOCK);
    c->sc_data_direction = DMA_FROM_DEVICE;
    c->sglist = ch->sg;
    c->sg_count = 1;
    c->request_bufflen = toydrv::BLOCK;
  }
  c->timeout_ticks = hang ? 100 : SCSI_DEFAULT_TIMEOUT_TICKS;
  ASSERT_EQ(scsi_submit(c, chain_complete, ch), 0);
}

TEST_F(host_fixture, CompletionsFromTheInterruptRunOnItsThreadAndTheirNextCommandsStillTimeOut) {
  boot_toy();
  scsi_device* d = scsi_device_lookup(host_, 0, 0, 0);
  ASSERT_NE(d, nullptr);
  // Eight reads, each sent from the completion of the one before: the interrupt thread hands
  // each back and sends the next, with no trip through the dispatcher thread.
  chain ch;
  ch.d = d;
  ch.left = 7;
  chain_send(&ch, false);
  wait_for_completion(&ch.done);
  {
    std::lock_guard<std::mutex> g(ch.m);
    ASSERT_EQ(ch.seen.size(), 8u);
    for (const std::string& s : ch.seen) {
      EXPECT_EQ(s.rfind("irq/", 0), 0u) << s;
      EXPECT_NE(s.find(" irq 0"), std::string::npos) << s;
    }
  }
  // A command sent that way whose time-out comes before every deadline the dispatcher knew of
  // (the read before it had the default 30 s) times out on its own time, not the read's.
  chain hung;
  hung.d = d;
  hung.hang_at_end = true;
  const u64 start = jiffies_get();
  chain_send(&hung, false);
  wait_for_completion(&hung.done);
  const u64 took = jiffies_get() - start;
  EXPECT_GE(took, 100u);
  EXPECT_LT(took, SCSI_DEFAULT_TIMEOUT_TICKS);
  {
    std::lock_guard<std::mutex> g(hung.m);
    ASSERT_EQ(hung.seen.size(), 2u);
    EXPECT_EQ(hung.seen[1].rfind("scsi_eh", 0), 0u) << hung.seen[1];
    EXPECT_NE(hung.seen[1].find(std::to_string(DID_TIME_OUT << 16)), std::string::npos)
        << hung.seen[1];
  }
  EXPECT_TRUE(klog_contains("command 0xc0 timed out", log_mark_));
  // The host works on afterwards.
  u8 inq[36];
  EXPECT_EQ(scsi_disk_inquiry(d, inq, sizeof inq), 0);
  scsi_device_put(d);
}

TEST_F(host_fixture, IoctlsSeeCredentialsAndOnlyRegisteredUserMemory) {
  boot_toy();
  file* f = nullptr;
  ASSERT_EQ(chrdev_open("toy0", &f), 0);
  EXPECT_EQ(MAJOR(f->f_inode->i_rdev), static_cast<unsigned>(st_->major));

  std::vector<u8> data = {1, 2, 3, 4, 5};
  u8 rec[16] = {};
  const u64 p = reinterpret_cast<uintptr_t>(data.data());
  const u32 len = 5;
  std::memcpy(rec, &p, 8);
  std::memcpy(rec + 8, &len, 4);
  const auto arg = reinterpret_cast<unsigned long>(rec);
  {
    cred_scope c({1000, 1000, true});
    user_memory_scope um({{arg, rec, sizeof rec, false}, {p, data.data(), data.size(), true}});
    EXPECT_EQ(chrdev_ioctl(f, toydrv::IOC_ECHO, arg, false), 0);
    EXPECT_EQ(data, (std::vector<u8>{5, 4, 3, 2, 1}));
    // The record is readable, the info answer is not writable there: -14.
    EXPECT_EQ(chrdev_ioctl(f, toydrv::IOC_INFO, arg, false), -EFAULT);
  }
  {
    // The data buffer is not the caller's: a bad pointer gives -14.
    cred_scope c({0, 0, true});
    user_memory_scope um({{arg, rec, sizeof rec, false}});
    EXPECT_EQ(chrdev_ioctl(f, toydrv::IOC_ECHO, arg, false), -EFAULT);
    EXPECT_EQ(chrdev_ioctl(f, toydrv::IOC_ECHO, 0xdead0000ul, false), -EFAULT);
    EXPECT_EQ(chrdev_ioctl(f, 0x4242, arg, false), -ENOTTY);
  }
  {
    cred_scope c({1000, 1000, false});
    user_memory_scope um({{arg, rec, sizeof rec, false}, {p, data.data(), data.size(), true}});
    EXPECT_EQ(chrdev_ioctl(f, toydrv::IOC_ECHO, arg, false), -EPERM);
    toydrv::info_record info{};
    user_memory_scope out({{reinterpret_cast<uintptr_t>(&info), &info, sizeof info, true}});
    EXPECT_EQ(chrdev_ioctl(f, toydrv::IOC_INFO, reinterpret_cast<uintptr_t>(&info), false), 0);
    EXPECT_EQ(info.uid, 1000u);
    EXPECT_EQ(info.admin, 0u);
    EXPECT_EQ(info.vectors, 3u);
  }
  {
    // The 32-bit path: a 12-byte record with 32-bit addresses, widened by the driver in scratch.
    std::vector<u8> small = {9, 8, 7};
    u8 rec32[12] = {};
    const u32 ubuf = 0x30000000, urec = 0x30001000, n = 3;
    std::memcpy(rec32, &ubuf, 4);
    std::memcpy(rec32 + 4, &n, 4);
    user_memory_scope um(
        {{urec, rec32, sizeof rec32, false}, {ubuf, small.data(), small.size(), true}});
    EXPECT_EQ(chrdev_ioctl(f, toydrv::IOC_ECHO32, urec, true), 0);
    EXPECT_EQ(small, (std::vector<u8>{7, 8, 9}));
    EXPECT_EQ(chrdev_ioctl(f, 0x1234, urec, true), -ENOIOCTLCMD);
  }
  chrdev_release(f);
  EXPECT_EQ(chrdev_open("nothing", &f), -ENODEV);
}

TEST_F(host_fixture, ProcPagesReadAndWrite) {
  boot_toy();
  std::string page;
  ASSERT_EQ(proc_read("driver/toy/toy0", &page), 0);
  EXPECT_NE(page.find("toy0: commands"), std::string::npos) << page;
  EXPECT_EQ(proc_write("driver/toy/toy0", "scratch 0x5a"), 12);
  EXPECT_EQ(dev_->scratch, 0x5au);
  ASSERT_EQ(proc_read("driver/toy/toy0", &page), 0);
  EXPECT_NE(page.find("scratch 0x0000005a"), std::string::npos) << page;
  EXPECT_EQ(proc_write("driver/toy/toy0", "nonsense"), -EINVAL);
  {
    cred_scope c({1000, 1000, false});
    EXPECT_EQ(proc_write("driver/toy/toy0", "scratch 1"), -EACCES);  // 0644: root writes
    EXPECT_EQ(proc_read("driver/toy/toy0", &page), 0);
  }
  EXPECT_EQ(proc_read("driver/toy/none", &page), -ENOENT);
  EXPECT_EQ(proc_read("driver/toy", &page), -EISDIR);
  const std::string host_page = "scsi/toy/" + std::to_string(host_->host_no);
  ASSERT_EQ(proc_read(host_page, &page), 0);
  EXPECT_EQ(page, "toy host " + std::to_string(host_->host_no) + "\n");
  EXPECT_EQ(proc_list("driver/toy"), (std::vector<std::string>{"toy0"}));
}

// Runs zorvactl and answers its output and exit status.
std::pair<std::string, int> zorvactl(const std::string& args) {
  const std::string cmd = std::string(ZORVACTL_PATH) + " " + args + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = p ? pclose(p) : -1;
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

int connect_unix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool read_reply(int fd, mgmt::reply* r) {
  u8 head[8];
  if (recv(fd, head, 8, MSG_WAITALL) != 8) return false;
  mgmt::reader hr(head, 8);
  u32 magic = 0, len = 0;
  hr.u32_(&magic);
  hr.u32_(&len);
  std::vector<u8> body(len);
  if (len && recv(fd, body.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return false;
  return magic == mgmt::MAGIC && mgmt::decode(body.data(), len, r).empty();
}

TEST_F(host_fixture, ZorvactlTalksToTheRunningServer) {
  boot_toy();
  ztest::temp_dir tmp;
  const std::string dir = tmp.path() + "/run";
  std::string err;
  ASSERT_TRUE(mgmt_server_start(dir, &err)) << err;
  const std::string dev = "--socket " + dir + "/toy0";
  const std::string kern = "--socket " + dir + "/kernel";

  // An ioctl with a record and the buffer it points to.
  auto [out, rc] =
      zorvactl(dev + " ioctl 0xC010540B --arg 00000000000000000400000000000000 --buf 0:4:0a0b0c0d");
  (void)out;
  EXPECT_NE(rc, 0) << out;  // not a number the toy knows: -ENOTTY
  std::tie(out, rc) = zorvactl(dev + " ioctl " + std::to_string(toydrv::IOC_ECHO) +
                               " --arg 00000000000000000400000000000000 --buf 0:4:0a0b0c0d");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("status 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("buf 0 0d0c0b0a"), std::string::npos) << out;
  // The socket's peer is this user (root or the server's owner): the administrator.
  std::tie(out, rc) = zorvactl(dev + " ioctl " + std::to_string(toydrv::IOC_INFO) + " --size 16");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("arg f51a117003000000"), std::string::npos) << out;
  // A pointer to memory that is not the caller's.
  std::tie(out, rc) =
      zorvactl(dev + " ioctl " + std::to_string(toydrv::IOC_ECHO) + " --value 0xdead0000");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("status -14"), std::string::npos) << out;
  // The 32-bit path through the socket.
  std::tie(out, rc) = zorvactl(dev + " ioctl --compat " + std::to_string(toydrv::IOC_ECHO32) +
                               " --arg 000000000300000000000000 --buf 0:3:010203");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("buf 0 030201"), std::string::npos) << out;

  // /proc through the kernel socket.
  std::tie(out, rc) = zorvactl(kern + " proc write driver/toy/toy0 'scratch 0x33'");
  EXPECT_EQ(rc, 0) << out;
  {
    std::lock_guard<std::mutex> g(dev_->m);  // written on a server thread
    EXPECT_EQ(dev_->scratch, 0x33u);
  }
  std::tie(out, rc) = zorvactl(kern + " proc read driver/toy/toy0");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("scratch 0x00000033"), std::string::npos) << out;
  std::tie(out, rc) = zorvactl(kern + " proc read driver/none");
  EXPECT_EQ(rc, 1);
  std::tie(out, rc) = zorvactl(kern + " list");
  EXPECT_NE(out.find("toy0 "), std::string::npos) << out;

  // Malformed requests get an error reply; the connection and the server carry on.
  const int fd = connect_unix(dir + "/toy0");
  ASSERT_GE(fd, 0);
  mgmt::writer bad;
  bad.u16_(mgmt::IOCTL);
  bad.u16_(0);
  bad.u32_(toydrv::IOC_ECHO);  // then nothing: too short
  const auto f1 = bad.frame();
  ASSERT_EQ(send(fd, f1.data(), f1.size(), 0), static_cast<ssize_t>(f1.size()));
  mgmt::reply rp;
  ASSERT_TRUE(read_reply(fd, &rp));
  EXPECT_EQ(rp.status, -EINVAL);
  EXPECT_NE(rp.text.find("malformed"), std::string::npos);
  mgmt::request seg_overflow;
  seg_overflow.kind = mgmt::IOCTL;
  seg_overflow.segments.push_back({0x1000, 16, mgmt::SEG_OUT, {}});
  seg_overflow.segments.push_back({0x1008, 16, mgmt::SEG_OUT, {}});  // overlaps the first
  const auto f2 = mgmt::encode(seg_overflow);
  send(fd, f2.data(), f2.size(), 0);
  rp = {};
  ASSERT_TRUE(read_reply(fd, &rp));
  EXPECT_NE(rp.text.find("overlap"), std::string::npos) << rp.text;
  mgmt::request list;
  list.kind = mgmt::LIST;
  const auto f3 = mgmt::encode(list);
  send(fd, f3.data(), f3.size(), 0);
  rp = {};
  ASSERT_TRUE(read_reply(fd, &rp));
  EXPECT_EQ(rp.status, 0);
  const u8 junk[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  send(fd, junk, sizeof junk, 0);
  rp = {};
  ASSERT_TRUE(read_reply(fd, &rp));
  EXPECT_EQ(rp.status, -EPROTO);
  close(fd);
  std::tie(out, rc) = zorvactl(kern + " proc read driver/toy/toy0");
  EXPECT_EQ(rc, 0) << out;
  mgmt_server_stop();
  EXPECT_NE(access((dir + "/kernel").c_str(), F_OK), 0);
}

TEST_F(host_fixture, UnloadLeavesNothingAndLeaksAreNamed) {
  boot_toy();
  std::vector<std::string> left;
  EXPECT_EQ(machine_->shutdown(&left), 0);
  EXPECT_TRUE(left.empty()) << left.front();
  machine_.reset();

  boot_toy({"leak=1"});
  left.clear();
  EXPECT_GT(machine_->shutdown(&left), 0);
  std::string all;
  for (const auto& l : left) all += l + "\n";
  for (const char* want : {"interrupt handler toy on irq", "MSI-X vectors of",
                           "character device toy0", "/proc entry driver/toy", "SCSI host",
                           "register mapping of BAR 0", "PCI regions of", "left enabled"})
    EXPECT_NE(all.find(want), std::string::npos) << want << " missing in:\n" << all;
  // Everything was reclaimed: the names are free for the next load.
  EXPECT_TRUE(chrdev_list().empty());
  EXPECT_TRUE(proc_list("driver").empty());
}

}  // namespace

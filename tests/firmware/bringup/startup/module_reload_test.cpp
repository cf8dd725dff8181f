// The driver module unloaded and loaded again in one process on one booted machine: each load
// starts clean, brings the controller up and serves the controller LUN and a pass-through to a
// physical drive the same way, and each unload leaves nothing behind.

#include <string>
#include <vector>

#include "glue/ioctl.h"
#include "kernel/chrdev.h"
#include "kernel/module.h"
#include "kernel/scsi.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ztest.h"

namespace {

constexpr u8 OP_INQUIRY = 0x12;
constexpr u8 OP_READ_10 = 0x28;
constexpr u8 OP_REPORT_PHYS_LUNS = 0xC3;
constexpr u8 TYPE_RAID_CONTROLLER = 0x0C;
constexpr u32 ERR_STATUS = 2;  // command status (u16) in the pass-through's error block
constexpr u16 STATUS_SUCCESS = 0;
constexpr u16 STATUS_DATA_UNDERRUN = 2;  // success with less data than the buffer holds
constexpr u64 REC_UADDR = 0x10000000;
constexpr u64 BUF_UADDR = 0x20000000;

struct passthru_answer {
  int rc = -1;
  u16 command_status = 0xFFFF;
  u8 scsi_status = 0xFF;
  std::vector<u8> data;
};

bool operator==(const passthru_answer& a, const passthru_answer& b);

// What one load answers (whatever the firmware answers today): the controller LUN's INQUIRY and
// physical LUN list, and a READ of one block addressed to a physical drive.
struct load_answers {
  passthru_answer inquiry;
  passthru_answer report;
  passthru_answer read;
};

bool operator==(const load_answers& a, const load_answers& b) {
  return a.inquiry == b.inquiry && a.report == b.report && a.read == b.read;
}

bool operator==(const passthru_answer& a, const passthru_answer& b) {
  return a.rc == b.rc && a.command_status == b.command_status && a.scsi_status == b.scsi_status &&
         a.data == b.data;
}

class module_reload : public ztest::machine_test {
 protected:
  void SetUp() override {
    ztest::machine_test::SetUp();
    emu::machine_desc d;
    d.var_dir = dir_.path();  // no module: the test loads it
    std::string err;
    for (const char* l : {"drive = 0:0 size=1G serial=ZR0", "drive = 0:1 size=1G serial=ZR1"})
      ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << err;
    boot(d);
  }

  Scsi_Host* host() {
    for (unsigned n = 0; n < 16; ++n)
      if (Scsi_Host* h = scsi_host_lookup(n)) return h;
    return nullptr;
  }

  passthru_answer passthru(const u8 (&lun)[8], std::vector<u8> cdb, u32 in_len) {
    std::vector<u8> rec(PT_RECORD_SIZE, 0);
    std::copy(lun, lun + 8, rec.begin() + PT_LUN);
    rec[PT_REQUEST] = static_cast<u8>(cdb.size());
    rec[PT_REQUEST + 1] = PT_DIR_READ;
    std::copy(cdb.begin(), cdb.end(), rec.begin() + PT_REQUEST + 4);
    rec[PT_BUF_SIZE] = static_cast<u8>(in_len);
    rec[PT_BUF_SIZE + 1] = static_cast<u8>(in_len >> 8);
    for (int i = 0; i < 8; ++i) rec[PT_BUF + i] = static_cast<u8>(BUF_UADDR >> (8 * i));
    passthru_answer a;
    a.data.assign(in_len, 0);
    file* f = nullptr;
    a.rc = chrdev_open("zorva0", &f);
    if (a.rc != 0) return a;
    {
      cred_scope admin(cred{0, 0, true});
      user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                             {BUF_UADDR, a.data.data(), a.data.size(), true}});
      a.rc = static_cast<int>(chrdev_ioctl(f, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false));
    }
    chrdev_release(f);
    a.scsi_status = rec[PT_ERROR];
    a.command_status =
        static_cast<u16>(rec[PT_ERROR + ERR_STATUS] | rec[PT_ERROR + ERR_STATUS + 1] << 8);
    return a;
  }

  load_answers load_and_serve() {
    load_answers out;
    std::string err;
    module_ = module_load(ztest::module_path("zorva.so"), {}, &err);
    EXPECT_NE(module_, nullptr) << err;
    if (!module_) return out;
    EXPECT_TRUE(klog_contains("^Start Up Complete$", mark_));
    Scsi_Host* h = host();
    EXPECT_NE(h, nullptr);
    if (!h) return out;
    (void)ztest::wait_for([h] { return scsi_scan_done(h); }, 10 * HZ);
    EXPECT_TRUE(scsi_scan_done(h));
    const u8 controller_lun[8] = {};
    out.inquiry = passthru(controller_lun, {OP_INQUIRY, 0, 0, 0, 64, 0}, 64);
    EXPECT_EQ(out.inquiry.rc, 0);
    EXPECT_TRUE(out.inquiry.command_status == STATUS_SUCCESS ||
                out.inquiry.command_status == STATUS_DATA_UNDERRUN)
        << "INQUIRY of the controller LUN: " << out.inquiry.command_status;
    EXPECT_EQ(out.inquiry.data[0] & 0x1F, TYPE_RAID_CONTROLLER);
    out.report = passthru(controller_lun,
                          {OP_REPORT_PHYS_LUNS, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 512);
    EXPECT_EQ(out.report.rc, 0);
    // A physical device's address: device 0 on bus 1 (the second level of the LUN).
    const u8 drive_lun[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    out.read = passthru(drive_lun, {OP_READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    EXPECT_EQ(out.read.rc, 0);
    return out;
  }

  void unload_clean() {
    std::vector<std::string> left{"x"};
    EXPECT_EQ(module_unload(module_, &left), 0);
    for (const std::string& l : left) ADD_FAILURE() << "leftover " << l;
    module_ = nullptr;
    mark_ = klog_last_seq();
  }

  void TearDown() override {
    if (module_) unload_clean();
    ztest::machine_test::TearDown();
  }

  ztest::temp_dir dir_;
  kmodule* module_ = nullptr;
  u64 mark_ = 0;
};

TEST_F(module_reload, a_module_loaded_again_starts_clean_and_serves_as_the_first_load_did) {
  mark_ = log_mark_;
  const load_answers first = load_and_serve();
  ASSERT_FALSE(HasFailure());
  unload_clean();
  // The kernel starts its timer thread on first use; from then on a load and an unload leave the
  // number of kernel threads as it was.
  const int threads_before = kthread_count();
  const load_answers second = load_and_serve();
  EXPECT_EQ(klog_count("^Start Up Complete$", log_mark_), 2u);
  EXPECT_TRUE(first == second) << "the second load answers differently";
  EXPECT_EQ(second.report.command_status, first.report.command_status);
  EXPECT_EQ(second.read.command_status, first.read.command_status);
  unload_clean();
  EXPECT_EQ(kthread_count(), threads_before);
}

}  // namespace

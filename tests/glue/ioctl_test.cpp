// Management ioctls on the character device: in-process under chosen credentials and user
// memory, and through zorvactl against the management socket.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "glue/ioctl.h"
#include "glue_fixture.h"
#include "kernel/chrdev.h"
#include "kernel/mgmt.h"
#include "kernel/thread.h"
#include "kernel/uaccess.h"
#include "controller_access.h"

namespace gtest_glue {
namespace {

// The two ranges are 256 MiB apart, so a record and a buffer cannot overlap. Both addresses also
// lie below 4 GiB, which the compat test relies on: it stores just the four low bytes of
// BUF_UADDR.
constexpr u64 REC_UADDR = 0x10000000;
constexpr u64 BUF_UADDR = 0x20000000;

// Each test starts with a booted driver and an open zorva0. call() is public because the threads
// of the concurrency test reach it through an ioctl_test pointer.
class ioctl_test : public glue_test {
 protected:
  void SetUp() override {
    glue_test::SetUp();
    boot_standard();
    ASSERT_EQ(chrdev_open("zorva0", &file_), 0);
  }
  // TearDown also runs when an ASSERT in SetUp failed, so file_ may still be null here. The file
  // is released before the base class takes the driver and its device away.
  void TearDown() override {
    if (file_) chrdev_release(file_);
    glue_test::TearDown();
  }

 public:
  // One ioctl with the record (and a buffer) as the caller's user memory.
  long call(unsigned cmd, std::vector<u8>* rec, std::vector<u8>* buf = nullptr,
            bool compat = false) {
    // A region points straight at the vector's bytes, so what the driver copies out shows up in
    // rec and buf. Without buf nothing is mapped at BUF_UADDR, and a driver copy there must fail.
    std::vector<user_region> regions;
    if (rec) regions.push_back({REC_UADDR, rec->data(), rec->size(), true});
    if (buf && !buf->empty()) regions.push_back({BUF_UADDR, buf->data(), buf->size(), true});
    // The mapping lasts as long as this object, so it has to live until the ioctl below has
    // returned.
    user_memory_scope mem(regions);
    // A null rec becomes argument 0, which the driver answers with -EINVAL, unlike a nonzero
    // address that is not mapped (-EFAULT).
    return chrdev_ioctl(file_, cmd, rec ? REC_UADDR : 0, compat);
  }

 protected:
  static std::vector<u8> passthru_record(const std::array<u8, 8>& lun, std::vector<u8> cdb, u8 dir,
                                         u16 size, u64 buf = BUF_UADDR) {
    return ztest::passthru_record(lun, cdb, dir, size, buf);
  }

  // Builds the big pass-through record byte by byte. The cdb is copied without a length check, so
  // a caller must keep it within the room the request has for it.
  static std::vector<u8> big_record(const std::array<u8, 8>& lun, std::vector<u8> cdb, u8 dir,
                                    u32 chunk, u32 size) {
    std::vector<u8> r(BIG_PT_RECORD_SIZE, 0);
    std::memcpy(r.data(), lun.data(), 8);
    r[PT_REQUEST] = static_cast<u8>(cdb.size());
    // One byte holds two fields: the attribute from bit 3 up and the transfer direction in bits 6
    // and 7. The low three bits stay zero.
    r[PT_REQUEST + 1] = static_cast<u8>((CISS_ATTR_SIMPLE << 3) | (dir << 6));
    std::memcpy(&r[PT_REQUEST + 4], cdb.data(), cdb.size());
    // Multi-byte fields are stored low byte first: a chunk of 128000 (0x1F400) becomes 00 F4 01
    // 00.
    for (int i = 0; i < 4; ++i) {
      r[BIG_PT_CHUNK_SIZE + i] = static_cast<u8>(chunk >> (8 * i));
      r[BIG_PT_BUF_SIZE + i] = static_cast<u8>(size >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) r[BIG_PT_BUF + i] = static_cast<u8>(BUF_UADDR >> (8 * i));
    return r;
  }

  file* file_ = nullptr;
};

// A six-byte INQUIRY whose byte 4 asks for 64 bytes. The tests pair it with a 64-byte buffer,
// enough to cover the revision field at bytes 32 to 35.
const std::vector<u8> kInquiry64 = {0x12, 0, 0, 0, 64, 0};

TEST_F(ioctl_test, PassThroughReturnsDataAndErrorInformation) {
  auto rec = passthru_record(fwd::CONTROLLER, kInquiry64, CISS_XFER_READ, 64);
  std::vector<u8> buf(64, 0);
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &rec, &buf), 0);
  // Byte 0 of INQUIRY data carries the device type; 0x0C is a storage array controller. This shows
  // that the controller answered, not a volume.
  EXPECT_EQ(buf[0], 0x0C);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[32]), 4), "1.50");
  EXPECT_EQ(rec[PT_ERROR + 2], 0);  // command status
  // A firmware failure is reported in the record, not as an ioctl error.
  fw.error_rule = [](const fwd::seen_command& s, fwd::error_answer* e) {
    // Other opcodes return false and leave e untouched, so just the INQUIRY below gets the made-up
    // failure.
    if (s.cdb[0] != 0x12) return false;
    e->command_status = 1;
    e->scsi_status = 2;
    e->sense_len = 18;
    e->sense[0] = 0x70;
    e->sense[2] = 5;
    e->residual = 7;
    return true;
  };
  // The same record goes in again, with the error bytes of the first call still in it. The checks
  // below therefore also show that the driver overwrites them.
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &rec, &buf), 0);
  // The error part holds the SCSI status at byte 0, the sense length at 1, the command status at
  // 2, the residual from 4 and the sense bytes from 16. The residual 7 fits in its low byte, so
  // one byte is compared.
  EXPECT_EQ(rec[PT_ERROR], 2);
  EXPECT_EQ(rec[PT_ERROR + 1], 18);
  EXPECT_EQ(rec[PT_ERROR + 2], 1);
  EXPECT_EQ(rec[PT_ERROR + 4], 7);
  EXPECT_EQ(rec[PT_ERROR + 16], 0x70);
  // The count of pass-throughs in progress must be back at zero after a failed command as well as
  // a good one.
  EXPECT_EQ(disk_h_ptr->passthru_count, 0);
}

TEST_F(ioctl_test, SeventhConcurrentPassThroughIsRefused) {
  // With hold set the firmware double keeps the commands unanswered, so each of the six callers
  // stays inside its ioctl and keeps its place.
  fw.hold = true;
  struct job {
    ioctl_test* t;
    std::vector<u8> rec, buf;
    long rc = 1;
  };
  // The threads get pointers to elements, so the vector is filled completely before the first one
  // starts and never grows afterwards. Static storage keeps the elements in place even if the
  // ASSERT below leaves the function early.
  static std::vector<job> jobs;
  jobs.assign(6, job{this, passthru_record(fwd::CONTROLLER, kInquiry64, CISS_XFER_READ, 64),
                     std::vector<u8>(64), 1});
  std::vector<kthread*> threads;
  for (int i = 0; i < 6; ++i) {
    threads.push_back(kthread_run(
        [](void* p) {
          auto* j = static_cast<job*>(p);
          j->rc = j->t->call(ZORVA_IOCTL_PASSTHRU, &j->rec, &j->buf);
          return 0;
        },
        &jobs[i], "pt%d", i));
  }
  (void)ztest::wait_for([&] { return fw.held_count() >= 6; }, HZ);
  // All six must have reached the firmware before the seventh call. Otherwise that call could find
  // a free place, be held itself and block the test.
  ASSERT_EQ(fw.held_count(), 6u);
  auto rec = passthru_record(fwd::CONTROLLER, kInquiry64, CISS_XFER_READ, 64);
  std::vector<u8> buf(64);
  // The seventh caller is turned away at once and does not queue for a place.
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &rec, &buf), -EAGAIN);
  // The commands are released before the threads are stopped: kthread_stop waits for a thread to
  // return, and a thread cannot return while its command is held.
  fw.release_held();
  for (kthread* t : threads) kthread_stop(t);
  // rc starts at 1, so a job that never ran its ioctl fails here too. It is read after the threads
  // have ended.
  for (const job& j : jobs) EXPECT_EQ(j.rc, 0);
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &rec, &buf), 0);
  EXPECT_EQ(disk_h_ptr->passthru_count, 0);
}

TEST_F(ioctl_test, BadArgumentsAreRefusedAndReleaseTheirPlace) {
  // A buffer address outside the caller's memory.
  auto bad = passthru_record(fwd::CONTROLLER, kInquiry64, CISS_XFER_READ, 64, 0x7000000);
  // 0x7000000 lies below both mapped ranges. The record itself is mapped and valid, so the failure
  // comes from the buffer address alone.
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &bad, nullptr), -EFAULT);
  auto bad_write = passthru_record(fwd::VOLUME_1, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0},
                                   CISS_XFER_WRITE, 512, 0x7000000);
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &bad_write, nullptr), -EFAULT);
  // The record itself outside it, and no record at all.
  {
    // An empty region list leaves the caller with no memory at all. call() cannot be used for
    // this, as it maps the record it passes.
    user_memory_scope none({});
    EXPECT_EQ(chrdev_ioctl(file_, ZORVA_IOCTL_PASSTHRU, 0x5000, false), -EFAULT);
  }
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, nullptr), -EINVAL);
  // A transfer direction with a size of 0 contradicts itself and is refused as an argument error.
  auto no_buffer = passthru_record(fwd::CONTROLLER, kInquiry64, CISS_XFER_READ, 0);
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &no_buffer), -EINVAL);
  EXPECT_EQ(call(ZORVA_IOCTL_BIG_PASSTHRU, nullptr), -EINVAL);
  // The total is one byte over 32 chunks of 128000, which is 4096000.
  auto too_big = big_record(fwd::VOLUME_1, {0x88}, CISS_XFER_READ, 128000, 4096001);
  EXPECT_EQ(call(ZORVA_IOCTL_BIG_PASSTHRU, &too_big), -EINVAL);
  // The total of 4096 is harmless here, so the refusal comes from the chunk size, one byte over
  // 128000.
  auto chunk_too_big = big_record(fwd::VOLUME_1, {0x88}, CISS_XFER_READ, 128001, 4096);
  EXPECT_EQ(call(ZORVA_IOCTL_BIG_PASSTHRU, &chunk_too_big), -EINVAL);
  // A place left taken by one of the refused calls above would show up here as a nonzero count.
  EXPECT_EQ(disk_h_ptr->passthru_count, 0);
}

TEST_F(ioctl_test, FirmwareCommandsNeedTheAdministratorCapability) {
  // The file was opened in SetUp, before these credentials took effect. The refusals therefore
  // show that the capability is checked at each ioctl and not just at open.
  cred_scope user({1000, 1000, false});
  auto rec = passthru_record(fwd::CONTROLLER, kInquiry64, CISS_XFER_READ, 64);
  std::vector<u8> buf(64);
  EXPECT_EQ(call(ZORVA_IOCTL_PASSTHRU, &rec, &buf), -EPERM);
  auto big = big_record(fwd::CONTROLLER, kInquiry64, CISS_XFER_READ, 64, 64);
  EXPECT_EQ(call(ZORVA_IOCTL_BIG_PASSTHRU, &big, &buf), -EPERM);
  EXPECT_EQ(call(ZORVA_IOCTL_REVALIDVOLS, nullptr), -EPERM);
  // The compat entry has to refuse as well. The native record will do, since nothing but the
  // refusal is looked at.
  EXPECT_EQ(call(ZORVA_IOCTL32_PASSTHRU, &rec, &buf, true), -EPERM);
  // Reading ioctls stay open.
  std::vector<u8> v(4, 0);
  EXPECT_EQ(call(ZORVA_IOCTL_GETDRIVVER, &v), 0);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(disk_h_ptr->passthru_count, 0);
}

TEST_F(ioctl_test, InformationIoctls) {
  // The fill with 0xFF makes the zeros expected below proof that the driver wrote them.
  std::vector<u8> pci(8, 0xFF);
  EXPECT_EQ(call(ZORVA_IOCTL_GETPCIINFO, &pci), 0);
  EXPECT_EQ(pci[2], 0);
  EXPECT_EQ(pci[3], 0);
  // The board id is put together low byte first. The cast on the top byte keeps the shift by 24
  // out of the sign bit of int.
  u32 board = pci[4] | pci[5] << 8 | pci[6] << 16 | static_cast<u32>(pci[7]) << 24;
  EXPECT_EQ(board, disk_h_ptr->board_id);
  std::vector<u8> fwv(4, 0);
  EXPECT_EQ(call(ZORVA_IOCTL_GETFIRMVER, &fwv), 0);
  EXPECT_EQ(std::string(fwv.begin(), fwv.end()), "1.50");
  std::vector<u8> coalesce(8, 0);
  // An all-zero record is refused; a single nonzero byte at offset 4 is enough to have it
  // accepted.
  EXPECT_EQ(call(ZORVA_IOCTL_SETINTINFO, &coalesce), -EINVAL);
  coalesce[4] = 1;
  EXPECT_EQ(call(ZORVA_IOCTL_SETINTINFO, &coalesce), 0);
  std::vector<u8> lun(12, 0xFF);
  EXPECT_EQ(call(ZORVA_IOCTL_GETLUNINFO, &lun), 0);
  EXPECT_EQ(lun[4], 1);
  EXPECT_EQ(lun[8], 0);
  EXPECT_EQ(call(ZORVA_IOCTL_REVALIDVOLS, nullptr), 0);
  // An unknown command gets -ENOTTY natively but -ENOIOCTLCMD through the compat entry, Linux's
  // internal code for a command the handler does not know. REGNEWDISK is known there and gets a
  // plain -ENOTTY.
  EXPECT_EQ(call(0x4299, nullptr), -ENOTTY);
  EXPECT_EQ(call(0x4299, nullptr, nullptr, true), -ENOIOCTLCMD);
  EXPECT_EQ(call(ZORVA_IOCTL_REGNEWDISK, nullptr, nullptr, true), -ENOTTY);
}

TEST_F(ioctl_test, CompatPassThroughWidensTheRecord) {
  std::vector<u8> rec(PT32_RECORD_SIZE, 0);
  rec[PT_REQUEST] = 6;
  rec[PT_REQUEST + 1] = static_cast<u8>((CISS_ATTR_SIMPLE << 3) | (CISS_XFER_READ << 6));
  std::memcpy(&rec[PT_REQUEST + 4], kInquiry64.data(), 6);
  rec[PT_BUF_SIZE] = 64;
  // The 32-bit record has a four-byte buffer pointer at an offset of its own. The driver must
  // extend it with zeros to reach the buffer.
  for (int i = 0; i < 4; ++i) rec[PT32_BUF + i] = static_cast<u8>(BUF_UADDR >> (8 * i));
  std::vector<u8> buf(64, 0);
  EXPECT_EQ(call(ZORVA_IOCTL32_PASSTHRU, &rec, &buf, true), 0);
  EXPECT_EQ(buf[0], 0x0C);
}

// Runs zorvactl against the management socket; the test's thread leaves the virtual clock
// meanwhile, since it waits outside the kernel.
std::string zorvactl(const std::string& args) {
  // Whatever happens with popen, control reaches the kernel_adopt_current below, so the thread
  // always rejoins the clock. If the tool cannot be started, the answer is an empty string and the
  // caller's checks fail.
  kernel_release_current();
  std::string out;
  if (FILE* p = popen((std::string(ZORVACTL_PATH) + " " + args).c_str(), "r")) {
    // Output is collected by length and not as C strings, so zero bytes survive. The --raw read
    // further down depends on that.
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    pclose(p);
  }
  kernel_adopt_current("test");
  return out;
}

TEST_F(ioctl_test, PassThroughAndBigPassThroughThroughZorvactl) {
  ztest::temp_dir dir;
  const std::string sock_dir = dir.path() + "/run";
  std::string err;
  ASSERT_TRUE(mgmt_server_start(sock_dir, &err)) << err;
  const std::string sock = " --socket " + sock_dir + "/zorva0 ";
  const std::string out =
      zorvactl(sock + "passthru --lun 0000000000000000 --cdb 120000004000 --in 64");
  EXPECT_NE(out.find("command status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("scsi status 0x00"), std::string::npos) << out;
  EXPECT_NE(out.find("residual 0"), std::string::npos) << out;
  // Offset 0x20 of the dump is byte 32 of the INQUIRY data, and 31 2e 35 30 spells 1.50.
  EXPECT_NE(out.find("00000020  31 2e 35 30"), std::string::npos) << out;

  // 32 chunks of 128,000 bytes written to volume 1 and read back.
  const u32 total = 32 * 128000;
  std::vector<u8> data(total);
  // i * 13 repeats every 256 bytes, so i >> 9 is added to tell the 512-byte blocks apart. A chunk
  // is 250 blocks, so the 32 chunks start with different bytes (0, 250, 244, ...) and a swapped
  // chunk is noticed.
  for (u32 i = 0; i < total; ++i) data[i] = static_cast<u8>(i * 13 + (i >> 9));
  const std::string file = dir.path() + "/data.bin";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // zorvactl opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), total);
  const std::string write16 =
      "8a000000000000000000"
      "00001f40"
      "0000";  // lba 0, 8000 blocks
  const std::string w =
      zorvactl(sock + "passthru --big --lun 0000014000000000 --cdb " + write16 + " --out " + file);
  EXPECT_NE(w.find("command status 0"), std::string::npos) << w;
  bool big_seen = false;
  // The transfer must reach the firmware as one command with 32 scatter-gather entries, one per
  // chunk, and not as 32 commands.
  for (const fwd::seen_command& s : fw.seen()) big_seen |= s.cdb[0] == 0x8A && s.sg_total == 32;
  EXPECT_TRUE(big_seen);
  EXPECT_EQ(0, std::memcmp(fw.devices[0].data.data(), data.data(), total));
  const std::string read16 =
      "88000000000000000000"
      "00001f40"
      "0000";
  const std::string r = zorvactl(sock + "passthru --big --raw --lun 0000014000000000 --cdb " +
                                 read16 + " --in " + std::to_string(total));
  // The length is asserted first, since memcmp would read past the end of a shorter output.
  ASSERT_EQ(r.size(), total);
  EXPECT_EQ(0, std::memcmp(r.data(), data.data(), total));
  mgmt_server_stop();
}

}  // namespace
}  // namespace gtest_glue

// The block layer on the controller's volumes, the driver loaded in-process: three RAID 0
// volumes from records on the drive images, data written and read through the block layer
// against the test's own model of the stripes, then a volume failed by a pulled member and one
// deleted while held: each answers its own error, the others go on.
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "controller_access.h"
#include "driver_machine.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/io/io_tasks.h"
#include "firmware/ris/ris_delete.h"
#include "kernel/blkdev.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "volume_images.h"
#include "ztest.h"

namespace {

constexpr uint64_t DRIVE_BLOCKS = (256ull << 20) / 512;
constexpr uint64_t VOLUME_BLOCKS = 2 * 64 * 2048;  // 128 MiB over two drives
constexpr uint32_t STRIP_BYTES = volume_images::STRIP_BLOCKS * 512;

class block_volumes : public ztest::driver_machine_test {
 protected:
  void SetUp() override {
    driver_machine_test::SetUp();
    const std::string err = volume_images::write(dir_.path() + "/drives", DRIVE_BLOCKS,
                                                 {{0, 0, {0, 1}, VOLUME_BLOCKS},
                                                  {1, 0, {2, 3}, VOLUME_BLOCKS},
                                                  {2, 0, {4, 5}, VOLUME_BLOCKS}});
    ASSERT_EQ(err, "");
    std::vector<std::string> lines = {"board = ahci-6"};
    for (int d = 0; d < 6; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=256M image=drives/d" +
                      std::to_string(d) + ".img serial=BLKVOL" + std::to_string(d));
    blk_start();
    boot_and_load(lines, "VOLUME_TEST_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
    Scsi_Host* h = ztest::first_scsi_host();
    if (h) (void)ztest::wait_for([h] { return scsi_scan_done(h); }, 10 * HZ);
  }
  void TearDown() override {
    held_.clear();
    blk_stop();
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  // The volume's unit number, from the vendor descriptor of its identification page.
  static int unit_of(const blk_disk_info& i) {
    const std::vector<u8>& p = i.ident;
    for (size_t at = 4; at + 4 <= p.size() && at + 4 + p[at + 3] <= p.size(); at += 4 + p[at + 3])
      if ((p[at] & 0x0F) == 1 && (p[at + 1] & 0x0F) == 0 && p[at + 3] == 4) return p[at + 4];
    return -1;
  }
  blk_disk* volume(int unit) {
    for (blk_ref& d : blk_disks())
      if (unit_of(blk_info(d.get())) == unit) {
        held_.push_back(std::move(d));
        return held_.back().get();
      }
    return nullptr;
  }
  // The bytes of a RAID 0 volume at `offset` as the drive images hold them (strips alternate
  // between the two members from block 0 of each).
  std::vector<u8> on_images(int first_drive, u64 offset, size_t len) const {
    std::vector<u8> out(len);
    for (size_t i = 0; i < len;) {
      const u64 at = offset + i, strip = at / STRIP_BYTES;
      const int drive = first_drive + static_cast<int>(strip % 2);
      const u64 drive_at = (strip / 2) * STRIP_BYTES + at % STRIP_BYTES;
      const size_t n = std::min<size_t>(len - i, STRIP_BYTES - at % STRIP_BYTES);
      std::ifstream f(dir_.path() + "/drives/d" + std::to_string(drive) + ".img", std::ios::binary);
      f.seekg(static_cast<std::streamoff>(drive_at));
      f.read(reinterpret_cast<char*>(out.data() + i), static_cast<std::streamsize>(n));
      i += n;
    }
    return out;
  }

  file* dev_ = nullptr;
  std::vector<blk_ref> held_;
};

std::vector<u8> pattern(size_t n, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<u8> v(n);
  for (u8& b : v) b = static_cast<u8>(rng());
  return v;
}

TEST_F(block_volumes, volumes_attach_and_carry_data_to_the_stripes_at_any_offset) {
  blk_disk* u0 = volume(0);
  blk_disk* u1 = volume(1);
  ASSERT_TRUE(u0 && u1) << "the driver's volumes did not attach";
  EXPECT_EQ(blk_disks().size(), 3u);
  EXPECT_EQ(blk_info(u0).capacity_bytes, VOLUME_BLOCKS * 512);
  EXPECT_EQ(blk_info(u0).model, "LOGICAL VOLUME");
  // Whole strips, a run across strips, and partial blocks on both sides of a strip boundary.
  struct piece {
    u64 offset;
    size_t len;
  };
  const piece pieces[] = {{0, 4 * STRIP_BYTES},
                          {3 * STRIP_BYTES - 4096, 3 * 4096},
                          {STRIP_BYTES - 700, 1500},
                          {12345, 7}};
  u32 seed = 1;
  for (const piece& p : pieces) {
    SCOPED_TRACE("offset " + std::to_string(p.offset) + " length " + std::to_string(p.len));
    const std::vector<u8> data = pattern(p.len, seed++);
    ASSERT_EQ(blk_write(u1, p.offset, data.data(), data.size()), 0);
    ASSERT_EQ(blk_flush(u1), 0);
    EXPECT_EQ(on_images(2, p.offset, p.len), data);
    std::vector<u8> back(p.len);
    ASSERT_EQ(blk_read(u1, p.offset, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
  }
  u8 b[512];
  EXPECT_EQ(blk_read(u0, VOLUME_BLOCKS * 512, b, sizeof b), -EINVAL) << "past the end";
}

TEST_F(block_volumes, a_failed_volume_answers_eio_a_deleted_one_enxio_and_the_others_keep_working) {
  blk_disk* u0 = volume(0);
  blk_disk* u1 = volume(1);
  blk_disk* u2 = volume(2);
  ASSERT_TRUE(u0 && u1 && u2);
  const std::vector<u8> data = pattern(2 * STRIP_BYTES, 9);
  for (blk_disk* d : {u0, u1, u2}) ASSERT_EQ(blk_write(d, 0, data.data(), data.size()), 0);

  // A member of U00 pulled: the volume fails, and so do its writes.
  const u64 before = klog_last_seq();
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  ASSERT_TRUE(klog_wait_for("^Fail device: D001 ", 3000, before));
  // The firmware prints the unit's new state (read here from its log, not from its record, which
  // its own tasks write under their lock).
  ASSERT_TRUE(klog_wait_for("volstate=FAILED", 3000, before));
  const u64 mark = klog_last_seq();
  EXPECT_EQ(blk_write(u0, 0, data.data(), data.size()), -EIO);
  EXPECT_TRUE(klog_wait_for("^blk sd[0-9:]+: I/O error, WRITE\\(16\\) lba 0 ", 100, mark));
  std::vector<u8> back(data.size());
  EXPECT_EQ(blk_read(u1, 0, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);

  // U01 deleted and the volumes revalidated while the test still holds it.
  ASSERT_EQ(ris_delete_unit(1, 0, 1), 0u);
  ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
  (void)ztest::wait_for([&] { return blk_info(u1).gone; }, 3 * HZ);
  EXPECT_TRUE(blk_info(u1).gone);
  EXPECT_EQ(blk_read(u1, 0, back.data(), back.size()), -ENXIO);
  EXPECT_EQ(blk_write(u1, 0, data.data(), data.size()), -ENXIO);
  EXPECT_EQ(volume(1), nullptr) << "a deleted volume is no longer listed";
  const std::vector<u8> more = pattern(data.size(), 10);
  ASSERT_EQ(blk_write(u2, 0, more.data(), more.size()), 0);
  ASSERT_EQ(blk_read(u2, 0, back.data(), back.size()), 0);
  EXPECT_EQ(back, more);
}

}  // namespace

// The unit layout map (BMIC 0xC8) read back through the driver's pass-through ioctl on a booted
// machine with fixture units installed: the reply is decoded here from the reply's byte table
// and its rows held against the test's own rotation model.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/io/io_tasks.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u8 OP_GET_RAID_LAYOUT_MAP = 0xC8;
constexpr u8 UNTOUCHED = 0xEE;  // what the host buffer holds before the command

// ---- the reply as a host tool decodes it ----------------------------------------------------
struct layout_reply {
  u32 struct_size, logical_block_size;
  u64 logical_block_count;
  u8 physical_block_shift, rotation_shift;
  u16 strip_size;
  u64 disk_starting_block, disk_block_count;
  u16 data_disks, parity_disks, rows, maps, flags;
  bool reserved_zero;
  std::vector<u32> handles;  // one per 8-byte entry
  bool entry_tails_zero;
};

layout_reply decode(const std::vector<u8>& b) {
  layout_reply r{};
  r.struct_size = zbytes::le32(&b[0]);
  r.logical_block_size = zbytes::le32(&b[4]);
  r.logical_block_count = zbytes::le64(&b[8]);
  r.physical_block_shift = b[16];
  r.rotation_shift = b[17];
  r.strip_size = zbytes::le16(&b[18]);
  r.disk_starting_block = zbytes::le64(&b[20]);
  r.disk_block_count = zbytes::le64(&b[28]);
  r.data_disks = zbytes::le16(&b[36]);
  r.parity_disks = zbytes::le16(&b[38]);
  r.rows = zbytes::le16(&b[40]);
  r.maps = zbytes::le16(&b[42]);
  r.flags = zbytes::le16(&b[44]);
  r.reserved_zero = true;
  for (u32 i = 46; i < 64; ++i) r.reserved_zero = r.reserved_zero && b[i] == 0;
  r.entry_tails_zero = true;
  for (size_t at = 64; at + 8 <= b.size() && at + 8 <= r.struct_size; at += 8) {
    r.handles.push_back(zbytes::le32(&b[at]));
    r.entry_tails_zero = r.entry_tails_zero && zbytes::le32(&b[at + 4]) == 0;
  }
  return r;
}

// ---- the test's rotation model (RAID 5, both layout bits clear) -------------------------------
// Rotation step t puts parity on position n-1-(t mod n); the data strips take the other
// positions in ascending order.
struct raid5_row {
  std::vector<u32> data;
  u32 parity;
};
raid5_row raid5_step(u32 n, u32 t) {
  raid5_row r;
  r.parity = n - 1 - t % n;
  for (u32 x = 0; x < n; ++x)
    if (x != r.parity) r.data.push_back(x);
  return r;
}

// ---- fixture units -----------------------------------------------------------------------------
struct unit_shape {
  u8 unit;
  u8 fault_tolerance;
  std::vector<u8> drives;
  u8 primary;
  u8 parity_shift = 0;
  u8 encryption = 0;
};
constexpr u16 STRIP = 32;
constexpr u64 OFFSET = 2048;
constexpr u64 PER_DRIVE = 100000;

class layout_map_machine : public ztest::driver_machine_test {
 protected:
  void start() {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 p = 0; p < 6; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=1G memory");
    boot_and_load(lines, "LAYOUT_MAP_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
    rec_ = std::make_unique<ris_record>();
    std::memcpy(rec_->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
    for (u32 u = 0; u < RIS_UNITS; ++u) cfg(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
    ris_uninstall();
  }
  u8* cfg(u32 unit) { return rec_->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG; }
  void add(const unit_shape& s) {
    ris_ld_view ld{cfg(s.unit)};
    const u8 n = static_cast<u8>(s.drives.size());
    ld.set<ris_ld::volume_state>(VOLUME_STATE_OK);
    ld.set<ris_ld::data_distribution_mode>(RIS_DDM_STRIPED);
    ld.set<ris_ld::fault_tolerance_mode>(s.fault_tolerance);
    ld.set<ris_ld::physical_drive_count>(n);
    ld.set<ris_ld::primary_drive_count>(s.primary);
    ld.set<ris_ld::parity_drive_count>(static_cast<u8>(n - s.primary));
    ld.set<ris_ld::num_parity_groups>(1);
    ld.set<ris_ld::drives_per_parity_group>(n);
    ld.set<ris_ld::parity_shift_factor>(s.parity_shift);
    ld.set<ris_ld::raid1>(s.fault_tolerance == RIS_FT_RAID1 ? 2 : 0);
    ld.set<ris_ld::distribution_factor>(STRIP);
    ld.set<ris_ld::blocks_per_row>(u32{s.primary} * STRIP);
    ld.set<ris_ld::offset_to_data>(OFFSET);
    ld.set<ris_ld::blocks_per_drive>(PER_DRIVE);
    ld.set<ris_ld::blocks_on_volume>(PER_DRIVE * s.primary);
    ld.set<ris_ld::blk_size_shift_factor>(3);
    ld.set<ris_ld::unit_encryption_flags>(s.encryption);
    for (u32 m = 0; m < n; ++m) (void)ld.set<ris_ld::drive_map>(m, s.drives[m]);
    for (u32 d = 0; d < 256; ++d) (void)ld.set<ris_ld::spare_map>(d, static_cast<u8>(d));
  }
  void install() { ASSERT_TRUE(ris_install(rec_.get())); }

  // 0xC8 for a unit into a host buffer of `length` bytes (pre-filled with UNTOUCHED).
  std::vector<u8> layout(u8 unit, u16 length) {
    std::vector<u8> buf(length, UNTOUCHED);
    std::vector<u8> rec =
        ztest::passthru_record({}, bmic::cdb(OP_GET_RAID_LAYOUT_MAP, true, 0, length, unit),
                               CISS_XFER_READ, length, BUF_UADDR);
    user_memory_scope mem(
        {{REC_UADDR, rec.data(), rec.size(), true}, {BUF_UADDR, buf.data(), buf.size(), true}});
    EXPECT_EQ(chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false), 0);
    return buf;
  }
  static u32 handle(u8 drive) {
    u64 h = 0;
    EXPECT_EQ(PAL_API_GetDeviceHandle(drive, &h), 0u) << "drive " << unsigned(drive);
    return static_cast<u32>(h);
  }

  file* dev_ = nullptr;
  std::unique_ptr<ris_record> rec_;
};

TEST_F(layout_map_machine, a_four_drive_raid5_unit_reports_its_header_and_rotation) {
  start();
  if (HasFatalFailure()) return;
  const std::vector<u8> drives = {2, 0, 3, 1};  // members in a non-trivial order
  add({.unit = 0,
       .fault_tolerance = RIS_FT_RAID5,
       .drives = drives,
       .primary = 3,
       .encryption = 0x81});
  install();
  if (HasFatalFailure()) return;
  // The drives answer with distinct handles, so every entry names one drive.
  for (u8 a = 0; a < 4; ++a)
    for (u8 b = a + 1; b < 4; ++b) ASSERT_NE(handle(a), handle(b));

  const std::vector<u8> buf = layout(0, 512);
  const layout_reply r = decode(buf);
  EXPECT_EQ(r.struct_size, 192u);
  EXPECT_EQ(r.logical_block_size, 512u);
  EXPECT_EQ(r.logical_block_count, PER_DRIVE * 3);
  EXPECT_EQ(r.physical_block_shift, 3);
  EXPECT_EQ(r.rotation_shift, 0);
  EXPECT_EQ(r.strip_size, STRIP);
  EXPECT_EQ(r.disk_starting_block, OFFSET);
  EXPECT_EQ(r.disk_block_count, PER_DRIVE);
  EXPECT_EQ(r.data_disks, 3);
  EXPECT_EQ(r.parity_disks, 1);
  EXPECT_EQ(r.rows, 4);
  EXPECT_EQ(r.maps, 1);
  EXPECT_EQ(r.flags, 1) << "only bit 0 of the unit's encryption flags is reported";
  EXPECT_TRUE(r.reserved_zero);
  EXPECT_TRUE(r.entry_tails_zero);
  ASSERT_EQ(r.handles.size(), 16u);
  for (u32 j = 0; j < 4; ++j) {
    SCOPED_TRACE(testing::Message() << "row " << j);
    const raid5_row m = raid5_step(4, j);
    for (u32 k = 0; k < 3; ++k)
      EXPECT_EQ(r.handles[j * 4 + k], handle(drives[m.data[k]])) << "data " << k;
    EXPECT_EQ(r.handles[j * 4 + 3], handle(drives[m.parity])) << "parity";
  }
  // A shorter host buffer gets the reply's first bytes only.
  const std::vector<u8> cut = layout(0, 100);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), buf.begin()));
}

TEST_F(layout_map_machine, each_level_reports_its_rows_and_unknown_units_get_a_zeroed_header) {
  start();
  if (HasFatalFailure()) return;
  add({.unit = 0,
       .fault_tolerance = RIS_FT_RAID5,
       .drives = {0, 1, 2, 3, 4},
       .primary = 4,
       .parity_shift = 1});
  add({.unit = 1, .fault_tolerance = RIS_FT_RAID1, .drives = {4, 5, 0, 1}, .primary = 2});
  add({.unit = 2, .fault_tolerance = RIS_FT_RAID0, .drives = {3, 1}, .primary = 2});
  add({.unit = 3, .fault_tolerance = 7, .drives = {0, 1}, .primary = 2});
  install();
  if (HasFatalFailure()) return;

  // RAID 5 over five drives, parity moving every second row: map row j is rotation step j.
  const layout_reply r5 = decode(layout(0, 512));
  EXPECT_EQ(r5.rotation_shift, 1);
  EXPECT_EQ(r5.rows, 5);
  ASSERT_EQ(r5.handles.size(), 25u);
  EXPECT_EQ(r5.struct_size, 64u + 25 * 8);
  for (u32 j = 0; j < 5; ++j) {
    const raid5_row m = raid5_step(5, j);
    EXPECT_EQ(r5.handles[j * 5 + 4], handle(static_cast<u8>(m.parity))) << "row " << j;
    for (u32 k = 0; k < 4; ++k)
      EXPECT_EQ(r5.handles[j * 5 + k], handle(static_cast<u8>(m.data[k])));
  }

  // RAID 1+0: map i holds the copies at positions i * p .. i * p + p - 1.
  const layout_reply r1 = decode(layout(1, 512));
  EXPECT_EQ(r1.data_disks, 2);
  EXPECT_EQ(r1.parity_disks, 0);
  EXPECT_EQ(r1.rows, 1);
  EXPECT_EQ(r1.maps, 2);
  EXPECT_EQ(r1.handles, (std::vector<u32>{handle(4), handle(5), handle(0), handle(1)}));

  const layout_reply r0 = decode(layout(2, 512));
  EXPECT_EQ(r0.maps, 1);
  EXPECT_EQ(r0.handles, (std::vector<u32>{handle(3), handle(1)}));

  // An unsupported level, an unused unit and a unit past the configured range: 64 zero bytes.
  for (u8 unit : {u8{3}, u8{9}, u8{130}}) {
    SCOPED_TRACE(unsigned(unit));
    const std::vector<u8> z = layout(unit, 128);
    for (u32 i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0) << i;
  }
  EXPECT_TRUE(klog_contains(
      "FAILED: CISS get_raid_layout_map unsupported fault tolerance mode \\(7\\)", log_mark_));
}

}  // namespace

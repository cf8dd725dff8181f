// Capacity expansion and level transformation on a booted machine with file-backed SATA drives,
// driven from the host's side: SET_CONFIG through the driver's pass-through ioctl changes a
// volume's layout, the controller moves its data window by window while the host keeps writing
// and reading, and afterwards every block reads back as the test's own model of the host's
// writes says, and the drive images hold the data where the test's own layout model puts it.
// On the test board (backed cache memory, charged backup power) the move runs; on the product
// board (no backed memory) the change is refused and BMIC 0x59 says expansion is not possible.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "firmware/runtime/rtos.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/scsi.h"
#include "kernel/uaccess.h"
#include "wait_for.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u64 DRIVE_BLOCKS = (256ull << 20) / 512;
constexpr u64 RESERVED_BLOCKS = 65536;
constexpr u64 MEMBER_BLOCKS = DRIVE_BLOCKS - RESERVED_BLOCKS;
constexpr u32 STRIP = 128;
constexpr u16 CMD_SUCCESS = 0;
constexpr u8 OP_SENSE_EXPAND = 0x59;
constexpr u32 EXPAND_REPLY = 116;
constexpr u8 STATE_OK = 0, STATE_EXPANDING = 10, STATE_NEEDS_EXPAND = 12;

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

// The block's contents for a write with `seed`: its address and the seed in every word.
void fill_block(u8* out, u64 lba, u32 seed) {
  for (u32 w = 0; w < 128; ++w)
    zbytes::put_le32(out + 4 * w, static_cast<u32>(lba * 0x9E3779B1u) ^ (seed * 0x85EBCA77u) ^ w);
}

// The test's model of the volume: the seed each block was last written with (0: never, zeros).
struct volume_model {
  std::vector<u32> seed;
  explicit volume_model(u64 blocks) : seed(blocks, 0) {}
  std::vector<u8> expect(u64 lba, u32 blocks) const {
    std::vector<u8> out(u64{blocks} * 512, 0);
    for (u32 i = 0; i < blocks; ++i)
      if (const u32 s = seed[lba + i]) fill_block(out.data() + u64{i} * 512, lba + i, s);
    return out;
  }
};

// Where a block of a striped RAID 0 over `drives` lives: {member, block on the member}.
std::pair<u32, u64> raid0_place(u64 b, u32 drives) {
  const u64 strip = b / STRIP;
  return {static_cast<u32>(strip % drives), (strip / drives) * STRIP + b % STRIP};
}

// Where a block of a RAID 5 over `drives` with `strip`-block strips lives, with the default
// parity rotation: row r keeps parity on member drives-1-(r mod drives) and its data strips on
// the other members in ascending order.
std::pair<u32, u64> raid5_place(u64 b, u32 drives, u32 strip) {
  const u64 per_row = u64{drives - 1} * strip;
  const u64 row = b / per_row;
  const u32 d = static_cast<u32>(b % per_row / strip);
  const u32 parity = drives - 1 - static_cast<u32>(row % drives);
  return {d < parity ? d : d + 1, row * strip + b % strip};
}

class expand_machine : public ztest::driver_machine_test {
 protected:
  void start(bool test_board) {
    std::vector<std::string> lines;
    if (!test_board) lines.push_back("board = ahci-6");
    for (u32 d = 0; d < 4; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=256M image=drives/d" +
                      std::to_string(d) + ".img serial=EXPDRV" + std::to_string(d));
    if (test_board) {
      lines.push_back("cache = backed 512");
      lines.push_back("backup_power = charged");
    }
    log_mark_ = klog_last_seq();
    boot_and_load(lines, "EXPAND_TEST_ECHO");
    if (HasFatalFailure()) return;
    ztest::wait_until_serving(&dev_, &host_);
    if (test_board) {
      ASSERT_TRUE(klog_wait_for("Initializing cache: ", 60 * 100, log_mark_));
    }
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  answer send(const std::vector<u8>& cdb, std::vector<u8> data, bool to_host) {
    answer a;
    a.data = std::move(data);
    std::vector<u8> rec =
        ztest::passthru_record({}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                               static_cast<u16>(a.data.size()), BUF_UADDR);
    cred_scope who(cred{0u, 0u, true});
    user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                           {BUF_UADDR, a.data.data(), a.data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    a.status = zbytes::le16(rec.data() + PT_ERROR + 2);
    return a;
  }
  answer set_config(const bmic::volume_plan& plan) {
    return send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, 0),
                bmic::create_buffer(plan), false);
  }
  u8 unit_state() {
    const answer s = send(bmic::cdb(bmic::OP_SENSE_UNIT_STATUS, true, 0, bmic::UNIT_STATUS_SIZE, 0),
                          std::vector<u8>(bmic::UNIT_STATUS_SIZE, 0), true);
    bmic::unit_config c;
    EXPECT_TRUE(bmic::decode_unit_status(s.data, &c));
    return static_cast<u8>(c.state);
  }
  std::vector<u8> sense_expand() {
    return send(bmic::cdb(OP_SENSE_EXPAND, true, 0, EXPAND_REPLY, 0),
                std::vector<u8>(EXPAND_REPLY, 0xEE), true)
        .data;
  }
  scsi_device* volume() {
    ztest::revalidate_volumes(host_, dev_);
    for (scsi_device* d : ztest::scsi_devices_of(host_))
      if (d->type == 0) return d;
    return nullptr;
  }
  bool logged(const std::string& text) const {
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  std::string image(u32 d) const { return dir_.path() + "/drives/d" + std::to_string(d) + ".img"; }

  // A host write of `blocks` at `lba` with `seed`, recorded in the model.
  void write(scsi_device* v, volume_model& m, u64 lba, u32 blocks, u32 seed) {
    std::vector<u8> data(u64{blocks} * 512);
    for (u32 i = 0; i < blocks; ++i) fill_block(data.data() + u64{i} * 512, lba + i, seed);
    ASSERT_EQ(ztest::volume_rw10(v, true, static_cast<u32>(lba), data), 0)
        << "write " << lba << "+" << blocks;
    for (u32 i = 0; i < blocks; ++i) m.seed[lba + i] = seed;
  }
  void check(scsi_device* v, const volume_model& m, u64 lba, u32 blocks) {
    std::vector<u8> got(u64{blocks} * 512, 0xEE);
    ASSERT_EQ(ztest::volume_rw10(v, false, static_cast<u32>(lba), got), 0)
        << "read " << lba << "+" << blocks;
    const std::vector<u8> want = m.expect(lba, blocks);
    u64 first_bad = blocks;
    for (u64 i = 0; i < blocks && first_bad == blocks; ++i)
      if (std::memcmp(got.data() + i * 512, want.data() + i * 512, 512) != 0) first_bad = i;
    ASSERT_EQ(first_bad, blocks) << "read " << lba << "+" << blocks << ": block " << lba + first_bad
                                 << " differs (written with seed " << m.seed[lba + first_bad] << ")";
  }

  file* dev_ = nullptr;
  Scsi_Host* host_ = nullptr;
  u64 log_mark_ = 0;
};

bmic::volume_plan plan_of(bmic::raid_level level, std::vector<u32> drives, u32 strip,
                          u32 signature) {
  bmic::volume_plan p;
  p.level = level;
  p.drives = std::move(drives);
  p.strip_blocks = strip;
  p.signature = signature;
  p.configured_drives = static_cast<u32>(p.drives.size());
  return p;
}
bmic::volume_plan raid0(std::vector<u32> drives, u32 signature) {
  return plan_of(bmic::raid_level::raid0, std::move(drives), STRIP, signature);
}

// How the test checks the images after a move: RAID 0 blocks where the stripe puts them, or
// RAID 5 blocks where the rotating parity layout puts them and the parity of every row the move
// wrote (the XOR of a RAID 5 row's members is zero).
enum class image_check { raid0_stripe, raid5_parity };

struct move_case {
  const char* name;
  bmic::raid_level from_level;
  std::vector<u32> from_drives;
  u32 from_strip;
  bmic::raid_level to_level;
  std::vector<u32> to_drives;
  u32 to_strip;
  u64 old_blocks, new_blocks;
  u32 new_data_drives;
  image_check images;
};

const std::vector<move_case>& move_cases() {
  using L = bmic::raid_level;
  static const std::vector<move_case> cases = {
      {"raid0_2_to_3_drives", L::raid0, {0, 1}, STRIP, L::raid0, {0, 1, 2}, STRIP,
       2 * MEMBER_BLOCKS, 3 * MEMBER_BLOCKS, 3, image_check::raid0_stripe},
      {"raid5_3_to_4_drives", L::raid5, {0, 1, 2}, STRIP, L::raid5, {0, 1, 2, 3}, STRIP,
       2 * MEMBER_BLOCKS, 3 * MEMBER_BLOCKS, 3, image_check::raid5_parity},
      {"raid5_strip_64k_to_128k", L::raid5, {0, 1, 2}, STRIP, L::raid5, {0, 1, 2}, 2 * STRIP,
       2 * MEMBER_BLOCKS, 2 * MEMBER_BLOCKS, 2, image_check::raid5_parity},
      {"raid1_2_drives_to_raid5_3_drives", L::raid1, {0, 1}, STRIP, L::raid5, {0, 1, 2}, STRIP,
       MEMBER_BLOCKS, 2 * MEMBER_BLOCKS, 2, image_check::raid5_parity},
  };
  return cases;
}

// Each move while the host writes and reads: the old range reads back as the model says, the
// images hold the new layout by the test's own model, and, for a volume that grew, the last
// 2,048 blocks of the grown part read as zeros.
TEST_F(expand_machine, each_move_keeps_the_hosts_data_while_the_host_writes) {
  start(true);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<u8> cap = sense_expand();
  EXPECT_EQ(zbytes::le32(cap.data()), 0x1Fu) << "expansion possible on the test board";
  u32 signature = 0xE0000000;
  for (const move_case& mc : move_cases()) {
    SCOPED_TRACE(mc.name);
    log_mark_ = klog_last_seq();
    ASSERT_EQ(set_config(plan_of(mc.from_level, mc.from_drives, mc.from_strip, ++signature)).status,
              CMD_SUCCESS);
    scsi_device* v = volume();
    ASSERT_NE(v, nullptr);
    const u64 old_blocks = mc.old_blocks, new_blocks = mc.new_blocks;
    {
      scsi_disk_capacity c{};
      ASSERT_EQ(scsi_disk_read_capacity(v, &c), 0);
      ASSERT_EQ(c.blocks, old_blocks);
    }
    volume_model m(std::max(old_blocks, new_blocks));
    std::mt19937 rng(54);
    // Data spread over the whole volume (every zone of it written), most of it left blank; the
    // blocks the last case left on the drives are written over or never read.
    u32 seed = signature << 8;
    for (u64 at = 0; at < old_blocks; at += 3001) {
      write(v, m, at, static_cast<u32>(std::min<u64>(200, old_blocks - at)), seed++);
      ASSERT_FALSE(HasFatalFailure());
    }
    for (u64 at = 200; at < old_blocks; at += 3001) {
      // The rest of the range as zeros, so that the model knows every block.
      const u32 n = static_cast<u32>(std::min<u64>(2801, old_blocks - at));
      std::vector<u8> zeros(u64{n} * 512, 0);
      ASSERT_EQ(ztest::volume_rw10(v, true, static_cast<u32>(at), zeros), 0);
    }

    // The host writes and reads across the old range from before the change until the last
    // window has moved; the writes it made while the unit was expanding are counted.
    std::atomic<bool> stop{false}, expanding{false};
    std::atomic<u32> during{0};
    std::thread host([&] {
      while (!stop.load()) {
        const u32 n = 1 + rng() % 300;
        const u64 at = rng() % (old_blocks - n);
        write(v, m, at, n, seed++);
        if (HasFailure()) return;
        // A write answered between the change's acceptance and the end of the move ran while
        // windows moved.
        if (expanding.load()) during.fetch_add(1);
        const u64 r = rng() % (old_blocks - 512);
        check(v, m, r, 512);
        if (HasFailure()) return;
        // A pause between requests leaves the controller idle ticks, in which the windows move
        // (a host that never pauses holds a move of the default priority off); once enough writes
        // ran beside the move, longer pauses let a slow (sanitized, loaded) machine end it.
        std::this_thread::sleep_for(std::chrono::microseconds(during.load() < 64 ? 500 : 5000));
      }
    });
    const answer changed =
        set_config(plan_of(mc.to_level, mc.to_drives, mc.to_strip, ++signature));
    bool ended = false;
    if (changed.status == CMD_SUCCESS) {
      expanding.store(true);
      ended = ztest::wait_for([&] { return unit_state() == STATE_OK; }, 600 * HZ);
    }
    expanding.store(false);
    stop.store(true);
    host.join();
    ASSERT_EQ(changed.status, CMD_SUCCESS);
    ASSERT_TRUE(ended) << "the move never ended";
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(during.load(), 0u) << "no host I/O while windows moved";
    EXPECT_TRUE(logged("Transformation of U00 ended (reason 0)"));

    v = volume();
    ASSERT_NE(v, nullptr);
    scsi_disk_capacity c{};
    ASSERT_EQ(scsi_disk_read_capacity(v, &c), 0);
    EXPECT_EQ(c.blocks, new_blocks);
    for (u64 at = 0; at < old_blocks; at += 2048) {
      check(v, m, at, static_cast<u32>(std::min<u64>(2048, old_blocks - at)));
      ASSERT_FALSE(HasFatalFailure());
    }
    // The grown part: its last 2,048 blocks are zeroed by the move (the rest holds whatever the
    // drives held there).
    if (new_blocks > old_blocks) check(v, m, new_blocks - 2048, 2048);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::vector<u8>> images;
    for (u32 d : mc.to_drives)
      images.push_back(ztest::read_image(image(d), 0, MEMBER_BLOCKS * 512));
    u64 wrong = 0;
    const u32 members = static_cast<u32>(mc.to_drives.size());
    for (u64 b = 0; b < old_blocks; ++b) {
      if (!m.seed[b]) continue;
      const auto [member, at] = mc.images == image_check::raid0_stripe
                                    ? raid0_place(b, members)
                                    : raid5_place(b, members, mc.to_strip);
      u8 want[512];
      fill_block(want, b, m.seed[b]);
      if (std::memcmp(images[member].data() + at * 512, want, 512) != 0) ++wrong;
    }
    if (mc.images == image_check::raid5_parity) {
      // The rows that hold the old range: every member block of them XORs to zero.
      const u64 rows_blocks = (old_blocks + mc.new_data_drives - 1) / mc.new_data_drives;
      for (u64 k = 0; k < rows_blocks; ++k) {
        u8 x[512] = {};
        for (const std::vector<u8>& img : images)
          for (u32 i = 0; i < 512; ++i) x[i] ^= img[k * 512 + i];
        for (u8 b : x)
          if (b) {
            ++wrong;
            break;
          }
      }
    }
    EXPECT_EQ(wrong, 0u) << "member blocks that do not hold the new layout";
    // The unit goes for the next case.
    ASSERT_EQ(send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, 0),
                   bmic::delete_buffer(++signature), false)
                  .status,
              CMD_SUCCESS);
    ztest::revalidate_volumes(host_, dev_);
  }
}

// The product board: no backed memory, so expansion is not possible; the data-moving change is
// refused with its reason and the volume keeps its layout.
TEST_F(expand_machine, the_product_board_refuses_a_change_that_moves_data) {
  start(false);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<u8> cap = sense_expand();
  ASSERT_EQ(cap.size(), EXPAND_REPLY);
  for (u32 i = 0; i < EXPAND_REPLY; ++i) EXPECT_EQ(cap[i], 0) << "byte " << i;
  ASSERT_EQ(set_config(raid0({0, 1}, 0xE0000011)).status, CMD_SUCCESS);
  log_mark_ = klog_last_seq();
  EXPECT_NE(set_config(raid0({0, 1, 2}, 0xE0000012)).status, CMD_SUCCESS);
  EXPECT_TRUE(logged("set_cfg: U00 is in use: a change that moves its data is not supported"));
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  scsi_disk_capacity c{};
  ASSERT_EQ(scsi_disk_read_capacity(v, &c), 0);
  EXPECT_EQ(c.blocks, 2 * MEMBER_BLOCKS);
  EXPECT_EQ(unit_state(), STATE_OK);
}

}  // namespace

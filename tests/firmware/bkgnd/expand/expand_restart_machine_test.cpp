// Capacity expansion across power losses and restarts, on the test board (backed cache memory
// kept in a file) with small file-backed SATA drives. The move is held in the middle of a window's
// write to its new place by a drive that never answers that write; the whole server then loses
// its power, the drive images and the backed memory are changed as a case needs, and the machine
// starts again on them. What the controller did is read from outside: the progress record's two
// copies in the backed memory (decoded here from its byte table), the drives' write logs, the
// drive images and the host's reads, all compared with the test's own models.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "backed_memory_snapshot.h"
#include "bmic_replies.h"
#include "config_buffer.h"
#include "emu/machine/backed_cache.h"
#include "emu/sata/sata_drive.h"
#include "interface/byteorder.h"
#include "kernel/log.h"
#include "kernel/scsi.h"
#include "served_machine.h"
#include "wait_for.h"
#include "write_cache_host.h"
#include "ztest.h"

namespace {

constexpr u64 DRIVE_BLOCKS = (64ull << 20) / 512;
constexpr u64 MEMBER_BLOCKS = DRIVE_BLOCKS - bmic::RESERVED_BLOCKS;
constexpr u32 STRIP = 128;
constexpr u32 BLOCK = 512;
constexpr u16 CMD_SUCCESS = 0;
constexpr u8 OP_SENSE_EXPAND = 0x59;
constexpr u32 EXPAND_REPLY = 116;
constexpr u8 STATE_OK = 0, STATE_FAILED = 1, STATE_EXPANDING = 10;
constexpr u32 UNIT_STATUS_BLOCKS_LEFT = 988;  // u64: blocks left to rebuild, expand or initialise
constexpr u8 UNIT_TABLE_FAILED = 2;  // the 0x59 reply's value for a FAILED unit
constexpr u32 SENSE_BYTES = 96;
constexpr u8 OP_ID_CTLR = 0x11;
constexpr u32 ID_CTLR_REPLY = 341, ID_CTLR_EXPANSION = 43;  // the expansion status byte
constexpr u8 STATE_NEEDS_EXPAND = 12;
constexpr u8 EXPAND_NOTHING_QUEUED = 0x01;
constexpr u8 SENSE_KEY_MEDIUM_ERROR = 0x03, ASC_UNRECOVERED_READ = 0x11;

// ---- the progress record, from its byte table -----------------------------------------------

constexpr u32 RECORD_BYTES = 104, RECORD_SUM = 0x12345678;
constexpr u32 FIRST_COPY_AT = 56, SECOND_COPY_AT = 160;  // in the cache configuration area
constexpr u64 NO_BUFFER = 0xFFFFFFFF;

struct progress {
  bool sum_ok = false;
  u8 unit = 0, direction = 0, running = 0, step = 0;
  u64 start = 0, end = 0;
  u32 size = 0;
  u64 left = 0;
  u32 window_rule = 0;
  u64 total = 0, first_start = 0, buffer = 0;
  u32 buffer_blocks = 0, absolute = 0, signature = 0, save_counter = 0;
};

progress decode_progress(const u8* r) {
  progress p;
  u32 sum = 0;
  for (u32 w = 0; w < RECORD_BYTES / 4; ++w) sum += zbytes::le32(r + 4 * w);
  p.sum_ok = sum == RECORD_SUM;
  p.unit = r[0];
  p.direction = r[1];
  p.running = r[2];
  p.step = r[3];
  p.start = zbytes::le64(r + 8);
  p.end = zbytes::le64(r + 16);
  p.size = zbytes::le32(r + 24);
  p.left = zbytes::le64(r + 32);
  p.window_rule = zbytes::le32(r + 40);
  p.total = zbytes::le64(r + 48);
  p.first_start = zbytes::le64(r + 56);
  p.buffer = zbytes::le64(r + 64);
  p.buffer_blocks = zbytes::le32(r + 72);
  p.absolute = zbytes::le32(r + 84);
  p.signature = zbytes::le32(r + 88);
  p.save_counter = zbytes::le32(r + 92);
  return p;
}

// ---- the test's models ------------------------------------------------------------------------

void fill_block(u8* out, u64 lba, u32 seed) {
  for (u32 w = 0; w < BLOCK / 4; ++w)
    zbytes::put_le32(out + 4 * w, static_cast<u32>(lba * 0x9E3779B1u) ^ (seed * 0x85EBCA77u) ^ w);
}

// The seed each block was last written with (0: never written, reads as zeros).
struct volume_model {
  std::vector<u32> seed;
  explicit volume_model(u64 blocks) : seed(blocks, 0) {}
  std::vector<u8> expect(u64 lba, u32 blocks) const {
    std::vector<u8> out(u64{blocks} * BLOCK, 0);
    for (u32 i = 0; i < blocks; ++i)
      if (const u32 s = seed[lba + i]) fill_block(out.data() + u64{i} * BLOCK, lba + i, s);
    return out;
  }
};

// A striped RAID 0 over `drives`: {member, block on the member}.
std::pair<u32, u64> raid0_place(u64 b, u32 drives) {
  const u64 strip = b / STRIP;
  return {static_cast<u32>(strip % drives), (strip / drives) * STRIP + b % STRIP};
}

// A RAID 5 over `drives`: row r keeps parity on member drives-1-(r mod drives), its data strips
// on the other members in ascending order.
std::pair<u32, u64> raid5_place(u64 b, u32 drives) {
  const u64 per_row = u64{drives - 1} * STRIP;
  const u64 row = b / per_row;
  const u32 d = static_cast<u32>(b % per_row / STRIP);
  const u32 parity = drives - 1 - static_cast<u32>(row % drives);
  return {d < parity ? d : d + 1, row * STRIP + b % STRIP};
}

struct window {
  u64 start, size;
  bool operator==(const window&) const = default;
};

// The windows of a move in the order they move: `rule` blocks each (the smallest whole number of
// new rows of at least 2,048 blocks), upward from block 0, or downward with the partial window at
// the end first.
std::vector<window> windows_of(u64 total, u64 rule, bool upward) {
  std::vector<window> out;
  if (rule >= total) return {{0, total}};
  if (upward) {
    for (u64 at = 0; at < total; at += rule) out.push_back({at, std::min(rule, total - at)});
    return out;
  }
  const u64 first = total % rule ? total % rule : rule;
  out.push_back({total - first, first});
  for (u64 at = total - first; at != 0;) {
    at -= rule;
    out.push_back({at, rule});
  }
  return out;
}

u64 window_rule(u64 new_row) { return (2048 + new_row - 1) / new_row * new_row; }

// ---- the machine ------------------------------------------------------------------------------

class expand_restart : public ztest::served_machine_test {
 protected:
  // The machine on the drives and backed memory of this test's folder; a first start waits until
  // the cache has laid its memory out (a restart may find it unusable).
  void start(const std::vector<std::string>& backup, bool first = true) {
    std::vector<std::string> lines;
    for (u32 d = 0; d < 3; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=64M wc=off image=d" +
                      std::to_string(d) + ".img serial=XPRDRV" + std::to_string(d));
    lines.push_back("cache = backed 512");
    for (const std::string& l : backup) lines.push_back(l);
    const u64 mark = klog_last_seq();
    boot_and_serve(lines, "EXPAND_RESTART_ECHO");
    if (HasFatalFailure() || !first) return;
    ASSERT_TRUE(klog_wait_for("Initializing cache: ", 60 * HZ, mark)) << "the cache laid out";
  }
  std::string memory_path() const { return dir_.path() + "/cache/backed.img"; }

  std::vector<u8> memory(u64 at, size_t bytes) const {
    return ztest::read_image(memory_path(), at, bytes);
  }
  progress copy_at(u32 at) const { return decode_progress(memory(at, RECORD_BYTES).data()); }

  answer set_config(const bmic::volume_plan& p) {
    return send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, 0),
                bmic::create_buffer(p), false);
  }
  u8 unit_state() {
    const answer s = send(bmic::cdb(bmic::OP_SENSE_UNIT_STATUS, true, 0, bmic::UNIT_STATUS_SIZE, 0),
                          std::vector<u8>(bmic::UNIT_STATUS_SIZE, 0), true);
    bmic::unit_config c;
    if (!bmic::decode_unit_status(s.data, &c)) return 0xFF;
    return c.state;
  }
  scsi_device* volume() {
    ztest::revalidate_volumes(host_, dev_);
    return ztest::first_disk(host_);
  }

  // A read or write of the volume: 0, or the mid-layer's result (the sense data in `sense`).
  static int rw(scsi_device* v, bool write, u64 lba, std::vector<u8>& buf, u8* sense_out = nullptr) {
    const u32 blocks = static_cast<u32>(buf.size() / BLOCK);
    u8 cdb[16] = {static_cast<u8>(write ? 0x8A : 0x88)};
    zbytes::put_be64(cdb + 2, lba);
    zbytes::put_be32(cdb + 10, blocks);
    scatterlist sg{};
    sg_set_buf(&sg, buf.data(), static_cast<u32>(buf.size()));
    u8 sense[SENSE_BYTES] = {};
    const int r = scsi_execute(v, cdb, 16, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &sg, 1,
                               static_cast<u32>(buf.size()), sense, nullptr,
                               SCSI_DEFAULT_TIMEOUT_TICKS, 0);
    if (sense_out) std::memcpy(sense_out, sense, SENSE_BYTES);
    return r;
  }

  // Every block of [0, blocks) written with its own seed, in the model.
  void write_all(scsi_device* v, volume_model& m, u64 blocks, u32 seed) {
    constexpr u32 CHUNK = 1024;
    for (u64 at = 0; at < blocks; at += CHUNK) {
      const u32 n = static_cast<u32>(std::min<u64>(CHUNK, blocks - at));
      std::vector<u8> data(u64{n} * BLOCK);
      for (u32 i = 0; i < n; ++i) fill_block(data.data() + u64{i} * BLOCK, at + i, seed + static_cast<u32>(at / CHUNK));
      ASSERT_EQ(rw(v, true, at, data), 0) << "write " << at;
      for (u32 i = 0; i < n; ++i) m.seed[at + i] = seed + static_cast<u32>(at / CHUNK);
    }
  }
  // Every block of [0, blocks) reads back as the model says.
  void check_all(scsi_device* v, const volume_model& m, u64 blocks) { check_range(v, m, 0, blocks); }
  void check_range(scsi_device* v, const volume_model& m, u64 from, u64 to) {
    constexpr u32 CHUNK = 2048;
    for (u64 at = from; at < to; at += CHUNK) {
      const u32 n = static_cast<u32>(std::min<u64>(CHUNK, to - at));
      std::vector<u8> got(u64{n} * BLOCK, 0xEE);
      ASSERT_EQ(rw(v, false, at, got), 0) << "read " << at;
      const std::vector<u8> want = m.expect(at, n);
      for (u32 i = 0; i < n; ++i)
        ASSERT_EQ(std::memcmp(got.data() + u64{i} * BLOCK, want.data() + u64{i} * BLOCK, BLOCK), 0)
            << "block " << at + i << " differs";
    }
  }
  // The blocks on the images where `place` puts them; the count that differ from the model.
  template <typename Place>
  u64 misplaced(const volume_model& m, u64 blocks, u32 drives, Place place) const {
    std::vector<std::vector<u8>> images;
    for (u32 d = 0; d < drives; ++d)
      images.push_back(ztest::read_image(image(d), 0, MEMBER_BLOCKS * BLOCK));
    u64 wrong = 0;
    for (u64 b = 0; b < blocks; ++b) {
      const auto [member, at] = place(b);
      std::vector<u8> want = m.expect(b, 1);
      if (std::memcmp(images[member].data() + at * BLOCK, want.data(), BLOCK) != 0) ++wrong;
    }
    return wrong;
  }

  // The whole server loses its power and the machine is gone. Memory that backup power keeps
  // (`kept`) is left as it was at the loss: it is taken before the cut, since the emulated
  // firmware runs on for a moment after it (a real one stops with the power) and would note the
  // drives' loss. Memory that nothing keeps is what the loss scrambled.
  void lose_power(bool kept) {
    ztest::memory_snapshot at_loss;
    if (kept) {
      ASSERT_TRUE(at_loss.take(memory_path()));
    }
    std::string out;
    ASSERT_EQ(emu::machine_power_loss(*machine_, &out), 0) << out;
    stop();
    if (kept) {
      ASSERT_TRUE(at_loss.put_back(memory_path()));
    }
  }

  // Bytes written straight into a stopped machine's image.
  static void put_bytes(const std::string& path, u64 at, const std::vector<u8>& bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    ::close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << path;
  }

  // Drive 2 holds one strip of each new row: window `held`'s strips on it lie in {first, count}.
  static std::pair<u64, u64> on_new_drive(u32 held) {
    const window w = up_windows()[held];
    u64 first = ~0ull, last = 0;
    for (u64 b = w.start; b < w.start + w.size; ++b) {
      const auto [member, at] = raid0_place(b, 3);
      if (member != 2) continue;
      first = std::min(first, at);
      last = std::max(last, at);
    }
    return {first, last - first + 1};
  }

  // Host reads of [from, to), then writes of every block of it with its own seed, in the model.
  void read_and_write(scsi_device* v, u64 from, u64 to, u32 seed) {
    constexpr u32 CHUNK = 1024;
    for (u64 at = from; at < to; at += CHUNK) {
      const u32 n = static_cast<u32>(std::min<u64>(CHUNK, to - at));
      std::vector<u8> data(u64{n} * BLOCK);
      ASSERT_EQ(rw(v, false, at, data), 0) << "read " << at;
      for (u32 i = 0; i < n; ++i) fill_block(data.data() + u64{i} * BLOCK, at + i, seed);
      ASSERT_EQ(rw(v, true, at, data), 0) << "write " << at;
      for (u32 i = 0; i < n; ++i) model_.seed[at + i] = seed;
    }
  }

  // A RAID 0 of drives 0 and 1, every block written, grown onto drive 2; the move held in the
  // write of window `held` to its new place (drive 2 never answers it), then the power lost.
  // The progress record at the loss is `at_loss`.
  void lose_power_in_a_windows_write(const std::vector<std::string>& backup, bool kept, u32 held,
                                     progress* at_loss) {
    start(backup);
    if (HasFatalFailure()) return;
    ASSERT_EQ(set_config(plan(bmic::raid_level::raid0, {0, 1}, 0, 0xE5000001)).status, CMD_SUCCESS);
    // The backed memory given to the write cache, as an administrator sets it: the cache's
    // configuration area then names this board and its layout.
    ASSERT_EQ(ztest::host_set_write_cache(dev_), 0) << "set cache configuration";
    scsi_device* v = volume();
    ASSERT_NE(v, nullptr);
    write_all(v, model_, OLD_BLOCKS, 100);
    if (HasFatalFailure()) return;
    const window w = up_windows()[held];
    const auto [first, count] = on_new_drive(held);
    emu::sata_fault_rule hang;
    hang.kind = emu::sata_fault_kind::hang;
    hang.lba_first = first;
    hang.lba_count = count;
    emu::sata_drive_add_fault(drive(2), hang);
    ASSERT_EQ(set_config(plan(bmic::raid_level::raid0, {0, 1, 2}, 0, 0xE5000002)).status,
              CMD_SUCCESS);
    ASSERT_TRUE(ztest::wait_for(
        [&] {
          if (emu::sata_drive_rule_hits(drive(2), 0) == 0) return false;
          const progress p = copy_at(FIRST_COPY_AT);
          return p.sum_ok && p.start == w.start && p.step == 1;
        },
        300 * HZ))
        << "the move never reached the write of window " << held;
    *at_loss = copy_at(FIRST_COPY_AT);
    {
      // The unit status the host senses: EXPANDING, with the blocks the move has still to move
      // (every window below the held one has moved).
      const answer st = send(bmic::cdb(bmic::OP_SENSE_UNIT_STATUS, true, 0, bmic::UNIT_STATUS_SIZE, 0),
                             std::vector<u8>(bmic::UNIT_STATUS_SIZE, 0), true);
      ASSERT_GE(st.data.size(), UNIT_STATUS_BLOCKS_LEFT + 8);
      EXPECT_EQ(st.data[0], STATE_EXPANDING);
      EXPECT_EQ(zbytes::le64(st.data.data() + UNIT_STATUS_BLOCKS_LEFT), OLD_BLOCKS - w.start);
    }
    // The window sits in the borrowed memory as the old layout held it.
    if (at_loss->buffer != NO_BUFFER && at_loss->buffer_blocks >= w.size) {
      const std::vector<u8> staged = memory(at_loss->buffer, w.size * BLOCK);
      EXPECT_TRUE(staged == model_.expect(w.start, static_cast<u32>(w.size)))
          << "the borrowed memory does not hold window " << held;
    } else {
      ADD_FAILURE() << "no borrowed memory in the record";
    }
    lose_power(kept);
  }

  static bmic::volume_plan plan(bmic::raid_level level, std::vector<u32> drives, u64 blocks,
                                u32 signature) {
    bmic::volume_plan p;
    p.level = level;
    p.drives = std::move(drives);
    p.strip_blocks = STRIP;
    p.blocks = blocks;
    p.signature = signature;
    p.configured_drives = 3;
    return p;
  }

  // The grown RAID 0: its old size and the windows it moves in (upward: three data strips a
  // row for two).
  static constexpr u64 OLD_BLOCKS = 2 * MEMBER_BLOCKS, NEW_BLOCKS = 3 * MEMBER_BLOCKS;
  static std::vector<window> up_windows() {
    return windows_of(OLD_BLOCKS, window_rule(3 * STRIP), true);
  }

  // After a restart that must not serve the moved data: the unit is held FAILED, the capability
  // reply says so, and no host read of a moved or an unmoved window returns data.
  void expect_held_failed(u64 mark) {
    EXPECT_TRUE(ztest::wait_for([&] { return unit_state() == STATE_FAILED; }, 120 * HZ))
        << "the unit is not FAILED after the restart";
    EXPECT_TRUE(klog_contains("Transformation of U00 ended \\(reason 2\\)", mark));
    const answer cap = send(bmic::cdb(OP_SENSE_EXPAND, true, 0, EXPAND_REPLY, 0),
                            std::vector<u8>(EXPAND_REPLY, 0), true);
    ASSERT_EQ(cap.data.size(), EXPAND_REPLY);
    EXPECT_EQ(cap.data[8], UNIT_TABLE_FAILED);
    EXPECT_EQ(cap.data[52], UNIT_TABLE_FAILED);
    // The host still sees the unit (or none): any read it makes fails.
    ztest::revalidate_volumes(host_, dev_);
    if (scsi_device* v = ztest::first_disk(host_)) {
      for (u64 lba : {u64{0}, up_windows()[3].start, OLD_BLOCKS - 2048}) {
        std::vector<u8> got(2048 * BLOCK, 0);
        EXPECT_NE(rw(v, false, lba, got), 0) << "a read at " << lba << " of the held unit succeeded";
      }
    }
  }

  volume_model model_{NEW_BLOCKS};
};

// A move whose windows go downward (a RAID 0 of three drives to a RAID 5 of the same three: two
// data strips a row for three, so a block's new place lies past its old one) begins with the
// partial window at the end and moves each window below the last; every block then reads back
// as written and lies where the RAID 5 layout puts it.
TEST_F(expand_restart, a_downward_move_goes_window_by_window_from_the_end) {
  start({"backup_power = charged"});
  ASSERT_FALSE(HasFatalFailure());
  constexpr u64 OLD = 30 * 3 * STRIP;  // 11,520 blocks: 30 rows of the old layout
  ASSERT_EQ(set_config(plan(bmic::raid_level::raid0, {0, 1, 2}, OLD, 0xE5000011)).status,
            CMD_SUCCESS);
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  {
    scsi_disk_capacity c{};
    ASSERT_EQ(scsi_disk_read_capacity(v, &c), 0);
    ASSERT_EQ(c.blocks, OLD);
  }
  write_all(v, model_, OLD, 300);
  ASSERT_FALSE(HasFatalFailure());
  for (u32 d = 0; d < 3; ++d) emu::sata_drive_log_writes(drive(d), true);
  const u64 mark = klog_last_seq();
  ASSERT_EQ(set_config(plan(bmic::raid_level::raid5, {0, 1, 2}, 0, 0xE5000012)).status,
            CMD_SUCCESS);
  ASSERT_TRUE(ztest::wait_for([&] { return unit_state() == STATE_OK; }, 300 * HZ))
      << "the move never ended";
  EXPECT_TRUE(klog_contains("Transformation of U00 ended \\(reason 0\\)", mark));

  // The windows as the drives saw them: each window is written in ascending pieces, and a
  // window lower down starts a new run. On drive 0 a RAID 5 row of 256 blocks is 128 blocks.
  const std::vector<window> want = windows_of(OLD, window_rule(2 * STRIP), false);
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(want.front(), (window{10240, 1280}));
  std::vector<window> runs;
  for (const emu::sata_write_entry& e : emu::sata_drive_write_log(drive(0))) {
    if (e.lba >= MEMBER_BLOCKS) continue;  // the configuration's saves
    if (!runs.empty() && runs.back().start + runs.back().size == e.lba)
      runs.back().size += e.sectors;
    else
      runs.push_back({e.lba, e.sectors});
  }
  ASSERT_GE(runs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(runs[i], (window{want[i].start / 2, want[i].size / 2})) << "window " << i;
  // The last window's progress went to both copies, the move ended.
  for (u32 at : {FIRST_COPY_AT, SECOND_COPY_AT}) {
    const progress p = copy_at(at);
    EXPECT_TRUE(p.sum_ok) << "copy at " << at;
    EXPECT_EQ(p.running, 0) << "copy at " << at;
    EXPECT_EQ(p.left, 0u) << "copy at " << at;
    EXPECT_EQ(p.first_start, 10240u) << "copy at " << at;
    EXPECT_EQ(p.total, OLD) << "copy at " << at;
    EXPECT_EQ(p.direction, 0) << "copy at " << at;
  }

  v = volume();
  ASSERT_NE(v, nullptr);
  check_all(v, model_, OLD);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(misplaced(model_, OLD, 3, [](u64 b) { return raid5_place(b, 3); }), 0u);
}

// The power fails while a window is written to its new place: the progress record (both copies)
// says the window sits in the borrowed memory (step 1). The old places of that window are then
// spoiled on the images: the restart writes the window again from the borrowed memory, reads
// none of it from the old layout, finishes the move, and every block reads back as written and
// lies where the grown RAID 0 puts it.
TEST_F(expand_restart, a_power_loss_in_a_windows_write_rewrites_it_from_the_borrowed_memory) {
  constexpr u32 HELD = 3;
  progress p;
  lose_power_in_a_windows_write({"backup_power = charged"}, true, HELD, &p);
  ASSERT_FALSE(HasFatalFailure());
  const window w = up_windows()[HELD];
  EXPECT_TRUE(p.sum_ok);
  EXPECT_EQ(p.unit, 0);
  EXPECT_EQ(p.direction, 1);
  EXPECT_EQ(p.running, 1);
  EXPECT_EQ(p.step, 1);
  EXPECT_EQ(p.start, w.start);
  EXPECT_EQ(p.size, w.size);
  EXPECT_EQ(p.end, w.start + w.size - 1);
  EXPECT_EQ(p.window_rule, window_rule(3 * STRIP));
  EXPECT_EQ(p.total, OLD_BLOCKS);
  EXPECT_EQ(p.left, OLD_BLOCKS - HELD * w.size);
  EXPECT_EQ(p.first_start, 0u);
  EXPECT_EQ(p.absolute, 0u);
  {
    const std::vector<u8> both = memory(FIRST_COPY_AT, SECOND_COPY_AT - FIRST_COPY_AT + RECORD_BYTES);
    EXPECT_TRUE(std::equal(both.begin(), both.begin() + RECORD_BYTES,
                           both.begin() + (SECOND_COPY_AT - FIRST_COPY_AT)))
        << "the two copies differ";
  }

  // The window's old places: nothing of them may be read again.
  std::vector<u8> spoiled(BLOCK, 0xA5);
  for (u64 b = w.start; b < w.start + w.size; ++b) {
    const auto [member, at] = raid0_place(b, 2);
    put_bytes(image(member), at * BLOCK, spoiled);
    ASSERT_FALSE(HasFatalFailure());
  }

  const u64 mark = klog_last_seq();
  start({"backup_power = charged"}, false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ztest::wait_for([&] { return unit_state() == STATE_OK; }, 300 * HZ))
      << "the move never ended after the restart";
  EXPECT_TRUE(klog_contains("Transformation of U00 ended \\(reason 0\\)", mark));
  EXPECT_FALSE(klog_contains("Transformation of U00 started", mark)) << "the move began again";
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  {
    scsi_disk_capacity c{};
    ASSERT_EQ(scsi_disk_read_capacity(v, &c), 0);
    EXPECT_EQ(c.blocks, NEW_BLOCKS);
  }
  check_all(v, model_, OLD_BLOCKS);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(misplaced(model_, OLD_BLOCKS, 3, [](u64 b) { return raid0_place(b, 3); }), 0u);
}

// The borrowed memory holds the only copy of the window while the move waits to resume: host
// reads and writes to every block outside the window, issued as soon as the restarted machine
// serves and while the window's rewrite is held on the new drive, never land in it; every block
// then reads back right and lies where the grown layout puts it.
TEST_F(expand_restart, host_requests_after_a_restart_leave_the_preserved_window_alone) {
  constexpr u32 HELD = 3;
  progress p;
  lose_power_in_a_windows_write({"backup_power = charged"}, true, HELD, &p);
  ASSERT_FALSE(HasFatalFailure());
  const window w = up_windows()[HELD];
  std::vector<u8> spoiled(BLOCK, 0xA5);
  for (u64 b = w.start; b < w.start + w.size; ++b) {
    const auto [member, at] = raid0_place(b, 2);
    put_bytes(image(member), at * BLOCK, spoiled);
    ASSERT_FALSE(HasFatalFailure());
  }
  const auto [first, count] = on_new_drive(HELD);
  const u64 mark = klog_last_seq();
  start({"backup_power = charged", "fault = 0:2 slow lba=" + std::to_string(first) + "+" +
                                       std::to_string(count) + " delay=2000 once"},
        false);
  ASSERT_FALSE(HasFatalFailure());
  scsi_device* v = nullptr;
  ASSERT_TRUE(ztest::wait_for([&] { return (v = volume()) != nullptr; }, 120 * HZ));
  EXPECT_EQ(unit_state(), STATE_EXPANDING);
  read_and_write(v, 0, w.start, 500);
  ASSERT_FALSE(HasFatalFailure());
  read_and_write(v, w.start + w.size, OLD_BLOCKS, 501);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(emu::sata_drive_rule_hits(drive(2), 0), 1u) << "the window's rewrite was never held";
  ASSERT_TRUE(ztest::wait_for([&] { return unit_state() == STATE_OK; }, 300 * HZ))
      << "the move never ended after the restart";
  EXPECT_TRUE(klog_contains("Transformation of U00 ended \\(reason 0\\)", mark));
  v = volume();
  ASSERT_NE(v, nullptr);
  check_all(v, model_, OLD_BLOCKS);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(misplaced(model_, OLD_BLOCKS, 3, [](u64 b) { return raid0_place(b, 3); }), 0u);
}

// One block of the old layout cannot be read. The move lists it, writes the window with zeros in
// its place and marks the new place bad on the drive, so that the block reads as a medium error
// where it now lies and every other block reads right; when the drive does not take the marking
// (the block would read back as zeros), the move stops and the unit is held FAILED.
struct unreadable_case {
  const char* name;
  bool marking_taken;
};

class expand_unreadable : public expand_restart,
                          public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(expand_unreadable, an_unreadable_block_is_marked_bad_at_its_new_place) {
  start({"backup_power = charged"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(set_config(plan(bmic::raid_level::raid0, {0, 1}, 0, 0xE5000001)).status, CMD_SUCCESS);
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  write_all(v, model_, OLD_BLOCKS, 300);
  ASSERT_FALSE(HasFatalFailure());
  const u64 bad = up_windows()[2].start + 5 * STRIP + 17;
  const auto [old_member, old_at] = raid0_place(bad, 2);
  const auto [new_member, new_at] = raid0_place(bad, 3);
  emu::sata_drive_mark_unreadable(drive(old_member), old_at, 1);
  if (!GetParam().marking_taken) emu::sata_drive_set_honours_write_uncorrectable(drive(new_member), false);
  ASSERT_EQ(ztest::host_set_write_cache(dev_), 0) << "set cache configuration";
  const u64 mark = klog_last_seq();
  ASSERT_EQ(set_config(plan(bmic::raid_level::raid0, {0, 1, 2}, 0, 0xE5000002)).status,
            CMD_SUCCESS);
  char lba[32];
  std::snprintf(lba, sizeof lba, "0x%llX", static_cast<unsigned long long>(bad));
  ASSERT_TRUE(klog_wait_for(std::string("Expansion encountered URE on U00 LBA=") + lba, 300 * HZ,
                            mark));
  if (!GetParam().marking_taken) {
    EXPECT_TRUE(ztest::wait_for([&] { return unit_state() == STATE_FAILED; }, 300 * HZ))
        << "the move went on over a block it could not mark";
    EXPECT_TRUE(klog_contains("Transformation of U00 ended \\(reason 3\\)", mark));
    return;
  }
  ASSERT_TRUE(ztest::wait_for([&] { return unit_state() == STATE_OK; }, 300 * HZ))
      << "the move never ended";
  EXPECT_TRUE(klog_contains("Transformation of U00 ended \\(reason 0\\)", mark));
  EXPECT_TRUE(emu::sata_drive_unreadable(drive(new_member), new_at))
      << "the new place of the block is not marked on its drive";
  v = volume();
  ASSERT_NE(v, nullptr);
  std::vector<u8> one(BLOCK, 0xEE);
  u8 sense[SENSE_BYTES] = {};
  EXPECT_NE(rw(v, false, bad, one, sense), 0) << "the lost block read as data";
  EXPECT_EQ(sense[2] & 0x0F, SENSE_KEY_MEDIUM_ERROR);
  EXPECT_EQ(sense[12], ASC_UNRECOVERED_READ);
  check_range(v, model_, 0, bad);
  ASSERT_FALSE(HasFatalFailure());
  check_range(v, model_, bad + 1, OLD_BLOCKS);
  ASSERT_FALSE(HasFatalFailure());
  // On the images only the lost block differs from the model (its place holds no data).
  EXPECT_EQ(misplaced(model_, OLD_BLOCKS, 3, [](u64 b) { return raid0_place(b, 3); }), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, expand_unreadable,
    ::testing::Values(unreadable_case{"marked", true}, unreadable_case{"marking_refused", false}),
    [](const ::testing::TestParamInfo<unreadable_case>& i) { return std::string(i.param.name); });

// The board preserves cache data, but its cache is not fit to hold a window: a queued move does
// not start (the unit stays waiting for it, its data where it was), and the identify reply's
// expansion status names why.
struct refusal_case {
  const char* name;
  std::vector<std::string> backup;
  bool cache_set;  // the write cache takes its configuration on this board
  u8 code;         // the bits the condition sets (another condition it brings may add its own)
};

class expand_refused : public expand_restart, public ::testing::WithParamInterface<refusal_case> {
 protected:
  u8 expansion_status() {
    const answer a = send(bmic::cdb(OP_ID_CTLR, true, 0, ID_CTLR_REPLY, 0),
                          std::vector<u8>(ID_CTLR_REPLY, 0), true);
    return a.data.size() > ID_CTLR_EXPANSION ? a.data[ID_CTLR_EXPANSION] : 0xFF;
  }
};

TEST_P(expand_refused, a_cache_unfit_for_the_window_keeps_the_move_from_starting) {
  start(GetParam().backup);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(set_config(plan(bmic::raid_level::raid0, {0, 1}, 0, 0xE5000001)).status, CMD_SUCCESS);
  if (GetParam().cache_set) {
    ASSERT_EQ(ztest::host_set_write_cache(dev_), 0) << "set cache configuration";
  }
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  write_all(v, model_, 4096, 700);
  ASSERT_FALSE(HasFatalFailure());
  const u64 mark = klog_last_seq();
  ASSERT_EQ(set_config(plan(bmic::raid_level::raid0, {0, 1, 2}, 0, 0xE5000002)).status,
            CMD_SUCCESS);
  u8 seen = 0;
  const u8 want = GetParam().code;
  EXPECT_TRUE(
      ztest::wait_for([&] { return ((seen = expansion_status()) & want) == want; }, 60 * HZ))
      << "expansion status 0x" << std::hex << u32{seen};
  EXPECT_EQ(seen & EXPAND_NOTHING_QUEUED, 0) << "the move is not queued";
  EXPECT_FALSE(ztest::wait_for([&] { return unit_state() != STATE_NEEDS_EXPAND; }, 5 * HZ))
      << "the unit left its wait for the move: state " << u32{unit_state()};
  EXPECT_FALSE(klog_contains("Transformation of U00 started", mark));
  check_all(v, model_, 4096);
}

INSTANTIATE_TEST_SUITE_P(
    cases, expand_refused,
    ::testing::Values(
        refusal_case{
            "backup_error", {"backup_power = charged", "backup_fault = backup"}, true, 0x08},
        refusal_case{
            "restore_error", {"backup_power = charged", "backup_fault = restore"}, true, 0x08},
        refusal_case{
            "backup_hardware_error", {"backup_power = charged", "backup_fault = hw"}, true, 0x08},
        refusal_case{
            "not_charged", {"backup_power = charged", "backup_fault = charge"}, true, 0x20},
        refusal_case{"backup_status_unreadable",
                     {"backup_power = charged", "backup_fault = unreadable"},
                     false,
                     0x40},
        refusal_case{"no_backup_power", {"backup_power = absent"}, false, 0x40}),
    [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// Both copies of the progress record spoiled while the power was off: nothing says where the
// move stood, so the unit is held FAILED (reason 2) and serves no block.
TEST_F(expand_restart, both_progress_copies_bad_hold_the_unit_failed) {
  progress p;
  lose_power_in_a_windows_write({"backup_power = charged"}, true, 3, &p);
  ASSERT_FALSE(HasFatalFailure());
  for (u32 at : {FIRST_COPY_AT + 8, SECOND_COPY_AT + 32}) {
    std::vector<u8> b = memory(at, 1);
    b[0] ^= 0x40;
    put_bytes(memory_path(), at, b);
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_FALSE(copy_at(FIRST_COPY_AT).sum_ok);
  EXPECT_FALSE(copy_at(SECOND_COPY_AT).sum_ok);
  const u64 mark = klog_last_seq();
  start({"backup_power = charged"}, false);
  ASSERT_FALSE(HasFatalFailure());
  expect_held_failed(mark);
}

// The backup power runs out while it bridges the loss (or is gone at the next start): the
// borrowed memory and the record are lost, so the unit is held FAILED (reason 2) and the host
// reads none of the old layout's data over the windows that had moved.
struct lost_memory_case {
  const char* name;
  std::vector<std::string> after;
};

class expand_restart_lost : public expand_restart,
                            public ::testing::WithParamInterface<lost_memory_case> {};

TEST_P(expand_restart_lost, a_restart_without_the_borrowed_memory_holds_the_unit_failed) {
  progress p;
  lose_power_in_a_windows_write({"backup_power = charged", "backup_fault = depleted"}, false, 3,
                                &p);
  ASSERT_FALSE(HasFatalFailure());
  const u64 mark = klog_last_seq();
  start(GetParam().after, false);
  ASSERT_FALSE(HasFatalFailure());
  expect_held_failed(mark);
}

INSTANTIATE_TEST_SUITE_P(
    cases, expand_restart_lost,
    ::testing::Values(lost_memory_case{"left_on_but_run_out", {"backup_power = left-on"}},
                      lost_memory_case{"no_backup_source", {"backup_power = absent"}}),
    [](const ::testing::TestParamInfo<lost_memory_case>& i) { return std::string(i.param.name); });

}  // namespace

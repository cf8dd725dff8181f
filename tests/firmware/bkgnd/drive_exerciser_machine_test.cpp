// The drive exerciser the host's locate command starts, on a booted machine with a configuration:
// the seek patterns verify the blocks the pattern rules name (seen as hits of counting fault
// rules in the drive models, one per candidate block), and the read-and-rewrite leaves every
// block of the volume as the host wrote it. The exerciser stops with the locate.
#include <algorithm>
#include <string>
#include <vector>

#include "emu/sata/sata_drive.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "volume_io_fixture.h"

namespace {

constexpr u8 BLINK = 0x16;
constexpr u8 SEEK_FULL = 0x02, SEEK_THIRDS = 0x04, REWRITE = 0x08;
constexpr u64 DRIVE_BLOCKS = (1ull << 30) / BLOCK;
constexpr u64 ticks(u64 t) { return t * HZ / 100; }

// The test's model of the seek patterns. One cycle walks the drives in order with a direction
// counter 0..5 that advances per drive; full stroke takes the last block on an odd direction and
// block 0 on an even one, the thirds pattern walks 0, n/3, 2(n/3), n-1, 2(n/3), n/3. After the
// walk the counter becomes 1 if it is 0 and 0 otherwise. Answers the blocks each drive is sent.
std::vector<std::vector<u64>> seek_model(const std::vector<u8>& selections, u64 n, u32 cycles) {
  std::vector<std::vector<u64>> out(selections.size());
  u32 dir = 0;
  const u64 t = n / 3;
  const u64 walk[6] = {0, t, 2 * t, n - 1, 2 * t, t};
  for (u32 c = 0; c < cycles; ++c) {
    for (size_t d = 0; d < selections.size(); ++d) {
      const u8 s = selections[d];
      if (!(s & (SEEK_FULL | SEEK_THIRDS))) continue;
      out[d].push_back(s & SEEK_FULL ? (dir & 1 ? n - 1 : 0) : walk[dir]);
      dir = (dir + 1) % 6;
    }
    dir = dir == 0 ? 1 : 0;
  }
  return out;
}

class drive_exerciser : public volume_io {
 protected:
  // A mirror over drives 0 and 1 that spans `per_drive` blocks of each from DATA_OFFSET.
  void start_mirror(u64 per_drive = PER_DRIVE) {
    start(2);
    if (HasFatalFailure()) return;
    record rec;
    rec.add({0, 2, FT_RAID1, {0, 1}, 1, 128, DATA_OFFSET, per_drive, per_drive});
    install(rec);
    if (HasFatalFailure()) return;
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
  }
  void locate(u32 tenths, const std::vector<u8>& bytes) {
    std::vector<u8> b(276, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<u8>(tenths >> (8 * i));
    for (size_t d = 0; d < bytes.size(); ++d) b[8 + d] = bytes[d];
    const std::vector<u8> cdb = {CISS_OP_BMIC_WRITE, 0, 0, 0, 0, 0, BLINK, 0x01, 0x14, 0};
    const ztest::passthru_answer a = ztest::passthru(dev_, {}, cdb, CISS_XFER_WRITE, b);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.command_status, 0);
  }
  u64 drive_writes(u32 port) {
    const emu::sata_drive_counters c = emu::sata_drive_get_counters(drive(port));
    u64 n = 0;
    for (u8 op : {hw::ATA_CMD_WRITE_FPDMA_QUEUED, hw::ATA_CMD_WRITE_DMA_EXT, hw::ATA_CMD_WRITE_DMA,
                  hw::ATA_CMD_WRITE_SECTORS_EXT, hw::ATA_CMD_WRITE_SECTORS})
      n += c.by_opcode[op];
    return n;
  }
  emu::sata_drive* drive(u32 port) { return emu::machine_sata_drive(*machine_, 0, port); }
  // A rule that only counts the verifies of one block (it slows them by a microsecond).
  size_t count_verifies(u32 port, u64 block) {
    emu::sata_fault_rule r;
    std::string err;
    EXPECT_TRUE(
        emu::sata_parse_fault("slow us=1 op=0x42 lba=" + std::to_string(block) + "+1", &r, &err))
        << err;
    emu::sata_drive_add_fault(drive(port), r);
    return rules_[port]++;
  }

  scsi_device* v_ = nullptr;
  size_t rules_[2] = {};
};

TEST_F(drive_exerciser, seek_patterns_verify_the_blocks_their_rules_name) {
  start_mirror();
  if (HasFatalFailure()) return;
  {
    mrv_guard g;
    ASSERT_EQ(drive_params[0].blocks, DRIVE_BLOCKS);
  }
  const u64 n = DRIVE_BLOCKS, t = n / 3;
  const std::vector<u64> candidates = {0, t, 2 * t, n - 1};
  struct seek_case {
    const char* what;
    std::vector<u8> selections;
  };
  const seek_case cases[] = {
      {"full stroke on both", {SEEK_FULL, SEEK_FULL}},
      {"thirds on both", {SEEK_THIRDS, SEEK_THIRDS}},
      {"thirds, then full stroke", {SEEK_THIRDS, SEEK_FULL}},
  };
  for (const seek_case& c : cases) {
    for (u32 p = 0; p < 2; ++p) emu::sata_drive_clear_faults(drive(p));
    rules_[0] = rules_[1] = 0;
    std::vector<std::vector<size_t>> rule(2);
    for (u32 p = 0; p < 2; ++p)
      for (u64 b : candidates) rule[p].push_back(count_verifies(p, b));
    locate(6000, c.selections);
    ASSERT_TRUE(ztest::wait_for(
        [&] {
          return emu::sata_drive_rule_hits(drive(1), rule[1][0]) +
                     emu::sata_drive_rule_hits(drive(1), rule[1][1]) +
                     emu::sata_drive_rule_hits(drive(1), rule[1][3]) >=
                 20;
        },
        ticks(6000)))
        << c.what;
    locate(0, {});
    // A cycle under way when the locate ended still finishes.
    (void)ztest::wait_for([] { return false; }, ticks(50));
    // The blocks the model sends each drive over enough cycles to repeat its pattern.
    const std::vector<std::vector<u64>> sent = seek_model(c.selections, n, 12);
    for (u32 p = 0; p < 2; ++p) {
      for (size_t k = 0; k < candidates.size(); ++k) {
        const bool expected =
            std::find(sent[p].begin(), sent[p].end(), candidates[k]) != sent[p].end();
        const u64 hits = emu::sata_drive_rule_hits(drive(p), rule[p][k]);
        EXPECT_EQ(hits > 0, expected) << c.what << ": drive " << p << " block " << candidates[k]
                                      << " verified " << hits << " times";
      }
    }
  }
  for (u32 p = 0; p < 2; ++p) emu::sata_drive_clear_faults(drive(p));
}

// Read and rewrite on both members of a mirror for a while: the volume reads back as written and
// both members stay in it. The mirror spans nearly the whole drives, so that almost every random
// block of a cycle falls into it.
TEST_F(drive_exerciser, read_and_rewrite_keeps_the_volume_as_written) {
  start_mirror(DRIVE_BLOCKS - 2 * DATA_OFFSET);
  if (HasFatalFailure()) return;
  const u32 blocks = 4096;
  std::vector<u8> data = pattern(0, blocks, 77);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, 0, blocks, data, sense), 0);
  const u64 reads = drive_reads(0), writes = drive_writes(0);
  locate(6000, {REWRITE, REWRITE});
  ASSERT_TRUE(ztest::wait_for_on_both_clocks(
      [&] { return drive_reads(0) >= reads + 8 && drive_writes(0) >= writes + 8; }, ticks(6000),
      std::chrono::seconds(60)));
  locate(0, {});
  (void)ztest::wait_for([] { return false; }, ticks(50));
  std::vector<u8> back(data.size(), 0);
  ASSERT_EQ(rw(v_, false, 0, blocks, back, sense), 0);
  EXPECT_EQ(back, data);
  for (u32 p = 0; p < 2; ++p) {
    mrv_guard g;
    EXPECT_TRUE(drive_params[p].drive_present) << p;
    EXPECT_EQ(drive_params[p].offline, 0) << p;
  }
}

}  // namespace

// VERIFY from the SCSI host on every RAID level, with the driver loaded in-process: the blocks are
// read from the SATA drive models through the unit's mapper, byte checking compares them with
// the host's data, and a block that no member can give back is a medium error. Where a block
// lies is the test's own placement model (volume_io_fixture.h); the sense bytes are read by the
// test's own decoder and, where sg3_utils is installed, by sg_decode_sense.
#include <string>
#include <vector>

#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/regen_resources.h"
#include "firmware/runtime/run_flags.h"
#include "sense_oracle.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 16;
constexpr u32 ROWS = 4;

void add_unc(emu::machine& m, u32 port, u64 block) {
  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault("unc lba=" + std::to_string(block) + "+1", &rule, &error))
      << error;
  emu::sata_drive_add_fault(emu::machine_sata_drive(m, 0, port), rule);
}

struct drive_block {
  u32 port;
  u64 block;
};

// A unit 0 layout and where the copies of a volume block lie on the drives: every drive block
// that would have to be unreadable for the block to be lost.
struct level_case {
  const char* name;
  u32 drives;
  u8 fault_tolerance;
  u8 primary;
  u8 copies;
  std::vector<drive_block> (*every_copy)(u64 lba);
  u32 row_blocks() const { return u32{primary} * STRIP; }
  u64 blocks() const { return u64{primary} * PER_DRIVE; }
};

std::vector<drive_block> raid0_copies(u64 lba) {
  const stripe_model m{2, STRIP, DATA_OFFSET};
  return {{m.member(lba), m.drive_block(lba)}};
}
// Copy c of a mirror's block: position p + c N at the same member block.
std::vector<drive_block> mirror_copies(u64 lba, u32 primary, u32 copies) {
  const stripe_model m{primary, STRIP, DATA_OFFSET};
  std::vector<drive_block> out;
  for (u32 c = 0; c < copies; ++c) out.push_back({m.member(lba) + c * primary, m.drive_block(lba)});
  return out;
}
std::vector<drive_block> raid1_copies(u64 lba) { return mirror_copies(lba, 1, 2); }
std::vector<drive_block> raid10_copies(u64 lba) { return mirror_copies(lba, 2, 2); }
// RAID 5: the block's member and the row's parity at the same drive block; with both gone the
// block cannot be rebuilt.
std::vector<drive_block> raid5_copies(u64 lba) {
  const parity_model m{3, STRIP, DATA_OFFSET};
  return {{m.member(lba), m.drive_block(lba)},
          {m.parity_member(m.row(lba)), m.drive_block(lba)}};
}

const level_case kLevels[] = {
    {"raid0", 2, 0, 2, 0, raid0_copies},
    {"raid1", 2, 2, 1, 2, raid1_copies},
    {"raid10", 4, 2, 2, 2, raid10_copies},
    {"raid5", 3, 3, 2, 0, raid5_copies},
};

struct verify_result {
  int result;
  ztest::host_sense sense;
  std::vector<u8> bytes;
};

class verify_levels : public volume_io, public ::testing::WithParamInterface<level_case> {
 protected:
  void make_unit() {
    const level_case& c = GetParam();
    start(c.drives);
    if (HasFatalFailure()) return;
    std::vector<u8> drives;
    for (u32 p = 0; p < c.drives; ++p) drives.push_back(static_cast<u8>(p));
    record rec;
    rec.add({0, 2, c.fault_tolerance, drives, c.primary, STRIP, DATA_OFFSET, PER_DRIVE, c.blocks(),
             c.copies});
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
  }

  // VERIFY(10) or (16) of [lba, lba + blocks) with byte-check mode `bytchk`; `data` (may be
  // empty) goes to the controller.
  verify_result verify(bool sixteen, u64 lba, u32 blocks, u8 bytchk, std::vector<u8> data = {}) {
    u8 cdb[16] = {};
    if (sixteen) {
      cdb[0] = 0x8F;
      zbytes::put_be64(cdb + 2, lba);
      zbytes::put_be32(cdb + 10, blocks);
    } else {
      cdb[0] = 0x2F;
      zbytes::put_be32(cdb + 2, static_cast<u32>(lba));
      zbytes::put_be16(cdb + 7, static_cast<u16>(blocks));
    }
    cdb[1] = static_cast<u8>(bytchk << 1);
    verify_result r;
    r.bytes.assign(96, 0);
    scatterlist sg{};
    if (!data.empty()) sg_set_buf(&sg, data.data(), static_cast<unsigned>(data.size()));
    r.result = scsi_execute(v_, cdb, sixteen ? 16 : 10, data.empty() ? DMA_NONE : DMA_TO_DEVICE,
                            data.empty() ? nullptr : &sg, data.empty() ? 0 : 1,
                            static_cast<unsigned>(data.size()), r.bytes.data(), nullptr,
                            SCSI_DEFAULT_TIMEOUT_TICKS, 0);
    r.sense = ztest::read_host_sense(r.bytes.data(), r.bytes.size());
    return r;
  }

  void expect_good(const verify_result& r) {
    EXPECT_EQ(r.result, 0) << "sense " << std::hex << +r.sense.key << "/" << +r.sense.asc << "/"
                           << +r.sense.ascq;
  }
  // CHECK CONDITION with key/asc/00, and sg_decode_sense reads the same bytes as `text`.
  void expect_check(const verify_result& r, u8 key, u8 asc, const char* text) {
    EXPECT_EQ(r.result & 0xFF, CHECK_CONDITION);
    ASSERT_TRUE(r.sense.known);
    EXPECT_EQ(r.sense.key, key);
    EXPECT_EQ(r.sense.asc, asc);
    EXPECT_EQ(r.sense.ascq, 0);
    if (ztest::have_sg_decode_sense()) {
      const std::string decoded = ztest::sg_decode_sense_text(r.bytes.data(), 18);
      EXPECT_NE(decoded.find(text), std::string::npos) << decoded;
    }
  }

  scsi_device* v_ = nullptr;
};

TEST_P(verify_levels, written_data_verifies_and_byte_checks_compare_with_the_host_data) {
  make_unit();
  if (HasFatalFailure()) return;
  const level_case& c = GetParam();
  const u32 blocks = ROWS * c.row_blocks();
  std::vector<u8> data = pattern(0, blocks, 7);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, 0, blocks, data, sense), 0);

  expect_good(verify(false, 0, blocks, 0));
  expect_good(verify(true, 3, blocks - 5, 0));
  expect_good(verify(false, c.row_blocks() - 1, 2, 2));  // mode 10b only reads
  // Mode 01b: the host sends the range's data.
  const u64 at = STRIP + 3;
  const u32 n = 2 * c.row_blocks();
  const std::vector<u8> same(data.begin() + static_cast<long>(at * BLOCK),
                             data.begin() + static_cast<long>((at + n) * BLOCK));
  expect_good(verify(true, at, n, 1, same));
  std::vector<u8> differs = same;
  differs[(n - 1) * BLOCK + 100] ^= 0x01;
  expect_check(verify(true, at, n, 1, differs), 0xE, 0x1D, "Miscompare during verify");

  // Mode 11b: every block of the range against one host block.
  const u64 from = blocks;
  const u32 run = c.row_blocks() + 3;
  std::vector<u8> one(BLOCK);
  fill_block(one.data(), 4242, 9);
  std::vector<u8> repeated;
  for (u32 i = 0; i < run; ++i) repeated.insert(repeated.end(), one.begin(), one.end());
  ASSERT_EQ(rw(v_, true, from, run, repeated, sense), 0);
  expect_good(verify(false, from, run, 3, one));
  std::vector<u8> other = one;
  other[0] ^= 0x80;
  expect_check(verify(false, from, run, 3, other), 0xE, 0x1D, "Miscompare during verify");
  // The last block of the run differs from the others: the range with it miscompares, the range
  // before it does not.
  std::vector<u8> changed = one;
  changed[511] ^= 0x10;
  ASSERT_EQ(rw(v_, true, from + run - 1, 1, changed, sense), 0);
  expect_check(verify(false, from, run, 3, one), 0xE, 0x1D, "Miscompare during verify");
  expect_good(verify(false, from, run - 1, 3, one));
}

TEST_P(verify_levels, a_block_unreadable_on_every_copy_is_a_medium_error) {
  make_unit();
  if (HasFatalFailure()) return;
  const level_case& c = GetParam();
  if (c.fault_tolerance != 0 && !RegenResources.requests)
    GTEST_SKIP() << "the error task does not regenerate yet";
  const u32 blocks = ROWS * c.row_blocks();
  std::vector<u8> data = pattern(0, blocks, 11);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, 0, blocks, data, sense), 0);
  // A block in a data strip of row 1, not at a strip's edge.
  const u64 bad = c.row_blocks() + STRIP + 5;
  for (const drive_block& d : c.every_copy(bad)) add_unc(*machine_, d.port, d.block);
  expect_check(verify(false, bad, 1, 0), 3, 0x11, "Unrecovered read error");
  expect_check(verify(true, 0, blocks, 0), 3, 0x11, "Unrecovered read error");
  // The blocks around it still verify.
  expect_good(verify(false, 0, static_cast<u32>(bad), 0));
  expect_good(verify(true, bad + 1, static_cast<u32>(blocks - bad - 1), 0));
}

// One copy left readable: the block is served from it (rebuilt from the other members on RAID 5).
// A mirror read pinned to its first copy meets the bad sector there; the verify then reports the
// data as recovered.
TEST_P(verify_levels, a_block_unreadable_on_one_copy_only_is_recovered_data) {
  const level_case& c = GetParam();
  if (c.fault_tolerance == 0) GTEST_SKIP() << "no other copy";
  make_unit();
  if (HasFatalFailure()) return;
  if (!RegenResources.requests) GTEST_SKIP() << "the error task does not regenerate yet";
  const u32 blocks = ROWS * c.row_blocks();
  std::vector<u8> data = pattern(0, blocks, 13);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, 0, blocks, data, sense), 0);
  const u64 bad = c.row_blocks() + STRIP + 5;
  const drive_block first = c.every_copy(bad).front();
  add_unc(*machine_, first.port, first.block);
  RunFlags.diags_options.store(DIAGS_MIRROR_PIN_PRIMARY);
  const verify_result r = verify(false, bad - 2, 4, 0);
  RunFlags.diags_options.store(0);
  expect_check(r, 1, 0x18, "Recovered data");
  EXPECT_GT(emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, first.port))
                .media_errors,
            0u)
      << "the read met the bad sector on port " << first.port;
  // The byte check compares the data the other copies gave.
  const u64 from = bad - 2;
  const std::vector<u8> same(data.begin() + static_cast<long>(from * BLOCK),
                             data.begin() + static_cast<long>((from + 4) * BLOCK));
  std::vector<u8> differs = same;
  differs[2 * BLOCK + 7] ^= 0x04;  // the bad block itself
  RunFlags.diags_options.store(DIAGS_MIRROR_PIN_PRIMARY);
  const verify_result equal = verify(false, from, 4, 1, same);
  const verify_result unequal = verify(false, from, 4, 1, differs);
  RunFlags.diags_options.store(0);
  expect_check(equal, 1, 0x18, "Recovered data");
  expect_check(unequal, 0xE, 0x1D, "Miscompare during verify");
}

INSTANTIATE_TEST_SUITE_P(levels, verify_levels, ::testing::ValuesIn(kLevels),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

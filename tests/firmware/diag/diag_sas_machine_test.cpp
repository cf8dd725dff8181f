// The link pattern tests: the patterns against the test's own model of the link scrambler and
// the pattern tables, and a run on a configured drive whose volume reaches over the test's
// scratch blocks, which keeps every volume block as the test's own copy has it.
#include <array>
#include <cstring>
#include <vector>

#include "firmware/diag/diag_tests.h"
#include "interface/ciss_codes.h"
#include "kernel/log.h"
#include "volume_io_fixture.h"

namespace {

// ---- the test's model of the patterns ----------------------------------------------------------
struct scrambler_model {
  u16 reg = 0xFFFF;
  u32 dword() {
    u32 d = 0;
    for (int k = 0; k < 32; ++k) {
      d |= static_cast<u32>((reg >> 15) & 1) << k;
      reg = static_cast<u16>((reg & 0x8000) ? ((reg << 1) ^ 0xA011) : (reg << 1));
    }
    return d;
  }
};

std::array<u32, 112> jtpat_table() {
  std::array<u32, 112> t{};
  for (u32 i = 0; i < 112; ++i) {
    u32 v = 0;
    if (i <= 40 || (i >= 56 && i <= 96)) v = 0x7E7E7E7E;
    if (i >= 43 && i <= 54) v = 0xB5B5B5B5;
    if (i >= 99 && i <= 110) v = 0x4A4A4A4A;
    t[i] = v;
  }
  t[41] = 0x7E7E7E74, t[42] = 0x7EABB5B5, t[55] = 0xB55E4A7E;
  t[97] = 0x7E7E7E6B, t[98] = 0x7E544A4A, t[111] = 0x4ABEB57E;
  return t;
}

// The dwords of pattern `p` as one generation has them (before any byte reversal).
std::vector<u32> model(u16 p, u32 dwords, u32 skip) {
  scrambler_model s;
  for (u32 k = 0; k < skip; ++k) s.dword();
  const auto t = jtpat_table();
  std::vector<u32> out(dwords);
  u32 last = 0;
  for (u32 j = 0; j < dwords; ++j) {
    const u32 sc = (p == 0x04 && j >= 112) ? 0 : s.dword();
    switch (p) {
      case 0x01: last = t[j % 112] ^ sc; break;
      case 0x02: last = 0; break;
      case 0x04: if (j < 112) last = t[j] ^ sc; break;
      case 0x08: last = 0x4A4A4A4A ^ sc; break;
      case 0x10: last = (j < 112 ? t[j] : 0x4A4A4A4Au) ^ sc; break;
    }
    out[j] = last;
  }
  return out;
}

TEST(link_patterns, each_pattern_is_the_table_or_constant_xor_the_scrambler_for_each_frame) {
  for (u16 p : {0x01, 0x02, 0x04, 0x08, 0x10}) {
    SCOPED_TRACE(p);
    std::vector<u8> sata(8192, 0xEE), sas(8192, 0xEE);
    ASSERT_TRUE(diag_generate_pattern(p, sata.data(), true));
    ASSERT_TRUE(diag_generate_pattern(p, sas.data(), false));
    const std::vector<u32> native = model(p, 2048, 1);
    for (u32 j = 0; j < 2048; ++j) {
      u32 got;
      std::memcpy(&got, &sata[4 * j], 4);
      ASSERT_EQ(got, native[j]) << "SATA dword " << j;
    }
    const std::vector<u32> frame = model(p, 256, 6);
    for (u32 j = 0; j < 256; ++j) {
      u32 got;
      std::memcpy(&got, &sas[4 * j], 4);
      ASSERT_EQ(got, __builtin_bswap32(frame[j])) << "SAS dword " << j;
    }
    for (u32 f = 1; f < 8; ++f)
      ASSERT_EQ(std::memcmp(&sas[1024 * f], &sas[0], 1024), 0) << "frame " << f << " repeats";
  }
  std::vector<u8> b(8192, 0xEE);
  EXPECT_FALSE(diag_generate_pattern(0x03, b.data(), true));
  std::vector<u8> small(1000, 0xEE);
  Gen_JTPAT(small.data(), static_cast<u32>(small.size()), false, {true, false, 0});
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](u8 c) { return c == 0xEE; }))
      << "a buffer smaller than a frame is left alone";
}

// ---- a run on a configured drive ---------------------------------------------------------------
constexpr u64 DRIVE_BLOCKS = 2097152;                    // 1 GiB
constexpr u64 SCRATCH = DRIVE_BLOCKS - 65568;           // the test's 16 blocks
constexpr u64 VOLUME_PER_DRIVE = DRIVE_BLOCKS - 65536 - DATA_OFFSET;  // up to the reserved area

class link_pattern_run : public volume_io {
 protected:
  ztest::passthru_answer diag(u16 code, u8 parameter, std::vector<u8> data, bool to_host) {
    const std::vector<u8> cdb = {static_cast<u8>(to_host ? 0x26 : 0x27), 0, 0, 0, 0, 0, 0x42,
                                 static_cast<u8>(code >> 8), static_cast<u8>(code), parameter};
    return ztest::passthru(dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                           std::move(data), 600);
  }
  // One entry queued; the first record fetched afterwards (test, error, subtest).
  std::array<u32, 3> run(u8 test, u16 subtest, u32 iterations) {
    const std::vector<u8> entry = {test, 0, static_cast<u8>(subtest), static_cast<u8>(subtest >> 8),
                                   static_cast<u8>(iterations), static_cast<u8>(iterations >> 8),
                                   static_cast<u8>(iterations >> 16),
                                   static_cast<u8>(iterations >> 24)};
    EXPECT_EQ(diag(0xD1, 1, entry, false).command_status, CISS_CMD_SUCCESS);
    const ztest::passthru_answer r = diag(0xD3, 0, std::vector<u8>(36, 0), true);
    return {r.data[0], r.data[1], static_cast<u32>(r.data[2] | r.data[3] << 8)};
  }
};

TEST_F(link_pattern_run, a_pattern_test_on_a_configured_drive_leaves_every_volume_block_as_it_was) {
  start(1);
  ASSERT_FALSE(HasFatalFailure());
  record rec;
  rec.add({0, 1, 0, {0}, 1, 64, DATA_OFFSET, VOLUME_PER_DRIVE, VOLUME_PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  // The volume's blocks around the scratch blocks, as the test's own copy has them.
  const u64 first = SCRATCH - DATA_OFFSET - 8;
  const u32 blocks = 32;
  std::vector<u8> copy = pattern(first, blocks, 0x5A);
  u8 sense[96] = {};
  std::vector<u8> w = copy;
  ASSERT_EQ(rw(v, true, first, blocks, w, sense), 0);

  const u64 mark = klog_last_seq();
  const std::array<u32, 3> r = run(12, 0x0001, 2);
  EXPECT_EQ(r, (std::array<u32, 3>{12, 0, 1}));
  bool named = false, passed = false;
  for (const klog_line& l : klog_lines_since(mark)) {
    named |= l.text == "JTPAT Test";
    passed |= l.text.find("PASSED: SAS Pattern Test, error = 0 (0x00)") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(passed);

  std::vector<u8> back(copy.size(), 0);
  ASSERT_EQ(rw(v, false, first, blocks, back, sense), 0);
  EXPECT_EQ(back, copy) << "the volume reads its blocks as they were";
  EXPECT_EQ(image_blocks(0, first + DATA_OFFSET, blocks), copy) << "and the drive holds them";

  // Subtests the tests do not know.
  EXPECT_EQ(run(12, 0x0003, 1), (std::array<u32, 3>{12, 255, 3}));
  EXPECT_EQ(run(8, 0x0001, 1), (std::array<u32, 3>{8, 255, 1}));
}

}  // namespace

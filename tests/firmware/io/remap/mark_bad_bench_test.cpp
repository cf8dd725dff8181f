// Marking a block bad on a drive that cannot be told a block is uncorrectable: its long sector is
// read, a run of bytes inverted and the sector written back. Fake drives on the drive bench keep
// the long sectors; the test compares what was written with what was read, byte by byte.
#include <string>
#include <vector>

#include "drive_bench.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/io/media_remap.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/xrram.h"

namespace {

constexpr u64 BLOCK = 0x4321;

class mark_bad_bench : public drivetest::drive_test {
 protected:
  // One SAS drive without the uncorrectable write, its long sectors `long_bytes` long.
  void start(u32 long_bytes) {
    boot_with_sata(1);
    in_task([] { do_device_discovery(); }, 30000);
    ASSERT_EQ(drive_params[0].drive_present, 1);
    pal_entry(0)->DeviceType = PAL_DEV_SAS;
    drive_params[0].ext_inq_support_flags = 0;
    fake(0).long_sector_bytes = long_bytes;
  }
  u8 mark(u8 span, u16 start) {
    u8 result = 0xFF;
    in_task([&] {
      mem_block_desc* desc = nullptr;
      auto* buffer = static_cast<u8*>(XRRAM_Alloc(2, &desc, 1));
      result = mark_bad_permanently(0, BLOCK, span, start, get_thread_logical(), buffer);
      XRRAM_Free(desc);
    });
    return result;
  }
};

// The long sector as the fake drive first holds it, with the bytes at `inverted` inverted.
std::vector<u8> damaged(u32 length, const std::vector<u32>& inverted) {
  std::vector<u8> v(length);
  for (u32 i = 0; i < length; ++i) v[i] = static_cast<u8>(i + BLOCK);
  for (u32 i : inverted) v[i] = static_cast<u8>(~v[i]);
  return v;
}

std::vector<u32> run(u32 from, u32 to) {
  std::vector<u32> v;
  for (u32 i = from; i < to; ++i) v.push_back(i);
  return v;
}

struct mark_case {
  const char* what;
  u32 long_bytes;
  u8 span;
  u16 start;
  std::vector<u32> inverted;
};

TEST_F(mark_bad_bench,
       the_bytes_inverted_start_where_asked_past_the_first_256_and_end_at_the_sector) {
  const std::vector<mark_case> cases = {
      {"from the first byte", 520, 4, 0, run(0, 4)},
      {"from byte 300 of a 520-byte sector", 520, 4, 300, run(300, 304)},
      {"a run that passes the sector's end stops there", 520, 6, 517, run(517, 520)},
      {"from byte 1000 of a 1,024-byte sector", 1024, 20, 1000, run(1000, 1020)},
      {"a start past the sector's end changes nothing", 520, 8, 600, {}},
  };
  start(0);
  if (HasFatalFailure()) return;
  for (const mark_case& c : cases) {
    SCOPED_TRACE(c.what);
    fake(0).long_sector_bytes = c.long_bytes;
    fake(0).long_sectors.clear();
    fake(0).cdbs.clear();
    EXPECT_EQ(mark(c.span, c.start), MARK_BAD_DONE);
    ASSERT_EQ(fake(0).long_sectors.count(BLOCK), 1u);
    EXPECT_EQ(fake(0).long_sectors[BLOCK], damaged(c.long_bytes, c.inverted));
    // A read of 1,024 bytes first (the drive layer may repeat a refused one), the last read of
    // the true length, then the write back of it.
    std::vector<std::pair<u8, u32>> sent;
    for (const auto& k : fake(0).cdbs)
      if (k[0] == 0x3E || k[0] == 0x3F) sent.push_back({k[0], static_cast<u32>(k[7]) << 8 | k[8]});
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), std::make_pair(u8{0x3E}, 1024u));
    EXPECT_EQ(sent[sent.size() - 2], std::make_pair(u8{0x3E}, c.long_bytes));
    EXPECT_EQ(sent.back(), std::make_pair(u8{0x3F}, c.long_bytes));
  }
}

}  // namespace

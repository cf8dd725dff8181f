// Where the host cuts a volume transfer into scatterlist elements decides whether the drives can
// move it: the AHCI drives move 16-bit words, so an element of an odd length, or one at an odd
// address, is refused with ILLEGAL REQUEST / INVALID FIELD IN CDB before any drive hears of it,
// whatever the unit's member count or the transfer's length. A list cut at whole words, even in
// the middle of a block, is served, and its data lands where the striping rules put it.
#include <numeric>

#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 128;
constexpr u32 MEMBERS = 6;

// The maximum transfer length a volume's block limits page gives, in blocks.
u32 max_transfer_blocks(scsi_device* v) {
  const u8 cdb[6] = {0x12, 0x01, 0xB0, 0, 64, 0};
  std::vector<u8> page(64, 0);
  scatterlist sg{};
  sg_set_buf(&sg, page.data(), 64);
  if (scsi_execute(v, cdb, 6, DMA_FROM_DEVICE, &sg, 1, 64, nullptr, nullptr,
                   SCSI_DEFAULT_TIMEOUT_TICKS, 0) != 0 ||
      page[1] != 0xB0)
    return 0;
  return u32{page[8]} << 24 | u32{page[9]} << 16 | u32{page[10]} << 8 | page[11];
}

// `blocks` bytes cut into three elements: the first two `first` and `second` bytes long.
std::vector<u32> three(u32 blocks, u32 first, u32 second) {
  return {first, second, blocks * BLOCK - first - second};
}

class host_elements : public volume_io {};

TEST_F(host_elements, a_cut_the_drives_cannot_move_in_words_is_refused_and_whole_words_are_served) {
  start(MEMBERS);
  if (HasFatalFailure()) return;
  record rec;
  std::vector<u8> members(MEMBERS);
  std::iota(members.begin(), members.end(), u8{0});
  rec.add({0, 2, 0, members, MEMBERS, STRIP, DATA_OFFSET, PER_DRIVE, MEMBERS * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const stripe_model model{MEMBERS, STRIP, DATA_OFFSET};
  // The first write's configuration save reaches every member; it is done first so that the
  // refused cases can show that no drive heard of them.
  IoPathVars.first_write_seen = 1;
  // The background task's start-up pass reads the drives' health; it ends before the counting.
  ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";

  // From the middle of a strip over two rows and a little more: 2 x 6 x 128 + 17 blocks.
  constexpr u64 LBA = STRIP / 2 + 3;
  constexpr u32 BLOCKS = 2 * MEMBERS * STRIP + 17;
  // The block limits page does not bound these transfers: the refusals are the elements'.
  EXPECT_GE(max_transfer_blocks(v), 2 * BLOCKS);

  struct row {
    const char* what;
    u32 blocks;
    std::vector<u32> lengths;
    bool served;
  };
  const row rows[] = {
      // 795,136 bytes in thirds: 265,045 + 265,045 + 265,046, the second at an odd address.
      {"thirds of 1,553 blocks: odd lengths", BLOCKS, three(BLOCKS, 265045, 265045), false},
      {"a one-byte first element, the next at an odd address", BLOCKS, three(BLOCKS, 1, 265046),
       false},
      {"cut at whole words inside blocks", BLOCKS, three(BLOCKS, 265044, 265046), true},
      {"cut at whole blocks", BLOCKS, three(BLOCKS, 517 * BLOCK, 518 * BLOCK), true},
      // 2,065 blocks in thirds fall on even bytes (352,426 + 352,426 + 352,428) and are served.
      {"thirds of 2,065 blocks: even lengths", 2065, three(2065, 352426, 352426), true},
      {"thirds of 2,065 blocks moved by one byte", 2065, three(2065, 352427, 352426), false},
  };
  u32 seed = 40;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<u8> before_data = image_blocks(model.member(LBA), model.drive_block(LBA), 1);
    u64 before[MEMBERS];
    for (u32 p = 0; p < MEMBERS; ++p) before[p] = drive_commands(p);
    std::vector<u8> data = pattern(LBA, r.blocks, seed++);
    u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
    const int result = rw_cut(v, true, LBA, r.blocks, data, sense, r.lengths);
    if (!r.served) {
      EXPECT_EQ(result & 0xFF, CHECK_CONDITION);
      expect_sense(sense, 0x05, 0x24, 0x00);
      for (u32 p = 0; p < MEMBERS; ++p) EXPECT_EQ(drive_commands(p), before[p]) << "member " << p;
      EXPECT_TRUE(image_blocks(model.member(LBA), model.drive_block(LBA), 1) == before_data)
          << "a refused write changed the volume's first block";
      // A read into the same list is refused the same way.
      std::vector<u8> into(data.size(), 0);
      EXPECT_EQ(rw_cut(v, false, LBA, r.blocks, into, sense, r.lengths) & 0xFF, CHECK_CONDITION);
      expect_sense(sense, 0x05, 0x24, 0x00);
      continue;
    }
    ASSERT_EQ(result, 0) << "sense " << std::hex << (sense[2] & 0x0F) << "/" << u32{sense[12]};
    for (u32 i = 0; i < r.blocks; ++i) {
      const std::vector<u8> on_disk =
          image_blocks(model.member(LBA + i), model.drive_block(LBA + i), 1);
      ASSERT_TRUE(std::equal(on_disk.begin(), on_disk.end(), data.begin() + u64{i} * BLOCK))
          << "volume block " << LBA + i << " is not on member " << model.member(LBA + i)
          << " at block " << model.drive_block(LBA + i);
    }
    // Read back through the same cut.
    std::vector<u8> back(data.size(), 0xEE);
    ASSERT_EQ(rw_cut(v, false, LBA, r.blocks, back, sense, r.lengths), 0);
    EXPECT_TRUE(back == data) << "the host read other data than it wrote";
  }
}

}  // namespace

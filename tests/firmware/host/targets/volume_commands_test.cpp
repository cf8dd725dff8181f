// Volume commands with a fixture configuration record: INQUIRY and its pages, READ CAPACITY,
// MODE SENSE, REPORT LUNS, the device identifier, SYNCHRONIZE CACHE, VERIFY and the checks of
// volume reads and writes; the completion callback protocol.
#include <new>
#include <string>

#include "firmware/host/scsi_targets.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/volume_zones.h"
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/utils.h"
#include "target_harness.h"

namespace {

using tgt::command;
using tgt::expect_check_condition;

// Copies n bytes of the command's data buffer from offset `from`, so that a slice can be compared
// with a vector literal. Nothing checks the range: from + n must stay within the size the command
// was built with.
std::vector<u8> bytes(const command& c, size_t from, size_t n) {
  return std::vector<u8>(c.data.begin() + from, c.data.begin() + from + n);
}

// SetUp only prepares the configuration record in f; a test edits the record first and then calls
// f.install(), which puts it in force. A test that never installs runs without a configuration.
// Units 1, 3, 4 and 6 are left out on purpose, and tests use 3 and 4 as unused units.
class volumes : public tgt::target_test {
 protected:
  void SetUp() override {
    tgt::target_test::SetUp();
    // Each size serves a boundary: 1,000,000 is no power of two, which matters for the zones;
    // 0x100000000 blocks put the last block at 0xFFFFFFFF, the largest 32-bit address; 64 is small
    // enough for one CDB byte to reach past the end.
    f.volume(0, 1000000).volume(2, 4096).volume(5, 0x100000000ull).volume(7, 64);
    f.ld(2)[LD_DRIVE_TYPE_MIX_ALLOWANCE] = 5;  // SSD only
    // Two different bytes make the byte order visible: stored as 34 12, they come out as 12 34 in
    // INQUIRY page 0xC1 and as 34 12 in mode page 0x04.
    zbytes::put_le16(f.ld(2) + LD_DPT_CYLINDERS_SHUFFLED, 0x1234);
    f.ld(2)[LD_DPT_HEADS] = 255;
    f.ld(2)[LD_DPT_SECTORS_PER_TRACK] = 32;
  }
  tgt::fixture_ris f;
};

// ---- INQUIRY ---------------------------------------------------------------------------------

TEST_F(volumes, standard_inquiry_field_by_field_and_allocation_rules) {
  f.ld(0)[LD_BIOS_DISABLE] = BIOS_DISABLE_REMOVABLE;
  f.install();
  command c(96);
  c.volume(0).cdb({0x12, 0, 0, 0, 96, 0}).run();
  EXPECT_EQ(c.status(), CISS_CMD_DATA_UNDERRUN);
  // The standard data is 56 bytes long, so an allocation of 96 leaves 96 - 56 = 40 bytes unused,
  // which is what the underrun reports.
  EXPECT_EQ(c.residual(), 40u);
  const u8* r = c.data.data();
  EXPECT_EQ(r[0], 0x00) << "direct-access device";
  EXPECT_EQ(r[1], 0x80) << "removable";
  EXPECT_EQ(r[2], 5);
  EXPECT_EQ(r[3], 0x12);
  EXPECT_EQ(r[4], 0x33);
  EXPECT_EQ(r[7], 0x02);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 8), 8), "QX      ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 16), 16), "LOGICAL VOLUME  ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 32), 4),
            std::string(fw_version_string, 4));
  // Covers the rest of the 56-byte reply and also the 40 bytes of the buffer that the reply does
  // not reach.
  for (u32 i = 36; i < 96; ++i) ASSERT_EQ(r[i], 0) << i;

  command shorter(36);
  shorter.volume(0).cdb({0x12, 0, 0, 0, 36, 0}).run();
  EXPECT_EQ(shorter.status(), CISS_CMD_SUCCESS) << "a short allocation is no error";
}

// A unit that cannot be used still answers INQUIRY instead of failing it; only byte 0 tells the
// host. 0x7F is qualifier 3 with device type 0x1F, for a unit number out of range; 0x20 is
// qualifier 1 with type 0, for an unused or failed unit.
TEST_F(volumes, peripheral_byte_of_missing_unusable_and_high_units) {
  f.ld(7)[LD_VOLUME_STATE] = VOLUME_STATE_FAILED;
  f.install();
  struct row {
    u8 unit;
    u8 evpd;
    u8 page;
    u8 peripheral;
  };
  for (const row r :
       {row{70, 0, 0, 0x7F}, row{70, 1, 0x80, 0x7F}, row{3, 1, 0x83, 0x20}, row{7, 0, 0, 0x20}}) {
    SCOPED_TRACE(r.unit);
    command c(64);
    c.volume(r.unit).cdb({0x12, r.evpd, r.page, 0, 64, 0}).run();
    EXPECT_EQ(c.data[0], r.peripheral);
    EXPECT_EQ(c.data[4], 0x33) << "standard data whatever the page asked";
    // The reply is again the 56-byte standard data, even where EVPD was set: 64 - 56 = 8.
    EXPECT_EQ(c.residual(), 8u);
  }
}

TEST_F(volumes, vital_product_data_pages_field_by_field) {
  f.install();
  // Asks for 255 bytes, more than these pages hold, so the residual gives away the true length of
  // a page: 255 minus the 4-byte header and the payload.
  auto page = [](u8 unit, u8 code) {
    auto c = std::make_unique<command>(255);
    c->volume(unit).cdb({0x12, 1, code, 0, 255, 0}).run();
    return c;
  };
  {
    auto c = page(2, 0x00);
    // Byte 3 counts the page codes that follow, eight here. A page added to the firmware changes
    // this count, the list and the residual below.
    const u8 want[] = {0, 0x00, 0, 8, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xC1, 0xC2, 0xC3};
    EXPECT_EQ(bytes(*c, 0, 12), std::vector<u8>(want, want + 12));
    EXPECT_EQ(c->residual(), 255u - 12);
  }
  {
    auto c = page(2, 0x80);
    EXPECT_EQ(c->data[1], 0x80);
    EXPECT_EQ(c->data[3], 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->data.data() + 4), 15),
              std::string(reinterpret_cast<const char*>(get_board_serial_number()), 15));
    EXPECT_EQ(c->residual(), 255u - 20);
  }
  {
    auto c = page(2, 0x83);
    // The page length 28 is two descriptors: 4 + 16 bytes for the NAA identifier (type 3) and 4 +
    // 4 bytes for the second one.
    const u8 head[] = {0, 0x83, 0, 28, 0x01, 0x03, 0, 16};
    EXPECT_EQ(bytes(*c, 0, 8), std::vector<u8>(head, head + 8));
    EXPECT_EQ(bytes(*c, 8, 16),
              std::vector<u8>(f.ld(2) + LD_PAGE_83_DATA, f.ld(2) + LD_PAGE_83_DATA + 16));
    // The second descriptor carries the unit number, 2, in the first of its four identifier bytes.
    const u8 second[] = {0x01, 0x00, 0, 4, 2, 0, 0, 0};
    EXPECT_EQ(bytes(*c, 24, 8), std::vector<u8>(second, second + 8));
  }
  {
    auto c = page(2, 0xB0);
    EXPECT_EQ(c->data[3], 60);
    EXPECT_EQ(bytes(*c, 6, 2), (std::vector<u8>{0x00, 0x80}));  // strip of 128 blocks
    EXPECT_EQ(bytes(*c, 8, 4), (std::vector<u8>{0, 0, 0xFF, 0xFF}));
    // With strips of 128 blocks, 256 blocks per row means two data strips.
    EXPECT_EQ(bytes(*c, 12, 4), (std::vector<u8>{0, 0, 0x01, 0x00}));  // 256 per row
    EXPECT_EQ(c->residual(), 255u - 64);
  }
  {
    // Unit 2 was given the SSD-only drive type in SetUp while unit 0 keeps the fixture's default,
    // so the pair shows that the rotation rate follows the record: 1 is non-rotating, 0 is not
    // reported.
    auto ssd = page(2, 0xB1);
    EXPECT_EQ(bytes(*ssd, 4, 2), (std::vector<u8>{0x00, 0x01})) << "non-rotating";
    auto disk = page(0, 0xB1);
    EXPECT_EQ(bytes(*disk, 4, 2), (std::vector<u8>{0x00, 0x00}));
  }
  {
    auto c = page(2, 0xC1);
    // Bytes 4 to 7 come from the geometry set in SetUp: cylinders 0x1234 with the high byte first,
    // then 255 heads and 32 sectors per track.
    const u8 want[] = {0, 0xC1, 0, 8, 0x12, 0x34, 255, 32, 3};
    EXPECT_EQ(bytes(*c, 0, 9), std::vector<u8>(want, want + 9));
  }
  {
    auto c = page(2, 0xC2);
    EXPECT_EQ(bytes(*c, 0, 5), (std::vector<u8>{0, 0xC2, 0, 4, 0}));
    EXPECT_EQ(c->residual(), 255u - 8);
  }
  {
    auto c = page(2, 0xC3);
    EXPECT_EQ(bytes(*c, 0, 5), (std::vector<u8>{0, 0xC3, 0, 8, 0}));
  }
}

TEST_F(volumes, inquiry_reads_the_pre_expansion_layout_while_an_expansion_is_pending) {
  // The old layout starts as a full copy of the current record and then differs in the strip size
  // alone. Page 0xB0 would show 0x0080 from the current record, so the 0x0020 expected below can
  // only come from the old one.
  u8* old = f.entry(2) + LOGICAL_OLD_CFG;
  std::memcpy(old, f.ld(2), LOGICAL_DATA_SIZE);
  zbytes::put_le16(old + LD_DISTRIBUTION_FACTOR, 32);
  // The expansion is marked pending by a count of one together with a list whose first entry is
  // unit 2.
  f.r->bytes[RIS_EXPAND_PENDING_COUNT] = 1;
  f.r->bytes[RIS_EXPAND_PENDING_LIST] = 2;
  f.install();
  command c(64);
  c.volume(2).cdb({0x12, 1, 0xB0, 0, 64, 0}).run();
  EXPECT_EQ(bytes(c, 6, 2), (std::vector<u8>{0x00, 0x20}));
}

// ---- READ CAPACITY ---------------------------------------------------------------------------

TEST_F(volumes, read_capacity_10_and_16_of_a_unit_beyond_32_bits) {
  f.install();
  command c10(8);
  c10.volume(5).cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}).run();
  EXPECT_FALSE(c10.error_written());
  // The last block address is 2^32 - 1, which just fits in four bytes. It is also the value that
  // tells a host to ask again with READ CAPACITY(16).
  EXPECT_EQ(c10.data, (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0x00}));
  command c16(32);
  c16.volume(5).cdb({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}).run();
  EXPECT_FALSE(c16.error_written());
  // The same last block in an eight-byte field, followed by the block length of 512.
  EXPECT_EQ(bytes(c16, 0, 12), (std::vector<u8>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}));
  for (u32 i = 12; i < 32; ++i) EXPECT_EQ(c16.data[i], 0) << i;
}

TEST_F(volumes, read_capacity_of_a_small_unit_with_4k_blocks_and_its_refusals) {
  // The shift scales both numbers: 4096 blocks >> 3 = 512 blocks, so the last address is 511
  // (0x1FF), and the block length is 512 << 3 = 4096 (0x1000).
  f.ld(2)[LD_BLK_SIZE_SHIFT_FACTOR] = 3;
  f.install();
  command c(8);
  c.volume(2).cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}).run();
  EXPECT_EQ(c.data, (std::vector<u8>{0, 0, 0x01, 0xFF, 0, 0, 0x10, 0x00}));  // 512 blocks of 4 KiB

  // One field is wrong in each of the first four: the PMI bit, a nonzero address without PMI, a
  // unit that is not configured, and an unknown service action. The fifth is valid and merely asks
  // for 64 bytes where 32 exist.
  command pmi(8), lba(8), missing(8), sa(32), big(64);
  pmi.volume(2).cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 1, 0}).run();
  expect_check_condition(pmi, 5, 0x24, 0);
  lba.volume(2).cdb({0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}).run();
  expect_check_condition(lba, 5, 0x24, 0);
  missing.volume(4).cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}).run();
  expect_check_condition(missing, 5, 0x25, 0);
  sa.volume(2).cdb({0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}).run();
  expect_check_condition(sa, 5, 0x24, 0);
  big.volume(2).cdb({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}).run();
  EXPECT_EQ(big.status(), CISS_CMD_DATA_UNDERRUN);
  EXPECT_EQ(big.residual(), 32u);
  EXPECT_EQ(bytes(big, 0, 12), (std::vector<u8>{0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0, 0, 0x10, 0}));
}

// ---- MODE SENSE ------------------------------------------------------------------------------

TEST_F(volumes, mode_sense_6_all_pages_with_block_descriptor) {
  f.ld(2)[LD_SURFACE] = SURFACE_WRITE_PROTECTED;
  f.install();
  command c(255);
  c.volume(2).cdb({0x1A, 0, 0x3F, 0, 255, 0}).run();
  EXPECT_EQ(c.status(), CISS_CMD_DATA_UNDERRUN);
  // 116 bytes are the 4-byte header, the 8-byte block descriptor and 104 bytes of pages: 12 + 24 +
  // 24 + 20 + 12 + 12. The offsets checked below follow from these lengths, so a page that grows
  // moves all the pages after it.
  EXPECT_EQ(c.residual(), 255u - 116);
  // The length byte does not count itself: 116 - 1.
  EXPECT_EQ(c.data[0], 115) << "mode data length";
  EXPECT_EQ(c.data[2], 0x80) << "write protected";
  EXPECT_EQ(c.data[3], 8);
  EXPECT_EQ(bytes(c, 4, 8), (std::vector<u8>{0, 0, 0, 0, 0, 0, 0x02, 0x00}));
  const u8 page1[] = {0x01, 0x0A, 0xC0, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(bytes(c, 12, 12), std::vector<u8>(page1, page1 + 12));
  // Page 0x03 with sectors per track, 0x04 with the stored cylinder bytes and the heads.
  EXPECT_EQ(bytes(c, 24, 2), (std::vector<u8>{0x03, 0x16}));
  // Bytes 10 to 13 of page 0x03, which starts at 24: 32 sectors per track and 512 bytes per
  // sector, both big-endian.
  EXPECT_EQ(bytes(c, 34, 4), (std::vector<u8>{0, 32, 0x02, 0x00}));
  EXPECT_EQ(c.data[44], 0xC0);
  EXPECT_EQ(bytes(c, 48, 6), (std::vector<u8>{0x04, 0x16, 0, 0x34, 0x12, 255}));
  // Bytes 20 and 21 of page 0x04, which starts at 48, hold the rotation rate: 0x3A98 is 15,000.
  EXPECT_EQ(bytes(c, 68, 2), (std::vector<u8>{0x3A, 0x98}));
  EXPECT_EQ(bytes(c, 72, 4), (std::vector<u8>{0x08, 0x12, 0x01, 0}));  // read cache off
  EXPECT_EQ(bytes(c, 80, 4), (std::vector<u8>{0x00, 0x9F, 0x02, 0x7C}));
  EXPECT_EQ(bytes(c, 92, 4), (std::vector<u8>{0x0A, 0x0A, 0x00, 0x10}));
  EXPECT_EQ(bytes(c, 104, 2), (std::vector<u8>{0x1C, 0x0A}));
}

TEST_F(volumes, mode_sense_10_long_descriptor_changeable_values_and_refusals) {
  f.install();
  command c(44);
  // Byte 1 is LLBAA, which allows the long descriptor. The allocation of 44 is an exact fit, 8 +
  // 16 + 20 bytes of header, descriptor and caching page, hence no underrun.
  c.volume(2).cdb({0x5A, 0x10, 0x08, 0, 0, 0, 0, 0, 44, 0}).run();
  EXPECT_FALSE(c.error_written());
  // The length 42 leaves out its own two bytes. Byte 4 set to 1 announces the long descriptor, and
  // the last two bytes give its size, 16.
  EXPECT_EQ(bytes(c, 0, 8), (std::vector<u8>{0, 42, 0, 0, 1, 0, 0x00, 0x10}));
  EXPECT_EQ(bytes(c, 8, 16),
            (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00}));
  EXPECT_EQ(bytes(c, 24, 2), (std::vector<u8>{0x08, 0x12}));

  command changeable(64);
  // The page byte 0x41 is page 1 with page control 1, changeable values: the reply is a mask, and
  // its zeros say that no field can be changed.
  changeable.volume(2).cdb({0x1A, 0x08, 0x41, 0, 64, 0}).run();
  EXPECT_EQ(changeable.data[0], 15);
  EXPECT_EQ(changeable.data[3], 0) << "DBD: no descriptor";
  EXPECT_EQ(bytes(changeable, 4, 12), (std::vector<u8>{0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  command page2(64), saved(64), dbd_llbaa(64);
  page2.volume(2).cdb({0x1A, 0, 0x02, 0, 64, 0}).run();
  expect_check_condition(page2, 5, 0x24, 0);
  // Page control 3 asks for saved values. They get their own sense code, 0x39, whereas an unknown
  // page gets 0x24.
  saved.volume(2).cdb({0x1A, 0, 0xC1, 0, 64, 0}).run();
  expect_check_condition(saved, 5, 0x39, 0);
  // DBD wins over LLBAA: the descriptor is dropped and only the 8-byte header comes back, but the
  // long-address bit in byte 4 stays set.
  dbd_llbaa.volume(2).cdb({0x5A, 0x18, 0x00, 0, 0, 0, 0, 0, 64, 0}).run();
  EXPECT_EQ(bytes(dbd_llbaa, 0, 8), (std::vector<u8>{0, 6, 0, 0, 1, 0, 0, 0}));
}

// ---- REPORT LUNS -----------------------------------------------------------------------------

TEST_F(volumes, report_luns_lists_usable_units_in_order_in_both_formats) {
  f.volume(9, 100);
  // Unit 9 is configured but hidden, so it must be missing from both lists.
  f.ld(9)[LD_BIOS_DISABLE] = BIOS_DISABLE_HIDDEN;
  f.install();
  command c(1000);
  c.controller().cdb({0xA0, 0x03, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0}).run();
  EXPECT_EQ(c.status(), CISS_CMD_DATA_UNDERRUN);
  // An 8-byte header and four 8-byte entries make 40 bytes. The list length at the start of the
  // reply counts the entries only, 32.
  EXPECT_EQ(c.residual(), 1000u - 40);
  EXPECT_EQ(bytes(c, 0, 8), (std::vector<u8>{0, 0, 0, 32, 0x00, 0, 0, 0})) << "format byte 0";
  const u8 units[] = {0, 2, 5, 7};
  for (u32 i = 0; i < 4; ++i)
    EXPECT_EQ(bytes(c, 8 + 8 * i, 8), (std::vector<u8>{units[i], 0, 0, 0x40, 0, 0, 0, 0}));

  command ext(1000);
  // The extended format has 24 bytes per entry, so the length is 4 * 24 = 96, and byte 4 of the
  // header carries the format, 1.
  ext.volume(0).cdb({0xC2, 0x01, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0}).run();
  EXPECT_EQ(bytes(ext, 0, 8), (std::vector<u8>{0, 0, 0, 96, 0x01, 0, 0, 0}));
  // Offset 40 skips the header (8), the whole entry of unit 0 (24) and the LUN of unit 2 (8), and
  // lands on unit 2's 16-byte identifier.
  EXPECT_EQ(bytes(ext, 8 + 24 + 8, 16),
            std::vector<u8>(f.ld(2) + LD_PAGE_83_DATA, f.ld(2) + LD_PAGE_83_DATA + 16));

  // A cut-off list is no error. The header still announces all 32 bytes of entries, from which a
  // host learns how large a buffer to send next time.
  command cut(12);
  cut.controller().cdb({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}).run();
  EXPECT_FALSE(cut.error_written());
  EXPECT_EQ(bytes(cut, 0, 12), (std::vector<u8>{0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0x40}));

  // Without a configuration the command still succeeds, with an empty list: the 8-byte header
  // alone, so 64 - 8 = 56 bytes are left.
  ris_uninstall();
  command none(64);
  none.controller().cdb({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}).run();
  EXPECT_EQ(bytes(none, 0, 8), (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(none.residual(), 56u);
}

// ---- device identifier -----------------------------------------------------------------------

TEST_F(volumes, set_then_report_device_identifier) {
  f.install();
  // 68 bytes are a 4-byte identifier and 64 further bytes. Counting up from 1 gives each byte its
  // own value, so a wrong offset or order shows.
  command set(68);
  for (u32 i = 0; i < 68; ++i) set.data[i] = static_cast<u8>(i + 1);
  // The bench runs commands outside the firmware's tasks: the save is asked for and left to the
  // background task.
  save_ris_needed = 0;
  set.volume(2).cdb({0xA4, 0x06, 0, 0, 0, 0, 0, 0, 0, 68, 0, 0}).run();
  EXPECT_FALSE(set.error_written());
  EXPECT_EQ(save_ris_needed.load(), 1);
  command report(72);
  report.volume(2).cdb({0xA3, 0x05, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0}).run();
  // The identifier is kept as it arrived and reported big-endian: its four bytes come back
  // reversed.
  EXPECT_EQ(bytes(report, 0, 8), (std::vector<u8>{0, 0, 0, 0x44, 4, 3, 2, 1}));
  // Unlike the first four bytes, the other 64 come back in the order in which they were sent.
  EXPECT_EQ(bytes(report, 8, 64), bytes(set, 4, 64));

  // The set command needs 68 both as the CDB's length and as the size of the buffer: the first
  // case breaks the former, the second the latter with only 40 bytes.
  command wrong_length(68), short_list(40), wrong_sa(72);
  wrong_length.volume(2).cdb({0xA4, 0x06, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}).run();
  expect_check_condition(wrong_length, 5, 0x24, 0);
  short_list.volume(2).cdb({0xA4, 0x06, 0, 0, 0, 0, 0, 0, 0, 68, 0, 0}).run();
  expect_check_condition(short_list, 5, 0x24, 0);
  wrong_sa.volume(2).cdb({0xA3, 0x06, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0}).run();
  expect_check_condition(wrong_sa, 5, 0x24, 0);
}

// ---- SYNCHRONIZE CACHE and VERIFY ------------------------------------------------------------

TEST_F(volumes, synchronize_cache_answers_configured_units_only) {
  f.install();
  // Here an unused unit and a unit number out of range get the same sense, 0x25. VERIFY tells them
  // apart, with 0x68 for the unused one.
  command ok, unused, high;
  ok.volume(0).cdb({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).run();
  EXPECT_FALSE(ok.error_written());
  unused.volume(3).cdb({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).run();
  expect_check_condition(unused, 5, 0x25, 0);
  high.volume(99).cdb({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).run();
  expect_check_condition(high, 5, 0x25, 0);
}

// The range test is start + count <= capacity. On the 64 blocks of unit 7, 64 + 0 passes, 65 + 0
// fails, and 60 + 5 = 65 fails although its start is valid.
TEST_F(volumes, verify_checks_range_fields_and_state) {
  f.install();
  struct row {
    u8 unit;
    std::vector<u8> cdb;
    u8 key, asc;  // 0: good
  };
  const row rows[] = {
      {7, {0x2F, 0, 0, 0, 0, 64, 0, 0, 0, 0}, 0, 0},       // count 0 at the capacity
      {7, {0x2F, 0, 0, 0, 0, 65, 0, 0, 0, 0}, 5, 0x21},    // beyond it
      {7, {0x2F, 0, 0, 0, 0, 60, 0, 0, 5, 0}, 5, 0x21},    // range past the end
      {7, {0x2F, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, 5, 0x24},  // VRPROTECT
      {7, {0x2F, 0, 0, 0, 0, 0, 0x01, 0, 1, 0}, 5, 0x24},  // group number
      {3, {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 0x68},     // UNUSED unit
      {99, {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 0x25},    // no such unit
      {7, {0x13, 0, 0, 0, 0, 0}, 0, 0},                    // VERIFY(6), count 0
  };
  for (const row& r : rows) {
    // The unary plus turns a u8 into an int, so the trace shows a number and not a character.
    SCOPED_TRACE(testing::Message() << "unit " << +r.unit << " op " << std::hex << +r.cdb[0]);
    command c;
    c.volume(r.unit);
    // The rows mix 6-byte and 10-byte CDBs, so the bytes and the CDB length are written straight
    // into the request.
    std::memcpy(c.at(CL_CDB), r.cdb.data(), r.cdb.size());
    c.at(CL_CDB_LENGTH)[0] = static_cast<u8>(r.cdb.size());
    c.run();
    if (r.key == 0)
      EXPECT_FALSE(c.error_written());
    else
      expect_check_condition(c, r.key, r.asc, 0);
  }
}

// Block 0 with count 1 is a valid range here, so the sense can only come from the state of the
// unit.
TEST_F(volumes, verify_of_a_failed_unit_reports_the_state_sense) {
  f.ld(7)[LD_VOLUME_STATE] = VOLUME_STATE_FAILED;
  f.install();
  command c;
  c.volume(7).cdb({0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0}).run();
  expect_check_condition(c, 4, 0x3E, 0x01);
}

// ---- volume reads and writes -----------------------------------------------------------------

TEST_F(volumes, reads_and_writes_are_checked_before_any_mapper) {
  // Both flags sit on one unit, so a write and a read of the same block must be refused for
  // different reasons: 0x27 for the write, 0x30 for the read.
  f.ld(2)[LD_SURFACE] = SURFACE_WRITE_PROTECTED | SURFACE_READ_REFUSED;
  zbytes::put_le32(f.ld(7) + LD_MISCELLANEOUS_UNIT_FLAGS, MUF_CONFIG_NOT_SUPPORTED);
  f.volume(8, 100);
  f.ld(8)[LD_VOLUME_STATE] = 1;
  f.volume(9, 100);
  f.ld(9)[LD_VOLUME_STATE] = 11;
  f.ld(9)[LD_UNIT_FLAGS] = 0x40;  // ejected
  f.install();
  struct row {
    u8 unit;
    std::vector<u8> cdb;
    u32 data;
    u8 key, asc, ascq;
  };
  // Addresses 0x0F4240 and 0x0F423F are 1,000,000 and 999,999, the first block past unit 0 and its
  // last one. The 16-byte read starts at 2^64 - 1 with count 2: a plain 64-bit sum wraps to 1 and
  // would seem in range, so the check must withstand overflow.
  const row rows[] = {
      {0, {0x28, 0, 0, 0x0F, 0x42, 0x40, 0, 0, 1, 0}, 512, 5, 0x21, 0},  // past the end
      {0, {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 5, 0x21, 0},             // zero count
      {0,
       {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0},
       1024,
       5,
       0x21,
       0},
      {2, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 7, 0x27, 0},     // write protected
      {2, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 7, 0x30, 0},     // reads refused
      {7, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 5, 0x25, 0},     // not supported here
      {8, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 4, 0x3E, 0x01},  // failed
      {9, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 5, 0x68, 0},     // ejected
      {3, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 5, 0x21, 0},     // unused: no capacity
      // In range on a usable unit: no mapper serves the level yet.
      {0, {0x28, 0, 0, 0x0F, 0x42, 0x3F, 0, 0, 1, 0}, 512, 5, 0x68, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "unit " << +r.unit << " asc " << std::hex << +r.asc);
    command c(r.data);
    c.volume(r.unit);
    std::memcpy(c.at(CL_CDB), r.cdb.data(), r.cdb.size());
    c.at(CL_CDB_LENGTH)[0] = static_cast<u8>(r.cdb.size());
    c.run();
    expect_check_condition(c, r.key, r.asc, r.ascq);
  }
  // Every refused host read and write gave back its active-request counts.
  EXPECT_EQ(CompletionVars.active_host_read_count.load(), 0u);
  EXPECT_EQ(CompletionVars.active_write_thru_count.load(), 0u);
  // A refusal path that forgets to undo its count would show up here under the number of its unit.
  for (u32 u = 0; u < IO_MAX_UNITS; ++u) EXPECT_EQ(CompletionVars.unit_active_requests[u], 0u) << u;
}

// SetUp does not install the record, so leaving out f.install() is what makes this test run
// without a configuration.
TEST_F(volumes, without_a_configuration_volume_io_gets_no_configuration_sense) {
  command r(512), w(512);
  r.volume(0).cdb({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}).run();
  expect_check_condition(r, 5, 0x68, 0);
  w.volume(0).cdb({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}).run();
  expect_check_condition(w, 5, 0x68, 0);
}

TEST_F(volumes, the_first_write_saves_the_configuration_once) {
  f.install();
  // The flag is global and may be left set by an earlier test; cleared here, it makes the first
  // pass of the loop the first write.
  IoPathVars.first_write_seen = 0;
  // Outside the firmware's tasks a save is asked for (and left to the background task): by the
  // first write only.
  for (int i = 0; i < 2; ++i) {
    save_ris_needed = 0;
    command w(512);
    w.volume(0).cdb({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}).run();
    EXPECT_EQ(save_ris_needed.load(), i == 0 ? 1 : 0) << "write " << i;
  }
  EXPECT_EQ(IoPathVars.first_write_seen, 1u);
  // Two writes were sent but the stored count is 1: the second one does not raise it.
  EXPECT_EQ(zbytes::le32(get_logical_data(0) + LD_SURFACE_WRITE_COUNT), 1u);
}

TEST_F(volumes, zones_of_a_unit_are_sixteen_power_of_two_slices_of_its_blocks) {
  struct row {
    u64 blocks;
    // One bit for each zone that holds at least one block: 600,000 blocks reach into ten zones of
    // 65,536, which gives 0x03FF.
    u16 all_zones;  // after init_nwy_zone
    u64 first;
    u32 count;
    // The zones touched by blocks first to first + count - 1. 0x1FFFF is the last block of zone 1,
    // so a count of 2 runs into zone 2 and gives bits 1 and 2, 0x0006. A count of 0 touches none.
    u16 range_zones;
  } rows[] = {
      // 2^19 <= 1,000,000 < 2^20: zones of 2^16 blocks, 16 of them.
      {1000000, 0xFFFF, 0, 1, 0x0001},
      {1000000, 0xFFFF, 0x1FFFF, 2, 0x0006},
      {1000000, 0xFFFF, 999999, 1, 0x8000},
      {1000000, 0xFFFF, 0, 1000000, 0xFFFF},
      // The same zone size, only 10 zones used.
      {600000, 0x03FF, 599999, 1, 0x0200},
      {600000, 0x03FF, 0x10000, 0, 0x0000},
      // A tiny unit: zones of one block.
      {5, 0x001F, 2, 2, 0x000C},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.blocks);
    // The zone functions work on a bare record, so a zeroed one with just the block count is
    // enough and nothing is installed.
    u8 ld[LOGICAL_DATA_SIZE] = {};
    zbytes::put_le64(ld + LD_BLOCKS_ON_VOLUME, r.blocks);
    init_nwy_zone(ld);
    EXPECT_EQ(zbytes::le16(ld + LD_NO_ACCESS_YET_ZONES), r.all_zones);
    EXPECT_EQ(zbytes::le16(ld + LD_NO_WRITE_YET_ZONES), r.all_zones);
    EXPECT_EQ(map_lba_range_to_nwy_zones(ld, r.first, r.count), r.range_zones);
  }
  u8 ld[LOGICAL_DATA_SIZE] = {};
  zbytes::put_le64(ld + LD_BLOCKS_ON_VOLUME, 1000000);
  EXPECT_EQ(map_nwy_zone_to_starting_lba(ld, 3), 3u * 65536);
}

TEST_F(volumes, writes_and_reads_clear_the_zones_they_touch_and_save_when_one_clears) {
  // A set bit means that the zone is still untouched. All sixteen start set in both masks, and
  // requests can only clear them.
  zbytes::put_le16(f.ld(0) + LD_NO_ACCESS_YET_ZONES, 0xFFFF);
  zbytes::put_le16(f.ld(0) + LD_NO_WRITE_YET_ZONES, 0xFFFF);
  f.install();
  IoPathVars.first_write_seen = 1;  // saves come only from zones here
  struct row {
    const char* name;
    u8 opcode;
    u32 lba;
    u8 count;
    // A write clears its zones in both masks, a read only in the accessed mask. The read in zone 5
    // turns 0xFFF1 into 0xFFD1 there and leaves the written mask alone, so the later write to zone
    // 5 still has a bit to clear and asks for another save.
    u16 not_written, not_accessed;  // the masks after the request
    u32 saves;                      // saves so far
  } rows[] = {
      {"a write in zone 1", 0x2A, 0x10000, 1, 0xFFFD, 0xFFFD, 1},
      {"the same zone again", 0x2A, 0x10001, 1, 0xFFFD, 0xFFFD, 1},
      {"a write over zones 2 and 3", 0x2A, 0x2FFFF, 2, 0xFFF1, 0xFFF1, 2},
      {"a read in zone 5", 0x28, 0x50000, 1, 0xFFF1, 0xFFD1, 3},
      {"a read in zone 5 again", 0x28, 0x5FFFF, 1, 0xFFF1, 0xFFD1, 3},
      {"a write in zone 5, read already", 0x2A, 0x50000, 1, 0xFFD1, 0xFFD1, 4},
  };
  // The bench runs commands outside the firmware's tasks: each save is asked for (and left to
  // the background task), so a row asks for one when the count of saves grows.
  u32 saves = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    save_ris_needed = 0;
    command c(512u * r.count);
    c.volume(0).cdb({r.opcode, 0, static_cast<u8>(r.lba >> 24), static_cast<u8>(r.lba >> 16),
                     static_cast<u8>(r.lba >> 8), static_cast<u8>(r.lba), 0, 0, r.count, 0});
    c.run();
    // Looked up again after each run, so the masks are read from the configuration in force and
    // not from the fixture.
    const u8* ld = get_logical_data(0);
    EXPECT_EQ(zbytes::le16(ld + LD_NO_WRITE_YET_ZONES), r.not_written);
    EXPECT_EQ(zbytes::le16(ld + LD_NO_ACCESS_YET_ZONES), r.not_accessed);
    EXPECT_EQ(save_ris_needed.load(), r.saves > saves ? 1 : 0);
    // The table holds running totals; keeping the last one turns them into "this row saves" or "it
    // does not".
    saves = r.saves;
  }
}

TEST_F(volumes, a_request_the_host_did_not_send_is_counted_active_only_when_its_flags_say_so) {
  f.install();
  struct row {
    u8 command;
    u8 flags;
    u32 reads, writes;  // counted
  } rows[] = {{0x20, 0, 0, 0},
              {0x20, LREQ_FLAG_COUNT_ACTIVE, 1, 0},
              {0x30, 0, 0, 0},
              {0x30, LREQ_FLAG_COUNT_ACTIVE, 0, 1},
              {0x31, LREQ_FLAG_COUNT_ACTIVE, 0, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << +r.command << " flags " << +r.flags);
    // Rebuilds the counters in place at zero, so each row sees only its own request.
    new (&CompletionVars) completion_vars{};
    logical_request* L = alloc_logical_request();
    L->request_type = LREQ_RT_VOLUME;  // no host behind it
    L->unit = 5;
    L->command = r.command;
    L->block = 0;
    L->block_count = 1;
    // The flag alone decides: with the same command and no host behind the request, both counts
    // stay at zero unless it is set.
    L->flags |= r.flags;
    (void)logical_read_write(L);
    EXPECT_EQ(CompletionVars.active_host_read_count.load(), r.reads);
    EXPECT_EQ(CompletionVars.active_write_thru_count.load(), r.writes);
    EXPECT_EQ(CompletionVars.unit_active_requests[5].load(), r.reads + r.writes);
    EXPECT_EQ(L->callback, nullptr) << "its owner undoes the count";
    L->flags &= static_cast<u8>(~r.flags);
    free_logical_request(L);
  }
  // Nothing in the loop takes the counts back, and the last row leaves one active write on unit 5.
  // Starting afresh keeps that out of later tests.
  new (&CompletionVars) completion_vars{};
}

// ---- completion callback protocol ------------------------------------------------------------

u32 keep_cb(logical_request*, void* p, u32) {
  ++*static_cast<int*>(p);
  // Zero means that the request stays allocated and still belongs to whoever set the callback.
  return 0;
}
u32 free_cb(logical_request*, void* p, u32) {
  ++*static_cast<int*>(p);
  // Nonzero gives the request back to the pool, so the owner must not touch it afterwards.
  return 1;
}

TEST_F(volumes, completion_callbacks_keep_or_free_the_request) {
  // The pool is shared, so the test compares with the count at its start and not with a fixed
  // number.
  const u32 free_before = LogicalPoolVars.free_logical_count;
  int calls = 0;
  logical_request* kept = alloc_logical_request();
  ASSERT_NE(kept, nullptr);
  kept->callback = keep_cb;
  kept->private_data = &calls;
  logical_request_complete(kept);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(LogicalPoolVars.free_logical_count, free_before - 1) << "kept by its callback";
  // The kept request is still valid and may be completed again; with this callback the second
  // completion releases it, so the test leaks nothing.
  kept->callback = free_cb;
  logical_request_complete(kept);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(LogicalPoolVars.free_logical_count, free_before);
}

}  // namespace

// ---- retries ---------------------------------------------------------------------------------

struct completion_log {
  int calls = 0;
  u8 last_status = 0;
};

// p must point to a completion_log that outlives the request. Returning 1 frees the request, so a
// test may look only at the log once this has run.
u32 log_and_free(logical_request* L, void* p, u32 status) {
  auto* log = static_cast<completion_log*>(p);
  ++log->calls;
  log->last_status = static_cast<u8>(status);
  (void)L;
  return 1;
}

// A TEST UNIT READY of the controller LUN with no host command behind it.
logical_request* internal_tur(completion_log* log) {
  logical_request* L = alloc_logical_request();
  L->request_type = LREQ_RT_CONTROLLER;
  L->command = CMD_SCSI;
  L->unit = CONTROLLER_LUN_UNIT;
  L->cdb[0] = 0x00;
  // Two retries are allowed; handing the request to Retry_SubmitRequest takes one of them.
  L->retry_count = 2;
  L->callback = log_and_free;
  L->private_data = log;
  return L;
}

TEST_F(volumes, two_retries_posted_to_an_empty_list_wake_parse_once_and_both_run) {
  ParseVars.ciss_parse_posted = 0;
  completion_log a, b;
  logical_request* first = internal_tur(&a);
  logical_request* second = internal_tur(&b);
  // The total is global, so only its growth is checked.
  const u32 retries = total_logical_retries;
  Retry_SubmitRequest(first);
  EXPECT_EQ(ParseVars.ciss_parse_posted, 1u);
  EXPECT_EQ(ParseVars.parse_work_pending, 1u);
  ParseVars.ciss_parse_posted = 0;  // as if PARSE had found the inbound list empty meanwhile
  Retry_SubmitRequest(second);
  EXPECT_EQ(ParseVars.ciss_parse_posted, 0u) << "the list was not empty: no second wake-up";
  EXPECT_EQ(total_logical_retries, retries + 2);
  EXPECT_EQ(first->retry_count, 1);
  // A single pass empties the whole retry list, which is why one wake-up is enough for both
  // requests.
  dispatch_ready_logicals();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(a.last_status, 2) << "retried, then good";
  EXPECT_EQ(ParseVars.parse_work_pending, 0u);
  EXPECT_EQ(ParseVars.Retry_QHead, nullptr);
}

TEST_F(volumes, status_0x88_is_retried_once_then_completes_with_the_error) {
  completion_log log;
  logical_request* L = internal_tur(&log);
  L->status = 0x88;
  // A retryable status does not reach the callback: the completion puts the request on the retry
  // list instead.
  logical_request_complete(L);
  EXPECT_EQ(log.calls, 0) << "queued for a retry";
  ASSERT_EQ(ParseVars.Retry_QHead, L);
  // The retry fails the same way: it was retried once already.
  L->cdb[0] = 0x60;  // refused on its second run, leaving status 0x10 ...
  // Runs as the callback of the second run and completes the same request again from within. That
  // inner completion calls log_and_free, which frees the request, so this callback must return 0:
  // returning 1 would free it twice.
  auto fail_again = [](logical_request* R, void* p, u32) -> u32 {
    R->status = 0x88;  // ... which the test turns back into a retryable failure
    R->callback = log_and_free;
    logical_request_complete(R);
    (void)p;
    return 0;
  };
  L->callback = fail_again;
  dispatch_ready_logicals();
  EXPECT_EQ(log.calls, 1);
  // The mask leaves nothing of 0x88, so the expected value is 0, the same as in an untouched log.
  // The check of calls above is what proves that the callback ran.
  EXPECT_EQ(log.last_status, 0x88 & 0x36) << "only the host error bits remain";
  EXPECT_EQ(ParseVars.Retry_QHead, nullptr);

  completion_log none;
  logical_request* spent = internal_tur(&none);
  // With no retries left, the first completion goes straight to the callback, although the status
  // is a failure.
  spent->retry_count = 0;
  spent->status = 0x84;
  logical_request_complete(spent);
  EXPECT_EQ(none.calls, 1) << "no retries left";
}

TEST_F(volumes, queued_requests_run_at_the_next_dispatch_pass) {
  completion_log log;
  // A null request is accepted and ignored; the one queued after it still runs.
  queue_logical_for_dispatch(nullptr);
  queue_logical_for_dispatch(internal_tur(&log));
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(ParseVars.parse_work_pending, 1u);
  dispatch_ready_logicals();
  EXPECT_EQ(log.calls, 1);
  // Status 0 and not 2: a request that was queued but never retried carries no retry mark.
  EXPECT_EQ(log.last_status, 0);
}

// The block-range CDB codec against byte strings written out by hand from the command layouts
// (opcode, flags, address and length fields), never against its own builder.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hw/scsi_cdb.h"

namespace {

using namespace hw;

// One row serves both directions. The opcode is bytes[0] and the expected length is the size of
// `bytes`, so neither has a field of its own.
struct cdb_case {
  const char* what;
  std::vector<u8> bytes;  // the whole CDB as it goes to the device
  u64 lba;
  // The number of blocks meant, not the byte sent: a 6-byte command for 256 blocks has 256 here
  // and 0 in its count byte.
  u32 count;
  // The bits as they stand in byte 1 of the longer forms: 0x08 is FUA, 0x10 is DPO.
  u8 flags;
};

// Each row is one CDB; decoding it gives lba/count/flags and building lba/count/flags with its
// opcode gives exactly its bytes.
const cdb_case cases[] = {
    {"READ(6) low", {0x08, 0x00, 0x12, 0x34, 0x10, 0x00}, 0x1234, 16, 0},
    {"READ(6) top of its 21 bits", {0x08, 0x1F, 0xFF, 0xFF, 0x01, 0x00}, 0x1FFFFF, 1, 0},
    {"WRITE(6) 256 blocks go out as 0", {0x0A, 0x01, 0x00, 0x00, 0x00, 0x00}, 0x10000, 256, 0},
    {"READ(10) with FUA",
     {0x28, 0x08, 0x12, 0x34, 0x56, 0x78, 0x00, 0xAB, 0xCD, 0x00},
     0x12345678,
     0xABCD,
     0x08},
    {"WRITE(10) last 32-bit block",
     {0x2A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00},
     0xFFFFFFFF,
     0xFFFF,
     0},
    {"VERIFY(10) DPO",
     {0x2F, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00},
     0x100,
     8,
     0x10},
    {"SYNCHRONIZE CACHE(10) whole drive", {0x35, 0x00, 0, 0, 0, 0, 0x00, 0, 0, 0x00}, 0, 0, 0},
    {"READ(12)",
     {0xA8, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00},
     0xDEADBEEF,
     0x10002,
     0},
    {"WRITE(12) FUA",
     {0xAA, 0x08, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
     1,
     0xFFFFFFFF,
     0x08},
    {"READ(16) past 32 bits",
     {0x88, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x00},
     0x100000000,
     0x10000,
     0},
    {"WRITE(16) last 64-bit block",
     {0x8A, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
      0x00},
     0xFFFFFFFFFFFFFFFF,
     0xFFFFFFFF,
     0x08},
    {"VERIFY(16)",
     {0x8F, 0x00, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0x20, 0, 0},
     0x12345678,
     0x20,
     0},
    {"WRITE SAME(16)",
     {0x93, 0x00, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0, 0, 0x01, 0x00, 0, 0},
     0x1000,
     0x100,
     0},
};

TEST(scsi_cdb, every_form_decodes_and_builds_its_hand_written_bytes) {
  for (const cdb_case& c : cases) {
    SCOPED_TRACE(c.what);
    const scsi_rw_cdb d = scsi_rw_decode(c.bytes);
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.opcode, c.bytes[0]);
    // The length follows from the opcode, so this also checks that the right form was recognised.
    EXPECT_EQ(d.length(), c.bytes.size());
    EXPECT_EQ(d.lba, c.lba);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.flags, c.flags);
    EXPECT_EQ(d.fua(), (c.flags & 0x08) != 0);
    EXPECT_EQ(d.dpo(), (c.flags & 0x10) != 0);

    std::array<u8, 16> out;
    out.fill(0xEE);  // every byte the builder does not set must come out zero
    ASSERT_EQ(scsi_rw_build(out, c.bytes[0], c.lba, c.count, c.flags), c.bytes.size());
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + static_cast<long>(c.bytes.size())),
              c.bytes);
    // The builder clears the whole buffer it is given, not just the part its form uses: after a
    // 6-byte command, bytes 6 to 15 must be zero as well.
    for (size_t i = c.bytes.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
  }
}

TEST(scsi_cdb, a_span_shorter_than_the_form_and_other_opcodes_decode_as_invalid) {
  const std::vector<u8> read10 = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  // One byte short of the ten that opcode 0x28 needs. The next line shows that exactly ten are
  // enough.
  EXPECT_FALSE(scsi_rw_decode(std::span<const u8>(read10.data(), 9)).valid);
  EXPECT_TRUE(scsi_rw_decode(std::span<const u8>(read10.data(), 10)).valid);
  const std::vector<u8> read16(15, 0x00);
  std::vector<u8> r16 = read16;
  // The opcode of a 16-byte READ on only 15 bytes, again one short.
  r16[0] = 0x88;
  EXPECT_FALSE(scsi_rw_decode(r16).valid);
  // An empty span has no opcode byte to read, so the size has to be looked at first.
  EXPECT_FALSE(scsi_rw_decode(std::span<const u8>()).valid);
  // INQUIRY is six bytes long, like READ(6), so here it is the opcode and not the length that
  // makes it invalid.
  const std::vector<u8> inquiry = {0x12, 0, 0, 0, 0x24, 0};
  EXPECT_FALSE(scsi_rw_decode(inquiry).valid);
  // A 6-byte READ's LUN bits (byte 1, bits 7-5) are not part of its address.
  const std::vector<u8> read6_lun = {0x08, 0xE1, 0x00, 0x02, 0x05, 0x00};
  // Byte 1 is 0xE1, and its low five bits give 1. With 0x00 and 0x02 behind it, the address is
  // 0x010002.
  EXPECT_EQ(scsi_rw_decode(read6_lun).lba, 0x10002u);
}

TEST(scsi_cdb, the_builder_refuses_what_a_form_cannot_say) {
  std::array<u8, 16> out{};
  // A marker that the last check looks for. All the refusals below share this buffer, so each must
  // be decided before the first byte is written.
  out[0] = 0x77;
  EXPECT_EQ(scsi_rw_build(out, SCSI_READ_6, 0x200000, 1), 0);  // 22 bits
  // The single count byte reaches 256 at most, written as 0.
  EXPECT_EQ(scsi_rw_build(out, SCSI_READ_6, 0, 257), 0);
  EXPECT_EQ(scsi_rw_build(out, SCSI_READ_6, 0, 0), 0);  // 0 would mean 256
  // The 6-byte form has no place for flags, because the low bits of its byte 1 belong to the
  // address. Dropping FUA silently would change what the command promises.
  EXPECT_EQ(scsi_rw_build(out, SCSI_WRITE_6, 0, 1, SCSI_CDB_FUA), 0);
  // One past the 32-bit address of the 10-byte form. The next line goes one past its 16-bit count.
  EXPECT_EQ(scsi_rw_build(out, SCSI_READ_10, 0x100000000, 1), 0);
  EXPECT_EQ(scsi_rw_build(out, SCSI_WRITE_10, 0, 0x10000), 0);
  EXPECT_EQ(scsi_rw_build(out, SCSI_INQUIRY, 0, 1), 0);
  // The request itself is fine, but its ten bytes do not fit in a buffer of nine.
  EXPECT_EQ(scsi_rw_build(std::span<u8>(out.data(), 9), SCSI_READ_10, 0, 1), 0);
  EXPECT_EQ(out[0], 0x77) << "a refused build leaves the buffer alone";
}

TEST(scsi_cdb, the_smallest_form_holds_the_range_and_the_block_after_it) {
  struct row {
    // A set of bits naming the forms that may be chosen. A form left out is passed over even if
    // the range would fit it.
    u8 forms;
    u64 lba;
    u32 count;
    u8 flags;
    scsi_cdb_form want;
  } rows[] = {
      {SCSI_FORM_6 | SCSI_FORM_10 | SCSI_FORM_16, 0, 1, 0, scsi_cdb_form::cdb6},
      {SCSI_FORM_6 | SCSI_FORM_10 | SCSI_FORM_16, 0x1FFFFE, 1, 0, scsi_cdb_form::cdb6},
      {SCSI_FORM_6 | SCSI_FORM_10 | SCSI_FORM_16, 0x1FFFFF, 1, 0, scsi_cdb_form::cdb10},
      {SCSI_FORM_6 | SCSI_FORM_10 | SCSI_FORM_16, 0, 256, 0, scsi_cdb_form::cdb6},
      {SCSI_FORM_6 | SCSI_FORM_10 | SCSI_FORM_16, 0, 257, 0, scsi_cdb_form::cdb10},
      {SCSI_FORM_6 | SCSI_FORM_10 | SCSI_FORM_16, 0, 1, SCSI_CDB_FUA, scsi_cdb_form::cdb10},
      {SCSI_FORM_10 | SCSI_FORM_16, 0xFFFFFFFE, 1, 0, scsi_cdb_form::cdb10},
      {SCSI_FORM_10 | SCSI_FORM_16, 0xFFFFFFFF, 1, 0, scsi_cdb_form::cdb16},
      {SCSI_FORM_10 | SCSI_FORM_16, 0, 0x10000, 0, scsi_cdb_form::cdb16},
      {SCSI_FORM_10 | SCSI_FORM_12 | SCSI_FORM_16, 0, 0x10000, 0, scsi_cdb_form::cdb12},
      {SCSI_FORM_10 | SCSI_FORM_16, 0xFFFFFFFFFFFFFFFF, 1, 0, scsi_cdb_form::cdb16},
      {SCSI_FORM_6 | SCSI_FORM_10, 0x100000000, 1, 0, scsi_cdb_form::none},
  };
  for (const row& r : rows) {
    // The address after the range must fit too: 0x1FFFFE + 1 = 0x1FFFFF still fits in 21 bits,
    // while 0x1FFFFF + 1 needs 22 and moves on to the 10-byte form. For the last 64-bit block that
    // sum wraps to 0, which must not pass for a small address, so the answer stays cdb16.
    EXPECT_EQ(scsi_rw_smallest_form(r.forms, r.lba, r.count, r.flags), r.want)
        << "lba " << r.lba << " count " << r.count;
  }
  std::array<u8, 16> out{};
  ASSERT_EQ(scsi_rw_build_smallest(out, scsi_rw_kind::verify, SCSI_FORM_6 | SCSI_FORM_10, 5, 1), 10)
      << "no 6-byte VERIFY, so the 10-byte form";
  EXPECT_EQ(out[0], 0x2F);
  ASSERT_EQ(scsi_rw_build_smallest(out, scsi_rw_kind::write, SCSI_FORM_6 | SCSI_FORM_10, 5, 1), 6);
  EXPECT_EQ((std::array<u8, 6>{out[0], out[1], out[2], out[3], out[4], out[5]}),
            (std::array<u8, 6>{0x0A, 0x00, 0x00, 0x05, 0x01, 0x00}));
}

TEST(scsi_cdb, the_layout_fields_read_raw_by_cdb_length) {
  // These readers go by the length of the CDB and take any opcode, unlike scsi_rw_decode, which
  // turns a count byte of 0 into 256.
  const std::vector<u8> six = {0x13, 0x01, 0x02, 0x03, 0x00, 0x00};  // a count of 0 stays 0
  EXPECT_EQ(scsi_cdb_lba_field(six), 0x10203u);
  EXPECT_EQ(scsi_cdb_count_field(six), 0u);
  // In ten bytes the address is in bytes 2 to 5 (0x00001000) and the count in bytes 7 and 8
  // (0x0208).
  const std::vector<u8> long10 = {0x3E, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x02, 0x08, 0x00};
  EXPECT_EQ(scsi_cdb_lba_field(long10), 0x1000u);
  EXPECT_EQ(scsi_cdb_count_field(long10), 0x208u);
  // Cut to eight bytes, it matches no layout, and the answer is 0 instead of a partly read
  // address.
  EXPECT_EQ(scsi_cdb_lba_field(std::span<const u8>(long10.data(), 8)), 0u);
}

// Compiles only while the decoder can run in a constant expression. It also fixes the 6-byte rule
// that a count byte of 0 means 256.
static_assert(scsi_rw_decode(std::array<u8, 6>{0x08, 0x00, 0x00, 0x01, 0x00, 0x00}).count == 256,
              "the codec is usable at compile time");

}  // namespace

// Validation of records as read from a drive: records the test-side model encodes, then damages,
// flips, re-seals with a correct check value over nonsense fields, or fills with random bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/runtime/print.h"
#include "ris_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace ris_model;

// Takes messages until the buffer is empty, so a second call returns only what was printed in
// between. Tests use that to tie a message to one validation.
std::string drain_console() {
  std::string out;
  char buf[512];
  // The call's return value is the number of bytes placed in buf, and zero ends the loop. Text
  // longer than 512 bytes is gathered over several passes.
  for (u32 n; (n = sob_consume_message(0, buf, sizeof buf));)
    for (u32 i = 0; i < n; ++i)
      if (buf[i] != '\r') out += buf[i];  // the buffer hands out CR LF line ends
  return out;
}

class ris_validation : public ::testing::Test {
 protected:
  // The status words and drive bits are globals shared by the whole test program. They are cleared
  // and the console drained so that exact comparisons don't pick up bits or text from an earlier
  // test.
  void SetUp() override {
    swapped_cables = 0;
    more_swapped_cables = 0;
    yet_more_swapped_cables = 0;
    possibly_kc_drive[0] = possibly_kc_drive[1] = 0;
    drain_console();
  }
  void TearDown() override {
    swapped_cables = 0;
    yet_more_swapped_cables = 0;
    possibly_kc_drive[0] = possibly_kc_drive[1] = 0;
  }

  // A memory-order record with two units: a RAID 1+0 on drives 0..3 and a RAID 0 on 4, 5.
  static bytes two_units() {
    // The record stays in memory order, so a test can edit fields by offset and let encode produce
    // the stored order and the check value afterwards. Its two entries of 2080 bytes end at 28680
    // + 2 * 2080 = 32840, the covered end the tests below use.
    bytes m = empty_record();
    add_unit(m, 0, {.ft = 2, .members = {0, 1, 2, 3}, .primary = 2});
    add_unit(m, 1, {.ft = 0, .strip = 256, .members = {4, 5}});
    put_le32(m.data() + SAVE_COUNTER, 17);
    // Four drives in the first unit plus two in the second. The field is set by hand and has to
    // stay at 32 or less for the record to pass.
    m[CONFIGURED_DRIVE_COUNT] = 6;
    return m;
  }

  // Each call works on a newly allocated record, so one test can validate many images without
  // leftovers. The disk image must hold at least RIS_SIZE bytes. ris_valid changes the record in
  // place, and result() shows what it left.
  ris_validity validate(const bytes& disk, u32 drive = 0) {
    rec_ = std::make_unique<ris_record>();
    std::memcpy(rec_->bytes, disk.data(), RIS_SIZE);
    return ris_valid(rec_.get(), drive);
  }
  // Needs an earlier validate() in the same test, as rec_ is null until then. The copy stays
  // usable after the next validate() replaces the record.
  bytes result() const { return bytes(rec_->bytes, rec_->bytes + RIS_SIZE); }

  std::unique_ptr<ris_record> rec_;
};

// What validation leaves of a memory-order record: its check value in memory order, bytes past
// the covered range zeroed, units from `kept` on UNUSED.
bytes normalised(bytes m, uint32_t end, uint32_t kept) {
  // encode yields the stored, big-endian check value. It is read as such and put back
  // little-endian, the order an accepted record has in memory.
  put_le32(m.data() + CRC, be32(encode(m).data() + CRC));
  // The fill has to precede the loop below. With end at 32840 unit 2's entry already lies in the
  // zeroed part, and filling later would wipe the UNUSED state 2 and leave 0, which counts as in
  // use.
  std::fill(m.begin() + end, m.end(), 0);
  for (uint32_t u = kept; u < 64; ++u) m[cfg_at(u) + ld::VOLUME_STATE] = 2;
  return m;
}

// The round trip is compared over the whole record, so a field converted at the wrong width or
// skipped shows up. An accepted record must also leave both status words untouched.
TEST_F(ris_validation, a_written_record_reads_back_as_it_was_in_memory) {
  const bytes m = two_units();
  EXPECT_EQ(validate(encode(m)), ris_validity::valid);
  EXPECT_EQ(result(), normalised(m, 28680 + 2 * 2080, 2));
  EXPECT_EQ(swapped_cables, 0);
  EXPECT_EQ(yet_more_swapped_cables, 0);
}

TEST_F(ris_validation, a_pending_expansions_old_layout_reads_back_with_its_halves_in_place) {
  bytes m = two_units();
  // Points into m, so the patterns written through it are part of what encode stores and of the
  // expected result.
  uint8_t* old = m.data() + old_cfg_at(1);
  // Two different patterns make every misplaced half visible. In memory spare map entry 0 holds
  // 255, while drive state 128 holds 128 ^ 0x5A = 218, so finding 218 at the spare map's start on
  // disk proves the exchange.
  for (uint32_t d = 0; d < 256; ++d)
    old[ld::DRIVE_STATE + d] = uint8_t(d ^ 0x5A), old[ld::SPARE_MAP + d] = uint8_t(255 - d);
  // Declares one pending expansion and names unit 1, the unit whose old layout was just filled.
  m[EXPAND_COUNT] = 1, m[EXPAND_LIST] = 1;
  const bytes disk = encode(m);
  // On disk the old layout's upper drive states travel in its spare map.
  EXPECT_EQ(disk[old_cfg_at(1) + ld::SPARE_MAP], 128 ^ 0x5A);
  ASSERT_EQ(validate(disk), ris_validity::valid);
  EXPECT_EQ(result(), normalised(m, 28680 + 2 * 2080, 2));
}

TEST_F(ris_validation, a_byte_flipped_inside_the_covered_range_is_refused_and_outside_it_is_not) {
  const bytes m = two_units();
  const bytes good = encode(m);
  const uint32_t valid_length = 28680 + 2 * 2080;
  // Inside: the check value itself, the signature, the unit count, a drive map, the last covered
  // byte, a reserved byte of the controller section.
  for (uint32_t at : {4u, 7u, 8u, 15u, 24621u, cfg_at(1) + 17, valid_length - 1, 5000u}) {
    bytes d = good;
    // The flip comes after encode, so the stored check value no longer fits the bytes.
    d[at] ^= 0x01;
    const ris_validity v = validate(d);
    // Only acceptance is ruled out, because this test does not care which kind of refusal a given
    // offset leads to.
    EXPECT_NE(v, ris_validity::valid) << "offset " << at;
  }
  // Outside: drive_id and the reserved bytes before the check value, and everything from
  // valid_length on (which validation then zeroes).
  for (uint32_t at :
       {0u, 1u, 2u, 3u, valid_length, valid_length + 1000, 200000u, RECORD_BYTES - 1}) {
    bytes d = good;
    // The changed byte differs from what was encoded, so reading 0 afterwards shows that
    // validation cleared it.
    d[at] ^= 0x5A;
    EXPECT_EQ(validate(d), ris_validity::valid) << "offset " << at;
    // Offsets 0 to 3 lie ahead of the covered range and are not zeroed. An offset added to the
    // list must not hit a volume state byte of a later unit, since validation writes 2 there
    // instead of 0.
    if (at >= 4) {
      EXPECT_EQ(result()[at], 0) << "zeroed past the covered range, offset " << at;
    }
  }
}

// The cases pin both edges: 8 is refused and 9 accepted, 130 accepted and 131 refused. Only
// versions that are too high set 0x80; those that are too low are refused without a status bit.
TEST_F(ris_validation, versions_outside_the_readable_range_are_unsupported_with_their_status_bit) {
  struct {
    uint16_t version;
    ris_validity expected;
    u8 swapped_cables_bits;
  } cases[] = {
      {0, ris_validity::unsupported, 0},
      {8, ris_validity::unsupported, 0},
      {9, ris_validity::valid, 0},
      {28, ris_validity::valid, 0},
      {129, ris_validity::valid, 0},
      {130, ris_validity::valid, 0},  // the N-way mirror's
      {131, ris_validity::unsupported, 0x80},
      {0xFFFF, ris_validity::unsupported, 0x80},
  };
  for (const auto& c : cases) {
    // Without this reset the bit set for version 131 would still be there for 0xFFFF, and that
    // case would pass even if validation set nothing.
    swapped_cables = 0;
    bytes m = two_units();
    // The version is changed before encode, so the check value is right and the version alone
    // decides the outcome.
    put_le16(m.data() + VERSION, c.version);
    EXPECT_EQ(validate(encode(m)), c.expected) << "version " << c.version;
    EXPECT_EQ(swapped_cables, c.swapped_cables_bits) << "version " << c.version;
  }
}

// Ties the writer to the reader: the version ris_version_for picks for a record with fault
// tolerance 6 must be one that ris_valid accepts. Raising the one without the other breaks this
// test.
TEST_F(ris_validation, the_writers_n_way_mirror_record_is_read_back) {
  bytes m = empty_record();
  add_unit(m, 0, {.ft = 6, .members = {0, 1, 2}, .primary = 1});
  auto r = std::make_unique<ris_record>();
  std::memcpy(r->bytes, m.data(), RIS_SIZE);
  const u16 v = ris_version_for(*r, {});
  ASSERT_EQ(v, 130);
  // Must come before encode, as the version lies inside the covered bytes.
  put_le16(m.data() + VERSION, v);
  EXPECT_EQ(validate(encode(m)), ris_validity::valid);
}

// A record whose check value is right over fields that make no sense.
struct nonsense {
  const char* what;
  // A plain function pointer, so the lambdas in the table can't capture anything. It edits the
  // record before encoding, which is why the check value is right over the damage.
  void (*damage)(bytes& memory_order);
  ris_validity expected;
  // Compared for equality, so a bit too many fails the case just as a missing one does.
  u8 swapped_cables_bits;
  u16 yet_more_bits;
  bool prints_unsupported;
};

// Refusals fall into groups. Drive indexes or member counts beyond 32 drives give unsupported with
// 0x44 and a console message; layouts that can't be run give unsupported with 0x80 and no message.
// Counts out of range are invalid with a bit in the second status word, and fields that contradict
// each other are invalid with no bit at all.
TEST_F(ris_validation, nonsense_under_a_good_check_value_is_refused_with_its_status) {
  constexpr auto U = ris_validity::unsupported;
  constexpr auto I = ris_validity::invalid;
  const nonsense cases[] = {
      {"drive map entry 32", [](bytes& m) { m[cfg_at(1) + ld::DRIVE_MAP + 1] = 32; }, U, 0x44, 0,
       true},
      {"drive map entry 255", [](bytes& m) { m[cfg_at(0) + ld::DRIVE_MAP] = 255; }, U, 0x44, 0,
       true},
      {"spare bit for index 40",
       [](bytes& m) { m[cfg_at(0) + ld::SPARE_ASSIGNMENT_MAP + 5] = 0x01; }, U, 0x44, 0, true},
      {"member count 200", [](bytes& m) { m[cfg_at(1) + ld::PHYSICAL_DRIVE_COUNT] = 200; }, U, 0x44,
       0, true},
      {"fault tolerance 8", [](bytes& m) { m[cfg_at(1) + ld::FAULT_TOLERANCE] = 8; }, U, 0x80, 0,
       false},
      {"fault tolerance 255", [](bytes& m) { m[cfg_at(1) + ld::FAULT_TOLERANCE] = 255; }, U, 0x80,
       0, false},
      {"RAID 6", [](bytes& m) { m[cfg_at(1) + ld::FAULT_TOLERANCE] = 5; }, U, 0x80, 0, false},
      {"RAID 4 (no operations)", [](bytes& m) { m[cfg_at(1) + ld::FAULT_TOLERANCE] = 1; }, U, 0x80,
       0, false},
      {"RAID 5+1 (no operations)", [](bytes& m) { m[cfg_at(1) + ld::FAULT_TOLERANCE] = 4; }, U,
       0x80, 0, false},
      {"code 7 (no operations)", [](bytes& m) { m[cfg_at(1) + ld::FAULT_TOLERANCE] = 7; }, U, 0x80,
       0, false},
      {"several parity groups", [](bytes& m) { m[cfg_at(1) + ld::DDM] = 7; }, U, 0x80, 0, false},
      {"zero strip size",
       [](bytes& m) { put_le16(m.data() + cfg_at(1) + ld::DISTRIBUTION_FACTOR, 0); }, U, 0x80, 0,
       false},
      {"strip size 3",
       [](bytes& m) { put_le16(m.data() + cfg_at(1) + ld::DISTRIBUTION_FACTOR, 3); }, U, 0x80, 0,
       false},
      {"RAID 5 strip 2048",
       [](bytes& m) {
         // Unit 1 starts as RAID 0, so it is turned into RAID 5 first. 2048 is a power of two,
         // unlike the strip size 3 above, so this case reaches the upper limit for RAID 5.
         m[cfg_at(1) + ld::FAULT_TOLERANCE] = 3;
         put_le16(m.data() + cfg_at(1) + ld::DISTRIBUTION_FACTOR, 2048);
       },
       U, 0x80, 0, false},
      {"block-size shift 40", [](bytes& m) { m[cfg_at(1) + ld::BLK_SIZE_SHIFT] = 40; }, U, 0x80, 0,
       false},
      {"unit count 200", [](bytes& m) { m[LOGICAL_UNIT_COUNT] = 200; }, I, 0, 0x08, false},
      {"unit count 11", [](bytes& m) { m[LOGICAL_UNIT_COUNT] = 11; }, I, 0, 0x08, false},
      {"configured drive count 33", [](bytes& m) { m[CONFIGURED_DRIVE_COUNT] = 33; }, I, 0, 0x40,
       false},
      {"unit count one short", [](bytes& m) { m[LOGICAL_UNIT_COUNT] = 1; }, I, 0, 0, false},
      {"no members", [](bytes& m) { m[cfg_at(1) + ld::PHYSICAL_DRIVE_COUNT] = 0; }, I, 0, 0, false},
      {"no data drives", [](bytes& m) { m[cfg_at(1) + ld::PRIMARY_DRIVE_COUNT] = 0; }, I, 0, 0,
       false},
      {"more data drives than members",
       [](bytes& m) { m[cfg_at(1) + ld::PRIMARY_DRIVE_COUNT] = 3; }, I, 0, 0, false},
      {"valid length short of the last unit",
       [](bytes& m) { put_le32(m.data() + VALID_LENGTH, 28680 + 2080); }, I, 0, 0, false},
      // Units past 9 are checked too when they stay in use.
      {"unit 20 with a drive index 99",
       [](bytes& m) {
         add_unit(m, 20, {.members = {6, 99}});
       },
       U, 0x44, 0, true},
      {"unit 40 of fault tolerance 9",
       [](bytes& m) {
         add_unit(m, 40, {.members = {6, 7}});
         // Set after add_unit, which fills in the unit's fault tolerance from its own arguments.
         m[cfg_at(40) + ld::FAULT_TOLERANCE] = 9;
       },
       U, 0x80, 0, false},
  };
  for (const auto& c : cases) {
    // Status words and console text pile up from case to case, so all three are emptied before the
    // next damage is tried.
    swapped_cables = 0;
    yet_more_swapped_cables = 0;
    drain_console();
    bytes m = two_units();
    c.damage(m);
    const bytes disk = encode(m);
    EXPECT_EQ(validate(disk, 5), c.expected) << c.what;
    EXPECT_EQ(swapped_cables, c.swapped_cables_bits) << c.what;
    EXPECT_EQ(yet_more_swapped_cables, c.yet_more_bits) << c.what;
    const std::string out = drain_console();
    // Compares presence with expectation, so a message printed where none is due fails too. The
    // drive number 5 passed to validate has to appear in the text.
    EXPECT_EQ(out.find("Unsupported RIS on Drive 5\n") != std::string::npos, c.prints_unsupported)
        << c.what << ": " << out;
    // Equality with the stored image means no byte order change, exchange or zeroing may remain
    // visible once a check has refused the record.
    EXPECT_EQ(result(), disk) << c.what << ": a refused record is left as read";
  }
}

TEST_F(ris_validation, a_unit_past_the_last_one_in_use_is_dropped_not_checked) {
  bytes m = two_units();
  // Garbage in unit 30 that the record's last_unit_in_use (1) excludes.
  m[cfg_at(30) + ld::VOLUME_STATE] = 0;
  // If unit 30 were checked, fault tolerance 200 or drive index 250 would get the record refused,
  // so acceptance shows that it was passed over.
  m[cfg_at(30) + ld::FAULT_TOLERANCE] = 200;
  m[cfg_at(30) + ld::DRIVE_MAP] = 250;
  // With the usual length of 32840 this garbage would lie outside the covered range, since unit
  // 30's entry starts at 28680 + 30 * 2080 = 91080. A length of 0 brings it inside.
  put_le32(m.data() + VALID_LENGTH, 0);  // checked over the whole 64 entries
  EXPECT_EQ(validate(encode(m)), ris_validity::valid);
  EXPECT_EQ(result()[cfg_at(30) + ld::VOLUME_STATE], 2);
}

// The unit count is compared with the units in use among 0 to 9 only, although entries above 9 may
// be in use.
TEST_F(ris_validation, ten_units_in_0_to_9_are_valid_and_a_unit_at_10_is_not_counted) {
  bytes m = empty_record();
  for (uint32_t u = 0; u < 10; ++u)
    add_unit(m, u, {.members = {uint8_t(2 * u), uint8_t(2 * u + 1)}});
  ASSERT_EQ(m[LOGICAL_UNIT_COUNT], 10);
  EXPECT_EQ(validate(encode(m)), ris_validity::valid);

  bytes n = empty_record();
  for (uint32_t u = 0; u < 9; ++u)
    add_unit(n, u, {.members = {uint8_t(2 * u), uint8_t(2 * u + 1)}});
  add_unit(n, 10, {.members = {20, 21}});
  // Ten units are in use, but only nine of them lie in 0 to 9, so a stored count of 10 does not
  // match and the record is invalid.
  n[LOGICAL_UNIT_COUNT] = 10;
  EXPECT_EQ(validate(encode(n)), ris_validity::invalid);
}

TEST_F(ris_validation,
       a_valid_length_of_0_or_past_the_end_is_checked_over_all_64_units_and_kept_whole) {
  // 64 entries end at 28680 + 64 * 2080 = 161800, so 161801 is the first length past the end. 5
  // ends before the covered range starts at byte 8. All four values fall back to the full range.
  for (uint32_t vl : {0u, 5u, 161801u, 0xFFFFFFFFu}) {
    bytes m = two_units();
    put_le32(m.data() + VALID_LENGTH, vl);
    m[161799] = 0x77;  // the last covered byte, in unit 63's old_cfg
    bytes d = encode(m);
    EXPECT_EQ(validate(d), ris_validity::valid) << vl;
    EXPECT_EQ(result()[161799], 0x77) << vl;
    // Changed in the encoded image without sealing it again, to show that coverage really reaches
    // the last byte.
    d[161799] ^= 1;
    EXPECT_EQ(validate(d), ris_validity::invalid) << vl << ": the byte is covered";
  }
}

// For this version the range ends after 32 entries, at 28680 + 32 * 2080 = 95240.
TEST_F(ris_validation, a_version_24_record_is_checked_over_32_units_and_units_32_on_are_unused) {
  bytes m = two_units();
  put_le16(m.data() + VERSION, 24);
  // Claims units up to 40, more than this version covers. Units 32 to 40 must end up UNUSED in
  // spite of it.
  m[LAST_UNIT_IN_USE] = 40;
  put_le32(m.data() + VALID_LENGTH, 0);
  for (uint32_t u = 32; u < 64; ++u) m[cfg_at(u) + ld::VOLUME_STATE] = 0;  // beyond 95,240
  bytes d = encode(m);
  d[95240] ^= 0xFF;  // not covered
  ASSERT_EQ(validate(d), ris_validity::valid);
  const bytes r = result();
  for (uint32_t u = 32; u < 64; ++u) EXPECT_EQ(r[cfg_at(u) + ld::VOLUME_STATE], 2) << u;
  // A step of 4099 is 61 short of two entries, so the samples wander through different fields
  // instead of hitting the same one each time. Volume state bytes are left out because they hold
  // 2.
  for (uint32_t at = 95240; at < RECORD_BYTES; at += 4099)
    if ((at - cfg_at(0)) % 2080 != ld::VOLUME_STATE) {
      EXPECT_EQ(r[at], 0) << at;
    }
  // The flip at 95240 is still in place and was accepted above, so this byte alone causes the
  // refusal.
  d[95239] ^= 0xFF;  // covered
  EXPECT_EQ(validate(d), ris_validity::invalid);
}

TEST_F(ris_validation, a_hot_added_sata_drive_keeps_the_exchanged_halves) {
  const bytes m = two_units();
  const bytes disk = encode(m);
  // One bit per drive, here drive 3. While it is set, validation converts the byte order but does
  // not undo the exchange.
  possibly_kc_drive[0] = 1u << 3;
  ASSERT_EQ(validate(disk, 3), ris_validity::valid);
  bytes expect = normalised(m, 28680 + 2 * 2080, 2);
  // Applied to the finished expectation, so the two results differ in the exchanged halves and
  // nothing else.
  exchange(expect.data());
  EXPECT_EQ(result(), expect);
  ASSERT_EQ(validate(disk, 4), ris_validity::valid) << "another drive's bit is clear";
  EXPECT_EQ(result(), normalised(m, 28680 + 2 * 2080, 2));
}

TEST_F(ris_validation, the_one_time_surface_reset_request_is_cleared_at_validation) {
  bytes m = two_units();
  // Only the low four bits are the request: 0xF5 becomes 0xF0 and the upper half survives. The
  // check value was made over 0xF5, so the clearing has to follow the comparison.
  m[SURFACE_RESET] = 0xF5;
  ASSERT_EQ(validate(encode(m)), ris_validity::valid);
  EXPECT_EQ(result()[SURFACE_RESET], 0xF0);
}

// Rounds alternate between kinds of input. Even rounds are plain noise, rounds 1, 5, 9 and so on
// add a good signature, and rounds 3, 7, 11 and so on are also sealed, which gets them past the
// check value to the field checks.
TEST_F(ris_validation, random_bytes_are_refused_and_nothing_reads_outside_the_record) {
  const uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 g(seed);
  for (int round = 0; round < 24; ++round) {
    bytes d(RECORD_BYTES);
    for (auto& x : d) x = uint8_t(g());
    if (round % 2) std::memcpy(d.data() + SIGNATURE, SIGNATURE_TEXT, 8);
    if (round % 4 == 3) {
      // A readable version and small counts, sealed: the unit checks see random layouts.
      put_be16(d.data() + VERSION, uint16_t(9 + g() % 122));
      d[LOGICAL_UNIT_COUNT] = uint8_t(g() % 11);
      d[CONFIGURED_DRIVE_COUNT] = uint8_t(g() % 33);
      // Last, since the version and both counts lie in the covered bytes.
      reseal(d);
    }
    EXPECT_NE(validate(d, g() % 256), ris_validity::valid) << "seed " << seed << " round " << round;
  }
}

// States what later code may rely on after a pass: whatever mix of field values comes in, an
// accepted record keeps the limits asserted below. Refused records are not examined.
TEST_F(ris_validation, a_record_that_passes_holds_only_units_the_tables_fit) {
  // A fixed seed makes each run repeat the same walk. Adding or removing a call to g() changes
  // every later round, and with it the number that pass.
  const uint32_t seed = 20261227;
  std::mt19937 g(seed);
  int passed = 0;
  for (int round = 0; round < 300; ++round) {
    bytes m = two_units();
    // Random values in the fields validation reads, in a few units and the array counts.
    for (int k = 0; k < 6; ++k) {
      // Reaches from the units that are counted, 0 to 9, to 10 and 11, which are not.
      const uint32_t u = g() % 12;
      uint8_t* c = m.data() + cfg_at(u);
      switch (g() % 9) {
        case 0:
          c[ld::VOLUME_STATE] = uint8_t(g() % 4);
          break;
        case 1:
          c[ld::FAULT_TOLERANCE] = uint8_t(g() % 10);
          break;
        case 2:
          c[ld::DDM] = uint8_t(g() % 8);
          break;
        case 3:
          c[ld::PHYSICAL_DRIVE_COUNT] = uint8_t(g() % 40);
          break;
        case 4:
          c[ld::PRIMARY_DRIVE_COUNT] = uint8_t(g() % 6);
          break;
        case 5:
          // Both ranges overshoot on purpose: positions go up to 39 and values up to 35, where 32
          // drives allow 0 to 31.
          c[ld::DRIVE_MAP + g() % 40] = uint8_t(g() % 36);
          break;
        case 6:
          put_le16(c + ld::DISTRIBUTION_FACTOR, uint16_t(1u << (g() % 12)));
          break;
        case 7:
          c[ld::SPARE_ASSIGNMENT_MAP + g() % 32] = uint8_t(g());
          break;
        case 8:
          m[LAST_UNIT_IN_USE] = uint8_t(g() % 70);
          break;
      }
    }
    // Lengths run to 169999, so some are too short for the units in use and some lie past 161800.
    if (g() % 4 == 0) put_le32(m.data() + VALID_LENGTH, g() % 170000);
    m[EXPAND_COUNT] = uint8_t(g() % 3);
    m[EXPAND_LIST] = uint8_t(g() % 12);
    uint32_t used = 0;
    for (uint32_t u = 0; u < 10; ++u) used += m[cfg_at(u) + ld::VOLUME_STATE] != 2;
    // Half of the rounds get the true count. Otherwise nearly every change of a volume state would
    // be refused for its count and few records would get through.
    if (g() % 2) m[LOGICAL_UNIT_COUNT] = uint8_t(used);
    const bytes disk = encode(m);
    if (validate(disk, g() % 40) != ris_validity::valid) continue;
    ++passed;
    const bytes r = result();
    // The field may hold up to 69 here, while the last entry is 63.
    const uint32_t last = std::min<uint32_t>(r[LAST_UNIT_IN_USE], 63);
    for (uint32_t u = 0; u < 64; ++u) {
      const uint8_t* c = r.data() + cfg_at(u);
      if (c[ld::VOLUME_STATE] == 2) continue;
      ASSERT_LE(u, last) << "seed " << seed << " round " << round;
      ASSERT_LE(c[ld::PHYSICAL_DRIVE_COUNT], 32) << "seed " << seed << " round " << round;
      ASSERT_GE(c[ld::PHYSICAL_DRIVE_COUNT], c[ld::PRIMARY_DRIVE_COUNT]);
      ASSERT_GT(c[ld::PRIMARY_DRIVE_COUNT], 0);
      for (uint32_t i = 0; i < c[ld::PHYSICAL_DRIVE_COUNT]; ++i)
        ASSERT_LT(c[ld::DRIVE_MAP + i], 32)
            << "seed " << seed << " round " << round << " unit " << u;
      // Four bytes of eight bits cover drives 0 to 31. A bit in byte 4 or later would name a drive
      // that doesn't exist, as index 40 is bit 0 of byte 5.
      for (uint32_t b = 4; b < 32; ++b)
        ASSERT_EQ(c[ld::SPARE_ASSIGNMENT_MAP + b], 0) << "unit " << u;
      const uint8_t ft = c[ld::FAULT_TOLERANCE];
      ASSERT_TRUE(ft == 0 || ft == 2 || ft == 3 || ft == 6) << "unit " << u << " ft " << int(ft);
      ASSERT_NE(c[ld::DDM], 7);
    }
  }
  // Without this the test would also pass if validation refused everything, as the assertions
  // would never run.
  EXPECT_GT(passed, 10) << "the walk reaches the accepting path";
}

}  // namespace

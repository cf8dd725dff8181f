// The record's stored form: the conversion table against the record's list of big-endian fields,
// conversion and exchange against the test-side model, the copy prepared for the drives, the
// valid length, the covered length and the version numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/runtime/print.h"
#include "ris_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;

// b must hold at least RIS_SIZE bytes, since the copy reads that many without asking for the
// vector's size.
std::unique_ptr<ris_record> to_record(const bytes& b) {
  auto r = std::make_unique<ris_record>();
  std::memcpy(r->bytes, b.data(), RIS_SIZE);
  return r;
}
// A snapshot by value: later calls that change the record in place leave it alone, and two
// snapshots compare with ==.
bytes to_bytes(const ris_record& r) { return bytes(r.bytes, r.bytes + RIS_SIZE); }

// The standard fixes mt19937's output for a given seed, so a failing seed gives the same record
// again. Each byte is the low 8 bits of one 32-bit draw.
bytes random_bytes(uint32_t seed) {
  std::mt19937 g(seed);
  bytes b(RIS_SIZE);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

TEST(ris_format, the_conversion_table_is_the_records_list_of_big_endian_fields_in_its_order) {
  const auto runs = ris_model::big_endian_runs();
  ASSERT_EQ(runs.size(), 2250u);
  // One entry more than the model has: the 2250 runs, then a terminator whose count of 0 ends a
  // walk over the table.
  ASSERT_EQ(ris_shuffle_table.size(), runs.size() + 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(ris_shuffle_table[i].offset, runs[i].offset) << "entry " << i;
    EXPECT_EQ(ris_shuffle_table[i].width, runs[i].width) << "entry " << i;
    EXPECT_EQ(ris_shuffle_table[i].count, runs[i].count) << "entry " << i;
    EXPECT_EQ(ris_shuffle_table[i].reserved, 0) << "entry " << i;
  }
  EXPECT_EQ(ris_shuffle_table.back().count, 0) << "the terminator";
  ris_shuffle_init();
  EXPECT_EQ(big_ris_shoff_arr, ris_shuffle_table.data());
}

TEST(ris_format, no_byte_is_converted_twice_so_conversion_is_its_own_inverse) {
  // One counter for each record byte. An entry covers width x count bytes from its offset, so
  // width 4 and count 3 cover 12. If two entries shared a byte, a second conversion in the same
  // table order might not undo the first.
  std::vector<uint8_t> hits(RIS_SIZE, 0);
  for (const ris_shuffle_entry* e = big_ris_shoff_arr; e->count; ++e)
    for (u32 b = 0; b < u32{e->width} * e->count; ++b) ++hits[e->offset + b];
  for (u32 i = 0; i < RIS_SIZE; ++i) ASSERT_LE(hits[i], 1) << "offset " << i;
  // Fields the list leaves in memory order stay untouched: cfg's drive parameter table, erase,
  // miscellaneous_unit_flags, progress_data; the ctlr fields at 4244 and 4248; the device table.
  for (u32 at : {28808u + 516, 28808u + 492, 28808u + 532, 28808u + 872, 4244u, 4248u, 16416u})
    EXPECT_EQ(hits[at], 0) << "offset " << at;
  // Unit 0's old_cfg starts 976 bytes after its cfg (28808 + 976 = 29784), so 516 is the same
  // field in both layouts, and just this copy of it is in the list.
  EXPECT_EQ(hits[29784 + 516], 1) << "old_cfg's drive parameter table is converted";
}

TEST(ris_format, converting_or_exchanging_twice_gives_back_the_same_bytes) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    bytes b = random_bytes(seed);
    // Some used units, some with a pending expansion, so the exchange has work in both layouts.
    for (uint32_t u = 0; u < 64; ++u)
      b[ris_model::cfg_at(u) + ris_model::ld::VOLUME_STATE] = u % 3 ? 0 : 2;
    // Units whose number divides by 3 are UNUSED (2), the others have state 0. The listed units 1,
    // 4 and 7 each leave remainder 1, so all three are in use.
    b[ris_model::EXPAND_COUNT] = 3;
    b[ris_model::EXPAND_LIST] = 1, b[ris_model::EXPAND_LIST + 1] = 4,
    b[ris_model::EXPAND_LIST + 2] = 7;
    auto r = to_record(b);
    ris_shuffle_big(r.get());
    // Without this check a conversion that did nothing would pass the round trip.
    EXPECT_NE(to_bytes(*r), b);
    ris_shuffle_big(r.get());
    EXPECT_EQ(to_bytes(*r), b) << "seed " << seed;
    rearrange_sas_2_ris(r.get());
    EXPECT_NE(to_bytes(*r), b);
    rearrange_sas_2_ris(r.get());
    EXPECT_EQ(to_bytes(*r), b) << "seed " << seed;
  }
}

TEST(ris_format, conversion_and_exchange_agree_with_the_model) {
  bytes b = random_bytes(7);
  // Even units are in use with state 5, odd ones are UNUSED.
  for (uint32_t u = 0; u < 64; ++u)
    b[ris_model::cfg_at(u) + ris_model::ld::VOLUME_STATE] = u & 1 ? 2 : 5;
  b[ris_model::EXPAND_COUNT] = 200;  // a count past the list reads the list's 64 entries only
  // Entry i names unit 2i: the first 32 entries give units 0 to 62, the other 32 give 64 to 126,
  // past the last unit 63.
  for (uint32_t i = 0; i < 64; ++i) b[ris_model::EXPAND_LIST + i] = uint8_t(2 * i);
  auto r = to_record(b);
  bytes model = b;
  ris_shuffle_big(r.get());
  ris_model::reverse_listed(model.data());
  // The conversion is settled by itself first. A mismatch ends the test here, so it is not
  // reported a second time as a fault of the exchange.
  ASSERT_EQ(to_bytes(*r), model);
  rearrange_sas_2_ris(r.get());
  ris_model::exchange(model.data());
  EXPECT_EQ(to_bytes(*r), model);
}

TEST(ris_format, exchanging_the_loaded_record_itself_is_reported_and_done_all_the_same) {
  bytes b = ris_model::empty_record();
  ris_model::add_unit(b, 0, {});
  auto r = to_record(b);
  ASSERT_TRUE(ris_install(r.get()));
  // Text printed by earlier calls is thrown away, so that what is searched below comes from the
  // exchange.
  char drain[512];
  while (sob_consume_message(0, drain, sizeof drain)) {
  }
  rearrange_sas_2_ris(global_ris);
  std::string out;
  // A read of 0 bytes means the buffer is empty and ends the loop.
  for (u32 n; (n = sob_consume_message(0, drain, sizeof drain));)
    for (u32 i = 0; i < n; ++i)
      if (drain[i] != '\r') out += drain[i];  // the buffer hands out CR LF line ends
  EXPECT_NE(out.find("Unexpected ris received in rearrange_sas_2_ris!\n"), std::string::npos)
      << out;
  // The model exchanges the bytes as they were at installation; equality shows that the message
  // did not stop the work.
  ris_model::exchange(b.data());
  EXPECT_EQ(to_bytes(*global_ris), b);
  ris_uninstall();
}

TEST(ris_format, the_copy_for_the_drives_is_the_models_encoding) {
  bytes m = ris_model::empty_record();
  // Units 1 and 2 stay out of use, so the valid length has to follow the highest used index and
  // not the number of used units.
  ris_model::add_unit(m, 0, {.ft = 2, .members = {0, 1, 2, 3}, .primary = 2});
  ris_model::add_unit(m, 3, {.ft = 0, .members = {4, 5}});
  // Distinct drive parameter tables in both layouts of unit 3.
  for (uint32_t i = 0; i < 16; ++i) {
    // The 32 values are all different, 0x10 to 0x1F and 0x40 to 0x4F, so a byte swapped, moved or
    // taken from the other layout shows.
    m[ris_model::cfg_at(3) + ris_model::ld::DRIVE_PARAMETER_TABLE + i] = uint8_t(0x10 + i);
    m[ris_model::old_cfg_at(3) + ris_model::ld::DRIVE_PARAMETER_TABLE + i] = uint8_t(0x40 + i);
  }
  // Memory holds the counter little-endian, the stored form big-endian; the decoder must get the
  // same number back.
  ris_model::put_le32(m.data() + ris_model::SAVE_COUNTER, 0x01020304);
  auto r = to_record(m);
  ris_encode_for_disk(r.get());
  const bytes disk = to_bytes(*r);
  // The whole image is compared first. The decoded fields below then tell which part is wrong when
  // it differs.
  EXPECT_EQ(disk, ris_model::encode(m));

  const auto d = ris_model::decode(disk.data());
  EXPECT_EQ(d.signature, "QXLM_RIS");
  EXPECT_EQ(d.valid_length, 37000u) << "last unit 3: 28680 + 4 x 2080";
  EXPECT_TRUE(d.crc_ok());
  EXPECT_EQ(d.save_counter, 0x01020304u);
  EXPECT_EQ(d.units[0].members, 4);
  EXPECT_EQ(d.units[3].drive_map[1], 5);
  EXPECT_EQ(d.units[0].drive_state[0], 0);
  EXPECT_EQ(d.units[0].drive_state[200], 1) << "the upper half travels in the spare map";
  EXPECT_EQ(d.units[0].spare_map[100], 100);
  // cfg's table keeps memory order; old_cfg's four 16-bit values are big-endian.
  const uint8_t* dpt = disk.data() + ris_model::cfg_at(3) + ris_model::ld::DRIVE_PARAMETER_TABLE;
  const uint8_t* odpt =
      disk.data() + ris_model::old_cfg_at(3) + ris_model::ld::DRIVE_PARAMETER_TABLE;
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(dpt[i], 0x10 + i) << i;
  // The swapped pairs begin at bytes 0, 5, 9 and 12, so two of the values lie at odd offsets. The
  // other eight bytes keep their places.
  const uint8_t expect_old[16] = {0x41, 0x40, 0x42, 0x43, 0x44, 0x46, 0x45, 0x47,
                                  0x48, 0x4A, 0x49, 0x4B, 0x4D, 0x4C, 0x4E, 0x4F};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(odpt[i], expect_old[i]) << i;
}

TEST(ris_format, valid_length_runs_through_the_highest_used_units_entry) {
  // The length is 28680 + (last + 1) x 2080, so unit 31 gives 28680 + 66560 = 95240. An index of
  // 64 or more counts as 63 and gives 161800.
  struct {
    u8 last;
    u32 expected;
  } cases[] = {{0, 30760},   {3, 37000},   {31, 95240},  {62, 159720},
               {63, 161800}, {64, 161800}, {200, 161800}};
  for (const auto& c : cases) EXPECT_EQ(ris_valid_length_for(c.last), c.expected) << int(c.last);
}

TEST(ris_format, covered_length_follows_version_and_valid_length) {
  // The check starts at byte 8, so a valid length of 37000 covers 36992. Versions 9 and 24 ignore
  // the valid length and cover 95232, which is 95240 - 8, through unit 31. From version 25 a
  // length below 8 or above 161800 falls back to 161792, while 8 itself is accepted and covers
  // nothing.
  struct {
    u16 version;
    u32 valid_length;
    u32 expected;
  } cases[] = {
      {24, 37000, 95232},       {9, 0, 95232},   {25, 37000, 36992},
      {28, 161800, 161792},     {28, 0, 161792}, {28, 1, 161792},
      {28, 7, 161792},          {28, 8, 0},      {28, 161801, 161792},
      {70, 0xFFFFFFFF, 161792},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ris_covered_length(c.version, c.valid_length), c.expected)
        << "version " << c.version << " valid_length " << c.valid_length;
}

TEST(ris_format, the_check_value_is_zlibs_over_bytes_8_on) {
  const bytes b = random_bytes(11);
  auto r = to_record(b);
  // The ends of the range are included: 0 covers no byte, and 8 + 161792 reaches 161800, the
  // largest valid length.
  for (u32 covered : {0u, 1u, 36992u, 161792u})
    EXPECT_EQ(ris_crc(*r, covered), ris_model::zlib_crc(b.data(), covered)) << covered;
}

TEST(ris_format, version_steps) {
  // The setup edits a fresh image, and the facts carry what is passed beside the record, such as a
  // queued erase. Where two reasons meet, the higher version is expected: 48 for the big volume
  // and 70 for the wide strip give 70.
  struct step {
    const char* what;
    void (*setup)(bytes&);
    ris_version_facts facts;
    u16 expected;
  };
  using namespace ris_model;
  const step steps[] = {
      {"empty", [](bytes&) {}, {}, 28},
      {"a plain unit", [](bytes& m) { add_unit(m, 0, {}); }, {}, 28},
      {"last unit 31", [](bytes& m) { add_unit(m, 31, {}); }, {}, 28},
      {"last unit 32", [](bytes& m) { add_unit(m, 32, {}); }, {}, 70},
      {"erase queued", [](bytes& m) { add_unit(m, 0, {}); }, {.erase_active = true}, 90},
      {"a volume of 2^32 blocks", [](bytes& m) { add_unit(m, 0, {.blocks = 1ull << 32}); }, {}, 48},
      {"a volume just below 2^32",
       [](bytes& m) { add_unit(m, 0, {.blocks = (1ull << 32) - 1}); },
       {},
       28},
      {"RAID 5 strip 1024",
       [](bytes& m) {
         // Strip 1024 asks for version 70 with RAID 5 and RAID 4, but not with RAID 0. Strip 512
         // on the same RAID 5 unit stays at 28.
         add_unit(m, 0, {.ft = 3, .strip = 1024, .members = {0, 1, 2}, .primary = 2});
       },
       {},
       70},
      {"RAID 5 strip 512",
       [](bytes& m) {
         add_unit(m, 0, {.ft = 3, .strip = 512, .members = {0, 1, 2}, .primary = 2});
       },
       {},
       28},
      {"RAID 4 strip 1024", [](bytes& m) { add_unit(m, 0, {.ft = 1, .strip = 1024}); }, {}, 70},
      {"RAID 0 strip 1024", [](bytes& m) { add_unit(m, 0, {.strip = 1024}); }, {}, 28},
      {"several parity groups", [](bytes& m) { add_unit(m, 0, {.ddm = 7}); }, {}, 90},
      {"an N-way mirror",
       [](bytes& m) {
         add_unit(m, 0, {.ft = 6, .members = {0, 1, 2}, .primary = 1});
       },
       {},
       130},
      {"big volume and wide strip: the larger",
       [](bytes& m) {
         add_unit(
             m, 0,
             {.ft = 3, .strip = 1024, .members = {0, 1, 2}, .primary = 2, .blocks = 1ull << 33});
       },
       {},
       70},
      {"erase and a big volume: the start wins",
       [](bytes& m) { add_unit(m, 0, {.blocks = 1ull << 33}); },
       {.erase_active = true},
       90},
      {"an UNUSED unit counts for nothing",
       [](bytes& m) {
         add_unit(m, 0, {.blocks = 1ull << 33});
         // The 2^33 blocks remain in the unit's cfg; the state alone must keep them from raising
         // the version.
         m[cfg_at(0) + ld::VOLUME_STATE] = 2;
       },
       {},
       28},
      {"old_cfg of a pending expansion",
       [](bytes& m) {
         add_unit(m, 2, {});
         // Just the old layout reaches 2^32 blocks. It counts because the expansion list names
         // unit 2; the next case leaves the list alone and stays at 28.
         put_le64(m.data() + old_cfg_at(2) + ld::BLOCKS_ON_VOLUME, 1ull << 32);
         m[EXPAND_COUNT] = 1, m[EXPAND_LIST] = 2;
       },
       {},
       48},
      {"old_cfg without a pending expansion",
       [](bytes& m) {
         add_unit(m, 2, {});
         put_le64(m.data() + old_cfg_at(2) + ld::BLOCKS_ON_VOLUME, 1ull << 32);
       },
       {},
       28},
      {"a rebuild counting in 64 bits",
       [](bytes& m) {
         add_unit(m, 0, {});
         // All ones in this word marks the 64-bit count, and it counts only while a rebuild runs.
         // The value one lower, 0xFFFFFFFE, is taken as an ordinary 32-bit count in the last case.
         put_le32(m.data() + 26696 + 64 + 20, 0xFFFFFFFF);
       },
       {.rebuild_running = true},
       110},
      {"the same entry with no rebuild running",
       [](bytes& m) {
         add_unit(m, 0, {});
         put_le32(m.data() + 26696 + 64 + 20, 0xFFFFFFFF);
       },
       {},
       28},
      {"a rebuild counting in 32 bits",
       [](bytes& m) {
         add_unit(m, 0, {});
         put_le32(m.data() + 26696 + 20, 0xFFFFFFFE);
       },
       {.rebuild_running = true},
       28},
  };
  for (const auto& s : steps) {
    bytes m = empty_record();
    s.setup(m);
    auto r = to_record(m);
    EXPECT_EQ(ris_version_for(*r, s.facts), s.expected) << s.what;
  }
}

TEST(ris_format, an_empty_record_is_the_models_with_the_controller_defaults) {
  auto r = std::make_unique<ris_record>();
  // A byte that init_empty_ris fails to write keeps 0xA5 and shows up in the comparison.
  std::memset(r->bytes, 0xA5, RIS_SIZE);
  init_empty_ris(r.get());
  bytes expect = ris_model::empty_record();
  uint8_t* e = expect.data();
  // These values are little-endian because init_empty_ris builds the form used in memory, not the
  // one for the drives.
  ris_model::put_le32(e + 4228, 30);
  ris_model::put_le16(e + 4218, 60);
  e[4250] = 4;
  ris_model::put_le16(e + 4212, 0xFFFF);
  ris_model::put_le16(e + 4214, 50);
  ris_model::put_le16(e + 4248, 1);
  EXPECT_EQ(to_bytes(*r), expect);
}

TEST(ris_format, get_ris_version_reads_the_big_endian_field) {
  auto r = std::make_unique<ris_record>();
  std::memset(r->bytes, 0, RIS_SIZE);
  // 0x0046 is 70 when the byte at 16 is the high one; read the other way round it would be 0x4600,
  // or 17920.
  r->bytes[16] = 0x00, r->bytes[17] = 0x46;
  EXPECT_EQ(get_ris_version(r.get()), 70);
  EXPECT_EQ(get_ris_version(nullptr), 0);
}

}  // namespace

// A copy of the live record taken while another thread moves every unit's surface position
// (the completion path does, without the lock) holds every other byte as it is, and each position
// whole: one of the values written, never pieces of two.
TEST(ris_format, a_live_copy_holds_each_moving_surface_position_whole) {
  constexpr uint32_t POSITION = ris_model::ld::SURFACE + 8;  // the scan's current block, u64
  // A and B differ in each byte, so a copy made of two pieces, such as 0xEEEEEEEE11111111, equals
  // neither.
  constexpr uint64_t A = 0x1111111111111111ull, B = 0xEEEEEEEEEEEEEEEEull;
  auto live = to_record(random_bytes(7));
  std::vector<uint32_t> positions;
  for (uint32_t u = 0; u < RIS_UNITS; ++u)
    for (uint32_t at : {ris_model::cfg_at(u), ris_model::old_cfg_at(u)}) {
      // Both layouts of each unit are listed, but the mover writes only the cfg ones; the old_cfg
      // positions stay at A.
      positions.push_back(at + POSITION);
      ld_set_surface_position(live->bytes + at, A);
    }
  // Taken before the mover starts and with each position at A, so this plain read has no writer
  // beside it.
  const bytes before = to_bytes(*live);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    for (uint64_t k = 0; !stop.load(std::memory_order_relaxed); ++k)
      for (uint32_t u = 0; u < RIS_UNITS; ++u)
        ld_set_surface_position(live->bytes + ris_model::cfg_at(u), k % 2 ? B : A);
  });
  auto copy = std::make_unique<ris_record>();
  for (int round = 0; round < 200; ++round) {
    ris_copy_live(copy->bytes, live->bytes);
    bytes got = to_bytes(*copy);
    for (uint32_t at : positions) {
      uint64_t v = 0;
      // The order of assembly cannot change the outcome, since all eight bytes of A are 0x11 and
      // all of B are 0xEE.
      for (int b = 0; b < 8; ++b) v |= uint64_t{got[at + b]} << (8 * b);
      ASSERT_TRUE(v == A || v == B) << "position at " << at << " copied as 0x" << std::hex << v;
      // The position is set back to its starting value, so one comparison of the whole record
      // finds a change in the bytes around it.
      for (int b = 0; b < 8; ++b) got[at + b] = before[at + b];
    }
    ASSERT_TRUE(got == before) << "a byte other than a position changed in the copy";
  }
  // The mover loops until it sees the flag, so the store has to come before the join.
  stop = true;
  mover.join();
}

// The configuration record's reader and writer on the drive bench: fake drives with a sparse
// medium answer the reads and writes, and the bodies run in the firmware tasks whose identity
// matters. Stored copies are made by the saver, then edited here in the stored layout.
#include <zlib.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "drive_bench.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/drive/hot_plug.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/hal/hal_init.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/ris/ris_load.h"
#include "firmware/ris/ris_print.h"
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/logical_pool.h"
#include "kernel/log.h"
#include "ris_decoder.h"
#include "ris_fixture_record.h"
#include "server_process.h"
#include "ztest.h"

namespace {

constexpr size_t REC_SIZE = 346112;
constexpr size_t AT_CRC = 4;
constexpr size_t AT_VERSION = 16;
constexpr size_t AT_VALID_LENGTH = 24;
constexpr size_t AT_SAVE_COUNTER = 24616;
constexpr u64 AREA_BLOCKS = 65536;
constexpr u64 SECTOR_LEGACY = 207;
constexpr u64 SECTOR_RIS = 2048;
constexpr u64 SECTOR_RIS_SECOND = 2724;

u32 be32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 |
         static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}
void put_be32(std::vector<u8>& b, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
// A copy's check value made again after an edit, as zlib computes it over 8 .. valid_length - 1.
void reseal(std::vector<u8>& c) {
  const u32 vl = be32(c, AT_VALID_LENGTH);
  put_be32(c, AT_CRC, static_cast<u32>(crc32(crc32(0L, Z_NULL, 0), &c[8], vl - 8)));
}

class ris_bench : public drivetest::drive_test {
 protected:
  void start(u8 drives) {
    for (u32 d = 0; d < drives; ++d) drivetest::fakes[d].stores = true;
    boot_with_sata(drives);
    in_task([] { do_device_discovery(); }, 30000);
    for (u32 d = 0; d < drives; ++d) ASSERT_EQ(drive_params[d].drive_present, 1) << d;
    ris_restart();
    ASSERT_NE(save_ris_buffer, nullptr);
  }
  void TearDown() override {
    ris_uninstall();
    ris_stop();
    drive_was_configured = 0;
    save_ris_needed = 0;
    CtrlrModeVars.all_connectors_hba = 0;
    drivetest::drive_test::TearDown();
  }
  // A record in memory order with one RAID 0 unit over `members`.
  void install(const std::vector<u32>& members, u32 save_counter) {
    ASSERT_TRUE(ris_install(ztest::raid0_record(members, save_counter, 1u << 20).get()));
  }
  u64 area(u32 d) const { return drive_params[d].blocks - AREA_BLOCKS; }
  std::vector<u8> medium(u32 d, u64 sector, size_t length) {
    std::vector<u8> b(length, 0);
    for (size_t s = 0; s < length / 512; ++s) {
      auto it = fake(d).medium.find(area(d) + sector + s);
      if (it != fake(d).medium.end()) std::memcpy(&b[s * 512], it->second.data(), 512);
    }
    return b;
  }
  void put_medium(u32 d, u64 sector, const std::vector<u8>& bytes) {
    for (size_t s = 0; s < bytes.size() / 512; ++s)
      fake(d).medium[area(d) + sector + s].assign(bytes.begin() + s * 512,
                                                  bytes.begin() + (s + 1) * 512);
  }
  // Commands of an opcode at a reserved sector, as the fake drive saw them.
  u32 commands_at(u32 d, u8 opcode, u64 sector) {
    u32 n = 0;
    for (const auto& c : fake(d).cdbs) {
      if (c[0] != opcode) continue;
      u64 lba = 0;
      if (opcode == 0x88 || opcode == 0x8A) {
        for (int i = 0; i < 8; ++i) lba = lba << 8 | c[2 + i];
      } else {
        for (int i = 0; i < 4; ++i) lba = lba << 8 | c[2 + i];
      }
      n += lba == area(d) + sector;
    }
    return n;
  }
  bool logged(const std::string& regex) const {
    const std::regex re(regex);
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (std::regex_search(l.text, re)) return true;
    return false;
  }
  // What read_ris finds on drive d, run in PARSE.
  struct found {
    bool record;
    u32 save_counter;
  };
  found read_back(u32 d) {
    drive_ris_data entry{};
    ris_copy_list list{};
    u32 rc = 99;
    in_task([&] { rc = read_ris(d, &entry, nullptr, &list); });
    EXPECT_EQ(rc, READ_RIS_OK);
    found f{entry.record != nullptr, 0};
    if (entry.record) {
      EXPECT_EQ(entry.drive_id, d);
      f.save_counter = ris_view_of(entry.record).get<ris_arr::save_counter>();
      free_ris_memory(entry.record);
    }
    return f;
  }
};

// A save on the bench, then the copy edited at each place: the order 207, 2048, 2724, a damaged
// copy moving on, an unsupported one ending the search.
TEST_F(ris_bench, the_reader_takes_the_first_good_place_and_falls_back_past_damage) {
  start(1);
  install({0}, 10);
  in_task([] { save_ris(); });
  const std::vector<u8> good = medium(0, SECTOR_RIS, REC_SIZE);
  ASSERT_EQ(be32(good, AT_SAVE_COUNTER), 11u);
  std::vector<u8> newer = good;
  put_be32(newer, AT_SAVE_COUNTER, 77);
  reseal(newer);
  std::vector<u8> damaged = newer;
  damaged[100] ^= 0xFF;  // inside the covered range, check value unchanged
  std::vector<u8> beyond = newer;
  beyond[be32(newer, AT_VALID_LENGTH) + 10] ^= 0xFF;  // outside it
  std::vector<u8> unsupported = newer;
  unsupported[AT_VERSION] = 0;
  unsupported[AT_VERSION + 1] = 200;
  reseal(unsupported);
  const std::vector<u8> empty(REC_SIZE, 0);

  struct place_case {
    const char* what;
    const std::vector<u8>& legacy;
    const std::vector<u8>& ris;
    const std::vector<u8>& second;
    int counter;  // -1: no record
  };
  const std::vector<place_case> cases = {
      {"legacy empty, record at 2048", empty, good, empty, 11},
      {"a good legacy copy is read first", newer, good, empty, 77},
      {"a damaged legacy copy moves on to 2048", damaged, good, empty, 11},
      {"an unsupported legacy copy ends the search", unsupported, good, good, -1},
      {"a torn record at 2048 falls back to 2724", empty, damaged, newer, 77},
      {"a flip outside the covered range is still valid", empty, beyond, empty, 77},
      {"damaged at every place: no record", damaged, damaged, damaged, -1},
      {"nothing anywhere", empty, empty, empty, -1},
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.what);
    put_medium(0, SECTOR_LEGACY, std::vector<u8>(c.legacy.begin(), c.legacy.begin() + 168 * 512));
    put_medium(0, SECTOR_RIS, c.ris);
    put_medium(0, SECTOR_RIS_SECOND, c.second);
    const found f = read_back(0);
    EXPECT_EQ(f.record, c.counter >= 0);
    if (c.counter >= 0) {
      EXPECT_EQ(f.save_counter, static_cast<u32>(c.counter));
    }
  }
  // The legacy place is read over 84 sectors.
  fake(0).cdbs.clear();
  (void)read_back(0);
  bool saw_legacy = false;
  for (const auto& c : fake(0).cdbs)
    if (c[0] == 0x28 && (static_cast<u32>(c[7]) << 8 | c[8]) == 84) saw_legacy = true;
  EXPECT_TRUE(saw_legacy);
}

TEST_F(ris_bench, a_sas_drive_is_never_read_at_the_legacy_place) {
  start(1);
  install({0}, 3);
  in_task([] { save_ris(); });
  std::vector<u8> legacy = medium(0, SECTOR_RIS, REC_SIZE);
  put_be32(legacy, AT_SAVE_COUNTER, 55);
  reseal(legacy);
  put_medium(0, SECTOR_LEGACY, std::vector<u8>(legacy.begin(), legacy.begin() + 168 * 512));
  EXPECT_EQ(read_back(0).save_counter, 55u) << "a SATA drive reads 207 first";
  pal_entry(0)->DeviceType = PAL_DEV_SAS;
  fake(0).cdbs.clear();
  EXPECT_EQ(read_back(0).save_counter, 4u) << "a SAS drive starts at 2048";
  EXPECT_EQ(commands_at(0, 0x28, SECTOR_LEGACY), 0u);
}

// What the reader makes of a copy it takes (memory order, as the test built it): nothing past
// the valid length, every unit above the last one in use UNUSED; bytes 0-7 (the drive's id and
// the check value) aside.
std::vector<u8> as_read(std::vector<u8> m) {
  const u32 valid_length = ris_model::le32(&m[ris_model::VALID_LENGTH]);
  std::fill(m.begin() + valid_length, m.end(), u8{0});
  for (u32 u = m[ris_model::LAST_UNIT_IN_USE] + 1u; u < 64; ++u)
    m[ris_model::cfg_at(u) + ris_model::ld::VOLUME_STATE] = 2;
  return m;
}

// The first offset from 8 on where a record read differs from the model, or -1.
long first_difference(const ris_record* r, const std::vector<u8>& model) {
  for (size_t i = 8; i < REC_SIZE; ++i)
    if (r->bytes[i] != model[i]) return static_cast<long>(i);
  return -1;
}


// The load keeps one transfer buffer and one record buffer from drive to drive. Five drives with
// different copies, read in several orders with one set of buffers: each drive's record is what
// its own copy holds, never bytes another drive's copy left (a full copy ahead of a short legacy
// one whose read stops at 84 sectors, a torn copy, a drive without one, a copy equal to an
// earlier drive's but for its id, which shares that drive's record).
TEST_F(ris_bench, read_buffers_kept_across_drives_carry_nothing_from_one_record_into_another) {
  constexpr u32 DRIVES = 5;
  constexpr u32 LEGACY_READ = 84 * 512;
  start(DRIVES);
  using namespace ris_model;

  // Drive 0 (and 4): ten RAID 0 units, reaching past the legacy place's read.
  std::vector<u8> wide = empty_record();
  for (u32 u = 0; u < 10; ++u) {
    unit_spec s;
    s.members = {0, 1};
    s.blocks = u64{u + 1} << 16;
    add_unit(wide, u, s);
  }
  put_le32(&wide[CONFIGURATION_SIGNATURE], 0x11110000);
  put_le32(&wide[SAVE_COUNTER], 21);
  wide[CONFIGURED_DRIVE_COUNT] = 2;
  ASSERT_GT(le32(&wide[VALID_LENGTH]), LEGACY_READ);

  // Drive 1: a legacy copy of one mirror that covers the whole record, as the older generation
  // wrote it: past its 84 sectors nothing but UNUSED unit states.
  std::vector<u8> legacy = empty_record();
  unit_spec mirror;
  mirror.ft = 2;
  mirror.members = {1, 2};
  mirror.primary = 1;
  add_unit(legacy, 0, mirror);
  put_le32(&legacy[VALID_LENGTH], 161800);
  put_le32(&legacy[CONFIGURATION_SIGNATURE], 0x22220000);
  put_le32(&legacy[SAVE_COUNTER], 22);
  legacy[CONFIGURED_DRIVE_COUNT] = 2;
  std::fill(legacy.begin() + LEGACY_READ, legacy.end(), u8{0});
  for (u32 u = 0; u < 64; ++u)
    for (u32 at : {cfg_at(u), old_cfg_at(u)})
      if (at + ld::VOLUME_STATE >= LEGACY_READ) legacy[at + ld::VOLUME_STATE] = 2;

  // Drive 3: one RAID 0 unit over drives 2 and 3, torn at the first place, whole at the second.
  std::vector<u8> second = empty_record();
  unit_spec pair;
  pair.members = {2, 3};
  add_unit(second, 0, pair);
  put_le32(&second[CONFIGURATION_SIGNATURE], 0x33330000);
  put_le32(&second[SAVE_COUNTER], 33);
  second[CONFIGURED_DRIVE_COUNT] = 2;

  auto with_id = [](std::vector<u8> m, u8 id) {
    m[DRIVE_ID] = id;
    return m;
  };
  const std::vector<u8> wide0 = encode(with_id(wide, 0));
  const std::vector<u8> legacy1 = encode(with_id(legacy, 1));
  std::vector<u8> torn3 = encode(with_id(second, 3));
  const std::vector<u8> second3 = torn3;
  torn3[200] ^= 0x5A;  // inside the covered bytes, the check value left as it was
  // The legacy place holds 168 sectors; the read takes the first 84. Behind them lies what a
  // reader that read on would take: drive 0's bytes.
  std::vector<u8> legacy_place(legacy1.begin(), legacy1.begin() + 168 * 512);
  std::copy(wide0.begin() + LEGACY_READ, wide0.begin() + 168 * 512,
            legacy_place.begin() + LEGACY_READ);
  put_medium(0, SECTOR_RIS, wide0);
  put_medium(1, SECTOR_LEGACY, legacy_place);
  put_medium(3, SECTOR_RIS, torn3);
  put_medium(3, SECTOR_RIS_SECOND, second3);
  put_medium(4, SECTOR_RIS, encode(with_id(wide, 4)));

  // Per drive: the model of its record (empty: none).
  const std::vector<std::vector<u8>> model = {as_read(wide), as_read(legacy), {}, as_read(second),
                                              as_read(wide)};
  const std::vector<std::vector<u32>> orders = {
      {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 0, 3, 2, 4}, {0, 4, 1, 1, 3}};
  for (const std::vector<u32>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    std::array<drive_ris_data, DRIVES> entries{};
    ris_copy_list list{};
    std::vector<u32> rcs;
    in_task([&] {
      ris_read_buffers buffers;
      for (u32 d : order) rcs.push_back(read_ris(d, &entries[d], &buffers, &list));
    });
    EXPECT_EQ(rcs, std::vector<u32>(order.size(), READ_RIS_OK));
    // Drives 0 and 4 carry the same copy but for the id: the first read of them is listed.
    const u32 first_wide =
        *std::find_if(order.begin(), order.end(), [](u32 d) { return d == 0 || d == 4; });
    for (u32 d : order) {
      SCOPED_TRACE("drive " + std::to_string(d));
      const ris_record* r = entries[d].record;
      ASSERT_EQ(r != nullptr, !model[d].empty());
      if (!r) continue;
      EXPECT_EQ(entries[d].drive_id, d);
      EXPECT_EQ(r->bytes[0], d == 0 || d == 4 ? first_wide : d);
      EXPECT_EQ(first_difference(r, model[d]), -1);
    }
    EXPECT_EQ(entries[0].record, entries[4].record);
    EXPECT_EQ(list.count, 3u);  // the wide copy, the legacy one, the second place's
    free_all_valid_ris_structures(&list);
  }
}

// A drive that answers a read short: what it did not bring reads as zeros, never as what the
// read before it left in the transfer buffer. The drive's first place holds a torn copy (read
// whole, refused), the second the whole copy, answered short at `reach` bytes; behind the
// bytes brought lies the torn copy's rest, which would complete it. The model: the second place
// as delivered (the bytes brought, zeros after) is taken when its check value still holds.
TEST_F(ris_bench, a_read_answered_short_holds_zeros_behind_the_bytes_it_brought) {
  start(1);
  using namespace ris_model;
  std::vector<u8> rec = empty_record();
  unit_spec pair;
  pair.members = {0};
  add_unit(rec, 0, pair);
  put_le32(&rec[CONFIGURATION_SIGNATURE], 0x44440000);
  put_le32(&rec[SAVE_COUNTER], 9);
  rec[CONFIGURED_DRIVE_COUNT] = 1;
  // The check value covers the longest run it may, every unit the reader counts inside it: the
  // copies as delivered then differ from the whole one only in what the check value covers.
  put_le32(&rec[VALID_LENGTH], 161800);
  ASSERT_LT(cfg_at(9) + ld::VOLUME_STATE, 161800u);
  const std::vector<u8> whole = encode(rec);
  std::vector<u8> torn = whole;
  torn[200] ^= 0x5A;  // inside the covered bytes, the check value left as it was
  const u32 covered_end = 8 + covered_bytes(ris_model::be16(&whole[VERSION]),
                                            be32(whole, AT_VALID_LENGTH));
  put_medium(0, SECTOR_RIS, torn);
  put_medium(0, SECTOR_RIS_SECOND, whole);

  for (const u32 reach : {1024u, 64u * 1024, covered_end - 1, covered_end,
                          static_cast<u32>(REC_SIZE) - 512}) {
    SCOPED_TRACE("reach " + std::to_string(reach));
    std::vector<u8> delivered(REC_SIZE, 0);
    std::copy(whole.begin(), whole.begin() + reach, delivered.begin());
    const bool taken = zlib_crc(delivered.data(), covered_end - 8) == be32(delivered, AT_CRC);
    fake(0).short_read_block = area(0) + SECTOR_RIS_SECOND;
    fake(0).short_read_bytes = reach;
    fake(0).cdbs.clear();
    const found f = read_back(0);
    EXPECT_EQ(commands_at(0, 0x28, SECTOR_RIS_SECOND), 1u) << "a short answer is not retried";
    ASSERT_EQ(f.record, taken);
    if (taken) {
      EXPECT_EQ(f.save_counter, 9u);
    }
  }
}

TEST_F(ris_bench, a_read_that_keeps_failing_is_tried_three_times) {
  start(1);
  install({0}, 3);
  in_task([] { save_ris(); });
  fake(0).cdbs.clear();
  fake(0).answers = false;
  EXPECT_FALSE(read_back(0).record);
  EXPECT_EQ(commands_at(0, 0x28, SECTOR_RIS), METADATA_ATTEMPTS_MAX);
  EXPECT_EQ(commands_at(0, 0x28, SECTOR_RIS_SECOND), METADATA_ATTEMPTS_MAX);
}

TEST_F(ris_bench, a_drive_above_2_tib_is_read_and_written_with_16_byte_commands) {
  drivetest::fakes[1].blocks = 5000000000ull;
  start(2);
  install({0, 1}, 3);
  fake(0).cdbs.clear();
  fake(1).cdbs.clear();
  in_task([] { save_ris(); });
  EXPECT_EQ(commands_at(0, 0x2A, SECTOR_RIS), 1u);
  EXPECT_EQ(commands_at(1, 0x8A, SECTOR_RIS), 1u);
  EXPECT_EQ(commands_at(1, 0x2A, SECTOR_RIS), 0u);
  fake(1).cdbs.clear();
  EXPECT_EQ(read_back(1).save_counter, 4u);
  EXPECT_EQ(commands_at(1, 0x88, SECTOR_RIS), 1u);
}

// BUSY drives keep their place for every round; a drive that stays BUSY is failed after the
// last one.
class ris_bench_busy : public ris_bench {
 protected:
  void save_with_busy_member(u32 busy) {
    start(2);
    install({0, 1}, 20);
    fake(1).busy_writes = busy;
    in_task([] { save_ris(); }, 200000);
  }
};

TEST_F(ris_bench_busy, a_member_busy_eight_times_and_then_ready_is_written_and_not_failed) {
  save_with_busy_member(8);
  EXPECT_EQ(drive_params[1].init_failure_reason, 0);
  EXPECT_EQ(ris_global_drive_state(1), member_state::good);
  EXPECT_EQ(be32(medium(1, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 21u);
  EXPECT_EQ(be32(medium(0, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 21u);
}

TEST_F(ris_bench_busy, a_member_that_stays_busy_is_failed_with_reason_3_after_the_last_round) {
  save_with_busy_member(1000000);
  EXPECT_EQ(drive_params[1].init_failure_reason, RIS_FAIL_WRITE);
  EXPECT_EQ(ris_global_drive_state(1), member_state::failed);
  EXPECT_GE(fake(1).writes, SAVE_ROUNDS_MAX);
  // The survivor carries the failure.
  const std::vector<u8> c = medium(0, SECTOR_RIS, REC_SIZE);
  EXPECT_EQ(c[24624 + 1], 1);  // failed
  EXPECT_EQ(c[24880 + 1], RIS_FAIL_WRITE);
}

TEST_F(ris_bench, a_save_from_cmplt_is_deferred_and_bkgnd_writes_it) {
  start(2);
  install({0, 1}, 30);
  in_task_as(TASK_CMPLT, [] { save_ris(); });
  EXPECT_EQ(save_ris_needed.load(), 1);
  EXPECT_EQ(fake(0).writes, 0u);
  in_task_as(TASK_BKGND, [] { save_ris_if_needed(); });
  EXPECT_EQ(save_ris_needed.load(), 0);
  EXPECT_EQ(be32(medium(0, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 31u);
  EXPECT_EQ(be32(medium(1, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 31u);
}

TEST_F(ris_bench, a_write_to_a_drive_in_hba_mode_is_refused_with_its_message) {
  start(1);
  CtrlrModeVars.all_connectors_raid = 0;
  CtrlrModeVars.all_connectors_hba = 1;
  std::vector<u8> buf(512, 0xAB);
  u8 status = 99;
  in_task([&] {
    logical_request* l = get_thread_logical();
    status = metadata_write(0, SECTOR_RIS, 512, buf.data(), ris_request, l, METADATA_ONE_COPY);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fake(0).writes, 0u);
  EXPECT_TRUE(
      logged("^RIS write requested to drive with HBA-only access \\(D000, offset 2048\\)$"));
}

TEST_F(ris_bench, the_console_tells_which_drives_carry_a_record) {
  start(2);
  install({0}, 1);
  in_task([] { save_ris(); });
  ris_print_init();
  const cli_cmd* c = cli_find_command("test", nullptr, "has_ris");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->help, "Does Drive have a RIS?");
  struct console_case {
    std::vector<std::string> words;
    int rc;
    const char* line;
  };
  const std::vector<console_case> cases = {
      {{"has_ris", "0"}, 0, "^  D000 has a RIS present$"},
      {{"has_ris", "1"}, 0, "^  D001 does not have a RIS present$"},
      {{"has_ris", "40"}, -1, "^D040 is not present$"},
      {{"has_ris"}, -1, "^Usage: test has_ris <drive #>$"},
  };
  for (const console_case& k : cases) {
    SCOPED_TRACE(k.line);
    log_mark_ = klog_last_seq();
    std::vector<std::string> words = k.words;
    int rc = 99;
    in_task([&] {
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      rc = c->handler(static_cast<int>(argv.size()), argv.data());
    });
    EXPECT_EQ(rc, k.rc);
    EXPECT_TRUE(logged(k.line));
  }
}

// A call while a save runs (here from the drive's answer to the save's own write) only asks for
// a repetition: the running save writes once more, with the next counter.
TEST_F(ris_bench, a_call_during_a_save_makes_it_write_once_more_with_a_new_counter) {
  start(2);
  install({0, 1}, 50);
  u32 calls = 0;
  fake(0).on_write = [&calls] {
    if (calls++ == 0) save_ris();
  };
  in_task([] { save_ris(); });
  EXPECT_EQ(fake(0).writes, 2u);
  EXPECT_EQ(fake(1).writes, 2u);
  EXPECT_EQ(be32(medium(0, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 52u);
  EXPECT_EQ(be32(medium(1, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 52u);
  EXPECT_EQ(save_ris_again, 0u);
  EXPECT_EQ(save_ris_busy, 0);
}

// Who a save writes: a failed member keeps its older copy, a spun-down spare that carries a
// record is neither tested nor written, a hot-added member loses what lies at the legacy place.
TEST_F(ris_bench, a_save_skips_failed_members_and_sleeping_spares_and_clears_the_legacy_place) {
  start(3);
  install({0, 1}, 60);
  const ris_rec_view v = ris_view_of(ris_current());
  v.set<ris_arr::global_drive_state>(1, member_state::failed);
  ris_cfg(ris_unit(v, 0)).set<ris_ld::spare_assignment_map>(0, 1u << 2);  // D002 a spare
  drive_params[2].drive_spin_state = DRIVE_SPUN_DOWN;
  drive_params[2].disk_has_RIS_present = 1;
  const std::vector<u8> junk(168 * 512, 0x5C);
  put_medium(0, SECTOR_LEGACY, junk);
  possibly_kc_drive[0] |= 1u << 0;
  for (u32 d = 0; d < 3; ++d) fake(d).cdbs.clear();
  in_task([] { save_ris(); });
  EXPECT_EQ(be32(medium(0, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 61u);
  EXPECT_EQ(medium(0, SECTOR_LEGACY, 168 * 512), std::vector<u8>(168 * 512, 0));
  EXPECT_EQ(possibly_kc_drive[0] & 1u, 0u);
  EXPECT_EQ(commands_at(1, 0x2A, SECTOR_RIS), 0u) << "a failed member is not written";
  EXPECT_EQ(fake(2).cdbs.size(), 0u) << "a sleeping spare with a record is left alone";
}

// A drive that never answers the readiness test is failed with 32 after three rounds.
TEST_F(ris_bench, a_drive_that_never_becomes_ready_is_failed_with_reason_32) {
  start(2);
  install({0, 1}, 70);
  fake(1).answers = false;
  fake(1).cdbs.clear();
  in_task([] { save_ris(); }, 200000);
  EXPECT_EQ(drive_params[1].init_failure_reason, RIS_FAIL_NOT_READY);
  // Only readiness tests reached it (each round's one retried by the drive layer), no write.
  const std::vector<u8> ops = opcodes(fake(1));
  EXPECT_FALSE(ops.empty());
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x00), static_cast<long>(ops.size()));
  EXPECT_LE(ops.size(), 3u * SAVE_FAILED_ROUNDS_MAX);
  const std::vector<u8> c = medium(0, SECTOR_RIS, REC_SIZE);
  EXPECT_EQ(c[24880 + 1], RIS_FAIL_NOT_READY);
  EXPECT_EQ(be32(c, AT_SAVE_COUNTER), 71u);
}

// The summary lines of the record print.
TEST_F(ris_bench, the_print_shows_groups_failed_members_with_their_spares_and_the_refusals) {
  start(1);
  log_mark_ = klog_last_seq();
  const cli_cmd* header = nullptr;
  ris_print_init();
  header = cli_find_command("ris", nullptr, "show_header");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->handler(1, nullptr), -1);
  EXPECT_TRUE(logged("^RIS is not present$"));
  print_ris(64);
  EXPECT_TRUE(logged("^global_ris=NULL$"));

  install({0, 1, 2, 3, 4, 5}, 1);
  const ris_rec_view v = ris_view_of(ris_current());
  const ris_ld_view ld = ris_cfg(ris_unit(v, 0));
  ld.set<ris_ld::num_parity_groups>(2);
  ld.set<ris_ld::primary_drive_count>(2);
  ld.set<ris_ld::fault_tolerance_mode>(RIS_FT_RAID5);
  // Unit 1: RAID 1 over 6 and 7, 7 failed and served by the spare 8.
  const ris_ld_view ld1 = ris_cfg(ris_unit(v, 1));
  ld1.set<ris_ld::volume_state>(3);
  ld1.set<ris_ld::data_distribution_mode>(RIS_DDM_STRIPED);
  ld1.set<ris_ld::fault_tolerance_mode>(RIS_FT_RAID1);
  ld1.set<ris_ld::physical_drive_count>(2);
  ld1.set<ris_ld::primary_drive_count>(1);
  ld1.set<ris_ld::num_parity_groups>(1);
  ld1.set<ris_ld::distribution_factor>(512);
  ld1.set<ris_ld::drive_map>(0, 6);
  ld1.set<ris_ld::drive_map>(1, 7);
  ld1.set<ris_ld::drive_state>(6, member_state::good);
  ld1.set<ris_ld::drive_state>(7, member_state::failed);
  ld1.set<ris_ld::spare_map>(7, 8);
  v.set<ris_arr::logical_unit_count>(2);
  update_unit_to_array();
  log_mark_ = klog_last_seq();
  print_ris(64);
  EXPECT_TRUE(logged("^\\*\\*\\*\\*\\* Configured logical drives \\(count=2\\) \\*\\*\\*\\*\\*$"));
  EXPECT_TRUE(logged("^Controller-based encryption is disabled$"));
  EXPECT_TRUE(logged("^Array A Unit U00: RAID 5$"));
  EXPECT_TRUE(logged("^  U00 from 6 drives: \\{D000 D001 D002\\},\\{D003 D004 D005\\}$"));
  EXPECT_TRUE(logged("^  U01 from 2 drives: D006  D007\\[F\\]\\[S=D008\\]$"));
  EXPECT_TRUE(
      logged("^  stripsize=512 \\(256 KiB\\) volstate=DEGRADED datadrives=1 paritygroups=1 "));
  EXPECT_TRUE(logged("^  offset=0x0 logical_blocks=0x100000 \\(0 GiB\\)$"));
  EXPECT_EQ(std::string(raid_level_ascii(RIS_FT_RAID5, RIS_DDM_MULTI_GROUP)), "50");
  EXPECT_EQ(std::string(raid_level_ascii(RIS_FT_RAID1, RIS_DDM_DIRECT)), "1-D");
  EXPECT_EQ(std::string(raid_level_ascii(9, RIS_DDM_STRIPED)), "??");
  EXPECT_EQ(std::string(volume_state_ascii(26)), "DEK_REKEY_QUEUED");
  EXPECT_EQ(std::string(volume_state_ascii(27)), "INVALID");
}

// Power loss: the server (the machine program saving in a loop) killed at several points while
// it writes; every member keeps a valid copy at 2048 or at 2724 (a torn one fails its check
// value), and the reader, given the member's reserved area as the kill left it, takes a valid
// copy: the 2048 one when zlib finds it whole, else the 2724 one.
TEST_F(ris_bench, a_server_killed_while_saving_leaves_a_valid_record_on_every_member) {
  using namespace std::chrono_literals;
  ztest::temp_dir var;
  constexpr u32 MEMBERS = 3;
  constexpr u64 IMAGE_BLOCKS = (1ull << 30) / 512;
  const auto whole = [](const std::vector<u8>& c) {
    if (std::string(reinterpret_cast<const char*>(&c[8]), 8) != "QXLM_RIS") return false;
    const u32 vl = be32(c, AT_VALID_LENGTH);
    if (vl < 8 || vl > REC_SIZE) return false;
    return be32(c, AT_CRC) == static_cast<u32>(crc32(crc32(0L, Z_NULL, 0), &c[8], vl - 8));
  };
  const auto image_area = [&](u32 d) {
    std::vector<u8> b((SECTOR_RIS_SECOND + 676) * 512, 0);
    std::ifstream f(var.path() + "/drives/d" + std::to_string(d) + ".img", std::ios::binary);
    f.seekg(static_cast<std::streamoff>((IMAGE_BLOCKS - AREA_BLOCKS) * 512));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
  };
  u32 last_counter[MEMBERS] = {};
  u32 torn = 0;
  u32 split = 0;  // kills that left the members with different counters (between two writes)
  struct kept_area {
    u32 drive;
    u32 counter;  // of the copy the reader must take
    std::vector<u8> bytes;
  };
  std::vector<kept_area> areas;
  // Kill points in wall-clock time after the first save ends: early, during, late in a run of
  // saves.
  const std::vector<int> kill_after_ms = {0, 3, 11, 29, 57, 101};
  for (size_t k = 0; k < kill_after_ms.size(); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(kill_after_ms[k]) +
                 " ms");
    const std::string out = var.path() + "/server" + std::to_string(k) + ".log";
    setenv("RIS_POWER_VAR", var.path().c_str(), 1);
    setenv("RIS_POWER_BASE", std::to_string(1000 * (k + 1)).c_str(), 1);
    // The killed server never removes its own scratch folder: it makes it inside ours.
    const std::string server_tmp = var.path() + "/tmp" + std::to_string(k);
    std::filesystem::create_directory(server_tmp);
    const host_test::scoped_env tmpdir("TMPDIR", server_tmp);
    {
      host_test::server_process server(
          RIS_SAVE_MACHINE_PATH,
          {"--gtest_also_run_disabled_tests", "--gtest_filter=*DISABLED_saves_until_killed"},
          var.path(), out);
      ASSERT_TRUE(server.wait_for_text(out, "saved 1\n", 60s)) << host_test::read_file(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms[k]));
      server.signal(SIGKILL);
      int status = 0;
      ASSERT_TRUE(server.wait_exit(10s, &status));
      EXPECT_EQ(status, 128 + SIGKILL);
    }
    for (u32 d = 0; d < MEMBERS; ++d) {
      SCOPED_TRACE(testing::Message() << "D" << d);  // "D" + a temporary: GCC 12's false -Wrestrict
      const std::vector<u8> a = image_area(d);
      const std::vector<u8> first(a.begin() + SECTOR_RIS * 512,
                                  a.begin() + (SECTOR_RIS + 676) * 512);
      const std::vector<u8> second(a.begin() + SECTOR_RIS_SECOND * 512, a.end());
      const bool w1 = whole(first), w2 = whole(second);
      torn += !w1 || !w2;
      ASSERT_TRUE(w1 || w2) << "no valid copy left";
      const u32 counter = be32(w1 ? first : second, AT_SAVE_COUNTER);
      EXPECT_GT(counter, 1000 * (k + 1)) << "at least the first save of this run is on the drive";
      EXPECT_GT(counter, last_counter[d]);
      last_counter[d] = counter;
    }
    for (u32 d = 0; d < MEMBERS; ++d) areas.push_back({d, last_counter[d], image_area(d)});
    split += last_counter[0] != last_counter[1] || last_counter[1] != last_counter[2];
  }
  // The reader on every reserved area as a kill left it.
  for (u32 d = 0; d < MEMBERS; ++d) drivetest::fakes[d].blocks = IMAGE_BLOCKS;
  start(MEMBERS);
  // One task runs every read (each in_task takes a mailbox of the few there are).
  std::vector<found> results;
  in_task(
      [&] {
        for (const kept_area& k : areas) {
          put_medium(k.drive, 0, k.bytes);
          drive_ris_data entry{};
          ris_copy_list list{};
          (void)read_ris(k.drive, &entry, nullptr, &list);
          found f{entry.record != nullptr, 0};
          if (entry.record) {
            f.save_counter = ris_view_of(entry.record).get<ris_arr::save_counter>();
            free_ris_memory(entry.record);
          }
          results.push_back(f);
        }
      },
      200000);
  ASSERT_EQ(results.size(), areas.size());
  for (size_t i = 0; i < areas.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "D" << areas[i].drive << " counter " << areas[i].counter);
    EXPECT_TRUE(results[i].record);
    EXPECT_EQ(results[i].save_counter, areas[i].counter);
  }
  std::printf("after %zu kills: %u copies torn, %u saves cut between members\n",
              kill_after_ms.size(), torn, split);
}

}  // namespace

// The cache configuration area as a backed cache would hold it: whether it can be read, and the
// save-counter copy at its start.
struct cache_area_double {
  static inline bool readable = true;
  static inline u32 counter = 0;
  static inline u32 reads = 0;
  static bool move(u32 offset, void* buffer, u32 words, u32 dir) {
    if (dir == 0 || offset != CACHE_AREA_SAVE_COUNTER || words == 0) return false;
    ++reads;
    if (!readable) return false;
    std::memset(buffer, 0xEE, words * sizeof(u32));
    static_cast<u32*>(buffer)[0] = counter;
    return true;
  }
};

// A record saved on both drives, loaded again with backup power found on or off and the cache
// area's copy of the save counter behind, equal to, ahead of the copies on the drives, or
// unreadable: the mark is set exactly when backup power was on and the copy is older than the
// record or cannot be read.
TEST_F(ris_bench, the_load_marks_the_cache_stale_when_its_copy_of_the_save_counter_is_older) {
  start(2);
  install({0, 1}, 10);
  in_task([] { save_ris(); });
  struct mark_case {
    const char* what;
    u8 backup_power_on;
    bool readable;
    int behind;  // how far the cache's copy is behind the drives' copies
    u8 stale;
  };
  const mark_case cases[] = {
      {"copy one save behind", 1, true, 1, 1},
      {"copy unreadable", 1, false, 0, 1},
      {"copy equal", 1, true, 0, 0},
      {"copy ahead", 1, true, -1, 0},
      {"backup power off: nothing is read", 0, true, 5, 0},
  };
  const cache_ris_ops saved = cache_ris;
  cache_ris.local_cache_move = cache_area_double::move;
  for (const mark_case& c : cases) {
    SCOPED_TRACE(c.what);
    ris_uninstall();
    const u32 on_drives = be32(medium(0, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER);
    ASSERT_GE(on_drives, 11u);
    cache_area_double::readable = c.readable;
    cache_area_double::counter = static_cast<u32>(static_cast<int>(on_drives) - c.behind);
    cache_area_double::reads = 0;
    cache_stale_configuration = c.stale ? 0 : 1;  // a load sets or clears it, whatever it was
    batteries_enabled = c.backup_power_on;
    in_task([] { load_config(0); }, 60000);
    batteries_enabled = 0;
    ASSERT_NE(ris_current(), nullptr);
    EXPECT_EQ(cache_stale_configuration, c.stale);
    EXPECT_EQ(cache_area_double::reads, c.backup_power_on ? 1u : 0u);
  }
  cache_ris = saved;
  cache_stale_configuration = 0;
}

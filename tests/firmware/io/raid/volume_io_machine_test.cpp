// Volume reads and writes through the whole road on the emulated server with the driver loaded
// in-process: SCSI commands from the host, the mappers, the drives' queues, the AHCI controller
// and SATA drives on sparse image files. Where the data lands is read back from the image files
// and checked against the test's own placement model, written from the striping rules.
#include <random>
#include <thread>

#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

TEST_F(volume_io, raid0_data_lands_on_the_member_blocks_the_layout_gives_and_reads_back) {
  start(3);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 0, {0, 1, 2}, 3, 128, DATA_OFFSET, PER_DRIVE, 3 * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const stripe_model model{3, 128, DATA_OFFSET};
  const io_range ranges[] = {
      {"1 MiB from block 100", 100, 2048, 1},
      {"the volume's last blocks, cut into pieces of 3,072", 3 * PER_DRIVE - 5000, 5000, 1},
      {"one block inside a strip", 130 * 128 + 7, 1, 1},
      {"a row exactly", 384 * 10, 384, 1},
      {"over several host elements", 20000 + 33, 777, 7},
  };
  u32 seed = 1;
  for (const io_range& r : ranges) {
    SCOPED_TRACE(r.what);
    std::vector<u8> data = pattern(r.lba, r.blocks, seed);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, true, r.lba, r.blocks, data, sense, r.pieces), 0);
    std::vector<u8> back(data.size(), 0xEE);
    ASSERT_EQ(rw(v, false, r.lba, r.blocks, back, sense, r.pieces), 0);
    EXPECT_TRUE(back == data) << "read back";
    // Block by block from the images.
    for (u32 i = 0; i < r.blocks; ++i) {
      const u64 lba = r.lba + i;
      const std::vector<u8> onto = image_blocks(model.member(lba), model.drive_block(lba), 1);
      ASSERT_EQ(std::memcmp(onto.data(), data.data() + u64{i} * BLOCK, BLOCK), 0)
          << "block " << lba << " not on member " << model.member(lba) << " at "
          << model.drive_block(lba);
    }
    ++seed;
  }
  // Nothing before the data area was written.
  for (u32 p = 0; p < 3; ++p) {
    const std::vector<u8> head = image_blocks(p, 0, DATA_OFFSET);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](u8 b) { return b == 0; })) << p;
  }
}

// The host's buffers lie far above 40 bits here: the PRD builder's check says so once, not for
// every command (a line per command slowed the command road and buried the log).
TEST_F(volume_io, a_host_buffer_above_40_bits_is_reported_once_not_per_command) {
  start(2);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 0, {0, 1}, 2, 128, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const u64 seq = klog_last_seq();
  std::vector<u8> data(8 * BLOCK);
  ASSERT_NE(reinterpret_cast<uintptr_t>(data.data()) >> 40, 0u)
      << "the buffer must lie above 40 bits";
  for (u32 i = 0; i < 8; ++i) {
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, i % 2 == 0, u64{i} * 8, 8, data, sense), 0) << "command " << i;
  }
  EXPECT_LE(klog_count("host address below 40 bits", seq), 1u);
}

TEST_F(volume_io, large_raid0_writes_reach_each_member_once_a_piece_of_1024_blocks_a_member) {
  start(4);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 0, {0, 1, 2, 3}, 4, 128, DATA_OFFSET, PER_DRIVE, 4 * PER_DRIVE});
  install(rec);
  // The background task's start-up pass reads the drives' health; it ends before the counting.
  ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const stripe_model model{4, 128, DATA_OFFSET};
  struct row {
    u32 blocks;
    std::vector<u64> commands;  // per member
  };
  const row rows[] = {
      {4112, {1, 1, 1, 1}},  // one piece: member 0 takes its extra 16 blocks in the same command
      {4113, {2, 1, 1, 1}},  // 4,096 + 17: the 17 blocks are a piece of their own
      {9000, {3, 3, 3, 3}},  // 4,096 + 4,096 + 808
      {8250, {2, 2, 2, 2}},  // 4,096 + 4,154
  };
  // The volume's first write saves the configuration to every member; it comes first here so that
  // the drives count only the data of the cases.
  {
    std::vector<u8> first = pattern(0, 1, 29);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, true, 0, 1, first, sense), 0);
  }
  u64 lba = 16384;
  u32 seed = 30;
  for (const row& r : rows) {
    SCOPED_TRACE(r.blocks);
    u64 before[4], written[4];
    for (u32 p = 0; p < 4; ++p) {
      const auto c = emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, p));
      before[p] = c.commands;
      written[p] = c.sectors_written;
    }
    std::vector<u8> data = pattern(lba, r.blocks, seed);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, true, lba, r.blocks, data, sense), 0);
    u64 expect_written[4] = {};
    for (u32 i = 0; i < r.blocks; ++i) ++expect_written[model.member(lba + i)];
    for (u32 p = 0; p < 4; ++p) {
      const auto c = emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, p));
      EXPECT_EQ(c.commands - before[p], r.commands[p]) << "member " << p;
      EXPECT_EQ(c.sectors_written - written[p], expect_written[p]) << "member " << p;
    }
    for (u32 i = 0; i < r.blocks; i += 97) {
      const std::vector<u8> onto =
          image_blocks(model.member(lba + i), model.drive_block(lba + i), 1);
      ASSERT_EQ(std::memcmp(onto.data(), data.data() + u64{i} * BLOCK, BLOCK), 0) << lba + i;
    }
    lba += 16384;  // each case from the start of a row
    ++seed;
  }
}

TEST_F(volume_io, bad_requests_are_refused_before_any_drive_hears_of_them) {
  start(4);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 0, {0, 1, 2}, 3, 128, DATA_OFFSET, PER_DRIVE, 3 * PER_DRIVE});
  rec.add(
      {1, 2, 5, {0, 1, 3}, 2, 128, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});  // RAID 6: an empty row
  install(rec);
  // The background task's start-up pass reads the drives' health; it ends before the counting.
  ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
  scsi_device* r0 = disk(0);
  scsi_device* r5 = disk(1);
  ASSERT_NE(r0, nullptr);
  ASSERT_NE(r5, nullptr);
  struct row {
    const char* what;
    scsi_device* v;
    bool write;
    u64 lba;
    u32 blocks;
    u32 sg_bytes;  // the host list's bytes (0: the whole transfer)
    u8 key, asc;
    u32 pieces = 1;  // host elements
  };
  const row rows[] = {
      {"read past the end", r0, false, 3 * PER_DRIVE - 4, 8, 0, 0x05, 0x21},
      {"write starting at the end", r0, true, 3 * PER_DRIVE, 1, 0, 0x05, 0x21},
      {"count 0", r0, false, 0, 0, 512, 0x05, 0x21},
      {"a host list shorter than the write", r0, true, 1000, 16, 8 * BLOCK, 0x05, 0x24},
      {"a host list shorter than the read", r0, false, 1000, 16, 15 * BLOCK, 0x05, 0x24},
      {"a level without operations", r5, false, 0, 8, 0, 0x05, 0x68},
      // 1,024 bytes in three elements: 341 bytes at offset 0, 341 at 341, 342 at 682.
      {"a read into host elements of odd lengths and addresses", r0, false, 1000, 2, 0, 0x05, 0x24,
       3},
      {"a write from host elements of odd lengths and addresses", r0, true, 1000, 2, 0, 0x05, 0x24,
       3},
  };
  std::vector<u8> image_before[4];
  for (u32 p = 0; p < 4; ++p) image_before[p] = image_blocks(p, DATA_OFFSET, 4096);
  // The first write's configuration save reaches the members' reserved areas; the rows measure
  // the requests themselves.
  IoPathVars.first_write_seen = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    u64 before[4];
    for (u32 p = 0; p < 4; ++p) before[p] = drive_commands(p);
    std::vector<u8> buf = pattern(r.lba, std::max<u32>(r.blocks, 1), 9);
    u8 sense[96] = {};
    const int result = rw(r.v, r.write, r.lba, r.blocks, buf, sense, r.pieces, r.sg_bytes);
    EXPECT_EQ(result & 0xFF, CHECK_CONDITION);
    expect_sense(sense, r.key, r.asc, 0);
    for (u32 p = 0; p < 4; ++p) EXPECT_EQ(drive_commands(p), before[p]) << "drive " << p;
  }
  for (u32 p = 0; p < 4; ++p)
    EXPECT_TRUE(image_blocks(p, DATA_OFFSET, 4096) == image_before[p]) << p;
}

TEST_F(volume_io, direct_units_concatenate_members_and_a_mirror_write_reaches_both_copies) {
  start(5);
  if (HasFatalFailure()) return;
  constexpr u64 SMALL = 4096;  // blocks of each member
  record rec;
  rec.add({0, 1, 0, {0, 1}, 2, 128, DATA_OFFSET, SMALL, 2 * SMALL});
  rec.add({1, 1, 2, {3, 4}, 1, 128, DATA_OFFSET, SMALL, SMALL});  // RAID 1 direct
  install(rec);
  scsi_device* concat = disk(0);
  scsi_device* mirror = disk(1);
  ASSERT_NE(concat, nullptr);
  ASSERT_NE(mirror, nullptr);
  u8 sense[96] = {};
  // Across the end of member 0: the rest goes to member 1 from its first data block.
  std::vector<u8> data = pattern(SMALL - 10, 30, 5);
  ASSERT_EQ(rw(concat, true, SMALL - 10, 30, data, sense), 0);
  EXPECT_TRUE(image_blocks(0, DATA_OFFSET + SMALL - 10, 10) ==
              std::vector<u8>(data.begin(), data.begin() + 10 * BLOCK));
  EXPECT_TRUE(image_blocks(1, DATA_OFFSET, 20) ==
              std::vector<u8>(data.begin() + 10 * BLOCK, data.end()));
  std::vector<u8> back(data.size());
  ASSERT_EQ(rw(concat, false, SMALL - 10, 30, back, sense), 0);
  EXPECT_TRUE(back == data);

  std::vector<u8> m = pattern(77, 64, 6);
  ASSERT_EQ(rw(mirror, true, 77, 64, m, sense), 0);
  EXPECT_TRUE(image_blocks(3, DATA_OFFSET + 77, 64) == m) << "the member";
  EXPECT_TRUE(image_blocks(4, DATA_OFFSET + 77, 64) == m) << "its mirror";
  std::vector<u8> mb(m.size());
  ASSERT_EQ(rw(mirror, false, 77, 64, mb, sense), 0);
  EXPECT_TRUE(mb == m);
}

TEST_F(volume_io, a_mirror_write_over_three_members_ends_after_all_six_copies) {
  start(6);
  if (HasFatalFailure()) return;
  constexpr u64 SMALL = 1024;
  record rec;
  rec.add({0, 1, 2, {0, 1, 2, 3, 4, 5}, 3, 128, DATA_OFFSET, SMALL, 3 * SMALL});  // RAID 1 direct
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  u8 sense[96] = {};
  // From inside member 0 to inside member 2: three pieces, each on a member and its copy.
  std::vector<u8> data = pattern(SMALL - 8, SMALL + 16, 7);
  ASSERT_EQ(rw(v, true, SMALL - 8, SMALL + 16, data, sense), 0);
  const auto part = [&](u64 from, u64 blocks) {
    return std::vector<u8>(data.begin() + from * BLOCK, data.begin() + (from + blocks) * BLOCK);
  };
  for (u32 copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE(copy ? "mirror copies" : "members");
    EXPECT_TRUE(image_blocks(0 + 3 * copy, DATA_OFFSET + SMALL - 8, 8) == part(0, 8));
    EXPECT_TRUE(image_blocks(1 + 3 * copy, DATA_OFFSET, SMALL) == part(8, SMALL));
    EXPECT_TRUE(image_blocks(2 + 3 * copy, DATA_OFFSET, 8) == part(8 + SMALL, 8));
  }
}

TEST_F(volume_io, a_member_pulled_during_a_raid0_write_fails_the_write_and_the_rest_serves_on) {
  start(4);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 0, {0, 1, 2}, 3, 128, DATA_OFFSET, PER_DRIVE, 3 * PER_DRIVE});
  rec.add({1, 1, 0, {3}, 1, 128, DATA_OFFSET, PER_DRIVE, PER_DRIVE});
  install(rec);
  scsi_device* r0 = disk(0);
  scsi_device* other = disk(1);
  ASSERT_NE(r0, nullptr);
  ASSERT_NE(other, nullptr);

  // Member 1 answers slowly, so the write is still on it when it leaves.
  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault("slow delay=2000", &rule, &error)) << error;
  emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 1), rule);

  std::vector<u8> data = pattern(0, 1536, 11);  // four rows: every member takes a part
  scatterlist sg{};
  sg_set_buf(&sg, data.data(), static_cast<u32>(data.size()));
  scsi_cmnd* c = scsi_cmd_alloc(r0);
  ASSERT_NE(c, nullptr);
  c->cmnd[0] = 0x8A;
  zbytes::put_be64(c->cmnd + 2, 0);
  zbytes::put_be32(c->cmnd + 10, 1536);
  c->cmd_len = 16;
  c->sc_data_direction = DMA_TO_DEVICE;
  c->sglist = &sg;
  c->sg_count = 1;
  c->request_bufflen = static_cast<u32>(data.size());
  c->timeout_ticks = SCSI_DEFAULT_TIMEOUT_TICKS;
  std::atomic<bool> done{false};
  ASSERT_EQ(scsi_submit(
                c, [](scsi_cmnd*, void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); },
                &done),
            0);
  auto slow_seen = [&] {
    return emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, 1)).slow_commands > 0;
  };
  (void)ztest::wait_for([&] { return slow_seen(); }, 5 * HZ);
  ASSERT_TRUE(slow_seen());
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  (void)ztest::wait_for([&] { return done.load(); }, 120 * HZ);
  ASSERT_TRUE(done.load()) << "the write ended";
  EXPECT_NE(c->result, 0) << "a write that lost a member is never reported as done";
  scsi_cmd_free(c);

  // The other volume still reads and writes.
  u8 sense[96] = {};
  std::vector<u8> d = pattern(5000, 256, 12);
  ASSERT_EQ(rw(other, true, 5000, 256, d, sense), 0);
  std::vector<u8> back(d.size());
  ASSERT_EQ(rw(other, false, 5000, 256, back, sense), 0);
  EXPECT_TRUE(back == d);
  EXPECT_TRUE(image_blocks(3, DATA_OFFSET + 5000, 256) == d);
}

// ---- RAID 5 -----------------------------------------------------------------------------------
TEST_F(raid5_io, full_row_writes_from_several_threads_land_at_the_rotation_with_their_parity) {
  start(5);
  if (HasFatalFailure()) return;
  struct layout {
    u32 members;
    u16 strip;
  };
  const layout layouts[] = {{3, 16}, {4, 16}, {5, 16}, {3, 128}, {4, 128}, {5, 128}};
  for (const layout& l : layouts) {
    SCOPED_TRACE(std::to_string(l.members) + " members, strip " + std::to_string(l.strip));
    record rec;
    std::vector<u8> drives;
    for (u32 m = 0; m < l.members; ++m) drives.push_back(static_cast<u8>(m));
    const u32 data = l.members - 1;
    rec.add({0, 2, 3, drives, static_cast<u8>(data), l.strip, DATA_OFFSET, PER_DRIVE,
             data * PER_DRIVE});
    install(rec);
    scsi_device* v = disk(0);
    ASSERT_NE(v, nullptr);
    const parity_model m{l.members, l.strip, DATA_OFFSET};
    const u32 R = data * l.strip;
    constexpr u32 ROWS = 12;
    const u32 seed = l.members * 1000 + l.strip;
    std::vector<u8> all = pattern(0, ROWS * R, seed);
    // Four threads, each writing every fourth group of three rows: one row, then two at once.
    constexpr u32 THREADS = 4;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    auto write_rows = [&](u32 r, u32 rows) {
      std::vector<u8> part(all.begin() + static_cast<long>(u64{r} * R * BLOCK),
                           all.begin() + static_cast<long>(u64{r + rows} * R * BLOCK));
      u8 sense[96] = {};
      if (rw(v, true, u64{r} * R, rows * R, part, sense, 2) != 0) ++failures;
    };
    for (u32 t = 0; t < THREADS; ++t) {
      writers.emplace_back([&, t] {
        for (u32 r = t * 3; r < ROWS; r += THREADS * 3) {
          write_rows(r, 1);
          write_rows(r + 1, 2);
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0);
    for (u64 r = 0; r < ROWS; ++r) expect_row(m, r, all, 0);
    std::vector<u8> back(all.size());
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, 0, ROWS * R, back, sense, 4), 0)
        << std::hex << int(sense[2]) << "/" << int(sense[12]) << "/" << int(sense[13]);
    EXPECT_TRUE(back == all) << "the volume reads back what was written";
    // A read inside one strip and a read across strips and rows go straight to the members.
    std::vector<u8> some(u64{R + 3} * BLOCK);
    ASSERT_EQ(rw(v, false, l.strip / 2, R + 3, some, sense), 0);
    EXPECT_TRUE(std::equal(some.begin(), some.end(), all.begin() + l.strip / 2 * BLOCK));
  }
}

TEST_F(raid5_io,
       a_pulled_member_leaves_a_degraded_unit_whose_full_row_writes_keep_the_survivors_consistent) {
  start(4);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 3, {0, 1, 2, 3}, 3, 16, DATA_OFFSET, PER_DRIVE, 3 * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const parity_model m{4, 16, DATA_OFFSET};
  constexpr u32 R = 48;
  constexpr u32 ROWS = 8;
  // Read under the global lock, which the drive-event task holds when it changes the state.
  auto state_now = [] {
    mrv_guard lock;
    return ris_unit_volume_state(0);
  };
  auto wait_state = [&](u8 state) {
    (void)ztest::wait_for([&] { return state_now() == state; }, 30 * HZ);
    return state_now();
  };
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  ASSERT_EQ(wait_state(3), 3) << "one member gone: DEGRADED";

  // Full rows written while member 1 is gone: its strips are never written, yet each equals the
  // XOR of the other members' strips of its row, which is what was written there.
  std::vector<u8> data = pattern(0, ROWS * R, 31);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v, true, 0, ROWS * R, data, sense, 2), 0);
  for (u64 r = 0; r < ROWS; ++r) {
    std::vector<u8> rebuilt(16 * BLOCK, 0);
    for (u32 member : {0u, 2u, 3u}) {
      const std::vector<u8> strip = image_blocks(member, DATA_OFFSET + r * 16, 16);
      for (size_t i = 0; i < rebuilt.size(); ++i) rebuilt[i] ^= strip[i];
    }
    if (m.parity_member(r) == 1) {
      // The gone member held this row's parity: the data strips are on the others as written.
      for (u32 d = 0; d < 3; ++d) {
        const u64 lba = r * R + d * 16;
        EXPECT_TRUE(image_blocks(m.member(lba), m.drive_block(lba), 16) ==
                    std::vector<u8>(data.begin() + static_cast<long>(lba * BLOCK),
                                    data.begin() + static_cast<long>((lba + 16) * BLOCK)))
            << "row " << r << " data " << d;
      }
      continue;
    }
    u32 d = 0;
    while (m.member(r * R + d * 16) != 1) ++d;
    const u64 lba = r * R + d * 16;
    EXPECT_TRUE(rebuilt == std::vector<u8>(data.begin() + static_cast<long>(lba * BLOCK),
                                           data.begin() + static_cast<long>((lba + 16) * BLOCK)))
        << "row " << r << ": the survivors XOR to the gone member's strip";
  }
  // Partial writes while degraded, to the gone member's strips and to others: afterwards every
  // block reads back as written, the gone member's blocks rebuilt from the survivors, with and
  // without the one-read-per-row way of serving a missing strip.
  struct piece {
    u64 at;
    u32 count;
  };
  for (const piece& p :
       {piece{16, 8}, piece{20, 30}, piece{50, 4}, piece{100, 60}, piece{200, 1}}) {
    std::vector<u8> part = pattern(p.at, p.count, 32 + static_cast<u32>(p.at));
    ASSERT_EQ(rw(v, true, p.at, p.count, part, sense), 0) << p.at;
    std::copy(part.begin(), part.end(), data.begin() + static_cast<long>(p.at * BLOCK));
  }
  std::vector<u8> back(data.size());
  ASSERT_EQ(rw(v, false, 0, ROWS * R, back, sense, 4), 0);
  EXPECT_TRUE(back == data) << "every block reads back as written";
  ris_current()->bytes[ris_ctlr::misc_cfg_flags::offset] |= 0x08;
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(rw(v, false, 0, ROWS * R, back, sense, 4), 0);
  EXPECT_TRUE(back == data) << "every block reads back as written, a row read for a missing strip";
  std::vector<u8> some(40 * BLOCK);
  ASSERT_EQ(rw(v, false, 10, 40, some, sense), 0);
  EXPECT_TRUE(std::equal(some.begin(), some.end(), data.begin() + 10 * BLOCK));

  // A second member gone: the unit is FAILED and a read is refused with the FAILED state's sense.
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_EQ(wait_state(1), 1) << "two members gone: FAILED";
  std::memset(sense, 0, sizeof sense);
  EXPECT_EQ(rw(v, false, 0, 16, some, sense) & 0xFF, CHECK_CONDITION);
  expect_sense(sense, 0x04, 0x3E, 0x01);
}

TEST_F(raid5_io,
       mixed_writes_from_several_threads_keep_every_row_s_parity_and_data_at_the_rotation) {
  start(5);
  if (HasFatalFailure()) return;
  struct layout {
    u32 members;
    u16 strip;
  };
  const layout layouts[] = {{3, 16}, {4, 16}, {5, 16}, {3, 128}, {4, 128}, {5, 128}};
  u64 offset = DATA_OFFSET;
  for (const layout& l : layouts) {
    SCOPED_TRACE(std::to_string(l.members) + " members, strip " + std::to_string(l.strip));
    record rec;
    std::vector<u8> drives;
    for (u32 m = 0; m < l.members; ++m) drives.push_back(static_cast<u8>(m));
    const u32 data = l.members - 1;
    // Each layout on a part of the drives that no earlier one wrote: it starts zeroed.
    offset += LAYOUT_STRIDE;
    rec.add({0, 2, 3, drives, static_cast<u8>(data), l.strip, offset, PER_DRIVE / 2,
             data * (PER_DRIVE / 2)});
    // Parity known consistent (the drives start zeroed): small writes are read-modify-writes.
    rec.ld(0)[ris_ld::surface_flags::offset] = 1;
    install(rec);
    scsi_device* v = disk(0);
    ASSERT_NE(v, nullptr);
    const parity_model m{l.members, l.strip, offset};
    const u32 R = data * l.strip;
    constexpr u32 THREADS = 4;
    constexpr u32 ROWS_EACH = 6;
    constexpr u32 WRITES_EACH = 16;
    const u32 seed = 7 * l.members + l.strip;
    // The reference: what every block of the volume holds (zero until written).
    std::vector<u8> reference(u64{THREADS} * ROWS_EACH * R * BLOCK, 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (u32 t = 0; t < THREADS; ++t) {
      writers.emplace_back([&, t] {
        std::mt19937 rng(seed * 31 + t);
        const u64 first = u64{t} * ROWS_EACH * R;
        const u64 span = u64{ROWS_EACH} * R;
        for (u32 w = 0; w < WRITES_EACH; ++w) {
          // Sizes from one block to two rows: read-modify-writes, reconstruct writes, full rows.
          const u32 kind = rng() % 4;
          u32 count = kind == 0   ? 1 + rng() % 8
                      : kind == 1 ? 1 + rng() % l.strip
                      : kind == 2 ? l.strip + rng() % R
                                  : R * (1 + rng() % 2);
          u64 at = kind == 3 ? (rng() % (ROWS_EACH - 1)) * u64{R} : rng() % span;
          if (at + count > span) count = static_cast<u32>(span - at);
          std::vector<u8> part = pattern(first + at, count, seed + t * 100 + w);
          u8 sense[96] = {};
          if (rw(v, true, first + at, count, part, sense, 2) != 0) {
            ++failures;
            continue;
          }
          std::copy(part.begin(), part.end(),
                    reference.begin() + static_cast<long>((first + at) * BLOCK));
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0);
    for (u64 r = 0; r < u64{THREADS} * ROWS_EACH; ++r) expect_row(m, r, reference, 0);
    std::vector<u8> back(reference.size());
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, 0, THREADS * ROWS_EACH * R, back, sense, 4), 0);
    EXPECT_TRUE(back == reference) << "the volume reads back what was written";
  }
}

TEST_F(raid5_io, overlapping_writes_from_several_threads_leave_every_row_consistent) {
  start(5);
  if (HasFatalFailure()) return;
  // Parity known consistent (read-modify-writes) and not (reconstruct writes), each on a part of
  // the drives nobody wrote before.
  for (const bool consistent : {true, false}) {
    SCOPED_TRACE(consistent ? "backed-out writes" : "reconstruct writes");
    const u64 offset = DATA_OFFSET + (consistent ? 0 : LAYOUT_STRIDE);
    record rec;
    rec.add({0, 2, 3, {0, 1, 2, 3, 4}, 4, 16, offset, PER_DRIVE / 2, 4 * (PER_DRIVE / 2)});
    rec.ld(0)[ris_ld::surface_flags::offset] = consistent ? 1 : 0;
    install(rec);
    scsi_device* v = disk(0);
    ASSERT_NE(v, nullptr);
    const parity_model m{5, 16, offset};
    constexpr u32 R = 64;
    constexpr u32 ROWS = 4;
    constexpr u32 THREADS = 4;
    // Every thread writes small pieces anywhere in the same four rows: the stripe locks keep each
    // row's read-modify-writes apart, so whatever order they take, parity matches the data.
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (u32 t = 0; t < THREADS; ++t) {
      writers.emplace_back([&, t] {
        std::mt19937 rng(99 + t);
        for (u32 w = 0; w < 40; ++w) {
          const u32 count = 1 + rng() % 12;
          const u64 at = rng() % (ROWS * R - count);
          std::vector<u8> part = pattern(at, count, 200 + t * 64 + w);
          u8 sense[96] = {};
          if (rw(v, true, at, count, part, sense) != 0) {
            ++failures;
            ADD_FAILURE() << "write " << at << "+" << count << ": " << std::hex
                          << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/" << int(sense[13]);
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0);
    // The reference is what the volume reads back; the rows must agree with it and their parity.
    std::vector<u8> now(ROWS * R * BLOCK);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, 0, ROWS * R, now, sense), 0);
    for (u64 r = 0; r < ROWS; ++r) expect_row(m, r, now, 0);
  }
}

// The data of a RAID 5 write is taken from the host's own list for both its drive writes and the
// row's parity, so where the host cuts that list must not matter: elements that end inside
// blocks (at whole words), and as many short elements as the host hands the controller, for full
// rows, writes across strips and rows, and one-block writes.
TEST_F(raid5_io, host_lists_cut_anywhere_give_the_same_data_and_parity_on_the_members) {
  start(5);
  if (HasFatalFailure()) return;
  constexpr u16 STRIP = 16;
  constexpr u32 R = 4 * STRIP;
  constexpr u32 ROWS = 6;
  // `blocks` bytes as `n` elements: each `step` bytes long (whole words), the last the rest.
  auto cut = [](u32 blocks, u32 n, u32 step) {
    std::vector<u32> lengths(n, step);
    lengths.back() = blocks * BLOCK - step * (n - 1);
    return lengths;
  };
  struct piece {
    const char* what;
    u64 lba;
    u32 blocks;
    std::vector<u32> lengths;
  };
  const piece pieces[] = {
      {"a full row in five elements cut inside blocks", 0, R, cut(R, 5, 6142)},
      {"two rows and 17 blocks from inside a strip", R + 5, 2 * R + 17, cut(2 * R + 17, 3, 29698)},
      {"a full row in 32 elements, the host's most", 4 * R, R, cut(R, 32, 320)},
      {"one block in three elements", R + 2, 1, {2, 254, 256}},
      {"a strip's end and the next strip's start", 5 * R + 12, 9, cut(9, 4, 1026)},
      {"most of a row across two rows in 31 elements", 5 * R - 40, 50, cut(50, 31, 364)},
  };
  for (const bool consistent : {true, false}) {
    SCOPED_TRACE(consistent ? "parity known consistent" : "parity not known consistent");
    const u64 offset = DATA_OFFSET + (consistent ? 0 : LAYOUT_STRIDE);
    record rec;
    rec.add({0, 2, 3, {0, 1, 2, 3, 4}, 4, STRIP, offset, PER_DRIVE / 2, 4 * (PER_DRIVE / 2)});
    rec.ld(0)[ris_ld::surface_flags::offset] = consistent ? 1 : 0;
    install(rec);
    scsi_device* v = disk(0);
    ASSERT_NE(v, nullptr);
    const parity_model m{5, STRIP, offset};
    // What every block of the rows holds: zero (the drives start zeroed) until written.
    std::vector<u8> reference(u64{ROWS} * R * BLOCK, 0);
    u32 seed = consistent ? 300 : 400;
    for (const piece& p : pieces) {
      SCOPED_TRACE(p.what);
      std::vector<u8> data = pattern(p.lba, p.blocks, seed++);
      u8 sense[96] = {};
      ASSERT_EQ(rw_cut(v, true, p.lba, p.blocks, data, sense, p.lengths), 0)
          << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/" << int(sense[13]);
      std::copy(data.begin(), data.end(), reference.begin() + static_cast<long>(p.lba * BLOCK));
      // The host may use its buffer again once the write has completed.
      std::fill(data.begin(), data.end(), u8{0xA5});
    }
    for (u64 r = 0; r < ROWS; ++r) expect_row(m, r, reference, 0);
    std::vector<u8> back(reference.size());
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, 0, ROWS * R, back, sense, 3), 0);
    EXPECT_TRUE(back == reference) << "the volume reads back what was written";
  }
}

TEST_F(raid5_io, with_the_parity_member_failed_a_degraded_write_goes_without_parity) {
  start(4);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 3, {0, 1, 2, 3}, 3, 16, DATA_OFFSET, PER_DRIVE, 3 * PER_DRIVE});
  u8* d = rec.ld(0);
  d[LD_VOLUME_STATE] = 3;     // DEGRADED
  d[LD_DRIVE_STATE + 3] = 1;  // the parity member of row 0
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  const parity_model m{4, 16, DATA_OFFSET};
  std::vector<u8> data = pattern(0, 48, 77);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v, true, 0, 48, data, sense), 0);
  for (u32 s = 0; s < 3; ++s)
    EXPECT_TRUE(image_blocks(m.member(s * 16), m.drive_block(s * 16), 16) ==
                std::vector<u8>(data.begin() + s * 16 * BLOCK, data.begin() + (s + 1) * 16 * BLOCK))
        << "strip " << s;
  EXPECT_TRUE(image_blocks(3, DATA_OFFSET, 16) == std::vector<u8>(16 * BLOCK, 0))
      << "no parity is written to the failed parity member";
  std::vector<u8> back(data.size());
  ASSERT_EQ(rw(v, false, 0, 48, back, sense), 0);
  EXPECT_TRUE(back == data);
}

}  // namespace

// Mirrored volumes through the whole road on file-backed drives: where every copy of every block
// lands (read from the image files and checked against the test's own layout model), reads back
// through the host, and a copy leaving the unit.
#include <map>
#include <random>
#include <thread>

#include "firmware/io/stripe_lock.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

// The test's mirror layout: logical block L lies on primary position (L mod N S) / S at member
// block offset + (L / N S) S + L mod S; copy k of primary q is position q + k N, at the same
// member block.
struct mirror_model {
  u32 primary, copies, strip;
  u64 offset;
  u32 position(u64 lba) const { return static_cast<u32>((lba % (u64{primary} * strip)) / strip); }
  u64 member_block(u64 lba) const {
    return offset + (lba / (u64{primary} * strip)) * strip + lba % strip;
  }
};

struct mirror_case {
  const char* name;
  u8 fault_tolerance;
  u32 primary, copies;
  u32 strip;
  bool staged;  // host write data staged in controller memory first
};

class mirror_io : public volume_io, public ::testing::WithParamInterface<mirror_case> {
 protected:
  // Unit 0 over ports 0 .. N C - 1, striped.
  void start_mirror(const mirror_case& c,
                    const std::function<void(emu::machine_desc&)>& adjust = {}) {
    start(c.primary * c.copies, adjust);
    if (HasFatalFailure()) return;
    std::vector<u8> drives;
    for (u32 p = 0; p < c.primary * c.copies; ++p) drives.push_back(static_cast<u8>(p));
    record rec;
    rec.add({0, 2, c.fault_tolerance, drives, static_cast<u8>(c.primary), static_cast<u16>(c.strip),
             DATA_OFFSET, PER_DRIVE, c.primary * PER_DRIVE, static_cast<u8>(c.copies)});
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    model_ = {c.primary, c.copies, c.strip, DATA_OFFSET};
  }

  // Every copy of blocks [first, first + count) on the images against `expected` (indexed from
  // block 0 of the volume); `written` marks the blocks that were ever written.
  void expect_copies(u64 first, u64 count, const std::vector<u8>& expected,
                     const std::vector<bool>& written, const std::vector<u32>& ports) {
    // Each member's span once, then block by block.
    const u64 row_blocks = u64{model_.primary} * model_.strip;
    const u64 first_member = model_.member_block(first - first % row_blocks);
    const u64 member_blocks = ((count + row_blocks - 1) / row_blocks + 1) * model_.strip;
    std::map<u32, std::vector<u8>> image;
    for (u32 port : ports)
      image[port] = image_blocks(port, first_member, static_cast<u32>(member_blocks));
    u32 bad = 0;
    for (u64 lba = first; lba < first + count && bad < 5; ++lba) {
      if (!written[lba]) continue;
      const u32 q = model_.position(lba);
      const u64 at = (model_.member_block(lba) - first_member) * BLOCK;
      for (u32 k = 0; k < model_.copies; ++k) {
        const u32 port = q + k * model_.primary;
        if (!image.count(port)) continue;
        if (std::memcmp(image[port].data() + at, expected.data() + lba * BLOCK, BLOCK) != 0) {
          ADD_FAILURE() << "block " << lba << ": copy " << k << " (port " << port
                        << ") at member block " << model_.member_block(lba) << " differs";
          ++bad;
        }
      }
    }
  }

  std::vector<u32> all_ports() const {
    std::vector<u32> p;
    for (u32 i = 0; i < model_.primary * model_.copies; ++i) p.push_back(i);
    return p;
  }

  // The state is read under the global lock, which the drive-event task holds when it changes it.
  bool wait_for_state(u8 state) {
    return ztest::wait_for(
        [state] {
          mrv_guard lock;
          return ris_unit_volume_state(0) == state;
        },
        30 * HZ);
  }

  scsi_device* v_ = nullptr;
  mirror_model model_{};
};

constexpr u64 REGION = 40000;  // blocks of the volume the tests write
// misc_cfg_flags: stage mirrored host writes in controller memory.
constexpr u8 STAGE_MIRROR_WRITES = 0x40;

TEST_P(mirror_io, after_mixed_writes_every_copy_holds_each_block_at_its_member_block) {
  const mirror_case& c = GetParam();
  start_mirror(c);
  if (HasFatalFailure()) return;
  if (c.staged) IoPathVars.misc_cfg_flags.store(STAGE_MIRROR_WRITES);
  std::vector<u8> expected(REGION * BLOCK, 0);
  std::vector<bool> written(REGION, false);
  const io_range ranges[] = {
      {"one block", 5, 1, 1},
      {"inside one strip", 3 * c.strip + 2, c.strip / 2, 1},
      {"across rows", 7 * c.strip - 3, 5 * c.strip + 9, 1},
      {"over several host elements", 1000 + 17, 777, 9},
      {"more than one piece", 6000, 5000, 1},
      {"over an earlier write", 6500, 300, 3},
      {"the staged limit and more", 20000, 10000, 4},
      {"a row exactly", 32 * c.strip * c.primary, c.strip * c.primary, 1},
  };
  u32 seed = 40;
  for (const io_range& r : ranges) {
    SCOPED_TRACE(r.what);
    std::vector<u8> data = pattern(r.lba, r.blocks, seed++);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, r.lba, r.blocks, data, sense, r.pieces), 0);
    std::memcpy(expected.data() + r.lba * BLOCK, data.data(), data.size());
    for (u32 i = 0; i < r.blocks; ++i) written[r.lba + i] = true;
  }
  expect_copies(0, REGION, expected, written, all_ports());
  // Back through the host in reads of several sizes, some of which the mapper shares out.
  for (u32 chunk : {4096u, 1001u, 64u}) {
    SCOPED_TRACE(chunk);
    for (u64 lba = 0; lba + chunk <= 12000; lba += chunk * 3) {
      std::vector<u8> back(u64{chunk} * BLOCK, 0xEE);
      u8 sense[96] = {};
      ASSERT_EQ(rw(v_, false, lba, chunk, back, sense, 2), 0);
      ASSERT_EQ(std::memcmp(back.data(), expected.data() + lba * BLOCK, back.size()), 0) << lba;
    }
  }
  IoPathVars.misc_cfg_flags.store(0);
}

const mirror_case CASES[] = {
    {"raid1", 2, 1, 2, 128, false},       {"raid10_of_four", 2, 2, 2, 128, false},
    {"three_way", 6, 1, 3, 64, false},    {"raid10_staged", 2, 2, 2, 64, true},
    {"raid1_staged", 2, 1, 2, 128, true},
};
INSTANTIATE_TEST_SUITE_P(levels, mirror_io, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<mirror_case>& i) {
                           return std::string(i.param.name);
                         });

class mirror_failure : public mirror_io {};

TEST_F(mirror_failure, a_pulled_copy_degrades_the_unit_and_both_copies_of_a_pair_fail_it) {
  start_mirror({"raid10", 2, 2, 2, 128, false});
  if (HasFatalFailure()) return;
  std::vector<u8> expected(REGION * BLOCK, 0);
  std::vector<bool> written(REGION, false);
  auto write = [&](u64 lba, u32 blocks, u32 seed) {
    std::vector<u8> data = pattern(lba, blocks, seed);
    u8 sense[96] = {};
    EXPECT_EQ(rw(v_, true, lba, blocks, data, sense, 2), 0) << lba;
    std::memcpy(expected.data() + lba * BLOCK, data.data(), data.size());
    for (u32 i = 0; i < blocks; ++i) written[lba + i] = true;
  };
  auto read_all = [&](const char* when) {
    SCOPED_TRACE(when);
    for (u64 lba = 0; lba < 8192; lba += 1024) {
      std::vector<u8> back(1024 * BLOCK, 0xEE);
      u8 sense[96] = {};
      ASSERT_EQ(rw(v_, false, lba, 1024, back, sense), 0) << lba;
      ASSERT_EQ(std::memcmp(back.data(), expected.data() + lba * BLOCK, back.size()), 0) << lba;
    }
  };
  write(0, 8192, 70);
  ASSERT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);

  // Port 2 holds the copy of primary 0.
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_TRUE(wait_for_state(VOLUME_STATE_DEGRADED)) << "state " << int(ris_unit_volume_state(0));
  read_all("degraded");
  write(100, 2000, 71);
  write(5000, 300, 72);
  read_all("after writes while degraded");
  expect_copies(0, 8192, expected, written, {0, 1, 3});

  // Port 0 is the other copy of primary 0: nothing holds its strips any more.
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 0));
  EXPECT_TRUE(wait_for_state(VOLUME_STATE_FAILED)) << "state " << int(ris_unit_volume_state(0));
}

TEST_F(mirror_failure, a_raid1_that_lost_its_primary_is_served_by_the_copy) {
  start_mirror({"raid1", 2, 1, 2, 128, false});
  if (HasFatalFailure()) return;
  std::vector<u8> data = pattern(0, 2048, 80);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, true, 0, 2048, data, sense, 2), 0);
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 0));
  ASSERT_TRUE(wait_for_state(VOLUME_STATE_DEGRADED)) << "state " << int(ris_unit_volume_state(0));
  for (u64 lba = 0; lba < 2048; lba += 256) {
    std::vector<u8> back(256 * BLOCK, 0xEE);
    ASSERT_EQ(rw(v_, false, lba, 256, back, sense), 0)
        << lba << " sense " << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]);
    ASSERT_EQ(std::memcmp(back.data(), data.data() + lba * BLOCK, back.size()), 0) << lba;
  }
}

// The write a block was last written by: fill_block puts (lba << 20) ^ (seed << 8) in its first
// word; the whole block must then be that write's, else 0 (none of them).
u32 writer_of(const u8* block, u64 lba) {
  u64 v;
  std::memcpy(&v, block, 8);
  const u32 seed = static_cast<u32>((v ^ (lba << 20)) >> 8);
  u8 want[BLOCK];
  fill_block(want, lba, seed);
  return std::memcmp(want, block, BLOCK) == 0 ? seed : 0;
}

TEST_F(mirror_failure,
       concurrent_overlapping_writes_leave_identical_copies_each_block_from_one_whole_write) {
  // The drives serve the commands queued together in any order: without stripe locks two
  // overlapping writes could reach the two copies of a block in different orders.
  const u32 seed0 = static_cast<u32>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed0));
  start_mirror({"raid10", 2, 2, 2, 128, false}, [seed0](emu::machine_desc& d) {
    d.ahci.at(0).cfg.hba.ncq_order = emu::ahci_ncq_order::random;
    d.ahci.at(0).cfg.hba.seed = seed0;
  });
  if (HasFatalFailure()) return;
  // Commands wait a little in the drives, so that several are ready to be picked at once.
  for (u32 port = 0; port < 4; ++port) {
    emu::sata_fault_rule wait;
    wait.kind = emu::sata_fault_kind::slow;
    wait.delay_ms = 2;
    emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, port), wait);
  }
  constexpr u32 THREADS = 8;
  constexpr u32 WRITES = 30;
  constexpr u64 HOT = 2048;  // blocks every thread writes into
  constexpr u64 OWN = 8192;  // then each thread's own area, from HOT on
  struct write_record {
    u32 id;
    u64 lba;
    u32 blocks;
  };
  std::vector<std::vector<write_record>> done(THREADS);
  std::atomic<u32> failures{0};
  std::atomic<bool> running{true};
  // Peaks while the writes run: commands in flight on one drive, stripe locks held together,
  // requests waiting for a lock.
  std::atomic<u32> peak{0}, peak_locks{0}, peak_waiting{0};
  const u32 fairness_before = StripeLockVars.stripe_lock_fairness_counter1;
  std::thread monitor([&] {
    while (running.load()) {
      for (u32 d = 0; d < 4; ++d) peak = std::max(peak.load(), pal_drive_io[d].outstanding.load());
      {
        os_spin_guard g(&ST_Lock);
        peak_locks = std::max(peak_locks.load(), StripeLockVars.locked_stripes);
        peak_waiting = std::max(peak_waiting.load(), StripeLockVars.locked_stripe_waiting);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<u32> finished{0};
  for (u32 t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed0 + t);
      for (u32 i = 0; i < WRITES; ++i) {
        const bool hot = rng() % 2 == 0;
        const u32 blocks = 1 + rng() % 300;
        const u64 base = hot ? 0 : HOT + t * OWN;
        const u64 span = hot ? HOT : OWN;
        const u64 lba = base + rng() % (span - blocks);
        const u32 id = (t + 1) * 1000 + i + 1;  // never 0
        std::vector<u8> data = pattern(lba, blocks, id);
        u8 sense[96] = {};
        const u32 pieces = 1u << (rng() % 3);  // even element lengths: a PRD needs them
        const int r = rw(v_, true, lba, blocks, data, sense, pieces);
        if (r != 0) {
          failures.fetch_add(1);
          std::fprintf(stderr, "write %u lba %llu blocks %u pieces %u: result %x sense %x/%x/%x\n",
                       id, static_cast<unsigned long long>(lba), blocks, pieces, r, sense[2] & 0xF,
                       sense[12], sense[13]);
        }
        done[t].push_back({id, lba, blocks});
      }
      finished.fetch_add(1);
    });
  }
  // This thread waits in the kernel's sleep, so that the machine's clock moves meanwhile.
  (void)ztest::wait_for([&] { return finished.load() >= THREADS; }, 600 * HZ);
  for (std::thread& th : threads) th.join();
  running = false;
  monitor.join();
  ASSERT_EQ(failures.load(), 0u);

  const u64 end = HOT + THREADS * OWN;
  std::map<u32, write_record> by_id;
  std::vector<std::vector<u32>> covering(end);
  for (const auto& list : done)
    for (const write_record& w : list) {
      by_id[w.id] = w;
      for (u32 i = 0; i < w.blocks; ++i) covering[w.lba + i].push_back(w.id);
    }
  // Both copies of each primary: identical, and each block from one write that covered it.
  const u64 rows = end / 256 + 1;
  std::vector<u8> copy[4];
  for (u32 port = 0; port < 4; ++port)
    copy[port] = image_blocks(port, DATA_OFFSET, static_cast<u32>(rows * 128));
  EXPECT_TRUE(copy[0] == copy[2]) << "the copies of primary 0 differ";
  EXPECT_TRUE(copy[1] == copy[3]) << "the copies of primary 1 differ";
  std::vector<u32> final_writer(end, 0);
  u32 bad = 0;
  for (u64 lba = 0; lba < end && bad < 5; ++lba) {
    if (covering[lba].empty()) continue;
    const u32 q = model_.position(lba);
    const u8* b = copy[q].data() + (model_.member_block(lba) - DATA_OFFSET) * BLOCK;
    const u32 w = writer_of(b, lba);
    final_writer[lba] = w;
    if (std::find(covering[lba].begin(), covering[lba].end(), w) == covering[lba].end()) {
      ADD_FAILURE() << "block " << lba << " holds no write that covered it";
      ++bad;
    }
  }
  // Two overlapping writes ran one after the other: their common blocks all show the same one
  // of them (or a third, later write), never some of each.
  for (const auto& [a_id, a] : by_id)
    for (const auto& [b_id, b] : by_id) {
      if (a_id >= b_id) continue;
      const u64 from = std::max(a.lba, b.lba), to = std::min(a.lba + a.blocks, b.lba + b.blocks);
      if (from >= to) continue;
      bool seen_a = false, seen_b = false;
      for (u64 lba = from; lba < to; ++lba) {
        seen_a |= final_writer[lba] == a_id;
        seen_b |= final_writer[lba] == b_id;
      }
      EXPECT_FALSE(seen_a && seen_b)
          << "writes " << a_id << " and " << b_id << " mixed over " << from << ".." << to;
    }
  EXPECT_GT(peak.load(), 1u) << "writes to disjoint rows ran side by side on a drive";
  EXPECT_GT(peak_locks.load(), 1u) << "disjoint ranges held their locks at the same time";
  EXPECT_GT(peak_waiting.load(), 0u) << "an overlapping write waited for a lock";
  std::printf(
      "peaks: %u commands on a drive, %u locks held, %u waiting; %u queued behind a waiter\n",
      peak.load(), peak_locks.load(), peak_waiting.load(),
      StripeLockVars.stripe_lock_fairness_counter1 - fairness_before);
}

}  // namespace

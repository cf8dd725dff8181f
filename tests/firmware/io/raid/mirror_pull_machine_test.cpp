// A RAID 1 member pulled while host threads write and read ranges in zones of the volume that
// were never written or read: no command fails or goes unanswered (a write mapped to the member
// while it is being failed ends with it), every block reads back as written from the copy left
// (through the host and on its image file), and the unit's two zone masks, watched under the
// global lock the whole time, only ever lose the bits of the zones the host touched, never show a
// zone written but not accessed, and end as the test's own zone model says. The drive-event task
// fails the member, recomputes and prints the unit under that lock while the host's first writes
// into a zone clear its bits.
#include <random>
#include <thread>

#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

class mirror_pull : public volume_io {
 protected:
  static constexpr u32 PULLED = 1;
  static constexpr u8 DEGRADED = 3;
  static constexpr u16 STRIP = 128;
  // A volume of 2^20 blocks has 8 zones of 2^17 blocks: the highest bit of its block count less 3.
  static constexpr u64 BLOCKS = PER_DRIVE;
  static constexpr u32 ZONE_SHIFT = 20 - 3;
  static constexpr u32 ZONES = 8;
  static constexpr u16 ALL_ZONES = (1u << ZONES) - 1;
  static constexpr u32 THREADS = 4;
  static constexpr u32 SLICE = 4096;  // blocks each thread owns in each zone
  // Half the zones open to the threads before the pull, one every OPEN_BEFORE operations they
  // make together; the others one every OPEN_AFTER operations from the pull on, so the first
  // writes into zones meet the member's failure. Each thread ends OPS_DEGRADED operations after
  // the unit was seen degraded (or the wait for it ended).
  static constexpr u32 OPEN_BEFORE = 16;
  static constexpr u32 PULL_AFTER = OPEN_BEFORE * ZONES / 2;
  static constexpr u32 OPEN_AFTER = 6;
  static constexpr u32 OPS_DEGRADED = 24;

  struct masks {
    u16 not_accessed, not_written;
  };
  // Read under the global lock, as the firmware's own readers of the record do.
  static masks masks_now() {
    mrv_guard lock;
    const u8* ld = get_logical_data(0);
    return {zbytes::le16(ld + LD_NO_ACCESS_YET_ZONES), zbytes::le16(ld + LD_NO_WRITE_YET_ZONES)};
  }
  static u8 state_now() {
    mrv_guard lock;
    return ris_unit_volume_state(0);
  }
  static u16 zones_of(u64 lba, u32 count) {
    u16 z = 0;
    for (u64 b = lba >> ZONE_SHIFT; b <= (lba + count - 1) >> ZONE_SHIFT; ++b) z |= 1u << b;
    return z;
  }
};

TEST_F(mirror_pull,
       writes_into_unwritten_zones_go_on_and_the_zone_masks_only_lose_what_the_host_touched) {
  start(2);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 2, {0, 1}, 1, STRIP, DATA_OFFSET, PER_DRIVE, BLOCKS});
  zbytes::put_le16(rec.ld(0) + LD_NO_ACCESS_YET_ZONES, ALL_ZONES);
  zbytes::put_le16(rec.ld(0) + LD_NO_WRITE_YET_ZONES, ALL_ZONES);
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(masks_now().not_written, ALL_ZONES);

  // The model: each thread's blocks (zeros until written: the images start empty), and the
  // zones the host read or wrote.
  std::vector<std::vector<u8>> model(THREADS, std::vector<u8>(u64{ZONES} * SLICE * BLOCK, 0));
  std::vector<std::vector<bool>> written(THREADS, std::vector<bool>(u64{ZONES} * SLICE, false));
  std::atomic<u16> touched_read{0}, touched_written{0};
  auto lba_of = [](u32 t, u32 zone, u32 at) {
    return (u64{zone} << ZONE_SHIFT) + u64{t} * SLICE + at;
  };

  std::atomic<u32> ops{0}, finished{0};
  std::atomic<u32> ops_at_pull{0};
  std::atomic<int> phase{0};  // 1 once pulled, 2 once degraded
  std::atomic<int> failures{0};
  std::atomic<bool> watching{true};
  std::atomic<int> watch_faults{0};
  std::string watch_fault;
  // The watcher holds the lock for a while at a time and reads the masks again and again in it:
  // a change made without the lock lands between its reads.
  std::thread watcher([&] {
    masks last = {ALL_ZONES, ALL_ZONES};
    auto check = [&](masks m) {
      // A bit comes back, or a zone shows written but not accessed.
      const bool regained =
          (m.not_accessed & ~last.not_accessed) || (m.not_written & ~last.not_written);
      const bool inconsistent = m.not_accessed & ~m.not_written;
      if ((regained || inconsistent) && watch_faults.fetch_add(1) == 0)
        watch_fault = "masks " + std::to_string(m.not_accessed) + "/" +
                      std::to_string(m.not_written) + " after " +
                      std::to_string(last.not_accessed) + "/" + std::to_string(last.not_written);
      last = m;
    };
    while (watching.load()) {
      {
        mrv_guard lock;
        const u8* ld = get_logical_data(0);
        for (int i = 0; i < 64; ++i)
          check({zbytes::le16(ld + LD_NO_ACCESS_YET_ZONES),
                 zbytes::le16(ld + LD_NO_WRITE_YET_ZONES)});
      }
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> workers;
  for (u32 t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      counted_end end{finished};
      std::mt19937 rng(104729 * (t + 1));
      u32 done_degraded = 0;
      for (u32 n = 0; done_degraded < OPS_DEGRADED; ++n) {
        if (phase.load() == 2) ++done_degraded;
        const u32 open =
            phase.load() == 0
                ? std::min<u32>(ZONES / 2, 1 + ops.load() / OPEN_BEFORE)
                : std::min<u32>(ZONES,
                                ZONES / 2 + 1 + (ops.load() - ops_at_pull.load()) / OPEN_AFTER);
        // Mostly the newest open zone, so that zones are first touched as they open.
        const u32 zone = rng() % 3 ? open - 1 : rng() % open;
        const u32 count = 1 + rng() % 64;
        const u32 at = rng() % (SLICE - count);
        const u64 lba = lba_of(t, zone, at);
        const bool write = rng() % 4 != 0;
        u8 s[96] = {};
        std::vector<u8> buf =
            write ? pattern(lba, count, (t + 1) * 1000 + n) : std::vector<u8>(u64{count} * BLOCK);
        // Counted as touched before the command is sent: the watcher may see its bit go first.
        (write ? touched_written : touched_read).fetch_or(zones_of(lba, count));
        if (rw(v, write, lba, count, buf, s, 1 + n % 2) != 0) {
          if (failures.fetch_add(1) < 5)
            ADD_FAILURE() << (write ? "write " : "read ") << lba << "+" << count << " sense key "
                          << int(s[2] & 0xF);
          continue;
        }
        const u64 off = (u64{zone} * SLICE + at) * BLOCK;
        if (write) {
          std::copy(buf.begin(), buf.end(), model[t].begin() + static_cast<long>(off));
          for (u32 b = 0; b < count; ++b) written[t][u64{zone} * SLICE + at + b] = true;
        } else if (!std::equal(buf.begin(), buf.end(), model[t].begin() + static_cast<long>(off))) {
          if (failures.fetch_add(1) < 5)
            ADD_FAILURE() << "read " << lba << "+" << count << " differs";
        }
        ops.fetch_add(1);
      }
    });
  }
  (void)ztest::wait_for([&] { return ops.load() >= PULL_AFTER || failures.load() != 0; }, 300 * HZ);
  ops_at_pull = ops.load();
  phase = 1;
  const bool pulled = emu::machine_ahci_pull(*machine_, 0, PULLED);
  if (pulled) (void)ztest::wait_for([&] { return state_now() == DEGRADED; }, 300 * HZ);
  const u8 after = state_now();
  phase = 2;
  // The watcher stops before a module that must go is removed.
  const bool all_ended = wait_for_host_threads(finished, THREADS, [&] {
    watching = false;
    watcher.join();
  });
  for (auto& w : workers) w.join();
  if (all_ended) {
    watching = false;
    watcher.join();
  }
  ASSERT_TRUE(all_ended) << "host commands were never answered";
  ASSERT_TRUE(pulled);
  EXPECT_EQ(after, DEGRADED) << "one copy gone";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(watch_faults.load(), 0) << watch_fault;

  // A zone the host wrote is neither unwritten nor unaccessed; one it only read is accessed.
  const masks end = masks_now();
  EXPECT_EQ(end.not_written, ALL_ZONES & ~touched_written.load());
  EXPECT_EQ(end.not_accessed, ALL_ZONES & ~(touched_written.load() | touched_read.load()));

  // Every thread's blocks through the host, and the written ones on the copy left.
  for (u32 t = 0; t < THREADS; ++t) {
    for (u32 zone = 0; zone < ZONES; ++zone) {
      std::vector<u8> back(u64{SLICE} * BLOCK, 0xEE);
      u8 s[96] = {};
      ASSERT_EQ(rw(v, false, lba_of(t, zone, 0), SLICE, back, s), 0);
      const auto want = model[t].begin() + static_cast<long>(u64{zone} * SLICE * BLOCK);
      EXPECT_TRUE(std::equal(back.begin(), back.end(), want)) << "thread " << t << " zone " << zone;
      // RAID 1 with one primary: logical block L is member block offset + L on both copies.
      const std::vector<u8> image =
          image_blocks(1 - PULLED, DATA_OFFSET + lba_of(t, zone, 0), SLICE);
      for (u32 b = 0; b < SLICE; ++b) {
        if (!written[t][u64{zone} * SLICE + b]) continue;
        ASSERT_EQ(std::memcmp(image.data() + u64{b} * BLOCK, &*(want + u64{b} * BLOCK), BLOCK), 0)
            << "block " << lba_of(t, zone, b) << " on the copy left";
      }
    }
  }
}

}  // namespace

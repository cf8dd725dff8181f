// Host commands that come at every pace, on the real clock: one after another as fast as the
// host sends them, a few microseconds apart, and far apart. The interrupt thread and the drives'
// workers look for new work a while before they sleep (the workers learn how long from how their
// sleeps end); whatever the moment a command arrives at (inside a look, just as a thread falls
// asleep, long after), it is served, and its data lands where the striping rules put it.
#include <chrono>
#include <thread>

#include "volume_io_fixture.h"

namespace {

class paced_host : public volume_io {};

TEST_F(paced_host, host_commands_at_every_pace_on_the_real_clock_are_all_served) {
  start(4);
  if (HasFatalFailure()) return;
  constexpr u16 STRIP = 16;  // 8 KiB strips: 4 KiB commands alternate between members
  record rec;
  rec.add({0, 2, 0, {0, 1, 2, 3}, 4, STRIP, DATA_OFFSET, PER_DRIVE, 4 * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);

  // Gaps between one host thread's commands, in microseconds: runs of short gaps that lengthen
  // the looks, runs of long ones that shorten them, and mixes around their bounds.
  std::vector<unsigned> gaps;
  for (unsigned i = 0; i < 30; ++i) gaps.push_back(i % 3 == 0 ? 0 : 40);
  for (unsigned round = 0; round < 3; ++round)
    for (unsigned g : {3u, 25u, 60u, 150u, 210u, 260u, 500u, 2000u, 0u, 15u})
      gaps.push_back(g * (round + 1) % 2100);
  for (unsigned i = 0; i < 4; ++i) gaps.push_back(5000);
  for (unsigned i = 0; i < 20; ++i) gaps.push_back(i % 2 ? 230 : 8);

  constexpr u32 THREADS = 3;
  constexpr u32 BLOCKS = 8;
  // Thread t's command k writes its own 4 KiB; the places of all threads interleave, so that
  // neighbouring commands meet on the same members.
  auto lba_of = [&](u32 t, size_t k) { return (u64{k} * THREADS + t) * BLOCKS; };
  auto seed_of = [](u32 t, size_t k) { return static_cast<u32>(1000 * t + k + 1); };

  clock_configure(clock_mode::real, 1.0);
  using steady = std::chrono::steady_clock;
  std::atomic<u32> failures{0};
  std::vector<std::thread> host;
  for (u32 t = 0; t < THREADS; ++t) {
    host.emplace_back([&, t] {
      for (size_t k = 0; k < gaps.size(); ++k) {
        // The gaps are microseconds, far below the kernel clock's sleeps: spun in real time.
        const auto until =
            steady::now() + std::chrono::microseconds(gaps[(k + t * 7) % gaps.size()]);
        while (steady::now() < until) std::this_thread::yield();
        std::vector<u8> data = pattern(lba_of(t, k), BLOCKS, seed_of(t, k));
        u8 sense[96] = {};
        if (rw(v, true, lba_of(t, k), BLOCKS, data, sense) != 0) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& h : host) h.join();
  clock_configure(clock_mode::virt);
  EXPECT_EQ(failures.load(), 0u) << "host writes that failed or timed out";

  const stripe_model model{4, STRIP, DATA_OFFSET};
  for (u32 t = 0; t < THREADS; ++t) {
    for (size_t k = 0; k < gaps.size(); ++k) {
      const u64 lba = lba_of(t, k);
      const std::vector<u8> want = pattern(lba, BLOCKS, seed_of(t, k));
      std::vector<u8> back(want.size(), 0xEE);
      u8 sense[96] = {};
      ASSERT_EQ(rw(v, false, lba, BLOCKS, back, sense), 0) << "thread " << t << " command " << k;
      EXPECT_TRUE(back == want) << "thread " << t << " command " << k << " read back";
      // The same blocks on the member the striping rules name.
      const std::vector<u8> onto = image_blocks(model.member(lba), model.drive_block(lba), BLOCKS);
      EXPECT_TRUE(onto == want) << "thread " << t << " command " << k << ": block " << lba
                                << " not on member " << model.member(lba) << " at "
                                << model.drive_block(lba);
    }
  }
}

}  // namespace

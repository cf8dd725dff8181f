// The drive's own speed (profile=ssd, hdd, custom), timed on the virtual clock: first the drive
// model alone, a host simulated here keeping a queue full from each command's answer time, then
// through the AHCI model. Every expected figure is worked out here from the profile's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "ahci_harness.h"
#include "emu/machine/machine.h"
#include "emu/sata/sata_drive.h"
#include "hw/ahci_regs.h"
#include "hw/ata.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using namespace hw;

constexpr double NS = 1e9;

emu::sata_drive_ptr make_drive(const std::string& words) {
  emu::sata_drive_config c;
  std::string err;
  EXPECT_TRUE(emu::sata_parse_config("sectors=" + std::to_string(1ull << 31) + " memory " + words,
                                     &c, &err))
      << err;
  emu::sata_drive_ptr d = emu::sata_drive_create(c, &err);
  EXPECT_TRUE(d) << err;
  return d;
}

emu::ata_command queued_read(u64 lba, u16 sectors, unsigned tag) {
  emu::ata_command c;
  c.command = ATA_CMD_READ_FPDMA_QUEUED;
  c.device = ATA_DEV_LBA;
  c.features = sectors;
  c.count = static_cast<u16>(tag << 3);
  c.lba = lba;
  return c;
}

class timing_test : public ztest::virtual_clock_test {
 protected:
  // Sends `total` reads, the i-th of `lba_of(i)`, keeping `depth` at the drive: a new one goes in
  // the moment one is answered. Answers the clock time from the first to the last answer's end.
  u64 keep_queue(emu::sata_drive* d, unsigned depth, unsigned total, u16 sectors,
                 const std::function<u64(unsigned)>& lba_of, std::vector<u64>* each = nullptr) {
    const emu::ata_device dev = emu::sata_drive_device(d);
    const u64 start = clock_now_ns();
    using entry = std::pair<u64, unsigned>;  // answer time, tag
    std::priority_queue<entry, std::vector<entry>, std::greater<>> answers;
    unsigned sent = 0;
    auto send = [&](unsigned tag) {
      const u64 at = clock_now_ns();
      const emu::ata_plan p = dev.ops->plan(dev.self, queued_read(lba_of(sent), sectors, tag));
      const u64 done = p.ready_at_ns ? p.ready_at_ns : at;  // 0: at once
      EXPECT_GE(done, at);
      if (each) each->push_back(done - at);
      answers.push({done, tag});
      ++sent;
    };
    for (unsigned t = 0; t < depth && sent < total; ++t) send(t);
    u64 last = start;
    while (!answers.empty()) {
      const auto [at, tag] = answers.top();
      answers.pop();
      if (at > clock_now_ns()) clock_advance_ns(at - clock_now_ns());
      last = at;
      if (sent < total) send(tag);
    }
    return last - start;
  }
};

TEST_F(timing_test, SsdReachesItsBandwidthAndItsRandomReadRate) {
  // 1000 sequential 128 KiB reads at queue depth 32: the shared 550 MB/s transfer path decides.
  auto d = make_drive("profile=ssd");
  const u64 took = keep_queue(d.get(), 32, 1000, 256, [](unsigned i) { return u64{i} * 256; });
  const double want = 1000.0 * 128 * 1024 / 550e6 * NS;
  EXPECT_NEAR(static_cast<double>(took), want, want * 0.05);

  // 20000 random 4 KiB reads at queue depth 32: four channels, each holding a command for
  // 4 / 90000 s, reach 90000 a second.
  std::mt19937_64 rng(7);
  const u64 took4k =
      keep_queue(d.get(), 32, 20000, 8, [&](unsigned) { return rng() % (1ull << 28) * 8; });
  EXPECT_NEAR(20000 / (static_cast<double>(took4k) / NS), 90000.0, 90000 * 0.05);

  // One at a time, a 4 KiB read takes its latency, its channel and its transfer: tens of µs.
  std::vector<u64> each;
  keep_queue(
      d.get(), 1, 50, 8, [](unsigned i) { return u64{i} * 4096; }, &each);
  const double one = 20e3 + 4 * NS / 90000 + 4096 / 550e6 * NS;
  for (u64 t : each) EXPECT_NEAR(static_cast<double>(t), one, 2.0);
}

TEST_F(timing_test, HddStreamsSequentialReadsAndSeeksForRandomOnes) {
  auto d = make_drive("profile=hdd");
  const u64 capacity = 1ull << 31;
  // Sequential 128 KiB reads one at a time stream on at the 200 MB/s media rate.
  const u64 took = keep_queue(d.get(), 1, 1000, 256, [](unsigned i) { return u64{i} * 256; });
  const double want = 1000.0 * 128 * 1024 / 200e6 * NS + 1000 * 50e3;  // plus each latency
  EXPECT_NEAR(static_cast<double>(took), want, want * 0.05);

  // Random 4 KiB reads: the mean service time is the latency, the mean seek over random
  // distances (near + (full - near) * E[sqrt(x)], E = 8/15 for two random places) and half a
  // revolution at 7,200 rpm, about 12 ms: some 80 a second, as such a disk does.
  std::mt19937_64 rng(11);
  std::vector<u64> each;
  keep_queue(
      d.get(), 1, 4000, 8, [&](unsigned) { return rng() % (capacity / 8) * 8; }, &each);
  const double avg = 8.5e6, near = avg / 8, full = near + (avg - near) * std::sqrt(3.0);
  const double rev = 60 * NS / 7200;
  const double mean_want = 50e3 + near + (full - near) * 8 / 15 + rev / 2 + 4096 / 200e6 * NS;
  double mean = 0;
  for (u64 t : each) mean += static_cast<double>(t);
  mean /= static_cast<double>(each.size());
  EXPECT_NEAR(mean, mean_want, mean_want * 0.05);
  for (u64 t : each) EXPECT_LT(static_cast<double>(t), 50e3 + full + rev + 30e3);

  // The seek grows with the distance: across the whole stroke and back against a short hop (the
  // first read, at the head's place, streams without one).
  for (const auto& [span, low, high] : {std::tuple{capacity - 8, full - 1e3, full + rev},
                                        std::tuple{u64{8} * 1000, near, near + 0.3e6 + rev}}) {
    auto fresh = make_drive("profile=hdd");
    each.clear();
    keep_queue(
        fresh.get(), 1, 100, 8, [&](unsigned i) { return i % 2 ? span : 0; }, &each);
    ASSERT_FALSE(each.empty());
    EXPECT_LT(static_cast<double>(each.front()), 100e3);
    each.erase(each.begin());
    for (u64 t : each) {
      EXPECT_GE(static_cast<double>(t), 50e3 + low) << span;
      EXPECT_LE(static_cast<double>(t), 50e3 + high + 30e3) << span;
    }
  }
}

TEST_F(timing_test, MemoryAnswersAtOnceAndCustomKeepsOnlyItsFigures) {
  auto mem = make_drive("");
  std::vector<u64> each;
  EXPECT_EQ(keep_queue(
                mem.get(), 32, 100, 256, [](unsigned i) { return u64{i} * 256; }, &each),
            0u);
  EXPECT_EQ(std::count(each.begin(), each.end(), 0u), 100);
  const emu::ata_device dev = emu::sata_drive_device(mem.get());
  EXPECT_EQ(dev.ops->plan(dev.self, queued_read(0, 8, 0)).ready_at_ns, 0u);

  // A bandwidth alone: 100 MB/s, no latency, no limit on the rate of commands.
  auto bw = make_drive("profile=custom mbps=100");
  const u64 took = keep_queue(bw.get(), 32, 1000, 8, [](unsigned i) { return u64{i} * 8; });
  EXPECT_NEAR(static_cast<double>(took), 1000 * 4096 / 100e6 * NS, 1000.0);
  // Figures change a profile's defaults one by one.
  auto slow_ssd = make_drive("profile=ssd iops=10000 channels=1 latency_us=0 mbps=0");
  EXPECT_NEAR(static_cast<double>(
                  keep_queue(slow_ssd.get(), 32, 100, 8, [](unsigned i) { return u64{i} * 8; })),
              100 * NS / 10000, 1000.0);
}

TEST_F(timing_test, QueuedReadsThroughThePortTakeTheDrivesTime) {
  // 32 queued 4 KiB reads at once to an SSD behind the AHCI model: they all arrive together, the
  // channels serve them four at a time, so the last ends after 20 µs + 8 x 4/90000 s + its
  // transfer. The virtual clock jumps there; the host polls it in 1 µs steps (the port's own
  // wake-ups add a few).
  ahci_test::harness h(emu::ahci_controller_config{});
  emu::sata_drive_config c = ahci_test::small_drive();
  std::string err;
  ASSERT_TRUE(emu::sata_parse_config("profile=ssd", &c, &err)) << err;
  emu::sata_drive_ptr d = emu::sata_drive_create(c, &err);
  ASSERT_TRUE(d) << err;
  ASSERT_TRUE(emu::ahci_port_attach(h.hba(), 0, emu::sata_drive_device(d.get())));
  h.reset_hba();
  ASSERT_TRUE(h.start_port(0));
  for (unsigned t = 0; t < 32; ++t)
    h.prepare(0, t, ahci_test::fpdma(false, t * 64, 8, t), {h.slot_prd(0, t, 4096)});
  const u64 start = clock_now_ns();
  h.issue(0, 0xFFFFFFFF, true);
  u64 polls = 0;
  while ((h.pread(0, PORT_SACT) != 0 || h.pread(0, PORT_CI) != 0) && polls++ < 100000) udelay(1);
  const double took = static_cast<double>(clock_now_ns() - start);
  const double want = 20e3 + 8 * 4 * NS / 90000 + 4096 / 550e6 * NS;
  EXPECT_GE(took, want);
  EXPECT_LT(took, want * 1.15);
  EXPECT_EQ(emu::sata_drive_get_counters(d.get()).sectors_read, 32u * 8);
}

TEST_F(timing_test, ProfileWordsParse) {
  struct row {
    const char* text;
    bool ok;
    emu::sata_profile profile;
    u32 latency_us, mbps, iops, channels, seek_us;
    u16 rpm;
  };
  using P = emu::sata_profile;
  const row rows[] = {
      {"", true, P::memory, 0, 0, 0, 0, 0, 7200},
      {"profile=memory", true, P::memory, 0, 0, 0, 0, 0, 7200},
      {"profile=ssd", true, P::ssd, 20, 550, 90000, 4, 0, 1},
      {"mbps=500 profile=ssd", true, P::ssd, 20, 500, 90000, 4, 0, 1},
      {"profile=hdd", true, P::hdd, 50, 200, 0, 0, 8500, 7200},
      {"profile=hdd rpm=15000 seek_us=3500 mbps=250", true, P::hdd, 50, 250, 0, 0, 3500, 15000},
      {"profile=custom latency_us=100 mbps=300 iops=20000", true, P::custom, 100, 300, 20000, 1, 0,
       7200},
      {"profile=fast", false, P::memory, 0, 0, 0, 0, 0, 0},
      {"mbps=300", false, P::memory, 0, 0, 0, 0, 0, 0},
      {"profile=memory iops=5", false, P::memory, 0, 0, 0, 0, 0, 0},
      {"profile=ssd channels=0", false, P::memory, 0, 0, 0, 0, 0, 0},
      {"profile=ssd mbps=-1", false, P::memory, 0, 0, 0, 0, 0, 0},
      {"profile=ssd channels=65", false, P::memory, 0, 0, 0, 0, 0, 0},
      {"ssd profile=hdd", false, P::memory, 0, 0, 0, 0, 0, 0},
      {"profile=hdd mbps=0", false, P::memory, 0, 0, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    emu::sata_drive_config c;
    std::string err;
    ASSERT_EQ(emu::sata_parse_config(r.text, &c, &err), r.ok) << r.text << ": " << err;
    if (!r.ok) {
      EXPECT_FALSE(err.empty()) << r.text;
      continue;
    }
    EXPECT_EQ(c.timing.profile, r.profile) << r.text;
    EXPECT_EQ(c.timing.latency_us, r.latency_us) << r.text;
    EXPECT_EQ(c.timing.mbps, r.mbps) << r.text;
    EXPECT_EQ(c.timing.iops, r.iops) << r.text;
    EXPECT_EQ(c.timing.channels, r.channels) << r.text;
    EXPECT_EQ(c.timing.seek_us, r.seek_us) << r.text;
    EXPECT_EQ(c.rotation_rate, r.rpm) << r.text;
  }
  // In a machine description the profile is one of the drive's words; a bad one names the key.
  emu::machine_desc m;
  std::string err;
  EXPECT_TRUE(emu::parse_machine_line("drive = 0:0 size=1G memory profile=ssd", &m, &err)) << err;
  EXPECT_FALSE(emu::parse_machine_line("drive = 0:1 size=1G profile=fast", &m, &err));
  EXPECT_NE(err.find("profile=fast"), std::string::npos) << err;
}

}  // namespace

// The drive's own speed: how long a command takes inside the drive, from the profile's figures.
//
// ssd (and custom): a command waits `latency_us`, then holds one of `channels` flash channels for
// channels/iops seconds, then moves its data over the transfer path the whole drive shares at
// `mbps`. Queued commands overlap in the channels and queue on the path, so small random reads
// reach `iops` at a deep queue and large ones `mbps`.
//
// hdd: one head serves one command at a time: `latency_us`, a seek that grows with the square
// root of the distance (a third of the stroke takes `seek_us`), the wait until the first sector
// comes round under the head at `rpm` (the platter turns with the clock), then the sectors at
// `mbps`. A command that starts where the last one ended streams on without seek or wait.
//
// The answer is a clock time: the port holds the command until then, asleep on the real clock,
// and the virtual clock jumps there once everything else waits.
#include <algorithm>
#include <cmath>

#include "sata_internal.h"

namespace emu {

sata_timing sata_profile_defaults(sata_profile p) {
  sata_timing t;
  t.profile = p;
  switch (p) {
    case sata_profile::memory:
      break;
    case sata_profile::ssd:
      t.latency_us = 20;
      t.mbps = 550;
      t.iops = 90000;
      t.channels = 4;
      break;
    case sata_profile::hdd:
      t.latency_us = 50;
      t.mbps = 200;
      t.seek_us = 8500;
      break;
    case sata_profile::custom:
      t.channels = 1;
      break;
  }
  return t;
}

namespace sata {
namespace {

constexpr u64 NS_PER_S = 1'000'000'000ull;

// Nanoseconds `bytes` take at `mbps` (10^6 bytes a second); 0 without a limit.
u64 transfer_ns(u64 bytes, u32 mbps) { return mbps ? bytes * 1000 / mbps : 0; }

// A command that addresses no sectors (IDENTIFY, SET FEATURES, FLUSH) takes the latency alone.
u64 flash_plan(drive& d, u64 now, u32 sectors, u64 bytes) {
  const sata_timing& t = d.cfg.timing;
  timing_state& s = d.timing;
  u64 at = now + u64{t.latency_us} * 1000;
  if (sectors && t.iops) {
    const unsigned channels = std::max(1u, t.channels);
    if (s.channel_free.size() != channels) s.channel_free.assign(channels, 0);
    const auto ch = std::min_element(s.channel_free.begin(), s.channel_free.end());
    at = std::max(at, *ch) + u64{channels} * NS_PER_S / t.iops;
    *ch = at;
  }
  if (bytes && t.mbps) {
    at = std::max(at, s.transfer_free) + transfer_ns(bytes, t.mbps);
    s.transfer_free = at;
  }
  return at;
}

u64 disk_plan(drive& d, u64 now, u64 lba, u32 sectors, bool moves) {
  const sata_timing& t = d.cfg.timing;
  timing_state& s = d.timing;
  u64 at = std::max(now + u64{t.latency_us} * 1000, s.head_free);
  if (sectors && lba != s.head_lba) {
    // Seek: from a track's neighbour (an eighth of the average) to the whole stroke.
    const double cap = static_cast<double>(std::max<u64>(1, d.cfg.capacity_sectors));
    const double dist = static_cast<double>(lba > s.head_lba ? lba - s.head_lba : s.head_lba - lba);
    const double avg = static_cast<double>(t.seek_us) * 1000;
    const double near = avg / 8;
    const double full = near + (avg - near) * std::sqrt(3.0);
    at += static_cast<u64>(near + (full - near) * std::sqrt(std::min(1.0, dist / cap)));
    // Rotation: the sector's place on its track against where the platter is now.
    const u64 rev_ns = 60 * NS_PER_S / std::max<u16>(2, d.cfg.rotation_rate);
    const u64 track_bytes = std::max<u64>(1, u64{t.mbps} * rev_ns / 1000);
    const u64 place = (lba * sector_size(d)) % track_bytes;
    const auto target =
        static_cast<u64>(static_cast<double>(place) / static_cast<double>(track_bytes) *
                         static_cast<double>(rev_ns));
    at += (target + rev_ns - at % rev_ns) % rev_ns;
  }
  if (sectors) {
    if (moves) at += transfer_ns(u64{sectors} * sector_size(d), t.mbps);
    s.head_lba = lba + sectors;
  }
  s.head_free = at;
  return at;
}

}  // namespace

u64 timing_plan(drive& d, u64 now, u64 lba, u32 sectors, bool moves) {
  switch (d.cfg.timing.profile) {
    case sata_profile::memory:
      return 0;
    case sata_profile::hdd:
      return disk_plan(d, now, lba, sectors, moves);
    case sata_profile::ssd:
    case sata_profile::custom:
      return flash_plan(d, now, sectors, moves ? u64{sectors} * sector_size(d) : 0);
  }
  return 0;
}

void timing_reset(drive& d) {
  const u64 head = d.timing.head_lba;
  d.timing = {};
  d.timing.head_lba = head;  // the head stays where it was
}

}  // namespace sata
}  // namespace emu

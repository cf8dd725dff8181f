// Sectors that read as an error until rewritten: marked by WRITE UNCORRECTABLE EXT, by the
// drive's settings at power-on, or by a test as a medium defect. A drive whose physical sectors
// hold several logical ones loses whole physical sectors.
#include <algorithm>
#include <mutex>

#include "emu/sata/sata_drive.h"
#include "sata_internal.h"

namespace emu {

struct sata_drive : sata::drive {};

namespace sata {

void mark_unreadable(drive& d, u64 lba, u64 count) {
  if (count == 0 || lba >= d.cfg.capacity_sectors) return;
  const u64 per = std::max<u64>(1, d.cfg.physical_sector_size / d.cfg.logical_sector_size);
  const u64 first = lba - lba % per;
  const u64 end =
      std::min(d.cfg.capacity_sectors,
               ((lba + std::min(count, d.cfg.capacity_sectors - lba) + per - 1) / per) * per);
  for (u64 s = first; s < end; ++s) d.uncorrectable.insert(s);
}

}  // namespace sata

void sata_drive_mark_unreadable(sata_drive* d, u64 lba, u64 count) {
  std::lock_guard<std::mutex> g(d->mu);
  sata::mark_unreadable(*d, lba, count);
}

bool sata_drive_unreadable(sata_drive* d, u64 lba) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->uncorrectable.count(lba) != 0;
}

u64 sata_drive_unreadable_count(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->uncorrectable.size();
}

void sata_drive_set_honours_write_uncorrectable(sata_drive* d, bool honours) {
  std::lock_guard<std::mutex> g(d->mu);
  d->cfg.honours_write_uncorrectable = honours;
}

}  // namespace emu

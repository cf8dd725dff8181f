// The order of a drive's medium writes, kept while a test asks for it: each write (to the
// medium or to the drive's write cache) gets a sequence number drawn from one counter of every
// drive, so that the logs of several drives merge into the order the writes reached them.
#include <atomic>
#include <mutex>

#include "emu/sata/sata_drive.h"
#include "sata_internal.h"

namespace emu {

struct sata_drive : sata::drive {};

namespace {
std::atomic<u64> next_write_seq{1};
}  // namespace

namespace sata {

void note_write(drive& d, u64 lba, u32 sectors) {
  if (!d.write_log_on) return;
  d.write_log.push_back({next_write_seq.fetch_add(1), lba, sectors});
}

}  // namespace sata

void sata_drive_log_writes(sata_drive* d, bool on) {
  std::lock_guard<std::mutex> g(d->mu);
  d->write_log_on = on;
  d->write_log.clear();
}

std::vector<sata_write_entry> sata_drive_write_log(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->write_log;
}

}  // namespace emu

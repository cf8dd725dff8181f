// The drive's log of the DOWNLOAD MICROCODE commands it ran: a test reads when each segment of a
// download arrived and how the drive answered it. An image taken whole by a subcommand for
// immediate use (03h with offsets, 07h in one piece) is the drive's firmware from then on; one
// saved for deferred use (0Eh) waits for ACTIVATE (0Fh) or the next reset.
#include <mutex>

#include "emu/sata/sata_drive.h"
#include "hw/ata.h"
#include "kernel/time.h"
#include "sata_internal.h"

namespace emu {

struct sata_drive : sata::drive {};

namespace sata {

void microcode_logged(drive& d, const ata_command& cmd, const ata_result& res) {
  sata_microcode_entry e;
  e.at_ns = clock_now_ns();
  e.subcommand = static_cast<u8>(cmd.features);
  e.blocks = (cmd.count & 0xFF) | static_cast<u32>(cmd.lba & 0xFF) << 8;
  e.offset = static_cast<u32>((cmd.lba >> 8) & 0xFFFF);
  e.aborted = res.error != 0;
  e.count = res.count;
  d.microcode_log.push_back(e);
  const bool immediate =
      e.subcommand == hw::ATA_DM_OFFSETS_IMMEDIATE || e.subcommand == hw::ATA_DM_IMMEDIATE;
  if (immediate && !e.aborted && res.count == hw::ATA_DM_APPLIED &&
      !d.dl_pending_revision.empty()) {
    d.fw_revision = d.dl_pending_revision;
    d.dl_pending_revision.clear();
    ++d.counters.microcode_activations;
  }
}

}  // namespace sata

std::vector<sata_microcode_entry> sata_drive_microcode_log(sata_drive* d) {
  std::lock_guard<std::mutex> g(d->mu);
  return d->microcode_log;
}

}  // namespace emu

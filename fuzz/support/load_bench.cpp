/*
 * Sets up four fake drives, runs discovery over them and keeps a snapshot of the drive records and
 * the NVRAM for put_back_start() to restore between inputs. Once the bench is booted,
 * serve_reserved_reads() can swap the reserved-area read for one answered by the target's own
 * function.
 */
#include "load_bench.h"

#include <cstring>
#include <type_traits>

#include "drive_bench.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/io/ris_entry.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_save.h"
#include "firmware/ris/ris_valid.h"
#include "firmware/runtime/print.h"
#include "load_scenarios.h"

namespace zfuzz::load {

// The records are saved and restored with memcpy, which is defined only for such types.
static_assert(std::is_trivially_copyable_v<drive_parms>);

void start_bench::boot() {
  SetUp();
  for (u32 d = 0; d < DRIVES; ++d) drivetest::fakes[d].stores = true;
  boot_with_sata(DRIVES);
  in_task([] { do_device_discovery(); }, 30000);
  for (u32 d = 0; d < DRIVES; ++d)
    if (drive_params[d].drive_present != 1) give_up("a bench drive was not found");
  ris_restart();
  ris_uninstall();
  // The firmware's prints stay in its own serial buffer: the host log would keep every line.
  mute_uart = 1;
  std::memcpy(static_cast<void*>(&found_), drive_params, sizeof found_);
  std::memcpy(nvram_, local_nvram_contents, sizeof nvram_);
}

void start_bench::put_back_start() {
  drive_was_configured = 0;
  swapped_cables = 0;
  more_swapped_cables = 0;
  yet_more_swapped_cables = 0;
  std::memcpy(static_cast<void*>(drive_params), &found_, sizeof found_);
  std::memcpy(local_nvram_contents, nvram_, sizeof nvram_);
}

namespace {

reserved_server server = nullptr;
u8 (*drive_read)(u32, u32, u32, void*, physical_request*, logical_request*, u8) = nullptr;

u8 read_from_memory(u32 device, u32 sector, u32 length, void* buffer, physical_request* physical,
                    logical_request* logical, u8 parameter) {
  if (device >= DRIVES || !buffer)
    return drive_read(device, sector, length, buffer, physical, logical, parameter);
  return server(device, sector, length, static_cast<u8*>(buffer));
}

}  // namespace

void serve_reserved_reads(reserved_server serve) {
  server = serve;
  // Only the first call keeps the old row. Saving it again would store read_from_memory() itself,
  // which would then call itself without end for a drive outside the bench.
  if (!drive_read) drive_read = ris_io.metadata_read_wait;
  ris_io.metadata_read_wait = read_from_memory;
}

}  // namespace zfuzz::load

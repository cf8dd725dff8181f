// The drive bench of the record-loader targets: four drives found by discovery, the
// configuration layer's buffers made and no record installed, as a start has them before its
// load; what discovery left in the drive records and the NVRAM is kept and put back after each
// input.
#pragma once

#include <array>

#include "bench_loop.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "kernel/types.h"

namespace zfuzz::load {

class start_bench : public bench_loop {
 protected:
  using bench_loop::bench_loop;

  // Boots the bench and runs discovery (gives up when a drive is not found).
  void boot();
  // Puts back what a start has before its load: the drive records and the NVRAM as discovery
  // left them, none of the flags the reads set, no drive counted as configured.
  void put_back_start();

  std::array<drive_parms, DRIVE_PARAMS_COUNT> found_;

 private:
  u8 nvram_[LOCAL_NVRAM_IMAGE_SIZE] = {};
};

// Reads of the bench drives' reserved areas answered from memory: `serve` fills the `length`
// bytes at `sector` of drive `device` and answers the read's status; reads of other drives go to
// the row for reserved-area reads as bring-up filled it. Installed in that row
// (`ris_io.metadata_read_wait`) once the bench is booted.
using reserved_server = u8 (*)(u32 device, u32 sector, u32 length, u8* out);
void serve_reserved_reads(reserved_server serve);

}  // namespace zfuzz::load

// The monitor-and-performance block a drive holds in its reserved area, as discovery and the
// background task read it back: the block's checks (signature, version, the two CRC-32s), the
// slots that belong to each drive (by serial number, or by position for a drive not there), and
// what a slot loads into the drive's copies and error log; with every drive read, the settling of
// serial numbers held twice. The read comes through the row for reserved-area reads, which this
// target answers from memory: the input's block at the block's place, zeros elsewhere.
//
// Input: u8 source drive, u8 target drive (32 and up: every drive), u8 flags (bit 0 the first
// CRC made right after the patches, bit 1 the second, bit 2 every drive read as discovery does,
// bit 3 the read answered as failed), then patches of the block (u16 offset, u8 length, bytes)
// over a block that carries the bench drives' serial numbers in slots 0-3.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "firmware/diag/monitor_disk.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/reserved_area.h"
#include "fuzz_machine.h"
#include "kernel/log.h"
#include "load_bench.h"
#include "load_scenarios.h"

namespace {

using zfuzz::load::DRIVES;

// The block's layout, as the drives carry it (big-endian numbers).
constexpr u32 BYTES = 24064, CRC = 0, SIGNATURE = 4, VERSION = 12, SECTORS = 14, SLOTS = 20,
              SLOT = 1456, SLOT_MINUTES = 68, SECOND_CRC = 23316, SECOND_AREA = 23320,
              SECOND_END = 24024, SERIAL = 20;
constexpr u16 VERSION_NOW = 115, SECTOR_COUNT = 47;
constexpr u8 RESEAL_FIRST = 0x01, RESEAL_SECOND = 0x02, ALL = 0x04, READ_FAILS = 0x08;
constexpr u8 STATUS_FAILED = 3;

void put_be16(u8* p, u16 v) { p[0] = static_cast<u8>(v >> 8), p[1] = static_cast<u8>(v); }
void put_be32(u8* p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
u32 zcrc(const u8* b, u32 from, u32 to) {
  return static_cast<u32>(::crc32(0L, b + from, static_cast<uInt>(to - from)));
}

std::array<u8, BYTES> base{};  // a valid block of the bench's group
std::array<u8, BYTES> block{};
u8 read_status = 0;
u64 block_sector = 0;

u8 read_from_memory(u32, u32 sector, u32 length, u8* out) {
  std::memset(out, 0, length);
  if (sector == block_sector) std::memcpy(out, block.data(), std::min(length, BYTES));
  return read_status;
}

class monitor_bench : public zfuzz::load::start_bench {
 public:
  monitor_bench() : start_bench("monitor_block") {}

  void open() {
    boot();
    block_sector = reserved_sector(reserved_place::monitor_perf);
    std::memcpy(base.data() + SIGNATURE, "VORNIKA ", 8);
    put_be16(base.data() + VERSION, VERSION_NOW);
    put_be16(base.data() + SECTORS, SECTOR_COUNT);
    for (u32 d = 0; d < DRIVES; ++d) {
      u8* slot = base.data() + SLOTS + d * SLOT;
      std::memcpy(slot, drive_params[d].serial_number, SERIAL);
      put_be32(slot + SLOT_MINUTES, 100 + d);
    }
    reseal(base.data(), RESEAL_FIRST | RESEAL_SECOND);
    zfuzz::load::serve_reserved_reads(read_from_memory);
    start_loop([this] { read(); });
  }

  void one(const u8* data, size_t size) {
    zfuzz::input in(data, size);
    source_ = in.byte() % 8;
    const u8 t = in.byte();
    target_ = t >= 32 ? 32 : t % 8;
    flags_ = in.byte();
    block = base;
    while (!in.empty()) {
      const u32 at = in.u16_() % BYTES;
      const auto bytes = in.view(std::min<u32>(in.byte(), BYTES - at));
      std::memcpy(block.data() + at, bytes.data(), bytes.size());
    }
    reseal(block.data(), flags_);
    read_status = (flags_ & READ_FAILS) ? STATUS_FAILED : 0;
    run_once();
    put_back_start();
    monitor_disk_reset();
  }

 private:
  static void reseal(u8* b, u8 which) {
    if (which & RESEAL_SECOND) put_be32(b + SECOND_CRC, zcrc(b, SECOND_AREA, SECOND_END));
    if (which & RESEAL_FIRST) put_be32(b + CRC, zcrc(b, SIGNATURE, SECOND_CRC));
  }
  // In PARSE: the read as discovery or the background task makes it.
  void read() const {
    if (flags_ & ALL)
      read_monitor_data_for_all_drives();
    else
      read_monitor_data(source_, target_);
  }

  u32 source_ = 0, target_ = 0;
  u8 flags_ = 0;
};

monitor_bench* bench = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("ZORVA_FUZZ_ECHO")) klog_set_echo(nullptr);
  bench = new monitor_bench;
  bench->open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  bench->one(data, size);
  return 0;
}

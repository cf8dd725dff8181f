// Configuration records as the controller reads them off its drives. The input patches a real
// record (the one a RAID 0 and a RAID 1 left on four drives): pieces of bytes at offsets it
// names, with the check value made right again when it asks, so that damage reaches past the
// check. The record then goes through validation for a drive index of the input's choosing. The
// whole load over records on the drives is the ris_load target's.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/ris/ris_valid.h"
#include "fuzz_machine.h"
#include "interface/byteorder.h"

namespace {

constexpr u64 RESERVED_BLOCKS = 65536;
constexpr u64 RECORD_SECTORS[] = {2048, 2724};  // the record's two places in the reserved area

u64 record_offset(u32 copy) {
  return (zfuzz::DRIVE_BLOCKS - RESERVED_BLOCKS + RECORD_SECTORS[copy]) * 512;
}

std::vector<u8> read_file(const std::string& path, u64 at, size_t n) {
  std::vector<u8> b(n, 0);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return b;
}

// Each drive's two copies as the fixture's volumes left them.
std::vector<u8> base[4][2];
std::unique_ptr<ris_record> work;
std::string var;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The volumes are made on a controller of their own, which leaves their records on the images.
  var = zfuzz::temp_folder();
  zfuzz::in_child(zfuzz::four_drives(true, true), var, 300, nullptr);
  for (u32 d = 0; d < 4; ++d)
    for (u32 c = 0; c < 2; ++c)
      base[d][c] = read_file(zfuzz::drive_image(var, d), record_offset(c), RIS_SIZE);
  work = std::make_unique<ris_record>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  const u8 mode = in.byte();
  const u32 drive = in.byte();
  std::memcpy(work->bytes, base[0][0].data(), RIS_SIZE);
  // Patches: area (0: the record's start, 1 + u: unit u's configuration), u16 offset in it, u8
  // length, the bytes.
  while (!in.empty()) {
    const u32 area = in.byte();
    const u32 from = area == 0 ? 0 : ris_lu::CFG + ris_arr::LOGICAL + ((area - 1) % ris_lu::UNITS) * ris_lu::SIZE;
    const u32 at = (from + in.u16_()) % RIS_SIZE;
    const std::vector<u8> bytes = in.bytes(std::min<u32>(in.byte(), RIS_SIZE - at));
    if (!bytes.empty()) std::memcpy(work->bytes + at, bytes.data(), bytes.size());
  }
  if (mode & 1) {
    const ris_rec_view r = ris_view_of(work.get());
    const u32 covered =
        ris_covered_length(r.get_be<ris_hdr::version>(), r.get_be<ris_hdr::valid_length>());
    zbytes::put_be32(work->bytes + ris_hdr::crc::offset, ris_crc(*work, covered));
  }
  (void)ris_valid(work.get(), drive);
  return 0;
}

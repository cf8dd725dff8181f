// BMIC commands as a host tool sends them through the driver's pass-through ioctl, to a
// controller with a RAID 0 and a RAID 1: the opcode, the direction, the CDB's block, length,
// unit and byte 9, the buffer the command reads or fills. A second form sends the input's CDB
// bytes as they are.
#include "bmic_replies.h"
#include "fuzz_machine.h"
#include "interface/ciss.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::boot(zfuzz::four_drives(true));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  const u8 form = in.byte();
  const u8 direction = form & 3;
  std::vector<u8> cdb;
  if (form & 0x80) {
    cdb = in.bytes(16);
  } else {
    const u8 opcode = in.byte();
    const u32 block = in.u32_();
    const u16 length = in.u16_();
    const u8 unit = in.byte();
    const u8 byte9 = in.byte();
    cdb = bmic::cdb(opcode, direction == CISS_XFER_READ, block, length, unit, byte9);
  }
  // The buffer is as long as the input says (at most 64 KiB), filled with what remains.
  const u32 buffer_size = in.u16_() & 0xFFFF;
  std::vector<u8> buffer = in.bytes(buffer_size);
  buffer.resize(buffer_size, 0);
  zfuzz::passthru({}, cdb, direction, buffer);
  return 0;
}

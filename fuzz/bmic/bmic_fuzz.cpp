// BMIC commands as a host tool sends them through the driver's pass-through ioctl, to a
// controller with a RAID 0 and a RAID 1: the opcode, the direction, the CDB's block, length,
// unit and byte 9, the buffer the command reads or fills. A second form sends the input's CDB
// bytes as they are.
#include <vector>

#include "bmic_replies.h"
#include "fuzz_machine.h"
#include "interface/ciss.h"

namespace {

// An event-notification request that does not read the event record is held by the controller
// until an event comes, as a host's event listener expects; the pass-through call then waits with
// no time limit, so the fuzzer would report a hang that is the command's purpose. Such requests
// are not sent.
bool held_until_an_event(const std::vector<u8>& cdb) {
  constexpr u8 NOTIFY_ON_EVENT = 0xD0;
  constexpr u32 READS_THE_EVENT_RECORD = 0x6;  // the read-record bits of the block
  if (cdb.size() < 10 || (cdb[0] != CISS_OP_BMIC_READ && cdb[0] != CISS_OP_BMIC_WRITE) ||
      cdb[6] != NOTIFY_ON_EVENT)
    return false;
  const u32 block = u32{cdb[2]} << 24 | u32{cdb[3]} << 16 | u32{cdb[4]} << 8 | cdb[5];
  return (block & READS_THE_EVENT_RECORD) == 0;
}

}  // namespace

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
  if (held_until_an_event(cdb)) return 0;
  // The buffer is as long as the input says (at most 64 KiB), filled with what remains.
  const u32 buffer_size = in.u16_() & 0xFFFF;
  std::vector<u8> buffer = in.bytes(buffer_size);
  buffer.resize(buffer_size, 0);
  zfuzz::passthru({}, cdb, direction, buffer);
  return 0;
}

// SCSI commands through the host's mid-layer to the controller's own LUN and to each volume:
// the CDB (6 to 16 bytes), the direction and the buffer (its length is the allocation the
// command may use, which need not match what the CDB asks).
#include <vector>

#include "fuzz_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::boot(zfuzz::four_drives(true));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  const u8 target = in.byte();
  std::vector<scsi_device*> devices = zfuzz::devices_of_type(0x0C);
  for (scsi_device* d : zfuzz::devices_of_type(0)) devices.push_back(d);
  if (devices.empty()) return 0;
  scsi_device* dev = devices[target % devices.size()];
  static constexpr unsigned lengths[] = {6, 10, 12, 16};
  const u8 shape = in.byte();
  const unsigned cdb_len = lengths[shape & 3];
  const dma_data_direction dir = (shape & 0x0C) == 0x04   ? DMA_TO_DEVICE
                                 : (shape & 0x0C) == 0x08 ? DMA_FROM_DEVICE
                                                          : DMA_NONE;
  std::vector<u8> cdb = in.bytes(cdb_len);
  cdb.resize(cdb_len, 0);
  const u32 len = dir == DMA_NONE ? 0 : (in.u16_() & 0x7FFF) + 1;  // up to 32 KiB
  std::vector<u8> buf = in.bytes(len);
  buf.resize(len, 0);
  scatterlist sg{};
  if (len) sg_set_buf(&sg, buf.data(), len);
  u8 sense[96] = {};
  unsigned resid = 0;
  scsi_execute(dev, cdb.data(), cdb_len, dir, len ? &sg : nullptr, len ? 1 : 0, len, sense, &resid,
               SCSI_DEFAULT_TIMEOUT_TICKS, 0);
  return 0;
}

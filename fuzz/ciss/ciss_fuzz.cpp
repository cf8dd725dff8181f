// Command blocks as a driver posts them to the controller: the block's CISS part (reply queue,
// element counts, LUN address, request block with type, attribute, direction, time-out and CDB)
// and its scatter-gather list, in the block and chained, with counts and lengths that need not
// match the buffers behind them. The buffers are real mapped host memory; the firmware may move
// data only inside them.
#include <cstring>
#include <vector>

#include "fuzz_machine.h"
#include "glue/internal.h"
#include "glue/zorva.h"
#include "interface/glue_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::boot(zfuzz::four_drives(true));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  zfuzz::input in(data, size);
  zorva_ctlr_info* h = get_disk_h_ptr();
  if (!h) return 0;
  ciss_command_list* c = zorva_internal_alloc(h, true);
  if (!c) return 0;
  const u8 mode = in.byte();
  c->reply_queue = in.byte();
  for (u8& b : c->lun_addr) b = in.byte();
  c->request.cdb_len = in.byte();
  c->request.type_attr_dir = in.byte();
  c->request.timeout = in.u16_();
  for (u8& b : c->request.cdb) b = in.byte();
  const dma_data_direction dir =
      ciss_dir_of(c->request.type_attr_dir) == CISS_XFER_WRITE ? DMA_TO_DEVICE : DMA_FROM_DEVICE;

  // Up to four data buffers of up to 8 KiB, their bytes from the input.
  const u32 buffers = mode & 3;
  for (u32 i = 0; i < buffers; ++i) {
    const u32 len = (in.u16_() & 0x1FFF) + 1;
    std::vector<u8> bytes = in.bytes(len);
    bytes.resize(len, 0);
    zorva_internal_add_buffer(h, c, bytes.data(), len, dir);
  }
  // Descriptors that lie about their lengths.
  if (mode & 0x04)
    for (u32 i = 0; i < buffers; ++i) c->sg[i].length = in.u32_();
  // A chained segment: its elements point into the data buffers with lengths from the input.
  if ((mode & 0x08) && buffers) {
    const u32 elements = (in.byte() & 0x3F) + 1;
    std::vector<sg_descriptor> chain(elements);
    for (sg_descriptor& e : chain) {
      const u32 which = in.byte() % buffers;
      e = {c->sg[which].address, in.u32_() & 0x3FFF, in.byte() == 0xFF ? SG_DESC_CHAIN : 0u};
    }
    const u32 at = c->sg_in_list;
    if (zorva_internal_add_buffer(h, c, chain.data(),
                                  static_cast<u32>(chain.size() * sizeof(sg_descriptor)),
                                  DMA_TO_DEVICE)) {
      c->sg[at].flags = SG_DESC_CHAIN;
      c->sg_total = static_cast<u16>(at + elements);
    }
  }
  // Counts that need not match the list.
  if (mode & 0x10) {
    c->sg_in_list = in.byte();
    c->sg_total = in.u16_();
  }
  zorva_hand_to_firmware(h, c);
  // A block the firmware does not complete within a minute is left to its completion.
  if (zorva_internal_wait_for(h, c, 60 * 100)) zorva_internal_release(h, c);
  return 0;
}

#include "firmware/host/collect_buffer.h"

#include "firmware/host/bmic.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"

u8* CollBuf = nullptr;
mem_block_desc* CollBufDesc = nullptr;
u8* CollBufCurrent = nullptr;
u32 CollBufSize = 0;
u8 CollBufFlag = 0;
u16 CollBufNumCurrent = 1;

namespace {

constexpr u32 CDB_BYTES = 16;

struct chunk {
  u32 size;
  u32 count;
  u32 number;
};

chunk chunk_of(const logical_request* L) {
  return {L->cdb[1] * 65536u + zbytes::be16(L->cdb + 7), L->cdb[2] * 256u + L->cdb[4],
          L->cdb[3] * 256u + L->cdb[5]};
}

void clear_state() {
  CollBuf = nullptr;
  CollBufDesc = nullptr;
  CollBufCurrent = nullptr;
  CollBufSize = 0;
  CollBufFlag = 0;
  CollBufNumCurrent = 1;
}

u32 refuse(logical_request* L) {
  sob_error("Invalid BMIC Collect Buffer CDB\n");
  dump_hex(L->cdb, CDB_BYTES, DUMP_HEX_U16);
  L->status = BMIC_STATUS_INVALID;
  return 1;
}

}  // namespace

u32 bmic_collect_buffer(logical_request* L) {
  const chunk c = chunk_of(L);
  const bool have = CollBufSize != 0;
  if ((have && static_cast<u64>(CollBufCurrent - CollBuf) + c.size > CollBufSize) ||
      c.number > c.count || c.number != CollBufNumCurrent || c.size == 0 || c.count == 0)
    return refuse(L);
  if (!have) {
    // The whole buffer is counted in 64 bits: a count and size whose product leaves 32 bits, or
    // that is larger than any block the transfer-buffer RAM can give, cannot be had.
    const u64 total = static_cast<u64>(c.count) * c.size;
    const u64 sectors = (total + XRRAM_SECTOR_SIZE - 1) / XRRAM_SECTOR_SIZE;
    void* b = nullptr;
    if (total <= 0xFFFFFFFFu && sectors <= xrram_max_alloc_size_in_sectors)
      b = XRRAM_Alloc(static_cast<u32>(sectors), &CollBufDesc, 1);
    CollBufSize = total <= 0xFFFFFFFFu ? static_cast<u32>(total) : 0xFFFFFFFFu;
    if (!b) {
      sob_error("Allocating Collect Buffer size=%u\n", CollBufSize);
      CollBufSize = 0;
      CollBufFlag = 0;
      CollBufDesc = nullptr;
      L->status = BMIC_STATUS_FAILED;
      return 1;
    }
    CollBufFlag |= COLLBUF_FROM_XRRAM;
    CollBuf = CollBufCurrent = static_cast<u8*>(b);
    CollBufNumCurrent = static_cast<u16>(c.number);
  }
  (void)bmic_fetch_parse_data(L, CollBufCurrent, c.size);
  ++CollBufNumCurrent;
  CollBufCurrent += c.size;
  L->status = BMIC_STATUS_OK;
  return 1;
}

int free_collected_buffer() {
  if (CollBufSize == 0) return 0;
  if (CollBufFlag & COLLBUF_FROM_POOL) {
    __mem_free(MEM_POOL_LPRAM, CollBuf);
  } else if (CollBufFlag & COLLBUF_FROM_XRRAM) {
    XRRAM_Free(CollBufDesc);
    CollBufDesc = nullptr;
  } else {
    sob_error("Freeing Collect Buffer addr=0x%p, size=%u, flag=0x%02X\n",
              static_cast<void*>(CollBuf), CollBufSize, CollBufFlag);
    return BMIC_STATUS_FAILED;
  }
  clear_state();
  return 0;
}

u32 bmic_free_collected_buffer(logical_request* L) {
  L->status = static_cast<u8>(free_collected_buffer());
  return 1;
}

int get_collect_buffer(u8** buffer, u32* size) {
  if (CollBufSize == 0 || !CollBuf) {
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    return -1;
  }
  if (buffer) *buffer = CollBuf;
  if (size) *size = CollBufSize;
  return 0;
}

void collect_buffer_reset() { clear_state(); }

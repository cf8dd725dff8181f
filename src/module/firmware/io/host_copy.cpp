// Copies between controller memory and a request's host scatter-gather list.
#include <algorithm>

#include "firmware/hal/hal_dma.h"
#include "firmware/hal/hal_init.h"
#include "firmware/io/sg_list.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 RT_CACHE_WORK = 0x80004;  // write-cache and read-fill requests
constexpr u16 COPY_FAILED = NON_FATAL_ERROR;

u32 dma_flags(const logical_request* L, u8 mode) {
  u32 f = (mode & SGCOPY_XOR) ? HAL_DMA_XFER_XOR : 0;
  if (L->request_type & RT_CACHE_WORK)
    f |= (mode & SGCOPY_TO_HOST) ? HAL_DMAXOR_XFER_TO_PCI_WC : HAL_DMAXOR_XFER_FROM_PCI_WC;
  return f;
}

// Calls move(host address, bytes into the copy, piece) for every host piece of the `length`
// bytes from `host_offset`, within the list's own count; discard elements are passed over.
// Answers COPY_FAILED when a piece failed or the list ended first.
template <typename F>
u16 for_each_host_piece(const logical_request* L, u32 length, u32 host_offset, F move) {
  const u32 n = host_sg_elements(L);
  u32 i = 0;
  u32 offset = host_offset;
  while (i < n && offset >= L->sg[i].length) offset -= L->sg[i++].length;
  u16 result = 0;
  u32 done = 0;
  for (; i < n && done < length; ++i, offset = 0) {
    const sg_descriptor& e = L->sg[i];
    const u32 piece = std::min(length - done, e.length - offset);
    if (e.address != SG_DISCARD_ADDRESS && piece > 0)
      result |= move(e.address + offset, done, piece);
    done += piece;
  }
  if (done < length) result |= COPY_FAILED;
  return result;
}

// Starts one engine move: counted in the caller's record when asynchronous, else waited for in a
// private one. `start` takes the attribute bits and the record.
template <typename F>
u16 engine_move(bool async, wcxc_transfer_status* status, u32 flags, F start) {
  if (async) {
    {
      mrv_guard g;
      ++status->sequence_count;
    }
    return start(flags | status->sequence_num, status) == HAL_DMA_OK ? 0 : COPY_FAILED;
  }
  wcxc_transfer_status local{};
  local.sequence_count = 1;  // busy until the engine counts it down
  // The engine has finished when the call returns, and no one else reads the private record: its
  // count-down would only take the global lock for nothing.
  const u16 r = start(flags | HAL_DMA_XFER_NO_COMPLETION, &local) == HAL_DMA_OK ? 0 : COPY_FAILED;
  return static_cast<u16>(r | local.status);
}

}  // namespace

u16 MEM_SGHostCopy(logical_request* L, u64 controller, u32 length, u32 host_offset, u8 mode,
                   wcxc_transfer_status* status) {
  if (!L || length == 0) return 0;
  const bool to_host = mode & SGCOPY_TO_HOST;
  const bool async = (mode & SGCOPY_ASYNC) && status;
  const u32 flags = dma_flags(L, mode);
  const u16 result =
      for_each_host_piece(L, length, host_offset, [&](u64 host, u32 at, u32 piece) -> u16 {
        const u64 src = to_host ? controller + at : host;
        const u64 dst = to_host ? host : controller + at;
        if (mode & SGCOPY_BRIDGE)
          return HAL_API_Bridge_HostXfer(to_host ? HAL_HOST_XFER_TO_HOST : HAL_HOST_XFER_FROM_HOST,
                                         dst, src, piece) == 0
                     ? 0
                     : COPY_FAILED;
        return engine_move(async, status, flags, [&](u32 f, wcxc_transfer_status* done) {
          return DMA_SimpleMove(f, src, dst, piece, done);
        });
      });
  return async && result == 0 ? 0 : result;
}

u16 MEM_SGHostMulticast(logical_request* L, u64 controller_a, u64 controller_b, u32 length,
                        u32 host_offset, u8 xor_into, u8 attribute_80, wcxc_transfer_status* status,
                        physical_request*, u8 mode) {
  if (!L || length == 0) return 0;
  const bool async = (mode & SGCOPY_ASYNC) && status;
  const u32 xor_flags = xor_into == SGMULTI_XOR_SECOND ? HAL_DMA_XFER_XOR_SECOND
                        : xor_into                     ? HAL_DMA_XFER_XOR
                                                       : 0;
  const u32 flags = xor_flags | (attribute_80 ? SGMULTI_ATTRIBUTE_80 : 0);
  const u16 result = for_each_host_piece(L, length, host_offset, [&](u64 host, u32 at, u32 piece) {
    return engine_move(async, status, flags, [&](u32 f, wcxc_transfer_status* done) {
      return DMA_MulticastMove(f, host, controller_a + at, controller_b + at, piece, done);
    });
  });
  return async && result == 0 ? 0 : result;
}

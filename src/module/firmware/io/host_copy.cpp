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

}  // namespace

u16 MEM_SGHostCopy(logical_request* L, u64 controller, u32 length, u32 host_offset, u8 mode,
                   wcxc_transfer_status* status) {
  if (!L || length == 0) return 0;
  const bool to_host = mode & SGCOPY_TO_HOST;
  const u32 n = host_sg_elements(L);
  u32 i = 0;
  u32 offset = host_offset;
  while (i < n && offset >= L->sg[i].length) offset -= L->sg[i++].length;
  u16 result = 0;
  const u32 flags = dma_flags(L, mode);
  for (; i < n && length > 0; ++i, offset = 0) {
    const sg_descriptor& e = L->sg[i];
    const u32 piece = std::min(length, e.length - offset);
    const u64 host = e.address + offset;
    if (e.address != SG_DISCARD_ADDRESS && piece > 0) {
      const u64 src = to_host ? controller : host;
      const u64 dst = to_host ? host : controller;
      if (mode & SGCOPY_BRIDGE) {
        if (HAL_API_Bridge_HostXfer(to_host ? HAL_HOST_XFER_TO_HOST : HAL_HOST_XFER_FROM_HOST, dst,
                                    src, piece) != 0)
          result |= COPY_FAILED;
      } else if ((mode & SGCOPY_ASYNC) && status) {
        {
          mrv_guard g;
          ++status->sequence_count;
        }
        if (DMA_SimpleMove(flags | status->sequence_num, src, dst, piece, status) != HAL_DMA_OK)
          result |= COPY_FAILED;
      } else {
        wcxc_transfer_status local{};
        local.sequence_count = 1;  // busy until the engine counts it down
        if (DMA_SimpleMove(flags, src, dst, piece, &local) != HAL_DMA_OK) result |= COPY_FAILED;
        result |= local.status;
      }
    }
    controller += piece;
    length -= piece;
  }
  if (length > 0) result |= COPY_FAILED;  // the host list ended first
  return (mode & SGCOPY_ASYNC) && status && result == 0 ? 0 : result;
}

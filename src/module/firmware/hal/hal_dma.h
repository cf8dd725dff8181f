// The DMA, XOR and pattern engine, done by the CPU inside the call.
//
// The interface is that of a controller with a DMA engine: transfer flags, command blocks and
// per-request completion records. Every operation finishes before it returns and signals its
// completion by counting down the caller's record and calling its callback, where the hardware's
// interrupt would have done it.
//
// Locking:
// - The DMA_* wrappers and XOR_* helpers may be called with or without mrv_lock; they release it
//   around the work and take it back before returning.
// - The completion step of the moves takes mrv_lock (unless the caller holds it) around the count
//   down and the callback, so callbacks run under mrv_lock as in an interrupt handler.
// - DMA_Lock serialises the XOR moves; copies and pattern work take no lock (callers own their
//   buffers). Order: mrv_lock is never taken while DMA_Lock is held.
#pragma once

#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

// ---- transfer flags (xfer_flags) --------------------------------------------------------------
inline constexpr u32 DMA_CDB_XFER_HOST_SOURCE = 0x0002;  // dma_cdb: host buffers are the source
inline constexpr u32 HAL_DMA_XFER_XOR = 0x0008;          // simple/multicast move: XOR, not copy
// Multicast move: copy into the first destination and XOR into the second, from one read of
// the source (a staged write whose data also feeds a parity buffer).
inline constexpr u32 HAL_DMA_XFER_XOR_SECOND = 0x0010;
inline constexpr u32 HAL_DMAXOR_XFER_FROM_PCI_WC = 0x0020;
inline constexpr u32 HAL_DMAXOR_XFER_TO_PCI_WC = 0x0040;
inline constexpr u32 HAL_DMA_XFER_LOCAL_ADDR_PHYS = 0x0800;
inline constexpr u32 HAL_DMA_XFER_SYNCHRONOUS = 0x4000;  // caller holds mrv_lock
inline constexpr u32 HAL_DMA_XFER_NO_COMPLETION = 0x8000;

// ---- results -----------------------------------------------------------------------------------
inline constexpr u32 HAL_DMA_OK = 0;
inline constexpr u32 HAL_DMA_FAILED = 1;         // a command block that its lists cannot carry
inline constexpr u32 HAL_DMA_NOT_AVAILABLE = 3;  // hardware-only operation

// ---- completion record -------------------------------------------------------------------------
inline constexpr u16 WCXC_STATUS_PATTERN_MISMATCH = 0x0020;
inline constexpr u16 WCXC_FLAG_PHYSICAL_SEQUENCE = 0x0040;
inline constexpr u16 WCXC_FLAG_PHYSICAL_DIRECT = 0x0080;
inline constexpr u16 WCXC_FLAG_COMPLETES_FOR_OTHER = 0x0200;

// A request's completion record as a command-block move sees it: the word after the record names
// the host command whose data buffers are the host side of the move.
struct wcxc_host_transfer {
  wcxc_transfer_status status;
  u64 host_command;
};
static_assert(offsetof(wcxc_host_transfer, host_command) == sizeof(wcxc_transfer_status));

// ---- command block ------------------------------------------------------------------------------
inline constexpr u32 DMA_CDB_OP_MEM_MOVE = 1;

struct dma_cdb {
  u32 operation;  // DMA_CDB_OP_MEM_MOVE
  u8 xfer_flags;  // DMA_CDB_XFER_HOST_SOURCE; the write-combining bits are refused
  u32 byte_count;
  const sg_descriptor* src_list;
  u32 src_count;  // elements of src_list
  const sg_descriptor* dst_list;
  u32 dst_count;                     // elements of dst_list
  wcxc_transfer_status* completion;  // the status member of a wcxc_host_transfer
};

// The host side of a command-block move: data element n of the host command, as the driver's
// buffer translation gives it; none past the command's last element. Replaceable so that the
// engine can be driven without a host command behind it.
using dma_host_buffer_lookup_fn = void* (*)(u64 host_command, u32 element);
extern dma_host_buffer_lookup_fn dma_host_buffer_lookup;

extern os_spinlock DMA_Lock;

// ---- HAL operations (called through the wrappers)
// ------------------------------------------------
u32 HAL_API_DMA_Init(u32 engine, u32* path_counter, u8* multiplier_shift, void* more);
u32 HAL_API_DMA_SimpleMove(u32 flags, u64 src, u64 dst, u32 count, wcxc_transfer_status* done);
u32 HAL_API_DMA_SendCDB(dma_cdb* cdb);
u32 HAL_API_DMA_PatternFill(u32 flags, u64 pattern_high, u64 pattern_low, u64 dst, u32 count,
                            wcxc_transfer_status* done);
u32 HAL_API_DMA_PatternCheck(u32 flags, u64 pattern_high, u64 pattern_low, u64 address, u32 count,
                             wcxc_transfer_status* done);
// Done by the CPU: one source to both destinations, copied, or XORed into both with flag 0x08;
// with flag 0x10 copied into dst_a and XORed into dst_b in one pass over the source.
u32 HAL_API_DMA_MulticastMove(u32 flags, u64 src, u64 dst_a, u64 dst_b, u32 count,
                              wcxc_transfer_status* done);
u32 HAL_API_DMA_LFSRFill(u32 flags, u64 seed, u64 dst, u32 count, wcxc_transfer_status* done);
u32 HAL_API_DMA_LFSRFillInv(u32 flags, u64 seed, u64 dst, u32 count, wcxc_transfer_status* done);
u32 HAL_API_DMA_LFSRCheck(u32 flags, u64 seed, u64 address, u32 count, wcxc_transfer_status* done);
u32 HAL_API_DMA_LFSRCheckInv(u32 flags, u64 seed, u64 address, u32 count,
                             wcxc_transfer_status* done);
u32 HAL_XOR_Init();
void HAL_XOR_ReInit();

// ---- firmware entry points
// ------------------------------------------------------------------------
u32 DMA_SimpleMove(u32 flags, u64 src, u64 dst, u32 count, wcxc_transfer_status* done);
u32 DMA_SendCDB(dma_cdb* cdb);
u32 DMA_PatternFill(u32 flags, u64 pattern_high, u64 pattern_low, u64 dst, u32 count,
                    wcxc_transfer_status* done);
u32 DMA_PatternCheck(u32 flags, u64 pattern_high, u64 pattern_low, u64 address, u32 count,
                     wcxc_transfer_status* done);
u32 DMA_MulticastMove(u32 flags, u64 src, u64 dst_a, u64 dst_b, u32 count,
                      wcxc_transfer_status* done);
u32 XOR_ZeroFill(void* dst, u32 count, wcxc_transfer_status* done, u32 flags);
u32 XOR_ZeroCheck(const void* address, u32 count, u32 flags);

// The CPU XOR self-test: 0 passed, 1 failed (or no memory).
u32 xor_test();

// ---- DMA completion routed into requests
// ---------------------------------------------------------
struct logical_request;
using dma_physical_routine = void (*)(void* physical_request);

// Routes the DMA completion of a cache transfer to the logical request's completion; answers the
// record's new flags.
u16 SetDMACallback_Logical(logical_request* request);
// Flags 0x40 (with 0x200: on the record of the request's leader, `sequence`) or 0x80 route the
// DMA completion to the routine; answers the record's new flags, or the flags given when neither
// bit is set.
u32 SetDMACallback_Physical(dma_physical_routine routine, physical_request* request, u32 flags);
void CallbackDMA_Logical(void* record);
void CallbackDMA_Physical(void* record);

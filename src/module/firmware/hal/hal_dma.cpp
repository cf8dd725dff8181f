// The CPU DMA engine: moves, XOR moves, command-block moves, pattern fill and check, and the
// operations only a hardware engine has.
#include "firmware/hal/hal_dma.h"

#include <cstring>

#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/hal/hal_xor.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "interface/lock_ranks.h"
#include "kernel/mem.h"

// Held through dma_lock_guard for one XOR pass at a time. It is released before complete_move
// runs, so mrv_lock is not taken inside it.
os_spinlock DMA_Lock = OS_SPINLOCK_RANKED(ZORVA_LOCK_DMA);

namespace {

constexpr u32 LU_DMA_ADDRESS_ZERO = 0xD0;
constexpr u32 LU_DMA_PATTERN_LENGTH = 0x16;
// One repeat of the pattern: pattern_low gives bytes 0 to 7, pattern_high bytes 8 to 15.
constexpr u32 DMA_PATTERN_UNIT = 16;
constexpr const char* HAL_DMA_SOURCE = "hal_tolvan/hal_dma";

// Default for dma_host_buffer_lookup. A null answer makes segment_cursor::ready return false, so
// the command block fails instead of moving data through a null pointer.
void* host_buffer_by_translation(u64 host_command, u32 element) {
  return glue_entry.OS_GetCissBufferVirtAddr(host_command, OS_GET_CISS_BUFFER_DATA, element);
}

// Scoped hold on DMA_Lock. Copying is deleted because a second destructor run would release the
// lock twice.
struct dma_lock_guard {
  dma_lock_guard() { OS_AcquireSpinLock(&DMA_Lock); }
  ~dma_lock_guard() { OS_ReleaseSpinLock(&DMA_Lock); }
  dma_lock_guard(const dma_lock_guard&) = delete;
  dma_lock_guard& operator=(const dma_lock_guard&) = delete;
};

// An XOR reads dst and writes it back, so two passes into the same parity buffer must not
// interleave: one result would be lost. Hence the lock over the whole pass.
void xor_into(void* dst, const void* src, size_t count) {
  const void* sources[1] = {src};
  dma_lock_guard g;
  hal_xor_accumulate(dst, sources, 1, count);
}

// dst_copy = src and dst_xor ^= src, reading the source once: each chunk is copied first and
// folded into the XOR destination from the copy while it is still in the nearest cache.
void copy_and_xor_into(void* dst_copy, void* dst_xor, const void* src, size_t count) {
  // A count of 10000 runs as chunks of 4096, 4096 and 1808 bytes, all under one hold of the lock.
  constexpr size_t CHUNK = 4096;
  auto* c = static_cast<u8*>(dst_copy);
  auto* x = static_cast<u8*>(dst_xor);
  const auto* s = static_cast<const u8*>(src);
  dma_lock_guard g;
  for (size_t at = 0; at < count; at += CHUNK) {
    const size_t n = count - at < CHUNK ? count - at : CHUNK;
    kmemmove(c + at, s + at, n);
    // The XOR source is the copy, so the copy must come first; with the steps swapped, the old
    // contents of dst_copy would be folded in.
    const void* sources[1] = {c + at};
    hal_xor_accumulate(x + at, sources, 1, n);
  }
}

// Counts the record down and calls its callback at zero, as the engine's interrupt would.
void count_down(wcxc_transfer_status* done) {
  // A count of 0 is left alone, so a finished record does not call back again. With a count of 2,
  // the first call leaves 1 and stays silent; the second reaches 0 and calls back.
  if (!done || done->sequence_count == 0) return;
  if (--done->sequence_count == 0 && done->callback) done->callback(done);
}

// The moves' completion: under mrv_lock, whoever the caller is.
void complete_move(wcxc_transfer_status* done) {
  // The DMA_* wrappers have let go of mrv_lock by now, so the guard takes it for the count and the
  // callback together.
  mrv_guard g;
  count_down(done);
}

// Shared end of the four LFSR operations. Their completion record is not passed on, so nothing is
// counted down and the caller must go by the result.
u32 hardware_only(const char* function, u32 line) {
  UART_Print(0, "BUG IN HAL DMA! function=%s.\n  file=%s, line=%u\n", function, HAL_DMA_SOURCE,
             line);
  HAL_DEBUG_BREAK();
  return HAL_DMA_NOT_AVAILABLE;
}

void* as_pointer(u64 address) { return reinterpret_cast<void*>(address); }

// Runs a HAL operation with mrv_lock released when the caller holds it.
template <typename F>
u32 unlocked(F&& operation) {
  // The destructor runs after operation() has produced its result, so a caller that held mrv_lock
  // has it back when the wrapper returns.
  mrv_drop_scope drop;
  return operation();
}

}  // namespace

dma_host_buffer_lookup_fn dma_host_buffer_lookup = host_buffer_by_translation;

// Either output pointer may be null. Must not run while an XOR move is under way, because it
// initialises the lock that move holds.
u32 HAL_API_DMA_Init(u32, u32* path_counter, u8* multiplier_shift, void*) {
  if (path_counter) *path_counter = 0;
  if (multiplier_shift) *multiplier_shift = 0;
  OS_InitializeSpinLock(&DMA_Lock);
  return HAL_DMA_OK;
}

// On HAL_DMA_FAILED the record is not counted down, so the caller must look at the result rather
// than wait for the callback. A count of 0 moves nothing but still completes the record.
u32 HAL_API_DMA_SimpleMove(u32 flags, u64 src, u64 dst, u32 count, wcxc_transfer_status* done) {
  HAL_DEBUG_CHECK((flags & HAL_DMA_XFER_LOCAL_ADDR_PHYS) == 0);
  if (src == 0 || dst == 0) {
    UART_Print(0, "HalDmaSoftMove: Address of 0!!!  src_addr is 0x%p, dest_addr is 0x%p\n",
               as_pointer(src), as_pointer(dst));
    HAL_LockUp(LU_DMA_ADDRESS_ZERO, 0, "src_addr && dest_addr", __func__, __FILE__, __LINE__);
    // Keeps the move away from address 0 should HAL_LockUp return.
    return HAL_DMA_FAILED;
  }
  if (flags & HAL_DMA_XFER_XOR)
    xor_into(as_pointer(dst), as_pointer(src), count);
  else
    kmemmove(as_pointer(dst), as_pointer(src), count);
  // Completion comes after the data is in place, because the callback may use the destination at
  // once.
  if ((flags & HAL_DMA_XFER_NO_COMPLETION) == 0) complete_move(done);
  return HAL_DMA_OK;
}

u32 HAL_API_DMA_MulticastMove(u32 flags, u64 src, u64 dst_a, u64 dst_b, u32 count,
                              wcxc_transfer_status* done) {
  if (src == 0 || dst_a == 0 || dst_b == 0) {
    UART_Print(0, "HalDmaSoftMove: Address of 0!!!  src_addr is 0x%p, dest_addr is 0x%p\n",
               as_pointer(src), as_pointer(dst_a == 0 ? dst_a : dst_b));
    HAL_LockUp(LU_DMA_ADDRESS_ZERO, 0, "src_addr && dest_addr", __func__, __FILE__, __LINE__);
    return HAL_DMA_FAILED;
  }
  // This bit is tested first and wins when both are set: flags 0x18 copy into dst_a and XOR into
  // dst_b.
  if (flags & HAL_DMA_XFER_XOR_SECOND) {
    copy_and_xor_into(as_pointer(dst_a), as_pointer(dst_b), as_pointer(src), count);
  } else if (flags & HAL_DMA_XFER_XOR) {
    // Each destination gets its own pass, with DMA_Lock released in between.
    xor_into(as_pointer(dst_a), as_pointer(src), count);
    xor_into(as_pointer(dst_b), as_pointer(src), count);
  } else {
    kmemmove(as_pointer(dst_a), as_pointer(src), count);
    kmemmove(as_pointer(dst_b), as_pointer(src), count);
  }
  // One count down covers both destinations.
  if ((flags & HAL_DMA_XFER_NO_COMPLETION) == 0) complete_move(done);
  return HAL_DMA_OK;
}

namespace {

// One side of a command-block move: a segment list walked element by element, bounded by its
// element count; the host side takes each element's address from the host command.
struct segment_cursor {
  const sg_descriptor* list;
  u32 count;
  bool host;
  u64 host_command;
  u32 index = 0;
  u32 offset = 0;
  // Address of the current element, looked up on first use and dropped when index moves on; null
  // means it still has to be looked up.
  u8* base = nullptr;

  // Makes the current element usable; false when the list has no further usable element.
  bool ready() {
    // A loop rather than a single test, so elements of length 0 are passed over as well. Clearing
    // base forces a fresh lookup for the next element.
    while (index < count && offset >= list[index].length) {
      ++index;
      offset = 0;
      base = nullptr;
    }
    // A chain element is not followed; it ends the walk like the end of the list.
    if (index >= count || (list[index].flags & SG_DESC_CHAIN)) return false;
    if (!base) {
      base = host ? static_cast<u8*>(dma_host_buffer_lookup(host_command, index))
                  : static_cast<u8*>(as_pointer(list[index].address));
      if (!base) return false;
    }
    return true;
  }
  // Valid only after ready() has returned true; before that, index may lie past the list.
  u32 left() const { return list[index].length - offset; }
  u8* at() const { return base + offset; }
  void advance(u32 n) { offset += n; }
};

}  // namespace

// Walks both lists in step, so their elements need not line up. A byte_count of 0 skips the walk
// and completes at once.
u32 HAL_API_DMA_SendCDB(dma_cdb* cdb) {
  if (!cdb) return HAL_DMA_FAILED;
  HAL_DEBUG_CHECK(cdb->operation == DMA_CDB_OP_MEM_MOVE);
  HAL_DEBUG_CHECK((cdb->xfer_flags & (HAL_DMAXOR_XFER_FROM_PCI_WC | HAL_DMAXOR_XFER_TO_PCI_WC)) ==
                  0);
  u64 host_command = 0;
  // The completion must be the first member of a wcxc_host_transfer, since the host command is
  // read from just behind it. Without a completion the lookup gets host command 0.
  if (cdb->completion)
    host_command = reinterpret_cast<const wcxc_host_transfer*>(cdb->completion)->host_command;
  const bool host_source = (cdb->xfer_flags & DMA_CDB_XFER_HOST_SOURCE) != 0;
  // A null list gets a count of 0, so ready() fails before the list is touched.
  segment_cursor src{cdb->src_list, cdb->src_list ? cdb->src_count : 0, host_source, host_command};
  segment_cursor dst{cdb->dst_list, cdb->dst_list ? cdb->dst_count : 0, !host_source, host_command};
  u32 remaining = cdb->byte_count;
  while (remaining > 0) {
    // A list that ends (or cannot be reached) before the byte count is a failed command, never
    // a walk past its last element; what was moved stays moved and nothing completes.
    if (!src.ready() || !dst.ready()) {
      UART_Print(0, "HAL_API_DMA_SendCDB: segment lists end %u bytes short of %u\n", remaining,
                 cdb->byte_count);
      return HAL_DMA_FAILED;
    }
    // The step ends at whichever element ends first. With a 4096-byte source, destinations of 1024
    // and 4096 and a byte_count of 3000, the steps are 1024 and then 1976, cut down by remaining.
    u32 step = src.left() < dst.left() ? src.left() : dst.left();
    if (step > remaining) step = remaining;
    kmemmove(dst.at(), src.at(), step);
    src.advance(step);
    dst.advance(step);
    remaining -= step;
  }
  complete_move(cdb->completion);
  return HAL_DMA_OK;
}

u32 HAL_API_DMA_PatternFill(u32 flags, u64 pattern_high, u64 pattern_low, u64 dst, u32 count,
                            wcxc_transfer_status* done) {
  HAL_DEBUG_CHECK((flags & HAL_DMAXOR_XFER_TO_PCI_WC) == 0);
  auto* p = static_cast<u8*>(as_pointer(dst));
  if (pattern_high == 0 && pattern_low == 0) {
    // With all bytes alike any length will do; other patterns need a count that is a multiple of
    // 16.
    std::memset(p, 0, count);
  } else if (count % DMA_PATTERN_UNIT != 0) {
    HAL_LockUp(LU_DMA_PATTERN_LENGTH, count, "(byte_count % 16) == 0", __func__, __FILE__,
               __LINE__);
    return HAL_DMA_FAILED;
  } else {
    for (u32 i = 0; i < count; i += DMA_PATTERN_UNIT) {
      std::memcpy(p + i, &pattern_low, sizeof pattern_low);
      std::memcpy(p + i + 8, &pattern_high, sizeof pattern_high);
    }
  }
  // Counts down in place without running the callback. A synchronous caller expects this one fill
  // to finish the record, so a count still above 0 is reported.
  if (done && done->sequence_count != 0) {
    --done->sequence_count;
    if ((flags & HAL_DMA_XFER_SYNCHRONOUS) && done->sequence_count != 0) HAL_DEBUG_BREAK();
  }
  return HAL_DMA_OK;
}

// HAL_DMA_OK means only that the check ran. A mismatch shows in the record's status, so a caller
// that passes no record does not learn of it.
u32 HAL_API_DMA_PatternCheck(u32 flags, u64 pattern_high, u64 pattern_low, u64 address, u32 count,
                             wcxc_transfer_status* done) {
  if (count % DMA_PATTERN_UNIT != 0) {
    HAL_LockUp(LU_DMA_PATTERN_LENGTH, count, "(byte_count % 16) == 0", __func__, __FILE__,
               __LINE__);
    return HAL_DMA_FAILED;
  }
  HAL_DEBUG_CHECK((flags & HAL_DMAXOR_XFER_TO_PCI_WC) == 0);
  const auto* p = static_cast<const u8*>(as_pointer(address));
  // Built in the byte order PatternFill writes, so a fill and a check with the same two halves
  // agree.
  u8 unit[DMA_PATTERN_UNIT];
  std::memcpy(unit, &pattern_low, 8);
  std::memcpy(unit + 8, &pattern_high, 8);
  for (u32 i = 0; i < count; i += DMA_PATTERN_UNIT) {
    if (std::memcmp(p + i, unit, DMA_PATTERN_UNIT) != 0) {
      // Or-ed in to keep status bits set earlier; the first mismatch settles the answer.
      if (done) done->status |= WCXC_STATUS_PATTERN_MISMATCH;
      break;
    }
  }
  count_down(done);
  return HAL_DMA_OK;
}

u32 HAL_API_DMA_LFSRFill(u32, u64, u64, u32, wcxc_transfer_status*) {
  return hardware_only(__func__, __LINE__);
}
u32 HAL_API_DMA_LFSRFillInv(u32, u64, u64, u32, wcxc_transfer_status*) {
  return hardware_only(__func__, __LINE__);
}
u32 HAL_API_DMA_LFSRCheck(u32, u64, u64, u32, wcxc_transfer_status*) {
  return hardware_only(__func__, __LINE__);
}
u32 HAL_API_DMA_LFSRCheckInv(u32, u64, u64, u32, wcxc_transfer_status*) {
  return hardware_only(__func__, __LINE__);
}

// ---- wrappers ---------------------------------------------------------------------------------

u32 DMA_SimpleMove(u32 flags, u64 src, u64 dst, u32 count, wcxc_transfer_status* done) {
  return unlocked([&] { return HAL_API_DMA_SimpleMove(flags, src, dst, count, done); });
}

u32 DMA_SendCDB(dma_cdb* cdb) {
  return unlocked([&] { return HAL_API_DMA_SendCDB(cdb); });
}

u32 DMA_PatternFill(u32 flags, u64 pattern_high, u64 pattern_low, u64 dst, u32 count,
                    wcxc_transfer_status* done) {
  return unlocked(
      [&] { return HAL_API_DMA_PatternFill(flags, pattern_high, pattern_low, dst, count, done); });
}

u32 DMA_PatternCheck(u32 flags, u64 pattern_high, u64 pattern_low, u64 address, u32 count,
                     wcxc_transfer_status* done) {
  return unlocked([&] {
    return HAL_API_DMA_PatternCheck(flags, pattern_high, pattern_low, address, count, done);
  });
}

u32 DMA_MulticastMove(u32 flags, u64 src, u64 dst_a, u64 dst_b, u32 count,
                      wcxc_transfer_status* done) {
  return unlocked([&] { return HAL_API_DMA_MulticastMove(flags, src, dst_a, dst_b, count, done); });
}

u32 XOR_ZeroFill(void* dst, u32 count, wcxc_transfer_status* done, u32 flags) {
  // Sampled before the wrapper releases mrv_lock, while the interrupt state still shows how the
  // caller came in.
  if (OS_interrupt_status_get() == 0) flags |= HAL_DMA_XFER_SYNCHRONOUS;
  return DMA_PatternFill(flags, 0, 0, reinterpret_cast<u64>(dst), count, done);
}

// Answers 1 for all zero. It answers 0 for a nonzero byte and also when the check could not run,
// as with a count of 24, which is no multiple of 16.
u32 XOR_ZeroCheck(const void* address, u32 count, u32 flags) {
  wcxc_transfer_status local = {};
  // One operation is outstanding. The record has no callback, so the count down just brings it to
  // 0.
  local.sequence_count = 1;
  if (OS_interrupt_status_get() == 0) flags |= HAL_DMA_XFER_SYNCHRONOUS;
  if (DMA_PatternCheck(flags, 0, 0, reinterpret_cast<u64>(address), count, &local) != 0) return 0;
  return local.status == 0 ? 1 : 0;
}

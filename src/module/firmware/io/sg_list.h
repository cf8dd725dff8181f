// Scatter-gather lists of the I/O path: the slicer that cuts a logical request's host list into
// the list of one physical request (contiguous or strided over the strips of one member), the
// bit bucket that serves discard elements, the host-list checks and the subset copy.
//
// A host list is only ever walked to its own count: a slice that the list does not cover is
// refused (never read past the list's end), and a zero-length element is refused where the
// slicer would have to produce it. Discard elements (address all ones) are served from one
// 64 KiB transfer buffer, in pieces of at most 64 KiB.
//
// Locking: none of its own. build_sg and sg_copy_subset work on requests their caller owns; they
// may wait for memory (an external list), so they run in a task without spinlocks held.
#pragma once

#include <atomic>

#include "interface/sg_descriptor.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

inline constexpr u32 SG_BLOCK_BYTES = 512;
inline constexpr u32 BIT_BUCKET_SECTORS = 128;
inline constexpr u32 BIT_BUCKET_BYTES = BIT_BUCKET_SECTORS * SG_BLOCK_BYTES;
inline constexpr u64 SG_DISCARD_ADDRESS = ~0ull;
// The strip arguments of a contiguous slice.
inline constexpr u32 SG_CONTIGUOUS_FIRST = ~0u;
inline constexpr u16 SG_CONTIGUOUS_STRIP = 0xFFFF;

// The shared discard buffer (firmware virtual address); null before sg_init.
extern void* bit_bucket;

// Takes the bit bucket from the transfer-buffer memory (start-up), and forgets what was counted.
void sg_init();

// Host writes whose slice held a discard element: the drive was sent the bit bucket's bytes in
// place of host data there. Counted by build_sg (once a slice); the background task reports the
// first with check_for_bit_bucket_writes, once a start.
extern std::atomic<u32> bit_bucket_writes_detected;
void check_for_bit_bucket_writes();

// Builds sg_count and the elements of `preq` from its logical request's host list: the
// bytes_to_transfer bytes that start sg_offset bytes into the host data. skip_bytes 0 takes
// them contiguously; otherwise first_strip_blocks, then skip_bytes of host data are passed over
// and whole strips of strip_blocks follow, repeatedly. More than 64 elements go to an external
// list (sg_ptr, PAL_sg_ptr). false: the host list ends before the slice does, or holds an empty
// element inside it; sg_count is then 0 and nothing was allocated.
[[nodiscard]] bool build_sg(physical_request* preq, u32 first_strip_blocks, u16 strip_blocks,
                            u32 skip_bytes);

// The element i of a physical request's list (inline or external); i < sg_count.
const sg_descriptor& preq_sg_element(const physical_request* preq, u32 i);

// 1 when the request has two or more host elements and one other than the last is not a whole
// number of blocks long.
u32 any_sg_element_misaligned(const logical_request* request);

// The readable elements of a request's host list (a count above 64 on the inline array reads 64).
u32 host_sg_elements(const logical_request* request);

// Whether the host list covers `bytes` from its start within its own count, with no empty
// element before the end of the range; with `whole_words`, also whether every element of the range
// lies at an even address and has an even length (the drives move data in 16-bit words; the bit
// bucket's address aside).
bool host_sg_covers(const logical_request* request, u64 bytes, bool whole_words = false);

// A position in a host list: the current element, the elements left from it, the byte offset
// in it.
struct sg_cursor {
  const sg_descriptor* element;
  u32 elements_left;
  u32 offset;
};

// Copies the part of a host list that covers the next `length` bytes from `cursor` into the
// destination request's list (64 inline elements in simple_array; beyond those an LPRAM array
// for the whole list, which the caller frees). Answers 1 when it allocated that array, else 0.
// The copy stops at the source list's end; discard addresses are kept as they are.
u8 sg_copy_subset(logical_request* destination, sg_cursor* cursor, u32 length);

struct wcxc_transfer_status;

// MEM_SGHostCopy mode bits.
inline constexpr u8 SGCOPY_TO_HOST = 0x01;      // controller -> host (else host -> controller)
inline constexpr u8 SGCOPY_BRIDGE = 0x02;       // through the host bridge, not the DMA engine
inline constexpr u8 SGCOPY_ASYNC = 0x04;        // start and return; `status` hears the end
inline constexpr u8 SGCOPY_BRIDGE_NO_4 = 0x08;  // no DMA attribute 4 on bridge transfers
inline constexpr u8 SGCOPY_XOR = 0x20;          // DMA attribute 8: XOR into the destination

// Copies `length` bytes between controller memory at `controller` and the request's host list
// from byte `host_offset` on, never past the list's end (the copy stops there); discard elements
// move nothing. Asynchronous copies count each started piece in `status` (sequence_count) and
// answer 0; synchronous ones answer the OR of their pieces' statuses (0: all moved).
// Locking: may be called with or without mrv_lock; the DMA engine drops it around the work.
u16 MEM_SGHostCopy(logical_request* request, u64 controller, u32 length, u32 host_offset, u8 mode,
                   wcxc_transfer_status* status);

// Copies host data from the request's list to two controller addresses at once (both advance by
// each piece): xor_into SGMULTI_XOR_BOTH XORs it into both instead (DMA attribute 8),
// SGMULTI_XOR_SECOND copies it into controller_a and XORs it into controller_b in the same pass;
// attribute_80 adds attribute 0x80. Mode bit SGCOPY_ASYNC as for MEM_SGHostCopy; bounded by the
// host list the same way.
inline constexpr u32 SGMULTI_ATTRIBUTE_80 = 0x80;
inline constexpr u8 SGMULTI_XOR_BOTH = 1;
inline constexpr u8 SGMULTI_XOR_SECOND = 2;
u16 MEM_SGHostMulticast(logical_request* request, u64 controller_a, u64 controller_b, u32 length,
                        u32 host_offset, u8 xor_into, u8 attribute_80, wcxc_transfer_status* status,
                        physical_request* preq, u8 mode);

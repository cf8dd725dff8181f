#include "firmware/io/sg_list.h"

#include <algorithm>
#include <cstring>

#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"

void* bit_bucket = nullptr;
std::atomic<u32> bit_bucket_writes_detected{0};

namespace {

constexpr u32 EXTERNAL_HEADER_BYTES = 4;  // the share count before the elements
constexpr u32 PAL_LIST_SPARE_ELEMENTS = 2;

// The slicer's walk over one host list. It never looks at an element at or past `count`.
struct slicer {
  const sg_descriptor* list;
  u32 count;
  u32 index;        // current host element
  u32 offset;       // bytes into it
  u32 strip_left;   // bytes left in the current strip (strided slices)
  u32 strip_bytes;  // 0: contiguous
  u32 skip_bytes;
  u32 left;  // bytes still to slice
  // The current run: what remains of one host element's piece.
  u64 run_address;
  u32 run_left;
  bool run_discard;
};

bool is_discard(const sg_descriptor& e) { return e.address == SG_DISCARD_ADDRESS; }

// Moves to the element that holds `offset`; false when the list ends first. An empty element is
// never stepped over: it would end a transfer that the host meant to be longer.
bool seek(slicer& s) {
  while (s.index < s.count && s.offset >= s.list[s.index].length) {
    if (s.list[s.index].length == 0) return false;
    s.offset -= s.list[s.index].length;
    ++s.index;
  }
  return s.index < s.count;
}

// Starts the next run; false when the host list cannot give it.
bool next_run(slicer& s) {
  if (s.strip_bytes && s.strip_left == 0) {
    s.offset += s.skip_bytes;
    s.strip_left = s.strip_bytes;
  }
  if (!seek(s)) return false;
  const sg_descriptor& e = s.list[s.index];
  u32 run = e.length - s.offset;
  if (s.strip_bytes) run = std::min(run, s.strip_left);
  run = std::min(run, s.left);
  s.run_discard = is_discard(e);
  s.run_address = s.run_discard ? SG_DISCARD_ADDRESS : e.address + s.offset;
  s.run_left = run;
  s.offset += run;
  if (s.strip_bytes) s.strip_left -= run;
  s.left -= run;
  return true;
}

// The next element of the slice: a host run whole, a discard run in bit-bucket pieces.
// Answers false when the host list ends before the slice.
bool next_element(slicer& s, u64 bucket_address, sg_descriptor* out, bool* discard) {
  if (s.run_left == 0 && !next_run(s)) return false;
  *discard = s.run_discard;
  if (s.run_discard) {
    if (!bit_bucket) return false;
    const u32 piece = std::min(s.run_left, BIT_BUCKET_BYTES);
    *out = {bucket_address, piece, 0};
    s.run_left -= piece;
  } else {
    *out = {s.run_address, s.run_left, 0};
    s.run_left = 0;
  }
  return true;
}

// The elements a slicer still produces, counted on a copy; 0 when the list falls short.
u32 elements_needed(slicer s, u64 bucket_address) {
  u32 n = 0;
  while (s.left > 0 || s.run_left > 0) {
    sg_descriptor e;
    bool discard;
    if (!next_element(s, bucket_address, &e, &discard)) return 0;
    ++n;
  }
  return n;
}

sg_descriptor* external_elements(physical_transfer& t) {
  return reinterpret_cast<sg_descriptor*>(static_cast<u8*>(t.sg_ptr) + EXTERNAL_HEADER_BYTES);
}

void drop_external(physical_transfer& t) {
  __mem_free(MEM_POOL_LPRAM, t.sg_ptr);
  __mem_free(MEM_POOL_SHRAM, t.PAL_sg_ptr);
  t.sg_ptr = nullptr;
  t.PAL_sg_ptr = nullptr;
}

}  // namespace

namespace {
std::atomic<u8> bit_bucket_writes_reported{0};

bool host_write(const logical_request* L) {
  return L->command == CMD_WRITE || L->command == CMD_WRITE_THROUGH;
}
}  // namespace

void check_for_bit_bucket_writes() {
  if (bit_bucket_writes_detected.load() == 0 || bit_bucket_writes_reported.exchange(1) != 0) return;
  UART_Print(0, "Host has submitted Bit-Bucket write requests!\n");
}

void sg_init() {
  bit_bucket_writes_detected.store(0);
  bit_bucket_writes_reported.store(0);
  mem_block_desc* desc = nullptr;
  bit_bucket = XRRAM_Alloc(BIT_BUCKET_SECTORS, &desc, 1);
}

u32 host_sg_elements(const logical_request* r) {
  if (!r || !r->sg) return 0;
  if (r->sg == r->simple_array) return std::min(r->sg_count, LREQ_SG_INLINE);
  return r->sg_count;
}

bool host_sg_covers(const logical_request* r, u64 bytes, bool whole_words) {
  const u32 n = host_sg_elements(r);
  u64 total = 0;
  for (u32 i = 0; i < n && total < bytes; ++i) {
    const sg_descriptor& e = r->sg[i];
    if (e.length == 0 || (e.flags & SG_DESC_CHAIN)) return false;
    if (whole_words && ((e.length & 1) || (e.address != SG_DISCARD_ADDRESS && (e.address & 1))))
      return false;
    total += e.length;
  }
  return total >= bytes;
}

const sg_descriptor& preq_sg_element(const physical_request* p, u32 i) {
  const physical_transfer& t = p->physical_transfer;
  if (i < PREQ_SG_INLINE) return t.sg_array[i];
  return reinterpret_cast<const sg_descriptor*>(static_cast<const u8*>(t.sg_ptr) +
                                                EXTERNAL_HEADER_BYTES)[i - PREQ_SG_INLINE];
}

bool build_sg(physical_request* preq, u32 first_strip_blocks, u16 strip_blocks, u32 skip_bytes) {
  physical_transfer& t = preq->physical_transfer;
  const logical_request* L = preq->logical;
  t.sg_count = 0;
  if (t.bytes_to_transfer == 0) return true;
  if (!L) return false;
  slicer s{};
  s.list = L->sg;
  s.count = host_sg_elements(L);
  s.offset = t.sg_offset;
  s.left = t.bytes_to_transfer;
  if (skip_bytes != 0) {
    s.strip_bytes = static_cast<u32>(strip_blocks) * SG_BLOCK_BYTES;
    s.skip_bytes = skip_bytes;
    s.strip_left = first_strip_blocks * SG_BLOCK_BYTES;
    if (s.strip_bytes == 0 || s.strip_left == 0) return false;
  }
  // The drive layer takes bus addresses when the mask is set, firmware addresses otherwise.
  const u64 bucket = t.host_sg_flags ? OS_virt_to_phys(reinterpret_cast<u64>(bit_bucket))
                                     : reinterpret_cast<u64>(bit_bucket);

  u32 k = 0;
  bool counted = false;
  sg_descriptor* external = nullptr;
  while (s.left > 0 || s.run_left > 0) {
    if (k == PREQ_SG_INLINE && !external) {
      const u32 more = elements_needed(s, bucket);
      if (more == 0) {
        t.sg_count = 0;
        return false;
      }
      t.PAL_sg_ptr = __mem_alloc(MEM_POOL_SHRAM, 1,
                                 (PREQ_SG_INLINE + more + PAL_LIST_SPARE_ELEMENTS) *
                                     static_cast<u32>(sizeof(sg_descriptor)));
      t.sg_ptr =
          __mem_alloc(MEM_POOL_LPRAM, 1,
                      more * static_cast<u32>(sizeof(sg_descriptor)) + EXTERNAL_HEADER_BYTES);
      if (!t.sg_ptr || !t.PAL_sg_ptr) {
        drop_external(t);
        return false;
      }
      *static_cast<u32*>(t.sg_ptr) = 0;
      external = external_elements(t);
    }
    sg_descriptor e;
    bool discard = false;
    if (!next_element(s, bucket, &e, &discard)) {
      if (external) drop_external(t);
      t.sg_count = 0;
      return false;
    }
    if (discard) {
      if (!counted && host_write(L)) {
        counted = true;
        bit_bucket_writes_detected.fetch_add(1);
      }
      if (k < 64)
        t.host_sg_flags &= ~(1ull << k);
      else
        t.host_sg_flags = ~0ull;
    }
    if (k < PREQ_SG_INLINE)
      t.sg_array[k] = e;
    else
      external[k - PREQ_SG_INLINE] = e;
    ++k;
  }
  t.sg_count = k;
  return true;
}

u32 any_sg_element_misaligned(const logical_request* r) {
  const u32 n = host_sg_elements(r);
  if (n < 2) return 0;
  for (u32 i = 0; i + 1 < n; ++i)
    if (r->sg[i].length % SG_BLOCK_BYTES != 0) return 1;
  return 0;
}

u8 sg_copy_subset(logical_request* d, sg_cursor* c, u32 length) {
  d->sg = d->simple_array;
  d->sg_count = 0;
  if (!c || !c->element || length == 0) return 0;
  sg_descriptor* out = d->simple_array;
  u8 allocated = 0;
  const u32 capacity = PREQ_SG_INLINE + c->elements_left;
  u32 n = 0;
  while (length > 0 && c->elements_left > 0) {
    const sg_descriptor& e = *c->element;
    if (c->offset >= e.length) {  // used up, or empty
      ++c->element;
      --c->elements_left;
      c->offset = 0;
      continue;
    }
    if (n == LREQ_SG_INLINE && !allocated) {
      auto* big = static_cast<sg_descriptor*>(
          __mem_alloc(MEM_POOL_LPRAM, 1, capacity * static_cast<u32>(sizeof(sg_descriptor))));
      if (!big) break;
      std::memcpy(big, d->simple_array, sizeof d->simple_array);
      out = big;
      d->sg = big;
      allocated = 1;
    }
    const u32 piece = std::min(length, e.length - c->offset);
    out[n++] = {is_discard(e) ? SG_DISCARD_ADDRESS : e.address + c->offset, piece, 0};
    length -= piece;
    c->offset += piece;
    if (c->offset == e.length) {
      ++c->element;
      --c->elements_left;
      c->offset = 0;
    }
  }
  d->sg_count = n;
  return allocated;
}

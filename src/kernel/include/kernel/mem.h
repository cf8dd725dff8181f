// Kernel memory: kmalloc/vmalloc, pages and vmap, module heaps, allocation-failure injection.
//
// Allocations made by a loaded module's code are charged to that module (found from the
// caller's code address): the module's default heap bounds them, and whatever is still held
// when the module unloads is reported as a leftover.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/types.h"

using gfp_t = unsigned;
inline constexpr gfp_t GFP_KERNEL = 0x01;
inline constexpr gfp_t GFP_ATOMIC = 0x02;
inline constexpr gfp_t GFP_DMA = 0x04;
inline constexpr gfp_t GFP_NOWAIT = 0x08;
inline constexpr gfp_t __GFP_ZERO = 0x100;

// Copies n bytes between buffers that do not overlap, at the speed of memory whatever their
// alignment. The C library copies a large block with a string instruction that, on some
// processors, runs about twenty times slower when the destination lies 1 to 31 bytes past the
// source within a 4 KiB page (a host buffer 16 bytes into its page filled from a page-aligned
// drive buffer is one such case); such a copy goes in pieces short enough for the library's
// vector loop instead.
inline void kmemcpy(void* dst, const void* src, size_t n) {
  constexpr size_t PIECE = 2048;
  const uintptr_t skew =
      (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
  if (n <= PIECE || skew == 0 || skew >= 32) {
    std::memcpy(dst, src, n);
    return;
  }
  auto* d = static_cast<u8*>(dst);
  const auto* s = static_cast<const u8*>(src);
  for (; n > PIECE; n -= PIECE, d += PIECE, s += PIECE) std::memcpy(d, s, PIECE);
  std::memcpy(d, s, n);
}

// kmemcpy for buffers that may overlap.
inline void kmemmove(void* dst, const void* src, size_t n) {
  const auto d = reinterpret_cast<uintptr_t>(dst);
  const auto s = reinterpret_cast<uintptr_t>(src);
  if (d - s >= n && s - d >= n)
    kmemcpy(dst, src, n);  // apart: neither starts inside the other
  else
    std::memmove(dst, src, n);
}

KAPI void* kmalloc(size_t size, gfp_t flags);
KAPI void* kzalloc(size_t size, gfp_t flags);
KAPI void* kcalloc(size_t n, size_t size, gfp_t flags);
KAPI void kfree(const void* p);
KAPI size_t ksize(const void* p);
KAPI void* vmalloc(size_t size);
KAPI void* vzalloc(size_t size);
KAPI void vfree(const void* p);

// Pages come from one shared-memory arena so that vmap can map a list of them into one
// contiguous virtual range that aliases the same memory.
inline constexpr size_t PAGE_SIZE = 4096;
inline constexpr unsigned PAGE_SHIFT = 12;
struct page;
KAPI page* alloc_page(gfp_t flags);
KAPI page* alloc_pages(gfp_t flags, unsigned order);  // 2^order contiguous pages
KAPI void __free_page(page* p);
KAPI void __free_pages(page* p, unsigned order);
KAPI void* page_address(page* p);
KAPI page* virt_to_page(const void* addr);  // null outside the page arena
KAPI void* vmap(page** pages, unsigned count);
KAPI void vunmap(const void* addr);

// Heaps with an initial and a maximum size; allocations past the maximum are refused.
struct kheap;
KAPI kheap* kheap_create(const char* name, size_t initial, size_t max);
KAPI void kheap_destroy(kheap* h);
KAPI void* kheap_alloc(kheap* h, size_t size);
KAPI void kheap_free(kheap* h, void* p);
KAPI size_t kheap_used(const kheap* h);
KAPI size_t kheap_max(const kheap* h);
// Makes `h` the heap that charges kmalloc/vmalloc calls of the calling module's code.
KAPI void kheap_set_module_default(kheap* h);

// Failure injection for tests: after `skip` more module allocations succeed, the next `count`
// fail. kmem_inject_clear() ends it.
KAPI void kmem_inject_failures(unsigned skip, unsigned count);
KAPI void kmem_inject_clear();
KAPI u64 kmem_injected_failures();

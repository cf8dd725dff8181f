// The DMA space.
//
// Bus address equals host address (an identity IOMMU that reports itself as not enabled).
// Memory becomes visible to devices through coherent allocations, live streaming mappings and the
// host memory regions the machine reserves for the controller (addressed by their physical
// addresses). A device model reads and writes DMA memory only through dma_read/dma_write, which
// check that the whole range is visible (for streaming mappings: in the mapped direction) and
// that the function is a bus master. Anything else is a bus error: the call fails, nothing is
// transferred, and the model reports it as its hardware would.
//
// Locking: every call may be made from any thread; dma_read/dma_write hold a shared lock of the
// DMA space for the copy, so an unmap waits for a transfer in progress on its range.
#pragma once

#include "kernel/mem.h"
#include "kernel/types.h"

struct pci_function;
struct pci_dev;

// ---------------------------------------------------------------------------------------------
// Device side

// 0 on success, -EFAULT when any byte of the range is not visible to devices (or the function is
// not a bus master, or was removed).
KAPI int dma_read(pci_function* fn, u64 bus_addr, void* dst, size_t len);
KAPI int dma_write(pci_function* fn, u64 bus_addr, const void* src, size_t len);
// Bus errors seen so far (diagnostics and tests).
KAPI u64 dma_bus_error_count();

// ---------------------------------------------------------------------------------------------
// Host side

using dma_addr_t = u64;
inline constexpr dma_addr_t DMA_MAPPING_ERROR = ~0ull;

enum dma_data_direction : int {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,
  DMA_FROM_DEVICE = 2,
  DMA_NONE = 3,
};

// Page-aligned, zeroed, visible to devices in both directions until freed.
KAPI void* dma_alloc_coherent(pci_dev* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
KAPI void dma_free_coherent(pci_dev* dev, size_t size, void* vaddr, dma_addr_t handle);
inline void* pci_alloc_consistent(pci_dev* dev, size_t size, dma_addr_t* handle) {
  return dma_alloc_coherent(dev, size, handle, GFP_ATOMIC);
}
inline void pci_free_consistent(pci_dev* dev, size_t size, void* vaddr, dma_addr_t handle) {
  dma_free_coherent(dev, size, vaddr, handle);
}

// Streaming mappings. A mapping answers the host address; DMA_MAPPING_ERROR on failure
// (a null or empty buffer, DMA_NONE, an injected failure).
KAPI dma_addr_t dma_map_single(pci_dev* dev, void* ptr, size_t size, dma_data_direction dir);
KAPI void dma_unmap_single(pci_dev* dev, dma_addr_t addr, size_t size, dma_data_direction dir);
inline bool dma_mapping_error(pci_dev*, dma_addr_t addr) { return addr == DMA_MAPPING_ERROR; }

// A scatter list of host memory: `buf` and `length` are the segment; dma_address and dma_length
// are set by dma_map_sg.
struct scatterlist {
  void* buf;
  u32 length;
  u32 dma_length;
  dma_addr_t dma_address;
};
inline void sg_init_table(scatterlist* sg, unsigned n) {
  for (unsigned i = 0; i < n; ++i) sg[i] = {};
}
inline void sg_set_buf(scatterlist* sg, void* buf, u32 len) {
  sg->buf = buf;
  sg->length = len;
}
inline void* sg_virt(const scatterlist* sg) { return sg->buf; }
inline dma_addr_t sg_dma_address(const scatterlist* sg) { return sg->dma_address; }
inline u32 sg_dma_len(const scatterlist* sg) { return sg->dma_length; }

// Maps every segment; answers the number of mapped segments (nents), or 0 when any fails
// (nothing stays mapped then).
KAPI int dma_map_sg(pci_dev* dev, scatterlist* sg, int nents, dma_data_direction dir);
KAPI void dma_unmap_sg(pci_dev* dev, scatterlist* sg, int nents, dma_data_direction dir);

// Failure injection for tests: after `skip` more streaming mappings succeed, the next `count` fail.
KAPI void dma_inject_map_failures(unsigned skip, unsigned count);
KAPI void dma_inject_alloc_failures(unsigned skip, unsigned count);  // coherent allocations
KAPI void dma_inject_clear();

// The host memory behind a bus range, for a driver whose controller moves host memory itself:
// the pointer when every byte of [bus_addr, bus_addr + len) is visible to devices in direction
// dir (DMA_TO_DEVICE: a device may read it; DMA_FROM_DEVICE: write it; DMA_BIDIRECTIONAL: both)
// and the range lies in one piece of host memory; null otherwise (also for len 0 or DMA_NONE).
KAPI void* dma_bus_to_host(u64 bus_addr, size_t len, dma_data_direction dir);

// Host memory regions visible to devices at their physical addresses (the machine registers
// its reserved regions here; see kernel/hostmem.h).
KAPI void dma_space_add_region(u64 phys, u64 size, void* backing);
KAPI void dma_space_remove_region(u64 phys);

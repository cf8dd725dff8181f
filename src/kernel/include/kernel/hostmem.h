// The machine's physical memory map: the BIOS area (0xF0000-0xFFFFF, holding the SMBIOS entry
// point and tables the machine builds) and RAM regions reserved for the controller (transfer
// buffer, cache area, management-processor window, sensor record). The machine adds the regions
// at boot; drivers reach them with ioremap (kernel/io.h) and the tests below.
//
// Host memory outside these regions is addressed by its own address: machine address equals
// virtual address there (the identity IOMMU of kernel/dma.h).
//
// Locking: every call may be made from any thread.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

inline constexpr u64 BIOS_AREA_START = 0xF0000;
inline constexpr u64 BIOS_AREA_END = 0x100000;  // exclusive

enum class hostmem_kind : u32 {
  rom,       // firmware area: readable through ioremap, not visible to devices
  reserved,  // RAM reserved for the controller: ioremap-able and visible to devices
};

// Adds a region backed by fresh zeroed memory and answers that memory (null when the range is
// empty, not page-aligned or overlaps another region).
KAPI void* hostmem_add_region(u64 phys, u64 size, const char* name, hostmem_kind kind);
// The same over memory the caller owns and keeps mapped until the region is removed (a file's
// shared map, so the region's bytes are the file's); the removal leaves the map to the caller.
// backing must be page-aligned and hold size bytes.
KAPI void* hostmem_add_region_backed(u64 phys, u64 size, const char* name, hostmem_kind kind,
                                     void* backing);
KAPI void hostmem_remove_region(u64 phys);
KAPI void hostmem_remove_all();

struct hostmem_region_info {
  u64 phys;
  u64 size;
  std::string name;
  hostmem_kind kind;
  void* backing;
};
KAPI std::vector<hostmem_region_info> hostmem_regions();

// True when the physical address lies in the machine's memory map.
KAPI bool phys_addr_is_ram(u64 phys);
// True when a driver (or the machine) has claimed any byte of the page that holds phys.
KAPI bool phys_page_claimed(u64 phys);

// Claims of physical ranges by name (BAR regions are claimed this way by pci_request_regions).
// request_mem_region answers false when any byte is already claimed.
KAPI bool request_mem_region(u64 start, u64 size, const char* name);
KAPI void release_mem_region(u64 start, u64 size);

// Machine/virtual address translation: inside a region, between its physical addresses and its
// backing memory; elsewhere the identity.
KAPI u64 virt_to_machine(const void* va);
KAPI void* machine_to_virt(u64 ma);

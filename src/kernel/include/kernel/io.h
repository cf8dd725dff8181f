// Register access and I/O remapping.
//
// ioremap maps a physical range: a BAR of a PCI function gives a register window (an address
// range reserved for it that is not readable memory, so a stray dereference faults at once);
// host memory of the machine's physical map (the BIOS area, the regions reserved for the
// controller) gives the memory itself. The accessors below find the window an address lies in
// and call the device model synchronously; outside every window they are plain volatile loads
// and stores, as on real memory.
//
// Locking: accessors may be called from any context and with any lock held; the model's callback
// runs on the caller's thread.
#pragma once

#include "kernel/types.h"

KAPI void* ioremap(u64 phys, size_t size);
KAPI void* ioremap_nocache(u64 phys, size_t size);
KAPI void iounmap(const volatile void* addr);

KAPI u8 readb(const volatile void* addr);
KAPI u16 readw(const volatile void* addr);
KAPI u32 readl(const volatile void* addr);
KAPI u64 readq(const volatile void* addr);
KAPI void writeb(u8 v, volatile void* addr);
KAPI void writew(u16 v, volatile void* addr);
KAPI void writel(u32 v, volatile void* addr);
KAPI void writeq(u64 v, volatile void* addr);

// True when addr lies in a register window (diagnostics and tests).
KAPI bool io_is_register_window(const volatile void* addr);

// The DMA space as device models use it. Bus address equals host address; a model may touch only
// memory made visible to devices (coherent blocks, live streaming mappings, reserved host memory
// regions). Anything else is a bus error: the call fails and the model reports it as its
// hardware would.
#pragma once

#include "kernel/types.h"

struct pci_function;

// 0 on success, -EFAULT when any byte of the range is not visible to devices.
KAPI int dma_read(pci_function* fn, u64 bus_addr, void* dst, size_t len);
KAPI int dma_write(pci_function* fn, u64 bus_addr, const void* src, size_t len);

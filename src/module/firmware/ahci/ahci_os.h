// What the AHCI layer asks of the driver: the register block of an adapter, the interrupt routine
// it registers (for each adapter of the virtual PAL, and for the disk controller of the
// single-adapter variant), and DMA mapping of a request's host buffers. The glue defines them
// (its SG element has the same 16-byte layout as the firmware's).
#pragma once

#include "firmware/runtime/sg_descriptor.h"
#include "kernel/types.h"

struct zorva_ctlr_info;

void* VPAL_OS_GetMemBARVirtAddr(zorva_ctlr_info* h);
zorva_ctlr_info* get_disk_h_ptr();
void set_virtual_pal_root(zorva_ctlr_info* h, void* root);  // the interrupt routine's argument
u32 pal_save_hw_interrupt(zorva_ctlr_info* h, u32 unused, u32 (*isr)(void* arg, u32 vector));
u32 zorva_map_sg_list(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags);
u32 zorva_unmap_sg_list(zorva_ctlr_info* h, sg_descriptor* list, u32 count, u32 flags);

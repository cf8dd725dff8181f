// What the AHCI layer asks of the driver: the register block of an adapter, the interrupt routine
// it registers (for each adapter of the virtual PAL, and for the disk controller of the
// single-adapter variant), and DMA mapping of a request's host buffers. The glue implements them;
// they are declared in the glue-firmware interface.
#pragma once

#include "interface/glue_entry.h"

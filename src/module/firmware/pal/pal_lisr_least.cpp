// Least behaviour of the physical layer's interrupt entry and the virtual PAL's adapter binding
// until they land: no interrupt is ours, no child root is made.
#include "glue/firmware_entry.h"

u32 PAL_LISR(u32, u32) { return 0; }
void* VmDriver_AddDevice(void*) { return nullptr; }
u32 VmDriver_InitDevice(void*, void*, u32) { return 0; }

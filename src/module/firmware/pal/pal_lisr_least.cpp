// Least behaviour of the virtual PAL's adapter binding until it lands: no child root is made.
#include "glue/firmware_entry.h"

void* VmDriver_AddDevice(void*) { return nullptr; }
u32 VmDriver_InitDevice(void*, void*, u32) { return 0; }

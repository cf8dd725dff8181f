// Least behaviour of the platform chip's interrupt routines until the HAL's interrupt mux lands:
// nothing is pending.
#include "glue/firmware_entry.h"

u32 HAL_LISR_MSIX(u32, u32) { return 0; }
u32 HAL_LISR_LEGACY(u32, u32) { return 0; }

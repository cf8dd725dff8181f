// Entry points of firmware pieces that other parts of the firmware build and that the HAL and
// the board layer call. hal_pending.cpp gives each the least behaviour the HAL needs as a weak
// definition, so the owning piece's definition replaces it at link time without further change.
#pragma once

#include "kernel/types.h"

// Driver glue: the firmware's view of a host command's buffers (kind 1 data element n, kind 2
// error information); none when there is no such buffer.
void* OS_GetCissBufferVirtAddr(u64 value, u32 kind, u32 n);

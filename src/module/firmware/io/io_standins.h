// Entry points of I/O-engine pieces called by the scheduler and dispatch: the zero check's
// completion.
#pragma once

#include "kernel/types.h"

struct physical_request;

// DMA completion of a zero-check request (copy_compare.cpp).
void complete_zero_check(void* preq);

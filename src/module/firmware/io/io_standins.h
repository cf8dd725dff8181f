// Entry points of I/O-engine pieces called by the scheduler, dispatch and start-up: the zero
// check's completion, and adapter reset recovery (not built yet). Their stand-ins live in
// io_standins.cpp, each listed in the stand-in ledger.
//
// Least behaviour: adapter_restart_init sets nothing up.
#pragma once

#include "kernel/types.h"

struct physical_request;

// DMA completion of a zero-check request (copy_compare.cpp).
void complete_zero_check(void* preq);
// Start-up of adapter reset recovery (init_core).
void adapter_restart_init();

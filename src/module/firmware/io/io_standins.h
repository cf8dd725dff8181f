// Entry points of I/O-engine pieces that are not built yet (the copy-or-compare engine, adapter
// reset recovery), called by the scheduler, dispatch and start-up. Their stand-ins live in
// io_standins.cpp, each listed in the stand-in ledger.
//
// Least behaviour: complete_zero_check completes the zero check as the pattern check left it;
// adapter_restart_init sets nothing up.
#pragma once

#include "kernel/types.h"

struct physical_request;

// DMA completion of a zero-check request (the DMA completion routine form).
void complete_zero_check(void* preq);
// Start-up of adapter reset recovery (init_core).
void adapter_restart_init();

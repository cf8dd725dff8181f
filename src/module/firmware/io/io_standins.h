// Entry points of I/O-engine pieces that are not built yet (stripe locks, the
// copy-or-compare engine, adapter reset recovery), called by the scheduler, dispatch and
// start-up. Their stand-ins live in io_standins.cpp, each listed in the stand-in ledger.
//
// Least behaviour: every stripe lock is granted at once; complete_zero_check completes the zero check
// as the pattern check left it; the two start-up steps set nothing up.
#pragma once

#include "kernel/types.h"

struct physical_request;

// Grants the stripe lock of a request's range (1), or queues the request on the unit's
// stripe-lock wait list to be started at the release (0).
u32 get_stripe_lock(physical_request* preq);
// DMA completion of a zero-check request (the DMA completion routine form).
void complete_zero_check(void* preq);
// Start-up of the stripe-lock pool and of adapter reset recovery (init_core).
void stripe_lock_init();
void adapter_restart_init();

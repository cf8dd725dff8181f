// Handing drive requests to the scheduler: the stripe lock, the active spare in place of a
// member, the per-drive elevator. The mappers call it with the head of each chain they built.
//
// Locking: called without spinlocks held, from the task that maps the request.
#pragma once

#include "kernel/types.h"

struct physical_request;

// Queues `request` and every request chained from it through next_request on their drives;
// take_lock asks for the stripe lock of the chain's range first.
void schedule_drive_request(physical_request* request, u8 take_lock);

// Periodic sampling as diagnostics builds it; bring-up installs these in `diag_io`
// (io/periodic_sampling.h).
#pragma once

#include "kernel/types.h"

struct lreq_host_command;

void periodic_sampling_cfgtable_updated(u32 control);
void period_sampling_command_complete(lreq_host_command* header);
void pms_calculate_cmdlist_latency(lreq_host_command* header);

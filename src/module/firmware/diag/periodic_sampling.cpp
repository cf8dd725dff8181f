#include "firmware/diag/periodic_sampling.h"

#include "firmware/io/periodic_sampling.h"

void periodic_sampling_cfgtable_updated(u32 control) { ps.cfgtable_control = control; }
void period_sampling_command_complete(lreq_host_command*) {}

// The management processor's command channel (periodic_sampling.cpp); bring-up installs these in
// `diag_io` (io/periodic_sampling.h) and `bkgnd_peers` (bkgnd/bkgnd_peers.h).
#pragma once

#include "kernel/types.h"

struct lreq_host_command;
struct logical_request;

// Sets the window's address (from the request's own command list, or cleared when the request's
// CDB byte 10 has bit 0 set) and the polling interval from the control value.
void periodic_sampling_configure(u32 control, logical_request* request);
void periodic_sampling_configure_host_addr(logical_request* request);
// At BKGND's start: the window the option ROM handed over, if any.
void drvr_initiate_periodic_sampling();
// One polling step.
void check_for_ovk_command();
void period_sampling_command_complete(lreq_host_command* header);
void periodic_sampling_cfgtable_updated(u32 control);
void periodic_sampling_flush_received(u32 power_action);
void periodic_sampling_flush_completed(u32 power_action);
void periodic_sampling_reset_timer();
// Takes the window's address from the local NVRAM when none is set (nothing calls it).
void periodic_sampling_restore();
void periodic_sampling_cli_init();
void periodic_sampling_reset();

void pms_calculate_cmdlist_latency(lreq_host_command* header);

// What drive management calls of the subsystems beside it (enclosures and background operations
// through the tables of drive/encl_bay_services.h and drive/bkgnd_drive_ops.h): monitor data,
// the write cache's start (through `cache_drive`), phys and controller modes (error checks, phy
// maps, connector modes and their names, rate names, bandwidth reports) and the LED record's
// start (drive_leds.h).
//
// Least behaviour still in place (weak, in the owner's folder): diag/diag_drive_least.cpp reads no
// monitor data. An owner replaces a stand-in by defining the entry point for real.
#pragma once

#include "firmware/drive/ctrlr_mode.h"  // controller and connector modes
#include "firmware/drive/phy_rates.h"   // phy maps, rates, bandwidth
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;

// Enclosures: drive/encl_bay_services.h.
#include "firmware/drive/encl_bay_services.h"
// Monitor data.
void read_monitor_data_for_all_drives();
// Host interface: through host_drive (drive/host_drive_ops.h).
// Expander parameters over SMP (drive/expander_smp.cpp): the component flags byte (bit 1: check
// drives for a stuck NOTIFY (ENABLE SPINUP)). Link error checks: drive/phy_errors.h.
u8 expander_component_flags(u32 index);
// LEDs (the drive LED layer's).
#include "firmware/drive/drive_leds.h"

// The write cache, started once the drives are known (default row: there is no cache memory, so
// there is nothing to start).
struct cache_drive_ops {
  void (*cache_init)(u32 mode);
};
extern cache_drive_ops cache_drive;

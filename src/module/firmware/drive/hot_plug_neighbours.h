// What hot plug calls of the subsystems beside it: the configuration (replacement checks, unit
// and drive states, spares), background operations (sanitize, rebuild, parity initialisation),
// enclosures (bay maps, carriers, enclosure processors), monitor data, expander parameters and
// the LED layer's deferred update.
//
// Least behaviour still in place: remapped-sector counts are not kept and a hot-plugged drive's
// monitor data is not read (default rows of ris_drive and diag_drive), and background operations
// and enclosures answer through the default rows of bkgnd_drive and encl_drive.
#pragma once

#include "firmware/drive/bkgnd_drive_ops.h"  // background operations, through bkgnd_drive
#include "firmware/drive/diag_drive_ops.h"   // diagnostics, through diag_drive
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/expander_smp.h"
#include "firmware/drive/io_drive_ops.h"  // the I/O engine, through io_drive
#include "firmware/drive/phy_errors.h"
#include "firmware/drive/ris_drive_ops.h"  // the configuration, through ris_drive
#include "firmware/ris/record/ris.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Configuration: through ris_drive (drive/ris_drive_ops.h).
member_state ris_global_drive_state(u32 drive);  // failed: in every unit it belongs to
// The I/O engine: through io_drive (drive/io_drive_ops.h).

// Enclosures (through encl_drive, drive/encl_bay_services.h). The box records' hot-plug fields
// beside sas_enclosure, which drive management holds for them (drive/encl_drive_ops.cpp): bays,
// per-bay insertion counters and the I/O modules.
struct sas_enclosure_bays {
  u8 num_bays;
  u8 num_io_modules;
  u8 io_module_lost;  // bit m: the loss of I/O module m was seen
  u8 product_class;
  u16* bay_insertions;  // num_bays counters (bay 1 first), or null
  u16 io_module_dev_index[2];
};
extern sas_enclosure_bays sas_enclosure_hot_plug[17];
inline constexpr u16 SAS_ENCL_IO_MODULE_LOSS_REPORTED = 1u << 8;
inline constexpr u16 SAS_ENCL_ALL_EXPANDERS_PRESENT = 1u << 9;

// Monitor data (diag/: the store in monitor_params.cpp), through diag_drive
// (drive/diag_drive_ops.h); the I/O engine adds to its counters directly.
void mp_add(u32 drive, u32 counter, u32 amount);
inline constexpr u32 MP_COUNTER_HOT_REMOVALS = 22;

// Expander parameters over SMP, phy error monitoring and the LED layer's deferred recomputation
// are their owners' (drive/expander_smp.h, drive/phy_errors.h, drive/drive_leds.h).

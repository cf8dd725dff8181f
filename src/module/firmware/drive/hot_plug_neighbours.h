// What hot plug calls of the subsystems beside it: the configuration (replacement checks, unit
// and drive states, spares), background operations (sanitize, rebuild, parity initialisation),
// enclosures (bay maps, carriers, enclosure processors), monitor data, expander parameters and
// the LED layer's deferred update.
//
// Least behaviour still in place: remapped-sector counts are not kept (ris/ris_hot_plug_least.cpp,
// weak), a hot-plugged drive's monitor data is not read (diag/diag_hot_plug_least.cpp, weak), and
// background operations and enclosures answer through the default rows of bkgnd_drive and
// encl_drive.
#pragma once

#include "firmware/drive/bkgnd_drive_ops.h"  // background operations, through bkgnd_drive
#include "firmware/drive/drive_leds.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/expander_smp.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/ris/record/ris.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Configuration (ris/).
bool spared(u32 drive);
bool valid_replacement_type(u32 drive);
bool valid_replacement_size(u32 drive, u64* required_blocks);
void update_global_drive_states();
member_state ris_global_drive_state(u32 drive);  // failed: in every unit it belongs to
void update_logical_unit_state(u32 unit);
void activate_spare(u32 unit);
void activate_roaming_spare(u32 unit);
bool ris_unit_roaming_spare(u32 unit);
void ris_clear_remapped_sector_count(u32 drive);
void update_dev_tbl_in_ris(u32 drive);
u32 search_for_missing_drive_replacement(u32 index, u8 bay);
void update_hba_raid_offload();
void fail_outstanding_drive_requests(u32 drive);
// Ends, as failed without being sent, the requests waiting in the drive's queue (the first step
// of fail_outstanding_drive_requests).
void end_queued_drive_requests(u32 drive);

// What the configuration's least behaviour records.
struct ris_hot_plug_least_record {
  u32 activate_spare_calls;
  u32 unit_state_updates;
};
extern ris_hot_plug_least_record ris_hot_plug_least;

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

// Monitor data (diag/: the store in monitor_params.cpp, the hot-plug read still a stand-in in
// diag_hot_plug_least.cpp).
void read_hot_plugged_mp_data(u32 drive, physical_request* physical, logical_request* logical);
void mp_add(u32 drive, u32 counter, u32 amount);
inline constexpr u32 MP_COUNTER_HOT_REMOVALS = 22;

// Expander parameters over SMP, phy error monitoring and the LED layer's deferred recomputation
// are their owners' (drive/expander_smp.h, drive/phy_errors.h, drive/drive_leds.h).

// Rapid parity initialisation: the controller offers none. Its interface is kept for the
// configuration load and deletion, set configuration, drive bring-up and hot insertion, spare
// activation, unit-state changes, the pauses, the background pass and the console, and answers
// that no initialisation runs: nothing joins, halts, resumes, completes or makes progress, and no
// drive or unit is capable of one.
//
// Context: any; nothing here takes a lock or touches shared state beyond reading a unit's state.
#pragma once

#include "kernel/types.h"

struct physical_request;

// A drive joins a unit's initialisation: 1 when the unit is in RPI_ONGOING or RPI_PENDING (the
// initialisation takes the drive, so no rebuild is needed for it), else 0.
u32 RPI_add_drive(u32 drive, u32 unit);
void RPI_remove_drive(u32 drive, u32 unit);
void RPI_delete_unit(u32 unit);
void RPI_init();
void RPI_start();
// Initialisation stops (64: every unit) and takes up again.
void RPI_halt(u32 unit);
void RPI_resume(u32 unit);
void RPI_check_drive_capability(u32 drive);
// The console's "start_rpi" asks the handler to look at its units.
void RPI_handle_unit_request();
void RPI_handle_OPO_config_request(u32 unit);
void RPI_handle_OPO_rebuild_request(u32 unit);
// Completion of a background read-ahead request of an initialisation (originator 5).
void RPI_complete_request(physical_request* request);
void RPI_complete_unit_in_bkgnd();
void RPI_show_status();
// The queries: no drive undergoes one, no unit has progress or completion to report, and no
// unit's capability is known (all ones).
u32 RPI_undergoing_in_drive(u32 drive);
u64 RPI_find_least_drive_progress(u32 unit);
u32 RPI_check_complete(u32 unit);
u32 RPI_get_unit_progress(u32 unit);
u32 RPI_check_unit_capability(u32 unit);
u32 cli_show_RPI_info();

// What the background task's pass and its scheduler call of the other background operations:
// rebuild, surface analysis, erase, expansion, the periodic drive checks
// and the drive exerciser, and the deferred drive-firmware update.
//
// The rebuild's own entry points are declared in rebuild.h, surface analysis's in surface.h and
// parity initialisation's (which this controller does not offer) in rapid_parity_init.h.
//
// Context: BKGND, except RPI_halt, RPI_resume and wait_for_surface_stop, which the pauses call from
// the thread that asks for the pause (PARSE or a console command), never with mrv_lock held.
#pragma once

#include "firmware/bkgnd/rapid_parity_init.h"  // RPI_start, RPI_halt, RPI_resume, ...
#include "firmware/bkgnd/rebuild.h"            // the rebuild's own entry points
#include "firmware/bkgnd/surface.h"            // surface analysis
#include "kernel/types.h"

// ---- rebuild ----------------------------------------------------------------------------------
// The console's rebuild lines while a rebuild runs (its progress record, rate and quiet period).
void rebuild_show_progress();

// ---- erase and sanitize (erase.cpp) ------------------------------------------------------------
void erase_restart();
// Registers "test erase" with the console (at the background task's start).
void erase_cli_init();
bool is_erase_needed();
bool is_sanitize_in_progress();
void erase(u32 now);

// ---- expansion and transformation -------------------------------------------------------------
// One expansion window.
void expand();
// An expansion is queued and may start (nothing disables expansion).
bool expand_may_start();
// The console's lines of the running expansion.
void expand_show_progress();

// ---- periodic drive checks and the drive exerciser --------------------------------------------
void check_drive_self_test(u32 drive);
// The blink time of the locate LEDs has run out: the blink record is cleared.
void blink_timer_check(u32 now);
// One cycle of the drive exerciser.
void drive_exerciser_cycle();
void check_sata_drive_power_on_hours(u32 drive);
void check_for_drive_overheated(u32 drive);
// The enclosure processors' log harvest.
void enclosure_sep_log_harvest(u32 now);
// The drive's temperature refresh; true when it checked the temperature.
bool refresh_drive_temperature(u32 drive, u32 now);

// ---- deferred drive-firmware update (drive_fw_update.cpp) -------------------------------------
void ddff_scan_drives();

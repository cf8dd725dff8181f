// Periodic drive checks and the drive exerciser: drive temperature and predictive-failure state,
// power-on hours, SSD wear, the poll of self-tests started on failed drives, the host's locate
// command (BLINK_DRIVE_LEDS, SENSE_BLINKING) and the exerciser it can start.
//
// The checks that take a drive index are plain functions: the background pass and the services
// call them, drive bring-up calls check_initial_drive_power_on_hours and
// check_drive_workload_page (through `bkgnd_drive`). Each sends internal commands on a logical
// request of its own (or the thread's reserved one) and a one-sector buffer; none runs under
// mrv_lock. Drive record fields are written under mrv_lock.
//
// Context: BKGND, and the thread that brings a drive up; the BMIC handlers run in PARSE.
#pragma once

#include "kernel/types.h"

struct logical_request;

// The blink record's sizes: what the host writes and what SENSE_BLINKING returns.
inline constexpr u32 BLINK_HOST_BYTES = 276;
inline constexpr u32 BLINK_EXTENDED_MAX = 32;
// Per-drive byte bits that start the exerciser: seek patterns (bits 1, 2), read-and-rewrite (3).
inline constexpr u8 BLINK_SEEK_FULL = 1u << 1;
inline constexpr u8 BLINK_SEEK_THIRDS = 1u << 2;
inline constexpr u8 BLINK_REWRITE = 1u << 3;
inline constexpr u8 BLINK_EXERCISE_MASK = BLINK_SEEK_FULL | BLINK_SEEK_THIRDS | BLINK_REWRITE;
// Drives this small never get the read-and-rewrite test.
inline constexpr u64 EXERCISE_REWRITE_MIN_BLOCKS = 65792;
// A self-test still reporting "in progress" after this long counts as finished.
inline constexpr u32 SELF_TEST_LIMIT_TICKS = 18000;

// ssd_gas_gauge_flags
inline constexpr u8 GAS_GAUGE_MONITORED = 1u << 0;
inline constexpr u8 GAS_GAUGE_WEAROUT_PREDICTED = 1u << 1;
inline constexpr u8 GAS_GAUGE_INVALID = 1u << 2;
inline constexpr u8 GAS_GAUGE_DAYS_LEFT_SENT = 1u << 3;
inline constexpr u8 GAS_GAUGE_95_SENT = 1u << 4;
inline constexpr u8 GAS_GAUGE_98_SENT = 1u << 5;

u32 bmic_blink_drive_leds(logical_request* request);
u32 bmic_sense_blinking_drive_leds(logical_request* request);

void check_initial_drive_power_on_hours(u32 drive);
void check_drive_workload_page(u32 drive);
// (check_for_drive_overheated, check_sata_drive_power_on_hours, check_drive_self_test,
// blink_timer_check, drive_exerciser_cycle and refresh_drive_temperature: bkgnd_calls.h.)

// The exerciser's pattern state as a fresh load has it.
void drive_checks_reset();

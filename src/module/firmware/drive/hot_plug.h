// Hot plug and hot removal: the slow work the PAL event task does for each device the PAL admitted
// or dropped (settle, identify, place, spin up, log, re-admit to the configuration, LEDs), and the
// restart and re-admission of one drive that configuration and background code also use.
//
// Context: the PAL event task (task 0), one event at a time, with hot_logical, hot_request and
// hot_plug_buffer. restart_drive and insert_configured_drive_into_ris may also run in another
// firmware task, which then uses its own logical request and buffer. Locking: the move to the
// persistent position, the configuration changes of a re-admission and the expander bookkeeping
// run under mrv_lock; no drive command is sent under it.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

inline constexpr u32 HOT_PLUG_BUFFER_SECTORS = 8;
inline constexpr u32 HOT_PLUG_BUFFER_BYTES = HOT_PLUG_BUFFER_SECTORS * 512;
inline constexpr u32 HOT_PLUG_SETTLE_TICKS = 1000;  // a drive is probed 10 s after admission
inline constexpr u32 HOT_PLUG_CARRIER_REGS_BYTES = 48;
inline constexpr u32 HOT_PLUG_TRAY_DATA_BYTES = 250;

// Reasons of fail_drive handed over here (with FAIL_REASON_REMOVED of ris_services.h).
inline constexpr u8 FAIL_REASON_TOO_SMALL = 18;
inline constexpr u8 FAIL_REASON_NON_DISK_AT_CONFIGURED = 33;
inline constexpr u8 FAIL_REASON_WRONG_TYPE = 37;
// init_failure_reason after a failed restart.
inline constexpr u8 DRIVE_FAIL_RESTART_SENSE = 27;
inline constexpr u8 DRIVE_FAIL_RESTART_START = 28;

// Hot-plug resources (hot_plug_init; null before).
extern physical_request* hot_request;  // hot_logical's physical request
extern u8* hot_plug_dt_registers;
extern u8* hot_plug_brisq_pic_registers;
extern u8* hot_plug_tray_data;

extern u32 hot_plug_spinup_drive;  // the drive being brought up; 32 when none
extern u16 possibly_kc_drive[2];   // one bit per device index: a hot-added SATA drive
extern u8 rebuild_needed;          // a configuration member was re-inserted
extern u16 mp_status;              // bit 0: a broadcast asynchronous event was seen
inline constexpr u16 MP_STATUS_BAE = 1u << 0;

void hot_plug_init();

// buffer_length: bytes the caller's buffer holds (0 when not known). Outside the PAL event task
// a buffer shorter than the configuration-record check needs is replaced by a private one.
void restart_drive(u32 index, void* buffer, u32 buffer_length = 0);
void insert_configured_drive_into_ris(u32 index, physical_request* physical, void* buffer);
void handle_expander_hot_plug(u32 index);
void handle_sep_hot_plug(u32 index);

// The event's arguments: configured, spared and box x 256 + bay of a drive position.
u32 hot_plug_box_bay(u32 index);
void hot_plug_log_drive_event(u32 index, u16 subclass, u16 detail);

// What the host command set asks of the write cache (through `cache_host`: the flush, the cache
// commands, the configuration clear; the rest through ris/ris_cache_neighbours.h) and of
// background operations (through `bkgnd_host`: the services, the surface scan, the drive
// firmware-update area; the pauses through pal/bkgnd_services.h).
//
// Default rows: no cache memory, so no configuration area to sign (bring-up always fills the
// cache commands and the flush). No scan runs, so there is no scan to force complete; the update area's
// transfers go to the area as they are. Bring-up always fills the services' rows, the rebuild's
// rows, the scan's restart, the pause commands and the activity report.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;

// ---- write cache ----------------------------------------------------------------------------
// What SET_CACHE hands the write cache, unpacked from the host's buffer.
struct cache_config_record {
  u32 unit_map;  // cache-disabled units 0..31 (used without an extended map)
  u16 mbytes_for_read_cache;
  u16 mbytes_for_write_cache;
  u8 disable_flag;
  u16 passed_on_u16[3];  // the extended map's offset and the two carried fields
  u8 cache_cfg_flags;
  u32 passed_on_u32;
  u16 map_bits;
  u32 structure_length;
  u32 more_cache_cfg_flags;
  u32 map_width;  // 32 or 64
  u32 map_low;
  u32 map_high;
};

struct cache_host_ops {
  // The host's flush: 0, or -1 when lines stay held after their flush failed.
  s32 (*flush_write_cache)(u32 disable_flag);
  // 0 done, or the request status of the refusal (4 refused or failed, 16 bad parameters).
  u32 (*cache_set_configuration)(const cache_config_record* record);
  // Builds and sends the SENSE_CACHE reply; the request is finished by the caller.
  void (*bmic_sense_cache_status_onboard)(logical_request* request);
  // Lays the cache out again for the units present after they were renumbered: the record's
  // cache words at 4614 and 4612 and the two cache-disable words.
  void (*initialize_cache)(u16 cache_words_4614, u16 cache_words_4612, u32 cache_disable_0,
                           u32 cache_disable_1);
  // Writes the record's configuration signature into the cache's configuration area, so that
  // dirty data is known to belong to this configuration.
  void (*write_config_signature)();
  // Whether a cache module is fitted, and the write cache's PIC-update flag (one of the reasons
  // that disable posted writes, while a component flash reprograms the module's PIC): set or
  // cleared, with the cache status recomputed after it. Called under mrv_lock when interrupts
  // are on.
  u8 (*cache_board_present)();
  void (*set_pic_update)(bool on);
};
extern cache_host_ops cache_host;

// ---- background operations ------------------------------------------------------------------
struct bkgnd_host_ops {
  // The set of services stopped; services_restart restarts them after the delay.
  u32 (*services_stop_all)(u32 class_mask);
  void (*services_restart)(u32 stopped, u32 delay_ms);
  void (*surface_force_scan_complete)();
  // Surface analysis starts over on every unit (after units were renumbered or joined).
  void (*surface_restart)();
  // BMIC SET_SURFACE_DELAY and SENSE_SURFACE (handler contract of host/bmic.h); bring-up always
  // fills them.
  u32 (*bmic_set_surface_delay)(logical_request* request);
  u32 (*bmic_sense_surface_status)(logical_request* request);
  // BMIC BLINK_DRIVE_LEDS and SENSE_BLINKING (the locate record); bring-up always fills them.
  u32 (*bmic_blink_drive_leds)(logical_request* request);
  u32 (*bmic_sense_blinking_drive_leds)(logical_request* request);
  // BMIC ERASE (0xE4) and SENSE_ERASE (0xE5); bring-up always fills them.
  u32 (*bmic_erase_invoke)(logical_request* request);
  u32 (*bmic_erase_sense)(logical_request* request);
  // Rapid parity initialisation takes up the units marked for it.
  void (*RPI_init)();
  // The rebuild's per-drive queue depths after a priority or queue-depth change.
  void (*check_rebuild_qdepth)();
  // BMIC START_REBUILD: asks for a rebuild (in manual mode, lets the one asked for start).
  u32 (*bmic_start_rebuild)(logical_request* request);
  // The deferred drive-firmware update area of a drive's reserved area (sectors from its start).
  // Stamps the current date and time into pending update records.
  void (*ddff_update_time)();
  // Reads and validates the drive's stored update request; *length in, the bytes read out.
  bool (*ddff_get_info)(u8* buffer, u32* length, u32 drive, u32, u32);
  // Move `length` bytes at `sector` of the area: a status of 3 or less is success.
  u8 (*ddff_read)(u8* buffer, u32 drive, u32 sector, u32 length);
  u8 (*ddff_write)(const u8* buffer, u32 drive, u32 sector, u32 length);
  // Sets the status of stored update requests, and the request's status and sense data (a drive
  // above 31 or absent: ILLEGAL REQUEST / 0x3A / 0 and status 16).
  void (*ddff_set_status)(logical_request* request, u32 drive, u32, u32 status_word, void*, u32);
  // BMIC SENSE_DRIVE_FW_STATUS (0x27): the drive's request and the status of all of them.
  u32 (*bmic_sense_deferred_update_status)(logical_request* request);
  // BMIC BKGND_DISABLE (0x98) and BKGND_ENABLE (0x99): the host's pause of background work
  // (bring-up always fills them).
  u32 (*bmic_background_disable)(logical_request* request);
  u32 (*bmic_background_enable)(logical_request* request);
  // What background work is doing, as the identify-controller reply's activity bits show it
  // (BKGND_ACTIVITY_*; bring-up always fills it).
  u16 (*background_activity)();
  // 1 when an accepted change that moves a unit's data can be queued as an expansion (the
  // controller is not all-HBA and the board preserves cache data), and BMIC 0x59 (bring-up
  // always fills both).
  u32 (*expand_possible)();
  u32 (*bmic_expand_sense_capability)(logical_request* request);
  // Lends cache memory to a queued expansion when it can start (after the queue changed).
  void (*expand_update_status)();
  // Queues the unit's expansion after its layout changed (old_cfg holds where its data is):
  // false when it could not be queued.
  bool (*expand_queue_unit)(u32 unit);
  // Why an expansion cannot run now (the identify-controller reply's expansion status; bring-up
  // always fills it).
  u8 (*expand_disable_code)();
};
extern bkgnd_host_ops bkgnd_host;
inline constexpr u16 BKGND_ACTIVITY_SCAN_SAFE = 1u << 6;          // surface analysis may run
inline constexpr u16 BKGND_ACTIVITY_SCANNING = 1u << 7;           // a unit is being scanned
inline constexpr u16 BKGND_ACTIVITY_MON_PERF_NEEDED = 1u << 8;    // monitor data is due
inline constexpr u16 BKGND_ACTIVITY_MON_PERF_RUNNING = 1u << 9;   // its collection runs

// What the background task calls of the parts beside it, through `bkgnd_peers`: the write cache's
// power-up flush and backup-power check, the enclosures' cabling and time stamps, the diagnostic
// test queue, the management processor's sampling, and the monitor-and-performance record; and
// two facts of the platform below that background operations do not include (the HAL's ECC mark,
// the board's phy rule), which bring-up always fills, as it fills the monitor-and-performance step
// and the diagnostic test queue.
//
// Default rows: none of them is built, so there is no power-up flush in progress, no backup power
// to check, no enclosure to tell, and no sampling command waiting.
//
// Locking: see runtime/ops_table.h. Every row is called from BKGND without mrv_lock.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// performance_task flags.
inline constexpr u32 MP_TASK_DRIVE = 1;     // one drive's step of a pass
inline constexpr u32 MP_TASK_PASS_END = 8;  // the pass is over
inline constexpr s32 MP_TASK_RETRY = -1;    // the drive's step is to be tried again

struct bkgnd_peer_ops {
  // ---- write cache
  // 1 while the cache flushes what it held at power-up (background work waits for it).
  u32 (*cache_power_up_flush)();
  // The backup-power check of this pass: `timer_due` when the 2,500-tick timer ran out.
  void (*check_batteries)(u32 timer_due);
  // The memory the write cache lends to an expansion's windows (bring-up always fills these):
  // its offset in cache memory and size in blocks (~0 when it cannot lend now, write caching
  // stops while it is lent), its return, the address of `bytes` at `offset` of it (null outside
  // the backed memory), and the size of the backed memory in bytes (0 without).
  u64 (*allocate_cache_ram)(u32* blocks);
  void (*free_cache_ram)();
  u8* (*cache_ram_address)(u64 offset, u64 bytes);
  u64 (*cache_data_area_bytes)();
  // Why the cache keeps an expansion from starting, as expand_disable_code bits (memory error,
  // permanently disabled, backup not charged, no usable backup power; 0 for none). Called under
  // mrv_lock; bring-up always fills it.
  u8 (*expansion_cache_blockers)();
  // ---- enclosures and backup power
  // 1 with the embedded backup-power variant.
  u32 (*gb_is_embedded)();
  void (*update_box_cabling_status)();
  // The enclosures' periodic pass (status pages, drive temperatures, install state); true when
  // it checked temperatures.
  bool (*enclosure_alarm_pass)(u32 now);
  void (*send_timestamp_to_all_enclosures_every_24hr)(u32 now);
  void (*Send_Timestamp_to_All_Enclosures)();
  // The failed commands counted against the enclosure processor of I/O module `module` of box
  // `box` (nonzero for a box or module out of range), and one more of them (bring-up always
  // fills these).
  u32 (*sep_fatal_cmd_errors)(u32 box, u32 module);
  void (*sep_fatal_cmd_error)(u32 box, u32 module);
  // ---- diagnostics and telemetry
  void (*process_diag_tests)();
  void (*check_for_ovk_command)();
  void (*drvr_initiate_periodic_sampling)();
  // One monitor-and-performance step; MP_TASK_RETRY asks for the drive again.
  s32 (*performance_task)(u8 quick_pass, u32 flags, u32 drive);
  // Writes the monitor-and-performance block of one drive now (any task, without mrv_lock).
  void (*save_performance_data)(u32 drive);
  // ---- host command set and I/O engine (diagnostic options)
  void (*auto_generate_event)();
  // Reports once that host writes were served from the bit bucket (io/sg_list.h).
  void (*check_for_bit_bucket_writes)();
  // ---- platform (always filled)
  // Takes the memory-error handler's request to log an ECC event (mrv_lock held): 1 when it was
  // set.
  u32 (*log_ecc_error_take)();
  u32 (*board_requires_SAS_phys_to_remain_enabled)();
};
extern bkgnd_peer_ops bkgnd_peers;

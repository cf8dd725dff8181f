// What the cache's start-up and host commands ask of the posted-write control (caching on or
// off, the disable reason and the status word, backup power, the configuration signatures in
// the configuration area, the RIS cache sizes) until it is built. Each body is its least
// behaviour: caching stays off, backup power is never switched, and the backup-power back end
// answers "present, no error".
//
// Locking: callers hold mrv_lock where they change the cache record.
#pragma once

#include "kernel/types.h"

// Recomputes whether posted writes are on (here: they stay off), the backup-unit counts first.
void update_cache_status();
void update_battery_status();
// A flash-backed restore met a brown-out at power-up.
u8 check_fbwc_restore_brownout_state();
// The cache status word and the reason to report with it (255 while caching is on).
void get_cache_status(u16* reason, u32* status, u8 use_persisted);
// Backup power off; off only once no dirty line is left.
void turn_batteries_off();
void turn_batteries_off_if_cache_empty();
// Whether the configuration area names the loaded configuration (its signature word and a
// layout version the cache knows).
bool configuration_sig_match();
// Writes fresh signatures into the configuration area (the name tag, the configuration's
// signature, the layout version); a failed write sets mem_write_error.
void initialize_cache_signatures();
// The RIS cache sizes after the backed size changed; the RIS cache sizes back to their defaults.
void cache_auto_reconfigure();
void reset_cache_config();
u32 available_cache_size_MiB();
// 1 for a cache module smaller than 1,024 MiB.
u8 small_cache();
// The power-up check of backed memory: sets dirty_data_found when the configuration area carries
// the cache board's name tag and the status area describes dirty lines.
void cache_data_check();

// Backup units present and good.
extern u16 battery_count;
extern u16 good_battery_count;

// The backup-power back end as the cache asks it.
// Its status could be read.
u8 cache_backup_status_readable();
// A hardware, backup or restore error is flagged.
u8 cache_backup_error();
// Re-applies a persisted backup reason (27 backup, 28 restore, 29 hardware, 32 charge error).
void cache_backup_set_persisted(u16 reason);

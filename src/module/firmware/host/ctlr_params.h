// SENSE_CTLR_PARAMS (0x64) and SET_CTLR_PARAMS (0x63): the controller-wide settings host tools
// read and change, in one 223-byte little-endian buffer built from the configuration record, the
// local and cache NVRAM and the I/O path.
//
// Locking: the set handler changes the record, the NVRAM images and the PAL manager under
// mrv_lock; drive failures, the drives' cache re-evaluation, spare activation and the save run
// after it. Both handlers run on PARSE.
#pragma once

#include "kernel/types.h"

struct logical_request;

inline constexpr u32 CTLR_PARAMS_SIZE = 223;

// Offsets in the buffer.
namespace cpb {
inline constexpr u32 ris_byte_4208 = 0;
inline constexpr u32 validate_command_lists = 1;
inline constexpr u32 misc_cfg_flags = 5;
inline constexpr u32 max_drive_queue_depth = 6;  // u16
inline constexpr u32 elevator_trend_count = 8;   // u16
inline constexpr u32 disable_elevator = 10;
inline constexpr u32 force_scan_complete = 11;
inline constexpr u32 rebuild_priority = 14;
inline constexpr u32 expand_priority = 15;
inline constexpr u32 host_prefetch_disable = 17;
inline constexpr u32 ctlr_params = 18;  // 64 bytes
inline constexpr u32 CTLR_PARAMS_LENGTH = 64;
inline constexpr u32 bridge_revision = 114;
inline constexpr u32 ris_u32_4232 = 116;
inline constexpr u32 post_prompt_timeout = 120;
inline constexpr u32 auto_drive_slamming = 121;
inline constexpr u32 device_path_selection_method = 122;
inline constexpr u32 nvram_flags = 123;
inline constexpr u32 cache_nvram_flags = 124;
inline constexpr u32 drive_cfg_flags = 125;
inline constexpr u32 coalesce_max = 131;
inline constexpr u32 coalesce_delay = 132;  // u32
inline constexpr u32 access_id = 140;       // 16 bytes
inline constexpr u32 primary_boot_unit_id = 156;
inline constexpr u32 secondary_boot_unit_id = 172;
inline constexpr u32 ID_LENGTH = 16;
inline constexpr u32 buffer_length = 188;  // u32
inline constexpr u32 ram_drive_number = 192;
inline constexpr u32 ram_drive_mb = 194;
inline constexpr u32 more_cfg_flags = 196;    // u32
inline constexpr u32 more_nvram_flags = 200;  // u32
inline constexpr u32 elevator_latency = 204;  // u16
inline constexpr u32 controller_mode = 206;
inline constexpr u32 connector_modes = 207;  // 16 bytes
inline constexpr u32 CONNECTOR_MODES_LENGTH = 16;
static_assert(ctlr_params + CTLR_PARAMS_LENGTH <= bridge_revision);
static_assert(secondary_boot_unit_id + ID_LENGTH == buffer_length);
static_assert(connector_modes + CONNECTOR_MODES_LENGTH == CTLR_PARAMS_SIZE);
}  // namespace cpb

// drive_cfg_flags bits that act when set.
inline constexpr u8 DCF_DATA_RETENTION = 1u << 1;    // reported while a data-retention test runs
inline constexpr u8 DCF_FAIL_TRIPPED = 1u << 6;      // fail drives whose monitor item 31 tripped
inline constexpr u8 DCF_SPARE_ACTIVATION = 1u << 7;  // activate spares for predictive failures
inline constexpr u32 MP_ITEM_FAILURE_TRIP = 31;
inline constexpr u8 FAIL_REASON_MONITOR_TRIP = 55;

// Host-interface settings the buffer carries: host prefetch (not changeable), the most commands
// coalesced into one completion and the longest coalescing delay.
extern u8 BurstDisable;
extern u8 CoalesceMax;
extern u32 CoalesceDelay;

// Zeroes the buffer and fills it from where each setting lives.
void build_controller_parameter_buffer(u8* buffer);
u32 bmic_sense_controller_parameters(logical_request* request);
u32 bmic_set_controller_parameters(logical_request* request);

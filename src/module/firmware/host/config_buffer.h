// The 372-byte unit configuration buffer that SET_CONFIG takes from the host and SENSE_CONFIG
// gives back: every field the firmware reads or writes, as a typed field over the buffer
// (little-endian, read and written byte by byte through the record's field views, never an
// overlay). A field outside the buffer fails to compile.
//
// Locking: none (a buffer of the caller's).
#pragma once

#include "firmware/ris/record/ris_layout.h"
#include "kernel/types.h"

inline constexpr u32 CONFIG_BUFFER_SIZE = 372;

namespace cfgbuf {
using configuration_signature = ris_field<u32, 0>;
using compatibility_port_address = ris_field<u16, 4>;
using data_distribution_mode = ris_field<u8, 6>;
using surface_analysis_control = ris_field<u8, 7>;
using controller_physical_drive_count = ris_field<u16, 8>;
using logical_unit_physical_drive_count = ris_field<u16, 10>;
using fault_tolerance_mode = ris_field<u16, 12>;
using logical_unit_parity_drive_count = ris_field<u16, 14>;
using big_blocks_on_volume = ris_field<u64, 16>;
using block_size_in_bytes = ris_field<u16, 24>;
using more_unit_flags = ris_field<u8, 26>;
using rapid_parity_init = ris_field<u8, 28>;
using num_parity_groups = ris_field<u8, 29>;
using drive_parameter_table = ris_field<u8, 30, 16>;
using cylinders_shuffled = ris_field<u16, 30>;
using heads = ris_field<u8, 32>;
using translation_sig = ris_field<u8, 33>;
using physical_sectors = ris_field<u8, 34>;
using physical_cylinders_shuffled = ris_field<u16, 39>;
using physical_heads = ris_field<u8, 41>;
using sectors_per_track = ris_field<u8, 44>;
using distribution_factor = ris_field<u16, 50>;
using split_up_flags = ris_field<u8, 56>;
using configuration_flags = ris_field<u8, 57>;
using split_config_sig = ris_field<u32, 58>;
using operating_system = ris_field<u16, 62>;
using controller_order = ris_field<u8, 64>;
using additional_information = ris_field<u8, 65>;
using offset_to_data = ris_field<u32, 66>;
using backed_out_write_drives = ris_field<u8, 70>;
using parity_distribution_mode = ris_field<u8, 71>;
using parity_shift_factor = ris_field<u8, 72>;
using bios_disable = ris_field<u8, 73>;
using blocks_on_volume = ris_field<u32, 74>;
using blocks_per_drive = ris_field<u32, 78>;
using scratch_pad = ris_field<u8, 82, 16>;
using big_drive_assignment_map = ris_field<u16, 98, 8>;
using big_spare_assignment_map = ris_field<u16, 114, 8>;
using drive_type_mix_flags = ris_field<u8, 131>;
using split_volume_number = ris_field<u16, 232>;
using extended_offset_to_data = ris_field<u64, 234>;
using extended_blocks_per_drive = ris_field<u64, 242>;
using offset_to_eda_map = ris_field<u16, 250>;
using offset_to_esa_map = ris_field<u16, 252>;
using offset_to_epdl_array = ris_field<u16, 254>;
using total_structure_length = ris_field<u32, 256>;
using max_physical_devices_supported = ris_field<u16, 260>;
using max_drives_per_logical_unit = ris_field<u16, 262>;
using fixed_fields_length = ris_field<u32, 264>;
using extended_drive_assignment_map = ris_field<u16, 300, 2>;
using extended_spare_assignment_map = ris_field<u16, 304, 2>;
using extended_physical_drive_list = ris_field<u16, 308, 32>;
static_assert(extended_physical_drive_list::end == CONFIG_BUFFER_SIZE);
static_assert(drive_parameter_table::end == 46 &&
              sectors_per_track::end <= drive_parameter_table::end);
static_assert(big_spare_assignment_map::end == 130);

inline constexpr u32 EXTENDED_MAP_BYTES = 4;  // two u16 words: drives 0..31
inline constexpr u32 DRIVE_LIST_BYTES = 64;   // u16[32]
// The places SENSE_CONFIG gives the extended maps and the drive list.
inline constexpr u16 EDA_AT = extended_drive_assignment_map::offset;
inline constexpr u16 ESA_AT = extended_spare_assignment_map::offset;
inline constexpr u16 EPDL_AT = extended_physical_drive_list::offset;
inline constexpr u32 FIXED_FIELDS = 300;
inline constexpr u32 OFFSET_EXTENDED = 0xFFFFFFFF;  // offset_to_data: take the 64-bit field

// more_unit_flags, rapid_parity_init and configuration_flags bits.
inline constexpr u8 MUF_RAID_OFFLOAD = 0x08;
inline constexpr u8 RPI_REQUESTED = 0x01;
inline constexpr u8 RPI_RELATED_REQUEST = 0x02;
inline constexpr u8 CF_ACCEPT_ABSENT_DRIVES = 0x04;
inline constexpr u8 CF_KEEP_DRIVE_ORDER = 0x08;
// split_up_flags of SPLIT_RESYNC.
inline constexpr u8 SPLIT_MIRROR = 0x01;
inline constexpr u8 RESYNC_CHECKED = 0x02;
inline constexpr u8 RESYNC_TAKE_IDENTITY = 0x04;
inline constexpr u8 RESYNC_KEEP_SECOND_NUMBER = 0x08;
// SENSE_CONFIG's configuration_flags.
inline constexpr u8 CF_SENSE_PARITY_ROW_UNSAFE = 0x01;
inline constexpr u8 CF_SENSE_EXPAND_PENDING = 0x02;
// surface_analysis_control bits that force a surface re-initialisation.
inline constexpr u8 SAC_FORCE_REINIT = 0xC0;
}  // namespace cfgbuf

using config_buffer_view = ris_view<CONFIG_BUFFER_SIZE>;
using config_buffer_cview = ris_view<CONFIG_BUFFER_SIZE, const u8>;

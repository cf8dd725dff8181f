// What the black box's record producers share inside diagnostics: the room left in the section
// being filled and the two record writers. Valid only while a section is adopted
// (bb_com_setup_buffer); otherwise there is no room and nothing is written.
#pragma once

#include "kernel/types.h"

inline constexpr u32 BB_SOURCE_POLLED = 76;  // periodic data, events and console text
inline constexpr u32 BB_SOURCE_STATIC = 92;  // the static inventory

// Bytes left in the section (0 without one).
u32 bb_com_bytes_available();
// A data record of `length` payload bytes: 68 + length, or 0 when it does not fit strictly.
u32 bb_com_send_xlog(u32 source, u8 class_selector, u32 record_id, const u8* payload, u32 length);
// A sample-rate record for one record kind: 28, or 0 unless more than 28 bytes are left.
u32 bb_com_set_sample_rate(u8 class_selector, u32 record_id);
// The controller ID every record carries: the PCI slot number from the local NVRAM.
u8 bb_controller_id();

// What the records say of a drive: the SAS address of its active path (0 without a device
// entry), the two characters of its connector name (second first) and its box number.
u64 bb_drive_wwid(u32 drive);
u16 bb_port_id(u32 drive);
u8 bb_box_number(u32 drive);

// The periodic samples (black_box_periodic.cpp): the due rows' records at tick `now`; bytes written.
u32 fill_periodic_data(u32 now);
// The start-up state: no pass yet, no drive error-log tracker.
void black_box_periodic_reset();

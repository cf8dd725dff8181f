// Spares: selection, activation and the spare status byte. Activation is a hand-off: any task
// asks (activate_spare_needed), the background disk task passes the request on
// (service_spare_drives_spinup), PARSE activates (service_activate_spare, io/ris_entry.h).
//
// Locking: the hand-off state changes under the global lock; activation runs in PARSE with the
// lock held across one pass.
#pragma once

#include "firmware/io/io_path.h"  // SPARE_SERVICE_*: the hand-off states
#include "kernel/types.h"

inline constexpr u8 SPARE_STATUS_ASSIGNED = 0x01;
inline constexpr u8 SPARE_STATUS_COPYING = 0x02;
inline constexpr u8 SPARE_STATUS_GOOD = 0x04;
inline constexpr u8 SPARE_STATUS_FAILED = 0x08;
inline constexpr u8 SPARE_STATUS_ACTIVE = 0x10;
inline constexpr u8 SPARE_STATUS_AVAILABLE = 0x20;
inline constexpr u8 SPARE_STATUS_COPY_FROM_GOOD = 0x40;
inline constexpr u8 SPARE_STATUS_PREDICTIVE = 0x80;

// Unit 64: every unit.
void activate_spare_needed(u32 unit);
// The drive is an assigned spare of a used unit.
bool spared(u32 drive);
// Activation of the unit's spares for failed members; a roaming spare (one that stands in for a
// drive of another unit) when the unit may take one.
void activate_spare(u32 unit);
void activate_roaming_spare(u32 unit);
bool ris_unit_roaming_spare(u32 unit);
void service_spare_drives_spinup();
void update_spare_status(u32 unit);
// The first usable spare of the unit configuration for the failed drive (32: none given) in the
// mode (bit 0: predictive-failed spares allowed; bit 1: same box); 32 when none qualifies.
// The same-box rule holds only for a failed drive reached through an external connector.
u32 find_available_spare(const u8* logical_data, u32 failed_drive, u32 mode);
// The member of the unit configuration that the spare stands in for; 32 when none (a member
// serving itself included).
u32 spare_to_replaced_drive(const u8* logical_data, u32 spare);
// The drive is an assigned spare of a used unit and serves no unit: no member of a current or
// pre-expansion layout, no active spare.
bool inactive_spare(u32 drive);

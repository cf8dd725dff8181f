// What the enclosure layer offers the drive-access layer for drive bays and cables: the bay LEDs
// (SES array-device-slot elements and I2C backplane or carrier LEDs) and the managed-cable type of
// a connector.
//
// Least behaviour until the enclosure layer lands (encl_bay_least.cpp, weak): the LED calls are
// recorded per drive (the last kinds handed over and how often) and nothing is sent; the cages
// are I2C backplanes; no connector carries a managed cable.
//
// The drive layer owns this header so that it names no floor above; enclosures (encl/) defines
// what it declares.
#pragma once

#include "kernel/types.h"

inline constexpr u32 ENCL_BAY_DRIVES = 32;

// Fault kinds and activity kinds of ses_led_set.
inline constexpr u32 SES_FAULT_NONE = 0;
inline constexpr u32 SES_FAULT_FAILED = 4;
inline constexpr u32 SES_FAULT_PREDICTIVE = 16;
inline constexpr u32 SES_ACTIVITY_NONE = 0;
inline constexpr u32 SES_ACTIVITY_ONLINE = 1;
inline constexpr u32 SES_ACTIVITY_REBUILD = 2;

// Managed-cable types: 2 and 3 are managed cables, 3 also needs the phy control word's bit 15.
inline constexpr u8 MANAGED_CABLE_NONE = 0;
inline constexpr u8 MANAGED_CABLE_PLAIN = 2;
inline constexpr u8 MANAGED_CABLE_CONTROL = 3;
inline constexpr u8 MANAGED_CABLE_NOT_A_CONNECTOR = 4;

void ses_led_set(u32 drive, u32 fault_kind, u32 activity_kind);
void ses_blink_led_set(u32 drive);
void ses_led_commit_all(u32 commit, u32 mode);
void i2c_led_set(u32 drive);
bool isI2Cbackplane();
// The cable type on external connector `connector`.
u8 managed_cable_type(u32 connector);

// What the least behaviour records.
struct encl_bay_record {
  u32 ses_sets;
  u32 fault_kind;
  u32 activity_kind;
  u32 blink_sets;
  u32 i2c_sets;
};
extern encl_bay_record encl_bay_records[ENCL_BAY_DRIVES];
extern u32 encl_bay_commits;

// What drive management and the floors above it ask of the enclosure layer, through
// `encl_drive`: boxes, cabling and backplane reports at discovery, the bay LEDs (SES
// array-device-slot elements and I2C backplane or carrier LEDs), the managed-cable type of a
// connector, and the bay maps, carriers and enclosure processors at hot plug.
//
// Default rows: a box links at the board's maximum rate and the reports print nothing; the cages
// are I2C backplanes; no connector carries a managed cable; carriers are not touched, and no
// expander belongs to an I/O module. The bay LED rows, the enclosure processors' hot plug, the
// box records' fields, the cabling check and the switch-expander query are always filled by
// bring-up; the LED rows record per drive what they were handed (the last kinds and how often)
// and count the commits.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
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

// What box_drive answers for a box without an enclosure device (any index above 31 is none).
inline constexpr u32 ENCL_BOX_NO_DRIVE = 0xFF;
// What get_io_module_index_of_exp answers for an expander in no I/O module (0 and 1 are modules).
inline constexpr u32 ENCL_NO_IO_MODULE = 2;

struct sub_component_info_message;

struct encl_drive_ops {
  // Boxes, cabling, switch expanders and backplane reports (drive discovery).
  void (*initialize_sas_enclosures)();
  bool (*SAS_cabling_is_valid)();
  bool (*is_switch_exp_upstream)(u32 index);
  void (*display_da_backplane_info)();
  void (*display_managed_cable_info)();
  u8 (*get_box_number_for_device)(u32 index, u8 path);
  // The negotiated link rate of a box (enclosure) the drive sits in.
  u8 (*box_link_rate)(u8 box);
  // Of the box record `box` (below 17), fields the enclosure layer keeps beside those of
  // sas_enclosure: `drive`, the device index of the box's enclosure device, and `sep_mode` (1:
  // the enclosure processor is exposed to the host).
  u32 (*box_drive)(u32 box);
  u8 (*sep_mode)(u32 box);
  // The I/O module (0 or 1) of box `box` that holds expander `expander` (a device index).
  u32 (*get_io_module_index_of_exp)(u32 box, u32 expander);  // bring-up always fills it
  void (*ses_get_psoc_firmware_versions)(u32 index, sub_component_info_message** head,
                                         u32 selector);
  // The bay LEDs.
  void (*ses_led_set)(u32 drive, u32 fault_kind, u32 activity_kind);
  void (*ses_blink_led_set)(u32 drive);
  void (*ses_led_commit_all)(u32 commit, u32 mode);
  void (*i2c_led_set)(u32 drive);
  // The bay LED byte of a direct-attached cage's bay written as given (the diagnostics' LED
  // test; i2c_led_set puts the drive's own state back). Always filled by bring-up.
  void (*i2c_bay_led_write)(u32 drive, u8 led);
  bool (*isI2Cbackplane)();
  // The cable type on external connector `connector`.
  u8 (*managed_cable_type)(u32 connector);
  // Hot plug: bay maps, carriers and enclosure processors.
  void (*i2c_update_enclosure_drive_presentmap)(u32 drive, u32 change);
  void (*save_dovetail_carrier_tray_data)(u32 drive, u32 a, u32 b);
  // Saves the carrier tray data of every drive (the host serial number changed).
  void (*save_dttd_all_drives)();
  void (*ses_handle_sep_enclosure_hotplug)(u32 index, u32 change);
  void (*Send_Timestamp_to_Enclosure)(u32 box);
  void (*GetExpanderDiscoverParams)(u32 index);
};
extern encl_drive_ops encl_drive;

// What the LED rows were handed.
struct encl_bay_record {
  u32 ses_sets;
  u32 fault_kind;
  u32 activity_kind;
  u32 blink_sets;
  u32 i2c_sets;
};
extern encl_bay_record encl_bay_records[ENCL_BAY_DRIVES];
extern u32 encl_bay_commits;

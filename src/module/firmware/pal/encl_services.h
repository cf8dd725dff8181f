// What drive access and the floors above it ask of the enclosure layer, through `encl_pal`, and
// the enclosure records they read, which drive access holds for it: the box table and the I2C
// backplane layer's NVRAM cache.
//
// Default rows: the box table exists and stays empty; no backplane NVRAM and no managed cable's
// EEPROM can be reached. Bring-up always fills the SES page rows, the present-map update, the
// switch connector row and diagnostics' carrier rows.
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

inline constexpr u32 SAS_ENCLOSURE_RECORDS = 17;

// An expander of an I/O module that reported phy errors.
struct sas_exp_err_info {
  u32 index;  // its device index
  u32 flags;  // SAS_EXP_ERR_REPORTED
};
inline constexpr u32 SAS_EXP_ERR_REPORTED = 1u << 0;

struct sas_io_module {
  u8 state;              // 0 after set-up, 1 removed, 4 failed
  u16 parent_dev_index;  // the expander the enclosure processor hangs on
  u16 sep_index;         // the enclosure processor (29: none, 28: an I2C cage)
  u16 module_exp_dev_index[8];
  sas_exp_err_info exp_err_info[8];
};

// SAS_ENCLOSURE_DATA::flags bits.
inline constexpr u16 SAS_ENCL_PHY_ERRORS = 0x80;  // an expander of the box reports phy errors

// A backplane found behind a box's expanders: its address and position bytes, its identity and
// the backplane's NVRAM contents, in the order the enclosure layer found them.
inline constexpr u32 BP_INVENTORY_ID_SIZE = 8;
inline constexpr u32 BP_NVRAM_SIZE = 128;
struct bp_inventory_record {
  u8 address;
  u8 position;
  u8 id[BP_INVENTORY_ID_SIZE];
  u8 nvram[BP_NVRAM_SIZE];
  bp_inventory_record* next;
};

struct SAS_ENCLOSURE_DATA {
  u8 present;
  u8 external;
  u8 protocol;  // 0 no management, 3 SES, 4 and 5 I2C cages
  char connector_name[8];
  u8 box_on_port;
  u8 first_bay_index;
  u8 num_drive_entries;
  u8 num_expanders;
  u16 exp_dev_index[16];
  u16 flags;
  u32 io_module_err_map;  // bit m: I/O module m holds an expander with phy errors
  sas_io_module io_module[2];
  u8 active_io_module;  // ENCL_NO_IO_MODULE (2): none
  bp_inventory_record* dravel_bp_inventory_head;  // null: none (managed boxes only)
  u8 brisq_pic_application_firmware_version;      // register 0 of the backplane PIC (protocol 5)
  // The I2C drive cages (protocols 4 and 5) and the boxes' bays.
  u8 bay_count;
  u8 num_seps;
  u16 drive;               // device index of the active enclosure processor (28: I2C cage)
  u64 drive_present_map;   // bit b-1: a device is present in bay b
  u64 drive_installed_map; // bit b-1: the bay reports a drive installed
  u64 bay_sensed_map;      // drives sensed without a link, already reported
  u8 io_module_present_map;
  u8 num_io_module;
  u16 i2c_drive_bp_id;     // the backplane ID bytes in NVRAM order
  u8 i2c_box_phy_rate;
  u8 brisq_pic_bootloader_firmware_version;
  u8 brisq_pic_type;
  u8 brisq_pic_in_bootloader;
  char brisq_pic_product_string[16];
  u16* bay_hotplug_count;  // per-bay hot-plug counters, or null
  u8* alarm_data;          // the 22-byte alarm record, or null
};
extern SAS_ENCLOSURE_DATA sas_enclosure[SAS_ENCLOSURE_RECORDS];
// SAS_ENCLOSURE_DATA::protocol values of managed boxes.
inline constexpr u8 BOX_PROTOCOL_SES = 3;
inline constexpr u8 BOX_PROTOCOL_I2C_CARRIERS = 4;
inline constexpr u8 BOX_PROTOCOL_I2C_BACKPLANE = 5;

// The I2C backplane layer: whether it started, and per internal signal group the NVRAM handle of
// a cage's backplane (255: none) with its cached NVRAM bytes.
inline constexpr u32 BP_SIGNAL_GROUPS = 4;
inline constexpr u32 BP_NO_HANDLE = 255;
struct bp_data_cache_entry {
  u32 handle;
  u8 valid;
  u8 nvram[BP_NVRAM_SIZE];
};
extern u8 i2c_backplane_api_initialized;
extern bp_data_cache_entry bp_data_cache[BP_SIGNAL_GROUPS];

// Carrier authentication values as the enclosure layer hands them over: key index, 16-byte
// challenge, 16-byte response.
inline constexpr u32 CARRIER_AUTH_VALUES_SIZE = 33;

inline constexpr u32 ENCL_DRIVE_REMOVED = 1;
inline constexpr u32 ENCL_DRIVE_INSERTED = 2;

// The size of hot_plug_buffer, the shared work buffer of the hot-plug and enclosure code (PAL
// event task only; declared with drive identification).
inline constexpr u32 HOT_PLUG_BUFFER_SIZE = 4096;

struct board_connector;

// A managed cable as the host's replies and the black box's inventory describe it: its state word
// (0: no cable), the part number, revision and serial as the cable's memory holds them (blank
// padded, no terminating zero) and its length in metres (0xFFFF: longer than 254).
struct managed_cable_description {
  u32 status;
  char part_number[16];
  char revision[2];
  char serial_number[16];
  u16 length;
};
static_assert(sizeof(managed_cable_description) == 40);

// What ses_element_status answers besides a SCSI status.
inline constexpr u32 SES_ELEMENTS_NO_PAGES = 0x100;
inline constexpr u32 SES_ELEMENTS_BAD_PAGE = 0x101;

struct encl_pal_ops {
  void (*ses_update_enclosure_drive_presentmap)(u32 drive, u32 change);
  // The 8-bit I2C address of a backplane NVRAM handle; 255 when out of range.
  u8 (*get_i2c_backplane_addr_from_handle)(u32 handle);
  // The backplane NVRAM handle of an internal signal group (BP_NO_HANDLE: none).
  u32 (*get_i2c_handle_bp_nvram_by_group)(u32 group);
  // A window of a backplane NVRAM, or of the EEPROM of the managed cable on an external
  // connector: the bytes moved, or negative when the device layer refuses the transfer. Windows
  // end within BP_NVRAM_SIZE bytes; callers bound offset + length by it.
  s32 (*i2c_backplane_read_device)(u32 handle, u32 offset, u32 length, u8* buffer);
  s32 (*i2c_backplane_write_device)(u32 handle, u32 offset, u32 length, const u8* buffer);
  s32 (*managed_cable_read_device)(u32 connector, u32 offset, u32 length, u8* buffer);
  s32 (*managed_cable_write_device)(u32 connector, u32 offset, u32 length, const u8* buffer);
  // The name an I2C cage's backplane gives itself (signal group 0-3): at most min(length, 20)
  // bytes, nothing for an unknown group (always filled by bring-up).
  void (*get_i2c_backplane_name)(u32 group, char* buffer, u32 length);
  // SES pages of an enclosure processor through RECEIVE DIAGNOSTIC RESULTS: a status below 4
  // when the page length (header) or the page was read.
  u8 (*ses_page_length)(u8 page, u32 sep_index, u32* out_length);
  u8 (*ses_received_diags_page)(u8 page, u32 sep_index, void* buffer, u32 length);
  // The elements of one SES element type in the active I/O module of SES box `box` (the first
  // two type headers that name the type, one after the other); always filled by bring-up.
  // The count of them (0: no such box or type). Their status words from a freshly read status
  // page, as many as lie within the page and `capacity` bytes: the SCSI status of the read,
  // SES_ELEMENTS_NO_PAGES when the box holds no page copies or
  // SES_ELEMENTS_BAD_PAGE for a page that lies about its length. Their control words, taking
  // 4 bytes of `data` per element while `length` lasts: each byte becomes (byte AND NOT mask) OR
  // (mask AND data), then the control page is sent; false when the box holds no control page.
  u32 (*ses_element_count)(u32 box, u8 type);
  u32 (*ses_element_status)(u32 box, u8 type, u8* out, u32 capacity, u32* out_length);
  bool (*ses_element_control)(u32 box, u8 type, const u8* data, u32 length, const u8 mask[4]);
  // The switch-expander connector through which a device is reached, or null.
  const board_connector* (*get_switch_connector_name)(u32 index, u8 connector);
  // Component firmware: the backplane PIC of an I2C cage (by its signal group, 0-3) and the
  // carrier of a drive, flashed with `length` bytes of image; true when the flash succeeded. The
  // PIC's first `count` registers (48 at most) read after a flash; true when they were read.
  bool (*brisq_backplane_pic_flash)(u32 group, const u8* image, u32 length);
  bool (*get_brisq_pic_registers)(u32 group, u8* registers, u32 count);
  bool (*online_dovetail_carrier_flash)(u32 drive, const u8* image, u32 length);
  // Diagnostics' carrier access by drive (the authentic carrier of a direct-attached drive; 1
  // when done, 0 otherwise): its 16 registers, a window of its 256-byte tray data (refused unless
  // offset + length lies inside it) and the tray data's write protection. The activity one-shot
  // (0 or 1) of a drive in a backplane-PIC cage. Bring-up always fills these rows.
  u32 (*get_dovetail_carrier_registers)(u32 drive, u8* registers);
  u32 (*get_tray_data)(u32 drive, u8* buffer, u32 offset, u32 length);
  u32 (*put_tray_data)(u32 drive, const u8* buffer, u32 offset, u32 length);
  u32 (*dovetail_carrier_write_protect)(u32 drive, u8 value);
  u32 (*get_brisq_oneshot_val)(u32 drive);
  // The I2C bus of an internal signal group (255: the group is absent), a bay LED of a drive in a
  // backplane-PIC cage, and the reset of every direct-attached cage's bus (the carriers reset).
  u8 (*backplane_group_bus)(u32 group);
  void (*brisq_set_led_state)(u32 drive, u8 led);
  void (*i2c_reset_all_da_devices)();
  // Whether a drive's carrier authenticated (drives 0..31), and the carrier LED test of an
  // authentic direct-attached carrier with a host LED code (0..10): 1 when both writes went.
  bool (*dovetail_carrier_authentic)(u32 drive);
  u32 (*test_write_led_control)(u32 drive, u32 code);
  // Carrier authentication values for provisioning (always filled by bring-up): the carriers'
  // response to a challenge and key index, over `values` laid out as key index, challenge and
  // response (CARRIER_AUTH_VALUES_SIZE bytes), whose response bytes are filled (left equal to the
  // challenge when no carrier answered); and the check-authentication command to every
  // processor serving carriers: how many failed it, their device indexes in `failed` (as many as
  // `capacity` holds).
  void (*generate_authentication_response)(u32 drive, u8* values);
  u32 (*dt_check_exp_authentication)(u32* failed, u32 capacity);
  // The reset of the carriers behind every processor serving them: how many processors failed it.
  u32 (*dt_reset_all_exp_devices)();
  // The carrier in bay `bay` (from 1) of a carrier cage (boxes 0..3 of protocol 4): a window of
  // its tray data and the data's write protection, as by drive; 0 for any other box or bay.
  u32 (*get_tray_data_box_bay)(u32 box, u32 bay, u8* buffer, u32 offset, u32 length);
  u32 (*put_tray_data_box_bay)(u32 box, u32 bay, const u8* buffer, u32 offset, u32 length);
  u32 (*dovetail_carrier_write_protect_box_bay)(u32 box, u32 bay, u8 value);
  // The managed-cable hardware for the host's diagnostics (always filled by bring-up): a 4-bit
  // CPLD register map (first register 0, 4, 8 or 12), a register's toggle, the cable interrupt
  // line (-1 unreadable), whether a connector serves a cable, and a cable's bus reset with a new
  // read of its memory map (connector 0xFFFF: every external connector's); 0 when read.
  u8 (*managed_cable_cpld_map)(u8 first_register);
  void (*managed_cable_cpld_toggle)(u8 reg);
  s32 (*managed_cable_interrupt_line)();
  bool (*managed_cable_valid_connector)(u32 connector);
  s32 (*managed_cable_reset_and_reread)(u32 connector);
  // The description of the cable record of an external connector (by signal group); false when
  // the board has no managed cables or the connector no record (always filled by bring-up).
  bool (*managed_cable_description_of)(u32 connector, managed_cable_description* out);
};
extern encl_pal_ops encl_pal;

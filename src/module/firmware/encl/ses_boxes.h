// Boxes managed through their enclosure processors (SES boxes): the set-up of every box found
// behind the expanders (ses_setup.cpp), the control page that carries the bay LEDs and the box
// display (ses_control.cpp) and the periodic comparison of the status page that turns changes
// of the power supplies, fans, temperature sensors and bays into events (ses_status.cpp).
//
// The box records are sas_enclosure's; what only the SES code keeps per box and per I/O module
// (the page copies, the enclosure processor's mode, the pending control page) lives in
// ses_boxes below.
//
// Locking: set-up runs in PARSE (discovery) or PAL_EVENT (hot plug), the status check in BKGND;
// page transfers wait for their commands and are issued without mrv_lock. The comparison of the
// status page, the LED edits and every read of ses_boxes from another thread are under mrv_lock.
#pragma once

#include "firmware/encl/ses_config.h"
#include "kernel/types.h"

inline constexpr u32 SES_BOXES = 16;
inline constexpr u32 SES_DRIVES = 32;

struct ses_module_state {
  ses_config_pages pages;
  u64 wwn_id;            // SAS address of the enclosure processor's active path
  u8 fatal_cmd_errors;   // consecutive failed status reads
  bool ses2;             // page 0x10 listed among the supported pages
  char connector_name[8];
  u8 supported_pages_info[SES_SUPPORTED_PAGES_SIZE];
};

struct ses_box_state {
  ses_module_state module[2];
  u8 sep_mode;  // 1: the enclosure processor counts bay elements from 0; 2: from 1
  u8 control_page_update_needed;
  u8 num_hops;
  u8 type;  // BOX_TYPE_35_BAYS or 0
  u8 num_power_supplies, num_fans, num_temp_sensors, num_enclosure_elem;
  u32 ps_outstanding_alarm_bits;  // bit n-1: supply n is in alarm
  bool display_marked;            // the box display is to be refreshed
};
extern ses_box_state ses_boxes[SES_BOXES];
// Per drive: its enclosure processor counts the overall elements in its element indices.
extern u8 ses_drive_eiioe[SES_DRIVES];

// The box alarm record (22 bytes): the alarm status, temperature status and valid-alarm bytes,
// then the alarm count and the specific counts (u16 each, one per alarm kind).
inline constexpr u32 ALARM_STATUS = 0, TEMP_STATUS = 1, ALARM_VALID = 2, ALARM_COUNT = 4,
                     SPECIFIC_COUNTS = 6;
inline constexpr u32 ALARM_ENTRY_COOLING = 0, ALARM_ENTRY_TEMPERATURE = 1, ALARM_ENTRY_SUPPLY = 3;
// Bits of the alarm status and valid-alarm bytes.
inline constexpr u8 ALARM_FANS_FAILED = 0x01, ALARM_TEMPERATURE = 0x02, ALARM_SUPPLIES = 0x08,
                    ALARM_FANS_DEGRADED = 0x10;
// Bits of the temperature status byte.
inline constexpr u8 TEMP_WARNING = 0x01, TEMP_FAILURE = 0x02;

// What a box's enclosure processor index is without one.
inline constexpr u16 NO_SEP = 29;
// ses_box_state::type of a box of 35 bays.
inline constexpr u8 BOX_TYPE_35_BAYS = 0x40;
// CDB byte 1 of SEND DIAGNOSTIC: the page-format bit.
inline constexpr u8 SES_PAGE_FORMAT = 0x10;
// Byte 0 of a control element: apply this element.
inline constexpr u8 SES_SELECT = 0x80;
// Byte 3 of an array-device control element: request the fault indication.
inline constexpr u8 SES_RQST_FAULT = 0x20;

// Box flags (sas_enclosure[].flags) the SES code sets.
inline constexpr u16 BOX_ENCL_OVER_TEMP = 0x0001;
inline constexpr u16 BOX_DRIVE_OVERHEATED = 0x0002;
inline constexpr u16 BOX_SES_CHECKED_INQUIRY_55_1 = 0x0010;
inline constexpr u16 BOX_SES_CHECKED_INQUIRY_55_2 = 0x0020;
inline constexpr u16 BOX_SES_DUAL_CAPABLE = 0x0004;
inline constexpr u16 BOX_SES_UNRECOGNISED = 0x8000;
inline constexpr u16 BOX_SES_CONTROLLER_LOOP = 0x0800;
// A bay of a box with a single I/O module senses a drive that has no link.
inline constexpr u16 BOX_SES_SENSED_WITHOUT_LINK = 0x0400;

// SES status codes (byte 0 bits 3-0 of a status element).
inline constexpr u8 SES_CODE_UNSUPPORTED = 0, SES_CODE_OK = 1, SES_CODE_CRITICAL = 2,
                    SES_CODE_NONCRITICAL = 3, SES_CODE_NOT_INSTALLED = 5, SES_CODE_UNKNOWN = 6,
                    SES_CODE_NO_ACCESS = 8;

// The reason a SEP is failed with after repeated status-read failures.
inline constexpr u8 FAIL_REASON_SEP_NOT_ANSWERING = 13;

// ---- set-up (ses_setup.cpp) ------------------------------------------------------------------
void init_ses_enclosures();
// 0 ok, 1 SEP not operational.
u8 ses_initialize(u32 box, u32 sep);
void update_io_module_exp_info(u32 box);
void ses_update_drive_bay_info(u32 box);
void ses_update_misc_encl_params(u32 box);
void ses_update_enclosure_drive_presentmap(u32 drive, u32 change);
// The active I/O module's state of a present SES box, or null.
ses_module_state* ses_active_module(u32 box);
// The bit of a drive's bay in the box's bay maps (64: none).
u32 ses_bay_bit(u32 box, u32 drive);
// Clears every SES box record (tests run every start-up in one process).
void ses_boxes_reset();

// ---- control (ses_control.cpp) ---------------------------------------------------------------
// Zoning: an expander reported zoning enabled. The bays of a box then are those that a directly
// routed phy of its active module's expanders reports (bit b-1 for bay b; the SEP's own expander
// while the module's list is not yet ordered); the control page selects only those. Both with
// mrv_lock held.
bool ses_zoning();
u64 ses_zoned_bays(u32 box);
void ses_select_zoned_bays(u32 box, ses_config_pages& p);
u8* get_valid_control_list(u32 drive);
// Sends the active module's control page as it stands (copied under mrv_lock).
void ses_send_control_page(u32 box);
void ses_led_set(u32 drive, u32 fault_kind, u32 activity_kind);
void ses_blink_led_set(u32 drive);
void ses_led_commit_all(u32 wait, u32 refresh);
void ses_send_display_element(u32 box);
// 0 sent; 1 no display element or no active module.
u32 ses_send_seven_seg_dsply_data(u32 box, const char* text, bool port);
void ses_send_drive_temp_data();
void ses_handle_sep_enclosure_hotplug(u32 sep, u32 kind);
// Fail-over of an SES box whose active slot `failing` was given up (no slot active): the other
// present slot whose enclosure processor answers a status read (or has no status copy yet)
// becomes active and takes over the failing slot's control page. The read waits for its command:
// called without mrv_lock.
void ses_take_over(u32 box, u32 failing);
u32 ses_box_drive(u32 box);
u8 ses_sep_mode(u32 box);

// ses_versions.cpp: the sub-component firmware versions of SEP `index` from its element
// descriptor page, appended to `head`; the link rate of a box; the time-stamp hooks.
struct sub_component_info_message;
void ses_get_psoc_firmware_versions(u32 index, sub_component_info_message** head, u32 selector);
u8 box_link_rate(u8 box);
void Send_Timestamp_to_Enclosure(u32 box);
void Send_Timestamp_to_All_Enclosures();
void send_timestamp_to_all_enclosures_every_24hr(u32 now);
// The hot-plug kind of an enclosure processor failed as a device (after ENCL_DRIVE_REMOVED and
// ENCL_DRIVE_INSERTED).
inline constexpr u32 ENCL_SEP_FAILED = 3;

// ---- backplane NVRAM inventory (ses_nvram.cpp) -----------------------------------------------
// Reads the backplane NVRAMs behind SEP `sep` of `box` into the box's inventory list and gives
// the drives of each backplane's bays its id (four_bay: the model keeps four bays per NVRAM).
// Waits for its commands: called without mrv_lock, from a task other than the PAL event and error
// tasks.
void get_expander_bp_nvrams(u32 box, u32 sep, bool four_bay);
// Every SEP of a recognised backplane model: its box's inventory (after a device scan).
void ses_read_bp_inventories();
// Gives up the box's inventory list.
void ses_free_bp_inventory(u32 box);

// ---- status (ses_status.cpp) -----------------------------------------------------------------
void ses_check_status_page();
void ses_initial_check_status_page(u32 box);
// Bays whose element reports a drive (status unknown) that no device answers for: each is
// reported once, asks for its fault LED and gets its carrier's record (background task).
void ses_check_drive_install_state(u32 box);
void ses_hotplug_array_device_status(u32 kind, u32 drive, u32 box, u32 element);
// Whether the carrier of a drive behind an expander is authentic, as the bay element of the box's
// current status copy gives it when the box's processor serves carriers (box set-up); an
// authentic carrier's firmware fields and box number come from its registers.
void ses_check_authentication(u32 drive);

// ---- the elements of one type, for the diagnostics (ses_elements.cpp) ------------------------
// Described with their rows in pal/encl_services.h.
u32 ses_element_count(u32 box, u8 type);
u32 ses_element_status(u32 box, u8 type, u8* out, u32 capacity, u32* out_length);
bool ses_element_control(u32 box, u8 type, const u8* data, u32 length, const u8 mask[4]);

// ---- box numbering (ses_numbering.cpp) and cabling (ses_cabling.cpp) --------------------------
void update_box_on_port();
// Box numbering, then the cabling warnings (mixed boxes, controller loop, port loop).
void update_box_cabling_status();
// Whether discovery may use the cabling: no wide port over several controller phy groups and
// the right kind of connector towards every drive and the controller.
bool SAS_cabling_is_valid();
// Forgets the cabling warnings' active marks and clear times (tests run every start-up in one
// process).
void ses_cabling_reset();
bool cable_connections_are_valid();

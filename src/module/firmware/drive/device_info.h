// Questions about discovered devices (paths, revision, RAID control, connectors), the SEPs'
// sub-component firmware messages and the device reports.
//
// Readers take no lock: they run in the console task, in PARSE during discovery or in the task
// of a host re-scan.
#pragma once

#include "firmware/pal/drive_services.h"
#include "kernel/types.h"

struct sub_component_info_message {
  sub_component_info_message* next;
  char name[6];   // at most 5 characters
  char text[27];  // at most 26 characters
  u8 reserved[3];
};
static_assert(sizeof(sub_component_info_message) == 48);

extern sub_component_info_message* sub_component_info_message_list[32];

u32 device_path_count(u32 index);
u8 check_expander_present();
u32 check_total_drives_present();
u8 check_ssd_drive_present();
u8 get_device_vendor(const u8* designator, u32 length);
void get_device_revision(u32 index, char* buffer, u32 length);
u8 get_connector_mode_for_device(u32 index);
u8 is_enclosure_behind_hba_connector(u32 box);
void set_device_connector_info(u32 index, u8* out);
const char* get_connector_name_for_device(u32 index, u8 path);

void device_info_add_sub_comp_message_to_list(u32 index, const char* name, const char* text,
                                              sub_component_info_message** head);
void device_info_remove_sub_component_info_message(u32 index);
void device_info_get_sub_component_info_message(u32 index);
void get_psoc_firmware_versions(u32 index, sub_component_info_message** head, u32 selector);

void show_pal_device_paths();
void show_pal_detailed_device_path_info(u32 index, u8 path);
void display_link_rates();
void display_discovered_device_info();
void device_info_init();
// The 24-bit hashed SAS address of a WWN (eight bytes, most significant first).
u32 wwn_hash(const u8* wwn);
// The controller treats every device as HBA-attached (all connectors HBA).
bool ctrlr_is_all_hba();
bool ctrlr_is_all_raid();
// Pass-through mode: the initiator bit of the local NVRAM with all connectors HBA.
bool drive_pass_through_mode();

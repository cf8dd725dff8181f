// Entry points of drive management that the PAL calls: hot plug and removal, drive
// classification, connector ids, expander phy checks, error printing and accelerated access.
//
// The PAL calls them only through `drive_pal`, which bring-up always fills; the plain
// declarations are the drive layer's definitions (drive/), for the floors above the PAL.
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct pal_evt;
struct physical_request;

void handle_device_hot_plug(u32 index);
void handle_device_hot_removal(u32 index, u8 path);
void handle_device_path_hot_removal(pal_evt* e);
void handle_device_bae(pal_evt* e);
u8 is_device_raid_mode(u32 index);
u8 connector_number_to_id(u8 connector_number, u8 external);
void check_expander_phy_status(u32 index, u8 phy);
void print_drive_error(physical_request* r);
u32 PAL_API_SetAccelAccess(u32 index, u32 enable);  // 1: nothing to switch on this controller

void print_device_number(u32 index);

struct drive_pal_ops {
  void (*handle_device_hot_plug)(u32 index);
  void (*handle_device_hot_removal)(u32 index, u8 path);
  void (*handle_device_path_hot_removal)(pal_evt* e);
  void (*handle_device_bae)(pal_evt* e);
  u8 (*is_device_raid_mode)(u32 index);
  u8 (*connector_number_to_id)(u8 connector_number, u8 external);
  void (*check_expander_phy_status)(u32 index, u8 phy);
  void (*print_device_number)(u32 index);
};
extern drive_pal_ops drive_pal;

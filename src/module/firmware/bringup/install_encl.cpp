// The enclosure layer's built entry points into the tables of the floors below.
#include <cstring>

#include "firmware/board/sensor.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/encl/backup_layer.h"
#include "firmware/encl/box_console.h"
#include "firmware/encl/box_numbers.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/runtime/rtos.h"
#include "firmware/encl/ses_discover.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/encl/managed_cable.h"
#include "firmware/encl/sensors.h"
#include "firmware/hal/green_backup.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "interface/byteorder.h"

namespace {

s32 backplane_read(u32 handle, u32 offset, u32 length, u8* buffer) {
  return static_cast<s32>(i2c_backplane_read_device(handle, offset, length, buffer));
}
s32 backplane_write(u32 handle, u32 offset, u32 length, const u8* buffer) {
  return static_cast<s32>(i2c_backplane_write_device(handle, offset, length, buffer));
}
// The carrier handle of a bay of a carrier cage (BP_NO_HANDLE: none there).
u32 carrier_of_bay(u32 box, u32 bay) {
  if (box >= BP_SIGNAL_GROUPS || sas_enclosure[box].protocol != BOX_PROTOCOL_I2C_CARRIERS)
    return BP_NO_HANDLE;
  return i2c_box_index_bay_to_handle(box, bay);
}
u32 get_tray_data_box_bay(u32 box, u32 bay, u8* buffer, u32 offset, u32 length) {
  const u32 h = carrier_of_bay(box, bay);
  return h == BP_NO_HANDLE ? 0 : get_tray_data_i2c(h, buffer, offset, length);
}
u32 put_tray_data_box_bay(u32 box, u32 bay, const u8* buffer, u32 offset, u32 length) {
  const u32 h = carrier_of_bay(box, bay);
  return h == BP_NO_HANDLE ? 0 : put_tray_data_i2c(h, buffer, offset, length);
}
bool pic_registers(u32 group, u8* registers, u32 count) {
  return group < BP_SIGNAL_GROUPS &&
         get_brisq_pic_registers(I2C_BP_PIC_FIRST + group, registers, count) == 1;
}

}  // namespace

void install_encl() {
  encl_pal.ses_page_length = ses_page_length;
  encl_pal.ses_received_diags_page = ses_received_diags_page;
  encl_pal.ses_element_count = ses_element_count;
  encl_pal.ses_element_status = ses_element_status;
  encl_pal.ses_element_control = ses_element_control;
  encl_backup.init_green_backup_layer = init_green_backup_layer;
  encl_backup.backup_power_start = backup_power_start;
  encl_backup.gb_is_cache_pic = gb_is_cache_pic;
  encl_backup.gb_set_pic_brn_bit = gb_set_pic_brn_bit;
  encl_backup.gb_hw_error = [] { return gb_hw_error() != 0; };
  encl_backup.gb_pic_in_bootloader = [] { return gb_pic_in_bootloader() != 0; };
  encl_backup.gb_clear_backup_error_flag = gb_clear_backup_error_flag;
  encl_backup.gb_backup_error = [] { return gb_backup_error() != 0; };
  encl_backup.gb_restore_error = [] { return gb_restore_error() != 0; };
  encl_backup.gb_verify_pic_loaded_image = [] { return gb_verify_pic_loaded_image() != 0; };
  encl_backup.gb_validate_pic_flash_fw = [](u32 skip) {
    return gb_validate_pic_flash_fw(skip != 0 ? 1 : 0) != 0;
  };
  encl_backup.gb_program_pic = [](u32 forced) { return gb_program_pic(forced != 0 ? 1 : 0); };
  encl_backup.get_battery_type = get_battery_type;
  encl_backup.gb_get_status = gb_get_status;
  encl_backup.gb_set_preservation = gb_set_preservation;
  encl_backup.gb_start_cleanup = gb_start_cleanup;
  encl_backup.gb_backup_power_source_present = gb_backup_power_source_present;
  encl_backup.gb_backup_power_source_charged = gb_backup_power_source_charged;
  encl_backup.gb_charge_error = gb_charge_error;
  encl_backup.gb_get_disabled_flag = gb_get_disabled_flag;
  encl_backup.gb_erase_needed = gb_erase_needed;
  encl_backup.gb_erase_started = gb_erase_started;
  encl_backup.gb_previous_backup_error = gb_previous_backup_error;
  encl_backup.gb_previous_restore_error = gb_previous_restore_error;
  encl_backup.gb_data_preservation_event_detected = gb_data_preservation_event_detected;
  encl_backup.gb_clear_brnout_restore_flag = gb_clear_brnout_restore_flag;
  encl_backup.gb_clear_error_flash_mem_present = gb_clear_error_flash_mem_present;
  encl_backup.gb_clear_pic_preserve_bits = gb_clear_pic_preserve_bits;
  encl_backup.gb_erase_flash_and_enable_preservation = gb_erase_flash_and_enable_preservation;
  encl_backup.gb_set_hw_error_flag = gb_set_hw_error_flag;
  encl_backup.gb_get_major_fw_revision = gb_get_major_fw_revision;
  encl_backup.gb_set_backup_error_flag = gb_set_backup_error_flag;
  encl_backup.gb_set_restore_error_flag = gb_set_restore_error_flag;
  encl_backup.gb_set_charge_error_flag = gb_set_charge_error_flag;
  bkgnd_peers.gb_is_embedded = [] { return gb_is_embedded() ? 1u : 0u; };
  cli_peers.gb_set_preservation = gb_set_preservation;
  cli_peers.gb_start_flash_erase = gb_start_flash_erase;
  cli_peers.gb_battery_status = gb_battery_status;
  cli_peers.show_box_info_all = show_box_info_all;
  // The console's words of the flash status record: flags A, restore time, flags B, and the
  // erase, backup and restore statuses.
  cli_peers.gb_get_flash_status = [](u32 out[6]) {
    u8 record[GB_FLASH_STATUS_SIZE] = {};
    const u32 r = gb_get_flash_status(record);
    if (r == 0 && out) {
      out[0] = zbytes::le32(record);
      out[1] = zbytes::le32(record + 4);
      out[2] = zbytes::le32(record + 12);
      out[3] = record[8];
      out[4] = record[9];
      out[5] = record[10];
    }
    return r;
  };
  encl_pal.get_i2c_backplane_addr_from_handle = get_i2c_backplane_addr_from_handle;
  encl_pal.get_i2c_handle_bp_nvram_by_group = get_i2c_handle_bp_nvram_by_group;
  encl_pal.i2c_backplane_read_device = backplane_read;
  encl_pal.get_i2c_backplane_name = get_i2c_backplane_name;
  encl_pal.i2c_backplane_write_device = backplane_write;
  encl_pal.get_brisq_pic_registers = pic_registers;
  encl_pal.brisq_backplane_pic_flash = [](u32 group, const u8* image, u32 length) {
    return group < BP_SIGNAL_GROUPS &&
           brisq_backplane_pic_flash(I2C_BP_PIC_FIRST + group, image, length, 1) == 1;
  };
  encl_pal.online_dovetail_carrier_flash = [](u32 drive, const u8* image, u32 length) {
    return online_dovetail_carrier_flash(drive, image, length) == 1;
  };
  encl_pal.get_dovetail_carrier_registers = get_dovetail_carrier_registers;
  encl_pal.get_tray_data = get_tray_data;
  encl_pal.put_tray_data = put_tray_data;
  encl_pal.dovetail_carrier_write_protect = dovetail_carrier_write_protect;
  encl_pal.get_brisq_oneshot_val = get_brisq_oneshot_val;
  encl_pal.backplane_group_bus = [](u32 group) -> u8 {
    return group < BP_SIGNAL_GROUPS ? i2c_backplane_i2c_bus[group] : BP_NO_HANDLE;
  };
  encl_pal.brisq_set_led_state = brisq_set_led_state;
  encl_pal.i2c_reset_all_da_devices = i2c_reset_all_da_devices;
  encl_pal.dovetail_carrier_authentic = [](u32 drive) {
    return drive < DRIVE_PARAMS_COUNT &&
           drive_params[drive].authentic_qx_dovetail_carrier == DT_AUTHENTIC;
  };
  encl_pal.test_write_led_control = test_write_led_control;
  static_assert(sizeof(dt_auth_values) == CARRIER_AUTH_VALUES_SIZE);
  encl_pal.generate_authentication_response = [](u32 drive, u8* values) {
    if (!values) return;
    dt_auth_values v{};
    std::memcpy(&v, values, sizeof v);
    generate_authentication_response(drive, &v);
    std::memcpy(values, &v, sizeof v);
  };
  encl_pal.dt_check_exp_authentication = dt_check_exp_authentication;
  encl_pal.dt_reset_all_exp_devices = dt_reset_all_exp_devices;
  encl_pal.get_tray_data_box_bay = get_tray_data_box_bay;
  encl_pal.put_tray_data_box_bay = put_tray_data_box_bay;
  encl_pal.dovetail_carrier_write_protect_box_bay = dovetail_carrier_write_protect_box_bay;
  encl_pal.managed_cable_read_device = managed_cable_read_device;
  encl_pal.managed_cable_write_device = managed_cable_write_device;
  encl_pal.managed_cable_cpld_map = managed_cable_qx_cpld_read_register_map;
  encl_pal.managed_cable_cpld_toggle = managed_cable_qx_cpld_toggle_register;
  encl_pal.managed_cable_interrupt_line = managed_cable_interrupt_line;
  encl_pal.managed_cable_valid_connector = check_valid_cable_index;
  encl_pal.managed_cable_reset_and_reread = managed_cable_reset_and_reread;
  encl_pal.managed_cable_description_of = fill_bmic_sense_subsystem_info_cable_data;
  encl_drive.managed_cable_type = managed_cable_type;
  cli_peers.managed_cable_cmd = cli_managed_cable_cmd;
  encl_drive.display_managed_cable_info = display_managed_cable_info;
  encl_drive.initialize_sas_enclosures = initialize_sas_enclosures;
  encl_drive.GetExpanderDiscoverParams = GetExpanderDiscoverParams;
  encl_drive.display_da_backplane_info = display_da_backplane_info;
  encl_drive.i2c_led_set = i2c_led_set;
  encl_drive.i2c_bay_led_write = i2c_bay_led_write;
  encl_drive.isI2Cbackplane = isI2Cbackplane;
  encl_drive.i2c_update_enclosure_drive_presentmap = i2c_update_enclosure_drive_presentmap;
  encl_drive.save_dovetail_carrier_tray_data = save_dovetail_carrier_tray_data;
  encl_drive.save_dttd_all_drives = save_dttd_all_drives;
  encl_drive.get_io_module_index_of_exp = get_io_module_index_of_exp;
  encl_drive.get_box_number_for_device = get_box_number_for_device;
  encl_drive.is_switch_exp_upstream = is_switch_exp_upstream;
  encl_drive.SAS_cabling_is_valid = SAS_cabling_is_valid;
  encl_pal.get_switch_connector_name = get_switch_connector_name;
  encl_drive.ses_led_set = ses_led_set;
  encl_drive.ses_blink_led_set = ses_blink_led_set;
  encl_drive.ses_led_commit_all = ses_led_commit_all;
  encl_drive.box_drive = ses_box_drive;
  encl_drive.sep_mode = ses_sep_mode;
  encl_drive.ses_handle_sep_enclosure_hotplug = ses_handle_sep_enclosure_hotplug;
  encl_drive.ses_get_psoc_firmware_versions = ses_get_psoc_firmware_versions;
  encl_drive.box_link_rate = box_link_rate;
  encl_drive.Send_Timestamp_to_Enclosure = Send_Timestamp_to_Enclosure;
  bkgnd_peers.Send_Timestamp_to_All_Enclosures = Send_Timestamp_to_All_Enclosures;
  bkgnd_peers.send_timestamp_to_all_enclosures_every_24hr =
      send_timestamp_to_all_enclosures_every_24hr;
  encl_pal.ses_update_enclosure_drive_presentmap = ses_update_enclosure_drive_presentmap;
  bkgnd_peers.update_box_cabling_status = update_box_cabling_status;
  encl_read_platform_table = read_embedded_platform_table;
  bkgnd_peers.enclosure_alarm_pass = encl_background_pass;
  bkgnd_peers.sep_fatal_cmd_errors = [](u32 box, u32 module) -> u32 {
    if (box >= SES_BOXES || module >= 2) return 1;
    mrv_guard lock;
    return ses_boxes[box].module[module].fatal_cmd_errors;
  };
  bkgnd_peers.sep_fatal_cmd_error = [](u32 box, u32 module) {
    if (box >= SES_BOXES || module >= 2) return;
    mrv_guard lock;
    u8& n = ses_boxes[box].module[module].fatal_cmd_errors;
    if (n < 255) ++n;
  };

  encl_sensor.sensor_register_init = sensor_register_init;
  encl_sensor.sensor_register = sensor_register;
  encl_sensor.show_sensor_board_config_info = show_sensor_board_config_info;
  encl_sensor.sensor_lookup = sensor_lookup;
  encl_sensor.sensor_maximum = sensor_maximum_of;
  encl_sensor.sensor_last_reading = sensor_last_reading_of;
  encl_sensor.sensor_caution_threshold = sensor_caution_threshold_of;
  encl_sensor.sensor_index_is_valid = sensor_index_is_valid;
  encl_sensor.sensor_name = sensor_name;
  encl_sensor.sensor_loc = sensor_loc;
  encl_sensor.sensor_loc_vrkd = sensor_loc_vrkd;
  encl_sensor.sensor_class = sensor_class;
  encl_sensor.sensor_read_fail_count = sensor_read_fail_count;
  encl_sensor.sensor_set_read_fail_count = sensor_set_read_fail_count;
  encl_sensor.sensor_read = sensor_read;
  encl_sensor.sensor_override = sensor_override;
  encl_sensor.sensor_count = sensor_count;
  encl_sensor.sensor_flags = sensor_flags;
  encl_sensor.sensor_unit = sensor_unit;
  encl_sensor.sensor_threshold = sensor_threshold;
  encl_sensor.sensor_lookup_vrkd = sensor_lookup_vrkd;
  encl_sensor.sensor_error_type = sensor_error_type;
}

// The enclosure layer's built entry points into the tables of the floors below.
#include "firmware/bkgnd/bkgnd_peers.h"
#include "firmware/bringup/install_tables.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/encl/encl_boxes.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/encl_services.h"

namespace {

s32 backplane_read(u32 handle, u32 offset, u32 length, u8* buffer) {
  return static_cast<s32>(i2c_backplane_read_device(handle, offset, length, buffer));
}
s32 backplane_write(u32 handle, u32 offset, u32 length, const u8* buffer) {
  return static_cast<s32>(i2c_backplane_write_device(handle, offset, length, buffer));
}
bool pic_registers(u32 group, u8* registers, u32 count) {
  return group < BP_SIGNAL_GROUPS &&
         get_brisq_pic_registers(I2C_BP_PIC_FIRST + group, registers, count) == 1;
}

}  // namespace

void install_encl() {
  encl_pal.ses_page_length = ses_page_length;
  encl_pal.ses_received_diags_page = ses_received_diags_page;
  encl_pal.get_i2c_backplane_addr_from_handle = get_i2c_backplane_addr_from_handle;
  encl_pal.get_i2c_handle_bp_nvram_by_group = get_i2c_handle_bp_nvram_by_group;
  encl_pal.i2c_backplane_read_device = backplane_read;
  encl_pal.i2c_backplane_write_device = backplane_write;
  encl_pal.get_brisq_pic_registers = pic_registers;
  encl_drive.initialize_sas_enclosures = initialize_sas_enclosures;
  encl_drive.display_da_backplane_info = display_da_backplane_info;
  encl_drive.i2c_led_set = i2c_led_set;
  encl_drive.isI2Cbackplane = isI2Cbackplane;
  encl_drive.i2c_update_enclosure_drive_presentmap = i2c_update_enclosure_drive_presentmap;
  encl_drive.save_dovetail_carrier_tray_data = save_dovetail_carrier_tray_data;
  encl_drive.save_dttd_all_drives = save_dttd_all_drives;
  encl_read_platform_table = read_embedded_platform_table;
  bkgnd_peers.enclosure_alarm_pass = encl_background_pass;
}

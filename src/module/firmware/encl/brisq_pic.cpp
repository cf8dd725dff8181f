// The backplane PIC of protocol-5 cages: registers, cage set-up, presence updates, LEDs, the
// activity one-shot and the dead-drive check.
#include <cstring>

#include "firmware/drive/drive_leds.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/bounded_reader.h"
#include "firmware/runtime/print.h"

namespace {

constexpr u8 MAX_BOX_NUMBER = 8;

bool pic_handle(u32 h) { return h >= I2C_BP_PIC_FIRST && h < I2C_BP_HANDLES; }
bool direct_attached(u32 drive) { return drive < PALMGR.MaxDirectAttachDevices && drive < 32; }

}  // namespace

u32 get_brisq_pic_registers(u32 handle, u8* buffer, u32 size) {
  const char* name = "get_brisq_pic_registers";
  if (!buffer) {
    sob_error("%s registers pointer == NULL\n", name);
    return 0;
  }
  if (!pic_handle(handle)) {
    sob_error("%s: bad handle.. handle = %u\n", name, handle);
    return 0;
  }
  if (size < 1 || size > BQ_REGISTERS) {
    sob_error("%s: bad size input.. size = %d\n", name, static_cast<int>(size));
    return 0;
  }
  // The image is always read whole from register 0; the caller gets its first `size` bytes.
  u8 image[BQ_REGISTERS] = {};
  if (i2c_backplane_read_device(handle, 0, BQ_REGISTERS, image) != BQ_REGISTERS) return 0;
  std::memcpy(buffer, image, size);
  return 1;
}

u32 box_supports_brisq(u32 box) {
  if (box > 15) return 0;
  return sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_BACKPLANE ? 1 : 0;
}

u32 get_brisq_pic_count(u32 box) { return box_supports_brisq(box); }

u32 get_brisq_oneshot_val(u32 drive) {
  if (drive > 31 || !direct_attached(drive)) return 0;
  const u32 h = drive_params[drive].i2c_device_id;
  if (!pic_handle(h)) return 0;
  u8 v = 0;
  if (i2c_backplane_read_device(h, BQ_REG_ONESHOT, 1, &v) != 1) return 0;
  return (v >> (drive % 4)) & 1;
}

void brisq_set_led_state(u32 drive, u8 led) {
  if (drive > 31) return;
  const drive_parms& dp = drive_params[drive];
  if (dp.init_failure_reason == FAILURE_REASON_SUPPRESSED) led = 0;
  if (!direct_attached(drive) || !pic_handle(dp.i2c_device_id)) return;
  const u32 box = drive / I2C_BP_BAYS_PER_GROUP;
  if (box >= BP_SIGNAL_GROUPS) return;
  {
    // A flash on the host-command path changes the flag under the lock.
    const mrv_guard lock;
    if (sas_enclosure[box].brisq_pic_in_bootloader) return;
  }
  if (i2c_backplane_write_device(dp.i2c_device_id, BQ_REG_LED + drive % 4, 1, &led) != 1)
    sob_alert("attempt to set led state (0x%X) for D%03u failed\n", led, drive);
}

void brisq_check_for_new_dead_drive(u32 drive) {
  if (drive > 15 || !direct_attached(drive)) return;
  drive_parms& dp = drive_params[drive];
  if (dp.init_failure_reason != TRAY_REASON_NO_LINK) return;
  u8 v = 0;
  const u32 h = I2C_BP_PIC_FIRST + drive / I2C_BP_BAYS_PER_GROUP;
  if (i2c_backplane_read_device(h, BQ_REG_LED + drive % 4, 1, &v) == 1) dp.drive_installed = 0;
}

void init_brisq_bkpl_enclosure(u32 first, u32 group, u32 box) {
  if (box > 15 || first >= PALMGR.MaxDirectAttachDevices || group > 3) return;
  const char* name = "init_brisq_bkpl_enclosure";
  const u32 handle = I2C_BP_PIC_FIRST + group;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  u8 regs[BQ_REGISTERS] = {};
  const bool read = get_brisq_pic_registers(handle, regs, BQ_REGISTERS) == 1;
  u8 number = 0;
  if (read) {
    bounded_reader r(regs, sizeof regs);
    if (r.u8_at(BQ_REG_STATUS) & 1) {
      b.brisq_pic_in_bootloader = 1;
      sob_alert("%s: PIC in Bootloader for box_index = %d internal_sig_grp_index = %d\n", name,
                static_cast<int>(box), static_cast<int>(group));
    }
    b.present = 1;
    b.brisq_pic_application_firmware_version = r.u8_at(BQ_REG_APP_FW);
    b.brisq_pic_bootloader_firmware_version = r.u8_at(BQ_REG_BOOT_FW);
    b.brisq_pic_type = r.u8_at(BQ_REG_TYPE);
    r.copy(BQ_REG_ID, BQ_ID_SIZE, b.brisq_pic_product_string);
    b.brisq_pic_product_string[BQ_ID_SIZE - 1] = 0;
    number = r.u8_at(BQ_REG_BOX);
    if (number == 0 || number > MAX_BOX_NUMBER) {
      if (!b.brisq_pic_in_bootloader)
        sob_alert("Backplane PIC for box index %d reports an invalid box number of %d\n",
                  static_cast<int>(box), number);
      number = 0;
    }
  } else {
    sob_alert("%s: PIC not responing for box_index = %d internal_sig_grp_index = %d\n", name,
              static_cast<int>(box), static_cast<int>(group));
  }
  b.box_on_port = number;
  const bp_data_cache_entry& e = bp_data_cache[group];
  for (u32 j = 0; j < b.bay_count && first + j < 32; ++j) {
    const u32 d = first + j;
    drive_parms& dp = drive_params[d];
    dp.i2c_device_id = I2C_BP_NO_DEVICE;
    clear_carrier_fields(dp);
    dp.i2c_drive_bp_id = 0;
    dp.box_index = static_cast<u8>(box);
    dp.phys_bay_in_box = i2c_pic_bay_number(d);
    dp.i2c_box_number = number;
    if (dp.drive_present) {
      dp.drive_installed = 1;
      b.drive_present_map |= 1ull << j;
    }
    if (read) {
      dp.i2c_device_id = static_cast<u8>(handle);
      if (regs[BQ_REG_INSTALL] & (1u << j)) b.drive_installed_map |= 1ull << j;
    }
    if (dp.phys_bay_in_box == 0) dp.i2c_device_id = I2C_BP_NO_DEVICE;
    if (e.valid) dp.i2c_drive_bp_id = static_cast<u16>(e.nvram[BPN_ID] | e.nvram[BPN_ID + 1] << 8);
  }
}

void brisq_update_enclosure_drive_presentmap(u32 drive, u32 event) {
  if (drive >= PALMGR.MaxDirectAttachDevices || drive >= 32) {
    sob_error("%s: %3u >= %3u\n", __func__, drive, PALMGR.MaxDirectAttachDevices);
    return;
  }
  mrv_drop_scope unlocked;
  const u64 mask = 1ull << (drive % 4);
  const u32 group = drive / I2C_BP_BAYS_PER_GROUP;
  drive_parms& dp = drive_params[drive];
  if (event == ENCL_DRIVE_INSERTED) {
    dp.phys_bay_in_box = 0;
    dp.i2c_device_id = I2C_BP_NO_DEVICE;
    clear_carrier_fields(dp);
    if (group >= BP_SIGNAL_GROUPS || bp_data_cache[group].handle == BP_NO_HANDLE) {
      sob_alert("%s: No Backplane NVRAM found on I2C for signal group %u\n", __func__, group);
    } else {
      dp.phys_bay_in_box = i2c_pic_bay_number(drive);
      dp.box_index = static_cast<u8>(group);
      dp.drive_installed = 1;
      sas_enclosure[group].drive_present_map |= mask;
      sas_enclosure[group].drive_installed_map |= mask;
      dp.i2c_device_id = static_cast<u8>(I2C_BP_PIC_FIRST + group);
    }
    update_drive_leds(DRIVE_LEDS_ALL);
  } else if (event == ENCL_DRIVE_REMOVED) {
    if (dp.phys_bay_in_box && dp.box_index < BP_SIGNAL_GROUPS) {
      sas_enclosure[dp.box_index].drive_present_map &= ~mask;
      sas_enclosure[dp.box_index].drive_installed_map &= ~mask;
    }
    dp.i2c_device_id = I2C_BP_NO_DEVICE;
    dp.drive_installed = 0;
    clear_carrier_fields(dp);
  }
}

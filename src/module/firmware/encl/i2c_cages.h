// The drive cages on the board's internal signal groups, managed over I2C: the handle table, the
// backplane NVRAM cache, discovery, the four direct-attach box records, bay numbering, the
// install polling and the LED and presence dispatch (i2c_backplane.cpp); the carriers of
// protocol-4 cages with their authentication (dt_carrier.cpp) and their tray data
// (dt_tray_data.cpp); the backplane PIC of protocol-5 cages (brisq_pic.cpp).
//
// Handles are rows of the layer's own copy of the HAL's cage device list (hal/i2c_backplane.h):
// 0..7 the NVRAMs, 8 + 8 g + s the carrier in slot s of group g, 40 + g the PIC of group g.
//
// Concurrency: callers are firmware threads (PARSE, BKGND, PAL_EVENT, ERROR, host commands); the
// HAL serialises the buses; every transfer drops the global interrupt lock around itself.
#pragma once

#include "firmware/hal/hal_i2c_device.h"
#include "firmware/pal/encl_services.h"
#include "kernel/types.h"

inline constexpr u32 I2C_BP_HANDLES = 44;
inline constexpr u32 I2C_BP_CARRIER_FIRST = 8;
inline constexpr u32 I2C_BP_PIC_FIRST = 40;
inline constexpr u32 I2C_BP_BAD_HANDLE = 0xFFFFFFFF;
inline constexpr u8 I2C_BP_NO_DEVICE = 255;
inline constexpr u32 I2C_BP_BAYS_PER_GROUP = 4;
inline constexpr u16 I2C_BOX_PSEUDO_SEP = 28;
inline constexpr u32 I2C_CAGE_BUS_RESET_MS = 500;
inline constexpr u32 I2C_CAGE_BUS_RESET_SETTLE_TICKS = 400;
// A drive failure reason under which carrier and PIC failures are not reported.
inline constexpr u8 FAILURE_REASON_SUPPRESSED = 0x14;

// Backplane NVRAM layout.
inline constexpr u32 BPN_ID = 2;
inline constexpr u32 BPN_BAYS_PRIMARY = 5;
inline constexpr u32 BPN_BAYS_ALTERNATE = 6;
inline constexpr u32 BPN_NAME = 8;
inline constexpr u32 BPN_NAME_SIZE = 20;
inline constexpr u32 BPN_SAS_SPEED = 29;
inline constexpr u32 BPN_TYPE = 33;
inline constexpr u32 BPN_PORTS = 34;
inline constexpr u32 BPN_PORT_SIZE = 6;
inline constexpr u8 BP_TYPE_LEGACY = 0;
inline constexpr u8 BP_TYPE_CARRIERS = 1;
inline constexpr u8 BP_TYPE_PIC = 2;

// The LED byte of a bay (carrier control register 3, PIC bay LED registers).
inline constexpr u8 BAY_LED_FAULT = 0x01;
inline constexpr u8 BAY_LED_PREDICTIVE = 0x02;
inline constexpr u8 BAY_LED_LOCATE = 0x08;
inline constexpr u8 BAY_LED_ONLINE = 0x10;
inline constexpr u8 BAY_LED_DO_NOT_REMOVE = 0x20;
inline constexpr u8 BAY_LED_REBUILD = 0x40;

// Carrier authentication values and results.
inline constexpr u32 DT_AUTH_BYTES = 16;
struct dt_auth_values {
  u8 key_index;
  u8 challenge[DT_AUTH_BYTES];
  u8 response[DT_AUTH_BYTES];
};
inline constexpr u8 DT_NO_CARRIER = 0;
inline constexpr u8 DT_AUTHENTIC = 1;
inline constexpr u8 DT_NOT_CHECKED = 2;  // also: the exchange failed
inline constexpr u8 DT_REJECTED = 255;

// Carrier registers.
inline constexpr u32 DT_REGISTERS = 16;
inline constexpr u8 DT_REG_ADDRESS = 0;
inline constexpr u8 DT_REG_TYPE = 1;
inline constexpr u8 DT_REG_FW = 2;
inline constexpr u8 DT_REG_CONTROL1 = 3;
inline constexpr u8 DT_REG_CONTROL2 = 4;
inline constexpr u8 DT_REG_STATUS = 6;
inline constexpr u8 DT_REG_PAGE = 7;
inline constexpr u8 DT_REG_STRAPS = 8;
inline constexpr u8 DT_REG_BOX = 9;
inline constexpr u8 DT_REG_WRITE_PROTECT = 11;
inline constexpr u8 DT_REG_BOOT_FW = 12;
inline constexpr u8 DT_REG_CHALLENGE = 16;
inline constexpr u8 DT_REG_RESPONSE = 32;
inline constexpr u32 DT_TRAY_WINDOW = 128;

// Backplane PIC registers.
inline constexpr u32 BQ_REGISTERS = 48;
inline constexpr u8 BQ_REG_APP_FW = 0;
inline constexpr u8 BQ_REG_BOOT_FW = 1;
inline constexpr u8 BQ_REG_TYPE = 2;
inline constexpr u8 BQ_REG_STATUS = 3;
inline constexpr u8 BQ_REG_BOX = 6;
inline constexpr u8 BQ_REG_INSTALL = 8;
inline constexpr u8 BQ_REG_ONESHOT = 9;
inline constexpr u8 BQ_REG_ID = 16;
inline constexpr u32 BQ_ID_SIZE = 16;
inline constexpr u8 BQ_REG_LED = 40;

// Tray-data record.
inline constexpr u32 DT_TRAY_DATA_SIZE = 250;
inline constexpr u32 DT_TRAY_EEPROM_SIZE = 256;  // the carrier's tray-data EEPROM
inline constexpr u8 TRAY_IDENTITY = 0xEB;
inline constexpr u8 TRAY_EVENT = 0xEC;
inline constexpr u8 TRAY_EVENT_HBA = 0xED;
inline constexpr u32 TRAY_SAVE_FAILURE = 1;
inline constexpr u32 TRAY_SAVE_PREDICTIVE = 2;
inline constexpr u32 TRAY_SAVE_IDENTITY = 4;
inline constexpr u8 TRAY_REASON_NO_LINK = 0x43;

// ---- state ---------------------------------------------------------------------------------
extern u8 i2c_backplane_i2c_bus[BP_SIGNAL_GROUPS];  // 255: group absent
extern u32 da_install_transition_time[32];
extern dt_auth_values authentication_data;
// The cage handle table (bus bytes written at set-up).
extern nv_device_params i2c_backplane_rows[I2C_BP_HANDLES];
// Who reads the embedded platform table of the carriers' authentication values (bring-up
// installs the NVRAM layer's reader); its result is negative when the table cannot be read.
extern s32 (*encl_read_platform_table)(u8* buffer, u32 size, u8 id);
// Who moves a cage device's bytes once the handle, offset and length are checked against the
// device: null (the default) sends them over the HAL's I2C; a bench sets it to answer the
// devices from memory. One of `in` (a read) and `out` (a write) is set; answers the bytes moved.
extern u32 (*i2c_backplane_device_io)(u32 handle, u32 offset, u32 length, u8* in, const u8* out);
// Clears the layer's state (tests run every start-up in one process).
void i2c_cages_reset();

// ---- backplanes -------------------------------------------------------------------------------
u32 i2c_backplane_read_device(u32 handle, u32 offset, u32 length, u8* buffer);
u32 i2c_backplane_write_device(u32 handle, u32 offset, u32 length, const u8* buffer);
u32 validate_i2c_backplane_handle(u32 handle);
u8 get_i2c_backplane_addr_from_handle(u32 handle);
u32 find_backplane_on_group(u32 group);
u32 get_i2c_handle_bp_nvram_by_group(u32 group);
u16 get_i2c_backplane_id(u32 group);
void get_i2c_backplane_name(u32 group, char* buffer, u32 length);
u32 get_i2c_bay_count();
u32 test_i2c_bay_present(u32 drive);
bool isI2Cbackplane();
void i2c_backplane_init();
void discover_sas_backplanes(u8* no_bp_map, u8* map_6g, u8* map_12g);
void init_i2c_enclosure();
void i2c_reset_all_da_devices();
u8 get_i2c_bay_numbering(u32 handle);
u32 i2c_box_index_bay_to_handle(u32 box, u32 bay);
u8 i2c_pic_bay_number(u32 drive);
void i2c_check_drive_install_state(u32 box);
u8 i2c_led_byte(u32 drive);
void i2c_led_set(u32 drive);
void i2c_update_enclosure_drive_presentmap(u32 drive, u32 event);
void display_da_backplane_info();
u8 hatoh(const char* text);

// ---- carriers --------------------------------------------------------------------------------
struct drive_parms;
// A drive record's carrier fields back to "no carrier".
void clear_carrier_fields(drive_parms& dp);
u32 get_dovetail_carrier_registers_i2c(u32 handle, u8* buffer);
u32 get_dovetail_carrier_registers(u32 drive, u8* buffer);
u32 dovetail_carrier_write_protect_i2c(u32 handle, u8 value);
u32 dovetail_carrier_write_protect(u32 drive, u8 value);
u32 dovetail_carrier_write_protect_box_bay(u32 box, u32 bay, u8 value);
u32 dovetail_carrier_set_led_state(u32 drive, u8 led);
// Carriers behind an enclosure processor. The processor that serves the carriers of a box: the
// active one of a present SES box when its INQUIRY data (byte 54 bit 2) says it reaches them;
// DRIVE_PARAMS_COUNT when none.
u32 dt_carrier_sep(u32 box);
u32 get_dovetail_carrier_registers_exp(u32 box, u32 bay, u8* buffer);
u32 dovetail_carrier_write_protect_exp(u32 sep, u32 bay, u8 value);
// Tray data through the processor (bay as the box counts it): the command status (above 2:
// failed; a transfer that would leave the EEPROM is refused before anything is sent).
u8 dt_sep_get_tray(u32 sep, u32 bay, u32 offset, u32 length, u8* buffer);
u8 dt_sep_put_tray(u32 sep, u32 bay, u32 offset, u32 length, const u8* buffer);
// A bay's LED byte as given, on the cage's PIC or the drive's carrier.
void i2c_bay_led_write(u32 drive, u8 led);
u8 authenticate_dovetail_carrier(u32 handle, const dt_auth_values* values, u32 verbosity);
// The carriers' response to the challenge and key index of `values`, put in its response bytes
// (left equal to the challenge when no carrier answered): the carrier of `drive` over I2C when
// the drive is direct-attached and present, else the first processor serving carriers whose
// answer is for these values. The values are sent to every such processor either way.
void generate_authentication_response(u32 drive, dt_auth_values* values);
// The check-authentication command to every processor serving carriers: the number that failed
// it, with their device indexes in `failed` (as many as `capacity` holds).
u32 dt_check_exp_authentication(u32* failed, u32 capacity);
// The reset-carriers command to every processor serving carriers, then the carriers' restart
// time when any was sent: the number of processors that failed it.
u32 dt_reset_all_exp_devices();
u8 get_dt_box_number(const u8* registers, u32 bay);
void dt_check_for_new_dead_drive(u32 drive);
void init_dt_enclosure(u32 first, u32 group, u32 box);
void dt_update_enclosure_drive_presentmap(u32 drive, u32 event);
u32 test_write_led_control(u32 drive, u32 code);
// Carrier firmware (cage_flash.cpp): 1 when the status register's bootloader bit equals `mode`
// (three reads); the flash of the carrier at `handle` from `length` bytes of image (null: the
// ROM layout's carrier image for a type-1 carrier), 1 = flashed, not needed or not applicable;
// the flash of a drive's authentic carrier without force, its versions read again after it.
u32 dovetail_carrier_i2c_check_mode(u32 handle, u32 mode);
u32 dovetail_carrier_flash(u32 handle, const u8* image, u32 length, u32 force);
u32 online_dovetail_carrier_flash(u32 drive, const u8* image, u32 length);

// ---- tray data -------------------------------------------------------------------------------
u32 get_tray_data(u32 drive, u8* buffer, u32 offset, u32 length);
u32 put_tray_data(u32 drive, const u8* buffer, u32 offset, u32 length);
u32 get_tray_data_i2c(u32 handle, u8* buffer, u32 offset, u32 length);
u32 put_tray_data_i2c(u32 handle, const u8* buffer, u32 offset, u32 length);
// 1 when the whole length moved.
u32 get_tray_data_exp(u32 sep, u32 bay, u8* buffer, u32 offset, u32 length);
u32 put_tray_data_exp(u32 sep, u32 bay, const u8* buffer, u32 offset, u32 length);
// The enclosure processor's own log record for a bay (its first byte the record's type): 1 when
// all 32 bytes came with GOOD status, else 0 and the record zeroed.
inline constexpr u32 DT_ENCL_LOG_RECORD = 32;
u32 get_logging_data_exp(u8 (&record)[DT_ENCL_LOG_RECORD], u32 bay, u32 sep);
u32 get_tray_data_box_bay(u32 box, u32 bay, u8* buffer, u32 length);
u32 put_tray_data_box_bay(u32 box, u32 bay, const u8* buffer, u32 length);
// A bay of an SES box that senses a drive never linked: its failure record (reason 0x43).
void save_dt_tray_data_inst_not_found(u32 box, u32 bay);
u32 can_failure_data_be_overwritten(u8 reason);
void save_dovetail_carrier_tray_data(u32 drive, u32 reason, u32 type);
void save_dttd_all_drives();
void display_tray_data(u32 drive);

// ---- backplane PIC ---------------------------------------------------------------------------
u32 get_brisq_pic_registers(u32 handle, u8* buffer, u32 size);
u32 box_supports_brisq(u32 box);
u32 get_brisq_pic_count(u32 box);
u32 get_brisq_oneshot_val(u32 drive);
void brisq_set_led_state(u32 drive, u8 led);
void brisq_check_for_new_dead_drive(u32 drive);
void init_brisq_bkpl_enclosure(u32 first, u32 group, u32 box);
void brisq_update_enclosure_drive_presentmap(u32 drive, u32 event);
// The PIC's firmware from `length` bytes of image (cage_flash.cpp): 1 = flashed or already
// current (without force), 0 = failed.
u32 brisq_backplane_pic_flash(u32 handle, const u8* image, u32 length, u32 force);
// The records of a cage controller's image (a carrier's when `carrier` is set, else a backplane
// PIC's) checked as a flash checks them before the controller is touched; 1 when they would be
// sent. Pure: no register is read or written.
u32 cage_flash_check_image(const u8* image, u32 size, u32 carrier);

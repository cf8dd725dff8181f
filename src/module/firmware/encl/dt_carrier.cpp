// Drive carriers of protocol-4 cages: registers, authentication, cage set-up, presence updates,
// LEDs, write protection and the dead-drive check.
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/encl/encl_ses.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/bounded_reader.h"
#include "firmware/runtime/print.h"
#include "interface/ciss_codes.h"
#include "interface/os_services.h"

namespace {

constexpr u32 READ_ATTEMPTS = 3;
constexpr u32 ARRIVAL_READS = 6;
constexpr u32 ARRIVAL_RESET_AFTER = 3;
constexpr u32 SLOW_RESPONSE_TICKS = 400;
constexpr u32 RESPONSE_TICKS = 50;
constexpr u8 DEAD_DRIVE_LED = 0x01;

bool carrier_handle(u32 h) { return h >= I2C_BP_CARRIER_FIRST && h < I2C_BP_PIC_FIRST; }

bool read_reg(u32 handle, u8 reg, u8* v) { return i2c_backplane_read_device(handle, reg, 1, v) == 1; }
bool write_reg(u32 handle, u8 reg, u8 v) { return i2c_backplane_write_device(handle, reg, 1, &v) == 1; }

bool authentic(u32 drive) {
  return drive < 32 && drive_params[drive].authentic_qx_dovetail_carrier == DT_AUTHENTIC;
}

bool direct_attached(u32 drive) { return drive < PALMGR.MaxDirectAttachDevices && drive < 32; }

// The carrier commands through an enclosure processor: a 10-byte vendor CDB, 0x26 in and 0x27
// out, with the operation in byte 6 (bay in byte 2; tray offset or register in byte 3).
constexpr u8 SEP_PUT_TRAY = 0x20, SEP_GET_TRAY = 0x21, SEP_WRITE_REGISTER = 0x22,
             SEP_READ_REGISTERS = 0x23, SEP_SEND_AUTH = 0x30, SEP_CHECK_AUTH = 0x31,
             SEP_READ_AUTH = 0x32, SEP_RESET_CARRIERS = 0x24;
// The carriers behind the processors restart after a reset: the time given them to come back.
constexpr u32 SEP_CARRIER_RESET_TICKS = 400;
// The authentication values through the processor: challenge and key index out; challenge, key
// index and the carriers' response in.
constexpr u32 SEP_AUTH_SENT = DT_AUTH_BYTES + 1;
constexpr u32 SEP_AUTH_READ = SEP_AUTH_SENT + DT_AUTH_BYTES;
constexpr u32 SEP_AUTH_KEY_AT = DT_AUTH_BYTES;
constexpr u8 SEP_STATUS_LAST_GOOD = 2;  // a completion status above it is a failure
constexpr u32 CARRIER_BOXES = 16;
constexpr u8 SEP_STATUS_REFUSED = 4;
constexpr u32 SEP_INQUIRY_FLAGS = 54;
constexpr u8 SEP_INQUIRY_CARRIER_BIT = 1u << 2;

u8 carrier_command(u32 sep, u8 opcode, u8 operation, u32 bay, u8 at, u8 value, void* data,
                   u32 length) {
  if (sep >= DRIVE_PARAMS_COUNT || bay > 0xFF || length > 0xFFFF) return SEP_STATUS_REFUSED;
  u8 cdb[SES_VENDOR_CDB] = {opcode, 0, static_cast<u8>(bay), at, value, 0, operation,
                            static_cast<u8>(length >> 8), static_cast<u8>(length), 0};
  return ses_vendor_command(sep, cdb, data, length);
}

// A tray-data transfer stays inside the EEPROM.
bool tray_range(u32 offset, u32 length, const void* buffer) {
  return buffer && length != 0 && offset < DT_TRAY_EEPROM_SIZE &&
         length <= DT_TRAY_EEPROM_SIZE - offset;
}

// The bay of a drive in a box whose enclosure processor serves carriers, with that processor.
bool carrier_sep_of_drive(u32 drive, u32* sep, u32* bay) {
  if (drive >= 32 || direct_attached(drive)) return false;
  *sep = dt_carrier_sep(drive_params[drive].box_index);
  *bay = drive_params[drive].phys_bay_in_box;
  return *sep < DRIVE_PARAMS_COUNT;
}

// The carrier is authentic: its handle, box number (first one wins) and firmware fields.
void take_authentic(u32 drive, u32 handle, u32 box, u32 bay, bool* box_found) {
  drive_parms& dp = drive_params[drive];
  dp.i2c_device_id = static_cast<u8>(handle);
  u8 regs[DT_REGISTERS] = {};
  if (!get_dovetail_carrier_registers_i2c(handle, regs)) return;
  const u8 number = get_dt_box_number(regs, bay);
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!*box_found) {
    b.box_on_port = number;
    *box_found = true;
  } else if (number != b.box_on_port) {
    sob_alert("Box %u mismatch: Dovetail Carrier in bay %u reports %u\n", box, bay, number);
  }
  dp.dt_fw_version = regs[DT_REG_FW];
  dp.dt_bootloader_fw_version = regs[DT_REG_BOOT_FW];
  dp.carrier_type = regs[DT_REG_TYPE];
}

// One round of the response exchange with a carrier over I2C: the challenge written and read
// back, the keyword and key index, control 2 read, the wait, the response read. False (the line
// given) when any step failed.
bool response_round(u32 handle, const dt_auth_values& v, u8 firmware, u8 out[DT_AUTH_BYTES]) {
  for (u32 i = 0; i < DT_AUTH_BYTES; ++i) {
    if (!write_reg(handle, static_cast<u8>(DT_REG_CHALLENGE + i), v.challenge[i])) {
      sob_error("generate_authentication_response: error sending challenge value.\n");
      return false;
    }
  }
  u8 echo[DT_AUTH_BYTES] = {};
  if (i2c_backplane_read_device(handle, DT_REG_CHALLENGE, DT_AUTH_BYTES, echo) != DT_AUTH_BYTES) {
    sob_error("generate_authentication_response: error reading challenge values the second time\n");
    return false;
  }
  if (std::memcmp(echo, v.challenge, DT_AUTH_BYTES) != 0) {
    sob_error("generate_authentication_response: error validating challenge value.\n");
    return false;
  }
  bool sent = true;
  for (u8 k : encl_secrets.auth_keyword) sent = write_reg(handle, DT_REG_CONTROL2, k) && sent;
  sent = write_reg(handle, DT_REG_CONTROL2, v.key_index) && sent;
  if (!sent) {
    sob_error("generate_authentication_response: error sending key_index \n");
    return false;
  }
  u8 control2 = 0;
  bool read = false;
  for (u32 a = 0; a < READ_ATTEMPTS && !read; ++a) read = read_reg(handle, DT_REG_CONTROL2, &control2);
  if (!read) {
    sob_error("generate_authentication_response: error reading DT_CONTROL_REG_2.\n");
    return false;
  }
  OS_sleep(firmware <= 3 ? SLOW_RESPONSE_TICKS : RESPONSE_TICKS);
  if (i2c_backplane_read_device(handle, DT_REG_RESPONSE, DT_AUTH_BYTES, out) != DT_AUTH_BYTES) {
    sob_error("generate_authentication_response: error reading respone value.\n");
    return false;
  }
  return true;
}

// The carrier's answer over I2C: two rounds that must agree.
bool response_over_i2c(u32 handle, const dt_auth_values& v, u8 out[DT_AUTH_BYTES]) {
  u8 firmware = 0;
  if (!carrier_handle(handle) || !read_reg(handle, DT_REG_FW, &firmware)) {
    sob_error("generate_authentication_response: error reading firmware version.\n");
    return false;
  }
  u8 first[DT_AUTH_BYTES] = {}, second[DT_AUTH_BYTES] = {};
  if (!response_round(handle, v, firmware, first) || !response_round(handle, v, firmware, second))
    return false;
  if (std::memcmp(first, second, DT_AUTH_BYTES) != 0) return false;
  std::memcpy(out, first, DT_AUTH_BYTES);
  return true;
}

}  // namespace

void generate_authentication_response(u32 drive, dt_auth_values* values) {
  if (!values) return;
  // A response equal to the challenge is no answer.
  std::memcpy(values->response, values->challenge, DT_AUTH_BYTES);
  // Only a direct-attached drive's carrier is on an I2C bus; a drive behind an expander is
  // answered for by the processors below.
  const bool over_i2c = drive < 32 && direct_attached(drive) && drive_params[drive].drive_present;
  if (over_i2c) {
    u8 r[DT_AUTH_BYTES] = {};
    if (response_over_i2c(drive_params[drive].i2c_device_id, *values, r))
      std::memcpy(values->response, r, DT_AUTH_BYTES);
  }
  u8 sent[SEP_AUTH_SENT] = {};
  std::memcpy(sent, values->challenge, DT_AUTH_BYTES);
  sent[SEP_AUTH_KEY_AT] = values->key_index;
  for (u32 box = 0; box < CARRIER_BOXES; ++box) {
    const u32 sep = dt_carrier_sep(box);
    if (sep >= DRIVE_PARAMS_COUNT) continue;
    const u8 status =
        carrier_command(sep, CISS_OP_BMIC_WRITE, SEP_SEND_AUTH, 0, 0, 0, sent, sizeof sent);
    if (status > SEP_STATUS_LAST_GOOD)
      sob_alert("generate_authentication_response: status from internal_command = 0x%02X "
                "sep_index = %u\n",
                status, sep);
  }
  if (over_i2c) return;
  for (u32 box = 0; box < CARRIER_BOXES; ++box) {
    const u32 sep = dt_carrier_sep(box);
    if (sep >= DRIVE_PARAMS_COUNT) continue;
    u8 reply[SEP_AUTH_READ] = {};
    const u8 status =
        carrier_command(sep, CISS_OP_BMIC_READ, SEP_READ_AUTH, 0, 0, 0, reply, sizeof reply);
    if (status > SEP_STATUS_LAST_GOOD) {
      sob_alert("generate_authentication_response: status READ_AUTHENTICATION VALUES from "
                "internal_command = 0x%02X sep_index = %u\n",
                status, sep);
      continue;
    }
    const u8* response = reply + SEP_AUTH_SENT;
    if (std::memcmp(response, reply, DT_AUTH_BYTES) == 0 ||
        reply[SEP_AUTH_KEY_AT] != values->key_index ||
        std::memcmp(reply, values->challenge, DT_AUTH_BYTES) != 0)
      continue;
    std::memcpy(values->response, response, DT_AUTH_BYTES);
    return;
  }
}

u32 dt_check_exp_authentication(u32* failed, u32 capacity) {
  u32 count = 0;
  for (u32 box = 0; box < CARRIER_BOXES; ++box) {
    const u32 sep = dt_carrier_sep(box);
    if (sep >= DRIVE_PARAMS_COUNT) continue;
    if (carrier_command(sep, CISS_OP_BMIC_READ, SEP_CHECK_AUTH, 0, 0, 0, nullptr, 0) <=
        SEP_STATUS_LAST_GOOD)
      continue;
    if (failed && count < capacity) failed[count] = sep;
    ++count;
  }
  return count;
}

u32 dt_reset_all_exp_devices() {
  u32 sent = 0, failures = 0;
  for (u32 box = 0; box < CARRIER_BOXES; ++box) {
    const u32 sep = dt_carrier_sep(box);
    if (sep >= DRIVE_PARAMS_COUNT) continue;
    ++sent;
    const u8 status =
        carrier_command(sep, CISS_OP_BMIC_WRITE, SEP_RESET_CARRIERS, 0, 0, 0, nullptr, 0);
    if (status <= SEP_STATUS_LAST_GOOD) continue;
    sob_alert("diag_dt_reset_carriers: status from internal_command = 0x%02X sep_index = %u\n",
              status, sep);
    ++failures;
  }
  if (sent) OS_sleep(SEP_CARRIER_RESET_TICKS);
  return failures;
}

void clear_carrier_fields(drive_parms& dp) {
  dp.authentic_qx_dovetail_carrier = DT_NO_CARRIER;
  dp.dt_fw_version = 0;
  dp.dt_bootloader_fw_version = 0;
  dp.carrier_type = 0;
}

u32 get_dovetail_carrier_registers_i2c(u32 handle, u8* buffer) {
  if (!buffer || !carrier_handle(handle)) {
    sob_error("get_dovetail_carrier_registers: bad handle.. handle = %u\n", handle);
    return 0;
  }
  return i2c_backplane_read_device(handle, 0, DT_REGISTERS, buffer) == DT_REGISTERS ? 1 : 0;
}

u32 get_dovetail_carrier_registers(u32 drive, u8* buffer) {
  if (!authentic(drive)) return 0;
  if (!direct_attached(drive))
    return get_dovetail_carrier_registers_exp(drive_params[drive].box_index,
                                              drive_params[drive].phys_bay_in_box, buffer);
  return get_dovetail_carrier_registers_i2c(drive_params[drive].i2c_device_id, buffer);
}

u32 dt_carrier_sep(u32 box) {
  if (box >= SAS_ENCLOSURE_RECORDS - 1) return DRIVE_PARAMS_COUNT;
  const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!b.present || b.protocol != BOX_PROTOCOL_SES || b.drive >= DRIVE_PARAMS_COUNT)
    return DRIVE_PARAMS_COUNT;
  bounded_reader inq(drive_params[b.drive].inquiry_data, sizeof drive_params[b.drive].inquiry_data);
  return (inq.u8_at(SEP_INQUIRY_FLAGS) & SEP_INQUIRY_CARRIER_BIT) ? b.drive : DRIVE_PARAMS_COUNT;
}

u8 dt_sep_get_tray(u32 sep, u32 bay, u32 offset, u32 length, u8* buffer) {
  if (!tray_range(offset, length, buffer)) return SEP_STATUS_REFUSED;
  return carrier_command(sep, CISS_OP_BMIC_READ, SEP_GET_TRAY, bay, static_cast<u8>(offset), 0,
                         buffer, length);
}

u8 dt_sep_put_tray(u32 sep, u32 bay, u32 offset, u32 length, const u8* buffer) {
  if (!tray_range(offset, length, buffer)) return SEP_STATUS_REFUSED;
  // The command only reads the buffer it sends.
  return carrier_command(sep, CISS_OP_BMIC_WRITE, SEP_PUT_TRAY, bay, static_cast<u8>(offset), 0,
                         const_cast<u8*>(buffer), length);
}

u32 get_dovetail_carrier_registers_exp(u32 box, u32 bay, u8* buffer) {
  const u32 sep = dt_carrier_sep(box);
  if (!buffer || sep >= DRIVE_PARAMS_COUNT) return 0;
  u8 regs[DT_REGISTERS] = {};
  if (carrier_command(sep, CISS_OP_BMIC_READ, SEP_READ_REGISTERS, bay, 0, 0, regs,
                      DT_REGISTERS) != DRIVER_STATUS_GOOD)
    return 0;
  std::memcpy(buffer, regs, DT_REGISTERS);
  return 1;
}

u32 dovetail_carrier_write_protect_exp(u32 sep, u32 bay, u8 value) {
  return ic_ok(carrier_command(sep, CISS_OP_BMIC_WRITE, SEP_WRITE_REGISTER, bay,
                               DT_REG_WRITE_PROTECT, value, nullptr, 0))
             ? 1
             : 0;
}

// A short answer (a length mismatch) did not move the whole length: the record is not taken.
u32 get_tray_data_exp(u32 sep, u32 bay, u8* buffer, u32 offset, u32 length) {
  return dt_sep_get_tray(sep, bay, offset, length, buffer) == DRIVER_STATUS_GOOD ? 1 : 0;
}

u32 put_tray_data_exp(u32 sep, u32 bay, const u8* buffer, u32 offset, u32 length) {
  return dt_sep_put_tray(sep, bay, offset, length, buffer) == DRIVER_STATUS_GOOD ? 1 : 0;
}

u32 get_logging_data_exp(u8 (&record)[DT_ENCL_LOG_RECORD], u32 bay, u32 sep) {
  constexpr u8 SEP_ENCL_LOG_RECORD = 0x25;
  const u8 status = carrier_command(sep, CISS_OP_BMIC_READ, SEP_ENCL_LOG_RECORD, bay, 0, 0, record,
                                    DT_ENCL_LOG_RECORD);
  if (status == DRIVER_STATUS_GOOD) return 1;
  std::memset(record, 0, DT_ENCL_LOG_RECORD);
  return 0;
}

u32 get_tray_data_box_bay(u32 box, u32 bay, u8* buffer, u32 length) {
  if (box < BP_SIGNAL_GROUPS && sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_CARRIERS) {
    const u32 h = i2c_box_index_bay_to_handle(box, bay);
    return h == BP_NO_HANDLE ? 0 : get_tray_data_i2c(h, buffer, 0, length);
  }
  return get_tray_data_exp(dt_carrier_sep(box), bay, buffer, 0, length);
}

u32 put_tray_data_box_bay(u32 box, u32 bay, const u8* buffer, u32 length) {
  if (box < BP_SIGNAL_GROUPS && sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_CARRIERS) {
    const u32 h = i2c_box_index_bay_to_handle(box, bay);
    return h == BP_NO_HANDLE ? 0 : put_tray_data_i2c(h, buffer, 0, length);
  }
  return put_tray_data_exp(dt_carrier_sep(box), bay, buffer, 0, length);
}

u32 dovetail_carrier_write_protect_i2c(u32 handle, u8 value) {
  if (!carrier_handle(handle)) {
    sob_error("dovetail_carrier_write_protect: bad handle.. handle = %u\n", handle);
    return 0;
  }
  return write_reg(handle, DT_REG_WRITE_PROTECT, value) ? 1 : 0;
}

u32 dovetail_carrier_write_protect(u32 drive, u8 value) {
  if (!authentic(drive)) return 0;
  u32 sep = 0, bay = 0;
  if (carrier_sep_of_drive(drive, &sep, &bay)) return dovetail_carrier_write_protect_exp(sep, bay, value);
  if (!direct_attached(drive)) return 0;
  return dovetail_carrier_write_protect_i2c(drive_params[drive].i2c_device_id, value);
}

u32 dovetail_carrier_write_protect_box_bay(u32 box, u32 bay, u8 value) {
  if (box < BP_SIGNAL_GROUPS && sas_enclosure[box].protocol == BOX_PROTOCOL_I2C_CARRIERS) {
    const u32 h = i2c_box_index_bay_to_handle(box, bay);
    if (h == BP_NO_HANDLE) return 0;
    return dovetail_carrier_write_protect_i2c(h, value);
  }
  const u32 sep = dt_carrier_sep(box);
  return sep < DRIVE_PARAMS_COUNT ? dovetail_carrier_write_protect_exp(sep, bay, value) : 0;
}

u32 dovetail_carrier_set_led_state(u32 drive, u8 led) {
  if (!authentic(drive) || !direct_attached(drive)) return 0;
  const u32 h = drive_params[drive].i2c_device_id;
  if (!carrier_handle(h)) return 0;
  if (!write_reg(h, DT_REG_CONTROL1, led)) {
    if (drive_params[drive].init_failure_reason != FAILURE_REASON_SUPPRESSED)
      sob_alert("attempt to set led state (0x%X) for D%03u failed\n", led, drive);
    return 0;
  }
  return 1;
}

u8 authenticate_dovetail_carrier(u32 handle, const dt_auth_values* values, u32 verbosity) {
  if (!carrier_handle(handle) || !values) {
    sob_error("authenticate_dovetail_carrier: bad handle.. handle = %u\n", handle);
    return DT_NOT_CHECKED;
  }
  u8 fw = 0, type = 0;
  if (!read_reg(handle, DT_REG_FW, &fw) || !read_reg(handle, DT_REG_TYPE, &type))
    return DT_NOT_CHECKED;
  for (u32 i = 0; i < DT_AUTH_BYTES; ++i) {
    if (!write_reg(handle, static_cast<u8>(DT_REG_CHALLENGE + i), values->challenge[i])) {
      sob_error("authenticate_dovetail_carrier: error sending challenge value i = %u\n", i);
      return DT_NOT_CHECKED;
    }
  }
  u8 echo[DT_AUTH_BYTES] = {};
  if (i2c_backplane_read_device(handle, DT_REG_CHALLENGE, DT_AUTH_BYTES, echo) != DT_AUTH_BYTES) {
    sob_error("authenticate_dovetail_carrier: error reading challenge values the second time\n");
    return DT_NOT_CHECKED;
  }
  if (std::memcmp(echo, values->challenge, DT_AUTH_BYTES) != 0) {
    sob_error("authenticate_dovetail_carrier: error validating challenge value.\n");
    return DT_REJECTED;
  }
  for (u8 k : encl_secrets.auth_keyword) (void)write_reg(handle, DT_REG_CONTROL2, k);
  (void)write_reg(handle, DT_REG_CONTROL2, values->key_index);
  u8 control2 = 0;
  bool read = false;
  for (u32 a = 0; a < READ_ATTEMPTS && !read; ++a) read = read_reg(handle, DT_REG_CONTROL2, &control2);
  if (!read) {
    sob_error(
        "authenticate_dovetail_carrier: error reading DT_CONTROL_REG_2. handle = %u status = "
        "0x%08X\n",
        handle, 0u);
    return DT_NOT_CHECKED;
  }
  OS_sleep(type == 1 && fw < 4 ? SLOW_RESPONSE_TICKS : RESPONSE_TICKS);
  u8 response[DT_AUTH_BYTES] = {};
  // A response that cannot be read is an exchange that failed, not a wrong answer.
  if (i2c_backplane_read_device(handle, DT_REG_RESPONSE, DT_AUTH_BYTES, response) != DT_AUTH_BYTES)
    return DT_NOT_CHECKED;
  if (verbosity == 1) {
    UART_Print(0, "cipher_text = ");
    for (u8 b : response) UART_Print(0, "%02X", b);
    UART_Print(0, "\n");
  }
  if (std::memcmp(response, values->response, DT_AUTH_BYTES) == 0) {
    if (verbosity == 2)
      UART_Print(0, "authenticate_dovetail_carrier: returns TRUE for handle = %u\n", handle);
    return DT_AUTHENTIC;
  }
  if (verbosity == 2)
    UART_Print(0, "authenticate_dovetail_carrier: returns FALSE for handle = %u\n", handle);
  return DT_REJECTED;
}

u8 get_dt_box_number(const u8* registers, u32 bay) {
  if (!registers) return 0;
  const u8 box = registers[DT_REG_BOX];
  if (box >= 1 && box <= 4) return box;
  const u8 tap = registers[DT_REG_STRAPS] >> 4;
  if (tap == 3) return 5;
  if (tap == 2) return 6;
  sob_alert("Dovetail Carrier in bay %u reports invalid box number [tap=0x%X, box=%u]\n", bay, tap,
            box);
  return 0;
}

void dt_check_for_new_dead_drive(u32 drive) {
  if (drive > 15 || !direct_attached(drive) || !authentic(drive)) return;
  drive_parms& dp = drive_params[drive];
  if (dp.init_failure_reason != TRAY_REASON_NO_LINK) return;
  u8 control1 = 0;
  if (read_reg(dp.i2c_device_id, DT_REG_CONTROL1, &control1)) {
    if (control1 != DEAD_DRIVE_LED) dp.drive_installed = 0;
    return;
  }
  dp.drive_installed = 0;
  dp.authentic_qx_dovetail_carrier = DT_NOT_CHECKED;
  if (dp.box_index < BP_SIGNAL_GROUPS) sas_enclosure[dp.box_index].bay_sensed_map &= ~(1ull << drive);
}

void init_dt_enclosure(u32 first, u32 group, u32 box) {
  if (box > 15 || first >= PALMGR.MaxDirectAttachDevices || group > 3) return;
  const bp_data_cache_entry& e = bp_data_cache[group];
  const u32 first_handle = I2C_BP_CARRIER_FIRST + 8 * group + (e.handle == 2 * group ? 0 : 4);
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  if (!e.valid) {
    for (u32 j = 0; j < b.bay_count && first + j < 32; ++j) {
      drive_params[first + j].box_index = 255;
      drive_params[first + j].phys_bay_in_box = static_cast<u8>(first + j + 1);
    }
    return;
  }
  bool box_found = false;
  for (u32 j = 0; j < b.bay_count && first + j < 32; ++j) {
    const u32 d = first + j;
    const u32 h = first_handle + j;
    drive_parms& dp = drive_params[d];
    dp.authentic_qx_dovetail_carrier = DT_NOT_CHECKED;
    u8 address = 0;
    if (read_reg(h, DT_REG_ADDRESS, &address)) {
      b.drive_installed_map |= 1ull << j;
      if (dp.drive_present) {
        dp.drive_installed = 1;
        b.drive_present_map |= 1ull << j;
      }
      dp.authentic_qx_dovetail_carrier = authenticate_dovetail_carrier(h, &authentication_data, 0);
      if (dp.authentic_qx_dovetail_carrier == DT_AUTHENTIC)
        take_authentic(d, h, box, get_i2c_bay_numbering(h), &box_found);
    }
  }
  for (u32 j = 0; j < b.bay_count && first + j < 32; ++j) {
    drive_parms& dp = drive_params[first + j];
    dp.box_index = static_cast<u8>(box);
    dp.phys_bay_in_box = get_i2c_bay_numbering(first_handle + j);
    dp.i2c_drive_bp_id = static_cast<u16>(e.nvram[BPN_ID] | e.nvram[BPN_ID + 1] << 8);
    dp.i2c_box_number = b.box_on_port;
  }
}

void dt_update_enclosure_drive_presentmap(u32 drive, u32 event) {
  if (drive >= 32) return;
  mrv_drop_scope unlocked;
  drive_parms& dp = drive_params[drive];
  const pal_device_info* pe = pal_entry(drive);
  u32 map = 0;
  if (pe) map = pe->Path[pal_resolve_path(pe, 4) % PAL_MAX_PATHS].CtlrPhyMap;
  if (map == 0) {
    sob_error("%s: bad CtlrPhyMap..  CtlrPhyMap = 0x%08X\n", "dt_update_enclosure_drive_presentmap",
              map);
    return;
  }
  const u32 f = static_cast<u32>(__builtin_ctz(map));
  const u32 group = f / 4;
  if (group >= BP_SIGNAL_GROUPS) return;
  const u64 mask = 1ull << (f % 4);
  SAS_ENCLOSURE_DATA& b = sas_enclosure[group];
  if (event == ENCL_DRIVE_INSERTED) {
    dp.phys_bay_in_box = 0;
    dp.i2c_device_id = I2C_BP_NO_DEVICE;
    clear_carrier_fields(dp);
    b.drive_present_map |= mask;
    const bp_data_cache_entry& e = bp_data_cache[group];
    if (e.handle == BP_NO_HANDLE) {
      sob_alert("No Backplane NVRAM found on I2C for signal group %u\n", group);
    } else {
      const u32 h = I2C_BP_CARRIER_FIRST + 8 * group + f % 4 + (e.handle == 2 * group ? 0 : 4);
      dp.authentic_qx_dovetail_carrier = DT_NOT_CHECKED;
      dp.phys_bay_in_box = get_i2c_bay_numbering(h);
      dp.box_index = static_cast<u8>(group);
      u8 address = 0;
      bool answered = false;
      for (u32 n = 0; n < ARRIVAL_READS && !answered; ++n) {
        if (n > 0)
          UART_Print(0, "iuedp: retry read. count = %u  dt_carrier_handle = %u\n", n, h);
        answered = read_reg(h, DT_REG_ADDRESS, &address);
        if (!answered && n + 1 == ARRIVAL_RESET_AFTER && i2c_backplane_i2c_bus[group] != 255) {
          UART_Print(0, "%s: Resetting I2C bus %u\n", "dt_update_enclosure_drive_presentmap",
                     i2c_backplane_i2c_bus[group]);
          HAL_API_I2C_Reset_Bus(i2c_backplane_i2c_bus[group], I2C_CAGE_BUS_RESET_MS);
          OS_sleep(I2C_CAGE_BUS_RESET_SETTLE_TICKS);
        }
      }
      if (answered) {
        dp.drive_installed = 1;
        b.drive_installed_map |= mask;
        dp.authentic_qx_dovetail_carrier = authenticate_dovetail_carrier(h, &authentication_data, 0);
        if (dp.authentic_qx_dovetail_carrier == DT_AUTHENTIC) {
          bool found = b.box_on_port != 0;
          take_authentic(drive, h, group, dp.phys_bay_in_box, &found);
        }
      } else {
        sob_alert("%s: error reading DT_I2C_ADDRESS_REG, D%03u\n",
                  "dt_update_enclosure_drive_presentmap", drive);
      }
    }
    update_drive_leds(DRIVE_LEDS_ALL);
  } else if (event == ENCL_DRIVE_REMOVED) {
    if (dp.box_index < BP_SIGNAL_GROUPS) {
      sas_enclosure[dp.box_index].drive_present_map &= ~mask;
      sas_enclosure[dp.box_index].drive_installed_map &= ~mask;
    }
    dp.i2c_device_id = I2C_BP_NO_DEVICE;
    dp.drive_installed = 0;
    clear_carrier_fields(dp);
  }
}

u32 test_write_led_control(u32 drive, u32 code) {
  static const u8 table[][2] = {{0, 0},    {0x01, 0}, {0x02, 0}, {0x10, 0}, {0x40, 0}, {0, 1},
                                {0, 2},    {0, 3},    {0, 4},    {0x08, 0}, {0x20, 0}};
  if (!authentic(drive) || !direct_attached(drive)) return 0;
  const u8* row = code < sizeof table / sizeof table[0] ? table[code] : table[0];
  const u32 h = drive_params[drive].i2c_device_id;
  OS_sleep(2);
  if (!write_reg(h, DT_REG_CONTROL1, row[0])) return 0;
  OS_sleep(2);
  return write_reg(h, 5, row[1]) ? 1 : 0;
}

// Reprogramming the cage controllers: the backplane PIC of a protocol-5 cage and the drive
// carriers of a protocol-4 cage. Both take an Intel HEX image behind a text header: the
// controller is moved into its bootloader by the bootloader keyword, the records from the first
// program record (address 1800) on go one per transfer to the flash port (58), each answered
// 0xAA, and the end record brings the controller back into its application.
//
// The image is outside input (the host's component flash, the ROM layout). The whole text is
// checked before the controller is touched: every record within the image, of hexadecimal
// digits, of at most 27 data bytes (the port takes 32 bytes), with a count that matches its
// characters and a checksum that holds, and an end record before the image's end. An image that
// fails leaves the controller running what it ran.
//
// Locking: runs in the host-command path or on the console, one flash at a time; the transfers
// and the waits run with the global interrupt lock released.
#include <cstring>

#include "firmware/drive/drive_leds.h"
#include "firmware/encl/cage_console.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/encl/hex_records.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"
#include "interface/os_services.h"

namespace {

constexpr u8 REG_FLASH_PORT = 0x3A;
constexpr u8 BQ_REG_CONTROL2 = 5;
constexpr u8 KEY_ACCEPTED = 0x50;
constexpr u8 RECORD_ACCEPTED = 0xAA;
constexpr u32 FIRST_RECORD_ADDRESS = 0x1800;
constexpr u8 TYPE_CARRIER_END = 0xFF;  // a carrier's end record
constexpr u32 RECORD_ATTEMPTS = 3;
constexpr u32 ENTRY_TICKS = 100;
constexpr u32 PIC_RESTART_TICKS = 400;
constexpr u32 CARRIER_RESTART_TICKS = 20;
constexpr u32 MODE_READS = 3;
constexpr u8 STATUS_BOOTLOADER = 0x01;
constexpr u8 STATUS_ENHANCED_BOOTLOADER = 0x80;
// Where the Intel HEX text starts looking for its first record.
constexpr u32 PIC_TEXT_AT = 41;
constexpr u32 CARRIER_TEXT_AT = 32;
// The version is the hexadecimal byte two characters after the header text.
constexpr u32 VERSION_AFTER_HEADER = 2;
constexpr u8 CARRIER_TYPE_ROM = 1, CARRIER_TYPE_3 = 3;
constexpr u8 CARRIER_OLDEST_FLASHABLE = 5;  // type-1 firmware 4 or below is never flashed

constexpr const char* PIC_NAME = "brisq_backplane_pic_flash";
constexpr const char* PIC_ID_NAME = "is_brisq_pic_flash_supported";
constexpr const char* CARRIER_NAME = "Dovetail Carrier Flash";

struct pic_kind {
  const char* id;
  const char* header;
};
constexpr pic_kind PIC_KINDS[] = {{"Brisq Backplane", "Brisq Backplane Type=1 Rev="},
                                  {"Brisq 5 Bay", "Brisq 5 Bay Type=2 Rev="}};
constexpr const char* CARRIER_TYPE1_HEADER = "Dovetail Carrier   Image Rev=";
constexpr const char* CARRIER_TYPE3_HEADER = "Dovetail Carrier Type3 Image Rev=";

bool carrier_handle(u32 h) { return h >= I2C_BP_CARRIER_FIRST && h < I2C_BP_PIC_FIRST; }
bool pic_handle(u32 h) { return h >= I2C_BP_PIC_FIRST && h < I2C_BP_HANDLES; }

// The image begins with `header` and carries the version byte after it.
bool image_header(const u8* image, u32 size, const char* header, u8* version) {
  const u32 n = static_cast<u32>(std::strlen(header));
  bounded_reader r(image, size);
  if (!r.fits(0, n) || std::memcmp(image, header, n) != 0) return false;
  return r.hex_byte(n + VERSION_AFTER_HEADER, version);
}

// ---- the image's records --------------------------------------------------------------------

// The programming part of a checked image: the text from its first program record's ':' on.
struct program_text {
  const u8* image;
  u32 size;
  u32 first;  // offset of the first program record's ':'
};

bool is_end(u8 type, bool carrier) {
  return type == HEX_TYPE_END || (carrier && type == TYPE_CARRIER_END);
}

// Checks the whole text from `start`; false after the message when it cannot be programmed.
bool check_image(const char* name, const u8* image, u32 size, u32 start, bool carrier,
                 program_text* out) {
  hex_walk w(image, size, start, 0);
  hex_record r;
  u8 bytes[HEX_RECORD_BYTES_MAX];
  bool started = false;
  while (w.next(&r)) {
    u32 n = 0, bad_at = 0;
    if (hex_convert(w, r, bytes, HEX_RECORD_BYTES_MAX, &n, &bad_at) != hex_fault::none ||
        !hex_record_sound(bytes, n)) {
      sob_alert("%s: Invalid record in image. line = %u\n", name, r.line);
      return false;
    }
    const u8 type = bytes[3];
    const u32 address = u32{bytes[1]} << 8 | bytes[2];
    if (!started) {
      if (type == HEX_TYPE_END) break;
      if (type != HEX_TYPE_DATA || address != FIRST_RECORD_ADDRESS) continue;
      started = true;
      *out = {image, size, r.at - 1};
      continue;
    }
    if (is_end(type, carrier)) return true;
  }
  if (!started)
    sob_alert("%s: First data record not found.\n", name);
  else
    sob_alert("%s: Last data record not found.\n", name);
  return false;
}

void dump_record(const u8* bytes, u32 n) {
  for (u32 i = 0; i < n; ++i)
    UART_Print(0, "%02X%s", bytes[i], (i % 16 == 15 || i + 1 == n) ? "\n" : " ");
}

// The records of a checked text to the flash port; true once the end record went out.
bool send_records(const char* name, u32 handle, const program_text& t, bool carrier) {
  hex_walk w(t.image, t.size, t.first, 0);
  hex_record r;
  u8 bytes[HEX_RECORD_BYTES_MAX];
  sob_info("%s: Start sending flash data.\n", name);
  I2C_Dev_State_Update(handle, t.image, REG_FLASH_PORT, 1);
  while (w.next(&r)) {
    u32 n = 0, bad_at = 0;
    if (hex_convert(w, r, bytes, HEX_RECORD_BYTES_MAX, &n, &bad_at) != hex_fault::none) break;
    u32 moved = 0;
    if (is_end(bytes[3], carrier)) {
      I2C_Dev_State_Update(handle, nullptr, 0, 0);
      for (u32 a = 0; a < RECORD_ATTEMPTS; ++a) {
        moved = i2c_backplane_write_device(handle, REG_FLASH_PORT, n, bytes);
        if (moved == n) return true;
      }
      sob_alert("%s: PIC Failure writing last data. handle = %u status = 0x%08X\n", name, handle,
                moved);
      return false;
    }
    bool accepted = false;
    for (u32 a = 0; a < RECORD_ATTEMPTS && !accepted; ++a) {
      moved = i2c_backplane_write_device(handle, REG_FLASH_PORT, n, bytes);
      if (moved != n) continue;
      u8 answer = 0;
      if (i2c_backplane_read_device(handle, REG_FLASH_PORT, 1, &answer) != 1) continue;
      accepted = answer == RECORD_ACCEPTED;
      if (!accepted) sob_alert("%s: temp=0x%02x\n", name, answer);
    }
    if (!accepted) {
      sob_alert("%s: PIC Failure writing program data. handle = %u status = 0x%08X\n", name, handle,
                moved);
      dump_record(bytes, n);
      I2C_Dev_State_Update(handle, nullptr, 0, 0);
      return false;
    }
  }
  // Not reached for a checked text: its end record ends the loop.
  I2C_Dev_State_Update(handle, nullptr, 0, 0);
  return false;
}

// The bootloader keyword one byte per transfer to `reg`, then `reg` must read 0x50.
bool send_keyword(const char* name, u32 handle, u8 reg, const char* reg_name) {
  for (u32 i = 0; i < PIC_BOOTLOADER_KEYWORD_SIZE; ++i) {
    const u32 moved =
        i2c_backplane_write_device(handle, reg, 1, &encl_secrets.bootloader_keyword[i]);
    if (moved != 1) {
      sob_alert("%s: error sending flash key. handle = %u status = 0x%08X\n", name, handle, moved);
      return false;
    }
  }
  u8 answer = 0;
  const u32 read = i2c_backplane_read_device(handle, reg, 1, &answer);
  if (read != 1) {
    sob_alert("%s: error reading %s after sending flash key.\n", name, reg_name);
    sob_alert("handle = %u status = 0x%02X\n", handle, read);
    return false;
  }
  if (answer != KEY_ACCEPTED) {
    sob_alert("%s: error in response to sending flash key. response = 0x%02X\n", name, answer);
    return false;
  }
  return true;
}

bool read_pic(u32 handle, u8* regs) {
  return get_brisq_pic_registers(handle, regs, BQ_REGISTERS) == 1;
}

// The box flag the LED writes and the install polling read (under the global lock).
void set_in_bootloader(SAS_ENCLOSURE_DATA& b, u8 value) {
  const mrv_guard lock;
  b.brisq_pic_in_bootloader = value;
}

bool rom_version_shown = false;

}  // namespace

u32 cage_flash_check_image(const u8* image, u32 size, u32 carrier) {
  program_text text{};
  return check_image(carrier ? CARRIER_NAME : PIC_NAME, image, size,
                     carrier ? CARRIER_TEXT_AT : PIC_TEXT_AT, carrier != 0, &text)
             ? 1
             : 0;
}

// ---- the backplane PIC ------------------------------------------------------------------------

u32 brisq_backplane_pic_flash(u32 handle, const u8* image, u32 length, u32 force) {
  const char* name = PIC_NAME;
  if (!image || length == 0) {
    sob_alert("%s: image is NULL\n", name);
    return 0;
  }
  if (!pic_handle(handle)) {
    sob_alert("%s: bad handle.. handle = %u\n", name, handle);
    return 0;
  }
  mrv_drop_scope unlocked;
  u8 regs[BQ_REGISTERS] = {};
  if (!read_pic(handle, regs)) {
    sob_alert("%s: error reading registers. handle = %u\n", name, handle);
    return 0;
  }
  // Which PIC, and the image that goes with it.
  const char* id = reinterpret_cast<const char*>(regs + BQ_REG_ID);
  if (strnlen(id, BQ_ID_SIZE) >= BQ_ID_SIZE) {
    sob_alert("%s id string is greater than %d\n", PIC_ID_NAME, static_cast<int>(BQ_ID_SIZE));
    return 0;
  }
  const pic_kind* kind = nullptr;
  for (const pic_kind& k : PIC_KINDS)
    if (std::strcmp(id, k.id) == 0) kind = &k;
  if (!kind) {
    sob_alert("%s PIC id string is not supported\n", PIC_ID_NAME);
    return 0;
  }
  u8 version = 0;
  if (!image_header(image, length, kind->header, &version)) {
    sob_alert("%s: Did not find proper header.\n", PIC_ID_NAME);
    return 0;
  }
  const u32 box = handle - I2C_BP_PIC_FIRST;
  SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
  const bool in_bootloader = (regs[BQ_REG_STATUS] & STATUS_BOOTLOADER) != 0;
  if (in_bootloader) {
    sob_info("%s: PIC in bootloader mode.  handle = %u\n", name, handle);
    set_in_bootloader(b, 1);
  }
  sob_info("%s New PIC image is version = %u\n", name, version);
  if (!in_bootloader && !force && version <= regs[BQ_REG_APP_FW]) return 1;
  program_text text{};
  if (!check_image(name, image, length, PIC_TEXT_AT, false, &text)) return 0;
  if (!in_bootloader) {
    if (!send_keyword(name, handle, BQ_REG_CONTROL2, "BQ_PIC_CONTROL_REG_2")) return 0;
    (void)OS_sleep(ENTRY_TICKS);
    if (!read_pic(handle, regs)) {
      sob_alert("%s: error reading PIC register a second time. handle = %u\n", name, handle);
      return 0;
    }
    if (!(regs[BQ_REG_STATUS] & STATUS_BOOTLOADER)) {
      sob_alert("%s: PIC did not enter bootloader mode. handle = %u\n", name, handle);
      return 0;
    }
    set_in_bootloader(b, 1);
  }
  if (!send_records(name, handle, text, false)) return 0;
  sob_info("%s: End sending flash data. handle = %u\n", name, handle);
  (void)OS_sleep(PIC_RESTART_TICKS);
  if (!read_pic(handle, regs)) {
    sob_alert("%s: error reading PIC registers after flashing. handle = %u\n", name, handle);
    return 0;
  }
  if (regs[BQ_REG_STATUS] & STATUS_BOOTLOADER) {
    sob_alert("%s: PIC in bootloader mode after flashing. handle = %u\n", name, handle);
    return 0;
  }
  set_in_bootloader(b, 0);
  update_drive_leds(DRIVE_LEDS_ALL);
  return 1;
}

// ---- the carriers -----------------------------------------------------------------------------

u32 dovetail_carrier_i2c_check_mode(u32 handle, u32 mode) {
  u32 read = 0;
  for (u32 i = 0; i < MODE_READS; ++i) {
    u8 status = 0;
    read = i2c_backplane_read_device(handle, DT_REG_STATUS, 1, &status);
    if (read == 1 && (status & STATUS_BOOTLOADER) == mode) return 1;
    (void)OS_sleep(ENTRY_TICKS);
  }
  if (read != 1)
    sob_error("Dovetail Carrier Flash: error reading PIC status. handle = %u status = 0x%08X\n",
              handle, read);
  return 0;
}

u32 dovetail_carrier_flash(u32 handle, const u8* image, u32 length, u32 force) {
  const char* name = CARRIER_NAME;
  if (!carrier_handle(handle)) {
    sob_alert("Dovetail Carrier Flash: bad handle.. handle = %u\n", handle);
    return 0;
  }
  mrv_drop_scope unlocked;
  u8 status = 0;
  u32 read = i2c_backplane_read_device(handle, DT_REG_STATUS, 1, &status);
  if (read != 1) {
    sob_alert(
        "Dovetail Carrier Flash: error reading Dovetail Carrier status. handle = %u "
        "status = 0x%08X\n",
        handle, read);
    return 0;
  }
  const bool in_bootloader = (status & STATUS_BOOTLOADER) != 0;
  u8 regs[DT_REGISTERS] = {};
  u8 type = CARRIER_TYPE_ROM;
  if (in_bootloader) {
    sob_info("Dovetail Carrier Flash: Dovetail Carrier in bootloader mode.  handle = %u\n", handle);
    force = 1;
    if (status & STATUS_ENHANCED_BOOTLOADER) {
      read = i2c_backplane_read_device(handle, DT_REG_TYPE, 1, &type);
      if (read != 1) {
        sob_alert(
            "Dovetail Carrier Flash: error reading Dovetail Carrier TYPE register. handle = "
            "%u status = 0x%08X\n",
            handle, read);
        return 0;
      }
    }
  } else {
    read = i2c_backplane_read_device(handle, 0, DT_REGISTERS, regs);
    if (read != DT_REGISTERS) {
      sob_alert(
          "Dovetail Carrier Flash: error reading Dovetail Carrier Registers. handle = %u "
          "status = 0x%08X\n",
          handle, read);
      return 0;
    }
    type = regs[DT_REG_TYPE];
    if (type == CARRIER_TYPE_ROM && regs[DT_REG_FW] < CARRIER_OLDEST_FLASHABLE) return 1;
  }
  if (type != CARRIER_TYPE_ROM && type != CARRIER_TYPE_3) {
    sob_alert("Dovetail Carrier Flash does not support Dovetail Carrier type %u handle = %u\n",
              type, handle);
    return in_bootloader ? 0 : 1;
  }
  u8 version = 0;
  if (type == CARRIER_TYPE_ROM) {
    if (!image) {
      image = static_cast<const u8*>(ROM_layout_get_pointer(RLOT_ID_DOVETAIL_CARRIER_PIC_FW));
      const s32 size = ROM_layout_get_size(RLOT_ID_DOVETAIL_CARRIER_PIC_FW);
      length = image && size > 0 ? static_cast<u32>(size) : 0;
    }
    if (!image_header(image, length, CARRIER_TYPE1_HEADER, &version)) {
      sob_alert("Dovetail Carrier Flash: Did not find proper header.\n");
      return 0;
    }
    if (!rom_version_shown) {
      rom_version_shown = true;
      sob_info("Dovetail Carrier Type 1 Image in ROM is version = %u\n", version);
    }
  } else {
    if (!image) return 1;
    if (!image_header(image, length, CARRIER_TYPE3_HEADER, &version)) {
      sob_alert("Dovetail Carrier Flash: Invalid image header.\n");
      return 0;
    }
    sob_info("Dovetail Carrier Type 3 Image is version = %u\n", version);
  }
  if (!force && version <= regs[DT_REG_FW]) return 1;
  program_text text{};
  if (!check_image(name, image, length, CARRIER_TEXT_AT, true, &text)) return 0;
  if (!in_bootloader) {
    if (!send_keyword(name, handle, DT_REG_CONTROL2, "DT_CONTROL_REG_2")) return 0;
    (void)OS_sleep(ENTRY_TICKS);
    if (!dovetail_carrier_i2c_check_mode(handle, 1)) {
      sob_alert("Dovetail Carrier Flash: PIC did not enter bootloader mode. handle = %u\n", handle);
      return 0;
    }
  }
  if (!send_records(name, handle, text, true)) return 0;
  sob_info("Dovetail Carrier Flash: End sending flash data. handle = %u\n", handle);
  (void)OS_sleep(CARRIER_RESTART_TICKS);
  if (!dovetail_carrier_i2c_check_mode(handle, 0)) {
    sob_alert("Dovetail Carrier Flash: PIC in bootloader mode after flashing. handle = %u\n",
              handle);
    return 0;
  }
  return 1;
}

u32 online_dovetail_carrier_flash(u32 drive, const u8* image, u32 length) {
  if (drive >= 32 || drive_params[drive].authentic_qx_dovetail_carrier != DT_AUTHENTIC) return 0;
  const u32 result = dovetail_carrier_flash(drive_params[drive].i2c_device_id, image, length, 0);
  if (result != 1) return result;
  u8 regs[DT_REGISTERS] = {};
  if (get_dovetail_carrier_registers(drive, regs) == 1) {
    const mrv_guard lock;
    drive_params[drive].dt_fw_version = regs[DT_REG_FW];
    drive_params[drive].dt_bootloader_fw_version = regs[DT_REG_BOOT_FW];
  }
  return result;
}

u8 dt_flash_carrier_handle(u32 handle, const u8* image, u32 length) {
  return static_cast<u8>(dovetail_carrier_flash(handle, image, length, 1));
}

// Reprogramming the cache PIC's firmware from the image in the ROM layout: the image's checks,
// the entry into the PIC's bootloader, the Intel HEX records one by one, the end of the
// programming and the console's "hw pic reflash".
//
// The image is 40 bytes of header (a 16-byte name, the version and subversion as two hexadecimal
// characters each at bytes 26 and 28) and the Intel HEX text from byte 40 up to the first 0xFF
// byte or the image's end. The whole text is checked before the PIC is touched, so an image that
// cannot be programmed leaves the PIC running what it ran.
//
// Locking: runs in the context of the console or of the host's component flash (PARSE), one at a
// time; no lock is held across the waits.
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/encl/backup_layer.h"
#include "firmware/encl/backup_pic.h"
#include "firmware/encl/encl_settings.h"
#include "firmware/encl/hex_records.h"
#include "firmware/hal/cache_module.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/runtime/bounded_reader.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"
#include "interface/os_services.h"

namespace {

constexpr u32 IMAGE_HEADER = 40;
constexpr u32 NAME = 16;
constexpr u32 VERSION_AT = 26, SUBVERSION_AT = 28;
constexpr const char* IMAGE_NAMES[] = {"Tusk Backup PIC ", "MarrowLight PIC ", "Vindel Voltpack "};
constexpr u32 ROM_ID_BY_MODULE[] = {RLOT_ID_FLASH_PIC_FW, 19, 20};
constexpr u8 TEXT_END = 0xFF;
constexpr u32 ATTEMPTS = 3;
constexpr u32 END_ATTEMPTS = 2;
constexpr u32 POLLS = 100;
constexpr u8 ENTER = 0x55;
constexpr u8 LINE_ACCEPTED = 0xAA;
constexpr u8 END_PROGRAMMING = 0xC4;
constexpr u8 END_DONE = 0xAA;
constexpr u8 END_REFUSED = 0x3C;
constexpr u32 END_READS = 3;
constexpr u32 RESTART_TICKS = 500;

// Waits given in milliseconds, in whole firmware ticks (at least one).
void sleep_ms(u32 ms) {
  const u32 ticks = (ms * OS_TICKS_PER_SECOND + 999) / 1000;
  (void)OS_sleep(ticks ? ticks : 1);
}

bool read_reg(u8 reg, u8* out) { return tusk_read_reg(reg, out, 1) == 0; }
bool write_reg(u8 reg, u8 v) { return tusk_write_reg(reg, &v, 1) == 0; }

bool bootloader_id(u8 id) { return id == 'S' || id == 'T' || id == 'c'; }

// The image for the installed module, and its bytes.
struct rom_image {
  const u8* bytes = nullptr;
  u32 size = 0;
  u32 id = 0;
};
rom_image image_for_module() {
  rom_image im;
  const u32 type = cache_module_type();
  im.id = type < 3 ? ROM_ID_BY_MODULE[type] : 0;
  if (im.id == 0) return im;
  im.bytes = static_cast<const u8*>(ROM_layout_get_pointer(im.id));
  im.size = im.id == RLOT_ID_FLASH_PIC_FW ? RLOT_SIZE_FLASH_PIC_FW : 0;
  if (im.size == 0) im.bytes = nullptr;  // an image whose extent is not known is not read
  return im;
}

struct image_version {
  bool valid = false;
  u8 version = 0;
  u8 subversion = 0;
};
image_version header_of(const rom_image& im) {
  image_version v;
  bounded_reader r(im.bytes, im.size);
  if (!r.fits(0, IMAGE_HEADER)) return v;
  bool named = false;
  for (const char* n : IMAGE_NAMES) named = named || std::memcmp(im.bytes, n, NAME) == 0;
  if (!named) return v;
  v.valid = r.hex_byte(VERSION_AT, &v.version) && r.hex_byte(SUBVERSION_AT, &v.subversion);
  return v;
}

bool running_version(u8* version, u8* subversion) {
  if (read_reg(PIC_REG_FW_VERSION, version) && read_reg(PIC_REG_FW_SUBVERSION, subversion))
    return true;
  sob_alert("  FAILED: gb_pic_get_revision - Error reading revision register\n");
  return false;
}

// ---- the records ------------------------------------------------------------------------------
// The text's records, one at a time.
struct record_walk : hex_walk {
  explicit record_walk(const rom_image& im) : hex_walk(im.bytes, im.size, IMAGE_HEADER, TEXT_END) {}
};
using record_text = hex_record;

// The record's characters as bytes; false after the messages when a character is not a
// hexadecimal digit or the record is longer than the PIC takes.
bool convert(record_walk& w, const record_text& r, u8* out, u32* n) {
  u32 i = 0;
  switch (hex_convert(w, r, out, HEX_RECORD_BYTES_MAX, n, &i)) {
    case hex_fault::none:
      return true;
    case hex_fault::bad_digit:
    case hex_fault::short_record:
      // A record cut short: its end is the character that cannot be converted (0 past the
      // image's end).
      sob_alert(" FAILED: ASCII digit can not be converted. data_line[%u ]=0x%02X \n", i + 1,
                w.text.u8_at(r.at + i));
      sob_alert("  FAILED: PIC ASCII Hex file contains invalid character.\n");
      return false;
    case hex_fault::too_long:
      break;
  }
  sob_alert("  FAILED: gb_pic_convert_line_to_hex: Buffer overflow. \n");
  return false;
}

enum class record_use { write, skip, end };

// What the programming does with a record, and the skip mode an extended linear address sets
// (any upper address but 0000: the data that follows is not for the PIC's program memory).
record_use use_of(record_walk& w, const record_text& r, bool* skipping) {
  switch (w.type_of(r)) {
    case '1':
      return record_use::end;
    case '2':
    case '3':
    case '5':
      return record_use::skip;
    case '4': {
      u8 hi = 0, lo = 0;
      const bool read = w.text.hex_byte(r.at + HEX_DATA_AT, &hi) &&
                        w.text.hex_byte(r.at + HEX_DATA_AT + 2, &lo);
      *skipping = !read || hi != 0 || lo != 0;
      return record_use::skip;
    }
    default:
      return *skipping ? record_use::skip : record_use::write;
  }
}

bool wait_idle() {
  for (u32 i = 0; i < POLLS; ++i) {
    u8 csr1 = 0;
    if (!read_reg(PIC_REG_CSR1, &csr1)) {
      sob_alert("  FAILED: gb_pic_check_for_idle_state - could not read control/status 1 register. "
                "I2C read failure!\n");
    } else if ((csr1 & PIC_CSR1_STATE) == PIC_CSR1_IDLE) {
      return true;
    }
    sleep_ms(1);
  }
  return false;
}

// 0x55, then the keyword and the image's version, on the entry register; then the id must show
// the bootloader.
bool enter_program_state(u8 version) {
  for (u32 attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (!write_reg(PIC_REG_PROGRAM_ENTRY, ENTER)) {
      sob_alert("  FAILED: gb_pic_enter_program_state: Error could not write to flash mic register."
                "  I2C write failure!\n");
      break;
    }
    bool sent = true;
    for (u32 k = 0; k <= CACHE_PIC_KEYWORD_SIZE && sent; ++k) {
      const bool keyword = k < CACHE_PIC_KEYWORD_SIZE;
      const u8 b = keyword ? encl_secrets.cache_pic_keyword[k] : version;
      if (!write_reg(PIC_REG_PROGRAM_ENTRY, b)) {
        // The keyword's bytes are never shown.
        sob_alert("  FAILED: gb_pic_enter_program_state: Could not write key[%u] = 0x%X\n", k,
                  keyword ? 0u : u32{b});
        sent = false;
      }
    }
    if (!sent) break;
    sleep_ms(500);
    u8 id = 0;
    for (u32 i = 0; i < POLLS; ++i) {
      if (read_reg(PIC_REG_ID, &id) && bootloader_id(id)) return true;
      sleep_ms(1);
    }
    if (id == PIC_ID_APPLICATION) {
      sob_alert("  FAILED: gb_pic_enter_program_state - Failed to enter bootloader mode. Still in "
                "Main code - ID 0x%X.\n", id);
    } else {
      sob_alert("  FAILED: gb_pic_enter_program_state - Failed to enter bootloader mode - ID "
                "0x%X.\n", id);
    }
  }
  gb_pic_api_set_flag(GB_FLAG_HW_ERROR, 1);
  return false;
}

// One record written whole; 3 attempts, each waiting for the PIC's 0xAA.
bool write_record(const u8* bytes, u32 n, u32 line) {
  for (u32 attempt = 0; attempt < ATTEMPTS; ++attempt) {
    bool sent = false;
    for (u32 tries = 0; tries < ATTEMPTS && !sent; ++tries)
      sent = board_write_cache_pic_stream(bytes, PIC_REG_PROGRAM_DATA, n) == n;
    if (!sent) {
      sob_alert("  FAILED: Flash PIC writing program data. Image line number %u\n", line);
      continue;
    }
    sleep_ms(4);
    u8 status = 0;
    if (!read_reg(PIC_REG_PROGRAM_DATA, &status)) {
      sob_alert("FAILED:  PIC Status Read. Image line number %u\n", line);
      continue;
    }
    if (status == LINE_ACCEPTED) return true;
    UART_Print(0, "  PIC Flash Status 0x%X for line 0x%X\n", status, line);
  }
  return false;
}

// The text's records in order: only checked (`write` false: every record the programming would
// write converts) or written to the PIC. 0 when the walk reached the end; 1 after the failure's
// messages.
u32 walk_records(const rom_image& im, bool write) {
  record_walk w(im);
  record_text r;
  bool skipping = false;
  u8 bytes[HEX_RECORD_BYTES_MAX];
  u32 n = 0;
  while (w.next(&r)) {
    if (!convert(w, r, bytes, &n)) return 1;
    const record_use u = use_of(w, r, &skipping);
    if (u == record_use::end) break;
    if (u == record_use::skip || !write) continue;
    if (!write_record(bytes, n, r.line)) {
      sob_alert("  FAILED: PIC writing program line. Image line %u\n", r.line);
      UART_Print(0, "Setting FBWC bootloader error\n");
      gb_pic_note_flash_failure();
      return 1;
    }
  }
  return 0;
}

// The end of the programming: the PIC restarts its application.
bool program_done() {
  for (u32 attempt = 0; attempt < END_ATTEMPTS; ++attempt) {
    u8 status = 0;
    bool read = false;
    if (write_reg(PIC_REG_PROGRAM_END, END_PROGRAMMING)) {
      for (u32 i = 0; i < END_READS; ++i) {
        read = read_reg(PIC_REG_PROGRAM_END, &status);
        if (read && status == END_DONE) break;
        sleep_ms(1);
      }
    }
    if (read && status == END_DONE) {
      (void)OS_sleep(RESTART_TICKS);
      u8 id = 0;
      if (read_reg(PIC_REG_ID, &id) && id == PIC_ID_APPLICATION) {
        UART_Print(0, "    PIC flashed successfully.\n");
        return true;
      }
      sob_alert("    FAILED: gb_pic_program_pic_done: Flash PIC re-initialize\n");
    } else if (read && status == END_REFUSED) {
      sob_alert("    FAILED: gb_pic_program_pic_done: Read status 0x3C\n");
    } else {
      sob_alert("    FAILED: gb_pic_program_pic_done: status 0x%X\n", status);
    }
    sob_alert("    FAILED: PIC flashing.\n");
  }
  sob_alert("  FAILED: gb_pic_program_pic: Hardware failure. Can't configure PIC\n");
  gb_pic_note_flash_failure();
  return false;
}

}  // namespace

u8 gb_pic_validate_flash_fw(u8 skip_version_check) {
  const rom_image im = image_for_module();
  UART_Print(0, "  ROM Layout ID for PIC: %d\n", static_cast<int>(im.id));
  if (!im.bytes) return 0;
  const image_version v = header_of(im);
  if (!v.valid) {
    UART_Print(0, "  PIC Flash Image is invalid...exiting.\n");
    return 0;
  }
  UART_Print(0, "   PIC version in ROM=%02d.%02d\n", v.version, v.subversion);
  if (skip_version_check) return 1;
  u8 running = 0, sub = 0;
  if (!running_version(&running, &sub)) {
    sob_alert("  FAILED: gb_pic_check_min_ver: Error reading revision register\n");
    return 1;
  }
  if (!cache_module_firmware_flashable(running)) {
    UART_Print(0, "  FBWC - PIC running version less than the minimum required for flashing.\n");
    UART_Print(0, "  FBWC - PIC running version %d.%02d\n", running, sub);
    return 0;
  }
  return 1;
}

u32 gb_pic_program_pic(u8 forced) {
  const rom_image im = image_for_module();
  if (!im.bytes) return 1;
  const image_version v = header_of(im);
  if (!v.valid) {
    UART_Print(0, "  PIC Flash Image is invalid...exiting.\n");
    return 1;
  }
  if (forced) {
    UART_Print(0, "\n  Updating PIC Firmware To Version %02u\n", v.version);
  } else {
    u8 running = 0, sub = 0;
    if (!running_version(&running, &sub)) {
      sob_alert("  FAILED: gb_pic_program_pic - Error reading revision register\n");
      return 1;
    }
    if (v.version < running || (v.version == running && v.subversion <= sub)) return 0;
    UART_Print(0, "\n  Updating PIC Firmware From Version %02u To Version %02u\n", running,
               v.version);
  }
  if (walk_records(im, false) != 0) return 1;  // the PIC is not touched for a flawed text
  if (!wait_idle() && !forced) {
    sob_alert("  FAILED: gb_pic_program_pic - State not IDLE.\n");
    return 1;
  }
  if (!enter_program_state(v.version)) return 1;
  I2C_Dev_State_Update(NV_HANDLE_CACHE_PIC, im.bytes, PIC_REG_PROGRAM_DATA, 1);
  const u32 written = walk_records(im, true);
  I2C_Dev_State_Update(NV_HANDLE_CACHE_PIC, nullptr, 0, 0);
  if (written != 0 || !program_done()) return 1;
  u8 version = 0, sub = 0;
  if (!read_reg(PIC_REG_FW_VERSION, &version) || !read_reg(PIC_REG_FW_SUBVERSION, &sub)) {
    sob_alert("  FAILED: gb_pic_program_pic: Error after programming. reading revision register\n");
    return 1;
  }
  UART_Print(0, "PIC flash complete, new version = %d.%02d\n", version, sub);
  gb_pic_note_flash_done(version);
  return 0;
}

u32 gb_pic_check_image(const u8* bytes, u32 size, u8* version, u8* subversion) {
  rom_image im;
  im.bytes = bytes;
  im.size = bytes ? size : 0;
  im.id = RLOT_ID_FLASH_PIC_FW;
  const image_version v = header_of(im);
  if (!v.valid) return 1;
  if (version) *version = v.version;
  if (subversion) *subversion = v.subversion;
  return walk_records(im, false);
}

int cli_gb_pic_reflash_pic(int, char**) { return gb_pic_program_pic(1) != 0 ? -1 : 0; }

// The engineer's consoles of the I2C cages: "dt_test" for drive carriers and "brisq_test" for
// backplane PICs. Each handler answers 0, or -1 after a usage or argument message; output goes to
// the controller log.
#include <cstring>
#include <memory>
#include <new>

#include "firmware/encl/cage_console.h"
#include "firmware/encl/i2c_cages.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/bounded_reader.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"
#include "interface/os_services.h"

namespace {

constexpr u32 ROM_IMAGE_CARRIER_ALT = 17;
constexpr u32 PIC_HANDLES = 4;
constexpr u32 SLOTS_PER_GROUP = 8;
// The largest buffer a console transfer asks for: no cage device holds more.
constexpr u32 MAX_CONSOLE_BUFFER = 64 * 1024;

bool carrier_handle(u64 h) { return h >= I2C_BP_CARRIER_FIRST && h < I2C_BP_PIC_FIRST; }

u32 num(const char* word) { return static_cast<u32>(cli_runtime.aton(word)); }

std::unique_ptr<u8[]> buffer(u32 count) {
  std::unique_ptr<u8[]> b;
  if (count <= MAX_CONSOLE_BUFFER) b.reset(new (std::nothrow) u8[count ? count : 1]());
  if (!b) UART_Print(0, "Error - can not allocate buffer space!\n");
  return b;
}

bool direct_attached(u32 drive) { return drive < PALMGR.MaxDirectAttachDevices && drive < 32; }

// The enclosure processor that serves the drive's carrier; DRIVE_PARAMS_COUNT when none.
u32 carrier_sep_of(u32 drive) { return dt_carrier_sep(drive_params[drive].box_index); }

// The register decode: each register's line, then its fields (shift, mask) in the carrier's map.
struct reg_field {
  const char* text;
  u8 shift;
  u8 mask;
};
struct reg_row {
  const char* text;
  reg_field fields[6];
};
const reg_row carrier_rows[DT_REGISTERS] = {
    {"I2C Address: 0x%X\n", {}},
    {"Carrier Type: 0x%X\n", {}},
    {"App FW Ver: 0x%X\n", {}},
    {"Control 1 RW: 0x%X\n",
     {{"\tFault: %u\n", 0, 1},
      {"\tPredictive Fail: %u\n", 1, 1},
      {"\tLocate: %u\n", 3, 1},
      {"\tConfigured: %u\n", 4, 1},
      {"\tDNR: %u\n", 5, 1},
      {"\tTransformation: %u\n", 6, 1}}},
    {"Control 2 RW: 0x%X\n", {}},
    {"Activity Test RW: 0x%X\n", {{"\tACT Test Mode: %u\n", 7, 1}, {"\tActivity: %u\n", 0, 0x7F}}},
    {"Status R: 0x%X\n",
     {{"\tBoot Loader: %u\n", 0, 1},
      {"\tCode Protect: %u\n", 1, 1},
      {"\tActivity Input: %u\n", 2, 1},
      {"\tActivity 1-Shot: %u\n", 3, 1},
      {"\tButton 1-Shot: %u\n", 4, 1},
      {"\tEnhanced BL: %u\n", 7, 1}}},
    {"EEPROM Page RW: 0x%X\n", {}},
    {"Strap Values R: 0x%X\n", {{"\tStrap1 Taps: %u\n", 0, 0xF}, {"\tStrap2 Taps: %u\n", 4, 0xF}}},
    {"Box Number R: 0x%X\n", {}},
    {"Capability R: 0x%X\n", {}},
    {"EEPROM WP RW: 0x%X\n", {}},
    {"BL FW Version: 0x%X\n", {}},
    {"Control 3 RW: 0x%X\n",
     {{"\tMicro Reset: %u\n", 0, 1},
      {"\tActivity Reset: %u\n", 1, 1},
      {"\tStrap Update: %u\n", 2, 1},
      {"\tButton Reset: %u\n", 3, 1},
      {"\tPWR LED: %u\n", 4, 1},
      {"\tPWR Test Mode: %u\n", 5, 1}}},
    {"Slot Status RW1C: 0x%X\n", {{"\tAttention Button Pressed: %u\n", 1, 1}}},
    {"Slot Control RW: 0x%X\n",
     {{"\tPower Indicator Control: %u\n", 0, 3},
      {"\tAttention Button Press Enabled: %u\n", 7, 1}}},
};

void decode_registers(const u8* r) {
  for (u32 i = 0; i < DT_REGISTERS; ++i) {
    UART_Print(0, carrier_rows[i].text, r[i]);
    for (const reg_field& f : carrier_rows[i].fields)
      if (f.text) UART_Print(0, f.text, (r[i] >> f.shift) & f.mask);
  }
}

// The pattern buffer of a write: a one-byte write carries the pattern argument itself.
void fill_pattern(u8* b, u32 offset, u32 count, u32 pattern) {
  if (count == 1) {
    b[0] = static_cast<u8>(pattern);
    return;
  }
  for (u32 i = 0; i < count; ++i) {
    u8 v = 0;
    switch (pattern) {
      case 1: v = 0xFF; break;
      case 2: v = static_cast<u8>(offset + i); break;
      case 3: v = static_cast<u8>(0u - (offset + i + 1)); break;
      case 4: v = static_cast<u8>(i); break;
      case 5: v = static_cast<u8>(~i); break;
      default: v = 0; break;
    }
    b[i] = v;
  }
}

int dt_test_read_handle(u32 handle, u32 offset, u32 count) {
  if (!carrier_handle(handle)) {
    UART_Print(0, "   Invalid device handle!\n");
    return -1;
  }
  auto b = buffer(count);
  if (!b) return -1;
  const u8 page = 0;
  if (i2c_backplane_write_device(handle, DT_REG_PAGE, 1, &page) == 0) {
    UART_Print(0, "can not send page value!\n");
    return -1;
  }
  const u32 got = i2c_backplane_read_device(handle, offset, count, b.get());
  if (got != count) {
    UART_Print(0, "   status = (0x%X)\n", got);
    return 0;
  }
  if (offset == 0 && count == DT_REGISTERS)
    decode_registers(b.get());
  else
    dump_hex(b.get(), count, DUMP_HEX_OFFSET);
  return 0;
}

int dt_test_write_handle(u32 handle, u32 offset, u32 count, u32 pattern) {
  auto b = buffer(count);
  if (!b) return -1;
  fill_pattern(b.get(), offset, count, pattern);
  const u32 moved = i2c_backplane_write_device(handle, offset, count, b.get());
  if (moved == count)
    UART_Print(0, "Done. status = %u\n", moved);
  else
    UART_Print(0, "   status = (0x%X)\n", moved);
  return 0;
}

int usage(const char* text) {
  UART_Print(0, "%s", text);
  return -1;
}

int dt_readh(int argc, char** argv) {
  if (argc < 4) return usage("   Usage:  dt_test readh <handle#> <offset>  <#bytes>\n");
  return dt_test_read_handle(num(argv[1]), num(argv[2]), num(argv[3]));
}

// The drive of a readd or writed line: installed, else the not-present line.
bool installed(u32 drive) {
  if (drive < DRIVE_PARAMS_COUNT && drive_params[drive].drive_installed) return true;
  UART_Print(0, "   D%03u is not present\n", drive);
  return false;
}

int dt_readd(int argc, char** argv) {
  if (argc < 4) return usage("   Usage:  dt_test readd <drive#>  <offset>  <#bytes>\n");
  const u32 drive = num(argv[1]), offset = num(argv[2]), count = num(argv[3]);
  if (!installed(drive)) return -1;
  if (direct_attached(drive)) return dt_test_read_handle(drive_params[drive].i2c_device_id, offset, count);
  const u32 sep = carrier_sep_of(drive);
  if (sep == DRIVE_PARAMS_COUNT) return 0;
  auto b = buffer(count);
  if (!b) return -1;
  const u8 status = dt_sep_get_tray(sep, drive_params[drive].phys_bay_in_box, offset, count, b.get());
  if (status > 2)
    UART_Print(0, "   status = (0x%X)\n", status);
  else
    dump_hex(b.get(), count, DUMP_HEX_OFFSET);
  return 0;
}

int dt_read_regsh(int argc, char** argv) {
  if (argc < 2) return usage("   Usage:  dt_test read_regsh <handle#>\n");
  return dt_test_read_handle(num(argv[1]), 0, DT_REGISTERS);
}

int dt_writeh(int argc, char** argv) {
  if (argc < 5)
    return usage("   Usage:  dt_test writeh <handle#> <offset> <#bytes>  <pattern#>\n");
  const u32 handle = num(argv[1]), pattern = num(argv[4]);
  if (!carrier_handle(handle)) return usage("   Invalid device handle!\n");
  if (pattern > 5) return usage("   Bad pattern value!\n");
  return dt_test_write_handle(handle, num(argv[2]), num(argv[3]), pattern);
}

int dt_writed(int argc, char** argv) {
  if (argc < 5)
    return usage("   Usage:  dt_test writed <drive#>  <offset> <#bytes>  <pattern#>\n");
  const u32 drive = num(argv[1]), offset = num(argv[2]), count = num(argv[3]),
            pattern = num(argv[4]);
  if (!installed(drive)) return -1;
  if (pattern > 5) return usage("   Bad pattern value!\n");
  if (direct_attached(drive))
    return dt_test_write_handle(drive_params[drive].i2c_device_id, offset, count, pattern);
  const u32 sep = carrier_sep_of(drive);
  if (sep == DRIVE_PARAMS_COUNT) return 0;
  auto b = buffer(count);
  if (!b) return -1;
  fill_pattern(b.get(), offset, count, pattern);
  const u8 status = dt_sep_put_tray(sep, drive_params[drive].phys_bay_in_box, offset, count, b.get());
  if (status > 2)
    UART_Print(0, "   status = (0x%X)\n", status);
  else
    UART_Print(0, "Done. status = %u\n", status);
  return 0;
}

int dt_write_byteh(int argc, char** argv) {
  if (argc < 4) return usage("   Usage:  dt_test write_byteh <handle#> <offset> <value>\n");
  const u32 handle = num(argv[1]);
  if (!carrier_handle(handle)) return usage("   Invalid device handle!\n");
  return dt_test_write_handle(handle, num(argv[2]), 1, num(argv[3]));
}

int dt_flash(int argc, char** argv) {
  if (argc < 4) return usage("   Usage:  dt_test flash <handle#>  <0 | 1>  <times_to_flash>\n");
  const u32 handle = num(argv[1]), selector = num(argv[2]), times = num(argv[3]);
  if (!carrier_handle(handle)) return usage("   Invalid device handle!\n");
  if (selector > 1) return usage("   Wrong selector!\n");
  const u32 id = selector == 0 ? RLOT_ID_DOVETAIL_CARRIER_PIC_FW : ROM_IMAGE_CARRIER_ALT;
  const void* image = ROM_layout_get_pointer(id);
  const s32 size = ROM_layout_get_size(id);
  if (!image || size <= 0) {
    UART_Print(0, "NULL pointer returned from ROM_layout_get_pointer()\n");
    return -1;
  }
  for (u32 pass = 0; pass < times; ++pass) {
    const u8 status = dt_flash_carrier_handle(handle, static_cast<const u8*>(image),
                                              static_cast<u32>(size));
    UART_Print(0, "flash_status = 0x%02X pass = %u\n", status, pass);
    if (cli_runtime.cli_check_break_requested()) break;
  }
  return 0;
}

int reset_bus(int argc, char** argv, const char* usage_text) {
  if (argc < 3) return usage(usage_text);
  const u32 bus = num(argv[1]), ms = num(argv[2]);
  UART_Print(0, "Start reset\n");
  HAL_API_I2C_Reset_Bus(static_cast<u8>(bus), ms);
  UART_Print(0, "End reset\n");
  return 0;
}

int dt_reset_bus(int argc, char** argv) {
  return reset_bus(argc, argv, "   Usage:  dt_test reset_bus <bus#> <duration_ms>\n");
}

int dt_clear_wp(int argc, char** argv) {
  if (argc < 2) return usage("   Usage:  dt_test clear_wp <drive#>\n");
  UART_Print(0, "ret_val = %u\n", dovetail_carrier_write_protect(num(argv[1]), 0));
  return 0;
}

int dt_show_tray(int argc, char** argv) {
  if (argc < 2) return usage("   Usage:  dt_test show_tray <drive#>\n");
  display_tray_data(num(argv[1]));
  UART_Print(0, "Done\n");
  return 0;
}

int dt_write_tray(int argc, char** argv) {
  if (argc < 4) return usage("   Usage:  dt_test write_tray <drive#> <reason#> <data_type#>\n");
  save_dovetail_carrier_tray_data(num(argv[1]), num(argv[2]), num(argv[3]));
  UART_Print(0, "Done\n");
  return 0;
}

int dt_show_handles(int, char**) {
  UART_Print(0, "Dovetail Carrier Handles -- these are NOT HAL I2C handles\n");
  for (u32 g = 0; g < BP_SIGNAL_GROUPS; ++g) {
    UART_Print(0, "   I2C bus %u:\n", i2c_backplane_i2c_bus[g]);
    for (u32 s = 0; s < SLOTS_PER_GROUP; ++s) {
      const u32 h = I2C_BP_CARRIER_FIRST + SLOTS_PER_GROUP * g + s;
      UART_Print(0, "     Bay %u (0x%02X) handle = %u\n", s, get_i2c_backplane_addr_from_handle(h),
                 h);
    }
  }
  return 0;
}

int dt_bay_count(int, char**) {
  UART_Print(0, "DovetailCarrier direct-attached bay count is %u\n", get_i2c_bay_count());
  return 0;
}

int dt_bp_info(int argc, char** argv) {
  if (argc >= 2) {
    dt_test_display_bp_info_single(num(argv[1]));
    return 0;
  }
  UART_Print(0, "   Usage:  dt_test bp_info <box_index>\n");
  for (u32 box = 0; box < 16; ++box) dt_test_display_bp_info_single(box);
  return 0;
}

const char* on_off(u8 v, u32 bit) { return (v >> bit) & 1 ? "On" : "Off"; }

int bq_show_regs(int argc, char** argv) {
  if (argc < 2) return usage("   Usage:  brisq_test show_regs <box_index>\n");
  const u32 box = num(argv[1]);
  if (box > 3) {
    UART_Print(0, "\nInvalid box index. box_index = %d\n", static_cast<int>(box));
    return -1;
  }
  if (sas_enclosure[box].protocol != BOX_PROTOCOL_I2C_BACKPLANE) {
    UART_Print(0, "\nInvaid box protocol. box protocol = %d\n", sas_enclosure[box].protocol);
    return -1;
  }
  u8 r[BQ_REGISTERS] = {};
  if (!get_brisq_pic_registers(I2C_BP_PIC_FIRST + box, r, BQ_REGISTERS)) {
    UART_Print(0, "\nError reading PIC.\n");
    return -1;
  }
  UART_Print(0, "Application Version ...... 0x%X\n", r[0]);
  UART_Print(0, "Boot Loader Version ...... 0x%X\n", r[1]);
  UART_Print(0, "Type ..................... 0x%X\n", r[2]);
  UART_Print(0, "Status ................... 0x%X\n", r[3]);
  UART_Print(0, "Control 1 ................ 0x%X\n", r[4]);
  UART_Print(0, "Control 2 ................ 0x%X\n", r[5]);
  UART_Print(0, "Box Number ............... 0x%X\n", r[6]);
  UART_Print(0, "Box Strap ................ 0x%X\n", r[7]);
  UART_Print(0, "Drive Install Bits ....... 0x%X\n", r[8]);
  UART_Print(0, "Activity One Shot Bits ... 0x%X\n", r[9]);
  for (u32 bay = 0; bay < I2C_BP_BAYS_PER_GROUP; ++bay) {
    const u8 led = r[BQ_REG_LED + bay];
    UART_Print(0, "Bay %d LED\n", static_cast<int>(bay));
    UART_Print(0, "      Locate ............. %s\n", on_off(led, 3));
    UART_Print(0, "      Fault .............. %s\n", on_off(led, 0));
    UART_Print(0, "      Predictive Fault ... %s\n", on_off(led, 1));
    UART_Print(0, "      Online ............. %s\n", on_off(led, 4));
    UART_Print(0, "      Rebuilding ......... %s\n", on_off(led, 6));
  }
  UART_Print(0, "ID String: ");
  for (u32 i = 0; i < BQ_ID_SIZE; ++i) UART_Print(0, "%c", r[BQ_REG_ID + i]);
  UART_Print(0, "\n");
  return 0;
}

int bq_reg_write(int argc, char** argv) {
  if (argc < 4) return usage("Usage:  dt_test reg_write <handle> <reg_offset> <value>\n");
  const u32 handle = num(argv[1]), reg = num(argv[2]);
  const u8 value = static_cast<u8>(num(argv[3]));
  if (handle >= I2C_BP_HANDLES || i2c_backplane_write_device(handle, reg, 1, &value) != 1)
    UART_Print(0, "   register write failed\n");
  return 0;
}

int bq_show_handles(int, char**) {
  for (u32 g = 0; g < PIC_HANDLES; ++g)
    UART_Print(0, "For signal group %d PIC handle = %d\n", static_cast<int>(g),
               static_cast<int>(I2C_BP_PIC_FIRST + g));
  return 0;
}

int bq_show_bus_numbers(int, char**) {
  for (u32 g = 0; g < PIC_HANDLES; ++g)
    UART_Print(0, "For signal group %d PIC bus number  = %d\n", static_cast<int>(g),
               static_cast<int>(i2c_backplane_i2c_bus[g]));
  return 0;
}

int bq_reset_bus(int argc, char** argv) {
  return reset_bus(argc, argv, "   Usage:  brisq_test reset_bus <bus#> <duration_ms>\n");
}

int bq_bp_info(int argc, char** argv) {
  if (argc < 2) return usage("   Usage:  brisq_test bp_info <box_index>\n");
  const u32 box = num(argv[1]);
  if (box > 3) {
    UART_Print(0, "\nInvalid box value. box = %d\n", static_cast<int>(box));
    return -1;
  }
  dt_test_display_bp_info_single(box);
  return 0;
}

}  // namespace

void dt_test_display_bp_info_single(u32 box) {
  if (box > 3 || !sas_enclosure[box].present) return;
  const u8 protocol = sas_enclosure[box].protocol;
  if (protocol != BOX_PROTOCOL_I2C_CARRIERS && protocol != BOX_PROTOCOL_I2C_BACKPLANE) return;
  const bp_data_cache_entry& e = bp_data_cache[box];
  bounded_reader r(e.nvram, sizeof e.nvram);
  char name[BPN_NAME_SIZE + 1] = {};
  r.copy(BPN_NAME, BPN_NAME_SIZE, name);
  UART_Print(0, "Box %u Backplane Info (valid = %s)\n", box, e.valid ? "true" : "false");
  UART_Print(0, " record_type: %02X, nvram_version: %02X, bp_type: %02X\n", r.u8_at(0), r.u8_at(1),
             r.u8_at(BPN_TYPE));
  UART_Print(0, " BP_ID: %04X, %.20s\n", r.be16_at(BPN_ID), name);
  UART_Print(0, " server gen: %02X, SAS speed: %02X\n", r.u8_at(28), r.u8_at(BPN_SAS_SPEED));
  if (r.u8_at(BPN_SAS_SPEED) != 255) {
    UART_Print(0, " SAS bay info (legacy):\n");
    UART_Print(0, "   total bay count: %u\n", r.u8_at(4));
    UART_Print(0, "    0xA0 bay count: %u\n", r.u8_at(BPN_BAYS_PRIMARY));
    UART_Print(0, "    0xA2 bay count: %u\n", r.u8_at(BPN_BAYS_ALTERNATE));
  }
  if (r.u8_at(30) != 0) {
    UART_Print(0, " PCIe bay info:\n");
    UART_Print(0, "    bay link_width: %02X\n", r.u8_at(31));
    UART_Print(0, "    hotplug type  : %02X\n", r.u8_at(32));
  }
  if (r.u8_at(BPN_TYPE) != BP_TYPE_LEGACY) {
    UART_Print(0, " Port descriptor info:\n");
    for (u32 p = 0; p < 8; ++p) {
      const u32 at = BPN_PORTS + BPN_PORT_SIZE * p;
      UART_Print(0, "  0x%02X port descriptor:\n", 0xA0 + 2 * p);
      UART_Print(0, "    bay count: %u\n", r.u8_at(at));
      UART_Print(0, "    features : %02X\n", r.u8_at(at + 1));
      UART_Print(0, "    logical phy-to-bay numbering [0-3]: %u, %u, %u, %u\n", r.u8_at(at + 2),
                 r.u8_at(at + 3), r.u8_at(at + 4), r.u8_at(at + 5));
    }
  }
}

void cli_dt_test_init() {
  struct row {
    const char* command;
    cli_handler handler;
    const char* help;
  };
  static const row rows[] = {
      {"readh", dt_readh, "read from a dovetail carrier via it's handle"},
      {"readd", dt_readd, "read from a dovetail_carrier via it's BMIC device index"},
      {"read_regsh", dt_read_regsh, "Print out the first 16 registers"},
      {"writeh", dt_writeh, "write to a dovetail carrier via it's handle"},
      {"writed", dt_writed, "write to a dovetail_carrier via it's BMIC device index"},
      {"write_byteh", dt_write_byteh, "write a single byte"},
      {"flash", dt_flash, "flash a dovetail carrier with the image from ROM"},
      {"reset_bus", dt_reset_bus,
       "reset a specified i2c bus which also causes the dovetail carrier PICs to reset"},
      {"clear_wp", dt_clear_wp, "clears the write-protect on a specified dovetail carrier"},
      {"show_tray", dt_show_tray, "pretty-print the dovetail carrier tray data to SOB"},
      {"write_tray", dt_write_tray, "write the tray data"},
      {"show_handles", dt_show_handles, "show handles"},
      {"bay_count", dt_bay_count, "prints the direct-attach (I2C) bay count to SOB"},
      {"bp_info", dt_bp_info, "display bp info"},
  };
  for (const row& r : rows) cli_runtime.cli_register("dt_test", nullptr, r.command, r.handler, r.help);
}

void cli_brisq_test_init() {
  cli_runtime.cli_register("brisq_test", nullptr, "show_regs", bq_show_regs,
                           "gets the register values from the specified Brisq PIC");
  cli_runtime.cli_register("brisq_test", nullptr, "reg_write", bq_reg_write,
                           "writes data to specified i2c backplane device");
  cli_runtime.cli_register("brisq_test", nullptr, "show_handles", bq_show_handles,
                           "displays the i2c handles for the Brisq PICs");
  cli_runtime.cli_register("brisq_test", nullptr, "show_brisq_bus_numbers", bq_show_bus_numbers,
                           "displays the i2c bus numbers for all of the Brisq PICs");
  cli_runtime.cli_register("brisq_test", nullptr, "reset_bus", bq_reset_bus,
                           "Causes a reset to be asserted on the specified I2C bus");
  cli_runtime.cli_register("brisq_test", nullptr, "bp_info", bq_bp_info, "display_bp_info");
}

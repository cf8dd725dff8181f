// The "local_nvram" console group and the displays the console's show commands use.
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/nvram/nvram.h"
#include "firmware/nvram/nvram_tables.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"

namespace {

const char* on_off(bool on) { return on ? "ON" : "OFF"; }

// Every set and clear goes through local_nvram_write, so an unchanged value is not written.
void write_more_flags(u32 value) {
  u8 bytes[4];
  nv_put_le32(bytes, value);
  local_nvram_write(bytes, lnv::more_nvram_flags.offset, sizeof bytes);
}
void write_more_flag(u32 bit, bool on) {
  const u32 v = lnv_more_nvram_flags();
  write_more_flags(on ? v | bit : v & ~bit);
}
void write_zero(lnv_field f) {
  u8 zero[LOCAL_NVRAM_IMAGE_SIZE] = {};
  local_nvram_write(zero, f.offset, f.size);
}

int show_all(int, char**) {
  local_nvram_cli_show_all();
  return 0;
}
int show_hex(int, char**) {
  UART_Print(0, "   last_lockup               = 0x%X\n", lnv_last_lockup_code());
  dump_hex(local_nvram_contents, LOCAL_NVRAM_IMAGE_SIZE, DUMP_HEX_OFFSET);
  return 0;
}
int show_hal(int, char**) {
  UART_Print(0, "HAL Local NVRAM:\n");
  dump_data_struct(local_nvram_contents, lnv::HAL.size, hal_local_nvram_fields, 0, 0);
  return 0;
}
void print_override() {
  UART_Print(0, " Override SAS Speed Limiting is %s.\n", on_off(lnv_override_sas_speed()));
}
int show_override_sas_speed(int, char**) {
  print_override();
  return 0;
}
int set_override_sas_speed(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: local_nvram set_override_sas_speed <0|1>\n");
    return -1;
  }
  write_more_flag(lnv::MORE_OVERRIDE_SAS_SPEED, cli_runtime.aton(argv[1]) == 1);
  print_override();
  return 0;
}
int show_nvram_flags(int, char**) {
  UART_Print(0, "   nvram_flags=0x%02X\n", lnv_nvram_flags());
  return 0;
}
int set_nvram_flags(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: local_nvram set_nvram_flags <value>\n");
    return -1;
  }
  const u8 v = static_cast<u8>(cli_runtime.aton(argv[1]));
  local_nvram_write(&v, lnv::nvram_flags.offset, 1);
  return show_nvram_flags(0, nullptr);
}
int show_more_nvram_flags(int, char**) {
  UART_Print(0, "   more_nvram_flags=0x%08X\n", lnv_more_nvram_flags());
  return 0;
}
int set_more_nvram_flags(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: local_nvram set_more_nvram_flags <value>\n");
    return -1;
  }
  write_more_flags(static_cast<u32>(cli_runtime.aton(argv[1])));
  return show_more_nvram_flags(0, nullptr);
}
void print_qnr() { UART_Print(0, "   Force QNR Mode is %s.\n", on_off(lnv_forced_qnr_mode())); }
int show_forced_qnr_mode(int, char**) {
  print_qnr();
  return 0;
}
int set_forced_qnr_mode(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: local_nvram set_forced_qnr_mode <1|0>\n");
    return -1;
  }
  write_more_flag(lnv::MORE_FORCED_QNR, cli_runtime.aton(argv[1]) == 1);
  print_qnr();
  return 0;
}
int clear_bandwidth(int, char**) {
  write_zero(lnv::bandwidth);
  return 0;
}
int clear_phy_map(int, char**) {
  write_zero(lnv::phy_map);
  return 0;
}
int show_tdp_level(int, char**) {
  if (lnv_tdp_level())
    UART_Print(0, "  Controller is a TDP card with level %u\n", lnv_tdp_level());
  else
    UART_Print(0, "  Controller is not a TDP card\n");
  return 0;
}
int set_tdp_level(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: local_nvram set_tdp_level <value>\n");
    return -1;
  }
  const u8 v = static_cast<u8>(cli_runtime.aton(argv[1]));
  local_nvram_write(&v, lnv::tdp_level.offset, 1);
  return show_tdp_level(0, nullptr);
}
int moved_pci_slot(int, char**) {
  UART_Print(0, "Controller has %smoved PCI slots\n", local_nvram_moved_pci_slot() ? "" : "not ");
  return 0;
}
int show_power_mode(int, char**) {
  dump_data_struct(lnv_power_mode_record(), lnv::power_mode.size, nvram_power_mode_fields, 0, 0);
  return 0;
}
int clear_power_mode(int, char**) {
  write_zero(lnv::power_mode);
  return show_power_mode(0, nullptr);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sets a boot volume id from 32 hex digits; anything else (a wrong length or a character that
// is not a hex digit) prints the usage and changes nothing.
int set_boot_vol_id(int argc, char** argv, const char* which, u8* id) {
  bool ok = argc == 2 && std::strlen(argv[1]) == 2 * BOOT_VOL_ID_SIZE;
  for (u32 i = 0; ok && i < 2 * BOOT_VOL_ID_SIZE; ++i) ok = hex_digit(argv[1][i]) >= 0;
  if (!ok) {
    UART_Print(0,
               "  Usage:  local_nvram %s_boot_vol_id <vol_unique_id>\n"
               "         (vol_unique_id must be 32 hex digits)\n",
               which);
    local_nvram_cli_show_boot_unit_id();
    return -1;
  }
  {
    mrv_guard g;
    for (u32 i = 0; i < BOOT_VOL_ID_SIZE; ++i)
      id[i] = static_cast<u8>(hex_digit(argv[1][2 * i]) << 4 | hex_digit(argv[1][2 * i + 1]));
    I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
  }
  local_nvram_cli_show_boot_unit_id();
  return 0;
}
int pri_boot_vol_id(int argc, char** argv) {
  return set_boot_vol_id(argc, argv, "pri", lnv_primary_boot_unit_id());
}
int sec_boot_vol_id(int argc, char** argv) {
  return set_boot_vol_id(argc, argv, "sec", lnv_secondary_boot_unit_id());
}

void show_boot_id(const char* label, const u8* id) {
  UART_Print(0, "%s", label);
  if (is_buffer_zero(id, BOOT_VOL_ID_SIZE)) UART_Print(0, "Unspecified: ");
  for (u32 i = 0; i < BOOT_VOL_ID_SIZE; ++i) UART_Print(0, "%02X", id[i]);
  UART_Print(0, "\n");
}

struct command_row {
  const char* name;
  cli_handler handler;
  const char* help;
};
constexpr command_row commands[] = {
    {"show_all", show_all, "Show the local nvram"},
    {"show_hex", show_hex, "Show the local nvram in hex"},
    {"show_hal", show_hal, "Show the HAL section of the local nvram"},
    {"show_override_sas_speed", show_override_sas_speed,
     "Show the Override SAS Speed Limiting mode"},
    {"set_override_sas_speed", set_override_sas_speed,
     "Usage: local_nvram set_override_sas_speed <0|1>"},
    {"show_nvram_flags", show_nvram_flags, "Show nvram flags0"},
    {"set_nvram_flags", set_nvram_flags, "Set nvram flags <value>"},
    {"show_more_nvram_flags", show_more_nvram_flags, "Show more nvram flags"},
    {"set_more_nvram_flags", set_more_nvram_flags, "Set more nvram flags <value>"},
    {"show_forced_qnr_mode", show_forced_qnr_mode, "Show the forced QNR mode status"},
    {"set_forced_qnr_mode", set_forced_qnr_mode, "Usage: local_nvram set_forced_qnr_mode <0|1>"},
    {"clear_bandwidth", clear_bandwidth, "Clear bandwidth section in local nvram"},
    {"clear_phy_map", clear_phy_map, "Clear phy_map section in local nvram"},
    {"show_tdp_level", show_tdp_level, "Show the TDP level"},
    {"set_tdp_level", set_tdp_level, "Usage: local_nvram set_tdp_level <value>"},
    {"moved_pci_slot", moved_pci_slot, "Show whether the controller moved"},
    {"show_power_mode", show_power_mode, "Show the nvram power mode struct"},
    {"clear_power_mode", clear_power_mode, "Clear the nvram power mode struct"},
    {"pri_boot_vol_id", pri_boot_vol_id, "Set the Primary boot volume id"},
    {"sec_boot_vol_id", sec_boot_vol_id, "Set the Secondary boot volume id"},
};

}  // namespace

void local_nvram_cli_init() {
  for (const command_row& c : commands)
    cli_runtime.cli_register("local_nvram", nullptr, c.name, c.handler, c.help);
}

void local_nvram_cli_show_boot_unit_id() {
  show_boot_id(" Primary boot LUN unique_ID        = ", lnv_primary_boot_unit_id());
  show_boot_id(" Secondary boot LUN unique_ID      = ", lnv_secondary_boot_unit_id());
}

void local_nvram_cli_show_all() {
  UART_Print(0, "Local NVRAM:\n");
  dump_data_struct(local_nvram_contents, LOCAL_NVRAM_IMAGE_SIZE, local_nvram_fields, 0, 0);
}

void local_nvram_cli_show_most() {
  UART_Print(0, "\n### 'local_nvram show_override_sas_speed' ###\n");
  print_override();
}

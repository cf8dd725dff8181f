// The version report and the start-up banner, with the HAL's boot-block version.
#include "firmware/bringup/banner.h"

#include <cstring>

#include "firmware/hal/hal_params.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"

namespace {

constexpr const char* FW_SUBVERSION = "ToDo";
constexpr const char* HAL_PL_VERSION = "1.0.0.0";

}  // namespace

// Bit 0 of flags gates the whole report: 1 and 3 both print it, while 0 or 2 return before any
// output. No other bit is tested here.
void print_versions(u32 flags) {
  if (!(flags & 1)) return;
  UART_Print(0, "  Firmware version          = %s\n", fw_version_string);
  UART_Print(0, "  Build number              = %u (standard build)\n", fw_build_num);
  UART_Print(0, "  Raidstack Firmware version= %s\n", rs_fw_version);
  UART_Print(0, "  Subversion                = %s\n", FW_SUBVERSION);
  UART_Print(0, "  Bootblock version         = %s\n", hal_bootblock_version());
  UART_Print(0, "  HAL-PL version            = %s\n", HAL_PL_VERSION);
  UART_Print(0, "  Build date & time         = %s %s\n", fw_build_date, fw_build_time);
}

void print_copyright_and_versions() {
  UART_Print(0, "\n\n");
  UART_Print(0, "Software RAID controller firmware\n");
  UART_Print(0, "Runs inside the host driver on emulated RTOS services\n");
  print_versions(1);
  UART_Print(0, "\n");
}

void print_fw_and_rom_info() { print_versions(3); }

// Each output pointer may be null and is then skipped; a non-null one must have room for four
// bytes, since all four are written.
void get_firmware_version(u8* out_a, u8* out_b, u8* out_boot) {
  // No ROM image area exists: only the boot-block version is known.
  if (out_a) std::memset(out_a, 0, 4);
  if (out_b) std::memset(out_b, 0, 4);
  if (out_boot) {
    std::memset(out_boot, 0, 4);
    const char* boot = hal_bootblock_version();
    // Copies characters, not parsed numbers, and at most four of them. "1.2" gives three
    // characters and a zero byte left by the memset, while "1.23" fills the field with no
    // terminator, so a reader must stop at four bytes.
    std::memcpy(out_boot, boot, std::strlen(boot) < 4 ? std::strlen(boot) : 4);
  }
}

// The "drive" console commands and "show dev_path_detail".
#include "firmware/drive/drive_cli.h"

#include <cstdlib>
#include <cstring>

#include "firmware/drive/diag_drive_ops.h"
#include "firmware/runtime/console.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// Implements console handlers that print or clear what the drive records hold: parameters,
// temperatures, error logs, link rates and device paths. drive_cli_init registers commands with
// cli_runtime, which later calls the handlers with the usual argument count and vector. The
// handlers read the shared drive_params table directly and take no lock here. Error-log output
// also needs the diag_drive rows filled, because the current service time comes through mp_get.
constexpr int CLI_ERROR = -1;

// Falls back to the table size while the controller reports no limit. A nonzero limit may exceed
// the table, so callers that index drive_params also test DRIVE_PARAMS_COUNT.
u32 max_drives() { return PALMGR.MaxDrivesOnCtlr ? PALMGR.MaxDrivesOnCtlr : DRIVE_PARAMS_COUNT; }

// The drive's minutes of service, as its error-log entries are stamped (working copy).
u32 current_reference_minutes(u32 index) {
  return diag_drive.mp_get(index, MP_ITEM_SERVICE_MINUTES, 1);
}

void show_errlog(u32 index) {
  const drive_parms& d = drive_params[index];
  const drive_error_log& log = d.error_log;
  const u32 now = current_reference_minutes(index);
  UART_Print(0, "Drive Error Log, D%03u\n", index);
  UART_Print(0, "  Errors logged    = %u\n", log.errors_logged);
  UART_Print(0, "  Current Ref Time = %u (minutes)\n\n", now);
  // The heading and current time are still printed for an empty log; only the table is left out.
  if (log.errors_logged == 0) return;
  UART_Print(0, "  Ref_Time Type Op SS CAM SK:SC:SQ IV Block    Addl\n");
  const u32 count =
      log.errors_logged < DRIVE_ERROR_LOG_ENTRIES ? log.errors_logged : DRIVE_ERROR_LOG_ENTRIES;
  // errors_logged is a running total, while the entries form a ring. Once the ring is full, the
  // total modulo its size is the slot of the oldest entry. With size N and N+3 errors logged,
  // printing starts at slot 3, runs to N-1 and wraps to slots 0 to 2. Before that, the oldest is
  // slot 0.
  const u32 first = log.errors_logged >= DRIVE_ERROR_LOG_ENTRIES
                        ? log.errors_logged % DRIVE_ERROR_LOG_ENTRIES
                        : 0;
  for (u32 k = 0; k < count; ++k) {
    if (cli_runtime.cli_check_break_requested()) return;
    const drive_error_log_entry& e = log.entries[(first + k) % DRIVE_ERROR_LOG_ENTRIES];
    // The later-than-now test must come first, since the subtraction is unsigned and would wrap.
    // With now at 1000, an entry at 950 gets '*' (50 minutes old), one at 940 gets a blank
    // (exactly 60), and one at 1001 gets '>'.
    const char mark = e.reference_time > now ? '>' : (now - e.reference_time < 60 ? '*' : ' ');
    UART_Print(0, "%c %8u  %02X  %02X %02X %02X  %02X:%02X:%02X %02X %08X %04X\n", mark,
               e.reference_time, e.error_type, e.scsi_operation, e.scsi_status, e.cam_status,
               e.sense_key, e.sense_code, e.qualifier, e.block_valid, e.block, e.additional_info);
  }
  UART_Print(0, "\n");
}

void show_errlog_all() {
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    // show_errlog returns nothing when a break stops it, so the break has to be polled here as
    // well.
    if (cli_runtime.cli_check_break_requested()) return;
    // Configured drives are included even when absent, so the log of a member that has dropped out
    // can still be read.
    if (drive_params[i].drive_present || configured(i)) show_errlog(i);
  }
}

}  // namespace

int cli_show_drive_params(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: drive show_drive_params <drive>\n");
    return CLI_ERROR;
  }
  const bool all = std::strcmp(argv[1], "all") == 0;
  // "all" is turned into max_drives(), one past the highest drive number, so typing that number
  // also selects the full listing. With a limit of 16, 15 dumps one record, 16 dumps the present
  // devices and 17 is refused.
  const u64 n = all ? max_drives() : cli_runtime.aton(argv[1]);
  if (n == max_drives()) {
    for (u32 i = 0; i < DRIVE_PARAMS_COUNT && i < max_drives(); ++i) {
      // The full listing skips empty records, whereas asking for one drive by number dumps its
      // record whether or not anything is present.
      if (!drive_params[i].drive_present && !drive_params[i].non_disk_device_present) continue;
      UART_Print(0, "D%03u:\n", i);
      dump_data_struct(&drive_params[i], sizeof(drive_parms), drive_parms_fields, 0, 0);
    }
    return 0;
  }
  // Both bounds matter: the first is the controller's limit, the second keeps the index inside the
  // table.
  if (n < max_drives() && n < DRIVE_PARAMS_COUNT) {
    dump_data_struct(&drive_params[n], sizeof(drive_parms), drive_parms_fields, 0, 0);
    return 0;
  }
  UART_Print(0, "Invalid drive specified D%03u (MAX D%03u)\n", static_cast<u32>(n), max_drives());
  return CLI_ERROR;
}

int cli_drive_temperature_show(int, char**) {
  UART_Print(0, "\nDrive Current Threshold Maximum LastUpdate\n");
  UART_Print(0, "----- ------- --------- ------- ----------\n");
  const u32 now = OS_time_get();
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT && i < max_drives(); ++i) {
    const drive_parms& d = drive_params[i];
    if (!d.drive_present) continue;
    // The star compares the threshold with the recorded maximum, not the current reading, so it
    // stays after the drive cools. Threshold 60, maximum 61 and current 40 gives a star; a maximum
    // of exactly 60 does not. Dividing the tick difference by 100 gives seconds, so 1500 ticks
    // print as 15.
    UART_Print(0, "%cD%03u  %03u     %03u       %03u     %u\n",
               d.threshold_temp < d.max_temp ? '*' : ' ', i, d.current_temp, d.threshold_temp,
               d.max_temp, (now - d.last_overheated_check_time) / 100);
  }
  UART_Print(0, "* indicates drive is currently or has previously overheated\n");
  UART_Print(0, "All temperature values are in celsius.  LastUpdate reported in seconds\n");
  return 0;
}

int cli_show_drv_errlog(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: drive show_errlog <drive#>\n");
    return CLI_ERROR;
  }
  const u64 n = cli_runtime.aton(argv[1]);
  // A number outside the table is not an error here: it shows the logs of all present or
  // configured drives.
  if (n < DRIVE_PARAMS_COUNT)
    show_errlog(static_cast<u32>(n));
  else
    show_errlog_all();
  return 0;
}

int cli_show_drv_errlog_all(int, char**) {
  show_errlog_all();
  return 0;
}

int cli_drv_clear_errlog(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: drive clear_errlog <drive#>\n");
    return CLI_ERROR;
  }
  const u64 n = cli_runtime.aton(argv[1]);
  if (n > 31) {
    sob_error("Not a valid drive number\n");
    return CLI_ERROR;
  }
  drive_error_log& log = drive_params[n].error_log;
  // The count goes to zero before the entries are wiped. If a break ends the loop early,
  // show_errlog still treats the log as empty and prints none of the leftover entries.
  log.errors_logged = 0;
  for (u32 k = 0; k < DRIVE_ERROR_LOG_ENTRIES; ++k) {
    if (cli_runtime.cli_check_break_requested()) break;
    drive_error_log_entry& e = log.entries[k];
    std::memset(&e, 0, 8);
    e.block = 0;
    e.reference_time = 0;
    e.additional_info = 0;
  }
  UART_Print(0, "Done\n");
  return 0;
}

int cli_drive_get_phy_rate(int, char**) {
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    if (!drive_params[i].drive_present) continue;
    UART_Print(0, "D%03u, ", i);
    UART_Print(0, "Phy Rate:%6s, ", phy_rate_ascii(drive_get_phy_rate(i)));
    // The limiting rate is printed only when drive_is_rate_limited answers true; the other branch
    // prints padding to keep the columns aligned.
    u8 limit = 0;
    if (drive_is_rate_limited(i, &limit)) {
      UART_Print(0, "Rate Limited:%3s", "yes");
      UART_Print(0, " by%6s, ", phy_rate_ascii(limit));
    } else {
      UART_Print(0, "Rate Limited:%3s", "no");
      UART_Print(0, ",          ");
    }
    const pal_device_info* e = pal_entry(i);
    // A drive without a PAL entry is listed as SAS, as is one of any type other than SATA.
    UART_Print(0, "Type:%4s, ", e && e->DeviceType == PAL_DEV_SATA ? "SATA" : "SAS");
    UART_Print(0, "Max Rate:%6s\n", phy_rate_ascii(drive_get_intermediate_phy_rate(i)));
  }
  UART_Print(0, "Done\n");
  return 0;
}

int cli_is_drive_direct_attached(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: drive is_attached <drive>\n");
    return CLI_ERROR;
  }
  const u64 n = cli_runtime.aton(argv[1]);
  if (n > 31) {
    UART_Print(0, "drive is not valid\n");
    return CLI_ERROR;
  }
  if (!drive_params[n].drive_present) {
    UART_Print(0, "drive is not present\n");
    return CLI_ERROR;
  }
  UART_Print(0, "D%03u is %sdirect-attached.\n", static_cast<u32>(n),
             drive_direct_attached(static_cast<u32>(n)) ? "" : "not ");
  return 0;
}

int cli_show_dev_path_detail(int argc, char** argv) {
  if (argc < 2) {
    UART_Print(0, "Usage:  show dev_path_detail <device #>\n");
    UART_Print(0,
               "Note: use at your own risk in ISR context!  The current implementation is "
               "recursive!!\n");
    return 0;
  }
  const int n = std::atoi(argv[1]);
  // The negative test has to precede the cast to u32 below. Text that is not a number becomes 0
  // through atoi and so selects device 0.
  if (n < 0 || n > PAL_LAST_DEVICE_INDEX) return 0;
  const pal_device_info* e = pal_entry(static_cast<u32>(n));
  if (!e) return 0;
  for (u8 p = 0; p < 4; ++p) {
    // Each set bit in the map is one path to the device: a map of 0x5 prints paths 0 and 2.
    if (e->PathPresentMap & (1u << p)) show_pal_detailed_device_path_info(static_cast<u32>(n), p);
  }
  return 0;
}

void drive_cli_init() {
  cli_runtime.cli_register("drive", nullptr, "show_drive_params", cli_show_drive_params,
                           "Show drive_params");
  cli_runtime.cli_register("drive", nullptr, "show_temp", cli_drive_temperature_show,
                           "Show drive temperature");
  cli_runtime.cli_register("drive", nullptr, "show_errlog", cli_show_drv_errlog,
                           "Show drive error log");
  cli_runtime.cli_register("drive", nullptr, "show_errlog_all", cli_show_drv_errlog_all,
                           "Show drive error log for all of the drives");
  cli_runtime.cli_register("drive", nullptr, "clear_errlog", cli_drv_clear_errlog,
                           "Clear drive error log");
  cli_runtime.cli_register("drive", nullptr, "show_phy_rates", cli_drive_get_phy_rate,
                           "Show the phy rate for each drive");
  // The "show" group is not started by anyone yet: register its device-path command here.
  cli_runtime.cli_register("show", nullptr, "dev_path_detail", cli_show_dev_path_detail,
                           "Show device path details");
}

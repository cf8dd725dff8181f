// The firmware's rows of the glue-firmware tables (interface/firmware_entry.h,
// interface/os_services.h), in place from the module's load: the glue calls them from its module
// entry on, before any start-up has run. The firmware's own tables are installed at load too, so
// that a floor called before start-up (a loaded module's pools, a bench) already reaches the
// floors above it; start-up installs them again.
#include "firmware/bringup/install_tables.h"
#include "interface/firmware_entry.h"
#include "interface/os_services.h"

namespace {

bool fill_firmware_rows() {
  firmware_entry.CISS_NewCommand = CISS_NewCommand;
  firmware_entry.raid_application_define = raid_application_define;
  firmware_entry.get_ciss_config_table = get_ciss_config_table;
  firmware_entry.wait_for_lm_start = wait_for_lm_start;
  firmware_entry.stop_background_ios = stop_background_ios;
  firmware_entry.zorva_shutdown_adapter = zorva_shutdown_adapter;
  firmware_entry.free_os_resources = free_os_resources;
  firmware_entry.stop_all_threads = stop_all_threads;
  firmware_entry.firmware_threads_running = firmware_threads_running;
  firmware_entry.firmware_locked_up = firmware_locked_up;
  firmware_entry.firmware_serial_output_logging = firmware_serial_output_logging;
  firmware_entry.PAL_LISR = PAL_LISR;
  firmware_entry.HAL_LISR_MSIX = HAL_LISR_MSIX;
  firmware_entry.HAL_LISR_LEGACY = HAL_LISR_LEGACY;
  firmware_entry.host_cli_pass_through = host_cli_pass_through;
  firmware_entry.VmDriver_AddDevice = VmDriver_AddDevice;
  firmware_entry.VmDriver_InitDevice = VmDriver_InitDevice;

  os_services.OS_InitializeSpinLock = OS_InitializeSpinLock;
  os_services.OS_AcquireSpinLock = OS_AcquireSpinLock;
  os_services.OS_ReleaseSpinLock = OS_ReleaseSpinLock;
  os_services.OS_int_global_disable = OS_int_global_disable;
  os_services.OS_int_global_enable = OS_int_global_enable;
  os_services.OS_sleep = OS_sleep;
  os_services.QxDebugPrint = QxDebugPrint;

  install_every_table();
  return true;
}

[[maybe_unused]] const bool firmware_rows_filled = fill_firmware_rows();

}  // namespace

// The glue-firmware tables and the two records both sides reach: each side fills its own rows when
// the module is loaded (glue/entry_rows.cpp, firmware/bringup/install_glue.cpp).
#include "interface/firmware_entry.h"
#include "interface/glue_entry.h"
#include "interface/os_services.h"
#include "interface/resource_info.h"

// In the firmware's tables' section (firmware/runtime/ops_table.h), so that the module's tests
// see their rows with the others.
#define ZORVA_ENTRY_TABLE __attribute__((section("zorva_ops")))
ZORVA_ENTRY_TABLE firmware_entry_ops firmware_entry = {};
ZORVA_ENTRY_TABLE os_services_ops os_services = {};
ZORVA_ENTRY_TABLE glue_entry_ops glue_entry = {};
drvr_callback_interface g_DrvrCallbackInterface = {};
raid_resource_info drvr_raid_resource_inf = {};

// The background task's console settings and starts: "set gas_gauge_timer" (the interval of the
// drives' wear check) and "test start_rpi" (a unit's parity initialisation from its start).
#include "firmware/bkgnd/bkgnd_cli.h"

#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/bkgnd/rapid_parity_init.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/os_services.h"

namespace {

constexpr u32 GAS_GAUGE_DEFAULT_MINUTES = 30;

int cli_set_gas_gauge_timer(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "   Usage: set gas_gauge_timer <# minutes>\n");
    return -1;
  }
  const u64 asked = cli_runtime.aton(argv[1]);
  // The interval is kept in ticks: more minutes than its 32 bits hold are taken as the most.
  u32 minutes = asked > 0xFFFFFFFFull / (60ull * OS_TICKS_PER_SECOND)
                    ? static_cast<u32>(0xFFFFFFFFull / (60ull * OS_TICKS_PER_SECOND))
                    : static_cast<u32>(asked);
  if (minutes == 0) {
    UART_Print(0, "Invalid time entered!  Using default value (%u minutes)\n",
               GAS_GAUGE_DEFAULT_MINUTES);
    minutes = GAS_GAUGE_DEFAULT_MINUTES;
  }
  set_gas_gauge_timer(minutes);
  return 0;
}

int cli_test_start_rpi(int argc, char** argv) {
  if (argc != 2) {
    UART_Print(0, "  Usage:  test start_rpi <unit>\n");
    return -1;
  }
  const u64 unit = cli_runtime.aton(argv[1]);
  if (unit >= RIS_UNITS || ris_unit_volume_state(static_cast<u32>(unit)) == VOLUME_STATE_UNUSED) {
    UART_Print(0, "  U%02llu is not a configured unit\n", static_cast<unsigned long long>(unit));
    return -1;
  }
  const u32 u = static_cast<u32>(unit);
  {
    mrv_guard lock;
    u8* cfg = get_current_logical_data(u);
    if (!cfg) return -1;
    const ris_ld_view ld{cfg};
    ld.set<ris_ld::progress_data>(ld.get<ris_ld::offset_to_data>());
  }
  UART_Print(0, "Starting RPI for U%02u\n", u);
  RPI_handle_unit_request();
  save_ris();
  return 0;
}

}  // namespace

void bkgnd_cli_init() {
  cli_runtime.cli_register("set", nullptr, "gas_gauge_timer", cli_set_gas_gauge_timer,
                           "Usage: set gas_gauge_timer <# minutes>");
  cli_runtime.cli_register("test", nullptr, "start_rpi", cli_test_start_rpi, "Start RPI");
}

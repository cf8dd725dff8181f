// Least behaviour of the link error monitor's console handlers (declared in phy_rates.h).
#include "firmware/drive/phy_rates.h"
#include "firmware/runtime/print.h"

__attribute__((weak)) int cli_test_phy_error(int, char**) {
  UART_Print(0, "Phy link error monitoring is not available\n");
  return -1;
}

__attribute__((weak)) int cli_phy_check_all_phy_errors(int, char**) {
  UART_Print(0, "Phy link error monitoring is not available\n");
  return -1;
}

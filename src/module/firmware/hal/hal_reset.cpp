// Controller reset, memory ECC and PCI Express bridge error call-outs, memory queries.
#include "firmware/hal/hal_reset.h"

#include <array>

#include "firmware/hal/cache_errors.h"
#include "firmware/hal/green_backup.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/hal/reset_state.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"

u32 corrected_ecc_messages = 0;
u32 uncorrectable_ecc_messages = 0;
u32 rt_corrected_ecc_messages = 0;
u32 next_log_threshold = ECC_NEXT_LOG_THRESHOLD_START;
u8 log_ecc_error = 0;

namespace {

constexpr u32 LU_UNCORRECTABLE_ECC = 0x11;
constexpr u32 LU_FATAL_BRIDGE_ERROR = 0x12;
constexpr u32 GPIO_PIN_BROWNOUT = 10;
constexpr u32 POWER_STATE_BROWNOUT = 0x3;  // both low bits
constexpr u32 ECC_PRINTS_BEFORE_STARTUP = 1000;
constexpr u32 ECC_PRINTS_AFTER_STARTUP = 10;
constexpr u32 ECC_UNCORRECTABLE_PRINTS = 1000;
constexpr u8 ECC_DATA_BITS = 64;
constexpr u8 ECC_LAST_CHECK_BIT = 71;

struct bridge_bit {
  bool transaction_layer;  // tl_status, else ll_status
  u32 bit;
  const char* message;
};
// In the order the messages are printed.
constexpr std::array<bridge_bit, 12> bridge_bits{{
    {true, 0x40000, "PCIe Error: Malformed TLP\n"},
    {true, 0x20000, "PCIe Error: Receiver overflow\n"},
    {true, 0x10000, "PCIe Error: Unexpected completion\n"},
    {true, 0x8000, "PCIe Error: Completer abort received\n"},
    {true, 0x4000, "PCIe Error: Completion timeout\n"},
    {true, 0x1000, "PCIe Error: Poisoned TLP received\n"},
    {true, 0x100000, "PCIe Error: Unsupported request received\n"},
    {false, 0x10, "PCIe Error: Data link protocol error\n"},
    {false, 0x100, "PCIe Error: Replay num rollover\n"},
    {false, 0x1000, "PCIe Error: Replay timer timeout\n"},
    {false, 0x40, "PCIe Error: Bad TLP\n"},
    {false, 0x80, "PCIe Error: BAD DLLP\n"},
}};

constexpr std::array<const char*, 6> bad_mem_reasons{
    "Normal",
    "SPD CRC Failed",
    "Failed to margin at any speed",
    "Failed to margin at full speed",
    "Restricted to this speed",
    "Does not require full speed",
};

bool corrected(u32 s) { return s == 1 || s == 4 || s == 6; }

// Lets the cache-module PIC record a brownout, when that PIC is the backup-power back end and
// the brownout pin reads low.
void brownout_marking() {
  if (cache_module_fbwc_solution() == 0) return;
  if (!encl_backup.gb_is_cache_pic()) return;
  u32 value = 0;
  if (HAL_API_GPIO_Read_Pin(GPIO_PIN_BROWNOUT, &value) != 0 || value != 0) return;
  encl_backup.gb_set_pic_brn_bit();
}

}  // namespace

void controller_pre_reset() { brownout_marking(); }

u32 HAL_CO_PowerStateChange(u32 state) {
  if ((state & POWER_STATE_BROWNOUT) == POWER_STATE_BROWNOUT) brownout_marking();
  return 0;
}

void HAL_API_ResetController(u8 type) {
  UART_Print(0, "\nHAL_API_ResetController! Type=0x%x\n", type);
  HAL_DEBUG_BREAK();
}

void reset_controller(u8 type_flag, u8 skip_shutdown) {
  brownout_marking();
  if (skip_shutdown == 0) above_hal.PAL_API_ShutdownAdapter(0);
  (void)above_hal.host_transport_shutdown();
  HAL_API_ResetController(type_flag ? 1 : 0);
  // No hardware reset exists: the task stays parked until the firmware's stop begins.
  while (threads_should_stop.load() == 0) OS_sleep(1);
}

void dump_hw_specific_ecc_error_info(u32) {
  UART_Print(0, "dump_hw_specific_ecc_error_info not supported!\n");
}

void print_ecc_error_info(hal_ecc_error_info r) {
  UART_Print(0, "...Incorr. Bit = ");
  if (r.incorrect_bit < ECC_DATA_BITS)
    UART_Print(0, "DATA[%02u]\n", r.incorrect_bit);
  else if (r.incorrect_bit <= ECC_LAST_CHECK_BIT)
    UART_Print(0, "ECC[%02u]\n", r.incorrect_bit - ECC_DATA_BITS);
  else
    UART_Print(0, "??\n");
  UART_Print(0, "...Int. Status = %#04x\n", r.interrupt_status);
  UART_Print(0, "...Data        = %#016llx\n", static_cast<unsigned long long>(r.data));
}

void HAL_CO_RAM_ECC_Error(u32 severity, hal_ecc_error_info r) {
  if (severity == 0 || severity > ECC_SEVERITY_MAX) {
    sob_alert("HAL_CO_RAM_ECC_Error() called with unknown severity value, severity = %u\n",
              severity);
    return;
  }
  if (corrected(severity)) {
    const u32 before = corrected_ecc_messages++;
    const bool started = startup_complete.load() != 0;
    bool print = before < ECC_PRINTS_BEFORE_STARTUP && !started;
    if (!print) print = rt_corrected_ecc_messages++ < ECC_PRINTS_AFTER_STARTUP && started;
    if (print) {
      sob_alert("Corrected ECC Error, Status=0x%08X Addr=0x%08X\n", severity, r.address);
      dump_hw_specific_ecc_error_info(severity);
    }
    cache_errors.log_parity_error(r.address, 1, PARITY_ERROR_READ);
    if (corrected_ecc_messages == next_log_threshold) {
      log_ecc_error = 1;
      next_log_threshold *= 2;
    }
    return;
  }
  if (uncorrectable_ecc_messages++ < ECC_UNCORRECTABLE_PRINTS) {
    if (severity == ECC_SEVERITY_MULTIPLE_UNCORRECTABLE)
      sob_alert("Multiple Uncorrectable ECC Error: Status=0x%08X Addr=0x%08X\n", severity,
                r.address);
    else
      sob_alert("Single Uncorrectable ECC Error: Status=0x%08X Addr=0x%08X\n", severity, r.address);
    dump_hw_specific_ecc_error_info(severity);
  }
  cache_errors.log_parity_error(r.address, 1, PARITY_ERROR_READ);
  if (startup_complete.load() == 0) {
    mem_ecc_test_status |= 1;
    return;
  }
  wcxc_cache_error_status |= CACHE_ERROR_FATAL;
  HAL_LockUp(LU_UNCORRECTABLE_ECC, r.incorrect_bit, "uncorrectable ECC error", __func__, __FILE__,
             __LINE__);
}

void HAL_CO_Bridge_Error(u32 fatal, u32 ll_status, u32 tl_status) {
  for (const bridge_bit& b : bridge_bits)
    if ((b.transaction_layer ? tl_status : ll_status) & b.bit) sob_alert("%s", b.message);
  UART_Print(0, "ll_status: 0x%08X   tl_status:0x%08X\n", ll_status, tl_status);
  if (fatal)
    HAL_LockUp(LU_FATAL_BRIDGE_ERROR, ll_status, "fatal PCIe bridge error", __func__, __FILE__,
               __LINE__);
}

const char* decode_hal_bad_mem_reason(u8 code) {
  return code < bad_mem_reasons.size() ? bad_mem_reasons[code] : "Unknown";
}

void mem_bandwidth_show() {}
u32 get_memory_bandwidth_MBs() { return 0; }

void hal_ecc_reset_state() {
  corrected_ecc_messages = 0;
  uncorrectable_ecc_messages = 0;
  rt_corrected_ecc_messages = 0;
  next_log_threshold = ECC_NEXT_LOG_THRESHOLD_START;
  log_ecc_error = 0;
  mem_ecc_test_status = 0;
  wcxc_cache_error_status = 0;
}

// The managed-cable interface of the diagnostic pass-through: the cable CPLD's register maps and
// the cable interrupt line, register toggles, a cable bus reset with a new read of the cable, the
// interface's last error and its revision. The cable hardware is reached through the enclosure
// layer's rows.
#include "firmware/diag/diag_tests.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"

namespace {

constexpr u8 MC_READ_REGISTERS = 0x00;
constexpr u8 MC_TOGGLE = 0x01;
constexpr u8 MC_RESET = 0x02;
constexpr u8 MC_ERROR_STATUS = 0xFE;
constexpr u8 MC_REVISION = 0xFF;

constexpr u8 MC_NO_ERROR = 0;
constexpr u8 MC_INVALID_ARGUMENT = 1;
constexpr u8 MC_READ_FAILED = 2;

constexpr u8 mc_ApiRevNumber = 1;
constexpr u16 MC_ALL = 0xFFFF;
constexpr u8 MC_LAST_REGISTER = 15;
constexpr u8 MC_LAST_TOGGLED_BY_ALL = 14;
constexpr u8 BMIC_TO_HOST = 0x26;
constexpr u32 MC_REPLY_BYTES = 16;

// The outcome of the last toggle or reset, until the host reads it.
u8 mc_error_status = MC_NO_ERROR;

u16 argument(const logical_request* L) { return static_cast<u16>(L->cdb[2] | L->cdb[3] << 8); }

void read_registers(logical_request* L) {
  if (L->cdb[0] != BMIC_TO_HOST) {
    L->status = LREQ_STATUS_INVALID;
    return;
  }
  UART_Print(0, "DIAGS: reading Managed Cable CPLD registers\n");
  u8 reply[MC_REPLY_BYTES] = {};
  for (u8 block = 0; block < 4; ++block)
    reply[block] = encl_pal.managed_cable_cpld_map(static_cast<u8>(4 * block));
  const s32 line = encl_pal.managed_cable_interrupt_line();
  reply[4] = line > 0 ? 1 : 0;
  diag_send_to_host(L, reply, sizeof reply);
  mc_error_status = MC_NO_ERROR;
}

void toggle(logical_request* L) {
  const u16 arg = argument(L);
  UART_Print(0, "DIAGS: toggle Managed Cable CPLD register(s): 0x%04X\n", arg);
  if (arg == MC_ALL) {
    for (u8 reg = 0; reg <= MC_LAST_TOGGLED_BY_ALL; ++reg) encl_pal.managed_cable_cpld_toggle(reg);
  } else {
    const u8 reg = static_cast<u8>(arg);
    if (reg > MC_LAST_REGISTER) {
      mc_error_status = MC_INVALID_ARGUMENT;
      L->status = LREQ_STATUS_INVALID;
      return;
    }
    encl_pal.managed_cable_cpld_toggle(reg);
  }
  mc_error_status = MC_NO_ERROR;
}

void reset(logical_request* L) {
  const u16 arg = argument(L);
  UART_Print(0, "DIAGS: reset Managed Cable : 0x%04X\n", arg);
  mc_error_status = MC_NO_ERROR;
  if (arg != MC_ALL) {
    const u8 connector = static_cast<u8>(arg);
    if (!encl_pal.managed_cable_valid_connector(connector)) {
      mc_error_status = MC_INVALID_ARGUMENT;
      L->status = LREQ_STATUS_INVALID;
      return;
    }
    if (encl_pal.managed_cable_reset_and_reread(connector) != 0) mc_error_status = MC_READ_FAILED;
    return;
  }
  if (encl_pal.managed_cable_reset_and_reread(MC_ALL) != 0) mc_error_status = MC_READ_FAILED;
}

}  // namespace

void DiagManagedCableAPI(logical_request* L) {
  const u8 function = L->cdb[9];
  switch (function) {
    case MC_READ_REGISTERS:
      read_registers(L);
      break;
    case MC_TOGGLE:
      toggle(L);
      break;
    case MC_RESET:
      reset(L);
      break;
    case MC_ERROR_STATUS: {
      const u8 e = mc_error_status;
      diag_send_to_host(L, &e, 1);
      mc_error_status = MC_NO_ERROR;
      break;
    }
    case MC_REVISION:
      diag_send_to_host(L, &mc_ApiRevNumber, 1);
      mc_error_status = MC_NO_ERROR;
      break;
    default:
      UART_Print(0, "Invalid Managed Cable API function: 0x%02X\n", function);
      L->status = LREQ_STATUS_INVALID;
      break;
  }
}

void diag_cable_reset() { mc_error_status = MC_NO_ERROR; }

// The platform chip: selection and start, downstream bus topologies, interrupts, stop, GPIO.
#include "firmware/hal/hal_ktz.h"

#include "firmware/hal/board_entry.h"
#include "firmware/hal/hal_debug.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/hal/hal_i2c.h"
#include "firmware/hal/hal_init.h"
#include "firmware/hal/hal_selka.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "hw/i2c_addresses.h"
#include "hw/platform_chip.h"
#include "kernel/io.h"

using namespace hw;

// Detects the board, fills one shared record with register addresses and operation pointers, and
// routes bus selection, interrupts and shutdown through that record. init_hal clears and fills it,
// and init_ktz_orv installs stub bus operations that stay until ktz_i2c_update_topology swaps in
// the multiplexer or FET pair. An I2C interrupt goes from a HAL_LISR entry to the chip's handler,
// which turns the interrupt off and sets the event. Stopping the adapter takes the transfer mutex,
// then detaches the I2C engine. The GPIO entries work from the same record but reach hardware only
// for the cable pins.
gen_hal_reg_t gen_hal_reg = {};

namespace {

constexpr const char* DRIVER_NAME = "zorva";
constexpr u32 MUX_CONTROL_TRIES = 3;

u32 unknown_legacy_calls = 0;

void gpo_write(u32 v) { writel(v, gen_hal_reg.gpo_control); }
u32 enable_reg() { return readl(gen_hal_reg.host_int_enable); }

// The multiplexer as the engine addresses it: its control byte follows its own address.
hal_i2c_device mux_record() {
  hal_i2c_device d{};
  d.device_handle = I2C_HANDLE_TEMPORARY;
  d.device_kind = I2C_KIND_MUX;
  d.bus = I2C_BUS_NONE;
  d.address = I2C_ADDR_MUX;
  d.offset_width = I2C_OFFSET_NONE;
  d.size = 1;
  d.page_boundary = 1;
  return d;
}

void mux_write_control(u8 control) {
  // Up to three attempts, ending at the first that reports one byte written. If all fail, the only
  // sign is the debug check; the caller gets no result.
  hal_i2c_device mux = mux_record();
  u32 returnCnt = 0;
  for (u32 i = 0; i < MUX_CONTROL_TRIES && returnCnt != 1; ++i)
    returnCnt = selka_i2c_write_api(&mux, 0, 1, &control);
  HAL_DEBUG_CHECK(returnCnt == 1);
}

// Output register value that pulses the bus's reset line; 0 when the topology has no such bus.
u32 reset_value_with_mux(u8 bus) {
  switch (bus) {
    case 5:
      return GPO_MUX_RESET_BUS5;
    case 6:
      return GPO_MUX_RESET_BUS6;
    case 7:
      return GPO_MUX_RESET_BUS7;
    default:
      return GPO_IDLE;
  }
}

u8 mux_control_for(u8 bus) {
  switch (bus) {
    case 5:
      return MUX_CONNECT_BUS5;
    case 6:
      return MUX_CONNECT_BUS6;
    case 7:
      return MUX_CONNECT_BUS7;
    // This bus can be connected but has no entry in reset_value_with_mux, so a reset request for
    // it only puts the output register back to idle.
    case I2C_BUS_CABLE_LAST:
      return MUX_CONNECT_BUS8;
    default:
      return MUX_DISCONNECT_ALL;
  }
}

// Drives the line for the requested time, then returns it to idle and waits KTZ_SETTLE_MS, so
// devices have come out of reset before the caller's next transfer. A 20 ms request therefore
// takes about 25 ms.
void pulse_reset(u32 value, u32 milliseconds) {
  gpo_write(value);
  i2c_waitTechnique(milliseconds);
  gpo_write(GPO_IDLE);
  i2c_waitTechnique(KTZ_SETTLE_MS);
}

}  // namespace

u32 init_hal() {
  // Starting from an all-zero record means every early return below leaves the operation pointers
  // null, which is what the interrupt entries test for.
  gen_hal_reg = {};
  const raid_resource_adapter& a = raid_resource_inf.primary_adapter[0];
  if (!board_hal.this_board_is_ktz(static_cast<u32>(a.board_id))) {
    UART_Print(0, "Error! Unknown HAL device!\n");
    HAL_DEBUG_BREAK();
    return 1;
  }
  UART_Print(0, "Init KTZ Orv device\n");
  gen_hal_reg_t* pHal = &gen_hal_reg;
  pHal->kind = HAL_KIND_KTZ;
  pHal->pMemBar = reinterpret_cast<u8*>(static_cast<uintptr_t>(a.register_base));
  pHal->chip_init = init_ktz_orv;
  if (raid_resource_inf.flags & HAL_RESOURCE_FLAG_POLLED) pHal->flags |= HAL_FLAG_POLLED;
  if (!pHal->pMemBar) {
    // Without registers the chip gets no operations: I2C reports no bus and the interrupt
    // entries find no handler.
    HAL_DEBUG_CHECK(pHal->pMemBar);
    return 0;
  }
  // Needs pMemBar and the flags already set, since the chip start derives each register address
  // from pMemBar.
  pHal->chip_init(pHal);
  return 0;
}

// Fills the record and leaves the chip's interrupt disabled. Selecting or resetting a bus does
// nothing until update_topology has run, because the stubs are installed here.
void init_ktz_orv(gen_hal_reg_t* hal) {
  hal->gpio_init = ktz_gpio_init;
  hal->select_bus = ktz_i2c_select_bus_stub;
  hal->reset_bus = ktz_i2c_reset_bus_stub;
  hal->update_topology = ktz_i2c_update_topology;
  hal->hard_reset = ktz_i2c_hard_reset;
  hal->stop_adapter = ktz_stop_adapter;
  hal->isr_msix = ktz_isr_msix;
  hal->isr_legacy = ktz_isr_legacy;
  hal->enable_interrupts = ktz_enable_interrupts;
  hal->disable_interrupts = ktz_disable_interrupts;

  u8* bar = hal->pMemBar;
  hal->i2c_engine_regs = bar + CHIP_I2C_ENGINE_BASE;
  hal->bte_data = bar + CHIP_BTE_DATA;
  hal->bte_control = bar + CHIP_BTE_CONTROL;
  hal->host_int_status = bar + CHIP_HOST_INT_STATUS;
  hal->host_int_enable = bar + CHIP_HOST_INT_ENABLE;
  hal->gpo_control = bar + CHIP_GPO_CONTROL;

  // The event must exist before any interrupt is enabled, as both handlers set it.
  if (OS_event_flags_create(&vos_i2c_event, "VOS_I2C") != OS_SUCCESS) {
    UART_Print(0, "OS_event_flags_create Failed \n");
    HAL_LockUp(LU_THREAD_UNAVAILABLE, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  if (const u32 st = readl(hal->host_int_status))
    UART_Print(0, "KTZ+ int_status at init: 0x%x.\n", st);
  writel(KTZ_ORV_INTERRUPT_DISABLE, hal->host_int_enable);
}

void ktz_gpio_init() {
  gpo_write(GPO_IDLE);
  i2c_waitTechnique(KTZ_SETTLE_MS);
}

void ktz_i2c_select_bus_stub(u8) {}
void ktz_i2c_reset_bus_stub(u8, u32) {}

void ktz_i2c_update_topology(gen_hal_reg_t* hal) {
  const u8 misc = nvram_hal.get_MPI_misc_ctrl();
  const bool fet = (misc & MPI_MISC_CTRL_FET_GPO) != 0;
  UART_Print(0, fet ? "Update topology: Platform uses FET/GPO\n"
                    : "Update topology: Platform uses in-band MUX\n");
  // No transfer may see one slot of the old topology and one of the new.
  os_mutex* m = &i2c_initiator_mutex[I2C_TRANSFER_MUTEX];
  // The result is kept so that a mutex that was not obtained is not released; the slots are
  // changed either way.
  const bool taken = OS_mutex_get(m, OS_WAIT_FOREVER) == OS_SUCCESS;
  hal->select_bus = fet ? ktz_i2c_select_bus_no_mux : ktz_i2c_select_bus_with_mux;
  hal->reset_bus = fet ? ktz_i2c_reset_bus_no_mux : ktz_i2c_reset_bus_with_mux;
  if (taken) OS_mutex_put(m);
}

// Disconnects everything before connecting, so two downstream buses are not joined on the way. Bus
// 6 gives two writes, MUX_DISCONNECT_ALL then MUX_CONNECT_BUS6; a bus without a mux channel stops
// after the disconnect. An absent multiplexer is skipped silently.
void ktz_i2c_select_bus_with_mux(u8 bus) {
  if (detect_selka_i2c_device_api(I2C_ADDR_MUX)) mux_write_control(MUX_DISCONNECT_ALL);
  const u8 control = mux_control_for(bus);
  if (control == MUX_DISCONNECT_ALL) return;
  if (!detect_selka_i2c_device_api(I2C_ADDR_MUX)) return;
  mux_write_control(control);
}

// The FET switch serves bus 5 alone. For another bus the idle write is the whole job: it leaves
// bus 5 disconnected.
void ktz_i2c_select_bus_no_mux(u8 bus) {
  gpo_write(GPO_IDLE);
  i2c_waitTechnique(KTZ_SETTLE_MS);
  if (bus != 5) return;
  gpo_write(GPO_FET_CONNECT_BUS5);
  i2c_waitTechnique(KTZ_SETTLE_MS);
}

// The idle write comes first so the pulse starts from a known level with no other line still
// driven.
void ktz_i2c_reset_bus_with_mux(u8 bus, u32 milliseconds) {
  gpo_write(GPO_IDLE);
  i2c_waitTechnique(KTZ_SETTLE_MS);
  const u32 v = reset_value_with_mux(bus);
  if (v != GPO_IDLE) pulse_reset(v, milliseconds);
}

void ktz_i2c_reset_bus_no_mux(u8 bus, u32 milliseconds) {
  gpo_write(GPO_IDLE);
  i2c_waitTechnique(KTZ_SETTLE_MS);
  if (bus == 5) pulse_reset(GPO_FET_RESET_BUS5, milliseconds);
}

void ktz_i2c_hard_reset(gen_hal_reg_t*) { pulse_reset(GPO_MUX_RESET_LINE, KTZ_SETTLE_MS); }

// Sets a level and does not pulse: nonzero drives the reset line and leaves it driven until a
// later call with 0 or another output write. Before the chip start there is no register address,
// so the call only prints.
void ktz_i2c_reset_mux(u8 invert) {
  const u32 v = invert ? GPO_MUX_RESET_LINE : GPO_IDLE;
  UART_Print(0, "ktz_i2c_reset_mux: invert=%d, reg=0x%x\n", invert, v);
  if (!gen_hal_reg.gpo_control) return;
  gpo_write(v);
  i2c_waitTechnique(KTZ_SETTLE_MS);
}

// In polled mode the interrupt stays as init_ktz_orv left it, disabled.
void ktz_enable_interrupts(gen_hal_reg_t* hal) {
  if (!(hal->flags & HAL_FLAG_POLLED)) writel(KTZ_ORV_INTERRUPT_ENABLE, hal->host_int_enable);
}

void ktz_disable_interrupts(gen_hal_reg_t* hal) {
  // The handler disables the interrupt when it runs: still enabled means the wait ended without
  // an interrupt.
  hal_debug_check(enable_reg() == KTZ_ORV_INTERRUPT_DISABLE,
                  "OS_ReadRegisterUlong(NULL, pHal->hint.ints.host_int_enable) == "
                  "KTZ_ORV_INTERRUPT_DISABLE",
                  __FILE__, __func__, __LINE__);
  if (!(hal->flags & HAL_FLAG_POLLED)) writel(KTZ_ORV_INTERRUPT_DISABLE, hal->host_int_enable);
}

u32 ktz_isr_msix(gen_hal_reg_t* hal, u32 vector) {
  // Other vectors return 0 without touching a register.
  if (vector != CHIP_MSIX_VECTOR) return 0;
  const u32 int_status = readl(hal->host_int_status);
  // Disabled before the event is set, so the interrupt is already off when the waiter wakes and
  // ktz_disable_interrupts checks the register.
  writel(KTZ_ORV_INTERRUPT_DISABLE, hal->host_int_enable);
  HAL_DEBUG_CHECK(int_status & KTZ_ORV_I2C_INT);
  hal_i2c_event_set();
  return 1;
}

u32 ktz_isr_legacy(gen_hal_reg_t* hal, u32 status) {
  const u32 enable = readl(hal->host_int_enable);
  // A pending status bit is not enough: with the interrupt disabled this chip cannot have raised
  // the line, so the call is left to the other devices sharing it.
  if (!(status & KTZ_ORV_I2C_INT) || enable == KTZ_ORV_INTERRUPT_DISABLE) {
    // A shared line: someone else's interrupt.
    QxDebugPrint(0, "%s:  Spurious interrupt for KTZ.  Status = 0x%x. Enable= 0x%x\n", DRIVER_NAME,
                 status, enable);
    return 0;
  }
  writel(KTZ_ORV_INTERRUPT_DISABLE, hal->host_int_enable);
  hal_i2c_event_set();
  return 1;
}

u32 HAL_LISR_MSIX(u32, u32 vector) {
  gen_hal_reg_t* pHal = &gen_hal_reg;
  HAL_DEBUG_CHECK(pHal->host_int_status);
  if (pHal->isr_msix) return pHal->isr_msix(pHal, vector);
  UART_Print(0, "%s:  Unknown adapter for MSI-X! \n", DRIVER_NAME);
  HAL_DEBUG_BREAK();
  return 0;
}

u32 HAL_LISR_LEGACY(u32, u32) {
  gen_hal_reg_t* pHal = &gen_hal_reg;
  HAL_DEBUG_CHECK(pHal->host_int_status);
  // Both pointers are tested because the status is read here, before the handler is entered.
  if (pHal->isr_legacy && pHal->host_int_status)
    return pHal->isr_legacy(pHal, readl(pHal->host_int_status));
  // Counted before the comparison, so calls 1 to 10 print and the eleventh onward are silent,
  // keeping a busy shared line from flooding the log.
  const u32 cnt = ++unknown_legacy_calls;
  if (cnt <= KTZ_UNKNOWN_ADAPTER_PRINTS) {
    UART_Print(0, "%s:  Uknown adapter! cnt=%d/10\n", DRIVER_NAME, static_cast<int>(cnt));
    HAL_DEBUG_BREAK();
  }
  return 0;
}

void ktz_stop_adapter(gen_hal_reg_t* hal) {
  UART_Print(0, "Stopping KTZ... ");
  os_mutex* m = &i2c_initiator_mutex[I2C_TRANSFER_MUTEX];
  // Waiting for the mutex lets a running transfer finish before its engine registers are taken
  // away.
  const u32 osStatus = OS_mutex_get(m, OS_WAIT_FOREVER);
  HAL_DEBUG_CHECK(osStatus == OS_SUCCESS);
  if (const u32 st = readl(hal->host_int_status)) {
    UART_Print(0, "Error! KTZ detected outstanding interrupt at shutdown!! int=0x%x\n", st);
    HAL_DEBUG_BREAK();
  }
  writel(KTZ_ORV_INTERRUPT_DISABLE, hal->host_int_enable);
  // Later transfers find no engine and answer "i2c not up yet".
  selka_i2c_assign_registers_api(nullptr, nullptr, nullptr);
  hal->i2c_engine_regs = nullptr;
  if (osStatus == OS_SUCCESS) OS_mutex_put(m);
  UART_Print(0, "Done\n");
}

namespace {

// Null without the chip or its BAR, which makes the fitted test below answer 0 and keeps the cable
// paths from using a bad address.
u8* gpio_register(u32 offset) {
  return gen_hal_reg.kind == HAL_KIND_KTZ && gen_hal_reg.pMemBar ? gen_hal_reg.pMemBar + offset
                                                                 : nullptr;
}
bool cable_pin_in(u32 pin) { return pin == GPIO_PIN_CABLE_INTERRUPT || pin == GPIO_PIN_CABLE_DATA; }
bool cable_pin_out(u32 pin) {
  return pin >= GPIO_PIN_CABLE_ADDRESS_0 && pin <= GPIO_PIN_CABLE_STROBE;
}

}  // namespace

u8 HAL_API_GPIO_Cable_CPLD_Fitted() {
  u8* in = gpio_register(CHIP_GPIO_IN);
  return in && (readl(in) & GPIO_IN_CABLE_CPLD) ? 1 : 0;
}

s32 HAL_API_GPIO_Read_Pin(u32 pin, u32* value) {
  if (!value) return -1;
  *value = 0;
  // A positive fitted test also proves that gpio_register is not null. Pin 18 is read by shifting
  // the input register right by 18 and keeping bit 0. Without the CPLD, pins 18 and 24 end in the
  // default case and fail.
  if (cable_pin_in(pin) && HAL_API_GPIO_Cable_CPLD_Fitted()) {
    *value = (readl(gpio_register(CHIP_GPIO_IN)) >> pin) & 1u;
    return 0;
  }
  switch (pin) {
    // Succeeds with the 0 stored above.
    case GPIO_PIN_11:
      return 0;
    case GPIO_PIN_PLATFORM:
      *value = gen_hal_reg.kind == HAL_KIND_NONE ? GPIO_PLATFORM_NO_CHIP : 0;
      return 0;
    // Fails like an unknown pin but without printing.
    case GPIO_PIN_RESET_STATE:
      return -1;
    default:
      UART_Print(0, "Unknown GPIO request %d\n", static_cast<int>(pin));
      return -1;
  }
}

// A battery request that is accepted writes no register; the return value is the whole answer.
// Only cable pins 19 to 23 reach hardware.
s32 HAL_API_GPIO_Write_Pin(u32 pin, u32 value) {
  if (pin == GPIO_PIN_BATTERY_ENABLE) {
    // Backup power switches on only where a backed cache board carries it.
    if (value == 0 || hal_backed_cache_board()) return 0;
    UART_Print(0, "Unexpected battery enable!\n");
    HAL_DEBUG_BREAK();
    return -1;
  }
  if (cable_pin_out(pin) && HAL_API_GPIO_Cable_CPLD_Fitted()) {
    u8* out = gpio_register(CHIP_GPIO_OUT);
    // Read, change one bit, write back, so the other output pins keep their levels. Pin 19 with a
    // nonzero value sets 0x80000; with 0 it clears that bit. No lock is taken here, so two pin
    // writes must not overlap.
    const u32 pins = readl(out);
    writel(value ? pins | (1u << pin) : pins & ~(1u << pin), out);
    return 0;
  }
  UART_Print(0, "Unknown GPIO write request %i, value=%c\n", static_cast<int>(pin),
             value ? '1' : '0');
  return -1;
}

// Nothing is registered, so the callback is never called; the 1 is returned for every pin.
u32 HAL_API_GPIO_Setup_Callback(u32, hal_gpio_callback, void*) { return 1; }
void HAL_API_LEDs_Write(u32) {}
void HAL_API_GPIO_Map_Pin() {}
void GPIO_init() {}

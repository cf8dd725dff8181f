// The software-RAID adapter's platform chip ("ktz" chip, its "Orv" device) behind the adapter's
// memory BAR: the record that describes it and holds its operations, its selection and start at
// HAL start, the two topologies of the downstream I2C buses (in-band multiplexer or FET switch),
// its interrupt handlers with the low-level entries the driver glue calls, its stop, and the
// GPIO and LED entries, which this platform answers from a fixed pin table.
//
// Locking: bus selection, bus reset, hard reset and the topology's slot change run under the HAL
// I2C transfer mutex (held by the caller, or taken here by the stop and the topology update).
// The interrupt handlers run in interrupt context and touch only the two interrupt registers and
// the completion event. The operation slots are filled once at HAL start, before the chip's
// interrupt is ever enabled.
#pragma once

#include "interface/firmware_entry.h"
#include "kernel/types.h"

inline constexpr u32 HAL_KIND_NONE = 0;
inline constexpr u32 HAL_KIND_KTZ = 2;
inline constexpr u32 HAL_FLAG_POLLED = 1u << 0;
inline constexpr u32 HAL_RESOURCE_FLAG_POLLED = 1u << 2;  // in the resource record's flags

inline constexpr u32 KTZ_SETTLE_MS = 5;
inline constexpr u8 MPI_MISC_CTRL_FET_GPO = 1u << 3;
inline constexpr u32 KTZ_UNKNOWN_ADAPTER_PRINTS = 10;

struct gen_hal_reg_t {
  u32 kind;   // HAL_KIND_*
  u32 flags;  // HAL_FLAG_*
  u8* gpo_control;
  u8* i2c_engine_regs;
  u8* bte_control;
  u8* bte_data;
  u8* host_int_status;
  u8* host_int_enable;
  u8* pMemBar;
  void (*chip_init)(gen_hal_reg_t* hal);
  void (*gpio_init)();
  void (*select_bus)(u8 bus);
  void (*reset_bus)(u8 bus, u32 milliseconds);
  void (*update_topology)(gen_hal_reg_t* hal);
  void (*hard_reset)(gen_hal_reg_t* hal);
  void (*stop_adapter)(gen_hal_reg_t* hal);
  u32 (*isr_msix)(gen_hal_reg_t* hal, u32 vector);
  u32 (*isr_legacy)(gen_hal_reg_t* hal, u32 status);
  void (*enable_interrupts)(gen_hal_reg_t* hal);
  void (*disable_interrupts)(gen_hal_reg_t* hal);
};
extern gen_hal_reg_t gen_hal_reg;

// 0 = chip set up; 1 = not the software-RAID adapter (no chip).
u32 init_hal();
void init_ktz_orv(gen_hal_reg_t* hal);
void ktz_gpio_init();
void ktz_i2c_select_bus_stub(u8 bus);
void ktz_i2c_reset_bus_stub(u8 bus, u32 milliseconds);
void ktz_i2c_select_bus_with_mux(u8 bus);
void ktz_i2c_reset_bus_with_mux(u8 bus, u32 milliseconds);
void ktz_i2c_select_bus_no_mux(u8 bus);
void ktz_i2c_reset_bus_no_mux(u8 bus, u32 milliseconds);
void ktz_i2c_update_topology(gen_hal_reg_t* hal);
void ktz_i2c_hard_reset(gen_hal_reg_t* hal);
void ktz_i2c_reset_mux(u8 invert);
void ktz_stop_adapter(gen_hal_reg_t* hal);
u32 ktz_isr_msix(gen_hal_reg_t* hal, u32 vector);
u32 ktz_isr_legacy(gen_hal_reg_t* hal, u32 status);
void ktz_enable_interrupts(gen_hal_reg_t* hal);
void ktz_disable_interrupts(gen_hal_reg_t* hal);

// Low-level interrupt entries of the software-RAID adapter (the glue's handler), HAL_LISR_MSIX and
// HAL_LISR_LEGACY: interface/firmware_entry.h.

// GPIO pins of this platform.
inline constexpr u32 GPIO_PIN_BATTERY_ENABLE = 9;
inline constexpr u32 GPIO_PIN_RESET_STATE = 10;
inline constexpr u32 GPIO_PIN_11 = 11;
inline constexpr u32 GPIO_PIN_PLATFORM = 12;
inline constexpr u32 GPIO_PLATFORM_NO_CHIP = 3;

using hal_gpio_callback = void (*)(void* context);
// A test board's cable CPLD: the cable interrupt line (18, low while asserted), the register
// address (19-22), the strobe (23) and the register's value (24), served only where the chip
// reports the CPLD fitted.
inline constexpr u32 GPIO_PIN_CABLE_INTERRUPT = 18;
inline constexpr u32 GPIO_PIN_CABLE_ADDRESS_0 = 19;
inline constexpr u32 GPIO_PIN_CABLE_STROBE = 23;
inline constexpr u32 GPIO_PIN_CABLE_DATA = 24;
u8 HAL_API_GPIO_Cable_CPLD_Fitted();
s32 HAL_API_GPIO_Read_Pin(u32 pin, u32* value);  // 0 read, -1 failure
s32 HAL_API_GPIO_Write_Pin(u32 pin, u32 value);  // 0 written, -1 failure
u32 HAL_API_GPIO_Setup_Callback(u32 pin, hal_gpio_callback callback, void* context);  // 1
void HAL_API_LEDs_Write(u32 leds);
void HAL_API_GPIO_Map_Pin();
void GPIO_init();

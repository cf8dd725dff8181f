// Register-level driver of the platform chip's I2C master ("selka" engine): the byte protocol of
// a read, a write and a presence probe, the staged recovery of a stuck engine or bus, and the
// block-transfer unit that moves single bytes for the cache-module temperature sensor.
//
// Every command waits for the chip's completion interrupt through hal_i2c_event_get (at most 500
// ticks); the acknowledge state is status bit 3 afterwards. Nothing here fails loudly: results are
// byte counts, 0/1 or a recovery verdict, and the messages say what happened.
//
// Locking: called only by threads that hold the HAL I2C transfer mutex and not mrv_lock (every
// command sleeps). The recovery calls the platform chip's bus reset and hard reset under the same
// mutex. The register addresses change only at the I2C start and the chip's stop, both under the
// transfer mutex.
#pragma once

#include "kernel/types.h"

struct hal_i2c_device;

inline constexpr u32 SELKA_I2C_ENGINE = 0;  // engine used for every character transfer
inline constexpr u32 SELKA_BTE_ENGINE = 1;  // the engine block that overlaps the BTE data
inline constexpr u32 SELKA_I2C_SPEED_HZ = 100'000;
inline constexpr u32 SELKA_REGS_SIZE = 16;

// Acknowledge states of a step.
inline constexpr u32 SELKA_ACK = 0;
inline constexpr u32 SELKA_NACK = 1;
inline constexpr u32 SELKA_ACK_TIMEOUT = 16;

// Polls of the busy bit, 1 microsecond apart.
inline constexpr u32 SELKA_BUSY_POLLS_MAX = 20'000;
inline constexpr u32 SELKA_BUSY_POLLS_QUIET = 10'000;
// Write-cycle probes after a write, 10 microseconds apart, and how many may fail before the
// write is reported as slow.
inline constexpr u32 SELKA_WRITE_CYCLE_PROBES = 200;
inline constexpr u32 SELKA_WRITE_CYCLE_SLOW = 100;
inline constexpr u32 SELKA_RECOVERY_CLOCK_PULSES = 11;
inline constexpr u32 SELKA_RECOVERY_BUS_RESET_MS = 500;  // each downstream bus, stage 5
inline constexpr u32 SELKA_DETECT_PASSES = 3;

// Stage map bits of the recovery (tryMap).
inline constexpr u32 SELKA_TRY_STOP = 0x01;
inline constexpr u32 SELKA_TRY_ENGINE_RESET = 0x02;
inline constexpr u32 SELKA_TRY_CLEAR = 0x04;
inline constexpr u32 SELKA_TRY_CLOCK_PULSES = 0x08;
inline constexpr u32 SELKA_TRY_BUS_RESET = 0x10;
inline constexpr u32 SELKA_TRY_HARD_RESET = 0x20;

// Engine base (engine n at base + 16 n), block-transfer control and data; null forgets them.
void selka_i2c_assign_registers_api(u8* engine_base, u8* bte_control, u8* bte_data);
// 0 = ready, 1 = lines stuck or errors after recovery.
[[nodiscard]] u32 selka_i2c_register_setup_api(u32 engine);
// 1 = set, 0 = refused.
u32 selka_i2c_speed_set(u32 engine, u32 hz);
// 1 = the device acknowledged its address, 0 = not (after up to three passes).
[[nodiscard]] u32 detect_selka_i2c_device_api(u8 address);
// Bytes received / sent.
[[nodiscard]] u32 selka_i2c_read_api(hal_i2c_device* device, u32 offset, u32 count, u8* dest);
[[nodiscard]] u32 selka_i2c_write_api(hal_i2c_device* device, u32 offset, u32 count,
                                      const u8* source);
// One byte through the block-transfer unit: 1 or 0.
[[nodiscard]] u32 selka_i2c_bte_read_api(hal_i2c_device* device, u32 offset, u32 count, u8* byte);
[[nodiscard]] u32 selka_i2c_bte_write_api(hal_i2c_device* device, u32 offset, u32 count,
                                          const u8* byte);
// 0 = the bus is usable again, 1 = not. A non-zero address is probed after a healthy recovery;
// an acknowledged probe leaves the bus addressed, so the caller's transfer goes on from there.
u32 i2c_reset_engine(u32 engine, u8 address);
// Microseconds waited for the busy bit to clear.
u32 wait_out_bus_busy(u32 engine);
// "i2c regs before: ..." (the registers saved by the last recovery or sanity test) and "after".
void print_i2c_regs(u32 engine);

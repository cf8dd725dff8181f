// The HAL I2C device layer: the only road from the firmware to the devices on the controller's
// I2C buses. Callers name a device by an nv_device_params row; the layer finds it in its own
// device table (or builds a temporary record), serialises transfers, selects the downstream bus,
// probes the device, runs the transfer on the platform chip's engine with retries and page
// splitting, and keeps the "I2C working" feature bit. Writes to the local and cache NVRAM made
// under the global lock are deferred (only a mark is kept; the owner's image is written when the
// deferral is flushed). Discovery, bus scan and the per-device print serve start-up and console.
//
// Locking:
// - i2c_initiator_mutex[1] (the transfer mutex) is held around every transfer, discovery, scan,
//   the engine start, the chip's bus reset and stop. It is a sleeping lock and every engine step
//   sleeps, so no transfer ever runs with mrv_lock held: under mrv_lock, NVRAM writes are deferred
//   and every other request is refused.
// - The deferral marks in i2c_writes_pending change only under mrv_lock.
// - The platform chip's interrupt handler only sets the completion event (hal_i2c_event_set).
// - Order: transfer mutex, then mrv_lock (the mutex is never taken with mrv_lock held).
#pragma once

#include <array>
#include <atomic>

#include "firmware/runtime/lockup_save.h"
#include "firmware/runtime/rtos.h"
#include "kernel/types.h"

struct nv_device_params;

// ---- device records -------------------------------------------------------------------------

inline constexpr u32 I2C_KIND_MEMORY = 0;    // offset carried, range-checked, split at pages
inline constexpr u32 I2C_KIND_REGISTER = 1;  // no range check, no page split
inline constexpr u32 I2C_KIND_MUX = 2;       // no offset bytes

inline constexpr u32 I2C_OFFSET_ONE_BYTE = 0;
inline constexpr u32 I2C_OFFSET_TWO_BYTES = 1;  // high byte first
inline constexpr u32 I2C_OFFSET_NONE = 2;

inline constexpr u32 I2C_HANDLE_TEMPORARY = 255;
inline constexpr u32 I2C_VERSION_SIZE = 8;

struct hal_i2c_device {
  u32 device_handle;  // entry index in i2c_params2; 255 in a temporary record
  u32 device_kind;    // I2C_KIND_*
  u8 bus;             // 0, 5, 6, 7; 255 none
  u8 address;         // 8-bit write form; 255 none
  u32 size;
  u32 write_warn_below;
  u32 page_boundary;
  u8 present;
  u32 offset_width;  // I2C_OFFSET_*
  char version[I2C_VERSION_SIZE];
};

// Device table handles.
inline constexpr u32 I2C_DEV_NONE = 0;
inline constexpr u32 I2C_DEV_BOOTSTRAP_NVRAM = 1;
inline constexpr u32 I2C_DEV_MANUFACTURING_NVRAM = 2;
inline constexpr u32 I2C_DEV_CACHE_NVRAM = 3;
inline constexpr u32 I2C_DEV_CACHE_SPD = 4;
inline constexpr u32 I2C_DEV_LOCAL_NVRAM = 7;
inline constexpr u32 I2C_DEV_CACHE_PIC = 8;
inline constexpr u32 I2C_DEV_CACHE_MODULE_SENSOR = 11;
inline constexpr u32 I2C_DEV_MUX = 12;
inline constexpr u32 I2C_DEVICE_COUNT = 13;

extern std::array<hal_i2c_device, I2C_DEVICE_COUNT> i2c_params2;

// ---- deferred writes --------------------------------------------------------------------------

struct i2c_writes_pending_record {
  u8 total_count;  // devices with a deferred write
  u8 cache_pending;
  u8 local_pending;
  u8 spare;
};
extern i2c_writes_pending_record i2c_writes_pending;  // under mrv_lock

// ---- state ------------------------------------------------------------------------------------

inline constexpr u32 I2C_MUTEX_COUNT = 3;
inline constexpr u32 I2C_TRANSFER_MUTEX = 1;
extern os_mutex i2c_initiator_mutex[I2C_MUTEX_COUNT];
extern std::atomic<u8> i2c_initialized;
extern u32 vos_i2c_event;  // event-flags group created by the platform chip's start

inline constexpr u32 I2C_EVENT_FLAG = 16;
inline constexpr u32 I2C_EVENT_TIMEOUT_TICKS = 500;

inline constexpr u32 I2C_DIRECTION_READ = 0;
inline constexpr u32 I2C_DIRECTION_WRITE = 1;

// ---- entry points -------------------------------------------------------------------------------

// 0 = started (also without an I2C engine), 1 = failed.
u32 HAL_API_I2C_Init();
// Bytes moved (a deferred write answers the length); 0 on failure. A read refused before any
// bus activity (bad request, no engine, absent device) zero-fills the buffer.
[[nodiscard]] u32 HAL_API_I2C_Direct_Read(const nv_device_params* params, u32 offset, u32 length,
                                          u8* buffer);
[[nodiscard]] u32 HAL_API_I2C_Direct_Write(const nv_device_params* params, u32 offset, u32 length,
                                           const u8* buffer);
void HAL_API_I2C_Reset_Bus(u8 bus, u32 milliseconds);
void I2C_Dev_State_Update(u32 handle, const u8* buffer, u32 offset, u8 in_progress);
void hal_i2c_update_topology();
u32 HAL_API_I2C_ReDiscover();
u32 HAL_API_I2C_Scan();

// 0 = the engine signalled, 26 = no signal within 500 ticks.
u32 hal_i2c_event_get();
void hal_i2c_event_set();
void i2c_waitTechnique(u32 milliseconds);
void hal_i2c_reset_bus(u8 bus, u32 milliseconds);
void hal_i2c_hard_reset();

// ---- internal steps (tests and the console reach them)
// -------------------------------------------

bool i2c_bus_is_downstream(u8 bus);
[[nodiscard]] u32 process_swr_i2c_request(hal_i2c_device* device, u8* buffer, u32 offset,
                                          u32 length, u32 direction);
// Transfer under the transfer mutex.
[[nodiscard]] u32 flush_i2c_request(hal_i2c_device* device, u8* buffer, u32 offset, u32 length,
                                    u32 direction);
// Exactly one count non-zero; caller holds the transfer mutex.
[[nodiscard]] u32 hal_i2c_masterWriteRead(hal_i2c_device* device, u32 offset, u32 write_count,
                                          const u8* write_buffer, u32 read_count, u8* read_buffer);
// 0 accepted; 2 not a deferrable device; 3 interrupts enabled or not a table entry.
u32 locked_increment_deferred_i2c(hal_i2c_device* device, const u8* buffer, u32 offset, u32 length);
void locked_decrement_deferred_i2c(hal_i2c_device* device);
// Transfer mutex held by the caller.
void discover_hal_i2c_devices();
void scan_hal_i2c_devices();
void print_i2c_info(hal_i2c_device* device);
// A temporary record for a parameter row (downstream devices, devices outside the table).
void hal_i2c_device_from_params(const nv_device_params* params, hal_i2c_device* out);

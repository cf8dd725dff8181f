// Firmware start-up and stop: stage one (raid_application_define, in the probing context), stage
// two (Init_Task, at the top of PARSE), the readiness waits the driver uses, the stop sequence of
// the host's system power actions. The state that other contexts poll is the base's
// (runtime/run_state.h), whose `bringup_runtime` lower floors call the two entry points through.
//
// Locking: stage one runs before any firmware thread exists. The stop functions sleep: they are
// never called with mrv_lock held (they drop it if a caller holds it).
#pragma once

#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"
#include "interface/firmware_entry.h"
#include "interface/resource_info.h"
#include "kernel/types.h"

// The option-ROM hand-off block: OROM_* of interface/resource_info.h.

inline constexpr u16 SW_RAID_STARTUP_FEATURE = 0x0008;   // set at every start
inline constexpr u32 SHARED_MEMORY_RESERVED = 8u << 20;  // region 0 up to here is SHRAM
inline constexpr u32 HAL_SHIM_ASSERT_ERROR = 0x13;       // lockup: the HAL start failed

// Stage one (the driver's application_define hook), the configuration-table copy, the wait for
// PARSE, the background stop and the adapter shutdown: interface/firmware_entry.h.
// Stage two, run by PARSE before it accepts commands; the stop sequence of the host's system power
// actions (both installed in `bringup_runtime`).
void Init_Task();
void perform_power_action(u8 action);
// The task table's rows (bringup/task_table.cpp), for `bringup_runtime`.
const task_table_entry* task_table_rows();
u32 I2C_Init_Tolvan();
void initialize_ovk_communication();
// Refreshes the resource record, prints it and finds the management window again.
void update_ovk_data();
// Starts the cache module, the board, the sensors and the sensor-data sampling.
void cache_module_service_start();
void initialize_orom_data(u8* block);
// Whether host memory region 0, as the HAL describes it, can hold the shared memory and the
// transfer buffers that follow it: a real address, more than 8 MiB, flags bits 0 and 1 clear.
bool shared_memory_region_usable(u32 result, u8 count, u64 base, u32 size_kib, u32 flags);

// Bounded polls (every 100 ticks, at most 60) until start-up ended; false when it did not in
// time.
[[nodiscard]] bool wait_for_lm_init();

// Stop.
void stop_hal_adapter();
void cleanup_storage_adapter();

const char* get_operating_system();
u8 cpld_revision();

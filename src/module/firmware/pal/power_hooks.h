// Power-management and drive-bandwidth hooks. Neither service exists on these controllers:
// every hook gives a fixed answer, keeps no state and may be called from any context.
#pragma once

#include "kernel/types.h"

void power_init();
void power_mode_get(u32* a, u32* b, u32* c);  // writes 6, 6 and 0 into those given
s32 power_mode_set();
u32 power_mode_update_needed();
u32 power_enable_throttling();
s32 power_setting_boot_complete();
s32 power_setting_thermal_event(u8 over_temperature, u32 sensor, s32 reading, u8 logging);
s32 power_setting_new_raid_config();
s32 power_setting_new_predetermined_config();
void power_setting_service_update();
void power_setting_dynamic_state_high();
void power_setting_dynamic_state_low();
void power_test_throttling();
u32 power_setting_throttling_drives();
s32 power_test_get_static_state(u32* a, u32* b);
s32 power_test_get_state();
s32 power_test_get_stateless(u8 mode, u32* a, u32* b);

inline constexpr u32 DRIVE_BANDWIDTH_RECORD_SIZE = 12;

void drive_bandwidth_init();
void drive_bandwidth_start_all();
void drive_bandwidth_start(u32 drive);
void drive_bandwidth_wait(u32 a, u32 b);
u32 drive_bandwidth_restore_needed();
void drive_bandwidth_restore(u32 drive, const u8* record);
void drive_bandwidth_restore_fatal(u32 drive);
void drive_bandwidth_print_results_decoded(u32 drive);
u32 drive_bandwidth_test_running();
s32 drive_bandwidth_get_max_seq();
s32 drive_bandwidth_get_max_rand();
void drive_bandwidth_run_tests();
void drive_bandwidth_clear_all();
s32 drive_bandwidth_bmic_override(u32 drive, const u8* record);
u32 drive_bandwidth_service_break();
u32 drive_bandwidth_done();
void drive_bandwidth_start_service();
void drive_bandwidth_restore_waiting();
void drive_bandwidth_interference_fail();
void drive_bandwidth_hot_remove();
void drive_bandwidth_hot_add();

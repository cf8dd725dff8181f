#include "firmware/pal/power_hooks.h"

namespace {
constexpr u32 POWER_MODE_DEFAULT = 6;
}  // namespace

void power_init() {}
void power_mode_get(u32* a, u32* b, u32* c) {
  if (a) *a = POWER_MODE_DEFAULT;
  if (b) *b = POWER_MODE_DEFAULT;
  if (c) *c = 0;
}
s32 power_mode_set() { return -1; }
u32 power_mode_update_needed() { return 0; }
u32 power_enable_throttling() { return 0; }
s32 power_setting_boot_complete() { return -1; }
s32 power_setting_thermal_event(u8, u32, s32, u8) { return -1; }
s32 power_setting_new_raid_config() { return -1; }
s32 power_setting_new_predetermined_config() { return -1; }
void power_setting_service_update() {}
void power_setting_dynamic_state_high() {}
void power_setting_dynamic_state_low() {}
void power_test_throttling() {}
u32 power_setting_throttling_drives() { return 0; }
s32 power_test_get_static_state(u32*, u32*) { return -1; }
s32 power_test_get_state() { return -1; }
s32 power_test_get_stateless(u8, u32*, u32*) { return -1; }

void drive_bandwidth_init() {}
void drive_bandwidth_start_all() {}
void drive_bandwidth_start(u32) {}
void drive_bandwidth_wait(u32, u32) {}
u32 drive_bandwidth_restore_needed() { return 0; }
void drive_bandwidth_restore(u32, const u8*) {}
void drive_bandwidth_restore_fatal(u32) {}
void drive_bandwidth_print_results_decoded(u32) {}
u32 drive_bandwidth_test_running() { return 0; }
s32 drive_bandwidth_get_max_seq() { return -1; }
s32 drive_bandwidth_get_max_rand() { return -1; }
void drive_bandwidth_run_tests() {}
void drive_bandwidth_clear_all() {}
s32 drive_bandwidth_bmic_override(u32, const u8*) { return -1; }
u32 drive_bandwidth_service_break() { return 1; }
u32 drive_bandwidth_done() { return 1; }
void drive_bandwidth_start_service() {}
void drive_bandwidth_restore_waiting() {}
void drive_bandwidth_interference_fail() {}
void drive_bandwidth_hot_remove() {}
void drive_bandwidth_hot_add() {}
